// SPDX-License-Identifier: MIT
// Node supervision driven by a clock of the test's own.
#include "canopen/supervision.h"

#include <gtest/gtest.h>

#include <vector>

#include "canopen/emergency_code.h"

using namespace velk::canopen;
using std::chrono::milliseconds;

namespace {

struct Rig {
    TimePoint t0 = TimePoint{} + std::chrono::hours(1);
    Supervision s{t0};
    std::vector<SupervisionEvent> seen;

    TimePoint at(int ms) const { return t0 + milliseconds(ms); }
    void frame(int ms, std::uint32_t cobId, std::vector<std::uint8_t> data, bool remote = false) {
        s.frame(cobId, remote, data, at(ms));
    }
    Due due(int ms) {
        Due d = s.due(at(ms));
        seen.insert(seen.end(), d.events.begin(), d.events.end());
        return d;
    }
    std::vector<EventKind> kinds() const {
        std::vector<EventKind> k;
        for (const auto &e : seen) k.push_back(e.kind);
        return k;
    }
    const SupervisionEvent *last(EventKind kind) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
};

WatchSettings heartbeat(int node, std::uint32_t period, std::uint32_t consumerMs = 0) {
    WatchSettings w;
    w.node = node;
    w.heartbeatMs = period;
    w.consumerMs = consumerMs;
    return w;
}

WatchSettings guarding(int node, std::uint32_t guardTime, std::uint8_t factor) {
    WatchSettings w;
    w.node = node;
    w.guardTimeMs = guardTime;
    w.lifeTimeFactor = factor;
    return w;
}

}  // namespace

// The loss is due exactly at the last heartbeat plus the consumer time, and
// the runner is told to wake then, not before.
TEST(Supervision, HeartbeatLostAtConsumerTimeAndBackOnTheNext) {
    struct Case {
        std::uint32_t period, consumerMs, expected;
    };
    for (const Case c : {Case{100, 0, 150}, Case{100, 400, 400}, Case{1000, 0, 1500}, Case{1, 0, 2}}) {
        SCOPED_TRACE(c.period);
        Rig r;
        ASSERT_TRUE(r.s.watch(heartbeat(5, c.period, c.consumerMs), r.at(0)));
        r.frame(10, 0x705, {0x05});
        r.due(10);
        EXPECT_EQ(r.s.nextDue(), r.at(10 + static_cast<int>(c.expected)));
        r.due(10 + static_cast<int>(c.expected) - 1);
        EXPECT_EQ(r.last(EventKind::lost), nullptr);
        r.due(10 + static_cast<int>(c.expected));
        const auto *lost = r.last(EventKind::lost);
        ASSERT_NE(lost, nullptr);
        EXPECT_EQ(lost->node, 5);
        EXPECT_EQ(lost->silent, milliseconds(c.expected));
        EXPECT_EQ(r.s.figures(5)->health(), std::string("lost"));
        // Lost once, not again on every call.
        r.due(10 + 3 * static_cast<int>(c.expected));
        r.frame(5000, 0x705, {0x05});
        r.due(5000);
        EXPECT_EQ(r.kinds(), (std::vector{EventKind::stateChanged, EventKind::lost, EventKind::back}));
        EXPECT_EQ(r.s.figures(5)->health(), std::string("ok"));
    }
}

// A heartbeat that arrives after the deadline, before the runner asked,
// still shows the loss first.
TEST(Supervision, LateHeartbeatIsALossAndAReturn) {
    Rig r;
    r.s.watch(heartbeat(2, 100), r.at(0));
    r.frame(0, 0x702, {0x7F});
    r.frame(400, 0x702, {0x7F});
    r.due(400);
    EXPECT_EQ(r.kinds(), (std::vector{EventKind::stateChanged, EventKind::lost, EventKind::back}));
}

