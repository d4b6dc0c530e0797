// SPDX-License-Identifier: MIT
// What velkgate keeps while the broker is slow or away: state and
// emergencies always, the newest retained state per topic, bus events and
// PDOs given up first and counted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "outbox.h"

namespace velk::gateway {
namespace {

Message message(const std::string &topic, bool retain, bool droppable, const std::string &payload = "{}") {
    return Message{topic, payload, 1, retain, droppable};
}

PdoFrame frame(std::int32_t cobId, std::uint8_t counter) {
    PdoFrame f;
    f.cobId = cobId;
    f.length = 1;
    f.data[0] = counter;
    f.received = Clock::now();
    return f;
}

Outbox::Batch takeAll(Outbox &box) { return box.take(Clock::now()); }

TEST(Outbox, AFullOutboxGivesUpBusEventsButNeverStateOrEmergencies) {
    Outbox box({});
    box.put(message("velk/r/event", false, true, "first event"));
    for (std::size_t i = 0; i < Outbox::maxMessages; ++i)
        box.put(message("velk/r/emcy/" + std::to_string(i % 127 + 1), false, false));
    box.put(message("velk/r/event", false, true, "late event"));
    const auto batch = takeAll(box);
    std::size_t events = 0, emergencies = 0;
    for (const auto &m : batch.messages) (m.droppable ? events : emergencies) += 1;
    EXPECT_EQ(emergencies, Outbox::maxMessages);
    EXPECT_EQ(events, 0u) << "bus events go first when the outbox is full";
    // Beyond the bound, an emergency still gets in.
    box.put(message("velk/r/emcy/5", false, false));
    EXPECT_EQ(takeAll(box).messages.size(), 1u);
}

TEST(Outbox, RetainedStateKeepsOnlyTheNewestPerTopicInItsPlace) {
    Outbox box({});
    box.put(message("velk/r/link", true, false, "open"));
    box.put(message("velk/r/emcy/1", false, false, "emergency"));
    box.put(message("velk/r/link", true, false, "lost"));
    const auto batch = takeAll(box);
    ASSERT_EQ(batch.messages.size(), 2u);
    EXPECT_EQ(batch.messages[0].payload, "lost");
    EXPECT_EQ(batch.messages[1].payload, "emergency");
}

TEST(Outbox, PdosWithARateKeepTheNewestAndCountTheRestOthersGiveUpTheOldest) {
    Outbox box({{0x181, 10.0}});
    for (std::uint8_t i = 0; i < 5; ++i) box.putPdo(frame(0x181, i));
    for (std::size_t i = 0; i < Outbox::maxPdosPerCobId + 3; ++i)
        box.putPdo(frame(0x301, static_cast<std::uint8_t>(i)));
    const auto batch = takeAll(box);
    std::size_t plain = 0;
    for (const auto &due : batch.pdos) {
        if (due.frame.cobId == 0x181) {
            EXPECT_EQ(due.frame.data[0], 4) << "the newest frame wins";
            EXPECT_EQ(due.skipped, 4u);
        } else {
            ++plain;
        }
    }
    EXPECT_EQ(plain, Outbox::maxPdosPerCobId);
    EXPECT_EQ(box.dropped(), 3u);
    box.countLost(2);
    EXPECT_EQ(box.dropped(), 5u);
}

// A taker waiting for its deadline is woken by a PDO that is due: the
// first of a plain COB-ID, and a rated one whose period has passed. The
// deadline is far beyond ctest's limit, so a lost wake-up fails the test.
TEST(Outbox, AWaitingTakerIsWokenByTheFirstFrameOfASlot) {
    for (const bool rated : {false, true}) {
        Outbox box(rated ? std::map<std::int32_t, double>{{0x181, 1000.0}} : std::map<std::int32_t, double>{});
        std::thread putter([&] {
            // Whether the taker waits already or not, the frame is taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            box.putPdo(frame(0x181, 1));
        });
        const auto batch = box.take(Clock::now() + std::chrono::hours(1));
        putter.join();
        ASSERT_EQ(batch.pdos.size(), 1u) << "rated " << rated;
        EXPECT_EQ(batch.pdos[0].frame.data[0], 1);
    }
}

// With the broker away every frame taken is lost, and with it those a
// rate-limited frame replaced: its publication would have counted them.
TEST(Outbox, FramesGivenUpInAnOutageAreAllCountedDropped) {
    struct Case {
        std::size_t limited, plain;
    };
    const Case cases[] = {{1, 0}, {5, 0}, {0, 7}, {642, 0}, {40, Outbox::maxPdosPerCobId + 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.limited) + " rate-limited, " + std::to_string(c.plain) + " plain");
        // Once in 1000 s: nothing of it comes due again while the test runs.
        Outbox box({{0x181, 0.001}});
        for (std::size_t i = 0; i < c.limited; ++i) box.putPdo(frame(0x181, static_cast<std::uint8_t>(i)));
        for (std::size_t i = 0; i < c.plain; ++i) box.putPdo(frame(0x301, static_cast<std::uint8_t>(i)));
        box.giveUp(takeAll(box).pdos);
        EXPECT_EQ(box.dropped(), c.limited + c.plain);
        if (c.limited == 0) continue;
        // Frames that wait for the rate are not lost yet.
        for (std::uint8_t i = 0; i < 3; ++i) box.putPdo(frame(0x181, i));
        box.giveUp(takeAll(box).pdos);
        EXPECT_EQ(box.dropped(), c.limited + c.plain);
    }
}

}  // namespace
}  // namespace velk::gateway
