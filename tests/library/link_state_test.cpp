// SPDX-License-Identifier: MIT
// For hosts that poll: the link's state as the receive thread sees it, and
// the queue of events beside the callback.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "services/bridge_admin.h"
#include "support/core_fixture.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;

class LinkState : public CoreTest {
protected:
    ~LinkState() override { platform::faults::disarmAll(); }
    bool becomes(std::int32_t state, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        const auto until = Clock::now() + within;
        while (core.linkState() != state) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<EventRecord> queued() {
        std::vector<EventRecord> all;
        EventRecord r{};
        while (session.events.events().pop(&r) == Result::ok) all.push_back(r);
        return all;
    }
};

TEST_F(LinkState, SilenceAndItsEnd) {
    EXPECT_EQ(core.linkState(), VELK_LINK_CLOSED);
    core.setTcpTimeoutForTesting(200);
    connect();
    ASSERT_TRUE(becomes(VELK_LINK_OPEN));
    ASSERT_TRUE(peer.waitForConnections(1));
    ASSERT_TRUE(becomes(VELK_LINK_SILENT));
    const auto events = queued();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, BridgeEvent);
    EXPECT_EQ(events[0].code, 3);
    peer.send(frame(0, 0x82, {5}));  // anything that arrives
    EXPECT_TRUE(becomes(VELK_LINK_OPEN));
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_EQ(core.linkState(), VELK_LINK_CLOSED);
}

// How a connection ends, and what the state and the queue say of it.
TEST_F(LinkState, EachEndOfALink) {
    struct Case {
        const char *name;
        std::function<void()> end;
        std::int32_t state;
    };
    const Case cases[] = {
        {"the bridge closes", [this] { peer.closeConnection(); }, VELK_LINK_LOST},
        {"a receive fails",
         [this] {
             platform::faults::arm(platform::faults::Site::receive, 1);
             peer.send(frame(0, 0x82, {5}));
         },
         VELK_LINK_LOST},
        {"the host disconnects", [this] { core.disconnect(); }, VELK_LINK_CLOSED},
        {"a reset is answered",
         [this] {
             peer.answer(14, responseFrame(14, {}));
             EXPECT_EQ(services::resetBridge(core), Result::ok);
         },
         VELK_LINK_CLOSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = peer.connections();
        connect();
        ASSERT_TRUE(peer.waitForConnections(before + 1));
        ASSERT_TRUE(becomes(VELK_LINK_OPEN));
        EXPECT_TRUE(queued().empty());  // the connect emptied the queue
        c.end();
        ASSERT_TRUE(becomes(c.state));
        const auto events = queued();
        const bool lostRecord = !events.empty() && events.back().kind == LinkLostEvent;
        EXPECT_EQ(lostRecord, c.state == VELK_LINK_LOST);
        // Lost stays lost until the host closes its side.
        if (c.state == VELK_LINK_LOST) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(core.linkState(), VELK_LINK_LOST);
        }
        EXPECT_EQ(core.disconnect(), Result::ok);
        EXPECT_EQ(core.linkState(), VELK_LINK_CLOSED);
        platform::faults::disarmAll();
        session.events.events().push(EventRecord{NodeEvent, 0, EmergencyInfo{}, 9, 0});  // emptied by the next connect
    }
}

// Hosts that poll (LabVIEW, VBA) look at the state right after connecting:
// it must read open then, however late the receive thread starts.
TEST_F(LinkState, OpenFromTheMomentConnectReturns) {
    core.setTcpTimeout(10000);
    for (int i = 1; i <= 20; ++i) {
        connect();
        EXPECT_EQ(core.linkState(), VELK_LINK_OPEN) << "connection " << i;
        // The peer takes one connection at a time: a backlog of them on a
        // busy machine would make the next connect wait for a SYN again.
        ASSERT_TRUE(peer.waitForConnections(i));
        EXPECT_EQ(core.disconnect(), Result::ok);
    }
}

