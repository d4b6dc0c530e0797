// SPDX-License-Identifier: MIT
// Bounded load: host threads and processes issuing mixed commands while
// the simulated bridge streams PDOs at full speed.
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "services/bridge_admin.h"
#include "services/nodes.h"
#include "services/pdo.h"
#include "services/sdo.h"
#include "services/session.h"
#include "support/child_process.h"
#include "support/core_fixture.h"

namespace velk::test {
namespace {

// Resident memory in KiB; 0 where the system does not say.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * 4;
}

std::atomic<std::uint64_t> stored{0};
std::atomic<bool> overflowSeen{false};
void VELK_CALL countPdo(std::int32_t, std::int32_t overflow) {
    ++stored;
    if (overflow) overflowSeen = true;
}

class Load : public ::testing::Test {
protected:
    Load() : mutex(mutexName), session(mutex) {
        sim::SimulatorOptions options;
        options.producers.push_back({0x181, 8, sim::PdoProducer::Content::counter, {}, 0});
        bridge = sim::startOnFreeLoopback(options);
        stored = 0;
        overflowSeen = false;
    }
    const TestMutexName mutexName;
    platform::NamedMutex mutex;
    services::Session session;
    std::unique_ptr<sim::BridgeSimulator> bridge;
};

// The bridge streams in bursts for as long as the hosts run, up to a bound
// of PDOs that even Wine sends in a few seconds: the work is the hosts'
// commands, whatever the machine's speed, and the PDOs are there all along.
TEST_F(Load, ThreadsGetTheirOwnAnswersWhilePdosStream) {
    ASSERT_TRUE(bridge);
    Core &core = session.core;
    ASSERT_EQ(core.connect(bridge->options().address), Result::ok);
    constexpr std::uint32_t burstSize = 1000, maxPdos = 50 * burstSize;
    ASSERT_EQ(session.events.ring().resize(maxPdos), Result::ok);
    session.events.setCallbacks(countPdo, nullptr);
    PdoRecord cob{0x181, 0, 0, {}};
    ASSERT_EQ(services::registerPdo(core, cob), Result::ok);

    const long before = residentKiB();
    std::atomic<bool> hostsDone{false}, burstFailed{false};
    std::uint32_t pdos = 0;
    std::thread streamer([&] {
        do {
            if (!bridge->burst(0x181, burstSize)) {
                burstFailed = true;
                return;
            }
            pdos += burstSize;
        } while (!hostsDone && pdos < maxPdos);
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::uint8_t node = static_cast<std::uint8_t>(1 + (i + t) % 3);
                std::uint8_t a = 0, b = 0, serial[4] = {}, nodes[128];
                SdoResult r{};
                bool right = false;
                switch ((i + t) % 4) {
                case 0: right = services::getFirmwareVersion(core, &a, &b) == Result::ok && a == 1 && b == 0; break;
                case 1:
                    right = services::sdoRead(core, {node, 0x1018, 4}, serial, 4, &r) == Result::ok &&
                            serial[0] == node && serial[3] == 0x10;
                    break;
                case 2:
                    right = services::enumerateNodes(core, nodes) == Result::ok && nodes[1] == 1 && nodes[3] == 1 &&
                            nodes[4] == 0;
                    break;
                default: right = services::getNodeState(core, node, &a) == Result::ok && a == 3; break;
                }
                if (!right) ++wrong;
            }
        });
    }
    for (auto &h : hosts) h.join();
    hostsDone = true;
    streamer.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_FALSE(burstFailed.load());
    // Every PDO is there, in order: the ring had room for all. The last are
    // on their way once the burst has sent them.
    for (int i = 0; i < 3000 && stored.load() < pdos; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stored.load(), pdos);
    EXPECT_FALSE(overflowSeen.load());
    for (std::uint32_t i = 0; i < pdos; ++i) {
        PdoRecord r{};
        ASSERT_EQ(session.events.ring().fetch(&r), Result::ok);
        const std::uint32_t n =
            static_cast<std::uint32_t>(r.data[0]) << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3];
        ASSERT_EQ(n, i);
    }
    if (before > 0) {
        EXPECT_LT(residentKiB() - before, 32 * 1024);  // the ring was allocated before
    }
}

TEST_F(Load, OverflowIsCountedExactlyWhenTheRingHasNoRoom) {
    ASSERT_TRUE(bridge);
    ASSERT_EQ(session.core.connect(bridge->options().address), Result::ok);
    ASSERT_EQ(session.events.ring().resize(1000), Result::ok);
    session.events.setCallbacks(countPdo, nullptr);
    ASSERT_EQ(services::registerPdo(session.core, PdoRecord{0x181, 0, 0, {}}), Result::ok);
    ASSERT_TRUE(bridge->burst(0x181, 1000));
    // Waits that end as soon as the frames are in, with room for a busy machine.
    for (int i = 0; i < 4000 && stored.load() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(overflowSeen.load());  // exactly full
    ASSERT_TRUE(bridge->burst(0x181, 1));
    for (int i = 0; i < 4000 && stored.load() < 1001; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(overflowSeen.load());
    PdoRecord r{};
    ASSERT_EQ(session.events.ring().fetch(&r), Result::ok);
    EXPECT_EQ(r.data[3], 1);  // frame 0 was overwritten
}

TEST(LoadAcrossProcesses, TwoHostsOnTwoBridgesShareApiMutex) {
    auto first = sim::startOnFreeLoopback({});
    auto second = sim::startOnFreeLoopback({});
    ASSERT_TRUE(first && second);
    ChildProcess a({LOAD_CLIENT_PATH, first->options().address, "600"});
    ChildProcess b({LOAD_CLIENT_PATH, second->options().address, "600"});
    std::string lineA, lineB;
    EXPECT_TRUE(a.readLine(&lineA));
    EXPECT_TRUE(b.readLine(&lineB));
    EXPECT_EQ(lineA, "ok 600");
    EXPECT_EQ(lineB, "ok 600");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
}

}  // namespace
}  // namespace velk::test
