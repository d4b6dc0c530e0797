# SPDX-License-Identifier: MIT
"""The codec: text and Python values to and from a node's bytes."""

from __future__ import annotations

import math

import pytest

from velkcanopen.datatypes import (
    DataType,
    Value,
    data_type_by_short_name,
    data_type_info,
    data_types,
    decode,
    encode,
    encode_text,
    format_value,
)

T = DataType


def test_types_are_found_by_number_and_short_name() -> None:
    for info in data_types():
        assert data_type_info(info.type) is info
        assert data_type_by_short_name(info.short_name) is info
        assert info.name == info.type.name
    for reserved in (0x00, 0x0E, 0x17, 0x1C, 0x40):
        assert data_type_info(reserved) is None
    assert data_type_by_short_name("u33") is None
    assert [(i.size, i.short_name) for i in map(data_type_info, (0x0C, 0x10, 0x09))] == [
        (6, "time"),
        (3, "i24"),
        (0, "string"),
    ]


@pytest.mark.parametrize(
    ("type", "text", "raw", "formatted", "value"),
    [
        (T.BOOLEAN, "TRUE", "01", "1", True),
        (T.INTEGER8, "0xFF", "FF", "-1", -1),  # the bits of a negative value
        (T.INTEGER8, "010", "08", "8", 8),  # octal, as C reads it
        (T.INTEGER24, "-8388608", "00 00 80", "-8388608", -8388608),
        (T.INTEGER64, "0x8000000000000000", "00 00 00 00 00 00 00 80", "-9223372036854775808", -(2**63)),
        (T.UNSIGNED16, " 4660 ", "34 12", "4660", 4660),
        (T.UNSIGNED40, "1099511627775", "FF FF FF FF FF", "1099511627775", 2**40 - 1),
        (T.UNSIGNED64, "18446744073709551615", "FF FF FF FF FF FF FF FF", "18446744073709551615", 2**64 - 1),
        (T.REAL32, "-0.1", "CD CC CC BD", "-0.100000001", -0.10000000149011612),
        (T.REAL32, "3.40282356e38", "FF FF 7F 7F", "3.40282347e+38", 3.4028234663852886e38),  # rounds down
        (T.REAL64, "0.1", "9A 99 99 99 99 99 B9 3F", "0.10000000000000001", 0.1),
        (T.REAL64, "0x1.8p1", "00 00 00 00 00 00 08 40", "3", 3.0),  # strtod reads hex
        (T.REAL64, "-0", "00 00 00 00 00 00 00 80", "-0", -0.0),
        (T.VISIBLE_STRING, "a; b ", "61 3B 20 62 20", "a; b ", "a; b "),
        (T.OCTET_STRING, "01 ab:FF", "01 AB FF", "01 AB FF", b"\x01\xab\xff"),
        (T.UNICODE_STRING, "A\u00e9", "41 00 E9 00", "A\u00e9", "A\u00e9"),
        (T.UNICODE_STRING, "\U0001f600", "3D D8 00 DE", "\U0001f600", "\U0001f600"),  # a surrogate pair
        (T.TIME_OF_DAY, "0x00010000000A", "0A 00 00 00 01 00", "4294967306", 4294967306),
        (T.DOMAIN, "", "", "", b""),
    ],
)
def test_text_bytes_and_values_round_trip(type: DataType, text: str, raw: str, formatted: str, value: Value) -> None:
    encoded = encode_text(type, text)
    assert encoded == bytes.fromhex(raw)
    assert format_value(type, encoded) == formatted
    assert encode_text(type, formatted) == encoded
    decoded = decode(type, encoded)
    assert decoded == value and decoded.__class__ is value.__class__
    if isinstance(value, float) and isinstance(decoded, float):
        assert math.copysign(1, decoded) == math.copysign(1, value)
    assert encode(type, value) == encoded


