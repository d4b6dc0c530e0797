# SPDX-License-Identifier: MIT
"""PDO maps as python-canopen users know them, against velkbridge's nodes,
which serve velk_io.eds, send their TPDOs from the mapping they hold now and
write the RPDOs they take to the entries mapped."""

from __future__ import annotations

import gc
import math
import re
import threading
from typing import Iterator, List, Tuple

import pytest

import velkcanopen
from conftest import EDS_DIR, LIBRARY, Simulator, _free_loopback, _require, wait_for
from velkcanopen.pdo_map import _run_schedule

EDS = EDS_DIR / "velk_io.eds"
TIMEOUT = 20.0


@pytest.fixture
def quiet_simulator() -> Iterator[Simulator]:
    """Nodes 1 and 2 and no producer of their own: 0x181 and 0x182 are
    their TPDO 1s."""
    sim = Simulator(_free_loopback(), ["--nodes", "1,2"])
    yield sim
    sim.stop()


@pytest.fixture
def pdo_bridge(quiet_simulator: Simulator) -> Iterator[velkcanopen.Bridge]:
    _require(LIBRARY)
    with velkcanopen.Bridge(quiet_simulator.address, timeout=2.0) as open_bridge:
        assert open_bridge.firmware
        yield open_bridge


@pytest.fixture
def node(pdo_bridge: velkcanopen.Bridge) -> velkcanopen.Node:
    return pdo_bridge.node(1, eds=EDS)


def _parameters(maps: object) -> List[Tuple[object, ...]]:
    return [
        (m.number, m.cob_id, m.enabled, m.rtr_allowed, m.trans_type, m.inhibit_time, m.event_timer,
         [(v.index, v.subindex, v.length, v.offset, v.name) for v in m])
        for m in maps.values()  # type: ignore[attr-defined]
    ]


def test_read_gives_the_parameters_and_mapping_the_node_holds(node):
    node.tpdo.read()
    node.rpdo.read()
    assert list(node.tpdo) == [1, 2] and list(node.rpdo) == [1]
    tpdo = node.tpdo[1]
    parameters = (tpdo.cob_id, tpdo.enabled, tpdo.trans_type, tpdo.inhibit_time, tpdo.event_timer)
    assert parameters == (0x181, True, 255, 0, 100)
    assert [(v.name, v.index, v.subindex, v.length, v.offset) for v in tpdo] == [
        ("Uptime counter", 0x2100, 0, 32, 0),
        ("Read analogue input 16-bit.Ramp", 0x6401, 1, 16, 32),
        ("Read analogue input 16-bit.Sine", 0x6401, 2, 16, 48),
    ]
    # The RPDO's communication parameter stops at sub-index 2.
    rpdo = node.rpdo[1]
    assert (rpdo.cob_id, rpdo.trans_type, rpdo.event_timer, rpdo.inhibit_time) == (0x201, 255, None, None)
    assert [v.name for v in rpdo] == ["Write analogue output 16-bit.Output 1", "Write analogue output 16-bit.Output 2"]
    # By communication or mapping index too.
    assert node.tpdo[0x1800] is tpdo and node.tpdo[0x1A00] is tpdo


def test_the_data_sheet_gives_what_the_node_holds_with_its_node_id(pdo_bridge):
    for node_id in (1, 2):
        by_sdo, by_sheet = pdo_bridge.node(node_id, eds=EDS), pdo_bridge.node(node_id, eds=EDS)
        for direction in ("tpdo", "rpdo"):
            getattr(by_sdo, direction).read()
            getattr(by_sheet, direction).read(from_od=True)
            assert _parameters(getattr(by_sdo, direction)) == _parameters(getattr(by_sheet, direction))
        assert by_sheet.tpdo[1].cob_id == 0x180 + node_id


def test_the_data_sheet_s_maps_are_read_without_a_link(pdo_bridge):
    node = pdo_bridge.node(2, eds=EDS)
    pdo_bridge.close()
    node.tpdo.read(from_od=True)
    assert node.tpdo[1].cob_id == 0x182 and len(node.tpdo[1]) == 3


