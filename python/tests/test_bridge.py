# SPDX-License-Identifier: MIT
"""The bridge, its nodes and NMT, through the real library and velkbridge."""

import pytest

import velkcanopen
from velkcanopen import Presence


def test_bridge_reports_what_the_simulator_holds(bridge, simulator):
    assert bridge.firmware == (1, 0)
    assert bridge.configuration == (0, 500)
    assert bridge.link_state == "open"
    simulator.command("last-error 2")
    simulator.command("reset-code 7")
    assert bridge.last_error == 2
    assert bridge.reset_code == 7


def test_changing_the_configuration_closes_the_link(bridge):
    bridge.configuration = (1, 250)
    assert bridge.link_state == "closed"
    with pytest.raises(velkcanopen.NotConnectedError) as raised:
        bridge.firmware
    assert raised.value.code == -2


@pytest.mark.parametrize("setting", [(256, 0), (0, 65536), (-1, 5)])
def test_a_configuration_out_of_range_is_refused_before_sending(bridge, setting):
    with pytest.raises(ValueError):
        bridge.configuration = setting
    assert bridge.link_state == "open"


def test_a_second_bridge_in_one_process_is_refused(bridge, simulator):
    with pytest.raises(velkcanopen.FailedError, match="one bridge per process"):
        velkcanopen.Bridge(simulator.address).open()
    # The first goes on.
    assert bridge.firmware == (1, 0)


def test_a_bridge_can_be_opened_again_once_the_first_is_closed(simulator):
    for _ in range(2):
        with velkcanopen.Bridge(simulator.address, timeout=2) as bridge:
            assert bridge.link_state == "open"
        assert bridge.link_state == "closed"


def test_connecting_where_nobody_listens_raises():
    with pytest.raises(velkcanopen.VelkCANopenError) as raised:
        velkcanopen.Bridge("127.254.254.254", timeout=1).open()
    assert raised.value.code in (-1, -101)
    # Refused, it holds nothing: another may open.
    assert velkcanopen.bridge._current is None


def test_nodes_gives_the_presence_of_every_node(bridge, simulator):
    simulator.command("silence 2")
    nodes = bridge.nodes()
    assert sorted(nodes) == list(range(1, 128))
    assert {n for n, p in nodes.items() if p != Presence.ABSENT} == {1, 2, 3, 5}
    assert nodes[2] == Presence.SILENT
    assert bridge.node(3).presence == Presence.PRESENT
    assert bridge.node(4).presence == Presence.ABSENT


@pytest.mark.parametrize("node_id", [0, 128, -1])
def test_node_ids_outside_1_to_127_are_refused(bridge, node_id):
    with pytest.raises(ValueError, match="1..127"):
        bridge.node(node_id)


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda nmt: nmt.start(), "OPERATIONAL"),
        (lambda nmt: nmt.stop(), "STOPPED"),
        (lambda nmt: nmt.pre_operational(), "PRE-OPERATIONAL"),
        (lambda nmt: setattr(nmt, "state", "OPERATIONAL"), "OPERATIONAL"),
        (lambda nmt: setattr(nmt, "state", "stopped"), "STOPPED"),
    ],
)
def test_nmt_commands_change_the_nodes_state(bridge, change, expected):
    nmt = bridge.node(3).nmt
    assert nmt.state == "PRE-OPERATIONAL"
    change(nmt)
    assert nmt.state == expected
    # The other nodes were not addressed.
    assert bridge.node(1).nmt.state == "PRE-OPERATIONAL"


def test_a_reset_node_boots_again(bridge):
    nmt = bridge.node(3).nmt
    nmt.start()
    nmt.reset()
    from conftest import wait_for

    assert wait_for(lambda: nmt.state == "PRE-OPERATIONAL")


def test_an_unknown_nmt_state_is_refused_in_words(bridge):
    with pytest.raises(ValueError, match="OPERATIONAL"):
        bridge.node(3).nmt.state = "RUNNING"


def test_a_closed_bridge_raises_not_connected(simulator):
    bridge = velkcanopen.Bridge(simulator.address, timeout=2)
    bridge.open()
    bridge.close()
    bridge.close()  # again: nothing happens
    with pytest.raises(velkcanopen.NotConnectedError):
        bridge.nodes()


# --- numbers and files checked before anything is sent --------------------------


@pytest.mark.parametrize(
    "options, error, words",
    [
        ({"timeout": "2"}, TypeError, "timeout '2': a number of seconds 1..86400, not str"),
        ({"timeout": True}, TypeError, "not bool"),
        ({"timeout": 0.5}, ValueError, "timeout 0.5: 1..86400 seconds"),
        ({"timeout": float("nan")}, ValueError, "timeout nan"),
        ({"timeout": 1e9}, ValueError, "1..86400 seconds"),
        ({"max_backoff": -1}, ValueError, "max_backoff -1"),
        ({"pdo_buffer": 2**32 + 5}, ValueError, "pdo_buffer 4294967301: 1..16777216"),
        ({"pdo_buffer": 0}, ValueError, "pdo_buffer 0: 1..16777216"),
        ({"pdo_buffer": 5.0}, TypeError, "pdo_buffer 5.0: an int 1..16777216, not float"),
    ],
)
def test_bridge_options_of_the_wrong_type_or_range_are_refused(simulator, options, error, words):
    with pytest.raises(error) as raised:
        velkcanopen.Bridge(simulator.address, **options)
    assert words in str(raised.value)


