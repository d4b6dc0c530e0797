// SPDX-License-Identifier: MIT
#include "tour.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "client/inbox.h"
#include "client/words.h"
#include "commands.h"
#include "protocol/wire.h"

namespace velk::tool {

// Walks one client session from connecting to disconnecting, printing what each step finds. The
// steps build on each other: the inbox starts listening right after the connection so that the
// later PDO and event steps have something to take from, the node list drives the start and
// identity loops, and the node picked for the domain transfer is also the one that raises the
// emergency and is reset. A Failure thrown on the way skips all that follows, CAN_Disconnect
// included.
void tour() {
    // Has to come first: simulated() is dereferenced further down without a test.
    if (!options().sim) throw Failure{"the tour resets nodes and writes their dictionaries: run it with --sim"};
    auto step = [](const char *title) { std::printf("\n== %s\n", title); };
    std::printf("VelkCANopen tour on a simulated bridge at %s\n", options().bridge.c_str());

    step("Connect");
    CAN_SetTCPTimeout(options().timeout);
    check(CAN_Connect(resolve(options().bridge)), "connect to " + options().bridge);
    simulated()->waitForClient(std::chrono::seconds(5));
    check(client::Inbox::instance().listen(true, true), "register callbacks");
    std::printf("connected to %s:%u (TCP time-out %d ms)\n", options().bridge.c_str(),
                unsigned{velk::protocol::bridgePort}, options().timeout);

    step("Bridge");
    std::uint8_t major = 0, minor = 0, configByte = 0;
    std::int32_t configValue = 0;
    check(CAN_GetFirmwareVersion(&major, &minor), "firmware version");
    check(CAN_GetBridgeConfiguration(&configByte, &configValue), "CAN configuration");
    std::printf("firmware %u.%u, CAN configuration byte %u, value %d\n", major, minor, configByte, configValue);

    step("Nodes");
    std::uint8_t presence[128];
    check(CAN_EnumerateNodes(presence), "node list");
    std::vector<int> present;
    // The array is indexed by node ID, so entry 0 is passed over and IDs 1 to 127 are looked at.
    for (int n = 1; n < 128; ++n)
        if (presence[n] == VELK_NODE_PRESENT) present.push_back(n);
    for (int n : present) {
        std::uint8_t state = 0;
        check(CAN_GetNodeState(n, &state), "node state");
        std::printf("node %d  %s\n", n, client::nodeStateName(state));
    }

    step("Start every node");
    for (int n : present) {
        check(CAN_SetNodeState(n, VELK_NMT_START), "start node");
        std::uint8_t state = 0;
        check(CAN_GetNodeState(n, &state), "node state");
        std::printf("node %d  %s\n", n, client::nodeStateName(state));
    }

    step("Identity and device name by SDO");
    for (int n : present) {
        // Five entries let sub-indexes 1 to 4 serve as array indexes; entry 0 stays unused.
        std::uint32_t identity[5] = {};
        for (int sub = 1; sub <= 4; ++sub) {
            std::uint8_t b[4] = {};
            SdoResult r{};
            check(CAN_SDORead(n, 0x1018, sub, b, 4, &r), "SDO read 0x1018");
            // The value arrives low byte first: 78 56 34 12 becomes 0x12345678. The cast keeps the
            // shift of the top byte into bit 31 unsigned.
            identity[sub] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
        // Zero-filled and read with one byte less than its size, so the name is terminated however
        // long the answer is.
        char name[256] = {};
        SdoResult r{};
        check(CAN_SDORead(n, 0x1008, 0, reinterpret_cast<std::uint8_t *>(name), sizeof name - 1, &r),
              "SDO read 0x1008");
        std::printf("node %d  \"%s\"  vendor 0x%08X  product 0x%08X  revision 0x%08X  serial 0x%08X\n", n, name,
                    identity[1], identity[2], identity[3], identity[4]);
    }

    step("A 256 KiB domain written and read back");
    // With no node present the transfer is tried on node 1.
    const int node = present.empty() ? 1 : present.front();
    std::vector<std::uint8_t> data(256 * 1024);
    std::uint32_t seed = 0x12345678;
    // A fixed seed makes the same bytes on every run. The product wraps at 32 bits, and the top
    // byte is taken because the low bits of such a generator repeat after short periods.
    for (auto &b : data) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    auto checksum = [](const std::vector<std::uint8_t> &bytes) {
        std::uint32_t sum = 0xFFFFFFFFu;  // CRC-32
        for (std::uint8_t b : bytes) {
            sum ^= b;
            // 0 minus the low bit is a mask of all ones or all zeros, so the polynomial is applied
            // just when the bit shifted out is 1.
            for (int i = 0; i < 8; ++i) sum = (sum >> 1) ^ (0xEDB88320u & (0u - (sum & 1u)));
        }
        return ~sum;
    };
    SdoResult r{};
    auto t0 = Clock::now();
    check(CAN_SDOWrite(node, 0x2F00, 0, data.data(), static_cast<std::int32_t>(data.size()), &r), "SDO write");
    const double writeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::vector<std::uint8_t> back(data.size());
    // Restarted after `back` is allocated, so that the read time covers the transfer alone.
    t0 = Clock::now();
    check(CAN_SDORead(node, 0x2F00, 0, back.data(), static_cast<std::int32_t>(back.size()), &r), "SDO read");
    const double readMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The checksums are there to be printed; the byte comparison is what proves the data equal.
    const bool same = checksum(data) == checksum(back) && data == back;
    std::printf("node %d, 0x2F00: wrote %zu bytes in %.1f ms, read %d back in %.1f ms, CRC-32 %08X %s %08X\n", node,
                data.size(), writeMs, r.size, readMs, checksum(data), same ? "=" : "!=", checksum(back));
    if (!same) throw Failure{"the domain read back differs from what was written"};

    step("PDOs for two seconds");
    check(CAN_RegisterPDO(pdoRecord("0x181", 0, {})), "register PDO");
    std::map<std::int32_t, PdoStats> stats;
    const auto start = Clock::now(), until = start + std::chrono::seconds(2);
    // Each wait is bounded by `until`, so a silent bus cannot hold the loop beyond the two
    // seconds.
    while (Clock::now() < until) {
        waitForInbox(until);
        drain(&stats);
    }
    check(CAN_UnregisterPDOs(), "clear PDOs");
    // Collects what came in between the last drain and the end of the registration.
    drain(&stats);
    // Measured after that last drain, so the rate is divided by the time really spent, slightly
    // more than two seconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto &[cob, s] : stats)
        std::printf("COB-ID 0x%03X: %llu PDOs, %.1f a second, last %s\n", cob, static_cast<unsigned long long>(s.count),
                    static_cast<double>(s.count) / elapsed,
                    hexBytes(s.last.data, static_cast<std::size_t>(s.last.length)).c_str());
    if (stats.empty()) throw Failure{"no PDO arrived"};

    step("An emergency");
    std::vector<BusEvent> events;
    // Moves new events into `events` and returns a copy of the earliest one of the wanted kind.
    // Events of other kinds stay in the vector, so a later call can still find them. The search
    // comes before the deadline test, which gives an event arriving at the very end of the three
    // seconds one last look.
    auto awaitEvent = [&events](std::int32_t kind) {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        for (;;) {
            for (const auto &e : client::Inbox::instance().takeEvents()) events.push_back(e);
            for (const auto &e : events)
                if (e.kind == kind) return e;
            if (Clock::now() >= deadline) throw Failure{"the event did not arrive"};
            client::Inbox::instance().waitForArrival(deadline);
        }
    };
    simulated()->raiseEmergency(static_cast<std::uint8_t>(node), 0x8130, 0x11, {0xDE, 0xAD, 0x00, 0x00, 0x01});
    std::printf("%s\n", describeEvent(awaitEvent(EmergencyEvent)).c_str());

    step("A node reset");
    check(CAN_SetNodeState(node, VELK_NMT_RESET_NODE), "reset node");
    std::printf("%s\n", describeEvent(awaitEvent(NodeEvent)).c_str());
    std::uint8_t state = 0;
    check(CAN_GetNodeState(node, &state), "node state");
    std::printf("node %d is %s again\n", node, client::nodeStateName(state));

    step("Disconnect");
    check(CAN_Disconnect(), "disconnect");
    std::printf("done\n");
}

}  // namespace velk::tool
