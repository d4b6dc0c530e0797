# SPDX-License-Identifier: MIT
"""velkcanopen.Network: a network brought up from its description and
watched, against velkbridge. Node 1 is the built-in device (not the one
three_nodes.json expects), node 2 serves io_node.dcf (already configured)
and node 3 io_node.eds (as delivered); the simulator logs every request, so
that a test sees what went on the bus. Waits are bounded by generous
limits, never by a tight time."""

from __future__ import annotations

import json
import logging
import re
import subprocess
import sys
import threading
from typing import Any, Callable, Iterator, List

import pytest

from conftest import LIBRARY, REPO, VELKCAN, Simulator, _free_loopback, _require, wait_for

import velkcanopen
from velkcanopen import supervision as sv
from velkcanopen.network_description import (
    DescriptionError,
    network_description,
    parse_network_description,
    read_network_description,
)

NETWORK = REPO / "tests" / "data" / "network"
# Past anything a loaded machine (or Wine, or a sanitizer) delays a frame by.
WAIT = 20.0


# What node 3, as delivered, is written to: its DCF without the store
# command, the date and time last, then the description's heartbeat.
NODE_3_CONFIGURED = [
    "3 0x1017:0 2 bytes",
    "3 0x2000:0 2 bytes",
    "3 0x2001:0 2 bytes",
    "3 0x1020:1 4 bytes",
    "3 0x1020:2 4 bytes",
    "3 0x1017:0 2 bytes",
]


class Rig:
    def __init__(self, simulator: Simulator, bridge: velkcanopen.Bridge) -> None:
        self.simulator = simulator
        self.bridge = bridge

    def writes(self) -> List[str]:
        """The SDO writes the simulator logged since the last call: "3
        0x2000:0 2 bytes", up to an answer that says it took everything
        sent before."""
        self.bridge.firmware
        seen: List[str] = []
        while True:
            line = self.simulator._line(10)
            assert line, f"the simulator's log stopped; so far: {seen}"
            if "firmware version asked" in line:
                return seen
            found = re.search(r"SDO write to node (\d+) 0x(..) (..)/(\d+): (\d+) bytes", line)
            if found:
                node, high, low, sub, size = found.groups()
                seen.append(f"{node} 0x{high}{low}:{sub} {size} bytes")


@pytest.fixture
def rig() -> Iterator[Rig]:
    _require(LIBRARY)
    simulator = Simulator(
        _free_loopback(),
        ["--verbose", "--nodes", "1,2,3", "--eds", f"2:{NETWORK / 'io_node.dcf'}", "--eds", f"3:{NETWORK / 'io_node.eds'}"],
    )
    try:
        with velkcanopen.Bridge(simulator.address, timeout=2.0) as bridge:
            found = Rig(simulator, bridge)
            found.writes()  # the connection's own
            yield found
    finally:
        simulator.stop()


def next_event(events: velkcanopen.NetworkEventStream, test: Callable[[Any], bool]) -> Any:
    """The first event that passes `test`; the stream ends after WAIT
    seconds without one."""
    seen: List[str] = []
    for event in events:
        if test(event):
            return event
        seen.append(event.words)
    raise AssertionError(f"no such event; came instead: {seen}")


def watched_state(events: velkcanopen.NetworkEventStream, *nodes: int) -> None:
    """Until supervision has heard each of `nodes` tell its state."""
    waiting = set(nodes)
    while waiting:
        waiting.discard(next_event(events, lambda e: e.kind == "state" and e.node in waiting).node)


# ---- bring-up ----------------------------------------------------------------------


