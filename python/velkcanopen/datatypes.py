# SPDX-License-Identifier: MIT
"""The CANopen basic data types and one codec for their values.

Text as people and data sheets write it goes to and from the
little-endian bytes a node holds, by the same rules and with the same
words as the C++ library (`velkcan` says the same things); Python values
go to and from those bytes for typed SDO access.
"""

from __future__ import annotations

import enum
import math
import re
import struct
from dataclasses import dataclass
from typing import Union

from . import _text

__all__ = [
    "DataType",
    "TypeKind",
    "DataTypeInfo",
    "Value",
    "data_types",
    "data_type_info",
    "data_type_by_short_name",
    "encode_text",
    "format_value",
    "decode",
    "encode",
    "number_of",
]


class DataType(enum.IntEnum):
    """As DataType= numbers them; 0x0E and 0x17 are reserved."""

    BOOLEAN = 0x01
    INTEGER8 = 0x02
    INTEGER16 = 0x03
    INTEGER32 = 0x04
    UNSIGNED8 = 0x05
    UNSIGNED16 = 0x06
    UNSIGNED32 = 0x07
    REAL32 = 0x08
    VISIBLE_STRING = 0x09
    OCTET_STRING = 0x0A
    UNICODE_STRING = 0x0B
    TIME_OF_DAY = 0x0C
    TIME_DIFFERENCE = 0x0D
    DOMAIN = 0x0F
    INTEGER24 = 0x10
    REAL64 = 0x11
    INTEGER40 = 0x12
    INTEGER48 = 0x13
    INTEGER56 = 0x14
    INTEGER64 = 0x15
    UNSIGNED24 = 0x16
    UNSIGNED40 = 0x18
    UNSIGNED48 = 0x19
    UNSIGNED56 = 0x1A
    UNSIGNED64 = 0x1B


class TypeKind(enum.Enum):
    BOOLEAN = "boolean"
    SIGNED_INTEGER = "signed integer"
    UNSIGNED_INTEGER = "unsigned integer"
    REAL = "real"
    VISIBLE_STRING = "visible string"
    OCTET_STRING = "octet string"
    UNICODE_STRING = "unicode string"
    TIME = "time"  # TIME_OF_DAY, TIME_DIFFERENCE
    DOMAIN = "domain"


@dataclass(frozen=True)
class DataTypeInfo:
    type: DataType
    name: str  # "UNSIGNED32"
    short_name: str  # "u32", as the tool's users type it
    size: int  # bytes; 0 for any size (strings, domain)
    kind: TypeKind


def _info(type: DataType, short_name: str, size: int, kind: TypeKind) -> DataTypeInfo:
    return DataTypeInfo(type, type.name, short_name, size, kind)


_K = TypeKind
_TABLE: tuple[DataTypeInfo, ...] = (
    _info(DataType.BOOLEAN, "bool", 1, _K.BOOLEAN),
    _info(DataType.INTEGER8, "i8", 1, _K.SIGNED_INTEGER),
    _info(DataType.INTEGER16, "i16", 2, _K.SIGNED_INTEGER),
    _info(DataType.INTEGER32, "i32", 4, _K.SIGNED_INTEGER),
    _info(DataType.UNSIGNED8, "u8", 1, _K.UNSIGNED_INTEGER),
    _info(DataType.UNSIGNED16, "u16", 2, _K.UNSIGNED_INTEGER),
    _info(DataType.UNSIGNED32, "u32", 4, _K.UNSIGNED_INTEGER),
    _info(DataType.REAL32, "f32", 4, _K.REAL),
    _info(DataType.VISIBLE_STRING, "string", 0, _K.VISIBLE_STRING),
    _info(DataType.OCTET_STRING, "hex", 0, _K.OCTET_STRING),
    _info(DataType.UNICODE_STRING, "unicode", 0, _K.UNICODE_STRING),
    _info(DataType.TIME_OF_DAY, "time", 6, _K.TIME),
    _info(DataType.TIME_DIFFERENCE, "timediff", 6, _K.TIME),
    _info(DataType.DOMAIN, "domain", 0, _K.DOMAIN),
    _info(DataType.INTEGER24, "i24", 3, _K.SIGNED_INTEGER),
    _info(DataType.REAL64, "f64", 8, _K.REAL),
    _info(DataType.INTEGER40, "i40", 5, _K.SIGNED_INTEGER),
    _info(DataType.INTEGER48, "i48", 6, _K.SIGNED_INTEGER),
    _info(DataType.INTEGER56, "i56", 7, _K.SIGNED_INTEGER),
    _info(DataType.INTEGER64, "i64", 8, _K.SIGNED_INTEGER),
    _info(DataType.UNSIGNED24, "u24", 3, _K.UNSIGNED_INTEGER),
    _info(DataType.UNSIGNED40, "u40", 5, _K.UNSIGNED_INTEGER),
    _info(DataType.UNSIGNED48, "u48", 6, _K.UNSIGNED_INTEGER),
    _info(DataType.UNSIGNED56, "u56", 7, _K.UNSIGNED_INTEGER),
    _info(DataType.UNSIGNED64, "u64", 8, _K.UNSIGNED_INTEGER),
)
_BY_NUMBER = {int(info.type): info for info in _TABLE}
_BY_SHORT_NAME = {info.short_name: info for info in _TABLE}