TEST(Supervision, MeasuresThePeriodFromTheGaps) {
    Rig r;
    r.s.watch(heartbeat(1, 100), r.at(0));
    for (int t : {0, 100, 210, 300}) r.frame(t, 0x701, {0x05});
    auto f = *r.s.figures(1);
    EXPECT_EQ(f.heartbeats, 4U);
    EXPECT_DOUBLE_EQ(*f.periodMeanMs, 100.0);
    EXPECT_DOUBLE_EQ(*f.periodWorstMs, 110.0);
    EXPECT_EQ(f.state, stateOperational);
    EXPECT_EQ(*f.lastHeard, r.at(300));
    // The silence of a loss is not a period.
    r.due(1000);
    r.frame(1000, 0x701, {0x05});
    r.frame(1100, 0x701, {0x05});
    f = *r.s.figures(1);
    EXPECT_DOUBLE_EQ(*f.periodWorstMs, 110.0);
    EXPECT_DOUBLE_EQ(*f.periodMeanMs, 100.0);
}

TEST(Supervision, BootUpKinds) {
    struct Case {
        const char *name;
        void (*before)(Rig &);
        BootKind kind;
        const char *health;
        int bootAt = 100;
    };
    const Case cases[] = {
        {"nobody asked", [](Rig &) {}, BootKind::unexpected, "unexpected boot"},
        {"bring-up waits", [](Rig &r) { r.s.expectBoot(4); }, BootKind::expected, "ok"},
        {"our reset", [](Rig &r) { r.s.resetByUs(4, r.at(50)); }, BootKind::afterOurReset, "ok"},
        {"our reset of all", [](Rig &r) { r.s.resetByUs(0, r.at(50)); }, BootKind::afterOurReset, "ok"},
        {"another node's reset", [](Rig &r) { r.s.resetByUs(3, r.at(50)); }, BootKind::unexpected, "unexpected boot"},
        {"our reset long ago", [](Rig &r) { r.s.resetByUs(4, r.at(50)); }, BootKind::unexpected, "unexpected boot",
         50 + static_cast<int>(Supervision::resetWindow.count()) + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.s.watch(heartbeat(3, 1000), r.at(0));
        r.s.watch(heartbeat(4, 1000), r.at(0));
        r.frame(0, 0x704, {0x05});
        c.before(r);
        r.frame(c.bootAt, 0x704, {0x00});
        r.due(c.bootAt);
        const auto *boot = r.last(EventKind::bootUp);
        ASSERT_NE(boot, nullptr);
        EXPECT_EQ(boot->node, 4);
        EXPECT_EQ(boot->boot, c.kind);
        EXPECT_EQ(boot->from, stateOperational);
        const auto f = *r.s.figures(4);
        EXPECT_EQ(f.bootUps, 1U);
        EXPECT_EQ(f.state, statePreOperational);
        EXPECT_EQ(f.health(), std::string(c.health));
        // What made it expected is used up: the next boot nobody asked for.
        r.frame(c.bootAt + 100, 0x704, {0x00});
        r.due(c.bootAt + 100);
        EXPECT_EQ(r.last(EventKind::bootUp)->boot, BootKind::unexpected);
    }
}

// A node that was lost and boots is back, then booted.
TEST(Supervision, BootOfALostNodeIsAReturn) {
    Rig r;
    r.s.watch(heartbeat(6, 100), r.at(0));
    r.frame(0, 0x706, {0x05});
    r.due(500);
    r.frame(600, 0x706, {0x00});
    r.due(600);
    EXPECT_EQ(r.kinds(), (std::vector{EventKind::stateChanged, EventKind::lost, EventKind::back, EventKind::bootUp}));
    // The deadline starts again from the boot-up.
    EXPECT_EQ(r.s.nextDue(), r.at(750));
}

TEST(Supervision, StateChanges) {
    Rig r;
    r.s.watch(heartbeat(7, 1000), r.at(0));
    for (int b : {0x7F, 0x7F, 0x05, 0x04, 0x04, 0x7F}) r.frame(0, 0x707, {static_cast<std::uint8_t>(b)});
    r.due(0);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> changes;
    for (const auto &e : r.seen) changes.emplace_back(e.from, e.to);
    EXPECT_EQ(changes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{stateUnknown, statePreOperational},
                                                                           {statePreOperational, stateOperational},
                                                                           {stateOperational, stateStopped},
                                                                           {stateStopped, statePreOperational}}));
    EXPECT_EQ(r.seen.back().words, "node 7 pre-operational (was stopped)");
}

