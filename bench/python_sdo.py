# SPDX-License-Identifier: MIT
"""SDO reads through the Python package against the simulator: a 32-bit
entry read by name (`node.sdo["Device type"].raw`, the data sheet
data/eds/velk_io.eds), and the same entry read by CAN_SDORead through
ctypes directly, rounds of each taken in turn so that both meet the
machine's drift alike. Also the time `import velkcanopen` takes in a fresh
interpreter, beyond the interpreter's own start. Prints one JSON object.

Usage: python_sdo.py VELKBRIDGE LIBRARY [READS]
"""

import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_pdos import start_bridge  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
EDS = os.path.join(ROOT, "data", "eds", "velk_io.eds")
ROUNDS = 5
IMPORTS = 15


def rate(call, reads):
    start = time.perf_counter()
    for _ in range(reads):
        call()
    return reads / (time.perf_counter() - start)


def import_ms(library):
    """Median wall time of `import velkcanopen` less that of `pass`."""
    env = dict(os.environ, VELKCANOPEN_LIBRARY=os.path.abspath(library), PYTHONPATH=os.path.join(ROOT, "python"))

    def run(code):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], env=env, check=True)
        return time.perf_counter() - start

    bare = statistics.median(run("pass") for _ in range(IMPORTS))
    full = statistics.median(run("import velkcanopen") for _ in range(IMPORTS))
    return 1000 * (full - bare)


def main():
    velkbridge, library = sys.argv[1], sys.argv[2]
    reads = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    os.environ["VELKCANOPEN_LIBRARY"] = os.path.abspath(library)
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import velkcanopen

    bridge_process, address = start_bridge(velkbridge, [])
    try:
        time.sleep(0.1)
        with velkcanopen.Bridge(address, timeout=2) as bridge:
            node = bridge.node(1, eds=EDS)
            lib = velkcanopen._library.library()
            buffer, result = (ctypes.c_uint8 * 4)(), velkcanopen._library.SdoResult()

            def direct():
                lib.CAN_SDORead(1, 0x1000, 0, buffer, 4, ctypes.byref(result))

            def by_name():
                return node.sdo["Device type"].raw

            direct()
            assert by_name() == int.from_bytes(bytes(buffer), "little")
            named, raw = [], []
            for _ in range(ROUNDS):
                named.append(rate(by_name, reads))
                raw.append(rate(direct, reads))
    finally:
        bridge_process.terminate()
        bridge_process.wait()
    named_s, raw_s = statistics.median(named), statistics.median(raw)
    print(json.dumps({
        "by_name_per_s": named_s,
        "direct_per_s": raw_s,
        "ratio": raw_s / named_s,
        "import_ms": import_ms(library),
        "reads_per_round": reads,
        "rounds": ROUNDS,
    }))


if __name__ == "__main__":
    main()
