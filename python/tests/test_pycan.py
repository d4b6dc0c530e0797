# SPDX-License-Identifier: MIT
"""python-can's interface "velk" against velkbridge, through python-can's
own API and tools only."""

from __future__ import annotations

import configparser

import os
import signal
import subprocess
import sys
import time
from typing import Iterator, List

import pytest

from conftest import ENTRY_POINTS, LIBRARY, REPO, Simulator, _free_loopback, wait_for

can = pytest.importorskip("can")

from velkcanopen import Bridge, Pdo  # noqa: E402
from velkcanopen.pycan import MAX_FILTERS, VelkBus, matching_ids  # noqa: E402

STD = {"is_extended_id": False}


def _forwarded(sim: Simulator) -> List[int]:
    """The COB-IDs the simulator forwards, from its console's status, in order."""
    for line in sim.command("status").splitlines():
        if line.startswith("forwarded:"):
            return sorted(int(word, 16) for word in line.split()[1:])
    raise AssertionError("no forwarded line in the status")


class Log:
    """What a verbose simulator printed, gathered across console commands."""

    def __init__(self, sim: Simulator) -> None:
        self.sim = sim
        self.lines: List[str] = []

    def sent(self) -> List[str]:
        """The frames the bridge was told to put on the bus, in order."""
        self.lines += self.sim.command("status").splitlines()
        prefix = "velkbridge: "
        return [
            line[len(prefix) :]
            for line in self.lines
            if line.startswith(prefix + "PDO ") or line.startswith(prefix + "remote request")
        ]


@pytest.fixture
def sim() -> Iterator[Simulator]:
    """Logging every request; 0x181 on request or burst (a frame counter),
    0x182 with AABB on request."""
    simulator = Simulator(_free_loopback(), ["-v", "--nodes", "1", "--pdo", "0x181:8:0", "--pdo", "0x182:2:0:AABB"])
    yield simulator
    simulator.stop()


@pytest.fixture
def bus(sim: Simulator) -> Iterator["can.BusABC"]:
    """The producers' ids only: the node's own frames do not come between."""
    with can.Bus(interface="velk", channel=sim.address, timeout=2, can_filters=[{"can_id": 0x180, "can_mask": 0x7F0}]) as opened:
        yield opened


def _child_environment() -> dict:
    return {
        **os.environ,
        "VELKCANOPEN_LIBRARY": str(LIBRARY),
        "PYTHONPATH": os.pathsep.join([str(REPO / "python"), str(ENTRY_POINTS)]),
        "PYTHONUNBUFFERED": "1",
    }


# ---- found by python-can, optional for the package


def test_python_can_finds_the_interface_by_its_name():
    from can.interfaces import BACKENDS

    assert BACKENDS["velk"] == ("velkcanopen.pycan", "VelkBus")


def test_the_tree_declares_the_entry_point_pip_installs():
    tomllib = pytest.importorskip("tomllib")
    declared = tomllib.loads((REPO / "python" / "pyproject.toml").read_text())["project"]["entry-points"]
    in_tree = configparser.ConfigParser(delimiters=("=",))
    in_tree.optionxform = str  # type: ignore[assignment,method-assign]  # names keep their case
    in_tree.read(ENTRY_POINTS / "velkcanopen_in_tree-0.dist-info" / "entry_points.txt")
    assert declared["can.interface"] == {"velk": "velkcanopen.pycan:VelkBus"}
    assert declared["pytest11"] == {"velkcanopen": "velkcanopen.pytest_plugin"}
    assert {group: dict(in_tree[group]) for group in in_tree.sections()} == declared


def test_the_package_imports_without_python_can_and_the_interface_says_what_it_needs():
    code = (
        "import sys; sys.modules['can'] = None\n"
        "import velkcanopen\n"
        "try:\n    import velkcanopen.pycan\nexcept ImportError as e:\n    print('refused:', e)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=_child_environment(), timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused: velkcanopen.pycan needs python-can"), done.stdout


