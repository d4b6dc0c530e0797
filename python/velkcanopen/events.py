# SPDX-License-Identifier: MIT
"""What the bridge reports besides PDOs: emergencies, node and bridge
events, silence and the link's loss and return."""

from __future__ import annotations

from dataclasses import dataclass, field

from ._stream import _Stream


@dataclass(frozen=True)
class Event:
    """Base of what `Bridge.events()` yields. `dropped`: events the library's
    full queue dropped just before this one."""

    timestamp: float
    dropped: int = field(default=0, kw_only=True)


@dataclass(frozen=True)
class Emergency(Event):
    node: int
    code: int
    register: int
    data: bytes
    meaning: str


@dataclass(frozen=True)
class NodeEvent(Event):
    node: int


@dataclass(frozen=True)
class BridgeEvent(Event):
    code: int


@dataclass(frozen=True)
class Silence(Event):
    """Nothing came from the bridge for longer than the TCP time-out."""


@dataclass(frozen=True)
class LinkEvent(Event):
    """The link was "lost", or "restored" by a reconnect."""

    state: str


class EventStream(_Stream[Event]):
    """Every event from the moment it was made."""