TEST(Supervision, GuardingAsksEveryGuardTimeAndChecksTheToggle) {
    Rig r;
    r.s.watch(guarding(9, 100, 3), r.at(0));
    EXPECT_EQ(r.s.figures(9)->source, Source::guarding);
    EXPECT_EQ(r.due(0).guard, std::vector{9});
    EXPECT_TRUE(r.due(50).guard.empty());
    EXPECT_EQ(r.s.nextDue(), r.at(100));
    r.frame(10, 0x709, {0x7F});  // toggle 0
    EXPECT_EQ(r.due(100).guard, std::vector{9});
    r.frame(110, 0x709, {0xFF});  // toggle 1
    r.due(200);
    r.frame(210, 0x709, {0x85});  // toggle 1 again: not an answer
    r.due(300);
    r.frame(310, 0x709, {0x85});
    r.due(400);
    // Alive until 110 + 300: the repeated toggles proved nothing.
    EXPECT_EQ(r.last(EventKind::lost), nullptr);
    r.due(410);
    const auto *lost = r.last(EventKind::lost);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->silent, milliseconds(300));
    EXPECT_NE(lost->words.find("life time 300 ms"), std::string::npos);
    EXPECT_EQ(r.s.figures(9)->state, statePreOperational);
    // The right toggle brings it back.
    r.due(500);
    r.frame(510, 0x709, {0x05});
    r.due(510);
    EXPECT_EQ(r.seen.back().kind, EventKind::stateChanged);
    EXPECT_EQ(r.seen[r.seen.size() - 2].kind, EventKind::back);
}

TEST(Supervision, GuardingNodeThatNeverAnswersIsLostAfterItsLifeTime) {
    Rig r;
    r.s.watch(guarding(9, 200, 2), r.at(0));
    for (int t = 0; t < 400; t += 200) r.due(t);
    EXPECT_EQ(r.last(EventKind::lost), nullptr);
    r.due(400);
    ASSERT_NE(r.last(EventKind::lost), nullptr);
    // After a boot-up the toggle starts at 0 again.
    r.frame(500, 0x709, {0x00});
    r.due(600);
    r.frame(610, 0x709, {0x80 | 0x7F});
    r.frame(620, 0x709, {0x7F});
    r.due(620);
    EXPECT_EQ(*r.s.figures(9)->lastHeard, r.at(620));
}

// A frame of the guarded node that is no answer (a late one, taken when no
// request was out) is heard, but the loss is still its last answer plus the
// life time, and the event says that silence, as its words do.
TEST(Supervision, AGuardedNodesLossCountsFromItsLastAnswer) {
    Rig r;
    r.s.watch(guarding(9, 100, 3), r.at(0));
    r.due(0);
    r.frame(10, 0x709, {0x7F});   // the answer, toggle 0
    r.frame(150, 0x709, {0x7F});  // asked for nothing: not an answer
    for (int t = 100; t < 310; t += 100) r.due(t);
    EXPECT_EQ(r.last(EventKind::lost), nullptr);
    r.due(310);
    const auto *lost = r.last(EventKind::lost);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->silent, milliseconds(300));
    EXPECT_NE(lost->words.find("for 300 ms"), std::string::npos) << lost->words;
}

