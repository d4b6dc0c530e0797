# SPDX-License-Identifier: MIT
"""A node of the network: its presence, NMT state and object dictionary."""

from __future__ import annotations

import ctypes
import enum
from typing import TYPE_CHECKING, Callable, Optional

from . import _checks, steps
from .eds import DataSheet
from .emcy import emergency_log
from .nmt import Nmt
from .pdo_map import PdoMaps
from .sdo import Sdo

if TYPE_CHECKING:
    from .bridge import Bridge


class Presence(str, enum.Enum):
    ABSENT = "absent"
    PRESENT = "present"
    SILENT = "silent"


_PRESENCE = {0: Presence.ABSENT, 1: Presence.PRESENT, 2: Presence.SILENT}


class Node:
    """A node of the network, with its data sheet if it was given one."""

    def __init__(self, bridge: Bridge, node_id: int, data_sheet: Optional[DataSheet]) -> None:
        self.bridge = bridge
        self.id = _checks.node_id(node_id)
        self.data_sheet = data_sheet
        self.nmt = Nmt(self)
        self.sdo = Sdo(self)
        self.tpdo = PdoMaps(self, "TPDO")
        self.rpdo = PdoMaps(self, "RPDO")
        self.emcy = emergency_log(self)

    def wait_for_heartbeat(self, timeout: float = 10.0, *, trigger: Optional[Callable[[], object]] = None) -> str:
        """Waits for the node's next heartbeat (or boot-up) frame on 0x700 +
        id and returns the state it carries; raises HeartbeatTimeoutError
        after `timeout` seconds."""
        return steps.wait_for_heartbeat(self, timeout, trigger)

    @property
    def presence(self) -> Presence:
        value = ctypes.c_uint8()
        self.bridge._call(f"finding node {self.id}", self.bridge._lib.CAN_FindNode, self.id, ctypes.byref(value))
        return _PRESENCE.get(value.value, Presence.ABSENT)