@pytest.mark.parametrize(
    "size, error, words",
    [
        (2**32 + 5, ValueError, "pdo_buffer_size 4294967301: 1..16777216"),
        (-1, ValueError, "pdo_buffer_size -1: 1..16777216"),
        ("5", TypeError, "not str"),
    ],
)
def test_a_pdo_buffer_size_out_of_range_leaves_the_ring_as_it_was(bridge, size, error, words):
    with pytest.raises(error, match=words):
        bridge.pdo_buffer_size = size
    assert bridge.pdo_buffer_size == velkcanopen.bridge.DEFAULT_PDO_BUFFER


@pytest.mark.parametrize(
    "node_id, error, words",
    [
        (1.5, TypeError, "node id 1.5: an int 1..127, not float"),
        (True, TypeError, "node id True: an int 1..127, not bool"),
        ("1", TypeError, "node id '1': an int 1..127, not str"),
        (None, TypeError, "not NoneType"),
        (2**33 + 1, ValueError, "node id 8589934593: 1..127"),
    ],
)
def test_node_ids_of_the_wrong_type_are_refused_in_words(bridge, node_id, error, words):
    with pytest.raises(error) as raised:
        bridge.node(node_id)
    assert words in str(raised.value)


NOT_DATA_SHEETS = {
    "a program": b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 4 + b"\n[\x01\x02]=\xff\n",
    "a password file": b"root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
    "an INI file of another program": b"[core]\nbare = false\n[remote]\nurl=x\n",
    "empty": b"",
}


@pytest.mark.parametrize("text", NOT_DATA_SHEETS.values(), ids=NOT_DATA_SHEETS.keys())
def test_a_file_that_is_no_data_sheet_is_refused_in_words(bridge, tmp_path, text):
    path = tmp_path / "given.eds"
    path.write_bytes(text)
    with pytest.raises(velkcanopen.NotADataSheetError, match="given.eds is no data sheet: it has no section") as raised:
        bridge.node(1, eds=path)
    assert isinstance(raised.value, ValueError) and raised.value.sheet.warnings
    with pytest.raises(velkcanopen.NotADataSheetError, match="no data sheet"):
        velkcanopen.read_data_sheet(path)


def test_a_data_sheet_whose_objects_all_fail_still_reads_with_its_warnings(tmp_path):
    path = tmp_path / "broken.eds"
    path.write_bytes(b"[2000]\nParameterName=X\nDataType=0x0005\nAccessType=sometimes\n")
    sheet = velkcanopen.read_data_sheet(path)
    assert not sheet.objects and "AccessType 'sometimes'" in sheet.warnings[0].text


def test_eds_of_another_type_is_refused(bridge):
    with pytest.raises(TypeError, match="eds 5: the path of an EDS or DCF file, or a DataSheet, not int"):
        bridge.node(1, eds=5)


# --- a closed Bridge --------------------------------------------------------------


@pytest.fixture
def other_simulator():
    from conftest import Simulator, _free_loopback

    sim = Simulator(_free_loopback(), ["--nodes", "1"])
    yield sim
    sim.stop()


def test_a_closed_bridge_and_its_nodes_never_drive_the_next_bridge(simulator, other_simulator):
    first = velkcanopen.Bridge(simulator.address, timeout=2).open()
    node = first.node(1, eds=velkcanopen.bridge.Path(__file__).parents[2] / "data/eds/velk_io.eds")
    first.close()
    with velkcanopen.Bridge(other_simulator.address, timeout=2) as second:
        before = second.node(1).sdo.entry(0x2001, 0, "u16").raw
        calls = [
            lambda: first.firmware,
            lambda: first.nodes(),
            lambda: setattr(node.sdo["Setting U16"], "raw", before ^ 0xFFFF),
            lambda: node.nmt.start(),
            lambda: node.presence,
            lambda: first.transmit_pdo(0x201, b"\x01"),
        ]
        for call in calls:
            with pytest.raises(velkcanopen.ClosedError, match=f"this Bridge to {simulator.address} is closed"):
                call()
        assert first.link_state == "closed" and second.link_state == "open"
        assert second.node(1).sdo.entry(0x2001, 0, "u16").raw == before
        assert second.node(1).nmt.state == "PRE-OPERATIONAL"
        # One never opened says so, and is no way into the open one either.
        unopened = velkcanopen.Bridge(simulator.address, timeout=2)
        with pytest.raises(velkcanopen.ClosedError, match="is not open") as raised:
            unopened.firmware
        assert isinstance(raised.value, velkcanopen.NotConnectedError)

