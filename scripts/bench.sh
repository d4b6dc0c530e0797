#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the optimised tree and runs the benchmarks through the public API,
# each next to the raw loopback TCP figure of the same exchange, and prints
# the ratios. Usage: scripts/bench.sh [REPETITIONS] (medians; default 3).
#
# As root it runs inside two network namespaces of its own joined by a veth
# pair, with a simulated bridge answering discovery in the other one, so the
# discovery pass is measured without a broadcast leaving the machine.
# Without root that one figure is skipped. velkgate's figures (one run of
# bench_velkgate, and of bench_fleet's fleets of daemons) need libmosquitto
# and Debian's broker, else are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-3}
cmake --preset release >/dev/null
cmake --build --preset release --target bench_velk bench_two_process bench_datasheet velkbridge velkcanopen >/dev/null
out=build/release/bench/results.json
# The peer in a process of its own: five repetitions of its own, whatever
# REPETITIONS says, as its figures vary more from run to run.
two_out=build/release/bench/two_process_results.json
build/release/bench/bench_two_process --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
  --benchmark_format=json \
  --benchmark_out="$two_out" --benchmark_out_format=json >/dev/null
# Data sheets large in one place, read by the CANopen layer alone.
sheet_out=build/release/bench/datasheet_results.json
build/release/bench/bench_datasheet --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$sheet_out" --benchmark_out_format=json >/dev/null
# The Python package at a full bus rate, in one run of five seconds.
python_out= python_load_out= python_crowd_out= python_sdo_out=
library=build/release/src/libvelkcanopen.so
if [ ! -f "$library" ]; then
  echo "$library not built: the Python package's figures are skipped" >&2
elif ! command -v python3 >/dev/null; then
  echo "python3 not found: the Python package's figures are skipped" >&2
else
  python_out=build/release/bench/python_pdos.json
  if ! python3 bench/python_pdos.py build/release/sim/velkbridge "$library" 5 >"$python_out"; then
    echo "bench/python_pdos.py failed: the Python package's figures are skipped" >&2
    python_out=
  fi
  # Beyond a bus: 40 producers (40,000 frames/s offered) with commands
  # beside them, 64 producers subscribed at once, SDO reads and the import.
  python_load_out=build/release/bench/python_load.json
  python_crowd_out=build/release/bench/python_crowd.json
  python_sdo_out=build/release/bench/python_sdo.json
  if ! python3 bench/python_load.py build/release/sim/velkbridge "$library" 5 40 >"$python_load_out" ||
     ! python3 bench/python_load.py build/release/sim/velkbridge "$library" 5 64 >"$python_crowd_out" ||
     ! python3 bench/python_sdo.py build/release/sim/velkbridge "$library" >"$python_sdo_out"; then
    echo "bench/python_load.py or bench/python_sdo.py failed: their figures are skipped" >&2
    python_load_out=
  fi
fi
# velkgate at a full bus rate: where the daemon is built (libmosquitto) and
# Debian's broker is installed. On the host's loopback, outside the
# namespaces below: it broadcasts nothing.
gate_out= fleet_out=
if ! grep -q '^build bench_velkgate:' build/release/build.ninja; then
  echo "libmosquitto not found: velkgate and its benchmark are not built, its figures are skipped" >&2
elif [ ! -x /usr/sbin/mosquitto ]; then
  echo "/usr/sbin/mosquitto not installed (Debian package mosquitto): velkgate's figures are skipped" >&2
else
  cmake --build --preset release --target bench_velkgate >/dev/null
  gate_out=build/release/bench/velkgate_results.json
  build/release/bench/bench_velkgate --benchmark_format=json --benchmark_out="$gate_out" \
    --benchmark_out_format=json >/dev/null
  # A fleet of 1, 8 and 32 daemons on one broker, each bridge at 1,000
  # frames a second: three runs of each, about a minute in all, as a fleet
  # shares the machine with whatever else runs on it.
  cmake --build --preset release --target bench_fleet >/dev/null
  fleet_out=build/release/bench/fleet_results.json
  build/release/bench/bench_fleet --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$fleet_out" --benchmark_out_format=json >/dev/null