TEST(Supervision, Emergencies) {
    Rig r;
    r.s.watch(heartbeat(2, 1000), r.at(0));
    r.frame(5, 0x082, {0x30, 0x81, 0x11, 1, 2, 3, 4, 5});
    // The same one reported as an event too is one emergency.
    r.s.emergencyEvent(2, 0x8130, 0x11, {1, 2, 3, 4, 5}, r.at(6));
    r.s.emergencyEvent(2, 0x8130, 0x11, {1, 2, 3, 4, 5}, r.at(2000));
    r.frame(2001, 0x082, {0x30, 0x81});  // too short
    r.due(2001);
    ASSERT_EQ(r.kinds(), (std::vector{EventKind::emergency, EventKind::emergency}));
    const auto &e = r.seen[0];
    EXPECT_EQ(e.errorCode, 0x8130);
    EXPECT_EQ(e.errorRegister, 0x11);
    EXPECT_EQ(e.manufacturer, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(e.words,
              "node 2 emergency 0x8130 (" + emergencyCodeText(0x8130) + "), register 0x11, data 01 02 03 04 05");
    EXPECT_EQ(r.s.figures(2)->emergencies, 2U);
}

// Where no heartbeat frame comes but the bridge finds the node, the bridge
// does not forward them: node events and polls are all there is to go by.
TEST(Supervision, FallsBackOnNodeEventsAndPolls) {
    Rig r;
    r.s.watch(heartbeat(3, 100), r.at(0));
    EXPECT_EQ(r.s.nextDue(), r.at(150));
    EXPECT_EQ(r.due(150).poll, std::vector{3});
    r.s.polled(3, presencePresent, stateOperational, r.at(151));
    r.due(151);
    ASSERT_NE(r.last(EventKind::sourceChanged), nullptr);
    EXPECT_EQ(r.s.figures(3)->source, Source::eventsAndPolls);
    EXPECT_EQ(r.s.figures(3)->sourceWords(), "the bridge's node events and state polls");
    EXPECT_EQ(r.last(EventKind::lost), nullptr);
    // Polled every pollMs from then on.
    EXPECT_EQ(r.s.nextDue(), r.at(151 + 1000));
    EXPECT_EQ(r.due(1151).poll, std::vector{3});
    // A node event while the node stays present is a boot.
    r.s.nodeEvent(3, r.at(1200));
    EXPECT_EQ(r.s.nextDue(), r.at(1200));
    EXPECT_EQ(r.due(1200).poll, std::vector{3});
    r.s.polled(3, presencePresent, statePreOperational, r.at(1201));
    r.due(1201);
    ASSERT_NE(r.last(EventKind::bootUp), nullptr);
    EXPECT_EQ(r.last(EventKind::bootUp)->boot, BootKind::unexpected);
    // A node event with the node silent is a loss; the next one, present, a return.
    r.s.nodeEvent(3, r.at(1300));
    r.s.polled(3, presenceSilent, stateUnknown, r.at(1301));
    r.s.nodeEvent(3, r.at(1400));
    r.s.polled(3, presencePresent, statePreOperational, r.at(1401));
    r.due(1401);
    EXPECT_EQ(r.seen[r.seen.size() - 2].kind, EventKind::lost);
    EXPECT_EQ(r.seen.back().kind, EventKind::back);
    // Heartbeat frames that start to arrive win again.
    r.frame(1500, 0x703, {0x7F});
    r.due(1500);
    EXPECT_EQ(r.s.figures(3)->source, Source::heartbeat);
}

TEST(Supervision, NodeNeverHeardAndNotFoundIsLost) {
    Rig r;
    r.s.watch(heartbeat(3, 100), r.at(0));
    r.due(150);
    r.s.polled(3, presenceAbsent, stateUnknown, r.at(160));
    r.due(160);
    ASSERT_NE(r.last(EventKind::lost), nullptr);
    EXPECT_EQ(r.s.figures(3)->source, Source::heartbeat);
    EXPECT_EQ(r.s.nextDue(), TimePoint::max());
    r.frame(170, 0x703, {0x7F});
    r.due(170);
    EXPECT_EQ(r.last(EventKind::back)->node, 3);
}

TEST(Supervision, WithNothingConfiguredItPolls) {
    Rig r;
    WatchSettings w;
    w.node = 12;
    w.pollMs = 250;
    r.s.watch(w, r.at(0));
    EXPECT_EQ(r.s.figures(12)->source, Source::eventsAndPolls);
    EXPECT_EQ(r.due(0).poll, std::vector{12});
    EXPECT_EQ(r.s.nextDue(), r.at(250));
}

TEST(Supervision, SdoRoundTrips) {
    Rig r;
    r.s.watch(heartbeat(1, 100), r.at(0));
    r.s.sdoRoundTrip(1, std::chrono::microseconds(4500));
    r.s.sdoRoundTrip(1, std::chrono::microseconds(1500));
    r.s.sdoRoundTrip(1, std::chrono::microseconds(-5));
    r.s.sdoRoundTrip(99, std::chrono::microseconds(1));
    EXPECT_DOUBLE_EQ(*r.s.figures(1)->sdoLastMs, 1.5);
    EXPECT_DOUBLE_EQ(*r.s.figures(1)->sdoWorstMs, 4.5);
}

// Whatever arrives, nothing breaks, nothing grows without bound, and
// nothing that is no heartbeat counts as one.
TEST(Supervision, HostileInput) {
    struct Case {
        const char *name;
        std::uint32_t cobId;
        bool remote;
        std::vector<std::uint8_t> data;
    };
    const std::vector<std::uint8_t> big(4096, 0x05);
    const Case cases[] = {
        {"empty", 0x701, false, {}},
        {"two bytes", 0x701, false, {0x05, 0x05}},
        {"a kilobyte", 0x701, false, std::vector<std::uint8_t>(big.begin(), big.begin() + 1024)},
        {"no state", 0x701, false, {0x33}},
        {"toggle set in a heartbeat", 0x701, false, {0x85}},
        {"remote", 0x701, true, {0x05}},
        {"node 0", 0x700, false, {0x05}},
        {"above 0x77F", 0x780, false, {0x05}},
        {"29-bit", 0x1FFFFFFF, false, {0x05}},
        {"all bits", 0xFFFFFFFF, false, {0x05}},
        {"long emergency", 0x081, false, big},
        {"SYNC", 0x080, false, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.s.watch(heartbeat(1, 100), r.at(0));
        r.frame(10, c.cobId, c.data, c.remote);
        r.due(10);
        EXPECT_TRUE(r.seen.empty());
        EXPECT_EQ(r.s.figures(1)->heartbeats, 0U);
        EXPECT_EQ(r.s.figures(1)->emergencies, 0U);
    }
    Rig r;
    for (int node : {0, -1, 128, 1000}) EXPECT_FALSE(r.s.watch(heartbeat(node, 100), r.at(0)));
    EXPECT_TRUE(r.s.watched().empty());
    for (int node : {0, -1, 128}) {
        r.s.nodeEvent(node, r.at(0));
        r.s.polled(node, presencePresent, 200, r.at(0));
        r.s.emergencyEvent(node, 1, 2, {}, r.at(0));
        r.s.expectBoot(node);
    }
    EXPECT_FALSE(r.s.figures(128).has_value());
    // A presence the library does not define is no proof of life.
    WatchSettings polledOnly;
    polledOnly.node = 1;
    r.s.watch(polledOnly, r.at(0));
    r.s.polled(1, 77, 200, r.at(1));
    EXPECT_EQ(r.s.figures(1)->health(), std::string("lost"));
}

TEST(Supervision, TimeGoingBackwardsIsTimeStandingStill) {
    Rig r;
    r.s.watch(heartbeat(1, 100), r.at(0));
    r.frame(1000, 0x701, {0x05});
    r.frame(500, 0x701, {0x05});
    r.frame(-100000, 0x701, {0x05});
    const auto f = *r.s.figures(1);
    EXPECT_FALSE(f.periodWorstMs);
    EXPECT_EQ(*f.lastHeard, r.at(1000));
    r.due(0);
    EXPECT_EQ(r.last(EventKind::lost), nullptr);
    EXPECT_EQ(r.s.nextDue(), r.at(1150));
}

TEST(Supervision, EventsBetweenTwoCallsAreBounded) {
    Rig r;
    r.s.watch(heartbeat(1, 100), r.at(0));
    const std::size_t flood = Supervision::maxEvents + 500;
    for (std::size_t i = 0; i < flood; ++i) r.frame(0, 0x701, {static_cast<std::uint8_t>(i % 2 ? 0x05 : 0x04)});
    const Due d = r.s.due(r.at(0));
    EXPECT_EQ(d.events.size(), Supervision::maxEvents);
    EXPECT_EQ(d.eventsDropped, flood - Supervision::maxEvents);
    // The newest are kept.
    EXPECT_EQ(d.events.back().to, stateOperational);
    EXPECT_TRUE(r.s.due(r.at(1)).events.empty());
}
