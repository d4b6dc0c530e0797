// SPDX-License-Identifier: MIT
// What waits between the library's receive thread (and the bridge thread)
// and the thread that publishes. The receive thread only puts things here:
// it never publishes or waits for the broker.
//
// Messages (state, emergencies, events) are kept until published: only the
// bus events are given up, oldest first, when more than `maxMessages`
// wait. A retained topic's message replaces the one waiting for it, so
// retained state takes one place a topic. PDOs wait per COB-ID: one with a
// rate keeps only its newest frame and counts the frames it replaced;
// others keep up to `maxPdosPerCobId` frames and give up the oldest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::gateway {

using Clock = std::chrono::steady_clock;

struct Message {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    bool droppable = false;  // a bus event, given up before state and emergencies
};

struct PdoFrame {
    std::int32_t cobId = 0;
    std::uint8_t length = 0;
    std::uint8_t data[8] = {};
    Clock::time_point received;
    std::int64_t wallMicros = 0;  // since the epoch, as it came from the library
};

struct DuePdo {
    PdoFrame frame;
    std::uint64_t skipped = 0;  // frames this one replaced since the last publication
};

class Outbox {
public:
    static constexpr std::size_t maxMessages = 10000;
    static constexpr std::size_t maxPdosPerCobId = 1024;

    // COB-ID -> at most this many publications a second.
    explicit Outbox(std::map<std::int32_t, double> rates) : rates_(std::move(rates)) {}

    // Set, if at all, before any thread puts: called whenever the taker is
    // to look again (as the condition variable is signalled), for a taker
    // that waits on something else than take().
    void wakeWith(std::function<void()> waker) { waker_ = std::move(waker); }
    // When take() would next give something: now or earlier when it would
    // at once, max() when nothing waits.
    Clock::time_point dueAt() const;

    void put(Message message);
    void putPdo(const PdoFrame &frame);
    // Frames the library's ring overwrote before they were fetched.
    void countLost(std::uint64_t frames);
    // PDOs taken that will never be published (no broker): each is lost
    // with the frames it replaced, whose count its publication would have
    // carried.
    void giveUp(const std::vector<DuePdo> &pdos);
    void stop();

    // Waits until something is due, `until`, or stop; gives what is due
    // (messages first, in order; then PDOs). Empty after stop.
    struct Batch {
        std::vector<Message> messages;
        std::vector<DuePdo> pdos;
    };
    Batch take(Clock::time_point until, bool withPdos = true);
    // A message that could not be published goes back to the front.
    void putBack(std::vector<Message> messages);
    // PDO frames given up so far (here and in the library's ring).
    std::uint64_t dropped() const;
    void wake();

private:
    // The condition variable (one taker, or all for a stop or a wake), and
    // the waker for a taker that waits elsewhere. Outside lock_.
    void signalTaker(bool all);
    struct Slot {
        std::deque<PdoFrame> frames;
        std::uint64_t skipped = 0;
        Clock::time_point nextDue{};
    };
    // Lock held.
    Clock::time_point nextDue() const;

    const std::map<std::int32_t, double> rates_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Message> messages_;
    std::map<std::int32_t, Slot> slots_;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedEvents_ = 0;
    bool stopped_ = false;
    bool woken_ = false;
    std::function<void()> waker_;
};

}  // namespace velk::gateway
