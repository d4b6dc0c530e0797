# SPDX-License-Identifier: MIT
"""A node's NMT state and the commands that change it."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .node import Node

# NMT states by the names python-canopen uses.
_STATES = {0: "UNKNOWN", 1: "STOPPED", 2: "OPERATIONAL", 3: "PRE-OPERATIONAL", 4: "BOOT-UP"}
_COMMANDS = {"OPERATIONAL": 1, "STOPPED": 2, "PRE-OPERATIONAL": 3, "RESET": 4, "RESET COMMUNICATION": 5}


class Nmt:
    """A node's NMT state, by python-canopen's names."""

    def __init__(self, node: Node) -> None:
        self._node = node

    @property
    def state(self) -> str:
        """The last state the bridge holds for the node: "OPERATIONAL",
        "PRE-OPERATIONAL", "STOPPED", "BOOT-UP" or "UNKNOWN"."""
        value = ctypes.c_uint8()
        bridge = self._node.bridge
        bridge._call(f"state of node {self._node.id}", bridge._lib.CAN_GetNodeState, self._node.id, ctypes.byref(value))
        return _STATES.get(value.value, "UNKNOWN")

    @state.setter
    def state(self, name: str) -> None:
        command = _COMMANDS.get(name.upper())
        if command is None:
            raise ValueError(f"NMT state {name!r}: one of {', '.join(_COMMANDS)}")
        self._send(command)

    def _send(self, command: int) -> None:
        bridge = self._node.bridge
        bridge._call(f"NMT command {command} to node {self._node.id}", bridge._lib.CAN_SetNodeState, self._node.id, command)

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
