# SPDX-License-Identifier: MIT
"""IPv4 addresses in the library's integer form and back."""

from __future__ import annotations

import socket
from typing import Union


def address_integer(address: Union[str, int]) -> int:
    """The library's form of an IPv4 address: the first octet lowest."""
    if isinstance(address, int):
        if not 0 <= address <= 0xFFFFFFFF:
            raise ValueError(f"{address} is no IPv4 address in the library's integer form")
        return address
    if not address or "\0" in address:
        raise ValueError(f"{address!r} is no IPv4 address nor a host name")
    try:
        dotted = socket.gethostbyname(address)
    except (OSError, UnicodeError) as error:  # a label too long for a host name is a UnicodeError
        raise ValueError(f"{address!r} is no IPv4 address nor a host name that resolves: {error}") from None
    octets = [int(part) for part in dotted.split(".")]
    return octets[0] | octets[1] << 8 | octets[2] << 16 | octets[3] << 24


def address_text(address: int) -> str:
    return ".".join(str(address >> shift & 0xFF) for shift in (0, 8, 16, 24))