fi
# The dashboard in headless Chromium at the same bus rate: where velkgate,
# node and Debian's Chromium are there.
dash_out=
if [ -n "$gate_out" ] && command -v node >/dev/null && command -v chromium >/dev/null &&
   [ -d build/release/web/npm/node_modules/playwright-core ]; then
  cmake --build --preset release --target velkgate >/dev/null
  dash_out=build/release/bench/dashboard_results.json
  VELKGATE=build/release/gateway/velkgate VELKBRIDGE=build/release/sim/velkbridge VELK_EDS_DIR=data/eds \
    VELK_NODE_MODULES=build/release/web/npm/node_modules node bench/dashboard_bench.mjs >"$dash_out"
elif [ -n "$gate_out" ]; then
  echo "node, chromium or the dashboard's npm packages missing: the dashboard's figures are skipped" >&2
fi
run=()
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null; then
  host=velkbenchh$$ bridges=velkbenchb$$ bridge_pid=
  cleanup() {
    if [ -n "$bridge_pid" ]; then kill "$bridge_pid" 2>/dev/null || true; wait "$bridge_pid" 2>/dev/null || true; fi
    ip netns del "$host" 2>/dev/null || true
    ip netns del "$bridges" 2>/dev/null || true
  }
  trap cleanup EXIT
  ip netns add "$host"
  ip netns add "$bridges"
  ip link add "vh$$" type veth peer name "vb$$"
  ip link set "vh$$" netns "$host"
  ip link set "vb$$" netns "$bridges"
  ip -n "$host" addr add 10.78.0.1/24 dev "vh$$"
  ip -n "$bridges" addr add 10.78.0.2/24 dev "vb$$"
  for ns in "$host" "$bridges"; do ip -n "$ns" link set lo up; done
  ip -n "$host" link set "vh$$" up
  ip -n "$bridges" link set "vb$$" up
  ip -n "$host" route add default dev "vh$$"
  ip -n "$bridges" route add default dev "vb$$"
  ip netns exec "$bridges" build/release/sim/velkbridge --address 10.78.0.2 --discovery </dev/null >/dev/null &
  bridge_pid=$!
  run=(ip netns exec "$host" env VELK_BENCH_NETNS="$host")
else
  echo "not root: the discovery pass is skipped (it broadcasts, so it runs only in a namespace of its own)" >&2
fi
# Interleaved: a library figure and its raw limit meet the machine's drift
# alike, instead of one of them all at once.
"${run[@]}" build/release/bench/bench_velk --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" "$gate_out" "$dash_out" "$two_out" "$python_out" "$sheet_out" "$python_load_out" "$python_crowd_out" \
  "$python_sdo_out" "$fleet_out" <<'PY'
import json, os, sys
def medians(path):
    return {b["run_name"]: b for b in json.load(open(path))["benchmarks"] if b.get("aggregate_name") == "median"}