# ---- filters: what python-can lets through is what the bridge forwards


class _SoftwareFilter(can.BusABC):
    """python-can's own filtering, with no bus behind it."""

    def __init__(self, filters) -> None:
        super().__init__(None, can_filters=filters)

    def send(self, msg, timeout=None) -> None:
        raise NotImplementedError


FILTER_CASES = {
    "none": None,
    "empty list": [],
    "one id": [{"can_id": 0x181, "can_mask": 0x7FF}],
    "TPDO1 of every node": [{"can_id": 0x180, "can_mask": 0x780}],
    "bits outside the mask": [{"can_id": 0x5FF, "can_mask": 0x700}],
    "id bits above 11 under the mask": [{"can_id": 0x800, "can_mask": 0xFFF}],
    "id bits above 11 outside the mask": [{"can_id": 0x1801, "can_mask": 0x7FF}],
    "mask of nothing": [{"can_id": 0x123, "can_mask": 0}],
    "29-bit only": [{"can_id": 0x181, "can_mask": 0x7FF, "extended": True}],
    "11-bit only": [{"can_id": 0x700, "can_mask": 0x780, "extended": False}],
    "overlapping": [{"can_id": 0x580, "can_mask": 0x7F0}, {"can_id": 0x581, "can_mask": 0x7FF}, {"can_id": 0, "can_mask": 0x7FF}],
    # can.logger's "~" filter: the inverted flag under its own mask.
    "can.logger inverse": [{"can_id": 0x181 | 0x20000000, "can_mask": 0x20000000}],
}


@pytest.mark.parametrize("filters", FILTER_CASES.values(), ids=FILTER_CASES.keys())
def test_filters_expand_to_the_ids_python_can_lets_through(filters):
    software = _SoftwareFilter(filters)
    expected = [n for n in range(2048) if software._matches_filters(can.Message(arbitration_id=n, **STD))]
    assert matching_ids(filters) == expected


BAD_FILTERS = [
    ({"can_id": 1, "can_mask": 1}, TypeError, "a list of dicts"),
    ("0x181:7FF", TypeError, "a list of dicts"),
    ([(0x181, 0x7FF)], TypeError, r"can_filters\[0\].*a dict"),
    ([{"can_id": 0x181}], ValueError, r"can_filters\[0\] has no can_mask"),
    ([{"can_id": 0x181, "can_mask": 0x7FF}, {"can_mask": 0x7FF}], ValueError, r"can_filters\[1\] has no can_id"),
    ([{"can_id": "0x181", "can_mask": 0x7FF}], TypeError, "an int"),
    ([{"can_id": True, "can_mask": 0x7FF}], TypeError, "an int"),
    ([{"can_id": -1, "can_mask": 0x7FF}], ValueError, "0..0xFFFFFFFF"),
    ([{"can_id": 1, "can_mask": 1 << 32}], ValueError, "0..0xFFFFFFFF"),
    ([{"can_id": 1, "can_mask": 1, "extended": 1}], TypeError, "True or False"),
    ([{"can_id": 1, "can_mask": 1, "id": 2}], ValueError, "unknown keys"),
    ([{"can_id": 1, "can_mask": 0x7FF}] * (MAX_FILTERS + 1), ValueError, "more than the 2,048 ids"),
]


@pytest.mark.parametrize("filters, error, words", BAD_FILTERS)
def test_filters_it_cannot_read_are_refused_in_words(filters, error, words):
    with pytest.raises(error, match=words):
        matching_ids(filters)


