# SPDX-License-Identifier: MIT
"""What needs no link: finding bridges on the local networks and giving
one an address."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import List, Union

from . import _library
from ._address import address_integer
from .errors import check


@dataclass(frozen=True)
class FoundBridge:
    address: str
    mac: str


def discover(timeout: float = 0.2) -> List[FoundBridge]:
    """The bridges that answer a broadcast on the local networks. The
    library listens for 200 ms a pass; passes repeat until `timeout`."""
    lib = _library.library()
    found: List[FoundBridge] = []
    until = time.monotonic() + timeout
    while True:
        table = (_library.BridgeAddress * 64)()
        count = check(lib.CAN_EnumerateBridges(table, 64), "discovery")
        for record in table[:count]:
            entry = FoundBridge(
                ".".join(str(b) for b in record.ipAddress), ":".join(f"{b:02X}" for b in record.macAddress.bytes)
            )
            if entry not in found:
                found.append(entry)
        if time.monotonic() >= until:
            return found


def set_ip_address(mac: str, address: Union[str, int]) -> None:
    """Gives the bridge with `mac` ("02:56:4B:00:00:01") the IPv4 `address`."""
    parts = mac.replace("-", ":").split(":")
    try:
        octets = bytes(int(p, 16) for p in parts)
    except ValueError:
        octets = b""
    if len(parts) != 6 or len(octets) != 6:
        raise ValueError(f"MAC address {mac!r}: six hex bytes, as 02:56:4B:00:00:01")
    record = _library.MacAddress()
    record.bytes[:] = list(octets)
    check(_library.library().CAN_SetIPAddress(address_integer(address), record), f"giving {mac} an address")
