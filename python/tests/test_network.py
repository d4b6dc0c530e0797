# SPDX-License-Identifier: MIT
"""Services of the whole network: NMT to every node at once, the SYNC
producer, and each node's emergency log."""

from __future__ import annotations

import math
import threading
import time
from typing import Iterator, List, Tuple

import pytest

import velkcanopen
from conftest import LIBRARY, Simulator, _free_loopback, _require, wait_for
from velkcanopen.emcy import EmcyLog
from velkcanopen.events import Emergency
from velkcanopen.sync import next_sync, run_schedule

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


# ---- The SYNC schedule, on a clock of the test's own ------------------------


@pytest.mark.parametrize(
    "start, period, now, sent, expected",
    [
        (0.0, 1.0, 0.0, 0, 1),  # on time
        (0.0, 1.0, 0.999, 0, 1),  # late, but before the next is due
        (0.0, 1.0, 1.0, 0, 2),  # as late as the next: that one is not sent as well
        (0.0, 1.0, 3.5, 0, 4),  # three periods late: one SYNC, then the next due
        (0.0, 1.0, 3.5, 2, 4),
        (0.0, 1.0, 7.25, 7, 8),
        (0.0, 1.0, -5.0, 3, 4),  # a clock behind the schedule sends no extra
        (1000.0, 0.001, 1000.0 + 0.001 * 1_000_000 + 0.0004, 1_000_000, 1_000_001),  # far on, no error grows
        (5.0, 0.25, 5.0 + 0.25 * 40 + 1e-9, 40, 41),
    ],
)
def test_the_next_sync_is_the_first_due_after_now(start, period, now, sent, expected):
    assert next_sync(start, period, now, sent) == expected


class FakeClock:
    """Time that moves only when the producer sleeps or sends: a send costs
    `send_cost`, and chosen sleeps wake late by `late[n]` seconds."""

    def __init__(self, start: float, send_cost: float, late: dict) -> None:
        self.now = start
        self.send_cost = send_cost
        self.late = late
        self.sleeps: List[Tuple[float, float]] = []  # (when, how long asked)
        self.sends: List[Tuple[int, float]] = []

    def clock(self) -> float:
        return self.now

    def sleep(self, seconds: float) -> bool:
        assert seconds > 0
        self.sleeps.append((self.now, seconds))
        self.now += seconds + self.late.get(len(self.sleeps), 0.0)
        return False

    def sender(self, count: int):
        def send(number: int) -> bool:
            self.sends.append((number, self.now))
            self.now += self.send_cost
            return len(self.sends) < count

        return send


def test_sync_deadlines_come_from_the_start_time_and_never_drift():
    # Each send takes 30 % of a period: sleeping a period after each would
    # fall behind by that much every time.
    start, period = 100.0, 0.01
    clock = FakeClock(start, 0.3 * period, {})
    run_schedule(start, period, 1, clock.sender(1000), clock.clock, clock.sleep)
    assert [n for n, _ in clock.sends] == list(range(1, 1001))
    for number, when in clock.sends:
        assert when == pytest.approx(start + number * period, abs=1e-9)
    # Each wait after a send ends at the deadline, never a whole period on.
    assert max(seconds for _, seconds in clock.sleeps[1:]) <= 0.7 * period + 1e-9


def test_a_late_wake_up_sends_once_and_keeps_the_schedule():
    start, period = 0.0, 1.0
    # The third wait (for SYNC 3) wakes 3.5 periods late.
    clock = FakeClock(start, 0.0, {3: 3.5})
    run_schedule(start, period, 1, clock.sender(6), clock.clock, clock.sleep)
    assert clock.sends == [(1, 1.0), (2, 2.0), (3, 6.5), (7, 7.0), (8, 8.0), (9, 9.0)]


def test_a_sleep_that_says_stop_ends_the_schedule_before_it_sends():
    sends: List[int] = []
    now = [0.0]

    def sleep(seconds: float) -> bool:
        now[0] += seconds / 2
        return now[0] > 3.2

    run_schedule(0.0, 1.0, 1, lambda n: sends.append(n) is None, lambda: now[0], sleep)
    assert sends == [1, 2, 3]


# ---- The SYNC producer on the bus -------------------------------------------


def sync_frames(requests: List[str]) -> List[str]:
    return [line.removeprefix("PDO 0x080 ") for line in requests if line.startswith("PDO 0x080 ")]


def test_sync_once_with_and_without_a_counter(rig):
    rig.bridge.sync.transmit()
    rig.bridge.sync.transmit(240)
    rig.bridge.sync.transmit(1)
    assert sync_frames(rig.requests()) == ["[0]", "[1] F0", "[1] 01"]


