# SPDX-License-Identifier: MIT
"""Text helpers the codec and the data sheet reader share.

They read text the way the C++ library does (strtoull with base 0, ASCII
case, C's white space), not the way Python's own int() and str methods
would: those take underscores, Unicode digits and Unicode white space,
and a data sheet must read alike in both.
"""

from __future__ import annotations

import re

# C's isspace in the "C" locale; str.strip() would also take \x1c..\x1f,
# \x85 and \xa0.
SPACE = " \t\r\n\f\v"
HEX_DIGITS = frozenset("0123456789abcdefABCDEF")

_TO_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")

_WHOLE_NUMBER = re.compile(r"0[xX](?P<hex>[0-9a-fA-F]+)|(?P<oct>0[0-7]*)|(?P<dec>[1-9][0-9]*)")

MAX_U64 = (1 << 64) - 1


def trim(text: str) -> str:
    return text.strip(SPACE)


def lower(text: str) -> str:
    """ASCII letters in lower case; every other character as it is."""
    return text.translate(_TO_LOWER)


def equals_ignoring_case(a: str, b: str) -> bool:
    return lower(a) == lower(b)


def is_hex_text(text: str) -> bool:
    return bool(text) and all(c in HEX_DIGITS for c in text)


def read_magnitude(text: str) -> int | None:
    """The whole of `text` as strtoull reads it with base 0, of any size;
    None when it is no such number (no sign, no white space)."""
    match = _WHOLE_NUMBER.fullmatch(text)
    if match is None:
        return None
    if match["hex"] is not None:
        return int(match["hex"], 16)
    if match["oct"] is not None:
        return int(match["oct"], 8)
    return int(match["dec"], 10)


def parse_number(text: str, maximum: int) -> int | None:
    """As parse_number of the C++ library: None when not a number or above
    `maximum` (and never above 64 bits)."""
    value = read_magnitude(text)
    if value is None or value > min(maximum, MAX_U64):
        return None
    return value


def hex_text(raw: bytes) -> str:
    """"01 AB FF"; empty for no bytes."""
    return " ".join(f"{b:02X}" for b in raw)


_HEX_BYTES = re.compile(r"(?:[0-9a-fA-F]{2}(?:[ \t\r\n\f\v:-]*[0-9a-fA-F]{2})*)?")


def parse_hex_bytes(text: str) -> bytes | None:
    """Two hex digits a byte; between bytes, white space, ':' or '-' may
    stand. None for anything else, such as a lone digit."""
    if _HEX_BYTES.fullmatch(text) is None:
        return None
    digits = "".join(c for c in text if c in HEX_DIGITS)
    return bytes.fromhex(digits)
