# SPDX-License-Identifier: MIT
"""SDO access typed by the data sheet, by name and by index, through the
real library and the simulator's built-in node (the same data sheet)."""

import pytest

import velkcanopen
from conftest import EDS_DIR

IO_EDS = EDS_DIR / "velk_io.eds"


@pytest.fixture
def node(bridge):
    return bridge.node(1, eds=IO_EDS)


@pytest.mark.parametrize(
    "key, expected",
    [
        ("Manufacturer device name", "VelkSim I/O"),
        ("manufacturer DEVICE name", "VelkSim I/O"),  # names in any case
        ("Identity object.Vendor-ID", 0x5A7),
        ("Vendor-ID", 0x5A7),  # a sub-index's own name, where unique
        ("Identity object.Serial number", 0x10000001),  # $NODEID of node 1
        ("Offset I32", -42),
        ("Counter U64", 0x0123456789ABCDEF),
        ("Gain F32", 1.5),
        ("Bias F64", -2.25),
        ("Thresholds.Threshold 2", 200),
    ],
)
def test_reads_by_name_are_typed_by_the_data_sheet(node, key, expected):
    assert node.sdo[key].raw == expected
    assert node.sdo[key].value == expected


@pytest.mark.parametrize(
    "index, subindex, expected",
    [(0x1008, 0, "VelkSim I/O"), (0x1018, 1, 0x5A7), (0x2001, 0, 0x1234), (0x2008, 3, 300)],
)
def test_reads_by_index_are_typed_by_the_data_sheet(node, index, subindex, expected):
    assert node.sdo[index][subindex].raw == expected


@pytest.mark.parametrize(
    "key, value",
    [
        ("Setting U8", 0xFE),
        ("Setting U16", 0xBEEF),
        ("Setting U32", 0xDEADBEEF),
        ("Offset I32", -2_000_000_000),
        ("Counter U64", 2**64 - 1),
        ("Gain F32", -0.5),
        ("Bias F64", 1e-300),
        ("Label", "a longer label than before"),
        ("Thresholds.Threshold 1", 65535),
    ],
)
def test_writes_by_name_read_back_the_same(node, key, value):
    node.sdo[key].raw = value
    assert node.sdo[key].raw == value


def test_a_var_object_is_its_own_sub_index_0(node):
    node.sdo[0x1017].raw = 250
    assert node.sdo[0x1017].raw == 250
    assert node.sdo[0x1017].data == (250).to_bytes(2, "little")


def test_without_a_data_sheet_the_type_is_given_or_bytes_come_back(bridge):
    node = bridge.node(1)
    assert node.sdo[0x2001][0].raw == b"\x34\x12"
    assert node.sdo.entry(0x2001, 0, "u16").raw == 0x1234
    node.sdo.entry(0x2003, 0, "i32").raw = -5
    assert node.sdo.entry(0x2003, 0, velkcanopen.DataType.INTEGER32).raw == -5
    with pytest.raises(TypeError, match="write bytes"):
        node.sdo[0x2001][0].raw = 7
    with pytest.raises(KeyError, match="data sheet"):
        node.sdo["Setting U16"]


@pytest.mark.parametrize(
    "action, abort_code, meaning",
    [
        (lambda n: setattr(n.sdo["Device type"], "raw", 1), 0x06010002, "Attempt to write a read only object"),
        (lambda n: n.sdo["Command"].raw, 0x06010001, "Attempt to read a write only object"),
        (lambda n: n.sdo.upload(0x5000, 0), 0x06020000, "Object does not exist in the object dictionary"),
        (lambda n: n.sdo.upload(0x2008, 9), 0x06090011, "Sub-index does not exist"),
    ],
)
def test_aborts_raise_with_the_code_and_its_meaning(node, action, abort_code, meaning):
    with pytest.raises(velkcanopen.SdoAbortedError) as raised:
        action(node)
    assert (raised.value.abort_code, raised.value.meaning, raised.value.node) == (abort_code, meaning, 1)
    assert not raised.value.by_bridge


def test_a_silent_node_is_reported_by_the_bridge(bridge, simulator):
    simulator.command("silence 3")
    with pytest.raises(velkcanopen.SdoAbortedError) as raised:
        bridge.node(3).sdo.upload(0x1000, 0)
    assert raised.value.by_bridge and raised.value.abort_code == 0x05040000


@pytest.mark.parametrize("size", [0, 1, 255, 256, 257, 70_000])
def test_raw_bytes_of_any_size_go_and_come_back(node, size):
    data = bytes((i * 7 + 3) % 256 for i in range(size))
    node.sdo.download(0x2F00, 0, data)
    assert node.sdo.upload(0x2F00, 0) == data


@pytest.mark.parametrize(
    "key, value, words",
    [("Setting U8", 256, "does not fit"), ("Setting U16", -1, "does not fit"), ("Setting U32", "twelve", "")],
)
def test_values_that_do_not_fit_the_type_are_refused_before_sending(node, key, value, words):
    with pytest.raises(ValueError, match=words):
        node.sdo[key].raw = value


def test_an_unknown_name_is_a_key_error_in_words(node):
    with pytest.raises(KeyError, match="No such entry"):
        node.sdo["No such entry"]


def test_a_string_padded_with_nuls_reads_without_them(node):
    node.sdo["Label"].data = b"pump\0\0\0\0"
    assert node.sdo["Label"].raw == "pump"
    assert node.sdo["Label"].data == b"pump\0\0\0\0"
