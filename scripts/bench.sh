#!/usr/bin/env bash
# Builds the optimised tree and runs the benchmarks through the public API,
# each next to the raw loopback TCP figure of the same exchange, and prints
# the ratios. Usage: scripts/bench.sh [REPETITIONS] (medians; default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-3}
cmake --preset release >/dev/null
cmake --build --preset release --target bench_velk >/dev/null
out=build/release/bench/results.json
build/release/bench/bench_velk --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def get(name, key="real_time"):
    for run, b in runs.items():
        if run.startswith(name + "/") or run == name:
            return b[key]
    return float("nan")
command = get("BM_FirmwareVersion_MinimalPeer"); raw = get("BM_RawPingPong_Command")
sim = get("BM_FirmwareVersion_Simulator")
sdo = get("BM_SdoRead/1048576", "bytes_per_second"); rawBlock = get("BM_RawPingPong_SdoBlock", "bytes_per_second")
sdoW = get("BM_SdoWrite/1048576", "bytes_per_second")
pdo = get("BM_Pdos_StoredAndFetched", "pdos_per_s"); pdoCb = get("BM_Pdos_StoredAndFetched_WithCallback", "pdos_per_s")
rawPdo = get("BM_RawRecvLoop_Pdos", "pdos_per_s")
rows = [
    ("command round trip (minimal peer)", f"{command/1000:.1f} us", f"raw ping-pong {raw/1000:.1f} us", command / raw, "<= 1.2"),
    ("command round trip (simulator)", f"{sim/1000:.1f} us", "", sim / raw, ""),
    ("SDO read, 1 MiB", f"{sdo/2**20:.1f} MiB/s", f"raw 1450-byte answers {rawBlock/2**20:.1f} MiB/s", sdo / rawBlock, ">= 0.8"),
    ("SDO write, 1 MiB", f"{sdoW/2**20:.1f} MiB/s", "", sdoW / rawBlock, ""),
    ("PDOs stored and fetched", f"{pdo/1e6:.2f} M/s", f"raw recv loop {rawPdo/1e6:.1f} M/s", pdo / rawPdo, ">= 0.25"),
    ("PDOs with a callback", f"{pdoCb/1e6:.2f} M/s", "", pdoCb / rawPdo, ""),
]
print(f"{'figure':36} {'library':>14} {'limit':>34} {'ratio':>6}  target")
for name, value, limit, ratio, target in rows:
    print(f"{name:36} {value:>14} {limit:>34} {ratio:6.2f}  {target}")
print(f"{'CAN_Disconnect, idle bridge':36} {get('BM_Disconnect_IdleBridge'):11.0f} us   (target < 1000 us)")  # reported in us
print(f"{'CAN_Connect + CAN_Disconnect':36} {get('BM_ConnectDisconnect')/1000:11.0f} us")
print(f"{'allocations per command':36} {get('BM_FirmwareVersion_MinimalPeer', 'allocs_per_cmd'):14.3f}")
print(f"{'allocations per 1 MiB SDO read':36} {get('BM_SdoRead/1048576', 'allocs_per_transfer'):14.3f}")
print(f"{'allocations in 3 x 1,000,000 PDOs':36} {get('BM_Pdos_StoredAndFetched', 'allocs'):14.0f}")
PY
