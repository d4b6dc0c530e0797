"""What CANopen's codes mean, as CiA 301 names them: SDO abort codes and
emergency error codes."""

from __future__ import annotations

from typing import Dict, Tuple

# The 32-bit reasons a client or server gives when it ends an SDO transfer
# early.
ABORT_CODES: Dict[int, str] = {
    0x05030000: "Toggle bit not alternated",
    0x05040000: "SDO protocol timed out",
    0x05040001: "Client/server command specifier not valid or unknown",
    0x05040002: "Invalid block size (block mode)",
    0x05040003: "Invalid sequence number (block mode)",
    0x05040004: "CRC error (block mode)",
    0x05040005: "Out of memory",
    0x06010000: "Unsupported access to an object",
    0x06010001: "Attempt to read a write only object",
    0x06010002: "Attempt to write a read only object",
    0x06020000: "Object does not exist in the object dictionary",
    0x06040041: "Object cannot be mapped to the PDO",
    0x06040042: "The number and length of the objects to be mapped would exceed the PDO length",
    0x06040043: "General parameter incompatibility",
    0x06040047: "General internal incompatibility in the device",
    0x06060000: "Access failed due to a hardware error",
    0x06070010: "Data type does not match, length of service parameter does not match",
    0x06070012: "Data type does not match, length of service parameter too high",
    0x06070013: "Data type does not match, length of service parameter too low",
    0x06090011: "Sub-index does not exist",
    0x06090030: "Invalid value for parameter",
    0x06090031: "Value of parameter written too high",
    0x06090032: "Value of parameter written too low",
    0x06090036: "Maximum value is less than minimum value",
    0x060A0023: "Resource not available: SDO connection",
    0x08000000: "General error",
    0x08000020: "Data cannot be transferred or stored to the application",
    0x08000024: "No data available",
}

# Emergency error codes by the bits that must match, narrowest first: the
# first row that matches names the code.
EMERGENCY_CLASSES: Tuple[Tuple[int, int, str], ...] = (
    (0x0000, 0xFFFF, "Error reset or no error"),
    (0x1000, 0xFFFF, "Generic error"),
    (0x8110, 0xFFFF, "CAN overrun (objects lost)"),
    (0x8120, 0xFFFF, "CAN in error passive mode"),
    (0x8130, 0xFFFF, "Life guard error or heartbeat error"),
    (0x8140, 0xFFFF, "Recovered from bus off"),
    (0x8150, 0xFFFF, "CAN-ID collision"),
    (0x8210, 0xFFFF, "PDO not processed due to length error"),
    (0x8220, 0xFFFF, "PDO length exceeded"),
    (0x8230, 0xFFFF, "DAM MPDO not processed, destination object not available"),
    (0x8240, 0xFFFF, "Unexpected SYNC data length"),
    (0x8250, 0xFFFF, "RPDO timeout"),
    (0x2100, 0xFF00, "Current, device input side"),
    (0x2200, 0xFF00, "Current inside the device"),
    (0x2300, 0xFF00, "Current, device output side"),
    (0x3100, 0xFF00, "Mains voltage"),
    (0x3200, 0xFF00, "Voltage inside the device"),
    (0x3300, 0xFF00, "Output voltage"),
    (0x4100, 0xFF00, "Ambient temperature"),
    (0x4200, 0xFF00, "Device temperature"),
    (0x6100, 0xFF00, "Internal software"),
    (0x6200, 0xFF00, "User software"),
    (0x6300, 0xFF00, "Data set"),
    (0x8100, 0xFF00, "Communication"),
    (0x8200, 0xFF00, "Protocol error"),
    (0xFF00, 0xFF00, "Device specific"),
    (0xF000, 0xFF00, "Additional functions"),
    (0x1000, 0xF000, "Generic error"),
    (0x2000, 0xF000, "Current"),
    (0x3000, 0xF000, "Voltage"),
    (0x4000, 0xF000, "Temperature"),
    (0x5000, 0xF000, "Device hardware"),
    (0x6000, 0xF000, "Device software"),
    (0x7000, 0xF000, "Additional modules"),
    (0x8000, 0xF000, "Monitoring"),
    (0x9000, 0xF000, "External error"),
)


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