def test_a_started_node_s_tpdo_is_decoded_into_its_variables(node):
    node.tpdo.read()
    tpdo = node.tpdo[1]
    node.nmt.state = "OPERATIONAL"
    assert tpdo.wait_for_reception(TIMEOUT) is not None
    data = tpdo.data
    assert len(data) == 8
    uptime = int.from_bytes(data[0:4], "little")
    ramp, sine = (int.from_bytes(data[i : i + 2], "little", signed=True) for i in (4, 6))
    assert tpdo["Uptime counter"].raw == uptime
    assert tpdo["Ramp"].raw == ramp  # a name the data sheet finds
    assert tpdo[0x2100].raw == uptime and tpdo[(0x6401, 2)].raw == sine and tpdo[2].raw == sine
    assert tpdo[1].data == data[4:6]


def test_a_map_read_again_is_followed_on_a_bridge_opened_again(node, quiet_simulator):
    node.tpdo.read()
    node.bridge.close()
    node.bridge.open()
    node.tpdo.read()
    # The simulator keeps what it forwarded across links, but the bridge
    # forgets all registrations at once when one subscription ends and
    # registers again only those of the subscriptions it still has.
    node.bridge.subscribe(0x555).close()
    assert "0x181" in _forwarded(quiet_simulator)
    node.nmt.state = "OPERATIONAL"
    assert node.tpdo[1].wait_for_reception(TIMEOUT) is not None


def test_wait_for_reception_returns_none_when_nothing_comes(node):
    node.tpdo.read()
    # Not started: the node sends nothing.
    assert node.tpdo[1].wait_for_reception(0.2) is None


def test_each_map_calls_its_own_callbacks_and_one_that_raises_stops_none(node, caplog):
    node.tpdo.read()
    seen: List[object] = []
    got = threading.Event()

    def broken(pdo_map: object) -> None:
        raise RuntimeError("a broken callback")

    def record(pdo_map: object) -> None:
        seen.append((pdo_map, pdo_map["Uptime counter"].raw))  # type: ignore[index]
        got.set()

    node.tpdo[1].add_callback(broken)
    node.tpdo[1].add_callback(record)
    node.tpdo[2].add_callback(lambda m: seen.append("TPDO 2 is synchronous: it has no frame here"))
    node.nmt.state = "OPERATIONAL"
    assert got.wait(TIMEOUT)
    assert seen[0][0] is node.tpdo[1] and isinstance(seen[0][1], int)
    assert "a broken callback" in caplog.text


def test_save_writes_in_cia_301_order_and_the_node_sends_as_remapped(node):
    node.tpdo.read()
    tpdo = node.tpdo[1]
    tpdo.clear()
    tpdo.add_variable("Setting U16")
    tpdo.add_variable(0x2003)
    tpdo.event_timer = 20
    writes: List[Tuple[int, int, bytes]] = []
    download = node.sdo.download

    def recorded(index: int, subindex: int, data: bytes) -> None:
        writes.append((index, subindex, bytes(data)))
        download(index, subindex, data)

    node.sdo.download = recorded
    tpdo.save()
    u32 = lambda v: v.to_bytes(4, "little")  # noqa: E731
    assert writes == [
        (0x1800, 1, u32(0x80000181)),
        (0x1A00, 0, b"\x00"),
        (0x1A00, 1, u32(0x20010010)),
        (0x1A00, 2, u32(0x20030020)),
        (0x1A00, 0, b"\x02"),
        (0x1800, 2, b"\xff"),
        (0x1800, 3, b"\x00\x00"),
        (0x1800, 5, b"\x14\x00"),
        (0x1800, 1, u32(0x181)),
    ]
    node.nmt.state = "OPERATIONAL"
    assert tpdo.wait_for_reception(TIMEOUT) is not None
    assert [v.raw for v in tpdo] == [0x1234, -42]
    again = node.bridge.node(1, eds=EDS)
    again.tpdo.read()
    assert _parameters(again.tpdo)[0] == _parameters(node.tpdo)[0]


def test_a_tpdo_without_a_timer_comes_on_remote_request(node):
    node.tpdo.read()
    tpdo = node.tpdo[1]
    tpdo.event_timer = 0
    tpdo.save()
    node.nmt.state = "OPERATIONAL"
    assert tpdo.wait_for_reception(0.3) is None
    # A callback, not wait_for_reception(): the answer may come before the
    # wait would begin.
    came = threading.Event()
    tpdo.add_callback(lambda received: came.set())
    tpdo.remote_request()
    assert came.wait(TIMEOUT)


def test_a_new_cob_id_is_followed_by_the_subscription(node, quiet_simulator):
    node.tpdo.read()
    tpdo = node.tpdo[1]
    tpdo.cob_id = 0x1E1
    tpdo.save()
    assert "0x1e1" in quiet_simulator.command("status").lower()
    node.nmt.state = "OPERATIONAL"
    assert tpdo.wait_for_reception(TIMEOUT) is not None
    assert node.sdo.upload(0x1800, 1) == (0x1E1).to_bytes(4, "little")