def test_a_sync_producer_sends_on_its_schedule_until_stopped(rig):
    sync = rig.bridge.sync
    period = 0.01
    began = time.monotonic()
    sync.start(period)
    assert sync.is_running and sync.period == period
    assert wait_for(lambda: sync.sent >= 5, 20)
    sync.stop()
    elapsed = time.monotonic() - began
    assert not sync.is_running
    sent = sync.sent
    frames = sync_frames(rig.requests())
    assert frames == ["[0]"] * sent
    # Never ahead of its schedule, however busy the machine: at most one
    # SYNC per period gone, and the first at once.
    assert 5 <= sent <= math.floor(elapsed / period) + 1
    assert sync.error is None
    # Stopped means stopped.
    time.sleep(3 * period)
    assert sync.sent == sent and sync_frames(rig.requests()) == []
    sync.stop()  # again: nothing happens
    sync.start()  # the same period again
    assert sync.period == period and sync.is_running
    sync.stop()


def test_a_counting_sync_runs_one_to_its_overflow_and_a_new_start_replaces_the_old(rig):
    sync = rig.bridge.sync
    sync.start(0.005, counter=3)
    assert wait_for(lambda: sync.sent >= 7, 20)
    sync.start(0.005)  # without a counter now
    assert wait_for(lambda: sync.sent >= 2, 20)
    sync.stop()
    frames = sync_frames(rig.requests())
    counted = [f for f in frames if f != "[0]"]
    assert len(counted) >= 7 and len(frames) - len(counted) == sync.sent
    assert counted == [f"[1] 0{n % 3 + 1}" for n in range(len(counted))]
    assert frames[: len(counted)] == counted  # and the new ones all after them


def test_the_sync_thread_ends_when_the_bridge_closes(rig):
    sync = rig.bridge.sync
    sync.start(60)  # a long wait, which closing must cut short
    assert sync.is_running
    rig.bridge.close()
    assert wait_for(lambda: not sync.is_running, 20)
    assert sync.error is None
    assert not any(t.name == "velkcanopen SYNC" for t in threading.enumerate())


def test_a_bridge_closed_and_opened_again_at_once_carries_no_old_syncs(rig):
    sync = rig.bridge.sync
    sync.start(60)
    rig.bridge.close()
    rig.bridge.open()
    assert not sync.is_running
    assert not any(t.name == "velkcanopen SYNC" for t in threading.enumerate())


def test_a_sync_producer_of_a_closed_bridge_raises_at_once(rig):
    rig.bridge.close()
    with pytest.raises(velkcanopen.VelkCANopenError):
        rig.bridge.sync.start(0.01)
    assert not rig.bridge.sync.is_running


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda s: s.start(0), ValueError, r"SYNC period 0 s: 0.001..60 seconds"),
        (lambda s: s.start(0.0009), ValueError, r"0.001..60 seconds"),
        (lambda s: s.start(-1), ValueError, r"SYNC period -1 s"),
        (lambda s: s.start(60.5), ValueError, r"SYNC period 60.5 s: 0.001..60"),
        (lambda s: s.start(math.nan), ValueError, r"SYNC period nan s"),
        (lambda s: s.start(math.inf), ValueError, r"SYNC period inf s"),
        (lambda s: s.start(2**64), ValueError, r"SYNC period 18446744073709551616 s"),
        (lambda s: s.start("0.1"), TypeError, r"SYNC period '0.1' \(str\): give seconds"),
        (lambda s: s.start(None), ValueError, r"SYNC period: give it in seconds, 0.001..60"),
        (lambda s: s.start([0.1]), TypeError, r"SYNC period \[0.1\] \(list\)"),
        (lambda s: s.start(True), TypeError, r"\(bool\)"),
        (lambda s: s.start(0.1, counter=1), ValueError, r"SYNC counter overflow 1: 0 \(no counter\) or 2..240"),
        (lambda s: s.start(0.1, counter=241), ValueError, r"overflow 241: 0 \(no counter\) or 2..240"),
        (lambda s: s.start(0.1, counter=-2), ValueError, r"overflow -2"),
        (lambda s: s.start(0.1, counter=2.0), TypeError, r"SYNC counter overflow 2.0 \(float\)"),
        (lambda s: s.transmit(0), ValueError, r"SYNC counter 0: 1..240"),
        (lambda s: s.transmit(241), ValueError, r"SYNC counter 241: 1..240"),
        (lambda s: s.transmit(b"\1"), TypeError, r"\(bytes\)"),
    ],
)
def test_wrong_sync_arguments_are_refused_in_words_and_nothing_sent(rig, call, error, words):
    with pytest.raises(error, match=words):
        call(rig.bridge.sync)
    assert not rig.bridge.sync.is_running
    assert sync_frames(rig.requests()) == []


# ---- Emergencies --------------------------------------------------------------


def test_a_nodes_emergencies_are_logged_active_until_an_error_reset(rig):
    five, one = rig.bridge.node(5), rig.bridge.node(1)
    assert rig.bridge.node(5).emcy is five.emcy  # one log per node, however many Node objects
    rig.simulator.command("emcy 5 0x8130 0x11 0102030405")
    rig.simulator.command("emcy 5 0x4210 0x08")
    rig.simulator.command("emcy 5 0x8130 0x11 0A0B0C0D0E")  # again: active once, the newest
    assert wait_for(lambda: len(five.emcy.log) == 3, 20)
    assert [(e.code, e.data) for e in five.emcy.active] == [(0x4210, b"\0" * 5), (0x8130, b"\x0a\x0b\x0c\x0d\x0e")]
    assert five.emcy.active[1].meaning == "Life guard error or heartbeat error"
    rig.simulator.command("emcy 5 0x0010 0x00")  # 00xxh: error reset
    assert wait_for(lambda: len(five.emcy.log) == 4, 20)
    assert five.emcy.active == []
    assert [e.code for e in five.emcy.log] == [0x8130, 0x4210, 0x8130, 0x0010]
    assert one.emcy.log == [] and one.emcy.active == []
    five.emcy.reset()
    assert five.emcy.log == [] and five.emcy.active == []