runs = medians(sys.argv[1])
runs.update(medians(sys.argv[4]))
runs.update(medians(sys.argv[6]))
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
pdoInCb = get("BM_Pdos_FetchedInTheCallback", "pdos_per_s")
pdoInCbSmall = get("BM_Pdos_FetchedInTheCallback_DefaultRing", "pdos_per_s")
rawPdo = get("BM_RawRecvLoop_Pdos", "pdos_per_s")
cpu = get("BM_FirmwareVersion_MinimalPeer", "cpu_us"); rawCpu = get("BM_RawPingPong_Command", "cpu_us")
two = get("BM_TwoProcess_FirmwareVersion"); rawTwo = get("BM_TwoProcess_RawPingPong")
p50 = get("BM_PdoLatency_Callback", "p50_us"); rawP50 = get("BM_RawRecvWakeup", "p50_us")
p99 = get("BM_PdoLatency_Callback", "p99_us"); rawP99 = get("BM_RawRecvWakeup", "p99_us")
twoCpu = get("BM_TwoProcess_FirmwareVersion", "cpu_us"); rawTwoCpu = get("BM_TwoProcess_RawPingPong", "cpu_us")
rows = [
    ("command round trip (minimal peer)", f"{command/1000:.1f} us", f"raw ping-pong {raw/1000:.1f} us", command / raw, "<= 1.1"),
    ("command round trip (simulator)", f"{sim/1000:.1f} us", "", sim / raw, ""),
    ("CPU per command, both ends", f"{cpu:.1f} us", f"raw ping-pong {rawCpu:.1f} us", cpu / rawCpu, "<= 1.5"),
    ("command round trip, two processes", f"{two/1000:.1f} us", f"raw ping-pong {rawTwo/1000:.1f} us",
     two / rawTwo, "<= 1.1"),
    ("CPU per command, two processes", f"{twoCpu:.1f} us", f"raw ping-pong {rawTwoCpu:.1f} us",
     twoCpu / rawTwoCpu, "<= 1.5"),
    ("SDO read, 1 MiB", f"{sdo/2**20:.1f} MiB/s", f"raw 1450-byte answers {rawBlock/2**20:.1f} MiB/s", sdo / rawBlock, ">= 0.8"),
    ("SDO write, 1 MiB", f"{sdoW/2**20:.1f} MiB/s", "", sdoW / rawBlock, ""),
    ("PDOs stored and fetched", f"{pdo/1e6:.2f} M/s", f"raw recv loop {rawPdo/1e6:.1f} M/s", pdo / rawPdo, ">= 0.3"),
    ("PDO latency p50, idle link", f"{p50:.1f} us", f"raw recv wake-up {rawP50:.1f} us", p50 / rawP50, "<= 1.2"),
    ("PDO latency p99, idle link", f"{p99:.1f} us", f"raw recv wake-up {rawP99:.1f} us", p99 / rawP99, "<= 2"),
    ("PDOs with a callback, a thread fetching", f"{pdoCb/1e6:.2f} M/s", "", pdoCb / rawPdo,
     "retired: one hand-off a PDO (below)"),
    ("PDOs fetched in the callback", f"{pdoInCbSmall/1e6:.2f} M/s", "ring of 1,000", pdoInCbSmall / rawPdo, ">= 0.3"),
    ("PDOs fetched in the callback", f"{pdoInCb/1e6:.2f} M/s", "ring of 1,000,000", pdoInCb / rawPdo, ""),
]
# The machine the figures are of: they mean little without it.
model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
print(f"machine: {os.cpu_count()} cores, {model}; load average {os.getloadavg()[0]:.1f} at the end")
print(f"{'figure':36} {'library':>14} {'limit':>34} {'ratio':>6}  target")
for name, value, limit, ratio, target in rows:
    print(f"{name:36} {value:>14} {limit:>34} {ratio:6.2f}  {target}")
print(f"{'a cache line between two threads':36} {get('BM_RawCacheLineHandOff', 'ns_per_handoff'):11.0f} ns   "
      "per hand-off: a callback's count costs about one per PDO while a thread fetches")
print(f"{'idle connected link CPU':36} {get('BM_IdleLink', 'cpu_percent'):11.3f} %    of one core, "
      "over 10 s (target <= 0.1 %)")
print(f"{'CAN_Disconnect, idle bridge':36} {get('BM_Disconnect_IdleBridge'):11.0f} us   (target < 1000 us)")  # reported in us
print(f"{'CAN_Connect + CAN_Disconnect':36} {get('BM_ConnectDisconnect')/1000:11.0f} us")
if "BM_DiscoveryPass" in " ".join(runs):
    print(f"{'discovery pass (1 bridge answering)':36} {get('BM_DiscoveryPass'):11.0f} ms   "
          f"({get('BM_DiscoveryPass', 'overhead_ms'):.1f} ms beyond its 200 ms window, "
          f"{get('BM_DiscoveryPass', 'cpu_ms'):.1f} ms CPU; found {get('BM_DiscoveryPass', 'bridges'):.0f})")
