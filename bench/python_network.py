# SPDX-License-Identifier: MIT
"""The Python network master against the simulator: how long
`Network.up()` takes for three nodes (identity checked, heartbeat set,
started), and how late `Network.watch()` reports a node lost: RUNS times
node 2's heartbeat (100 ms, consumer time 150 ms) is stopped, and the time
from the last heartbeat the package took to the lost event is measured.
Prints one JSON object.

Usage: python_network.py VELKBRIDGE LIBRARY [RUNS]
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_pdos import start_bridge  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
UPS = 5
# Past anything a loaded machine delays a frame by: a run that waits this
# long for an event has failed.
WAIT = 20.0


def console(bridge, line):
    bridge.stdin.write((line + "\n").encode())
    bridge.stdin.flush()


def next_kind(events, kind):
    for event in events:
        if event.kind == kind:
            return event
    raise SystemExit(f"no {kind} event within {WAIT} s")


def main():
    velkbridge, library = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    os.environ["VELKCANOPEN_LIBRARY"] = os.path.abspath(library)
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import velkcanopen

    description = {
        "nodes": [
            {"id": 1, "identity": {"vendor": "0x000005A7"}, "heartbeatMs": 1000},
            {"id": 2, "identity": {"vendor": "0x000005A7"}, "heartbeatMs": 100, "consumerMs": 150},
            {"id": 3, "identity": {"vendor": "0x000005A7"}, "heartbeatMs": 1000},
        ]
    }
    bridge, address = start_bridge(velkbridge, ())
    late = []
    try:
        with velkcanopen.Bridge(address, timeout=2.0) as link:
            link.firmware
            network = velkcanopen.Network(link, description)
            ups = []
            for _ in range(UPS):
                began = time.perf_counter()
                network.up()
                ups.append(time.perf_counter() - began)
            beats = link.subscribe(0x702)
            events = network.events(timeout=WAIT)
            with network.watch():
                next_kind(events, "state")
                for _ in range(runs):
                    console(bridge, "heartbeat 2 off")
                    lost = next_kind(events, "lost")
                    last = None
                    while (pdo := beats.get(0)) is not None:
                        last = pdo.timestamp
                    if last is not None:
                        late.append((lost.timestamp - last) * 1000)
                    console(bridge, "heartbeat 2 on")
                    next_kind(events, "back")
    finally:
        bridge.kill()
        bridge.wait()
    print(
        json.dumps(
            {
                "up_three_nodes_ms": round(statistics.median(ups) * 1000, 1),
                "lost_after_last_heartbeat_ms": {
                    "consumer": 150,
                    "runs": len(late),
                    "min": round(min(late), 2),
                    "median": round(statistics.median(late), 2),
                    "max": round(max(late), 2),
                },
            }
        )
    )


if __name__ == "__main__":
    main()
