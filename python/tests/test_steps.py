# SPDX-License-Identifier: MIT
"""The test steps against velkbridge: each returns what it awaited, listens
only from its call on, and ends after its time-out with an error that says
what came instead."""

from __future__ import annotations

import math
import threading
from typing import Any, Callable, Iterator, List

import pytest

import velkcanopen
from conftest import EDS_DIR, LIBRARY, Simulator, _free_loopback, _require

EDS = EDS_DIR / "velk_io.eds"
# Wide: a busy machine must not fail a wait that succeeds.
LONG = 10.0


def test_wait_for_state_returns_once_the_node_is_in_it(bridge):
    node = bridge.node(2)
    # The state the bridge holds at the call counts.
    assert node.nmt.wait_for_state("pre-operational", timeout=LONG) == "PRE-OPERATIONAL"
    assert node.nmt.wait_for_state("OPERATIONAL", timeout=LONG, trigger=node.nmt.start) == "OPERATIONAL"
    assert node.nmt.wait_for_state("STOPPED", timeout=LONG, trigger=node.nmt.stop) == "STOPPED"


def test_wait_for_heartbeat_gives_the_state_the_next_heartbeat_carries(bridge):
    node = bridge.node(3)
    node.nmt.start()
    assert node.wait_for_heartbeat(timeout=LONG) == "OPERATIONAL"
    assert node.nmt.wait_for_heartbeat(timeout=LONG) == "OPERATIONAL"


def test_expect_pdo_takes_a_cob_id_and_a_value_to_equal(bridge, simulator):
    pdo = bridge.expect_pdo(0x182, b"\xAA\xBB", LONG, trigger=lambda: simulator.command("burst 0x182 1"))
    assert (pdo.cob_id, pdo.data) == (0x182, b"\xAA\xBB")
    # The boot-up message a reset brings.
    boot_up = bridge.expect_pdo(0x703, lambda data: data == b"\x00", LONG, trigger=bridge.node(3).nmt.reset)
    assert boot_up.data == b"\x00"


def test_a_frame_that_came_before_the_call_does_not_count(bridge, simulator):
    with bridge.subscribe(0x182) as earlier:
        simulator.command("burst 0x182 1")
        assert earlier.get(LONG) is not None  # it reached the package
        with pytest.raises(velkcanopen.PdoTimeoutError, match="none came at all"):
            bridge.expect_pdo(0x182, None, 0.5)


@pytest.fixture
def started(bridge) -> velkcanopen.Node:
    node = bridge.node(3, eds=EDS)
    node.tpdo.read()
    node.nmt.wait_for_state("OPERATIONAL", timeout=LONG, trigger=node.nmt.start)
    return node


def test_expect_pdo_decodes_a_mapped_entry_by_name_or_variable(bridge, started):
    ramp = bridge.expect_pdo("Read analogue input 16-bit.Ramp", lambda value: 0 <= value <= 1000, LONG)
    assert isinstance(ramp, int)
    later = bridge.expect_pdo(started.tpdo[1]["Read analogue input 16-bit.Ramp"], lambda value: value != ramp, LONG)
    assert isinstance(later, int) and later != ramp
    with pytest.raises(velkcanopen.PdoTimeoutError) as timed_out:
        bridge.expect_pdo("Read analogue input 16-bit.Ramp", -1, 1.0)
    message = str(timed_out.value)
    assert "with 'Read analogue input 16-bit.Ramp' of TPDO 1 of node 3 equal to -1 within 1 s" in message
    assert "came that did not match, the last:" in message
    assert timed_out.value.seen and all(isinstance(v, int) for v in timed_out.value.seen)


def test_a_name_mapped_nowhere_or_twice_or_by_an_rpdo_is_refused_in_words(bridge, started):
    with pytest.raises(KeyError, match="no TPDO maps 'Setting U8'"):
        bridge.expect_pdo("Setting U8", None, 1.0)
    other = bridge.node(2, eds=EDS)
    other.tpdo.read()
    with pytest.raises(ValueError, match="mapped by TPDO 1 of node 2, TPDO 1 of node 3: give one"):
        bridge.expect_pdo("Read analogue input 16-bit.Ramp", None, 1.0)
    started.rpdo.read()
    with pytest.raises(ValueError, match="a node receives it"):
        bridge.expect_pdo(started.rpdo[1]["Output 1"], None, 1.0)