// A bridge that closes the link while a command waits: the command and the
// ones after it end at once, not at the end of their time-outs. The bound is
// far below the time-out and far above what the ending takes.
TEST_F(LinkState, ALostLinkEndsTheWaitingCommandAndTheNextAtOnce) {
    core.setTcpTimeout(30000);
    peer.onRequest([](const sim::Frame &, PeerConnection &link) {
        link.pause(std::chrono::milliseconds(50));
        link.close();
    });
    connect();
    std::uint8_t a = 0, b = 0;
    const auto start = Clock::now();
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::noResponse);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(becomes(VELK_LINK_LOST));
    for (int i = 0; i < 2; ++i) {
        const auto next = Clock::now();
        const Result r = services::getFirmwareVersion(core, &a, &b);
        EXPECT_TRUE(r == Result::noResponse || r == Result::sendFailed) << static_cast<int>(r);
        EXPECT_LT(Clock::now() - next, std::chrono::seconds(10));
    }
    EXPECT_EQ(peer.connections(), 1);  // a lost link is not opened again behind the host's back
}

std::atomic<int> calledBack{0};
void VELK_CALL countEvent(std::int32_t, std::int32_t, EmergencyInfo, std::uint8_t) { ++calledBack; }

// The queue keeps its newest records in order, says how many went before
// each, and fills whether or not a callback is registered.
TEST(EventQueue, OrderOverflowAndCapacityWithAndWithoutACallback) {
    for (const EventCallback callback : {EventCallback{nullptr}, EventCallback{countEvent}}) {
        SCOPED_TRACE(callback ? "with a callback" : "without");
        services::EventHub hub;
        hub.setCallbacks(nullptr, callback);
        calledBack = 0;
        constexpr std::size_t sent = services::EventQueue::capacity + 44;
        for (std::size_t i = 0; i < sent; ++i) hub.onNodeEventMessage(Bytes{static_cast<std::uint8_t>(i % 100)});
        hub.onEmergencyMessage(Bytes{0x05, 0x02, 0x31, 0x11, 1, 2, 3, 4, 5});
        hub.onBridgeEvent(Bytes{4});  // a code no one is told of
        EXPECT_EQ(calledBack, callback ? static_cast<int>(sent + 1) : 0);
        std::vector<EventRecord> records;
        EventRecord r{};
        while (hub.events().pop(&r) == Result::ok) records.push_back(r);
        ASSERT_EQ(records.size(), services::EventQueue::capacity);
        EXPECT_EQ(records[0].dropped, 45);  // 44 node events and the first kept one's place
        EXPECT_EQ(records[0].node, static_cast<std::int32_t>(45 % 100));
        for (std::size_t i = 1; i < records.size(); ++i) {
            EXPECT_EQ(records[i].dropped, 0) << i;
            if (records[i].kind == NodeEvent) {
                EXPECT_EQ(records[i].node, static_cast<std::int32_t>((45 + i) % 100)) << i;
            }
        }
        const EventRecord &last = records.back();
        EXPECT_EQ(last.kind, EmergencyEvent);
        EXPECT_EQ(last.node, 5);
        EXPECT_EQ(last.emergency.errorCode, 0x231u);
        EventRecord untouched{};
        untouched.kind = 77;
        EXPECT_EQ(hub.events().pop(&untouched), Result::noPdo);
        EXPECT_EQ(untouched.kind, 77);
    }
}

// A host thread polls while the receive thread queues: every event is
// fetched or counted as dropped, in order.
TEST(EventQueue, PolledFromAnotherThreadWhileEventsArrive) {
    services::EventHub hub;
    constexpr int sent = 50000;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int i = 0; i < sent; ++i) hub.onNodeEventMessage(Bytes{static_cast<std::uint8_t>(i % 128)});
        done = true;
    });
    long accounted = 0;
    int last = -1;
    bool ordered = true;
    for (;;) {
        const bool finished = done;
        EventRecord r{};
        if (hub.events().pop(&r) != Result::ok) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        accounted += 1 + r.dropped;
        const int expected = static_cast<int>((last + 1 + r.dropped) % 128);
        ordered &= r.node == expected;
        last = static_cast<int>(last + 1 + r.dropped);
    }
    receiver.join();
    EXPECT_EQ(accounted, sent);
    EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace velk::test
