// SPDX-License-Identifier: MIT
// How late a lost node is reported: a node of the simulated bridge sends
// its heartbeat every PERIOD ms and is taken off the bus RUNS times; each
// time, the time from its last heartbeat to the lost event is measured
// against its consumer time (1.5 periods). Prints min, median and max.
//   bench_supervision [PERIOD] [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge_simulator.h"
#include "client/supervisor.h"
#include "loopback.h"
#include "velkcanopen.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sv = velk::canopen;

namespace {

// Steps until an event of `kind` for node 2, at most 30 s.
bool stepUntil(velk::client::Supervisor &s, sv::EventKind kind, velk::canopen::SupervisionEvent *found) {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && !s.linkLost())
        for (const auto &e : s.step(until)) {
            if (e.kind == kind && e.node == 2) {
                *found = e;
                return true;
            }
        }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const int period = argc > 1 ? std::clamp(std::atoi(argv[1]), 10, 10000) : 100;
    const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 20;
    velk::sim::SimulatorOptions options;
    auto bridge = velk::sim::startOnFreeLoopback(options);
    if (!bridge || CAN_Connect(velk::sim::addressInteger(bridge->options().address)) != VELK_OK) {
        std::fprintf(stderr, "bench_supervision: no simulated bridge\n");
        return 1;
    }
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(period & 0xFF), static_cast<std::uint8_t>(period >> 8)};
    SdoResult written{};
    CAN_SDOWrite(2, 0x1017, 0, bytes, 2, &written);
    velk::client::Supervisor s(
        {velk::canopen::WatchSettings{.node = 2, .heartbeatMs = static_cast<std::uint32_t>(period)}});
    std::string error;
    if (!s.start(&error)) {
        std::fprintf(stderr, "bench_supervision: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> delays;
    velk::canopen::SupervisionEvent e;
    for (int run = 0; run < runs; ++run) {
        // Two heartbeats after the start or the return, then off the bus at
        // a moment that has nothing to do with the period.
        const auto beats = s.supervision().figures(2)->heartbeats + 2;
        const auto until = Clock::now() + 30s;
        while (s.supervision().figures(2)->heartbeats < beats && Clock::now() < until) s.step(until);
        s.step(Clock::now() + std::chrono::milliseconds(run * 7 % period));
        bridge->setNodeSilent(2, true);
        if (!stepUntil(s, sv::EventKind::lost, &e)) {
            std::fprintf(stderr, "bench_supervision: run %d: node 2 was not reported lost\n", run);
            return 1;
        }
        // From the moment the last heartbeat was handed over to the event.
        delays.push_back(
            std::chrono::duration<double, std::milli>(e.at - *s.supervision().figures(2)->lastHeard).count());
        bridge->setNodeSilent(2, false);
        if (!stepUntil(s, sv::EventKind::back, &e)) {
            std::fprintf(stderr, "bench_supervision: run %d: node 2 was not reported back\n", run);
            return 1;
        }
    }
    std::sort(delays.begin(), delays.end());
    std::printf(
        "period %d ms, consumer time %u ms, %d runs: last heartbeat to lost event min %.2f ms, median %.2f ms, "
        "max %.2f ms\n",
        period, s.supervision().figures(2)->consumerMs, runs, delays.front(), delays[delays.size() / 2], delays.back());
    CAN_Disconnect();
    return 0;
}
