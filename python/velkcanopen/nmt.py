# SPDX-License-Identifier: MIT
"""NMT: a node's state and the commands that change it, for one node or for
every node at once."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Callable, Dict, Optional

if TYPE_CHECKING:
    from .bridge import Bridge
    from .node import Node

# NMT states by the names python-canopen uses.
_STATES = {0: "UNKNOWN", 1: "STOPPED", 2: "OPERATIONAL", 3: "PRE-OPERATIONAL", 4: "BOOT-UP"}

# The states a node can be told to take, by python-canopen's names, and the
# library's command for each. "INITIALISING" is python-canopen's other name
# for a reset of the node.
_COMMANDS: Dict[str, int] = {
    "OPERATIONAL": 1,
    "STOPPED": 2,
    "PRE-OPERATIONAL": 3,
    "RESET": 4,
    "INITIALISING": 4,
    "RESET COMMUNICATION": 5,
}

# CiA 301's command specifiers (what python-canopen's send_command takes) and
# the library's command for each.
_SPECIFIERS: Dict[int, int] = {0x01: 1, 0x02: 2, 0x80: 3, 0x81: 4, 0x82: 5}
_SPECIFIER_WORDS = "0x01 (start), 0x02 (stop), 0x80 (pre-operational), 0x81 (reset node), 0x82 (reset communication)"
_STATE_WORDS = ", ".join(f'"{name}"' for name in _COMMANDS)

_COMMAND_NAMES = {1: "OPERATIONAL", 2: "STOPPED", 3: "PRE-OPERATIONAL", 4: "RESET", 5: "RESET COMMUNICATION"}

_EVERY_NODE = 0  # the library sends a command to node 0 to every node


def _command_for_state(state: object) -> int:
    if not isinstance(state, str):
        raise TypeError(f"NMT state {state!r} ({type(state).__name__}): give its name, one of {_STATE_WORDS}")
    command = _COMMANDS.get(state.strip().upper())
    if command is None:
        raise ValueError(f"NMT state {state!r}: one of {_STATE_WORDS}")
    return command


def _command_for_specifier(code: object) -> int:
    if isinstance(code, bool) or not isinstance(code, int):
        raise TypeError(f"NMT command {code!r} ({type(code).__name__}): give a command specifier, {_SPECIFIER_WORDS}")
    command = _SPECIFIERS.get(code)
    if command is None:
        raise ValueError(f"NMT command {code!r}: one of {_SPECIFIER_WORDS}")
    return command


class _Commands:
    """The NMT commands, sent to one node or (node 0) to every node."""

    def __init__(self, target: int) -> None:
        self._target = target

    def _bridge(self) -> Bridge:
        raise NotImplementedError

    def _send(self, command: int) -> None:
        bridge = self._bridge()
        whom = "every node" if self._target == _EVERY_NODE else f"node {self._target}"
        bridge._call(f"NMT command {command} to {whom}", bridge._lib.CAN_SetNodeState, self._target, command)

    def send_command(self, code: int) -> None:
        """Sends the NMT command of CiA 301 specifier `code`: 0x01 start,
        0x02 stop, 0x80 pre-operational, 0x81 reset node, 0x82 reset
        communication."""
        self._send(_command_for_specifier(code))

    def start(self) -> None:
        self._send(1)

    def stop(self) -> None:
        self._send(2)

    def pre_operational(self) -> None:
        self._send(3)

    def reset(self) -> None:
        self._send(4)

    def reset_communication(self) -> None:
        self._send(5)


class Nmt(_Commands):
    """A node's NMT state, by python-canopen's names."""

    def __init__(self, node: Node) -> None:
        super().__init__(node.id)
        self._node = node

    def _bridge(self) -> Bridge:
        return self._node.bridge

    @property
    def state(self) -> str:
        """The last state the bridge holds for the node: "OPERATIONAL",
        "PRE-OPERATIONAL", "STOPPED", "BOOT-UP" or "UNKNOWN". Set it to
        "OPERATIONAL", "STOPPED", "PRE-OPERATIONAL", "RESET" (or
        "INITIALISING") or "RESET COMMUNICATION" to command the node."""
        value = ctypes.c_uint8()
        bridge = self._node.bridge
        bridge._call(f"state of node {self._node.id}", bridge._lib.CAN_GetNodeState, self._node.id, ctypes.byref(value))
        return _STATES.get(value.value, "UNKNOWN")

    @state.setter
    def state(self, name: str) -> None:
        self._send(_command_for_state(name))

    def wait_for_state(
        self, state: str, timeout: float = 10.0, *, trigger: Optional[Callable[[], object]] = None
    ) -> str:
        """Returns once the node is in `state` ("OPERATIONAL",
        "PRE-OPERATIONAL", "STOPPED" or "BOOT-UP"), as the bridge holds it
        (asked every 0.25 s and on each node event) or a heartbeat says;
        the state the bridge holds at the call counts. Raises
        StateTimeoutError, naming the states seen, after `timeout` seconds."""
        from . import steps

        return steps.wait_for_state(self._node, state, timeout, trigger)

    def wait_for_heartbeat(self, timeout: float = 10.0, *, trigger: Optional[Callable[[], object]] = None) -> str:
        """As node.wait_for_heartbeat (python-canopen has it here)."""
        return self._node.wait_for_heartbeat(timeout, trigger=trigger)


class NetworkNmt(_Commands):
    """NMT commands to every node at once, in one message: `state` set as
    on a node, `send_command(code)`, `start()`, `stop()`, ..."""

    def __init__(self, bridge: Bridge) -> None:
        super().__init__(_EVERY_NODE)
        self._owner = bridge
        self._last: Optional[str] = None

    def _bridge(self) -> Bridge:
        return self._owner

    @property
    def state(self) -> Optional[str]:
        """The state every node was last told to take through this object
        (None before the first). The bridge holds no state of the network:
        what each node is in, its own `nmt.state` says."""
        return self._last

    @state.setter
    def state(self, name: str) -> None:
        self._send(_command_for_state(name))

    def _send(self, command: int) -> None:
        super()._send(command)
        self._last = _COMMAND_NAMES[command]
