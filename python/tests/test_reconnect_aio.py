# SPDX-License-Identifier: MIT
"""A lost link made again, and the asyncio face."""

import asyncio
import threading

import pytest

import velkcanopen
import velkcanopen.aio
from conftest import EDS_DIR
from velkcanopen import LinkEvent


def _link_events(events, count):
    got = []
    for event in events:
        if isinstance(event, LinkEvent):
            got.append(event.state)
            if len(got) == count:
                break
    return got


def test_reconnect_after_the_simulator_restarts_restores_the_subscriptions(simulator):
    with velkcanopen.Bridge(simulator.address, timeout=1, reconnect=True, max_backoff=0.2) as bridge:
        events = bridge.events(timeout=10)
        pdos = bridge.subscribe(0x181, 0x182, timeout=5)
        simulator.stop()
        assert _link_events(events, 1) == ["lost"]
        simulator.start()
        assert _link_events(events, 1) == ["restored"]
        assert bridge.link_state == "open"
        # Registered again without being asked: the restarted bridge forwards.
        simulator.command("burst 0x182 1")
        simulator.command("burst 0x181 1")
        assert sorted(next(pdos).cob_id for _ in range(2)) == [0x181, 0x182]


def test_reconnect_after_a_bridge_reset(simulator):
    with velkcanopen.Bridge(simulator.address, timeout=1, reconnect=True, max_backoff=0.2) as bridge:
        events = bridge.events(timeout=10)
        bridge.reset()
        assert _link_events(events, 2) == ["lost", "restored"]
        assert bridge.firmware == (1, 0)


def test_without_reconnect_a_lost_link_stays_lost(simulator):
    with velkcanopen.Bridge(simulator.address, timeout=1) as bridge:
        events = bridge.events(timeout=10)
        simulator.stop()
        assert _link_events(events, 1) == ["lost"]
        assert bridge.link_state == "lost"
        simulator.start()
        assert events.get(timeout=0.5) is None
        assert bridge.link_state == "lost"


def _within(seconds, call):
    """What `call` returned or raised, failing the test if it hangs."""
    outcome = []

    def run():
        try:
            outcome.append(("returned", call()))
        except BaseException as error:  # noqa: B902 - handed to the test
            outcome.append(("raised", error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, f"still waiting after {seconds} s"
    return outcome[0]


@pytest.mark.parametrize(
    "command",
    [
        lambda b: b.firmware,
        lambda b: b.nodes(),
        lambda b: b.node(1).sdo.upload(0x1000),
        lambda b: b.node(1).sdo.download(0x2F00, 0, b"x" * 1000),
        lambda b: b.node(2).nmt.state,
        lambda b: b.transmit_pdo(0x201, b"\1"),
        lambda b: b.subscribe(0x181),
    ],
    ids=["firmware", "nodes", "upload", "download", "nmt", "transmit", "subscribe"],
)
def test_a_command_on_a_link_found_lost_says_so_at_once(simulator, command):
    # The time-out is far beyond the bound below: a command that waited for
    # an answer would be caught.
    with velkcanopen.Bridge(simulator.address, timeout=60) as bridge:
        assert bridge.firmware
        events = bridge.events(timeout=20)
        simulator.process.kill()
        simulator.process.wait()
        assert _link_events(events, 1) == ["lost"]
        kind, outcome = _within(20, lambda: command(bridge))
        assert kind == "raised" and isinstance(outcome, velkcanopen.NotConnectedError), outcome
        assert f"the link to {simulator.address} was lost" in str(outcome)


def test_asyncio_commands_and_iteration(simulator):
    async def main():
        async with velkcanopen.aio.Bridge(simulator.address, timeout=2) as bridge:
            assert await bridge.firmware() == (1, 0)
            node = bridge.node(3)
            await node.set_state("OPERATIONAL")
            assert await node.state() == "OPERATIONAL"
            assert (await bridge.nodes())[5] == velkcanopen.Presence.PRESENT

            async with bridge.subscribe(0x181, timeout=5) as pdos:
                await bridge.run(simulator.command, "burst 0x181 50")
                counters = []
                async for pdo in pdos:
                    counters.append(int.from_bytes(pdo.data[:4], "big"))
                    if len(counters) == 50:
                        break
            assert counters == list(range(counters[0], counters[0] + 50))

            async with bridge.events(timeout=5) as events:
                await bridge.run(simulator.command, "node-event 2")
                event = await events.__anext__()
                assert isinstance(event, velkcanopen.NodeEvent) and event.node == 2

            # A short-timed stream ends instead of waiting for ever.
            async with bridge.events(timeout=0.1) as quiet:
                assert [e async for e in quiet] == []

    asyncio.run(main())


def test_asyncio_reads_of_a_record_by_its_name_are_refused_in_words(simulator):
    async def main():
        async with velkcanopen.aio.Bridge(simulator.address, timeout=2) as bridge:
            node = bridge.node(1, eds=str(EDS_DIR / "velk_io.eds"))
            with pytest.raises(TypeError, match=r"'Identity object' is a record or an array of node 1"):
                await node.read("Identity object")
            assert isinstance(await node.read("Identity object.Vendor-ID"), int)

    asyncio.run(main())