def test_an_error_reset_of_code_zero_clears_the_active_ones(rig):
    emcy = rig.bridge.node(2).emcy
    rig.simulator.command("emcy 2 0x5000 0x01")
    assert wait_for(lambda: len(emcy.active) == 1, 20)
    rig.simulator.command("emcy 2 0x0000 0x00")
    assert wait_for(lambda: len(emcy.log) == 2, 20)
    assert emcy.active == []


def waiting(emcy: EmcyLog) -> bool:
    with emcy._changed:
        return bool(emcy._waiters)


def wait_in_thread(emcy: EmcyLog, **arguments) -> Tuple[threading.Thread, list]:
    result: list = []
    thread = threading.Thread(target=lambda: result.append(emcy.wait(**arguments)), daemon=True)
    thread.start()
    assert wait_for(lambda: waiting(emcy), 20)
    return thread, result


def test_wait_returns_the_next_emergency_of_the_code_asked_for(rig):
    emcy = rig.bridge.node(5).emcy
    rig.simulator.command("emcy 5 0x4210 0x08")  # before the wait: not the next
    assert wait_for(lambda: len(emcy.log) == 1, 20)
    any_code, got_any = wait_in_thread(emcy, timeout=20)
    that_code, got_that = wait_in_thread(emcy, code=0x4210, timeout=20)
    rig.simulator.command("emcy 1 0x4210 0x08")  # another node's
    rig.simulator.command("emcy 5 0x8130 0x11")
    rig.simulator.command("emcy 5 0x4210 0x08 0102030405")
    any_code.join(20)
    that_code.join(20)
    assert [(e.node, e.code) for e in got_any] == [(5, 0x8130)]
    assert [(e.node, e.code, e.data) for e in got_that] == [(5, 0x4210, b"\1\2\3\4\5")]


def test_wait_gives_none_after_its_time_out_or_once_the_bridge_closes(rig):
    emcy = rig.bridge.node(5).emcy
    assert emcy.wait(timeout=0) is None
    assert emcy.wait(timeout=0.05) is None
    thread, result = wait_in_thread(emcy, timeout=None)
    rig.bridge.close()
    thread.join(20)
    assert not thread.is_alive() and result == [None]


def test_emergency_callbacks_run_on_the_dispatcher_and_one_that_raises_stops_no_other(rig, caplog):
    emcy = rig.bridge.node(3).emcy
    seen = []
    emcy.add_callback(lambda e: 1 / 0)

    @emcy.add_callback
    def on_emergency(emergency):
        seen.append((emergency.code, threading.current_thread().name))

    rig.simulator.command("emcy 3 0x6100 0x80")
    rig.simulator.command("emcy 3 0x0000 0x00")
    assert wait_for(lambda: len(seen) == 2, 20)
    assert seen == [(0x6100, "velkcanopen dispatcher"), (0x0000, "velkcanopen dispatcher")]
    assert "emergency callback of node 3 raised" in caplog.text


def test_a_flood_of_emergencies_keeps_the_log_and_the_active_ones_bounded(rig):
    emcy = EmcyLog(rig.bridge, 7, maxlen=50)
    for code in range(0x1000, 0x1000 + 5000):
        emcy._add(Emergency(0.0, 7, code, 0, b"", "x"))
    assert len(emcy.log) == 50 and emcy.log[0].code == 0x1000 + 4950
    assert len(emcy.active) == 50 and emcy.active[-1].code == 0x1000 + 4999


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        ({"code": -1}, ValueError, r"emergency code -1: 0..0xFFFF"),
        ({"code": 0x10000}, ValueError, r"emergency code 65536: 0..0xFFFF"),
        ({"code": "0x8130"}, TypeError, r"emergency code '0x8130' \(str\)"),
        ({"code": True}, TypeError, r"\(bool\)"),
        ({"timeout": -1}, ValueError, r"time-out -1: 0 seconds or more"),
        ({"timeout": math.nan}, ValueError, r"time-out nan"),
        ({"timeout": math.inf}, ValueError, r"time-out inf: .*None waits for ever"),
        ({"timeout": "1"}, TypeError, r"time-out '1' \(str\)"),
    ],
)
def test_wrong_wait_arguments_are_refused_in_words(rig, arguments, error, words):
    with pytest.raises(error, match=words):
        rig.bridge.node(5).emcy.wait(**arguments)


def test_an_emergency_callback_must_be_callable(rig):
    with pytest.raises(TypeError, match="must be callable, not int"):
        rig.bridge.node(5).emcy.add_callback(5)