def test_three_nodes_are_checked_skipped_configured_and_started(rig):
    report = velkcanopen.Network(rig.bridge, NETWORK / "three_nodes.json").up()
    assert report.ok and not report.dry_run
    wrong, skipped, configured = report.nodes
    # Node 1 is optional: its wrong identity stops it alone, in words.
    assert (wrong.node, wrong.mandatory, wrong.found) == (1, False, "present")
    assert wrong.identity_mismatch == ["vendor 0x000005A7, expected 0x00000123"]
    assert wrong.failure == "identity: vendor 0x000005A7, expected 0x00000123"
    assert wrong.identity["serial"] == 0x10000001 and not wrong.started and not wrong.writes
    assert skipped.configuration == "skipped"
    assert skipped.why == "its 0x1020 holds the DCF's configuration date and time (date 0x00003A4F, time 0x02FAF080)"
    assert (skipped.heartbeat, skipped.started, skipped.failure) == ("set to 200 ms", True, None)
    assert configured.configuration == "configured" and configured.dcf_writes == 5
    assert configured.why == "its configuration date (0x1020) is 0x00000000, the DCF's 0x00003A4F"
    # Its DCF without the store command, the date and time last, then the
    # description's heartbeat.
    assert [str(w) for w in configured.writes] == [
        "0x1017:00 = F4 01  (Producer heartbeat time)",
        "0x2000:00 = FA 00  (Output gain)",
        "0x2001:00 = EC FF  (Output offset)",
        "0x1020:01 = 4F 3A 00 00  (Verify configuration.Configuration date)",
        "0x1020:02 = 80 F0 FA 02  (Verify configuration.Configuration time)",
        "0x1017:00 = C8 00  (producer heartbeat time)",
    ]
    # What the nodes saw is what the report says.
    assert rig.writes() == ["2 0x1017:0 2 bytes", *NODE_3_CONFIGURED]
    assert rig.bridge.node(3).sdo.upload(0x2001, 0) == b"\xec\xff"
    assert [rig.bridge.node(n).nmt.state for n in (1, 2, 3)] == ["PRE-OPERATIONAL", "OPERATIONAL", "OPERATIONAL"]
    record = json.loads(json.dumps(report.as_dict()))
    assert record["nodes"][2]["writes"][1] == {"index": 0x2000, "sub": 0, "data": "FA 00", "step": "Output gain", "ok": True}
    assert record["nodes"][0]["error"] == wrong.failure and "error" not in record
    assert "node 1 (optional): found (present), vendor 0x000005A7, product 0x00001001" in report.lines()[0]
    assert report.lines()[-1].startswith("network up: 2 of 3 nodes started in ")


def test_a_mandatory_node_missing_fails_the_whole_bring_up_in_words(rig):
    network = velkcanopen.Network(rig.bridge, NETWORK / "missing_node.json")
    with pytest.raises(velkcanopen.BringUpError) as failed:
        network.up()
    assert str(failed.value).endswith(
        "missing_node.json: network up failed: node 9 (mandatory): not found: no boot-up, heartbeat or presence "
        "within 1 s"
    )
    report = failed.value.report
    assert not report.ok and report.node(9).found is None and report.node(9).tries == 1
    # Node 2 is as its DCF has it, but a network without a mandatory node is not started.
    assert report.node(2).configuration == "skipped" and not report.node(2).started
    assert rig.bridge.node(2).nmt.state == "PRE-OPERATIONAL"
    # Without check, the report says the same.
    assert network.up(check=False).failure == report.failure


def test_a_refused_write_carries_its_abort_code_and_leaves_the_date_unwritten(rig):
    description = {"bootTimeout": 1, "nodes": [{"id": 3, "dcf": str(NETWORK / "io_node_limit.dcf"), "mandatory": False}]}
    report = velkcanopen.Network(rig.bridge, description).up()
    node = report.node(3)
    assert node.configuration == "failed" and not node.started
    refusal = next(r for r in node.refusals if r.abort_code is not None)
    assert refusal.step == "SDO write of 0x2002:00 (Output limit)"
    assert (refusal.abort_code, refusal.meaning) == (0x06020000, "Object does not exist in the object dictionary")
    assert "0x06020000 (Object does not exist in the object dictionary)" in refusal.why
    assert not [w for w in node.writes if w.index == 0x1020]
    assert "its configuration date and time are not written" in (node.failure or "")


def test_a_stored_configuration_outlives_a_power_cycle(rig):
    description = {"store": True, "nodes": [{"id": 3, "dcf": str(NETWORK / "io_node.dcf"), "heartbeatMs": 300}]}
    with velkcanopen.Network(rig.bridge, description) as network:
        node = network.up().node(3)
        assert node.stored and node.started and str(node.writes[-1]) == "0x1010:01 = 73 61 76 65  (save all parameters)"
        events = network.events(timeout=WAIT)
        network.watch()
        watched_state(events, 3)
        rig.simulator.command("reboot 3")
        assert next_event(events, lambda e: e.kind == "boot-up").node == 3
    assert rig.bridge.node(3).sdo.upload(0x2000, 0) == b"\xfa\x00"
    assert rig.bridge.node(3).sdo.upload(0x1017, 0) == (300).to_bytes(2, "little")


def test_a_dry_run_says_what_it_would_write_and_sends_nothing(rig):
    report = velkcanopen.Network(rig.bridge, NETWORK / "three_nodes.json").up(dry_run=True)
    assert report.dry_run and report.ok
    assert "node 3: would write 0x2000:00 = FA 00  (Output gain)" in report.planned
    assert report.planned[-1] == "every node: would send NMT start"
    # It assumes the identity expected and a node not yet configured.
    assert report.node(1).identity == {"vendor": 0x123, "product": 0x1001}
    assert report.node(2).configuration == "configured"
    assert report.lines()[-2].startswith("dry run: nothing was read or sent")
    assert rig.writes() == []
    assert rig.bridge.node(2).nmt.state == "PRE-OPERATIONAL"