def test_the_filters_become_the_bridges_forwarded_ids_and_a_refused_change_keeps_them(sim):
    with can.Bus(interface="velk", channel=sim.address, timeout=2, can_filters=[{"can_id": 0x180, "can_mask": 0x7F8}]) as bus:
        assert _forwarded(sim) == list(range(0x180, 0x188))
        bus.set_filters([{"can_id": 0x182, "can_mask": 0x7FF}, {"can_id": 0x700, "can_mask": 0x780, "extended": True}])
        assert _forwarded(sim) == [0x182]
        with pytest.raises(ValueError):
            bus.set_filters([{"can_id": 0x183}])
        assert _forwarded(sim) == [0x182]
        assert bus.filters == [{"can_id": 0x182, "can_mask": 0x7FF}, {"can_id": 0x700, "can_mask": 0x780, "extended": True}]
        bus.set_filters([{"can_id": 0x181, "can_mask": 0x7FF, "extended": True}])
        assert _forwarded(sim) == []
        assert bus.recv(0.2) is None
        bus.set_filters(None)
        assert _forwarded(sim) == list(range(2048))
    assert _forwarded(sim) == []


def test_frames_of_the_old_filters_are_not_handed_on_after_a_change(sim):
    with can.Bus(interface="velk", channel=sim.address, timeout=2, can_filters=[{"can_id": 0x181, "can_mask": 0x7FF}]) as bus:
        assert "burst done" in sim.command("burst 0x181 20")
        assert bus.recv(5).arbitration_id == 0x181
        bus.set_filters([{"can_id": 0x182, "can_mask": 0x7FF}])
        bus.send(can.Message(arbitration_id=0x182, is_remote_frame=True, dlc=2, **STD))
        answer = bus.recv(5)
        assert (answer.arbitration_id, bytes(answer.data)) == (0x182, b"\xaa\xbb")


# ---- sending and receiving


def test_a_remote_frame_asks_and_the_answer_comes_as_python_can_describes_it(sim, bus):
    log = Log(sim)
    before = time.time()
    bus.send(can.Message(arbitration_id=0x182, is_remote_frame=True, dlc=2, **STD))
    answer = bus.recv(5)
    after = time.time()
    assert answer is not None
    assert (answer.arbitration_id, answer.is_extended_id, answer.is_remote_frame) == (0x182, False, False)
    assert (answer.dlc, bytes(answer.data)) == (2, b"\xaa\xbb")
    assert answer.is_rx and answer.channel == sim.address
    assert before <= answer.timestamp <= after
    assert log.sent() == ["remote request for PDO 0x182 [2]"]


def test_data_frames_go_on_the_bus_as_given_in_order(sim, bus):
    log = Log(sim)
    bus.send(can.Message(arbitration_id=0x201, data=[0x11, 0x22], **STD))
    bus.send(can.Message(arbitration_id=0x7FF, data=bytes(range(8)), **STD))
    bus.send(can.Message(arbitration_id=0x000, data=[], **STD))
    bus.send(can.Message(arbitration_id=0x181, is_remote_frame=True, dlc=0, **STD))
    assert log.sent() == [
        "PDO 0x201 [2] 11 22",
        "PDO 0x7FF [8] 00 01 02 03 04 05 06 07",
        "PDO 0x000 [0] ",
        "remote request for PDO 0x181 [0]",
    ]


def test_a_burst_arrives_whole_and_in_order(sim, bus):
    assert "burst done" in sim.command("burst 0x181 500")
    frames = [bus.recv(5) for _ in range(500)]
    assert all(frame is not None and frame.arbitration_id == 0x181 for frame in frames)
    counters = [int.from_bytes(frame.data[:4], "big") for frame in frames]
    assert counters == list(range(counters[0], counters[0] + 500))
    assert [frame.timestamp for frame in frames] == sorted(frame.timestamp for frame in frames)


def test_a_received_remote_frame_is_flagged_with_the_length_asked(bus):
    # The simulator sends no remote frames to the host: one is handed to the
    # bus's stream as the dispatcher hands them.
    bus._subscription._put(Pdo(0x18A, b"\0\0\0", True, 12.5))
    frame = bus.recv(5)
    assert (frame.arbitration_id, frame.is_remote_frame, frame.dlc, bytes(frame.data)) == (0x18A, True, 3, b"")
    assert frame.timestamp == 12.5


