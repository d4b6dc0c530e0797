# SPDX-License-Identifier: MIT
"""PDOs and events as they come from velkbridge, through the dispatcher."""

import threading

import pytest

import velkcanopen
from conftest import wait_for
from velkcanopen import BridgeEvent, Emergency, NodeEvent


def test_a_subscription_sees_every_pdo_of_a_burst_in_order(bridge, simulator):
    with bridge.subscribe(0x181, timeout=5) as pdos:
        simulator.command("burst 0x181 20000")
        counters = []
        for pdo in pdos:
            assert pdo.cob_id == 0x181 and len(pdo.data) == 8 and not pdo.remote
            # The producer's frame counter, and its complement.
            counter = int.from_bytes(pdo.data[:4], "big")
            assert int.from_bytes(pdo.data[4:], "big") == counter ^ 0xFFFFFFFF
            counters.append(counter)
            if len(counters) == 20000:
                break
    assert counters == list(range(counters[0], counters[0] + 20000))
    assert not bridge.pdo_overflowed
    assert pdos.lost == 0


def test_pdos_carry_a_receive_timestamp_in_order(bridge, simulator):
    import time

    before = time.time()
    with bridge.subscribe(0x181, timeout=5) as pdos:
        simulator.command("burst 0x181 3")
        stamps = [next(pdos).timestamp for _ in range(3)]
    assert before <= stamps[0] <= stamps[1] <= stamps[2] <= time.time()


def test_subscriptions_get_only_their_cob_ids_and_closing_one_keeps_the_other(bridge, simulator):
    first = bridge.subscribe(0x181, timeout=2)
    second = bridge.subscribe(0x182, timeout=2)
    simulator.command("burst 0x181 2")
    simulator.command("burst 0x182 1")
    assert [p.cob_id for p in (next(first), next(first))] == [0x181, 0x181]
    assert next(second).data == b"\xAA\xBB"
    first.close()
    # The bridge forgets all registrations at once: the other's is made again.
    simulator.command("burst 0x182 1")
    assert next(second).cob_id == 0x182
    second.close()
    assert "forwarded:\n" in simulator.command("status")


def test_a_remote_request_is_answered_by_the_producer(bridge):
    with bridge.subscribe(0x182, timeout=5) as pdos:
        bridge.request_pdo(0x182, 2)
        assert next(pdos).data == b"\xAA\xBB"


def test_a_transmitted_pdo_reaches_the_bus(bridge, simulator):
    bridge.transmit_pdo(0x201, b"\x01\x02\x03")
    assert "transmitted: 1 PDOs" in simulator.command("status")


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda b: b.transmit_pdo(0x201, bytes(9)), "at most 8"),
        (lambda b: b.transmit_pdo(0x10000, b""), "16 bits"),
        (lambda b: b.request_pdo(0x181, 9), "0..8"),
        (lambda b: b.subscribe(), "at least one"),
    ],
)
def test_pdo_arguments_out_of_range_are_refused_in_words(bridge, call, words):
    with pytest.raises(ValueError, match=words):
        call(bridge)


def test_events_come_in_order_with_their_meaning(bridge, simulator):
    with bridge.events(timeout=5) as events:
        simulator.command("emcy 5 0x8130 0x11 0102030405")
        simulator.command("node-event 3")
        simulator.command("bridge-event 1")
        got = [next(events) for _ in range(3)]
    emergency, node, bridge_event = got
    assert isinstance(emergency, Emergency)
    assert (emergency.node, emergency.code, emergency.register, emergency.data) == (5, 0x8130, 0x11, b"\1\2\3\4\5")
    assert emergency.meaning == "Life guard error or heartbeat error"
    assert isinstance(node, NodeEvent) and node.node == 3
    assert isinstance(bridge_event, BridgeEvent) and bridge_event.code == 1


def test_a_dispatcher_callback_may_run_commands(bridge, simulator):
    seen = []
    done = threading.Event()

    @bridge.on_emergency
    def on_emergency(emergency):
        # A command from a callback would wait for ever on the library's
        # receive thread; on the dispatcher it is answered.
        seen.append((emergency.code, bridge.firmware, bridge.node(5).nmt.state, threading.current_thread().name))
        done.set()

    simulator.command("emcy 5 0x4210 0x08")
    assert done.wait(5)
    assert seen == [(0x4210, (1, 0), "PRE-OPERATIONAL", "velkcanopen dispatcher")]


def test_a_handler_that_raises_does_not_stop_the_others(bridge, simulator, caplog):
    calls = []
    bridge.on_node_event(lambda e: 1 / 0)
    bridge.on_node_event(lambda e: calls.append(e.node))
    simulator.command("node-event 2")
    simulator.command("node-event 3")
    assert wait_for(lambda: calls == [2, 3])
    assert "a handler raised" in caplog.text


def test_on_pdo_filters_by_cob_id(bridge, simulator):
    got = []
    bridge.on_pdo(lambda p: got.append(p.cob_id), 0x182)
    with bridge.subscribe(0x181, 0x182):
        simulator.command("burst 0x181 3")
        simulator.command("burst 0x182 2")
        assert wait_for(lambda: len(got) == 2)
    assert got == [0x182, 0x182]


def test_streams_end_when_the_bridge_closes(simulator):
    bridge = velkcanopen.Bridge(simulator.address, timeout=2).open()
    events = bridge.events()
    ended = threading.Event()
    threading.Thread(target=lambda: (list(events), ended.set()), daemon=True).start()
    bridge.close()
    assert ended.wait(5)


def test_a_quiet_link_is_reported_as_silence(simulator):
    with velkcanopen.Bridge(simulator.address, timeout=1) as bridge:
        with bridge.events(timeout=5) as events:
            event = next(events)
    assert isinstance(event, velkcanopen.Silence)