def test_a_disabled_map_is_saved_disabled_and_left_unsubscribed(node, quiet_simulator):
    node.tpdo.read()
    node.tpdo[1].enabled = False
    node.tpdo[1].save()
    assert node.sdo.upload(0x1800, 1) == (0x80000181).to_bytes(4, "little")
    assert "0x181" not in _forwarded(quiet_simulator)


def _forwarded(simulator: Simulator) -> str:
    found = re.search(r"forwarded:(.*)", simulator.command("status"))
    return found.group(1) if found else ""


def test_a_node_its_user_dropped_stops_the_forwarding_of_its_tpdos(pdo_bridge, quiet_simulator):
    node = pdo_bridge.node(1, eds=EDS)
    node.tpdo.read()
    assert "0x181" in _forwarded(quiet_simulator)
    del node
    gc.collect()
    assert wait_for(lambda: "0x181" not in _forwarded(quiet_simulator), TIMEOUT)


def test_a_step_the_node_refuses_is_named_and_the_pdo_stays_disabled(node):
    node.tpdo.read()
    tpdo = node.tpdo[1]
    tpdo.clear()
    tpdo.add_variable("Gain F32")  # the data sheet does not let a PDO map it
    with pytest.raises(velkcanopen.SdoAbortedError, match=r"TPDO 1 of node 1: entry 1: 0x2005:0:32: .*06040041") as e:
        tpdo.save()
    assert e.value.abort_code == 0x06040041
    assert node.sdo.upload(0x1800, 1) == (0x80000181).to_bytes(4, "little")


def test_an_rpdo_sent_once_reaches_the_entries_it_maps(node):
    node.rpdo.read()
    rpdo = node.rpdo[1]
    rpdo["Output 1"].raw = -5
    rpdo["Write analogue output 16-bit.Output 2"].raw = 1234
    assert rpdo.data == (-5).to_bytes(2, "little", signed=True) + (1234).to_bytes(2, "little")
    node.nmt.state = "OPERATIONAL"
    rpdo.transmit()
    output = node.sdo["Write analogue output 16-bit.Output 2"]
    assert wait_for(lambda: output.raw == 1234, TIMEOUT)
    assert node.sdo[0x6411][1].raw == -5


def _transmitted(simulator: Simulator) -> int:
    found = re.search(r"transmitted: (\d+) PDOs", simulator.command("status"))
    return int(found.group(1)) if found else 0


def test_periodic_sending_carries_new_values_until_stopped(node, quiet_simulator):
    node.rpdo.read()
    rpdo = node.rpdo[1]
    node.nmt.state = "OPERATIONAL"
    rpdo.start(0.01)
    assert rpdo.is_sending
    output = node.sdo[0x6411][1]
    for value in (7, -300):
        rpdo["Output 1"].raw = value
        assert wait_for(lambda: output.raw == value, TIMEOUT)
    rpdo.stop()
    assert not rpdo.is_sending
    # Once stop() has returned nothing more is sent. An answer on the link
    # comes after the frames sent before it: they are counted.
    assert node.bridge.firmware
    sent = _transmitted(quiet_simulator)
    assert node.bridge.firmware
    assert sent >= 2 and _transmitted(quiet_simulator) == sent


def test_periodic_sending_ends_when_the_bridge_closes(node):
    node.rpdo.read()
    rpdo = node.rpdo[1]
    rpdo.start(0.05)
    node.bridge.close()
    assert wait_for(lambda: not rpdo.is_sending, TIMEOUT)


class _FakeClock:
    """Time that passes only as the schedule waits and as each send takes."""

    def __init__(self, send_takes: List[float], oversleep_after: int = -1, oversleep: float = 0.0) -> None:
        self.now = 100.0
        self.sent: List[float] = []
        self._takes = send_takes
        # The first wait after that many sends returns `oversleep` late.
        self._oversleep_after, self._oversleep = oversleep_after, oversleep

    def wait(self, seconds: float) -> None:
        assert 0 < seconds <= 0.1
        self.now += seconds
        if len(self.sent) == self._oversleep_after:
            self.now += self._oversleep
            self._oversleep_after = -1

    def send(self) -> None:
        self.sent.append(round(self.now, 9))
        self.now += self._takes[len(self.sent) - 1]

    def running(self) -> bool:
        return len(self.sent) < len(self._takes)


