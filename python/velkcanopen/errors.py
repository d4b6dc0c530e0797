# SPDX-License-Identifier: MIT
"""Exceptions in place of the library's result codes: one class per result."""

from __future__ import annotations

from typing import Any, Dict, Optional, Type

from . import _tables
from .meanings import abort_meaning


# What each failing result means, as the library's header words it.
RESULT_MEANINGS: Dict[int, str] = {value: text for _, value, text in _tables.RESULT_CODES if value < 0}


class VelkCANopenError(Exception):
    """Base of every error of the package; `code` is the library's result."""

    code: int = 0
    meaning: str = ""

    def __init_subclass__(cls) -> None:
        super().__init_subclass__()
        cls.meaning = RESULT_MEANINGS.get(cls.code, "")

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code


# One class per result, so that callers catch what they expect.
class FailedError(VelkCANopenError): code = -1  # noqa: E701
class NotConnectedError(VelkCANopenError): code = -2  # noqa: E701
class NoResponseError(VelkCANopenError, TimeoutError): code = -3  # noqa: E701
class SendFailedError(VelkCANopenError): code = -4  # noqa: E701
class BufferTooSmallError(VelkCANopenError): code = -5  # noqa: E701
class NoPdoError(VelkCANopenError): code = -6  # noqa: E701
class MutexTimeoutError(VelkCANopenError, TimeoutError): code = -7  # noqa: E701
class SocketLayerError(VelkCANopenError): code = -100  # noqa: E701
class ConnectTimeoutError(VelkCANopenError, TimeoutError): code = -101  # noqa: E701


class ClosedError(NotConnectedError):
    """The Bridge (and so each Node made from it) is closed, or was never
    opened: a command through it would reach whichever bridge the library
    drives now, so none is sent."""


class NoDataSheetError(VelkCANopenError, KeyError):
    """What was asked needs the node's data sheet, and it has none."""

    # KeyError's own str() is the repr of its argument, quotes and all.
    def __str__(self) -> str:
        return str(self.args[0])


class NotADataSheetError(VelkCANopenError, ValueError):
    """A file given as a data sheet describes no object at all (or is too
    large to be one); `sheet` is what was read of it, warnings and all."""

    sheet: Any = None  # a DataSheet; eds.py needs this module first


RESULT_ERRORS: Dict[int, Type[VelkCANopenError]] = {
    cls.code: cls
    for cls in (
        FailedError,
        NotConnectedError,
        NoResponseError,
        SendFailedError,
        BufferTooSmallError,
        NoPdoError,
        MutexTimeoutError,
        SocketLayerError,
        ConnectTimeoutError,
    )
}


class SdoAbortedError(VelkCANopenError):
    """The node (or the bridge on its behalf) ended an SDO transfer early.

    `abort_code` is the CANopen abort code; `by_bridge` is true when the
    bridge gave it, as it does (0x05040000) for a node that does not answer.
    """

    def __init__(self, node: int, index: int, subindex: int, abort_code: int, by_bridge: bool = False) -> None:
        self.node, self.index, self.subindex = node, index, subindex
        self.abort_code = abort_code & 0xFFFFFFFF
        self.by_bridge = by_bridge
        self.meaning = abort_meaning(self.abort_code)
        who = "the bridge" if by_bridge else f"node {node}"
        super().__init__(
            f"SDO 0x{index:04X}:{subindex} of node {node}: {who} aborted with 0x{self.abort_code:08X} "
            f"({self.meaning})",
            1,
        )


def check(result: int, what: str) -> int:
    """The result when it is not an error; else raises its class."""
    if result >= 0:
        return result
    cls = RESULT_ERRORS.get(result)
    if cls is None:
        raise VelkCANopenError(f"{what}: the library returned {result}, which no result means", result)
    raise cls(f"{what}: {cls.meaning} ({result})")


class StepTimeoutError(VelkCANopenError, TimeoutError):
    """A test step's wait ended without what it awaited; the message says
    what came instead, and `seen` holds it (states, values, emergencies)."""

    def __init__(self, message: str, seen: Any = ()) -> None:
        super().__init__(message)
        self.seen = list(seen)


class StateTimeoutError(StepTimeoutError):
    """The node did not reach the state in time; `seen` lists the states
    reported meanwhile, as (source, state)."""


class HeartbeatTimeoutError(StepTimeoutError):
    """No heartbeat came from the node in time."""


class PdoTimeoutError(StepTimeoutError):
    """No PDO that met the condition came in time; `seen` holds the last
    values (or frames) that came and did not."""


class EmergencyTimeoutError(StepTimeoutError):
    """No emergency of the node (of the code) came in time; `seen` holds
    the emergencies that came instead."""


class UnexpectedEmergencyError(VelkCANopenError, AssertionError):
    """An emergency came where none was to; `emergency` is the first."""

    def __init__(self, message: str, emergency: Any) -> None:
        super().__init__(message)
        self.emergency = emergency