_NUMBER_KINDS = frozenset({_K.BOOLEAN, _K.SIGNED_INTEGER, _K.UNSIGNED_INTEGER, _K.REAL, _K.TIME})
_INTEGER_KINDS = frozenset({_K.BOOLEAN, _K.SIGNED_INTEGER, _K.UNSIGNED_INTEGER, _K.TIME})

# What decode gives and encode takes.
Value = Union[bool, int, float, str, bytes]


def data_types() -> tuple[DataTypeInfo, ...]:
    """Every basic type, in number order."""
    return _TABLE


def data_type_info(number: int) -> DataTypeInfo | None:
    """None for a number that is no basic type (reserved, or 0x20 and up)."""
    return _BY_NUMBER.get(int(number))


def data_type_by_short_name(short_name: str) -> DataTypeInfo | None:
    """"u32", "hex", "time", ...; None when no type has that short name."""
    return _BY_SHORT_NAME.get(short_name)


def _known(type: int) -> DataTypeInfo:
    info = data_type_info(type)
    if info is None:
        raise ValueError(f"data type {int(type)} is not a basic type")
    return info


def is_number_type(type: int) -> bool:
    info = data_type_info(type)
    return info is not None and info.kind in _NUMBER_KINDS


# --- text to bytes ---------------------------------------------------------


def _quoted(text: str) -> str:
    return f"'{text}'"


def _integer_range(info: DataTypeInfo) -> tuple[int, int]:
    bits = info.size * 8
    if info.kind is _K.BOOLEAN:
        return 0, 1
    if info.kind is _K.SIGNED_INTEGER:
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def _range_words(info: DataTypeInfo) -> str:
    if info.kind is _K.BOOLEAN:
        return "0 or 1"
    low, high = _integer_range(info)
    return f"{low}..{high}"


def _does_not_fit(shown: str, info: DataTypeInfo) -> ValueError:
    return ValueError(f"{shown} does not fit {info.name} ({_range_words(info)})")


def _encode_integer(info: DataTypeInfo, text: str) -> bytes:
    bits = info.size * 8
    unsigned_max = (1 << bits) - 1
    signed_max = unsigned_max >> 1
    is_signed = info.kind is _K.SIGNED_INTEGER

    digits = text
    negative = explicit_sign = False
    if is_signed and digits[:1] in ("-", "+"):
        negative = digits[0] == "-"
        explicit_sign = True
        digits = digits[1:]
    if info.kind is _K.BOOLEAN and _text.lower(text) in ("true", "false"):
        magnitude = 1 if _text.lower(text) == "true" else 0
    else:
        read = _text.read_magnitude(digits)
        if read is None:
            # "-1" for an unsigned type is a number, just not one that fits.
            if not is_signed and len(digits) > 1 and digits[0] == "-" and _text.read_magnitude(digits[1:]) is not None:
                raise _does_not_fit(_quoted(text), info)
            raise ValueError(f"{_quoted(text)} is not a number for {info.name}")
        if read > _text.MAX_U64:
            raise _does_not_fit(_quoted(text), info)
        magnitude = read

    if info.kind is _K.BOOLEAN:
        limit = 1
    elif not is_signed:
        limit = unsigned_max
    elif negative:
        limit = signed_max + 1
    else:
        # A hex number without a sign may be the bits of a negative value,
        # as data sheets often write them.
        is_hex = len(digits) > 2 and digits[0] == "0" and digits[1] in "xX"
        limit = unsigned_max if is_hex and not explicit_sign else signed_max
    if magnitude > limit:
        raise _does_not_fit(_quoted(text), info)
    pattern = -magnitude if negative else magnitude
    return (pattern & unsigned_max).to_bytes(info.size, "little")