# ---- supervision -------------------------------------------------------------------


def test_a_silenced_heartbeat_is_lost_and_back_and_a_failing_handler_is_only_logged(rig, caplog):
    network = velkcanopen.Network(rig.bridge, {"nodes": [{"id": 2, "heartbeatMs": 100, "consumerMs": 1500}]})
    network.up()
    lost: List[Any] = []
    network.on_lost(lost.append)

    @network.on_event
    def broken(event: Any) -> None:
        raise RuntimeError("the handler's own fault")

    events = network.events(timeout=WAIT)
    with network.watch(), caplog.at_level(logging.ERROR, logger="velkcanopen"):
        watched_state(events, 2)
        rig.simulator.command("heartbeat 2 off")
        gone = next_event(events, lambda e: e.kind == "lost")
        assert gone.node == 2 and gone.source == "heartbeat" and gone.silent_ms >= 1500
        assert re.fullmatch(r"node 2 lost: no heartbeat for \d+ ms, consumer time 1500 ms", gone.words)
        assert network.health(2).health == "lost" and lost == [gone]
        rig.simulator.command("heartbeat 2 on")
        back = next_event(events, lambda e: e.kind == "back")
        assert back.as_dict()["kind"] == "back" and back.as_dict()["silentMs"] >= 1500
        figures = network.health(2)
        assert figures.health == "ok" and figures.heartbeats >= 2 and figures.consumer_ms == 1500
        assert set(figures.as_dict()) >= {"state", "source", "health", "lastHeardMs", "periodMeanMs", "sdoLastMs"}
        assert network.health()[2].node == 2
    assert "a network handler raised" in caplog.text and "the handler's own fault" in caplog.text
    assert not network.watching
    assert not [t for t in threading.enumerate() if t.name == "velkcanopen network watch"]
    assert events.get(0) is None  # the stream ended with the watch


def test_a_reboot_is_an_unexpected_boot_up_and_configured_again(rig):
    description = {
        "nodes": [
            {"id": 3, "dcf": str(NETWORK / "io_node.dcf"), "heartbeatMs": 200, "configureOnBoot": True},
            {"id": 2, "heartbeatMs": 200},
        ]
    }
    with velkcanopen.Network(rig.bridge, description) as network:
        network.up()
        events = network.events(timeout=WAIT)
        configured: List[Any] = []
        network.on_configured(configured.append)
        network.watch()
        watched_state(events, 2, 3)
        # Node 2 boots unexpectedly too, but its description does not ask.
        rig.simulator.command("reboot 2")
        boot = next_event(events, lambda e: e.kind == "boot-up")
        assert (boot.node, boot.boot, boot.words) == (2, "unexpected", "node 2 booted unexpectedly")
        rig.simulator.command("reboot 3")
        boot = next_event(events, lambda e: e.kind == "boot-up")
        assert (boot.node, boot.boot) == (3, "unexpected") and network.health(3).health == "unexpected boot"
        again = next_event(events, lambda e: e.kind == "configured")
        assert again.node == 3 and again.ok and again.dcf_writes == 5 and configured == [again]
        assert again.words.startswith("node 3 configured again after its unexpected boot-up: 5 values of its DCF")
        assert again.as_dict()["dcfWrites"] == 5
        assert [w.index for w in again.report.writes] == [0x1017, 0x2000, 0x2001, 0x1020, 0x1020, 0x1017]
        # It boots with its power-on values, and has the DCF's again.
        assert rig.bridge.node(3).sdo.upload(0x2000, 0) == b"\xfa\x00"
        assert rig.bridge.node(3).nmt.state == "OPERATIONAL"
    assert not network.watching


def test_guarding_finds_a_node_that_stops_answering(rig):
    # A wide life time (2 s) so that a busy machine's late answer is no loss.
    description = {"nodes": [{"id": 2, "heartbeatMs": 0, "guardTimeMs": 400, "lifeTimeFactor": 5}]}
    with velkcanopen.Network(rig.bridge, description) as network:
        network.up()
        events = network.events(timeout=WAIT)
        network.watch()
        watched_state(events, 2)
        assert network.health(2).source == "guarding" and network.health(2).consumer_ms == 2000
        rig.simulator.command("silence 2")
        gone = next_event(events, lambda e: e.kind == "lost")
        assert gone.source == "guarding" and gone.silent_ms >= 2000
        assert gone.words.startswith("node 2 lost: no answer to node guarding for ")
        rig.simulator.command("revive 2")
        assert next_event(events, lambda e: e.kind == "back").node == 2