@pytest.mark.parametrize(
    ("type", "text", "error"),
    [
        (T.UNSIGNED8, "300", "'300' does not fit UNSIGNED8 (0..255)"),
        (T.UNSIGNED8, "-1", "'-1' does not fit UNSIGNED8 (0..255)"),
        (T.UNSIGNED16, "0x", "'0x' is not a number for UNSIGNED16"),
        (T.UNSIGNED8, "\u00a07", "'\u00a07' is not a number for UNSIGNED8"),  # no white space to C
        (T.UNSIGNED16, "1_000", "'1_000' is not a number for UNSIGNED16"),  # int() would take it
        (T.UNSIGNED16, "\u0661\u0662", "'\u0661\u0662' is not a number for UNSIGNED16"),  # so would it these digits
        (T.UNSIGNED64, "18446744073709551616", "'18446744073709551616' does not fit UNSIGNED64 (0..18446744073709551615)"),
        (T.INTEGER8, "+0xFF", "'+0xFF' does not fit INTEGER8 (-128..127)"),  # a sign makes it a number, not bits
        (T.INTEGER8, "--1", "'--1' is not a number for INTEGER8"),
        (
            T.INTEGER64,
            "-9223372036854775809",
            "'-9223372036854775809' does not fit INTEGER64 (-9223372036854775808..9223372036854775807)",
        ),
        (T.BOOLEAN, "2", "'2' does not fit BOOLEAN (0 or 1)"),
        (T.BOOLEAN, "yes", "'yes' is not a number for BOOLEAN"),
        (T.REAL32, "3.4028236e38", "'3.4028236e38' does not fit REAL32 (finite numbers only)"),  # rounds to infinity
        (T.REAL64, " nan ", "'nan' does not fit REAL64 (finite numbers only)"),
        (T.REAL64, "1e309", "'1e309' does not fit REAL64 (finite numbers only)"),
        (T.REAL64, "1_0.5", "'1_0.5' is not a number for REAL64"),
        (T.REAL64, "", "'' is not a number for REAL64"),
        (T.OCTET_STRING, ":01", "':01' is not hex bytes for OCTET_STRING (such as '01 AB FF')"),
        (T.DOMAIN, "01:", "'01:' is not hex bytes for DOMAIN (such as '01 AB FF')"),
        (T.UNICODE_STRING, "\udcc3", "'\udcc3' is not UTF-8 text"),  # a byte of a file that was no UTF-8
        (T.TIME_OF_DAY, "0x1000000000000", "'0x1000000000000' does not fit TIME_OF_DAY (0..281474976710655)"),
        (0x17, "1", "data type 23 is not a basic type"),
    ],
)
def test_text_that_does_not_read_says_why(type: int, text: str, error: str) -> None:
    with pytest.raises(ValueError) as raised:
        encode_text(type, text)
    assert str(raised.value) == error


@pytest.mark.parametrize(
    ("type", "value", "error"),
    [
        (T.UNSIGNED8, 256, "256 does not fit UNSIGNED8 (0..255)"),
        (T.INTEGER16, -32769, "-32769 does not fit INTEGER16 (-32768..32767)"),
        (T.BOOLEAN, 2, "2 does not fit BOOLEAN (0 or 1)"),
        (T.UNSIGNED8, 1.0, "float 1.0 is no value for UNSIGNED8: it takes an int"),
        (T.REAL32, 1e39, "1e+39 does not fit REAL32 (finite numbers only)"),
        (T.REAL64, math.inf, "inf does not fit REAL64 (finite numbers only)"),
        (T.REAL64, True, "bool True is no value for REAL64: it takes a float"),
        (T.OCTET_STRING, [1, 2], "list [1, 2] is no value for OCTET_STRING: it takes bytes"),
        (T.UNICODE_STRING, b"A", "bytes b'A' is no value for UNICODE_STRING: it takes a str"),
    ],
)
def test_python_values_that_do_not_fit_say_why(type: DataType, value: object, error: str) -> None:
    with pytest.raises(ValueError) as raised:
        encode(type, value)  # type: ignore[arg-type]
    assert str(raised.value) == error


def test_encode_takes_text_for_any_type() -> None:
    assert encode(T.INTEGER16, "0xFFFE") == b"\xfe\xff"
    assert encode(T.DOMAIN, "DE AD") == b"\xde\xad"


@pytest.mark.parametrize(
    ("type", "raw", "error"),
    [
        (T.UNSIGNED16, "01 02 03", "UNSIGNED16 takes 2 bytes, not 3"),
        (T.REAL32, "01", "REAL32 takes 4 bytes, not 1"),
        (T.UNICODE_STRING, "41 00 42", "41 00 42 is no UTF-16 text for UNICODE_STRING"),  # odd length
        (T.UNICODE_STRING, "00 DC", "00 DC is no UTF-16 text for UNICODE_STRING"),  # lone low surrogate
        (T.UNICODE_STRING, "00 D8 41 00", "00 D8 41 00 is no UTF-16 text for UNICODE_STRING"),
    ],
)
def test_bytes_that_are_no_value_format_as_hex_and_do_not_decode(type: DataType, raw: str, error: str) -> None:
    assert format_value(type, bytes.fromhex(raw)) == raw
    with pytest.raises(ValueError) as raised:
        decode(type, bytes.fromhex(raw))
    assert str(raised.value) == error


@pytest.mark.parametrize(
    ("type", "raw", "formatted", "value"),
    [
        (T.BOOLEAN, "02", "2", True),  # any byte but 0 is true
        (T.REAL32, "00 00 C0 FF", "-nan", math.nan),  # as C's printf writes it
        (T.REAL64, "00 00 00 00 00 00 F0 7F", "inf", math.inf),
    ],
)
def test_values_text_never_gives_format_as_c_prints_them(type: DataType, raw: str, formatted: str, value: Value) -> None:
    assert format_value(type, bytes.fromhex(raw)) == formatted
    assert repr(decode(type, bytes.fromhex(raw))) == repr(value)
