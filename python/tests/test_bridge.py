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