def test_supervision_takes_guarding_answers_only_with_the_next_toggle_bit():
    # A clock of the test's own: no waiting.
    s = sv.Supervision(0.0)
    s.watch(sv.WatchSettings(4, guard_time_ms=100, life_time_factor=3), 0.0)
    assert s.due(0.0).guard == [4]
    s.frame(0x704, False, b"\x7f", 0.05)  # toggle 0: the first answer
    assert [e.words for e in s.due(0.1).events] == ["node 4 pre-operational (was unknown)"]
    # The same toggle again is an old answer: no proof of life.
    for t in (0.15, 0.2, 0.25):
        s.frame(0x704, False, b"\x7f", t)
    lost = s.due(0.35).events
    assert [e.kind for e in lost] == ["lost"] and lost[0].silent_ms == 300
    s.frame(0x704, False, b"\xff", 0.4)  # toggle 1: the one due
    assert [e.kind for e in s.due(0.4).events] == ["back"]


def test_a_guarded_nodes_loss_counts_from_its_last_answer():
    # A frame nobody asked for is heard, but is no answer: the loss and its
    # silence are from the last answer, as the words say.
    s = sv.Supervision(0.0)
    s.watch(sv.WatchSettings(9, guard_time_ms=100, life_time_factor=3), 0.0)
    s.due(0.0)
    s.frame(0x709, False, b"\x7f", 0.01)
    s.frame(0x709, False, b"\x7f", 0.15)
    for t in (0.1, 0.2, 0.3):
        assert [e.kind for e in s.due(t).events if e.kind == "lost"] == []
    lost = [e for e in s.due(0.31).events if e.kind == "lost"]
    assert len(lost) == 1 and lost[0].silent_ms == 300 and "for 300 ms" in lost[0].words


def test_supervision_tells_our_reset_from_an_unexpected_boot():
    s = sv.Supervision(0.0)
    s.watch(sv.WatchSettings(5, heartbeat_ms=100), 0.0)
    s.reset_by_us(5, 1.0)
    s.frame(0x705, False, b"\x00", 1.5)
    # A reset longer ago than the window is not what a boot-up answers.
    s.reset_by_us(5, 2.0)
    s.frame(0x705, False, b"\x00", 12.5)
    s.expect_boot(5)
    s.frame(0x705, False, b"\x00", 13.0)
    assert [e.boot for e in s.due(13.0).events] == ["after our reset", "unexpected", "expected"]


def test_supervision_falls_back_on_node_events_and_polls():
    s = sv.Supervision(0.0)
    s.watch(sv.WatchSettings(7), 0.0)  # no period known
    s.watch(sv.WatchSettings(8, heartbeat_ms=100), 0.0)  # whose frames the bridge does not forward
    said: List[str] = []

    def due(now: float) -> List[int]:
        done = s.due(now)
        said.extend(e.words for e in done.events)
        return done.poll

    assert due(0.0) == [7]
    s.polled(7, sv.PRESENCE_PRESENT, sv.STATE_OPERATIONAL, 0.01)
    assert due(0.15) == [8]
    s.polled(8, sv.PRESENCE_PRESENT, sv.STATE_PRE_OPERATIONAL, 0.16)
    # A node event while the node stayed present is a boot; absent, it is lost.
    s.node_event(7, 0.5)
    assert due(0.5) == [7]
    s.polled(7, sv.PRESENCE_PRESENT, sv.STATE_PRE_OPERATIONAL, 0.51)
    s.polled(8, sv.PRESENCE_ABSENT, sv.STATE_UNKNOWN, 0.6)
    due(0.6)
    assert said == [
        "node 7 operational (was unknown)",
        "node 8: no heartbeat frame arrived within 150 ms although the bridge finds the node; "
        "watched by node events and polls now",
        "node 8 pre-operational (was unknown)",
        "node 7 booted unexpectedly",
        "node 8 lost: the bridge reports it absent",
    ]
    assert (s.health(7, 0.6).health, s.health(8, 0.6).health) == ("unexpected boot", "lost")


# ---- descriptions ------------------------------------------------------------------


def test_the_fixture_reads_the_same_from_json_and_yaml():
    from_json = read_network_description(NETWORK / "three_nodes.json")
    assert from_json.boot_timeout == 2.0 and from_json.retries == 1 and from_json.start == "all"
    third = from_json.nodes[2]
    assert third.dcf == f"{NETWORK}/io_node.dcf" and third.identity.serial == 0x20000003
    assert third.configure_on_boot and third.heartbeat_ms == 200 and third.field == "nodes[2]"
    from_yaml = read_network_description(NETWORK / "three_nodes.yaml")
    assert from_yaml.nodes == from_json.nodes