UNSENDABLE = {
    "29-bit id": (dict(arbitration_id=0x181, data=[1]), "11-bit ids only"),
    "11-bit flag on a 12-bit id": (dict(arbitration_id=0x800, data=[1], **STD), "no 11-bit id"),
    "FD frame": (dict(arbitration_id=0x181, data=[1], is_fd=True, **STD), "no FD frames"),
    "error frame": (dict(arbitration_id=0x181, is_error_frame=True, **STD), "no error frames"),
    "nine bytes": (dict(arbitration_id=0x181, data=bytes(9), **STD), "at most 8 bytes"),
    "dlc not the data's length": (dict(arbitration_id=0x181, data=[1, 2], dlc=8, **STD), "dlc 8 is not the 2 bytes"),
    "remote frame asking for nine": (dict(arbitration_id=0x181, is_remote_frame=True, dlc=9, **STD), "0..8 bytes"),
}


@pytest.mark.parametrize("fields, words", UNSENDABLE.values(), ids=UNSENDABLE.keys())
def test_frames_the_bridge_cannot_send_are_refused_in_words_and_nothing_goes(sim, bus, fields, words):
    log = Log(sim)
    with pytest.raises(can.CanOperationError, match=words):
        bus.send(can.Message(**fields))
    bus.send(can.Message(arbitration_id=0x201, data=[9], **STD))
    assert log.sent() == ["PDO 0x201 [1] 09"]


def test_a_notifier_hands_frames_to_its_listeners(sim, bus):
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.5)
    try:
        assert "burst done" in sim.command("burst 0x181 5")
        frames = [reader.get_message(5) for _ in range(5)]
    finally:
        notifier.stop()
    assert [frame.arbitration_id for frame in frames] == [0x181] * 5
    assert notifier.exception is None


def test_filters_changed_while_a_notifier_reads_take_effect_at_once(sim, bus):
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.5)
    try:
        bus.set_filters([{"can_id": 0x181, "can_mask": 0x7FF}])
        assert "burst done" in sim.command("burst 0x181 5")
        assert [reader.get_message(5).arbitration_id for _ in range(5)] == [0x181] * 5
        bus.set_filters([{"can_id": 0x182, "can_mask": 0x7FF}])
        sim.command("burst 0x181 5")
        # Behind the burst on the link: what came of 0x181 came before it.
        bus.send(can.Message(arbitration_id=0x182, is_remote_frame=True, dlc=2, **STD))
        answer = reader.get_message(5)
        rest = iter(lambda: reader.get_message(0), None)
        assert [answer.arbitration_id, *(frame.arbitration_id for frame in rest)] == [0x182]
    finally:
        notifier.stop()
    assert notifier.exception is None


# ---- shut down, link lost and back


def test_shutdown_twice_then_sending_and_receiving_refuse(sim):
    bus = can.Bus(interface="velk", channel=sim.address, timeout=2)
    assert bus.state is can.BusState.ACTIVE and "velk bridge" in bus.channel_info
    bus.shutdown()
    bus.shutdown()
    assert bus.state is can.BusState.ERROR
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(can.Message(arbitration_id=0x201, data=[1], **STD))
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.recv(0)
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.set_filters(None)
    # What it opened it closed: another opens in the process.
    with Bridge(sim.address, timeout=2) as bridge:
        assert bridge.firmware


def test_a_notifier_keeps_running_while_the_link_is_made_again_and_frames_resume():
    sim = Simulator(_free_loopback(), ["--nodes", "1", "--pdo", "0x181:8:20"])
    try:
        bus = can.Bus(interface="velk", channel=sim.address, timeout=1, can_filters=[{"can_id": 0x181, "can_mask": 0x7FF}])
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [reader], timeout=0.2)
        try:
            assert reader.get_message(5) is not None
            sim.stop()
            assert wait_for(lambda: bus.state is can.BusState.ERROR, 10)
            with pytest.raises(can.CanOperationError, match="sending 0x201"):
                bus.send(can.Message(arbitration_id=0x201, data=[1], **STD))
            while reader.get_message(0) is not None:
                pass
            sim.start()
            assert wait_for(lambda: bus.state is can.BusState.ACTIVE, 20)
            back = reader.get_message(10)
            assert back is not None and back.arbitration_id == 0x181
            assert notifier.exception is None
        finally:
            notifier.stop()
            bus.shutdown()
    finally:
        sim.stop()


