# SPDX-License-Identifier: MIT
"""The Python package at the full rate of a CAN bus at 1 Mbit/s: nine
simulated producers of one frame a millisecond each, subscribed through
velkcanopen.Bridge and read in this process. Prints one JSON object: the
frames received a second, the CPU of this process (the library's receive
thread, the package's dispatcher and this reader) as a percent of one core,
and the frames lost on the way.

The producers number their frames (bytes 0..3, big-endian), from their
start on, forwarded or not: the first and last numbers seen of each give
what was sent in between, whatever rate the simulator kept.

Usage: python_pdos.py VELKBRIDGE LIBRARY [SECONDS]
"""

import json
import os
import socket
import subprocess
import sys
import time

COB_IDS = range(0x301, 0x30A)
WARM_UP = 1.0


def start_bridge(velkbridge, cob_ids=COB_IDS):
    """A simulator on a loopback address nobody else listens on, with a
    producer of each of `cob_ids` sending once a millisecond."""
    base = os.getpid()
    for attempt in range(64):
        n = base + attempt * 7919
        address = f"127.{n >> 16 & 0xFF}.{n >> 8 & 0xFF}.{n & 0xFF or 1}"
        producers = [a for c in cob_ids for a in ("--pdo", f"0x{c:X}:8:1")]
        bridge = subprocess.Popen([velkbridge, "--address", address, *producers],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while bridge.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection((address, 23129), timeout=0.2).close()
                return bridge, address
            except OSError:
                time.sleep(0.02)
        bridge.kill()
        bridge.wait()
    raise SystemExit("no loopback address for the simulator")


def main():
    velkbridge, library = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    os.environ["VELKCANOPEN_LIBRARY"] = os.path.abspath(library)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import velkcanopen

    bridge_process, address = start_bridge(velkbridge)
    try:
        # The simulator accepts one client at a time: the probe's connection
        # must be gone before the package's is made.
        time.sleep(0.1)
        with velkcanopen.Bridge(address, timeout=2) as bridge:
            with bridge.subscribe(*COB_IDS) as pdos:
                settled = time.monotonic() + WARM_UP
                while time.monotonic() < settled:
                    pdos.get(0.1)
                first, last = {}, {}
                received = 0
                cpu_start, start = time.process_time(), time.monotonic()
                end = start + seconds
                while (now := time.monotonic()) < end:
                    pdo = pdos.get(end - now)
                    if pdo is None:
                        continue
                    number = int.from_bytes(pdo.data[:4], "big")
                    first.setdefault(pdo.cob_id, number)
                    last[pdo.cob_id] = number
                    received += 1
                wall = time.monotonic() - start
                cpu = time.process_time() - cpu_start
                overflowed = bridge.pdo_overflowed
    finally:
        bridge_process.terminate()
        bridge_process.wait()
    sent = sum(last[c] - first[c] + 1 for c in first)
    print(json.dumps({
        "received_per_s": received / wall,
        "sent_per_s": sent / wall,
        "cpu_percent": 100 * cpu / wall,
        "received": received,
        "sent": sent,
        "lost": sent - received,
        "cob_ids_seen": len(first),
        "library_ring_overflowed": overflowed,
        "seconds": wall,
    }))


if __name__ == "__main__":
    main()