@pytest.mark.parametrize(
    "takes, oversleep_after, oversleep, sent",
    [
        # Each send takes 0.3 periods, the fourth 2.5: a sleep of one period
        # after each would drift by 0.3 a time and by 2.5 once. The deadlines
        # the long send missed are skipped, not sent in a burst.
        ([0.3, 0.3, 0.3, 2.5, 0.3, 0.3, 0.3], -1, 0.0, [100.0, 101.0, 102.0, 103.0, 106.0, 107.0, 108.0]),
        # A wake-up 2.5 periods late sends once, then keeps the schedule.
        ([0.3] * 6, 4, 2.5, [100.0, 101.0, 102.0, 103.0, 105.9, 107.0]),
    ],
)
def test_the_schedule_keeps_its_deadlines_from_the_start_not_from_each_send(
    takes: List[float], oversleep_after: int, oversleep: float, sent: List[float]
) -> None:
    clock = _FakeClock(takes, oversleep_after, oversleep)
    _run_schedule(1.0, lambda: clock.now, clock.wait, clock.send, clock.running)
    assert clock.sent == sent


def test_bit_level_mappings_pack_and_keep_the_sign(node):
    rpdo = node.rpdo[1]
    rpdo.clear()
    rpdo.add_variable("Setting U8", length=4)
    rpdo.add_variable(0x0005, 0, 4)  # a gap of 4 bits
    rpdo.add_variable(0x6411, 1, 12)
    rpdo.add_variable(0x2003, length=12)
    assert [v.offset for v in rpdo] == [0, 4, 8, 20] and rpdo.length == 32
    rpdo["Setting U8"].raw = 0xA
    rpdo[(0x6411, 1)].raw = -3
    rpdo[0x2003].raw = 2047
    assert rpdo.data == bytes([0x0A, 0xFD, 0xFF, 0x7F])
    assert [rpdo[0].raw, rpdo[2].raw, rpdo[3].raw] == [0xA, -3, 2047]
    rpdo[3].raw = -2048
    assert rpdo.data[2:] == bytes([0x0F, 0x80]) and rpdo[3].raw == -2048


def test_a_map_of_an_untyped_entry_gives_and_takes_bytes(pdo_bridge):
    rpdo = pdo_bridge.node(1).rpdo[1]  # no data sheet
    rpdo.add_variable(0x6411, 1, 16)
    rpdo[0].raw = b"\x01\x02"
    assert rpdo[0].raw == b"\x01\x02" and rpdo.data == b"\x01\x02"


def _full(pdo_map: object) -> object:
    for _ in range(64):
        pdo_map.add_variable(0x0001, 0, 1)  # type: ignore[attr-defined]
    return pdo_map