def test_without_reconnecting_a_lost_link_ends_receiving_in_words():
    sim = Simulator(_free_loopback(), ["--nodes", "1", "--pdo", "0x181:8:20"])
    try:
        with can.Bus(interface="velk", channel=sim.address, timeout=1, reconnect=False) as bus:
            assert bus.recv(5) is not None
            sim.stop()
            with pytest.raises(can.CanOperationError, match="lost and is not made again"):
                # What came before the loss is handed on first; bounded by
                # frames, not by time.
                for _ in range(10_000):
                    bus.recv(1)
    finally:
        sim.stop()


# ---- opening: its own Bridge, or the program's


def test_the_shared_form_leaves_the_bridge_and_its_other_subscriptions_alone(sim):
    with Bridge(sim.address, timeout=2) as bridge:
        kept = bridge.subscribe(0x182)
        bus = can.Bus(interface="velk", channel=sim.address, bridge=bridge, can_filters=[{"can_id": 0x181, "can_mask": 0x7FF}])
        assert "a Bridge of the program's" in bus.channel_info
        assert _forwarded(sim) == [0x181, 0x182]
        bus.send(can.Message(arbitration_id=0x182, is_remote_frame=True, dlc=2, **STD))
        assert kept.get(5).data == b"\xaa\xbb"
        # The bus's filter lets 0x182 through neither from the bridge nor from python-can.
        assert bus.recv(0.5) is None
        bus.set_filters([{"can_id": 0x183, "can_mask": 0x7FF}])
        assert _forwarded(sim) == [0x182, 0x183]
        bus.shutdown()
        assert _forwarded(sim) == [0x182]
        assert bridge.firmware and bridge.is_open
        kept.close()
        # A bus on a Bridge its owner closes stops in words.
        other = VelkBus(bridge=bridge)
    with pytest.raises(can.CanOperationError, match="was closed"):
        other.recv(5)
    other.shutdown()


def test_a_second_link_in_the_process_is_refused_with_the_way_out(sim):
    with Bridge(sim.address, timeout=2):
        with pytest.raises(can.CanInitializationError, match="bridge="):
            can.Bus(interface="velk", channel=sim.address, timeout=2)


def test_no_bridge_there_is_an_initialisation_error():
    with pytest.raises(can.CanInitializationError, match="opening the bridge at"):
        can.Bus(interface="velk", channel=_free_loopback(), timeout=1)


BAD_OPENINGS = {
    "no channel": (dict(), ValueError, "the bridge's address"),
    "channel a number": (dict(channel=5), TypeError, "address as text"),
    "bridge not a Bridge": (dict(channel="127.0.0.1", bridge="127.0.0.1"), TypeError, "a velkcanopen.Bridge"),
    "bridge not open": (lambda: dict(bridge=Bridge("127.0.0.1")), can.CanInitializationError, "not open"),
    "filters it cannot read": (dict(channel="127.0.0.1", can_filters=[{"can_id": 1}]), ValueError, "has no can_mask"),
    "FD asked": (dict(channel="127.0.0.1", fd=True), ValueError, "classic CAN"),
    "own messages asked": (dict(channel="127.0.0.1", receive_own_messages=True), ValueError, "does not hand back"),
    "timeout too short": (dict(channel="127.0.0.1", timeout=0.1), ValueError, "timeout"),
    "no such host": (dict(channel="no-such-host.invalid"), ValueError, "resolves"),
    "a label too long for a host name": (dict(channel="a" * 100), ValueError, "nor a host name that resolves"),
    "a NUL in it": (dict(channel="127.0.0.1\0"), ValueError, "nor a host name"),
}