_DECIMAL_REAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_HEX_REAL = re.compile(r"[+-]?0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?")
_NOT_FINITE = re.compile(r"[+-]?(?:inf|infinity|nan(?:\([0-9A-Za-z_]*\))?)", re.IGNORECASE)


def _read_real(text: str) -> float | None:
    """The whole text as C's strtod reads it; Python's float() would also
    take underscores and white space, and no hex."""
    if _DECIMAL_REAL.fullmatch(text):
        return float(text)
    if _HEX_REAL.fullmatch(text):
        try:
            return float.fromhex(text)
        except OverflowError:
            return -math.inf if text.startswith("-") else math.inf
    if _NOT_FINITE.fullmatch(text):
        return float(text.split("(")[0])
    return None


_FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
# Halfway between the largest float and the next power of two: what lies
# below rounds to the largest float, the rest to infinity.
_SINGLE_LIMIT = (2.0 - 2.0**-24) * 2.0**127


def _pack_real(info: DataTypeInfo, value: float, shown: str) -> bytes:
    single = info.type is DataType.REAL32
    if not math.isfinite(value) or (single and abs(value) >= _SINGLE_LIMIT):
        raise ValueError(f"{shown} does not fit {info.name} (finite numbers only)")
    if single:
        # struct refuses what lies above the largest float, though it rounds
        # down to it.
        return struct.pack("<f", math.copysign(_FLT_MAX, value) if abs(value) > _FLT_MAX else value)
    return struct.pack("<d", value)


def _encode_real(info: DataTypeInfo, text: str) -> bytes:
    value = _read_real(text)
    if value is None:
        raise ValueError(f"{_quoted(text)} is not a number for {info.name}")
    return _pack_real(info, value, _quoted(text))


def _utf16(text: str) -> bytes | None:
    # A lone surrogate is what undecodable UTF-8 bytes became when the text
    # was read; neither it nor a real one is a character to send.
    try:
        return text.encode("utf-16-le")
    except UnicodeEncodeError:
        return None


def _visible_bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def encode_text(type: int, text: str) -> bytes:
    """The bytes of `text` read as a value of `type`, little-endian.

    integers: decimal, 0x hex, or octal after a leading 0; signed types take
    a '+' or '-', or a hex pattern of the value's two's-complement bits
    (0xFF is -1 as INTEGER8). BOOLEAN: 0, 1, true or false. Reals: decimal
    or scientific, finite and within the type's range. VISIBLE_STRING: the
    text itself. OCTET_STRING, DOMAIN: hex bytes such as "01 AB FF".
    UNICODE_STRING: held as UTF-16LE. TIME_OF_DAY, TIME_DIFFERENCE: the
    48-bit value as one number. White space around a number is ignored;
    strings keep theirs. ValueError says in words why the text does not read.
    """
    info = _known(type)
    kind = info.kind
    if kind is _K.VISIBLE_STRING:
        try:
            return _visible_bytes(text)
        except UnicodeEncodeError:
            raise ValueError(f"{_quoted(text)} is not UTF-8 text") from None
    if kind is _K.UNICODE_STRING:
        raw = _utf16(text)
        if raw is None:
            raise ValueError(f"{_quoted(text)} is not UTF-8 text")
        return raw
    if kind in (_K.OCTET_STRING, _K.DOMAIN):
        raw = _text.parse_hex_bytes(_text.trim(text))
        if raw is None:
            raise ValueError(f"{_quoted(text)} is not hex bytes for {info.name} (such as '01 AB FF')")
        return raw
    if kind is _K.REAL:
        return _encode_real(info, _text.trim(text))
    return _encode_integer(info, _text.trim(text))


# --- bytes to text and values ----------------------------------------------


def _unsigned(raw: bytes) -> int:
    return int.from_bytes(raw, "little")