print(f"{'data sheet: 100,000 keys, 1 section':36} {get('BM_DataSheet_OneSectionOf100000Keys'):11.0f} ms   "
      "to read 1.1 MB (target: well under 1 s)")
print(f"{'data sheet: 100,000 listed objects':36} {get('BM_DataSheet_OptionalObjectsOf100000'):11.0f} ms   "
      "to read 1.3 MB (target: well under 1 s)")
print(f"{'allocations per command':36} {get('BM_FirmwareVersion_MinimalPeer', 'allocs_per_cmd'):14.3f}")
print(f"{'allocations per 1 MiB SDO read':36} {get('BM_SdoRead/1048576', 'allocs_per_transfer'):14.3f}")
print(f"{'allocations in 3 x 1,000,000 PDOs':36} {get('BM_Pdos_StoredAndFetched', 'allocs'):14.0f}")
print(f"{'SYNC at 1 ms (velkcan sync schedule)':36} {get('BM_Sync_1ms', 'mean_period_ms'):11.3f} ms   "
      f"(jitter {get('BM_Sync_1ms', 'jitter_ms'):.3f} ms standard deviation, "
      f"max deviation {get('BM_Sync_1ms', 'max_deviation_ms'):.3f} ms)")
print(f"{'events polled from the queue':36} {get('BM_Events_Polled', 'pdos_per_s')/1e6:11.2f} M/s   "
      f"({get('BM_Events_Polled', 'allocs'):.0f} allocations in 3 x 1,000,000 events)")
if sys.argv[5]:
    # One run, as velkgate's below.
    p = json.load(open(sys.argv[5]))
    print(f"{'Python package at 9,000 PDOs/s':36} {p['received_per_s']:11.0f} /s   received, {p['lost']} lost of "
          f"{p['sent']} sent ({p['cpu_percent']:.1f} % of one core for the Python process; target <= 15 %)")
if len(sys.argv) > 7 and sys.argv[7]:
    # One run each, as the row above.
    for path, label in ((sys.argv[7], "Python package, 40 producers"), (sys.argv[8], "Python package, 64 producers")):
        p = json.load(open(path))
        print(f"{label:36} {p['received_per_s']:11.0f} /s   received of {p['sent_per_s']:.0f} sent, {p['lost']} lost, "
              f"{p['cpu_percent']:.1f} % of one core; subscribe() {p['subscribe_ms']:.1f} ms")
        print(f"{'  commands beside them':36} {p['command_median_ms']:11.2f} ms   median, p99 "
              f"{p['command_p99_ms']:.2f} ms, max {p['command_max_ms']:.2f} ms, {p['command_failures']} failed "
              f"of {p['commands'] + p['command_failures']} (target: all within 50 ms)")
    s = json.load(open(sys.argv[9]))
    print(f"{'Python SDO reads by name':36} {s['by_name_per_s']:11.0f} /s   against {s['direct_per_s']:.0f} /s "
          f"by ctypes directly: {s['ratio']:.2f} x (target <= 1.5)")
    print(f"{'import velkcanopen':36} {s['import_ms']:11.1f} ms   beyond the interpreter's start")