def _laughs() -> str:
    # Aliases of aliases: a few lines that would expand to 10^9 values.
    text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
    for name in "bcdefghi":
        before = chr(ord(name) - 1)
        text += f"{name}: &{name} [" + ", ".join([f"*{before}"] * 10) + "]\n"
    return text


DESCRIPTION_REFUSALS = [
    ('{"nodes": [{"id": 300}]}', "json", "net.json: nodes[0].id: 300 is not 1..127"),
    ('{"nodes": [{"id": -4}]}', "json", "net.json: nodes[0].id: -4 is not 1..127"),
    ('{"nodes": [{"id": 2.5}]}', "json", "net.json: nodes[0].id: is the number 2.5, not a whole number"),
    ('{"nodes": [{"id": true}]}', "json", "net.json: nodes[0].id: is true, not a whole number"),
    ('{"nodes": [{"id": "two"}]}', "json", 'net.json: nodes[0].id: "two" is not a number'),
    ('{"nodes": [{"dcf": "a.dcf"}]}', "json", 'net.json: nodes[0]: has no "id"'),
    ('{"nodes": [{"id": 1}, {"id": 2}, {"id": 1}]}', "json", "net.json: nodes[2].id: node 1 is described twice (also nodes[0])"),
    (
        '{"nodes": [{"id": 1, "heartbeat": 100}]}',
        "json",
        "net.json: nodes[0].heartbeat: unknown field (known here: id, eds, dcf, identity, mandatory, heartbeatMs, ",
    ),
    ('{"nodes": [{"id": 1, "heartbeatMs": 200, "consumerMs": 200}]}', "json", "net.json: nodes[0].consumerMs: 200 is not above heartbeatMs 200"),
    (
        '{"nodes": [{"id": 1, "heartbeatMs": 0, "consumerMs": 300}]}',
        "json",
        "net.json: nodes[0].consumerMs: is given, but heartbeatMs 0 switches the heartbeat off",
    ),
    ('{"nodes": [{"id": 1, "guardTimeMs": 100}]}', "json", 'net.json: nodes[0]: gives only one of "guardTimeMs" and "lifeTimeFactor"'),
    ('{"nodes": [{"id": 1, "guardTimeMs": 100, "lifeTimeFactor": 256}]}', "json", "net.json: nodes[0].lifeTimeFactor: 256 is not 1..255"),
    ('{"nodes": [{"id": 1}], "bootTimeOut": 3}', "json", "net.json: bootTimeOut: unknown field"),
    ('{"nodes": [{"id": 1, "identity": {"vendor": "0x100000000"}}]}', "json", "net.json: nodes[0].identity.vendor: 0x100000000 is not 0x00000000..0xFFFFFFFF"),
    ('{"nodes": [{"id": 1, "identity": {"product": "0x12G"}}]}', "json", 'net.json: nodes[0].identity.product: "0x12G" is not a number (decimal, or hex with 0x)'),
    ('{"nodes": [{"id": 1, "identity": [1, 2]}]}', "json", "net.json: nodes[0].identity: is a list, not an object"),
    ('{"nodes": [{"id": 1, "mandatory": "yes"}]}', "json", 'net.json: nodes[0].mandatory: is the text "yes", not true or false'),
    ('{"nodes": [{"id": 1, "eds": "a.eds", "dcf": "a.dcf"}]}', "json", 'net.json: nodes[0]: gives both "eds" and "dcf"'),
    ('{"nodes": [{"id": 1, "dcf": ""}]}', "json", "net.json: nodes[0].dcf: is empty"),
    ('{"nodes": [{"id": 1}], "start": "first"}', "json", 'net.json: start: "first" is neither "all" (at once) nor "each" (one by one)'),
    ('{"nodes": [{"id": 1}], "bootTimeout": 0}', "json", "net.json: bootTimeout: 0 is not a time in seconds above 0"),
    ('{"nodes": [{"id": 1}], "retries": 1000}', "json", "net.json: retries: 1000 is not 0..100"),
    ('{"nodes": [{"id": 1}], "store": 1}', "json", "net.json: store: is the number 1, not true or false"),
    ('{"nodes": []}', "json", "net.json: nodes: is empty"),
    ('{"retries": 1}', "json", 'net.json: has no "nodes"'),
    ("[1, 2]", "json", "net.json: is a list, not an object of fields"),
    ('{"nodes": [{"id": 1, "id": 2}]}', "json", 'net.json: the field "id" is given twice'),
    ('{"nodes": [{"id": 1}], ', "json", "net.json: not JSON: parse error at line 1, column"),
    ('{"nodes": [{"id": 1}], "bootTimeout": NaN}', "json", "net.json: not JSON: NaN"),
    ("", "json", "net.json: not JSON"),
    (b"\xff\xfe{}", "json", "net.json: not JSON"),
    # Hostile: deep, long, large, many.
    ('{"nodes": [{"id": 1}], "x": ' + "[" * 100000 + "]" * 100000 + "}", "json", "net.json: nested deeper than 16 levels"),
    ('{"nodes": [{"id": 1}], "x": ' + "[" * 17 + "]" * 17 + "}", "json", "net.json: nested deeper than 16 levels"),
    ('{"nodes": [{"id": 1, "dcf": "' + "a" * 5000 + '"}]}', "json", "net.json: nodes[0].dcf: is 5000 characters long; at most 4096"),
    (" " * ((1 << 20) + 1), "json", "net.json: is longer than 1048576 bytes"),
    ('{"nodes": [' + ",".join(['{"id": 1}'] * 130) + "]}", "json", "net.json: nodes: has 130 nodes; a network has at most 127"),
    # YAML: quoted numbers stay text, as they would be in JSON.
    ("nodes:\n  - id: 300\n", "yaml", "net.yaml: nodes[0].id: 300 is not 1..127"),
    ("nodes:\n  - id: '1'\n    mandatory: 'true'\n", "yaml", 'net.yaml: nodes[0].mandatory: is the text "true", not true or false'),
    ("nodes:\n  - id: 1\n    mandatory: yes\n", "yaml", 'net.yaml: nodes[0].mandatory: is the text "yes", not true or false'),
    ("nodes:\n  - id: 1\n    dcf:\n", "yaml", "net.yaml: nodes[0].dcf: is empty, not text"),
    ("nodes:\n  - id: 1\nretries: 1\nretries: 2\n", "yaml", 'net.yaml: the field "retries" is given twice'),
    ("nodes:\n  - id: 1\n  - id: 1\n", "yaml", "net.yaml: nodes[1].id: node 1 is described twice"),
    ("nodes: [{id: 1}\n", "yaml", "net.yaml: not YAML: line "),
    ("just text\n", "yaml", 'net.yaml: is the text "just text", not an object of fields'),
    ("nodes:\n  - id: 1\nbootTimeout: 1.5.2\n", "yaml", 'net.yaml: bootTimeout: is the text "1.5.2", not a number'),
    ("? [1, 2]\n: 3\n", "yaml", "net.yaml: a field's name is not text"),
    ("nodes:\n  - {id: 1, guardTimeMs: 100, lifeTimeFactor: -1}\n", "yaml", "net.yaml: nodes[0].lifeTimeFactor: -1 is not 1..255"),
    (_laughs(), "yaml", "net.yaml: holds more than 20000 values"),
    ("[" * 50000 + "]" * 50000, "yaml", "net.yaml: nested deeper than 16 levels"),
]


