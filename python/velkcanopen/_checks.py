# SPDX-License-Identifier: MIT
"""Numbers from the host checked before they reach ctypes, which would cut
them to their C width without a word and so address another object."""

from __future__ import annotations

import math


def _shown(value: int, hex_digits: int) -> str:
    # A negative number in hex reads as "0x-001": it stays decimal.
    return f"0x{value:0{hex_digits}X}" if hex_digits and value >= 0 else str(value)


def integer(value: object, field: str, low: int, high: int, hex_digits: int = 0, why: str = "") -> int:
    """`value` when it is an int of low..high; TypeError for another type
    (bool too: True is no node 1), ValueError for one out of range."""
    span = f"{_shown(low, hex_digits)}..{_shown(high, hex_digits)}{why}"
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{field} {value!r}: an int {span}, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{field} {_shown(value, hex_digits)}: {span}")
    return int(value)


def index(value: object) -> int:
    return integer(value, "index", 0, 0xFFFF, 4)


def subindex(value: object) -> int:
    return integer(value, "sub-index", 0, 0xFF)


def node_id(value: object) -> int:
    return integer(value, "node id", 1, 127)


def seconds(value: object, field: str, low: float, high: float) -> float:
    """A finite real number of seconds in low..high."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{field} {value!r}: a number of seconds {low:g}..{high:g}, not {type(value).__name__}")
    if not math.isfinite(value) or not low <= value <= high:
        raise ValueError(f"{field} {value!r}: {low:g}..{high:g} seconds")
    return float(value)