def _number(info: DataTypeInfo, raw: bytes) -> int | float:
    if info.kind is _K.REAL:
        real: float = struct.unpack("<f" if info.type is DataType.REAL32 else "<d", raw)[0]
        return real
    return int.from_bytes(raw, "little", signed=info.kind is _K.SIGNED_INTEGER)


def number_of(type: int, raw: bytes) -> int | float | None:
    """A value as a number, to test it against limits; None for strings,
    domains and bytes of the wrong size. BOOLEAN and the TIME types count as
    unsigned. Python compares ints and floats exactly, as the limits need."""
    info = data_type_info(type)
    if info is None or info.size == 0 or len(raw) != info.size:
        return None
    return _number(info, raw)


def _format_real(value: float, digits: int) -> str:
    if math.isnan(value):
        # As C's printf writes it.
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return f"%.{digits}g" % value


def format_value(type: int, raw: bytes) -> str:
    """The inverse of encode_text: numbers in decimal (reals as %.9g or
    %.17g, so they read back to the same bits), strings as text,
    OCTET_STRING and DOMAIN as "01 AB FF". Bytes that are not a value of the
    type (the wrong size, UTF-16 that does not decode) come out as hex."""
    raw = bytes(raw)
    info = data_type_info(type)
    try:
        value = _decoded(info, raw) if info is not None else raw
    except ValueError:
        return _text.hex_text(raw)
    if isinstance(value, bytes):
        return _text.hex_text(value)
    if isinstance(value, float):
        return _format_real(value, 9 if type == DataType.REAL32 else 17)
    return str(value)


def _decoded(info: DataTypeInfo, raw: bytes) -> int | float | str | bytes:
    """As decode, but BOOLEAN as the number the byte holds."""
    if info.kind in (_K.OCTET_STRING, _K.DOMAIN):
        return raw
    if info.kind is _K.VISIBLE_STRING:
        return raw.decode("utf-8", "surrogateescape")
    if info.kind is _K.UNICODE_STRING:
        try:
            return raw.decode("utf-16-le")
        except UnicodeDecodeError:
            raise ValueError(f"{_text.hex_text(raw)} is no UTF-16 text for {info.name}") from None
    if len(raw) != info.size:
        plural = "" if info.size == 1 else "s"
        raise ValueError(f"{info.name} takes {info.size} byte{plural}, not {len(raw)}")
    return _number(info, raw)


def decode(type: int, raw: bytes) -> Value:
    """The bytes a node holds as a Python value: int for integers and the
    TIME types, float for reals, bool (any byte but 0 is true), str for
    VISIBLE_STRING and UNICODE_STRING, bytes for OCTET_STRING and DOMAIN.
    ValueError for bytes that are no value of the type."""
    info = _known(type)
    data = bytes(raw)
    if info.kind is _K.VISIBLE_STRING:
        # Nodes pad strings to a fixed size with NULs, which are no text.
        data = data.rstrip(b"\0")
    value = _decoded(info, data)
    return value != 0 if info.kind is _K.BOOLEAN else value


def _wrong_kind(value: object, info: DataTypeInfo, wanted: str) -> ValueError:
    return ValueError(f"{type(value).__name__} {value!r} is no value for {info.name}: it takes {wanted}")


def encode(type: int, value: Value) -> bytes:
    """A Python value (as decode gives them, or text as encode_text reads
    it) as the bytes of `type`; ValueError in words for a value out of
    range or of the wrong kind."""
    info = _known(type)
    if isinstance(value, str):
        return encode_text(info.type, value)
    kind = info.kind
    if kind in _INTEGER_KINDS:
        if not isinstance(value, int):
            raise _wrong_kind(value, info, "an int" if kind is not _K.BOOLEAN else "a bool")
        low, high = _integer_range(info)
        if not low <= value <= high:
            raise _does_not_fit(str(int(value)), info)
        return (int(value) & ((1 << info.size * 8) - 1)).to_bytes(info.size, "little")
    if kind is _K.REAL:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise _wrong_kind(value, info, "a float")
        try:
            real = float(value)
        except OverflowError:
            real = math.inf
        return _pack_real(info, real, repr(value))
    if kind in (_K.OCTET_STRING, _K.DOMAIN):
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise _wrong_kind(value, info, "bytes")
        return bytes(value)
    raise _wrong_kind(value, info, "a str")
