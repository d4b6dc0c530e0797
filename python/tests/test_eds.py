# SPDX-License-Identifier: MIT
"""The Python reader of data sheets against velkcan's, and what a listing
cannot show: names looked up, values on other nodes."""

from __future__ import annotations

import json
import math
import subprocess
from pathlib import Path
from typing import Any

import pytest

from conftest import BUILD, VELKCAN
from velkcanopen import datatypes, eds

REPO = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent

FIXTURES = sorted(
    [
        *(REPO / "tests/data/eds").glob("*.eds"),
        *(REPO / "tests/data/eds").glob("*.dcf"),
        *(REPO / "data/eds").glob("*.eds"),
        *(HERE / "data").glob("*.eds"),
        *(HERE / "data").glob("*.dcf"),
    ]
)
# Files with $NODEID, listed for a node other than the one they default to.
OTHER_NODES = [
    (REPO / "tests/data/eds/node.dcf", 9),
    (REPO / "tests/data/eds/compact.eds", 3),
    (REPO / "data/eds/velk_io.eds", 7),
    (HERE / "data/node_with_suffix.dcf", 5),
]


@pytest.fixture(scope="session")
def velkcan() -> Path:
    if not VELKCAN.is_file():
        pytest.fail(
            f"velkcan not found at {VELKCAN}: build it in {BUILD} (VELK_BUILD_DIR), "
            "or give its path in VELKCAN",
            pytrace=False,
        )
    return VELKCAN


def json_value(type: int, raw: bytes) -> Any:
    """A value as velkcan's JSON gives it: a number (true or false for a
    BOOLEAN) where the type is one, decimal text for integers of 56 and 64
    bits, text otherwise, and hex bytes for what is no value of the type or
    no UTF-8."""
    hex_bytes = datatypes.format_value(datatypes.DataType.OCTET_STRING, raw)
    info = datatypes.data_type_info(type)
    assert info is not None
    if info.kind is datatypes.TypeKind.BOOLEAN:
        return raw[0] == 1 if len(raw) == 1 and raw[0] <= 1 else hex_bytes
    if datatypes.is_number_type(type):
        number = datatypes.number_of(type, raw)
        if number is None:
            return hex_bytes
        # Integers past 2^53 are decimal text, by type.
        if info.kind in (datatypes.TypeKind.SIGNED_INTEGER, datatypes.TypeKind.UNSIGNED_INTEGER) and info.size > 6:
            return str(number)
        # JSON has no NaN or infinity: those stay text.
        return number if math.isfinite(number) else datatypes.format_value(type, raw)
    text = datatypes.format_value(type, raw)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return hex_bytes
    return text


def listing_of(path: Path, node: int | None) -> dict[str, Any]:
    """What `velkcan --json od` prints, as the Python reader sees the file."""
    sheet = eds.read_data_sheet(str(path))
    node_id = node or sheet.dcf_node_id or 1
    entries = []
    for e in sheet:
        try:
            value = json_value(e.basic_type, eds.entry_value(e, node_id))
        except ValueError as error:
            value = f"({error})"
        info = datatypes.data_type_info(e.basic_type)
        assert info is not None
        row: dict[str, Any] = {
            "index": e.index,
            "sub": e.sub_index,
            "name": sheet.entry_name(e),
            "type": info.short_name,
            "dataType": e.data_type,
            "access": e.access.value,
            "pdoMapping": e.pdo_mapping,
            "value": value,
        }
        for key, limit in (("low", eds.Limit.LOW), ("high", eds.Limit.HIGH)):
            raw = eds.entry_limit_value(e, limit, node_id)
            if raw is not None:
                row[key] = json_value(e.basic_type, raw)
        if e.factor is not None:
            row["factor"] = e.factor
        if e.unit is not None:
            row["unit"] = e.unit
        entries.append(row)
    return {
        "file": str(path),
        "node": node_id,
        "dcf": sheet.is_dcf,
        "entries": entries,
        "warnings": [w.text for w in sheet.warnings],
    }