@pytest.mark.parametrize("text, format, said", DESCRIPTION_REFUSALS)
def test_a_description_that_does_not_read_is_refused_in_words(text, format, said):
    with pytest.raises(DescriptionError) as refused:
        parse_network_description(text, format, f"net.{format}")
    assert str(refused.value).startswith(said)
    assert isinstance(refused.value, velkcanopen.VelkCANopenError) and isinstance(refused.value, ValueError)


def test_yaml_reads_hex_and_fractions_and_a_dict_is_checked_alike():
    guarded = parse_network_description(
        "nodes:\n  - {id: 4, identity: {vendor: 0x5A7}, guardTimeMs: 0x64, lifeTimeFactor: 2, consumerMs: 900}\n"
        "bootTimeout: 2.5\n",
        "yaml",
        "rig/net.yaml",
    )
    node = guarded.nodes[0]
    assert (node.identity.vendor, node.guard_time_ms, node.life_time_factor, node.consumer_ms) == (0x5A7, 100, 2, 900)
    assert guarded.boot_timeout == 2.5
    sheets = parse_network_description(
        '{"nodes": [{"id": 5, "eds": "sheets/a.eds"}, {"id": 6, "dcf": "/abs/b.dcf"}]}', "json", "rig/net.json"
    )
    assert (sheets.nodes[0].eds, sheets.nodes[1].dcf) == ("rig/sheets/a.eds", "/abs/b.dcf")
    with pytest.raises(DescriptionError, match=r"^the description: nodes\[0\]\.id: 300 is not 1\.\.127$"):
        network_description({"nodes": [{"id": 300}]})
    with pytest.raises(TypeError, match="the path of a JSON or YAML file, or a dict"):
        network_description(42)  # type: ignore[arg-type]


