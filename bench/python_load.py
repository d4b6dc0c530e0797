# SPDX-License-Identifier: MIT
"""The Python package under a load beyond a CAN bus at 1 Mbit/s: PRODUCERS
simulated producers of one frame a millisecond each (40: 40,000 frames a
second offered), all subscribed through velkcanopen.Bridge and drained by
a reader thread, while the main thread sends a command every 20 ms. Prints
one JSON object: how long subscribe() took, frames received and lost (from
the producers' own counters, as bench/python_pdos.py counts them), the CPU
of the process, and the command answer times (median, 99th percentile,
maximum) with the commands that failed.

Usage: python_load.py VELKBRIDGE LIBRARY [SECONDS] [PRODUCERS]
"""

import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_pdos import start_bridge  # noqa: E402

WARM_UP = 1.0
COMMAND_PERIOD = 0.02


def main():
    velkbridge, library = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    producers = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    os.environ["VELKCANOPEN_LIBRARY"] = os.path.abspath(library)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import velkcanopen

    cob_ids = range(0x301, 0x301 + producers)
    bridge_process, address = start_bridge(velkbridge, cob_ids)
    first, last = {}, {}
    counted = [0]
    measuring = threading.Event()
    done = threading.Event()
    answers, failures = [], []
    try:
        time.sleep(0.1)
        with velkcanopen.Bridge(address, timeout=2) as bridge:
            started = time.monotonic()
            pdos = bridge.subscribe(*cob_ids)
            subscribe_s = time.monotonic() - started

            def read():
                while not done.is_set():
                    pdo = pdos.get(0.1)
                    if pdo is None or not measuring.is_set():
                        continue
                    number = int.from_bytes(pdo.data[:4], "big")
                    first.setdefault(pdo.cob_id, number)
                    last[pdo.cob_id] = number
                    counted[0] += 1

            reader = threading.Thread(target=read)
            reader.start()
            time.sleep(WARM_UP)
            measuring.set()
            cpu_start, start = time.process_time(), time.monotonic()
            end = start + seconds
            while time.monotonic() < end:
                asked = time.monotonic()
                try:
                    assert bridge.firmware
                    answers.append(time.monotonic() - asked)
                except velkcanopen.VelkCANopenError as error:
                    failures.append(str(error))
                time.sleep(max(0.0, COMMAND_PERIOD - (time.monotonic() - asked)))
            measuring.clear()
            wall = time.monotonic() - start
            cpu = time.process_time() - cpu_start
            # What the reader had not yet taken when the clock stopped is
            # counted by the numbers it has seen, not lost.
            done.set()
            reader.join()
            backlog = len(pdos._items)
            overflowed = bridge.pdo_overflowed
            pdos.close()
    finally:
        done.set()
        bridge_process.terminate()
        bridge_process.wait()
    sent = sum(last[c] - first[c] + 1 for c in first)
    answers.sort()
    print(json.dumps({
        "producers": producers,
        "subscribe_ms": subscribe_s * 1000,
        "received_per_s": counted[0] / wall,
        "sent_per_s": sent / wall,
        "received": counted[0],
        "sent": sent,
        "lost": sent - counted[0],
        "lost_in_stream": pdos.lost,
        "backlog": backlog,
        "cob_ids_seen": len(first),
        "library_ring_overflowed": overflowed,
        "cpu_percent": 100 * cpu / wall,
        "commands": len(answers),
        "command_failures": len(failures),
        "command_median_ms": 1000 * statistics.median(answers) if answers else None,
        "command_p99_ms": 1000 * answers[int(0.99 * (len(answers) - 1))] if answers else None,
        "command_max_ms": 1000 * answers[-1] if answers else None,
        "seconds": wall,
    }))


if __name__ == "__main__":
    main()