if sys.argv[2]:
    # One run of a few seconds: the figures are of that run, not medians.
    gate = next(b for b in json.load(open(sys.argv[2]))["benchmarks"] if b["name"].startswith("BM_Velkgate_FullBus/"))
    print(f"{'velkgate at 9,000 PDOs/s: CPU':36} {gate['cpu_percent']:11.1f} %    of one core "
          f"({gate['sent_per_s']:.0f} frames/s sent for {gate['real_time'] / 1000:.1f} s, a TCP segment each; "
          "target <= 10 %)")
    bursts = next((b for b in json.load(open(sys.argv[2]))["benchmarks"]
                   if b["name"].startswith("BM_Velkgate_FullBusByTheMillisecond")), None)
    streamed = next((b for b in json.load(open(sys.argv[2]))["benchmarks"]
                     if b["name"].startswith("BM_Velkgate_FullBusWithAStream")), None)
    if streamed:
        print(f"{'  the same, a dashboard stream open':36} {streamed['cpu_percent']:11.1f} %    of one core, "
              f"{streamed['missing'] + streamed['dropped']:.0f} not delivered (target <= 12 %)")
    if bursts:
        print(f"{'  the same, nine frames each ms':36} {bursts['cpu_percent']:11.1f} %    of one core, latency median "
              f"{bursts['latency_median_us'] / 1000:.2f} ms, p99 {bursts['latency_p99_us'] / 1000:.2f} ms, "
              f"{bursts['missing'] + bursts['dropped']:.0f} not delivered")
    print(f"{'velkgate at 9,000 PDOs/s: latency':36} {gate['latency_median_us'] / 1000:11.2f} ms   median, "
          f"p99 {gate['latency_p99_us'] / 1000:.2f} ms, max {gate['latency_max_us'] / 1000:.2f} ms")
    print(f"{'velkgate at 9,000 PDOs/s: frames':36} {gate['published']:14.0f} published of {gate['sent']:.0f}, "
          f"{gate['skipped']:.0f} skipped, {gate['dropped']:.0f} dropped, {gate['missing']:.0f} missing")
    crowd = next((b for b in json.load(open(sys.argv[2]))["benchmarks"]
                  if b["name"].startswith("BM_Velkgate_HttpCrowd")), None)
    if crowd:
        print(f"{'velkgate HTTP, 200 streams + 50 slow':36} {crowd['probe_median_ms']:11.2f} ms   probe answer median, "
              f"p99 {crowd['probe_p99_ms']:.2f} ms, {crowd['unanswered']:.0f} unanswered; RSS "
              f"{crowd['rss_kib'] / 1024:.1f} MiB (peak {crowd['rss_peak_kib'] / 1024:.1f}), "
              f"{crowd['cpu_percent']:.1f} % of one core at 9,000 frames/s")
if len(sys.argv) > 10 and sys.argv[10]:
    # Medians of three runs of each fleet, 4 s of frames measured after 1 s
    # of warm-up.
    for f in json.load(open(sys.argv[10]))["benchmarks"]:
        if f.get("aggregate_name") != "median":
            continue
        n = f"{f['gateways']:.0f}"
        target = "  (target: no loss, p99 under 20 ms)" if n == "32" else ""
        print(f"{'fleet of ' + n + ' at 1,000 PDOs/s each':36} {f['delivered_per_s']:11.0f} /s   delivered of "
              f"{f['sent_per_s']:.0f} sent, {f['lost']:.0f} lost (worst rig {f['lost_worst_rig']:.0f}), "
              f"latency median {f['latency_median_ms']:.2f} ms, p99 {f['latency_p99_ms']:.2f} ms{target}")
        print(f"{'  the daemons and the broker':36} {f['daemon_cpu_percent_mean']:11.1f} %    of one core a daemon "
              f"(worst {f['daemon_cpu_percent_worst']:.1f} %, RSS worst {f['daemon_rss_mib_worst']:.1f} MiB); "
              f"mosquitto {f['broker_cpu_percent']:.1f} %, a subscriber at most {f['subscriber_cpu_percent_worst']:.1f} %")
if len(sys.argv) > 3 and sys.argv[3]:
    # One run of ten seconds, as above.
    d = json.load(open(sys.argv[3]))
    print(f"{'dashboard at a full bus: page':36} {d['page_fps']:11.0f} fps  main thread {d['page_main_thread_percent']:.0f} %, "
          f"{d['page_long_tasks']} tasks over 50 ms ({d['plots']} plots, {d['page_events_per_s']:.0f} events/s "
          f"of {d['bus_frames_per_s']:.0f} frames/s)")
    print(f"{'dashboard at a full bus: velkgate':36} {d['velkgate_cpu_percent']:11.1f} %    of one core, with the page's "
          "stream (no broker)")
PY