def test_a_file_that_is_no_description_says_why(tmp_path, monkeypatch):
    (tmp_path / "net.txt").write_text("{}")
    with pytest.raises(DescriptionError, match=r"net\.txt: a network description ends in \.json, \.yaml or \.yml"):
        read_network_description(tmp_path / "net.txt")
    with pytest.raises(DescriptionError, match=r"gone\.json: cannot be opened"):
        read_network_description(tmp_path / "gone.json")
    # Without PyYAML, a YAML description says what is missing.
    monkeypatch.setitem(sys.modules, "yaml", None)
    with pytest.raises(DescriptionError, match="YAML descriptions need PyYAML"):
        read_network_description(NETWORK / "three_nodes.yaml")


def test_an_emergency_counts_once_and_a_closed_bridge_ends_the_watch(rig):
    network = velkcanopen.Network(rig.bridge, {"nodes": [{"id": 2, "heartbeatMs": 200}]})
    network.up()
    events = network.events(timeout=WAIT)
    network.watch()
    watched_state(events, 2)
    # The bridge hands it on as the node's EMCY frame and as an event.
    rig.simulator.command("emcy 2 0x8130 0x11 0102030405")
    emergency = next_event(events, lambda e: e.kind == "emergency")
    assert (emergency.error_code, emergency.error_register, emergency.data) == (0x8130, 0x11, bytes([1, 2, 3, 4, 5]))
    assert emergency.words == "node 2 emergency 0x8130 (Life guard error or heartbeat error), register 0x11, data 01 02 03 04 05"
    assert emergency.as_dict()["data"] == "01 02 03 04 05"
    # Frames after it come after the event too: two more heartbeats, and
    # the other way of the emergency has been seen.
    beats = network.health(2).heartbeats
    assert wait_for(lambda: network.health(2).heartbeats >= beats + 2, WAIT)
    assert network.health(2).emergencies == 1
    rig.bridge.close()
    # Nothing more can come: the watch and its stream end.
    assert wait_for(lambda: not network.watching, WAIT)
    assert [e.kind for e in iter(lambda: events.get(WAIT), None) if e.kind == "emergency"] == []
    network.close()
    assert not [t for t in threading.enumerate() if t.name == "velkcanopen network watch"]


# ---- the same as velkcan ---------------------------------------------------------


def _velkcan(arguments: List[str], cwd: Any = None) -> "subprocess.CompletedProcess[str]":
    _require(VELKCAN)
    return subprocess.run([str(VELKCAN), *arguments], capture_output=True, text=True, errors="replace", cwd=cwd, timeout=60)


def _timeless(record: Any) -> Any:
    if isinstance(record, dict):
        return {k: _timeless(v) for k, v in record.items() if k != "tookMs"}
    if isinstance(record, list):
        return [_timeless(v) for v in record]
    return record


def test_a_refused_description_is_said_as_velkcan_says_it(tmp_path):
    # Each file goes to velkcan as it is; only what the JSON or YAML parser
    # itself says may differ.
    for text, format, _ in DESCRIPTION_REFUSALS:
        name = f"net.{format}"
        (tmp_path / name).write_bytes(text if isinstance(text, bytes) else text.encode())
        theirs = _velkcan(["network", "up", name, "--dry-run"], cwd=tmp_path)
        assert theirs.returncode == 1, theirs
        with pytest.raises(DescriptionError) as ours:
            parse_network_description(text, format, name)
        said = theirs.stderr.strip().removeprefix("velkcan: ")
        if re.match(r"net\.(json|yaml): not (JSON|YAML): ", said):
            assert str(ours.value).split(": ")[:2] == said.split(": ")[:2]
        else:
            assert str(ours.value) == said


@pytest.mark.parametrize("file", ["three_nodes.json", "missing_node.json"])
def test_a_dry_run_reports_as_velkcans(file):
    theirs = _velkcan(["--json", "network", "up", str(NETWORK / file), "--dry-run"])
    ours = velkcanopen.Network(object(), NETWORK / file).up(dry_run=True)  # type: ignore[arg-type]
    assert _timeless(json.loads(theirs.stdout)) == _timeless(json.loads(json.dumps(ours.as_dict())))
    text = _velkcan(["network", "up", str(NETWORK / file), "--dry-run"]).stdout.splitlines()
    assert [re.sub(r"\d+ ms", "N ms", line) for line in text] == [
        re.sub(r"\d+ ms", "N ms", line) for line in ours.planned + ours.lines()
    ]