def as_json_text(value: Any) -> Any:
    """The Python reader's strings as velkcan's JSON writes them: UTF-8 as
    is, each byte that is not UTF-8 (kept by surrogateescape) as U+FFFD."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    if isinstance(value, list):
        return [as_json_text(v) for v in value]
    if isinstance(value, dict):
        return {k: as_json_text(v) for k, v in value.items()}
    return value


def differences(velkcan: Path, path: Path, node: int | None) -> list[tuple[Any, Any, Any]]:
    """(where, velkcan's, Python's) for each field the two listings differ in."""
    expected = as_json_text(listing_of(path, node))
    command = [str(velkcan), "--json", "od", str(path), *(["--node", str(node)] if node else [])]
    run = subprocess.run(command, capture_output=True, timeout=60)
    if run.returncode != 0:
        return [("exit status", run.returncode, run.stderr.decode(errors="replace"))]
    found = json.loads(run.stdout)
    found_entries, expected_entries = found.pop("entries"), expected.pop("entries")
    diff = [(key, found.get(key), value) for key, value in expected.items() if found.get(key) != value]
    diff += [(key, found[key], None) for key in found.keys() - expected.keys()]
    where = [(e["index"], e["sub"]) for e in found_entries]
    if where != [(e["index"], e["sub"]) for e in expected_entries]:
        return [*diff, ("entries", where, [(e["index"], e["sub"]) for e in expected_entries])]
    for f, e in zip(found_entries, expected_entries):
        for key in f.keys() | e.keys():
            if f.get(key) != e.get(key):
                diff.append(((e["index"], e["sub"], key), f.get(key), e.get(key)))
    return diff


RUNS = [(p, None) for p in FIXTURES] + OTHER_NODES


@pytest.mark.parametrize(
    ("path", "node"), RUNS, ids=[p.name + (f"@{n}" if n else "") for p, n in RUNS]
)
def test_velkcan_and_the_python_reader_list_a_file_alike(velkcan: Path, path: Path, node: int | None) -> None:
    diff = differences(velkcan, path, node)
    assert diff == []


GOOD = b"[2000]\nParameterName=Good\nDataType=0x0005\nAccessType=rw\nDefaultValue=1\n"

# Texts of what the fixtures lack, each for one behaviour of the reader's
# that only its warnings or its values show.
ODD_TEXTS = {
    "quotes cut at 60 bytes, in a character": b"x" * 59 + "\u00e9\u00e9 garbage\n".encode() + GOOD,
    "bytes that are no UTF-8": b"[2000]\nParameterName=Gr\xfcn\nDataType=0x0009\nAccessType=ro\nDefaultValue=\xff;x ; c\n",
    "BOM and CR line ends": b"\xef\xbb\xbf[2000]\rParameterName=Good\rDataType=0x0005\rAccessType=rw\rPDOMapping=2\r",
    "key and section trouble": b"Stray=1\n[2001\nX=1\n[]\n[2000] junk\n=1\nparametername=Good\nDataType=0x0005\n"
    b"DATATYPE=0x0009\nAccessType=RW\nColour=blue\n[2000]\n[2000sub1]\nParameterName=S\n[3000sub1]\n[30001]\n",
    "lists, dummies and commissioning": b"[OptionalObjects]\nSupportedObjects=3\n1=0x2000\n01=0x2001\n2=0x1017\nx=1\n"
    b"[DummyUsage]\nDummy0007=1\nDummy07=1\nDummy0005=2\n[DeviceCommissioning]\nNodeID=200\n" + GOOD,
    "types and limits": b"[2000]\nParameterName=Real\nDataType=0x0011\nAccessType=rw\nDefaultValue=0x1.8p1\nLowLimit=-1e-3\nHighLimit=2.5\n"
    b"[2001]\nParameterName=R\nDataType=0x0017\nAccessType=rw\n[2002]\nParameterName=S\nDataType=0x0009\n"
    b"AccessType=rw\nLowLimit=1\n[2003]\nParameterName=L\nDataType=0x0002\nAccessType=rw\nLowLimit=9\nHighLimit=-3\n",
    "compact array trouble": b"[1016]\nParameterName=HB\nObjectType=0x8\nDataType=0x0006\nAccessType=rw\nCompactSubObj=2\n"
    b"SubNumber=x\n[1016sub1]\nParameterName=S\n[1016Name]\nNrOfEntries=q\n1=One ; c\n3=Three\n[1016Value]\n"
    b"NrOfEntries=1\n2=70000\n[1017]\nParameterName=R\nObjectType=0x9\nCompactSubObj=1\n[1017Name]\n1=X\n",
    "days and milliseconds out of range, bad factors": b"[2000]\nParameterName=T\nDataType=0x000C\nAccessType=rw\n"
    b"DefaultValue=1 86400000\n[2001]\nParameterName=D\nDataType=0x000D\nAccessType=rw\nDefaultValue=65536 0\n"
    b"[2002]\nParameterName=W\nDataType=0x000D\nAccessType=rw\nDefaultValue=1 2 3\n[2003]\nParameterName=F\n"
    b"DataType=0x0003\nAccessType=rw\nFactor=ten\nUnit=\n[2004]\nParameterName=G\nDataType=0x0003\nAccessType=rw\n"
    b"Factor=1e999\nUnit=mm;s ; c\n[2005]\nParameterName=O\nObjectType=0x2\nAccessType=rw\nDefaultValue=00\n",
    "compact mapping records": b"[1A01]\nParameterName=M\nObjectType=0x9\nDataType=0x0007\nAccessType=rw\n"
    b"CompactSubObj=3\n[1A01Value]\n1=0x20000008\n2=x\n3=0x20000008\n[1801]\nParameterName=C\nObjectType=0x9\n"
    b"DataType=0x0007\nAccessType=rw\nCompactSubObj=2\n[1602]\nParameterName=N\nObjectType=0x9\nDataType=0x0007\n"
    b"AccessType=rw\nCompactSubObj=2\n[1602Name]\n1=First\n",
}


@pytest.mark.parametrize("text", ODD_TEXTS.values(), ids=ODD_TEXTS.keys())
def test_velkcan_and_the_python_reader_read_odd_texts_alike(velkcan: Path, tmp_path: Path, text: bytes) -> None:
    path = tmp_path / "odd.eds"
    path.write_bytes(text)
    assert differences(velkcan, path, None) == []


def test_every_fixture_is_listed() -> None:
    # A moved fixture directory would otherwise leave the comparison with
    # nothing to compare.
    assert {p.parent for p in FIXTURES} == {REPO / "tests/data/eds", REPO / "data/eds", HERE / "data"}


# --- what the listing cannot show --------------------------------------------

OBJECTS = REPO / "tests/data/eds/objects.eds"
TWO_RECORDS = """\
[1800]
ParameterName=TPDO1
ObjectType=0x9
[1800sub1]
ParameterName=COB-ID
DataType=0x0007
AccessType=rw
[1801]
ParameterName=TPDO2
ObjectType=0x9
[1801sub1]
ParameterName=COB-ID
DataType=0x0007
AccessType=rw
[1802]
ParameterName=Mode
ObjectType=0x9
[1802sub1]
ParameterName=TPDO1
DataType=0x0005
AccessType=rw
"""


@pytest.mark.parametrize(
    ("name", "where"),
    [
        ("Device type", (0x1000, 0)),
        ("DEVICE TYPE", (0x1000, 0)),
        ("Identity.Vendor-ID", (0x1018, 1)),
        ("vendor-id", (0x1018, 1)),  # unique in the file
        ("fault history.older fault", (0x1003, 2)),
        ("Program image", (0x1F50, 0)),  # a DOMAIN object by its own name
    ],
)
def test_find_by_name_as_python_canopen_names_entries(name: str, where: tuple[int, int]) -> None:
    e = eds.read_data_sheet(OBJECTS).find_by_name(name)
    assert (e.index, e.sub_index) == where


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("Nothing", "objects.eds has no entry named 'Nothing'"),
        ("Identity.", "objects.eds has no entry named 'Identity.'"),
        (
            "identity",
            "objects.eds names an object of sub-indices 'identity': "
            "name one as Object.Sub, e.g. 'Identity.Highest sub-index supported'",
        ),
    ],
)
def test_find_by_name_says_what_is_missing(name: str, message: str) -> None:
    sheet = eds.parse_data_sheet(OBJECTS.read_text(), "objects.eds")
    with pytest.raises(eds.UnknownNameError) as raised:
        sheet.find_by_name(name)
    assert str(raised.value) == message
    assert isinstance(raised.value, KeyError)


def test_find_by_name_refuses_a_name_two_entries_share() -> None:
    sheet = eds.parse_data_sheet(TWO_RECORDS, "x.eds")
    assert sheet.warnings == []
    with pytest.raises(eds.AmbiguousNameError, match="'cob-id' is ambiguous"):
        sheet.find_by_name("cob-id")
    assert sheet.find_by_name("TPDO2.COB-ID").index == 0x1801
    # An object's name with its sub's is whole; "TPDO1" is only a sub-index's
    # own name, which a record's name never stands for.
    assert (sheet.find_by_name("Mode.TPDO1").index, sheet.find_by_name("tpdo1").index) == (0x1802, 0x1802)


def test_a_value_that_fits_on_one_node_need_not_fit_on_another() -> None:
    sheet = eds.parse_data_sheet(
        "[2000]\nParameterName=Base\nDataType=0x0005\nAccessType=rw\nDefaultValue=$NODEID+0xF0\nParameterValue=0x7\n"
        "[2001]\nParameterName=Offset\nDataType=0x0005\nAccessType=rw\nDefaultValue=$NODEID+0xF0\n",
        "x.eds",
    )
    assert sheet.warnings == []  # read for node 1, where 0xF1 fits
    base, offset = sheet.find(0x2000), sheet.find(0x2001)
    assert base is not None and offset is not None
    assert eds.entry_value(base, 127) == b"\x07"  # ParameterValue over DefaultValue
    assert eds.entry_value(offset, 15) == b"\xff"
    with pytest.raises(ValueError, match=r"^'256' does not fit UNSIGNED8 \(0\.\.255\)$"):
        eds.entry_value(offset, 16)


@pytest.mark.parametrize(
    ("text", "node", "resolved"),
    [
        ("$NODEID", 5, "5"),
        ("0x180 + $nodeid", 127, "511"),
        ("$NODEID+0x100UL", 1, "257"),
        ("0x180", 5, "0x180"),  # no $NODEID: as written
        ("$NODEID+", 5, None),
        ("$NODEID-1", 5, None),
        ("$NODEID+0xFFFFFFFFFFFFFFFF", 1, None),
    ],
)
def test_resolve_node_id(text: str, node: int, resolved: str | None) -> None:
    if resolved is None:
        with pytest.raises(ValueError, match="is not a sum of numbers and|is too large a number"):
            eds.resolve_node_id(text, node)
    else:
        assert eds.resolve_node_id(text, node) == resolved


def test_a_missing_file_raises_and_text_without_objects_parses_with_a_warning() -> None:
    with pytest.raises(OSError):
        eds.read_data_sheet(HERE / "data/no such file.eds")
    sheet = eds.parse_data_sheet("\x00\xff[\x00]=\n", "x.eds")
    assert [w.text for w in sheet.warnings][-1] == "x.eds:0: no object could be read; the data sheet describes no objects"


def test_forms_some_tools_write_read_as_they_mean() -> None:
    sheet = eds.read_data_sheet(REPO / "tests/data/eds/forms.dcf")
    assert sheet.warnings == []
    values = {(e.index, e.sub_index): eds.entry_value(e, 4) for e in sheet}
    assert values[0x2000, 0] == bytes.fromhex("00 2E 93 02 6D 01")  # 43200000 ms, day 365
    assert values[0x2001, 0] == bytes.fromhex("DC 05 00 00 00 00")
    assert values[0x2002, 0] == b""
    assert values[0x1A00, 0] == b"\x02" and values[0x1A00, 4] == bytes.fromhex("10 00 03 20")
    count = sheet.find(0x1A00, 0)
    assert count is not None and (count.name, count.access) == ("Number of mapped objects", eds.AccessType.RW)
    temperature, pressure, other = sheet.find(0x2003), sheet.find(0x2004), sheet.find(0x2000)
    assert temperature is not None and pressure is not None and other is not None
    assert (temperature.factor, temperature.unit) == (0.1, "\u00b0C")
    assert (pressure.factor, pressure.unit) == (0.001, "bar")
    assert (other.factor, other.unit) == (None, None)


@pytest.mark.parametrize(
    ("access", "readable", "writable"),
    [("ro", True, False), ("wo", False, True), ("rw", True, True), ("rwr", True, True), ("rww", True, True), ("const", True, False)],
)
def test_access_types(access: str, readable: bool, writable: bool) -> None:
    assert (eds.AccessType(access).readable, eds.AccessType(access).writable) == (readable, writable)