def test_a_frame_shorter_than_the_mapping_is_said_and_not_decoded():
    # A producer on node 3's TPDO 1 COB-ID sends 2 bytes where 8 are mapped.
    _require(LIBRARY)
    sim = Simulator(_free_loopback(), ["--nodes", "3", "--pdo", "0x183:2:0"])
    try:
        with velkcanopen.Bridge(sim.address, timeout=2.0) as bridge:
            assert bridge.firmware
            node = bridge.node(3, eds=EDS)
            node.tpdo.read()
            burst = lambda: sim.command("burst 0x183 3")  # noqa: E731
            with pytest.raises(velkcanopen.PdoTimeoutError, match=r"a frame of 2 bytes, short of the mapping ×3"):
                bridge.expect_pdo("Read analogue input 16-bit.Ramp", None, 1.0, trigger=burst)
    finally:
        sim.stop()


def test_expect_emergency_returns_the_one_of_that_node_and_code(bridge, simulator):
    def raise_two() -> None:
        simulator.command("emcy 5 0x8130 0x11")
        simulator.command("emcy 2 0x5000 0x01 0102030405")

    emergency = bridge.expect_emergency(bridge.node(2), 0x5000, LONG, trigger=raise_two)
    assert (emergency.node, emergency.code, emergency.register, emergency.data) == (2, 0x5000, 1, bytes([1, 2, 3, 4, 5]))
    assert bridge.expect_emergency(5, None, LONG, trigger=lambda: simulator.command("emcy 5 0x8130 0x11")).code == 0x8130


TIMEOUTS = [
    pytest.param(
        lambda bridge, sim: bridge.node(2).nmt.wait_for_state("STOPPED", 0.5),
        velkcanopen.StateTimeoutError,
        ["node 2 was not STOPPED within 0.5 s; seen: PRE-OPERATIONAL (bridge)"],
        id="state",
    ),
    pytest.param(
        lambda bridge, sim: bridge.node(2).wait_for_heartbeat(1.5, trigger=lambda: sim.command("silence 2")),
        velkcanopen.HeartbeatTimeoutError,
        ["no heartbeat of node 2 (0x702) within 1.5 s", "the bridge holds it as PRE-OPERATIONAL"],
        id="heartbeat",
    ),
    pytest.param(
        lambda bridge, sim: bridge.expect_pdo(0x182, b"\0\0", 1.0, trigger=lambda: sim.command("burst 0x182 3")),
        velkcanopen.PdoTimeoutError,
        ["no PDO 0x182 with its data equal to b'\\x00\\x00' within 1 s:", "3 came that did not match, the last: AA BB ×3"],
        id="pdo",
    ),
    pytest.param(
        lambda bridge, sim: bridge.expect_emergency(2, 0x1000, 1.0, trigger=lambda: sim.command("emcy 2 0x8130 0x11")),
        velkcanopen.EmergencyTimeoutError,
        ["no emergency 0x1000 of node 2 within 1 s; came instead:", "node 2: 0x8130 (Life guard error or heartbeat error)"],
        id="emergency-code",
    ),
    pytest.param(
        lambda bridge, sim: bridge.expect_emergency(2, None, 1.0, trigger=lambda: sim.command("emcy 5 0x5000 0x01")),
        velkcanopen.EmergencyTimeoutError,
        ["no emergency of node 2 within 1 s; came instead: node 5: 0x5000"],
        id="emergency-node",
    ),
]


@pytest.mark.parametrize("step, error, words", TIMEOUTS)
def test_a_step_that_times_out_says_what_came_instead(bridge, simulator, step, error, words):
    with pytest.raises(error) as timed_out:
        step(bridge, simulator)
    assert isinstance(timed_out.value, TimeoutError) and isinstance(timed_out.value, velkcanopen.VelkCANopenError)
    assert isinstance(timed_out.value, velkcanopen.StepTimeoutError)
    for part in words:
        assert part in str(timed_out.value)