def _set(variable: str, value: object, length: int | None = None):
    def call(node: velkcanopen.Node) -> None:
        rpdo = node.rpdo[1]
        rpdo.clear()
        rpdo.add_variable(variable, length=length)
        rpdo[0].raw = value

    return call


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda n: n.tpdo[1].add_variable("No such entry"), KeyError, "has no entry named 'No such entry'"),
        (lambda n: n.tpdo[1].add_variable("Identity object"), KeyError, "name one as Object.Sub"),
        (lambda n: n.tpdo[1].add_variable(0x12000), ValueError, r"index 0x12000: 0x0000\.\.0xFFFF"),
        (lambda n: n.tpdo[1].add_variable(-1), ValueError, r"index -0x0001: 0x0000\.\.0xFFFF"),
        (lambda n: n.tpdo[1].add_variable(0x2000, 256), ValueError, r"sub-index of 0x2000 256: 0\.\.255"),
        (lambda n: n.tpdo[1].add_variable(1.5), TypeError, "an int"),
        (lambda n: n.tpdo[1].add_variable(True), TypeError, "an int"),
        (lambda n: n.tpdo[1].add_variable(0x2000, 0, 0), ValueError, r"length of 0x2000:0 0: 1\.\.64"),
        (lambda n: n.tpdo[1].add_variable(0x2000, 0, 65), ValueError, r"1\.\.64"),
        (lambda n: n.tpdo[1].add_variable("Setting U8", length=16), ValueError, r"UNSIGNED8, mapped with 1\.\.8 bits"),
        (lambda n: n.tpdo[1].add_variable("Gain F32", length=16), ValueError, "REAL32, mapped with 32 bits only"),
        (lambda n: n.tpdo[1].add_variable("Label"), ValueError, "VISIBLE_STRING: give its length in whole bytes"),
        (lambda n: n.tpdo[1].add_variable(0x7000, 0), ValueError, "no type .*: give its length in bits"),
        (lambda n: (n.rpdo[1].add_variable(0x2003), n.rpdo[1].add_variable("Counter U64")), ValueError,
         "'Counter U64' would make 96 bits; a PDO carries at most 64"),
        (lambda n: _full(n.tpdo[1]).add_variable(0x0001, 0, 1), ValueError, "maps at most 64 entries"),
        (_set("Write analogue output 16-bit.Output 1", 40000), ValueError, r"not fit INTEGER16 \(-32768\.\.32767\)"),
        (_set("Write analogue output 16-bit.Output 1", "abc"), ValueError, "'abc' is not a number for INTEGER16"),
        (_set("Write analogue output 16-bit.Output 1", 1.5), ValueError, "float 1.5 is no value for INTEGER16"),
        (_set("Setting U8", 16, 4), ValueError, r"16 does not fit the 4 bits 'Setting U8' is mapped with \(0\.\.15\)"),
        (_set("Offset I32", -9, 4), ValueError, r"-9 does not fit the 4 bits 'Offset I32' is mapped with \(-8\.\.7\)"),
        (_set("Gain F32", math.inf), ValueError, "finite numbers only"),
        (lambda n: setattr(n.tpdo[1], "cob_id", 0x800), ValueError, r"COB-ID 0x800: 0x001\.\.0x7FF"),
        (lambda n: setattr(n.tpdo[1], "cob_id", 0), ValueError, r"COB-ID 0x000: 0x001\.\.0x7FF"),
        (lambda n: setattr(n.tpdo[1], "trans_type", 256), ValueError, r"transmission type 256: 0\.\.255"),
        (lambda n: setattr(n.tpdo[1], "trans_type", 245), ValueError, r"245 is reserved \(241\.\.251\)"),
        (lambda n: setattr(n.tpdo[1], "event_timer", -1), ValueError, r"event timer -1: 0\.\.65535"),
        (lambda n: setattr(n.tpdo[1], "inhibit_time", 70000), ValueError, r"inhibit time 70000: 0\.\.65535"),
        (lambda n: setattr(n.tpdo[1], "enabled", 1), TypeError, "True or False"),
        (lambda n: n.tpdo[0], KeyError, r"numbered 1\.\.512"),
        (lambda n: n.tpdo[0x1C00], KeyError, r"numbered 1\.\.512"),
        (lambda n: n.tpdo["1"], TypeError, "by number"),
        (lambda n: n.tpdo[1]["Setting U8"], KeyError, "TPDO 1 of node 1 maps no entry named 'Setting U8'"),
        (lambda n: n.tpdo[1][5], KeyError, "maps no variable at position 5"),
        (lambda n: n.tpdo[1][1.0], TypeError, "found by name, position, index"),
        (lambda n: n.tpdo[5].read(), KeyError, r"has no TPDO 5: its COB-ID 0x1804:1 cannot be read"),
        (lambda n: n.bridge.node(1).tpdo[1].read(from_od=True), ValueError, "no data sheet"),
        (lambda n: (n.tpdo[1].clear(), setattr(n.tpdo[1], "enabled", True), n.tpdo[1].save()), ValueError,
         "TPDO 1 maps nothing"),
        (lambda n: n.tpdo[1].transmit(), TypeError, "sent by node 1 itself"),
        (lambda n: n.rpdo[1].transmit(), ValueError, r"no COB-ID yet: read\(\) it or set cob_id"),
        (lambda n: n.rpdo[1].start(0), ValueError, r"period 0: 0\.001\.\.3600"),
        (lambda n: n.rpdo[1].start(math.nan), ValueError, "period nan"),
        (lambda n: n.rpdo[1].start(), ValueError, "give the period"),
        (lambda n: n.tpdo[1].wait_for_reception(-1), ValueError, r"0\.\.86400 seconds"),
        (lambda n: n.tpdo[1].add_callback("print"), TypeError, "not callable"),
    ],
)
def test_bad_calls_and_values_are_refused_in_words_before_anything_is_sent(node, quiet_simulator, call, error, words):
    with pytest.raises(error, match=words):
        call(node)
    assert _transmitted(quiet_simulator) == 0
