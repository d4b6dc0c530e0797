# SPDX-License-Identifier: MIT
"""The object dictionary as a mapping, as python-canopen users know it:
membership, listing, nested names, the data sheet's entry, bits, factors,
value descriptions and file-like access, over velkbridge's node 1 (whose
dictionary is velk_io.eds)."""

import io
import threading

import pytest

import velkcanopen
from conftest import EDS_DIR

IO_EDS = EDS_DIR / "velk_io.eds"


@pytest.fixture
def node(bridge):
    return bridge.node(1, eds=IO_EDS)


def within(call, seconds=20.0):
    """What `call()` returns, or raises; fails the test if it has not
    returned within `seconds` (a hang, never a slow machine: 20 s is some
    thousand times what the calls take)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call never returned"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


IDENTITY = ["Highest sub-index supported", "Vendor-ID", "Product code", "Revision number", "Serial number"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda n: 0x1018 in n.sdo, True),
        (lambda n: 0x5000 in n.sdo, False),
        (lambda n: 0x10000 in n.sdo, False),
        (lambda n: "Label" in n.sdo, True),
        (lambda n: "Identity object" in n.sdo, True),
        (lambda n: "No such entry" in n.sdo, False),
        (lambda n: 1.5 in n.sdo, False),
        (lambda n: list(n.sdo[0x1018]), [0, 1, 2, 3, 4]),
        (lambda n: len(n.sdo[0x1018]), 5),
        (lambda n: 4 in n.sdo[0x1018], True),
        (lambda n: 5 in n.sdo[0x1018], False),
        (lambda n: "vendor-id" in n.sdo[0x1018], True),
        (lambda n: [v.name for v in n.sdo[0x1018].values()], [f"Identity object.{s}" for s in IDENTITY]),
        (lambda n: list(n.sdo[0x1017]), [0]),  # a VAR is its own sub-index 0
        (lambda n: list(n.sdo[0x5000]), []),  # not in the sheet
        (lambda n: len(n.sdo) == len(n.data_sheet.objects) > 20, True),
        (lambda n: list(n.sdo.keys())[:3], [0x1000, 0x1001, 0x1008]),
        (lambda n: [(i, o.name) for i, o in n.sdo.items()][-1], (0x6411, "Write analogue output 16-bit")),
        (lambda n: n.sdo.get(0x1018).index, 0x1018),
    ],
)
def test_membership_and_listing_end_and_answer(node, call, expected):
    assert within(lambda: call(node)) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda n: 0x1018 in n.sdo,
        lambda n: "Label" in n.sdo,
        lambda n: list(n.sdo),
        lambda n: len(n.sdo),
        lambda n: list(n.sdo[0x1018]),
        lambda n: 1 in n.sdo[0x1018],
        lambda n: n.sdo[0x1018]["Vendor-ID"],
        lambda n: n.sdo["Identity object"],
    ],
)
def test_without_a_data_sheet_listing_and_names_raise_in_words(bridge, call):
    with pytest.raises(velkcanopen.NoDataSheetError, match=r"node 1 has no data sheet .* eds=") as raised:
        within(lambda: call(bridge.node(1)))
    assert isinstance(raised.value, KeyError)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda n: setattr(n.sdo.entry(0x12000, 0, "u8"), "raw", 0x5A), ValueError, "index 0x12000: 0x0000..0xFFFF"),
        (lambda n: n.sdo[0x1018][260].raw, ValueError, "sub-index 260: 0..255"),
        (lambda n: n.sdo.upload(0x1018, 2**40), ValueError, "sub-index 1099511627776: 0..255"),
        (lambda n: n.sdo.download(0x2000, -1, b"\x5a"), ValueError, "sub-index -1: 0..255"),
        (lambda n: n.sdo[-1], ValueError, "index -1: 0x0000..0xFFFF"),
        (lambda n: n.sdo[1.5], TypeError, "sdo[1.5]: an index 0x0000..0xFFFF or a name, not float"),
        (lambda n: n.sdo[True], TypeError, "not bool"),
        (lambda n: n.sdo[0x1018][1.0], TypeError, "sdo[0x1018][1.0]: a sub-index 0..255 or a name, not float"),
        (lambda n: n.sdo.entry(0x2000, "0"), TypeError, "sub-index '0': an int 0..255, not str"),
        (lambda n: n.sdo[0x1018]["Vendor ID"], KeyError, "0x1018 has no sub-index named 'Vendor ID'; it has"),
        (lambda n: n.sdo[0x5000]["X"], KeyError, "has no object 0x5000"),
        (lambda n: n.sdo[0x2000].bits[8], ValueError, "bit of 0x2000:0 'Setting U8' 8: 0..7"),
    ],
)
def test_numbers_out_of_range_are_refused_before_anything_is_sent(node, call, error, words):
    with pytest.raises(error) as raised:
        call(node)
    assert words in str(raised.value)
    # 0x12000 did not become 0x2000, nor -1 sub-index 255.
    assert node.sdo[0x2000].raw == 0x12


def test_objects_compare_as_the_same_object_of_the_same_node(node, bridge):
    # As mappings they would compare their items, listing both sides.
    assert node.sdo[0x1018] == node.sdo["Identity object"] and {node.sdo[0x1018]} == {node.sdo[0x1018]}
    assert node.sdo[0x1018] != bridge.node(1, eds=IO_EDS).sdo[0x1018] and node.sdo[0x1018] != node.sdo[0x1017]
    assert node.sdo == node.sdo and node.sdo != bridge.node(1, eds=IO_EDS).sdo and hash(node.sdo)


def test_names_nest_as_objects_and_their_sub_indices(node):
    identity = node.sdo["Identity object"]
    assert isinstance(identity, velkcanopen.sdo.SdoObject) and identity.index == 0x1018
    assert identity["Vendor-ID"].raw == node.sdo["identity OBJECT"]["vendor-id"].raw == 0x5A7
    assert identity["Serial number"].raw == 0x10000001
    assert node.sdo["Thresholds"]["Threshold 2"].raw == 200
    # A VAR's name still gives the value itself.
    assert node.sdo["Label"].raw == "hello"


def test_od_is_the_data_sheets_record(node, bridge):
    sheet = node.data_sheet
    assert node.sdo["Setting U8"].od is sheet.find(0x2000, 0)
    assert node.sdo[0x1018][1].od is sheet.find(0x1018, 1)
    assert node.sdo[0x1018].od is sheet.find_object(0x1018)
    assert node.sdo[0x1018].od.name == node.sdo[0x1018].name == "Identity object"
    assert node.sdo[0x1018]["Vendor-ID"].od.access is velkcanopen.eds.AccessType.RO
    assert bridge.node(1).sdo[0x2000][0].od is None


def test_bits_read_and_change_a_range_and_leave_the_rest(node):
    bits = node.sdo["Setting U16"].bits  # 0x1234 to begin with
    assert (len(bits), bits[0:4], bits[4:8], bits[12:], bits[2], bits[15]) == (16, 4, 3, 1, 1, 0)
    bits[8:12] = 0xF
    assert node.sdo["Setting U16"].raw == 0x1F34
    bits[0] = 1
    bits[13] = 1
    assert node.sdo["Setting U16"].raw == 0x3F35
    signed = node.sdo["Offset I32"].bits  # -42: the pattern, not the number
    assert signed[0:8] == 0xD6 and signed[31] == 1


@pytest.mark.parametrize(
    "change, error, words",
    [
        (lambda b: b.__setitem__(slice(0, 4), 16), ValueError, "bits[slice(0, 4, None)] of 0x2001:0 'Setting U16' 16: 0..15"),
        (lambda b: b.__setitem__(3, 2), ValueError, "0..1"),
        (lambda b: b.__setitem__(3, True), TypeError, "not bool"),
        (lambda b: b[16], ValueError, "bit of 0x2001:0 'Setting U16' 16: 0..15"),
        (lambda b: b[-1], ValueError, "-1: 0..15"),
        (lambda b: b[4:4], ValueError, "the range holds no bit"),
        (lambda b: b[::2], ValueError, "has no step"),
    ],
)
def test_bits_outside_the_value_are_refused_and_nothing_changes(node, change, error, words):
    with pytest.raises(error) as raised:
        change(node.sdo["Setting U16"].bits)
    assert words in str(raised.value)
    assert node.sdo["Setting U16"].raw == 0x1234


@pytest.mark.parametrize("key, words", [("Label", "it is VISIBLE_STRING, no integer"), ("Gain F32", "REAL32")])
def test_bits_are_for_integers_only(node, key, words):
    with pytest.raises(TypeError, match=words):
        node.sdo[key].bits
    with pytest.raises(TypeError, match="it has no type"):
        node.bridge.node(1).sdo[0x2001][0].bits


@pytest.fixture
def described(bridge, tmp_path):
    """velk_io.eds with a Factor and Unit on two entries, and value
    descriptions on a third."""
    text = IO_EDS.read_text()
    for section, keys in (("[2003]", "Factor=0.5\nUnit=mm\n"), ("[2005]", "Factor=2\n")):
        text = text.replace(section + "\n", section + "\n" + keys)
    path = tmp_path / "described.eds"
    path.write_text(text)
    sheet = velkcanopen.read_data_sheet(path)
    # As a reader that keeps a sheet's value descriptions gives them.
    sheet.find(0x2000, 0).value_descriptions = {0x12: "Idle", 0xFE: "Running"}  # Setting U8
    return bridge.node(1, eds=sheet)


def test_phys_is_the_value_times_its_factor(described, node):
    offset = described.sdo["Offset I32"]
    assert (offset.phys, offset.factor, offset.unit) == (-21.0, 0.5, "mm")
    offset.phys = 10.3  # 20.6 rounds to the integer the entry holds
    assert offset.raw == 21
    described.sdo["Gain F32"].phys = 5.0
    assert described.sdo["Gain F32"].raw == 2.5
    # Without a factor phys is the value itself.
    assert node.sdo["Setting U16"].phys == 0x1234 and node.sdo["Setting U16"].factor is None
    with pytest.raises(TypeError, match="phys takes a number, not str"):
        offset.phys = "10"


def test_desc_names_the_value_by_the_data_sheet(described, node):
    setting = described.sdo["Setting U8"]
    assert setting.desc == "Idle"
    setting.desc = "running"
    assert setting.raw == 0xFE and described.sdo[0x2000].desc == "Running"
    with pytest.raises(ValueError, match="'Flying' is no value the data sheet describes; it describes 'Idle', 'Running'"):
        setting.desc = "Flying"
    setting.raw = 7
    with pytest.raises(ValueError, match="holds 7, which the data sheet describes not"):
        setting.desc
    with pytest.raises(ValueError, match="describes none of its values"):
        node.sdo["Setting U16"].desc


def test_open_moves_a_large_domain_in_pieces(node):
    data = bytes((i * 31 + 7) % 251 for i in range(300_000))
    with node.sdo["Data store"].open("wb", size=1000) as f:  # grows past its first size
        for start in range(0, len(data), 7000):
            assert f.write(memoryview(data)[start : start + 7000]) == len(data[start : start + 7000])
    assert node.sdo.upload(0x2F00, 0) == data
    with node.sdo[0x2F00].open("rb") as f:
        assert isinstance(f, io.RawIOBase) and f.readable() and not f.writable()
        pieces = []
        while piece := f.read(4096):
            assert len(piece) <= 4096
            pieces.append(piece)
        assert b"".join(pieces) == data
        f.seek(-10, io.SEEK_END)
        assert f.read() == data[-10:] and f.tell() == len(data)
        f.seek(5)
        assert f.read(3) == data[5:8]
    with pytest.raises(ValueError, match="closed"):
        f.read(1)


def test_a_writer_whose_block_raised_sends_nothing(node):
    node.sdo.download(0x2F00, 0, b"kept")
    with pytest.raises(RuntimeError):
        with node.sdo["Data store"].open("wb") as f:
            f.write(b"half of it")
            raise RuntimeError("stopped")
    assert node.sdo.upload(0x2F00, 0) == b"kept"
    # An empty file written is an empty value.
    with node.sdo["Data store"].open("wb"):
        pass
    assert node.sdo.upload(0x2F00, 0) == b""


@pytest.mark.parametrize(
    "mode, size, error, words",
    [
        ("rt", None, ValueError, "open('rt') of 0x2F00:0 'Data store': the modes are 'rb' and 'wb'"),
        ("a", None, ValueError, "the modes are"),
        ("wb", -1, ValueError, "size -1: 0..2147483647"),
        ("wb", 2**31, ValueError, "size 2147483648: 0..2147483647"),
        ("wb", 1.5, TypeError, "size 1.5: an int"),
    ],
)
def test_open_refuses_other_modes_and_sizes(node, mode, size, error, words):
    with pytest.raises(error) as raised:
        node.sdo["Data store"].open(mode, size)
    assert words in str(raised.value)
