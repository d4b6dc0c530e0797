// SPDX-License-Identifier: MIT
// Supervision on the library against the simulated bridge: nodes silenced,
// their heartbeats stopped, rebooted and guarded.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "client/supervisor.h"
#include "loopback.h"
#include "velkcanopen.h"

namespace {

using namespace std::chrono_literals;
using velk::canopen::BootKind;
using velk::canopen::EventKind;
using velk::canopen::SupervisionEvent;
using velk::canopen::WatchSettings;
using Clock = std::chrono::steady_clock;

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        velk::sim::SimulatorOptions options;
        options.bootTime = 5ms;
        bridge = velk::sim::startOnFreeLoopback(options);
        ASSERT_TRUE(bridge);
        ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
        ASSERT_EQ(CAN_Connect(velk::sim::addressInteger(bridge->options().address)), VELK_OK);
        ASSERT_TRUE(bridge->waitForClient(5s));
        EventRecord e{};
        while (CAN_GetEvent(&e) == VELK_OK) {}
    }
    void TearDown() override {
        CAN_UnregisterPDOs();
        CAN_Disconnect();
    }

    static void writePeriod(int node, std::uint16_t ms) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(ms & 0xFF), static_cast<std::uint8_t>(ms >> 8)};
        SdoResult r{};
        ASSERT_EQ(CAN_SDOWrite(node, 0x1017, 0, bytes, 2, &r), VELK_OK);
        ASSERT_EQ(r.status, VELK_SDO_SUCCESS);
    }

    // Steps the supervisor until an event `match` takes, at most `limit`
    // (seconds: the work is bounded, the time only guards against a hang).
    std::optional<SupervisionEvent> waitFor(velk::client::Supervisor &s,
                                            const std::function<bool(const SupervisionEvent &)> &match,
                                            std::chrono::milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until && !s.linkLost()) {
            for (const auto &e : s.step(until)) {
                seen.push_back(e);
                if (match(e)) return e;
            }
        }
        return std::nullopt;
    }
    static std::function<bool(const SupervisionEvent &)> is(EventKind kind, int node) {
        return [=](const SupervisionEvent &e) { return e.kind == kind && e.node == node; };
    }

    std::unique_ptr<velk::sim::BridgeSimulator> bridge;
    std::vector<SupervisionEvent> seen;
};

// The period comes from the node's 0x1017; silenced, the node is lost no
// sooner than its consumer time, and back on its next heartbeat.
TEST_F(SupervisorTest, SilencedNodeIsLostAfterItsConsumerTimeAndBack) {
    writePeriod(2, 100);
    velk::client::Supervisor s({WatchSettings{.node = 2}});
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    ASSERT_EQ(s.notes(), std::vector<std::string>{"node 2: heartbeat period 100 ms (0x1017)"});
    ASSERT_TRUE(waitFor(s, is(EventKind::stateChanged, 2)));
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    const auto lost = waitFor(s, is(EventKind::lost, 2));
    ASSERT_TRUE(lost);
    EXPECT_GE(lost->silent, 150ms);
    EXPECT_EQ(s.supervision().figures(2)->health(), std::string("lost"));
    ASSERT_TRUE(bridge->setNodeSilent(2, false));
    ASSERT_TRUE(waitFor(s, is(EventKind::back, 2)));
    // Two heartbeats after the return make a period.
    const auto until = Clock::now() + 10s;
    while (!s.supervision().figures(2)->periodMeanMs && Clock::now() < until) s.step(until);
    const auto f = *s.supervision().figures(2);
    EXPECT_EQ(f.source, velk::canopen::Source::heartbeat);
    EXPECT_EQ(f.consumerMs, 150U);
    ASSERT_TRUE(f.periodMeanMs);
    // Loose bounds: the simulator's period, seen through a busy machine.
    EXPECT_GT(*f.periodMeanMs, 0.0);
    EXPECT_LT(*f.periodMeanMs, 1000.0);
    EXPECT_TRUE(f.sdoLastMs);
}

// A node whose heartbeat stops is lost though it still answers SDO.
TEST_F(SupervisorTest, HeartbeatOffIsLostWhileSdoAnswers) {
    velk::client::Supervisor s({WatchSettings{.node = 1, .heartbeatMs = 1000}});
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    ASSERT_TRUE(waitFor(s, is(EventKind::stateChanged, 1)));
    ASSERT_TRUE(bridge->setHeartbeat(1, false));
    ASSERT_TRUE(waitFor(s, is(EventKind::lost, 1)));
    std::uint8_t value[4] = {};
    SdoResult r{};
    ASSERT_EQ(CAN_SDORead(1, 0x1000, 0, value, sizeof value, &r), VELK_OK);
    EXPECT_EQ(r.status, VELK_SDO_SUCCESS);
    ASSERT_TRUE(bridge->setHeartbeat(1, true));
    ASSERT_TRUE(waitFor(s, is(EventKind::back, 1)));
}