def test_no_emergency_passes_quietly_and_names_the_one_that_came(bridge, simulator):
    bridge.no_emergency(0.5)

    def raised(node: int, code: int) -> None:
        # Once this step has it, so has the watch made before it.
        bridge.expect_emergency(node, code, LONG, trigger=lambda: simulator.command(f"emcy {node} {code} 0x11"))

    # Another node's, and an error reset, do not count for node 2.
    with bridge.no_emergency(node=2):
        raised(5, 0x8130)
        raised(2, 0x0000)
    with pytest.raises(velkcanopen.UnexpectedEmergencyError, match=r"in the block: node 5: 0x8130") as came:
        with bridge.no_emergency():
            raised(5, 0x8130)
    assert came.value.emergency.code == 0x8130 and isinstance(came.value, AssertionError)
    # The call raises at the first emergency, long before its time is up.
    timer = threading.Timer(0.3, lambda: simulator.command("emcy 5 0x5000 0x01"))
    timer.start()
    try:
        with pytest.raises(velkcanopen.UnexpectedEmergencyError, match=r"within 3600 s: node 5: 0x5000"):
            bridge.no_emergency(3600)
    finally:
        timer.join()


def test_an_error_of_the_block_is_not_hidden_by_an_emergency(bridge, simulator):
    with pytest.raises(ZeroDivisionError):
        with bridge.no_emergency():
            bridge.expect_emergency(5, 0x8130, LONG, trigger=lambda: simulator.command("emcy 5 0x8130 0x11"))
            1 / 0


def test_a_bridge_closed_while_a_step_waits_ends_it(bridge):
    with pytest.raises(velkcanopen.ClosedError, match="closed while the step waited"):
        bridge.expect_emergency(2, None, LONG, trigger=bridge.close)


def _bad(call: Callable[[Any], object], error: type, words: str) -> Any:
    return pytest.param(call, error, words, id=words[:40])


BAD_ARGUMENTS = [
    _bad(lambda b: b.node(2).nmt.wait_for_state("SLEEP", 1), ValueError, "NMT state 'SLEEP'"),
    _bad(lambda b: b.node(2).nmt.wait_for_state(5, 1), TypeError, "NMT state 5 (int)"),
    _bad(lambda b: b.node(2).nmt.wait_for_state("STOPPED", -1), ValueError, "timeout -1: 0..86400 seconds"),
    _bad(lambda b: b.node(2).nmt.wait_for_state("STOPPED", math.nan), ValueError, "timeout nan"),
    _bad(lambda b: b.node(2).wait_for_heartbeat("1"), TypeError, "timeout '1': a number of seconds"),
    _bad(lambda b: b.node(2).wait_for_heartbeat(True), TypeError, "timeout True"),
    _bad(lambda b: b.node(2).wait_for_heartbeat(1, trigger="start"), TypeError, "trigger 'start': a function"),
    _bad(lambda b: b.expect_pdo(0x800, None, 1), ValueError, "COB-ID 0x800: 0x000..0x7FF"),
    _bad(lambda b: b.expect_pdo(2.5, None, 1), TypeError, "COB-ID 2.5: an int"),
    _bad(lambda b: b.expect_pdo(0x181, None, math.inf), ValueError, "timeout inf"),
    _bad(lambda b: b.expect_emergency(0, None, 1), ValueError, "node id 0: 1..127"),
    _bad(lambda b: b.expect_emergency("2", None, 1), TypeError, "node id '2'"),
    _bad(lambda b: b.expect_emergency(2, 0x10000, 1), ValueError, "emergency code 0x10000: 0x0000..0xFFFF"),
    _bad(lambda b: b.no_emergency(-0.5), ValueError, "during -0.5"),
    _bad(lambda b: b.no_emergency(1, node=128), ValueError, "node id 128"),
]


@pytest.mark.parametrize("call, error, words", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_in_words_before_any_wait(bridge, call, error, words):
    with pytest.raises(error) as refused:
        call(bridge)
    assert words in str(refused.value)


def test_a_node_without_heartbeats_is_waited_for_by_the_bridges_state(bridge, simulator):
    node = bridge.node(2)
    simulator.command("heartbeat 2 off")
    assert node.nmt.wait_for_state("OPERATIONAL", timeout=LONG, trigger=node.nmt.start) == "OPERATIONAL"
    with pytest.raises(velkcanopen.HeartbeatTimeoutError, match=r"no heartbeat of node 2 \(0x702\) within 1.5 s"):
        node.wait_for_heartbeat(1.5)
    # A power cycle: the boot-up frame is the next, and the node is back pre-operational.
    boot_up = bridge.expect_pdo(0x702, None, LONG, trigger=lambda: simulator.command("reboot 2"))
    assert boot_up.data == b"\x00"
    assert node.nmt.wait_for_state("PRE-OPERATIONAL", timeout=LONG) == "PRE-OPERATIONAL"
