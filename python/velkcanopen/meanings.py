# SPDX-License-Identifier: MIT
"""What CANopen's codes mean, as CiA 301 names them: SDO abort codes and
emergency error codes, from the canopen component's tables (see _tables)."""

from __future__ import annotations

from typing import Dict, Tuple

from . import _tables

# The 32-bit reasons a client or server gives when it ends an SDO transfer
# early.
ABORT_CODES: Dict[int, str] = {code: text for _, code, text in _tables.ABORT_CODES}

# Emergency error codes by the bits that must match, narrowest first: the
# first row that matches names the code.
EMERGENCY_CLASSES: Tuple[Tuple[int, int, str], ...] = _tables.EMERGENCY_CLASSES


def abort_meaning(code: int) -> str:
    """The meaning of an SDO abort code, or "Unknown abort code"."""
    return ABORT_CODES.get(code & 0xFFFFFFFF, "Unknown abort code")


def emergency_meaning(code: int) -> str:
    """The meaning of an emergency error code: its own text, else that of the
    narrowest class it falls in ("Device temperature" for 0x4210)."""
    for value, mask, text in EMERGENCY_CLASSES:
        if code & mask == value:
            return text
    return "Unknown emergency code"