TEST_F(SupervisorTest, RebootIsAnUnexpectedBootUpAndOurResetIsNot) {
    velk::client::Supervisor s({WatchSettings{.node = 3, .heartbeatMs = 1000}});
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    ASSERT_TRUE(waitFor(s, is(EventKind::stateChanged, 3)));
    ASSERT_TRUE(bridge->reboot(3));
    auto boot = waitFor(s, is(EventKind::bootUp, 3));
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->boot, BootKind::unexpected);
    EXPECT_EQ(s.supervision().figures(3)->health(), std::string("unexpected boot"));
    ASSERT_EQ(s.nmt(3, VELK_NMT_RESET_NODE), VELK_OK);
    boot = waitFor(s, is(EventKind::bootUp, 3));
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->boot, BootKind::afterOurReset);
    EXPECT_EQ(s.supervision().figures(3)->bootUps, 2U);
    EXPECT_EQ(s.supervision().figures(3)->health(), std::string("ok"));
}

// Node guarding of a node with its heartbeat off: answered while it is on
// the bus, lost after guard time x life time factor once it is not.
TEST_F(SupervisorTest, GuardingDetectsALostNode) {
    writePeriod(1, 0);
    velk::client::Supervisor s({WatchSettings{.node = 1, .guardTimeMs = 100, .lifeTimeFactor = 3}});
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    ASSERT_TRUE(waitFor(s, is(EventKind::stateChanged, 1)));
    EXPECT_EQ(s.supervision().figures(1)->source, velk::canopen::Source::guarding);
    ASSERT_TRUE(bridge->setNodeSilent(1, true));
    const auto lost = waitFor(s, is(EventKind::lost, 1));
    ASSERT_TRUE(lost);
    EXPECT_GE(lost->silent, 300ms);
    EXPECT_NE(lost->words.find("node guarding"), std::string::npos);
    ASSERT_TRUE(bridge->setNodeSilent(1, false));
    ASSERT_TRUE(waitFor(s, is(EventKind::back, 1)));
}

// A bridge that does not forward the heartbeats: the node is found by a
// poll, watched by node events and polls from then on, and its loss seen
// that way.
TEST_F(SupervisorTest, WithoutHeartbeatFramesItGoesByNodeEventsAndPolls) {
    velk::client::Supervisor s({WatchSettings{.node = 2, .heartbeatMs = 1000}});
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    // Taken back before the node's first heartbeat, a period after the
    // simulator started; one that slipped through shows no fallback.
    ASSERT_EQ(CAN_UnregisterPDOs(), VELK_OK);
    const auto changed = waitFor(s, is(EventKind::sourceChanged, 2));
    if (s.supervision().figures(2)->heartbeats > 0) GTEST_SKIP() << "a heartbeat came before the registration went";
    ASSERT_TRUE(changed);
    EXPECT_EQ(s.supervision().figures(2)->source, velk::canopen::Source::eventsAndPolls);
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    const auto lost = waitFor(s, is(EventKind::lost, 2));
    ASSERT_TRUE(lost);
    EXPECT_NE(lost->words.find("the bridge reports it silent"), std::string::npos) << lost->words;
    ASSERT_TRUE(bridge->setNodeSilent(2, false));
    ASSERT_TRUE(waitFor(s, is(EventKind::back, 2)));
}

TEST_F(SupervisorTest, EmergencyCountsOnceThoughBothFrameAndEventCame) {
    velk::client::Supervisor s({WatchSettings{.node = 2, .heartbeatMs = 1000}});
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    ASSERT_TRUE(bridge->raiseEmergency(2, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    const auto e = waitFor(s, is(EventKind::emergency, 2));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorCode, 0x8130);
    // Another emergency, and both its reports, arrive after the first's.
    ASSERT_TRUE(bridge->raiseEmergency(2, 0x1000, 0x01, {}));
    ASSERT_TRUE(
        waitFor(s, [](const SupervisionEvent &x) { return x.kind == EventKind::emergency && x.errorCode == 0x1000; }));
    waitFor(
        s, [](const SupervisionEvent &) { return false; }, 300ms);
    EXPECT_EQ(s.supervision().figures(2)->emergencies, 2U);
}

}  // namespace
