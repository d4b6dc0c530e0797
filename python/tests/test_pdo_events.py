# SPDX-License-Identifier: MIT
"""PDOs and events as they come from velkbridge, through the dispatcher."""

import asyncio
import collections
import gc
import threading
import weakref

import pytest

import velkcanopen
import velkcanopen.aio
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


# ---- Bad stream limits, and what no stream or handler may do to the dispatcher


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda b: b.events(maxlen=0), ValueError, "maxlen 0: a stream holds 1..10,000,000 items"),
        (lambda b: b.subscribe(0x181, maxlen=0), ValueError, "maxlen 0: a stream holds 1"),
        (lambda b: b.subscribe(0x181, maxlen=-5), ValueError, "maxlen -5"),
        (lambda b: b.events(maxlen=10_000_001), ValueError, "maxlen 10000001"),
        (lambda b: b.events(maxlen="10"), TypeError, "maxlen '10': a whole number"),
        (lambda b: b.subscribe(0x181, maxlen=True), TypeError, "maxlen True"),
        (lambda b: b.subscribe(0x181, maxlen=2.5), TypeError, "maxlen 2.5"),
        (lambda b: b.events(timeout=-1), ValueError, "timeout -1: 0..86400 seconds"),
        (lambda b: b.subscribe(0x181, timeout="2"), TypeError, "timeout '2': seconds as a number"),
        (lambda b: b.events(timeout=float("nan")), ValueError, "timeout nan"),
    ],
)
def test_stream_limits_out_of_range_are_refused_before_anything_is_registered(bridge, simulator, make, error, words):
    with pytest.raises(error, match=words):
        make(bridge)
    assert "forwarded:\n" in simulator.command("status")


def _still_delivers(bridge, simulator):
    with bridge.subscribe(0x182, timeout=5) as pdos:
        simulator.command("burst 0x182 1")
        return next(pdos).data == b"\xAA\xBB"


def test_a_stream_whose_event_loop_ended_is_closed_and_the_dispatcher_carries_on(bridge, simulator, caplog):
    kept = []

    async def main():
        # Left open when the loop ends: what comes next cannot reach it.
        kept.append(velkcanopen.aio.Stream(bridge.subscribe(0x181), None))

    asyncio.run(main())
    simulator.command("burst 0x181 3")
    assert wait_for(lambda: "could not take what came" in caplog.text, 20)
    assert _still_delivers(bridge, simulator)
    assert kept[0]._stream._closed


def test_a_stream_that_raises_on_every_item_does_not_stop_the_others(bridge, simulator, caplog):
    def refuse(item):
        raise MemoryError("no room") if item is not None else None

    broken = bridge.subscribe(0x181)
    broken.forward = refuse
    events = bridge.events(timeout=5)
    simulator.command("burst 0x181 5")
    simulator.command("node-event 4")
    assert next(events).node == 4
    assert _still_delivers(bridge, simulator)
    assert "could not take what came" in caplog.text


# ---- Streams the program dropped are released


def _abandon_in_a_loop(bridge):
    for _ in bridge.subscribe(0x181, 0x182, timeout=5):
        break


def _abandon_after_get(bridge):
    bridge.subscribe(0x181, 0x182).get(5)


def _abandon_an_asyncio_stream(bridge):
    async def main():
        # Stream and subscription hold each other: only the collector frees them.
        stream = velkcanopen.aio.Stream(bridge.subscribe(0x181, 0x182), 5)
        await stream.__anext__()

    asyncio.run(main())


def _abandon_an_asyncio_stream_that_failed(bridge):
    kept = []

    async def main():
        kept.append(velkcanopen.aio.Stream(bridge.subscribe(0x181, 0x182), 5))

    asyncio.run(main())
    # The dispatcher finds the loop gone and closes the stream; the record it
    # logs must not keep the stream alive.
    assert wait_for(lambda: kept[0]._stream._closed, 20)
    kept.clear()


@pytest.mark.parametrize(
    "abandon",
    [_abandon_in_a_loop, _abandon_after_get, _abandon_an_asyncio_stream, _abandon_an_asyncio_stream_that_failed],
)
def test_an_abandoned_subscription_is_no_longer_forwarded_or_queued(bridge, simulator, abandon):
    seen = []
    created = []
    original = velkcanopen.Subscription.__init__

    def track(self, *args, **kwargs):
        original(self, *args, **kwargs)
        created.append(weakref.ref(self))

    velkcanopen.Subscription.__init__ = track
    try:
        bridge.on_pdo(seen.append)
        simulator.command("pdo 0x181:8:1")  # one a millisecond, so that the first comes
        abandon(bridge)
    finally:
        velkcanopen.Subscription.__init__ = original
    # The dispatcher may hold it for the moment it hands it a batch.
    assert created and wait_for(lambda: gc.collect() >= 0 and created[0]() is None, 20)
    assert wait_for(lambda: "forwarded:\n" in simulator.command("status"), 20)
    # What was already on its way is handed on; then nothing.
    quiet = len(seen)
    assert not wait_for(lambda: len(seen) > quiet + 50, 0.5)


def test_an_abandoned_event_stream_is_released(bridge, simulator):
    stream = bridge.events()
    gone = weakref.ref(stream)
    del stream
    assert wait_for(lambda: gc.collect() >= 0 and gone() is None, 20)
    simulator.command("node-event 2")
    with bridge.events(timeout=5) as events:
        simulator.command("node-event 3")
        assert next(events).node == 3


def test_a_closed_subscription_takes_nothing_more(bridge, simulator):
    pdos = bridge.subscribe(0x181, timeout=0.2)
    pdos.close()
    pdos._put_many([object()])
    assert pdos.get(0) is None and list(pdos) == []


# ---- Nothing of Python on the library's receive thread


def test_no_callback_is_registered_and_pdos_come_in_batches(simulator, monkeypatch):
    library = velkcanopen._library.library()
    registered, calls = [], collections.Counter()

    def counting(name):
        function = getattr(library, name)

        def call(*args):
            calls[name] += 1
            if name == "CAN_RegisterEvents":
                registered.append(tuple(bool(a) for a in args))
            return function(*args)

        monkeypatch.setattr(library, name, call)

    for name in ("CAN_RegisterEvents", "CAN_GetPDO", "CAN_GetPDOs"):
        counting(name)
    with velkcanopen.Bridge(simulator.address, timeout=2) as bridge:
        assert bridge.firmware
        with bridge.subscribe(0x181, timeout=5) as pdos:
            simulator.command("burst 0x181 20000")
            got = [p for _, p in zip(range(20000), pdos)]
    assert len(got) == 20000
    assert registered and all(not any(r) for r in registered), registered
    assert calls["CAN_GetPDO"] == 0
    assert calls["CAN_GetPDOs"] < 20000 / 4, calls


@pytest.mark.parametrize("maxlen, batches, kept, lost", [(3, [5], [2, 3, 4], 2), (3, [2, 2], [1, 2, 3], 1), (1, [4, 1], [4], 4)])
def test_a_full_stream_keeps_the_newest_and_counts_the_others(bridge, maxlen, batches, kept, lost):
    stream = bridge.events(maxlen=maxlen)
    n = 0
    for size in batches:
        stream._put_many(list(range(n, n + size)))
        n += size
    assert [stream.get(0) for _ in kept] == kept and stream.get(0) is None
    assert stream.lost == lost
    stream.close()