@pytest.mark.parametrize("arguments, error, words", BAD_OPENINGS.values(), ids=BAD_OPENINGS.keys())
def test_what_cannot_open_a_bus_is_refused_in_words(arguments, error, words):
    if callable(arguments):
        arguments = arguments()
    with pytest.raises(error, match=words):
        VelkBus(**arguments)


def test_options_of_other_interfaces_open_the_bus_and_say_they_are_ignored(sim, caplog):
    # can.logger adds single_handle to every bus; a configuration file may give a bit rate.
    with can.Bus(interface="velk", channel=sim.address, timeout=2, bitrate=500000, single_handle=True, app_name="x") as bus:
        assert bus.state is can.BusState.ACTIVE
    warned = [record.getMessage() for record in caplog.records if record.name == "velkcanopen.pycan"]
    assert len(warned) == 2
    assert "bitrate ignored: the bridge runs at the rate of its CAN configuration" in warned[0]
    assert "option app_name='x' ignored" in warned[1]


def test_the_given_bridge_must_be_the_channel_named(bridge):
    with pytest.raises(ValueError, match="is not"):
        VelkBus(channel="127.0.0.1", bridge=bridge)
    assert bridge.is_open


def test_nothing_is_detected_so_that_detection_sends_nothing():
    assert can.detect_available_configs("velk") == []


def test_only_the_active_state_can_be_asked_for(bus):
    bus.state = can.BusState.ACTIVE
    with pytest.raises(can.CanOperationError, match="actively only"):
        bus.state = can.BusState.PASSIVE


# ---- python-can's tools