def test_a_bring_up_reports_as_velkcans(rig):
    arguments = ["--nodes", "1,2,3", "--eds", f"2:{NETWORK / 'io_node.dcf'}", "--eds", f"3:{NETWORK / 'io_node.eds'}"]
    twin = Simulator(_free_loopback(), arguments)
    try:
        theirs = _velkcan(["--bridge", twin.address, "--json", "network", "up", str(NETWORK / "three_nodes.json")])
    finally:
        twin.stop()
    assert theirs.returncode == 0, theirs.stderr
    ours = velkcanopen.Network(rig.bridge, NETWORK / "three_nodes.json").up()
    assert _timeless(json.loads(theirs.stdout)) == _timeless(json.loads(json.dumps(ours.as_dict())))


def test_the_watchs_records_have_velkcans_fields(rig):
    twin = Simulator(_free_loopback(), ["--nodes", "2", "--eds", f"2:{NETWORK / 'io_node.dcf'}"])
    try:
        theirs = _velkcan(
            ["--bridge", twin.address, "--json", "network", "watch", "--nodes", "2", "--duration", "1.5", "--interval", "1"]
        )
    finally:
        twin.stop()
    records = [json.loads(line) for line in theirs.stdout.splitlines()]
    fields = {r["kind"]: list(r) for r in records}
    with velkcanopen.Network(rig.bridge, {"nodes": [{"id": 2}]}) as network:
        events = network.events(timeout=WAIT)
        network.watch()
        state = next_event(events, lambda e: e.kind == "state")
        assert network.notes == [r["words"] for r in records if r["kind"] == "note"]
        # The figures come at the end whatever happened; a state only once
        # a heartbeat came, which a loaded machine may hold up.
        assert list(state.as_dict()) == fields.get("state", list(state.as_dict()))
        assert list(network.health(2).as_dict()) == fields["figures"]
        assert network.health(2).source_words == records[-1]["sourceWords"] == "heartbeat, consumer time 750 ms"


def test_a_node_that_booted_again_is_configured_alone(rig):
    network = velkcanopen.Network(rig.bridge, NETWORK / "three_nodes.json")
    network.up()
    rig.simulator.command("reboot 3")
    assert wait_for(lambda: rig.bridge.node(3).nmt.state == "PRE-OPERATIONAL", WAIT)
    rig.writes()
    again = network.configure(3)
    assert (again.configuration, again.dcf_writes, again.started) == ("configured", 5, True)
    assert rig.writes() == NODE_3_CONFIGURED
    with pytest.raises(velkcanopen.BringUpError, match=r"node 1 \(optional\): identity: vendor 0x000005A7, expected"):
        network.configure(1)
    assert network.configure(1, check=False).identity_mismatch == ["vendor 0x000005A7, expected 0x00000123"]
    with pytest.raises(KeyError, match="node 5 is not in"):
        network.configure(5)


def test_what_waits_is_bounded_and_what_goes_is_counted(monkeypatch, caplog):
    from velkcanopen import network_master

    network = velkcanopen.Network(object(), {"nodes": [{"id": 4, "heartbeatMs": 100}]})  # type: ignore[arg-type]
    monkeypatch.setattr(network_master, "MAX_INBOX", 3)
    for n in range(5):
        network._take(velkcanopen.Pdo(0x704, bytes([5]), False, float(n)))
    assert [p.timestamp for p in network._inbox] == [2.0, 3.0, 4.0] and network.inbox_dropped == 2
    with caplog.at_level(logging.WARNING, logger="velkcanopen"):
        network._say_dropped(0)
        network._say_dropped(0)
    assert caplog.text.count("2 frames and events dropped, the watch fell behind") == 1
    stream = network.events(maxlen=2)
    for node in (1, 2, 3):
        network._deliver(sv.SupervisionEvent("back", node, 0.0, 0.0, "heartbeat", ""))
    assert [e.node for e in iter(lambda: stream.get(0), None)] == [2, 3] and stream.lost == 1
    # Supervision holds a bounded number of events between two looks.
    s = sv.Supervision(0.0)
    s.watch(sv.WatchSettings(4, heartbeat_ms=100), 0.0)
    for n in range(sv.MAX_EVENTS + 10):
        s.frame(0x704, False, bytes([0x05 if n % 2 else 0x04]), n * 0.05)
    # As many state changes and, at the end, the loss: the oldest 11 go.
    due = s.due(60.0)
    assert len(due.events) == sv.MAX_EVENTS and due.dropped == 11
    assert due.events[0].seconds == 11 * 0.05 and due.events[-1].kind == "lost"
