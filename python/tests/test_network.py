# SPDX-License-Identifier: MIT
"""Services of the whole network: NMT to every node at once."""

from __future__ import annotations

from typing import Iterator, List

import pytest

import velkcanopen
from conftest import LIBRARY, Simulator, _free_loopback, _require, wait_for

NODES = (1, 2, 3, 5)


class Rig:
    """A bridge over a simulator that logs every request it takes, so that a
    test sees what went on the bus."""

    def __init__(self, simulator: Simulator, bridge: velkcanopen.Bridge) -> None:
        self.simulator = simulator
        self.bridge = bridge

    def requests(self) -> List[str]:
        """The requests the simulator logged since the last call, up to an
        answer that says it took all of them."""
        self.bridge.firmware  # answered after everything sent before it
        lines: List[str] = []
        while True:
            line = self.simulator._line(10)
            assert line, f"the simulator's log stopped; so far: {lines}"
            if "firmware version asked" in line:
                return lines
            line = line.strip().removeprefix("velkbridge: ")
            if not line.startswith("request id "):  # each request's size, logged besides what it asked
                lines.append(line)

    def states(self) -> List[str]:
        return [self.bridge.node(n).nmt.state for n in NODES]


@pytest.fixture
def rig() -> Iterator[Rig]:
    _require(LIBRARY)
    simulator = Simulator(_free_loopback(), ["--nodes", ",".join(map(str, NODES)), "--verbose"])
    try:
        with velkcanopen.Bridge(simulator.address, timeout=2.0) as bridge:
            found = Rig(simulator, bridge)
            found.requests()  # the connection's own
            yield found
    finally:
        simulator.stop()


# ---- NMT --------------------------------------------------------------------


@pytest.mark.parametrize(
    "command, expected, specifier",
    [
        (lambda nmt: setattr(nmt, "state", "OPERATIONAL"), "OPERATIONAL", "0x01"),
        (lambda nmt: setattr(nmt, "state", "stopped"), "STOPPED", "0x02"),
        (lambda nmt: nmt.send_command(0x01), "OPERATIONAL", "0x01"),
        (lambda nmt: nmt.send_command(0x02), "STOPPED", "0x02"),
        (lambda nmt: nmt.start(), "OPERATIONAL", "0x01"),
        (lambda nmt: nmt.stop(), "STOPPED", "0x02"),
    ],
)
def test_a_network_nmt_command_reaches_every_node_in_one_message(rig, command, expected, specifier):
    assert rig.states() == ["PRE-OPERATIONAL"] * len(NODES)
    rig.requests()
    command(rig.bridge.nmt)
    assert rig.requests() == [f"NMT command {specifier} to node 0"]
    assert rig.states() == [expected] * len(NODES)


def test_the_network_goes_back_to_pre_operational_and_boots_again(rig):
    nmt = rig.bridge.nmt
    assert nmt.state is None  # nothing told yet
    nmt.state = "OPERATIONAL"
    nmt.send_command(0x80)
    assert nmt.state == "PRE-OPERATIONAL"
    assert rig.states() == ["PRE-OPERATIONAL"] * len(NODES)
    nmt.stop()
    nmt.send_command(0x81)
    assert nmt.state == "RESET"
    assert wait_for(lambda: rig.states() == ["PRE-OPERATIONAL"] * len(NODES), 20)


def test_a_node_command_still_goes_to_that_node_alone(rig):
    rig.bridge.node(3).nmt.state = "OPERATIONAL"
    rig.bridge.node(2).nmt.send_command(0x02)
    assert rig.requests() == ["NMT command 0x01 to node 3", "NMT command 0x02 to node 2"]
    assert rig.states() == ["PRE-OPERATIONAL", "STOPPED", "OPERATIONAL", "PRE-OPERATIONAL"]


@pytest.mark.parametrize("whose", ["node", "network"])
@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda nmt: setattr(nmt, "state", 5), TypeError, r"NMT state 5 \(int\): .*\"OPERATIONAL\""),
        (lambda nmt: setattr(nmt, "state", None), TypeError, r"NMT state None .*\"PRE-OPERATIONAL\""),
        (lambda nmt: setattr(nmt, "state", b"OPERATIONAL"), TypeError, r"\(bytes\): .*\"STOPPED\""),
        (lambda nmt: setattr(nmt, "state", "sleep"), ValueError, r"NMT state 'sleep': one of .*\"RESET COMMUNICATION"),
        (lambda nmt: setattr(nmt, "state", ""), ValueError, r"NMT state '': one of"),
        (lambda nmt: setattr(nmt, "state", "OPERATIONAL\0"), ValueError, r"one of"),
        (lambda nmt: nmt.send_command(3), ValueError, r"NMT command 3: one of 0x01 \(start\).*0x82"),
        (lambda nmt: nmt.send_command(0x101), ValueError, r"NMT command 257: one of"),
        (lambda nmt: nmt.send_command(-1), ValueError, r"NMT command -1: one of"),
        (lambda nmt: nmt.send_command("1"), TypeError, r"NMT command '1' \(str\): .*0x80 \(pre-operational\)"),
        (lambda nmt: nmt.send_command(True), TypeError, r"\(bool\)"),
        (lambda nmt: nmt.send_command(1.0), TypeError, r"\(float\)"),
    ],
)
def test_a_wrong_nmt_state_or_command_is_refused_in_words_and_nothing_sent(rig, whose, call, error, words):
    nmt = rig.bridge.node(3).nmt if whose == "node" else rig.bridge.nmt
    with pytest.raises(error, match=words):
        call(nmt)
    assert rig.requests() == []
    assert rig.states() == ["PRE-OPERATIONAL"] * len(NODES)