def test_can_logger_writes_a_log_that_can_read_back(tmp_path):
    sim = Simulator(_free_loopback(), ["--nodes", "2", "--pdo", "0x181:8:0"])
    path = tmp_path / "bus.log"
    logger = subprocess.Popen(
        [sys.executable, "-m", "can.logger", "-i", "velk", "-c", sim.address, "-f", str(path), "--filter", "181:7FF"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env={**_child_environment(), "PYTHONFAULTHANDLER": "1"},
        # Python takes Ctrl-C only where it was not ignored when it started,
        # and the background jobs of a shell start with it ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert logger.stdout is not None
        lines = []
        for line in logger.stdout:
            lines.append(line)
            if line.startswith("Can Logger") or len(lines) > 50:
                break
        assert any(line.startswith("Connected to VelkBus: velk bridge") for line in lines), "".join(lines)
        assert "burst done" in sim.command("burst 0x181 100")
        # Ample time for 100 frames; the logger writes its file as it ends.
        time.sleep(3)
        logger.send_signal(signal.SIGINT)
        # Read while it ends: a full pipe would hold it up.
        try:
            said, _ = logger.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            # Every thread's stack, for what held it up.
            logger.send_signal(signal.SIGABRT)
            try:
                said, _ = logger.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                logger.kill()
                said, _ = logger.communicate()
            pytest.fail("can.logger did not end within 30 s of Ctrl-C; it said:\n" + "".join(lines) + said)
        assert logger.returncode == 0, said
    finally:
        if logger.poll() is None:
            logger.kill()
            logger.wait()
        sim.stop()
    frames = list(can.LogReader(str(path)))
    assert [(f.arbitration_id, f.is_extended_id, f.dlc) for f in frames] == [(0x181, False, 8)] * 100
    counters = [int.from_bytes(f.data[:4], "big") for f in frames]
    assert counters == list(range(counters[0], counters[0] + 100))
    assert [f.timestamp for f in frames] == sorted(f.timestamp for f in frames)


def test_can_player_puts_a_logs_frames_on_the_bus(tmp_path, sim):
    path = tmp_path / "replay.log"
    path.write_text("(0.000000) vcan0 201#1122\n(0.010000) vcan0 182#R2\n(0.020000) vcan0 301#\n(0.030000) vcan0 7FF#0102030405060708\n")
    done = subprocess.run(
        [sys.executable, "-m", "can.player", "-i", "velk", "-c", sim.address, str(path)],
        capture_output=True,
        text=True,
        env=_child_environment(),
        timeout=60,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert Log(sim).sent() == [
        "PDO 0x201 [2] 11 22",
        "remote request for PDO 0x182 [2]",
        "PDO 0x301 [0] ",
        "PDO 0x7FF [8] 01 02 03 04 05 06 07 08",
    ]


# ---- a node driven by raw frames, the simulated bus's nodes answering

def _raw_sdo(bus, node: int, request: bytes) -> bytes:
    bus.send(can.Message(arbitration_id=0x600 + node, data=request, **STD))
    answer = bus.recv(5)
    assert answer is not None and answer.arbitration_id == 0x580 + node, answer
    return bytes(answer.data)


def test_an_sdo_upload_by_raw_frames_reads_what_the_bridges_sdo_reads(bridge):
    expected = bridge.node(1).sdo.upload(0x1018, 1)
    with VelkBus(bridge=bridge, can_filters=[{"can_id": 0x581, "can_mask": 0x7FF}]) as bus:
        answer = _raw_sdo(bus, 1, bytes([0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0]))
    # An expedited answer of 4 bytes, for 0x1018:1.
    assert answer[:4] == bytes([0x43, 0x18, 0x10, 0x01])
    assert answer[4:] == expected


def test_a_heartbeat_comes_on_0x701_once_0x1017_is_written_by_raw_frames(bridge):
    filters = [{"can_id": 0x581, "can_mask": 0x7FF}]
    with VelkBus(bridge=bridge, can_filters=filters) as bus:
        # 0x1017 (u16) = 100 ms, expedited with its size.
        assert _raw_sdo(bus, 1, bytes([0x2B, 0x17, 0x10, 0x00, 100, 0, 0, 0]))[:4] == bytes([0x60, 0x17, 0x10, 0x00])
        bus.set_filters([{"can_id": 0x701, "can_mask": 0x7FF}])
        beats = [bus.recv(5) for _ in range(3)]
    # The raw write reached the node's dictionary, as the bridge's SDO reads it.
    assert bridge.node(1).sdo.upload(0x1017, 0) == bytes([100, 0])
    assert all(beat is not None and beat.arbitration_id == 0x701 and beat.dlc == 1 for beat in beats), beats
    # Pre-operational, as the node has not been started.
    assert [bytes(beat.data) for beat in beats] == [b"\x7f"] * 3
    assert beats[0].timestamp < beats[1].timestamp < beats[2].timestamp


def test_an_nmt_start_by_frame_makes_the_node_operational(bridge):
    node = bridge.node(2)
    assert node.nmt.state != "OPERATIONAL"
    with VelkBus(bridge=bridge, can_filters=[{"can_id": 0x182, "can_mask": 0x7FF}]) as bus:
        bus.send(can.Message(arbitration_id=0x000, data=[0x01, 2], **STD))
        assert wait_for(lambda: node.nmt.state == "OPERATIONAL", 10)


def test_node_guarding_answers_a_remote_frame_with_the_state_and_a_toggling_bit(simulator):
    with can.Bus(interface="velk", channel=simulator.address, timeout=2, can_filters=[{"can_id": 0x703, "can_mask": 0x7FF}]) as bus:
        answers = []
        for command in (None, None, 0x01, None):
            if command is not None:
                bus.send(can.Message(arbitration_id=0x000, data=[command, 3], **STD))
            bus.send(can.Message(arbitration_id=0x703, is_remote_frame=True, dlc=1, **STD))
            answer = bus.recv(5)
            assert answer is not None and (answer.arbitration_id, answer.is_remote_frame, answer.dlc) == (0x703, False, 1)
            answers.append(answer.data[0])
    # Pre-operational twice, then operational, the top bit toggling.
    assert answers == [0x7F, 0xFF, 0x05, 0x85]
