// SPDX-License-Identifier: MIT
#include "outbox.h"

#include <algorithm>

namespace velk::gateway {

// Holds messages and PDO frames between the threads that put them and the one that takes them, all
// under lock_. put() and putPdo() file what arrives and signal the taker once the lock is
// released; take() waits for something due and moves it out. A taker that waits elsewhere is
// called through the waker and asks dueAt() how long it may sleep. What could not be published
// comes back through putBack(), or is counted as lost through giveUp().
void Outbox::put(Message message) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (message.retain) {
            const auto same = std::find_if(messages_.begin(), messages_.end(),
                                           [&](const Message &m) { return m.retain && m.topic == message.topic; });
            // The newer message takes over the old one's place in the queue, and the bound is not
            // checked because the queue does not grow.
            if (same != messages_.end()) {
                *same = std::move(message);
                signalTaker(false);
                return;
            }
        }
        if (messages_.size() >= maxMessages) {
            const auto event =
                std::find_if(messages_.begin(), messages_.end(), [](const Message &m) { return m.droppable; });
            // The oldest waiting event makes room for any newcomer; with none waiting, a droppable
            // newcomer is itself given up.
            if (event != messages_.end()) {
                messages_.erase(event);
                ++droppedEvents_;
            } else if (message.droppable) {
                ++droppedEvents_;
                return;
            }
            // State and emergencies stay even beyond the bound: each is a
            // fact a subscriber cannot learn again.
        }
        messages_.push_back(std::move(message));
    }
    signalTaker(false);
}

void Outbox::putPdo(const PdoFrame &frame) {
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        Slot &slot = slots_[frame.cobId];
        first = slot.frames.empty();
        // With a rate, the slot never holds more than one frame: three frames between two takes
        // leave the third with skipped at 2. Replaced frames do not count in dropped_.
        if (rates_.count(frame.cobId)) {
            if (!slot.frames.empty()) {
                slot.frames.clear();
                ++slot.skipped;
            }
        } else if (slot.frames.size() >= maxPdosPerCobId) {
            slot.frames.pop_front();
            ++dropped_;
        }
        slot.frames.push_back(frame);
    }
    // A slot that held frames already is in the taker's deadline, or woke
    // it: at a full bus, signalling each frame would wake it each frame.
    if (first) {
        signalTaker(false);
    }
}

void Outbox::countLost(std::uint64_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    dropped_ += frames;
}

void Outbox::giveUp(const std::vector<DuePdo> &pdos) {
    std::uint64_t frames = 0;
    for (const auto &p : pdos) frames += 1 + p.skipped;
    countLost(frames);
}

void Outbox::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
    }
    signalTaker(true);
}

void Outbox::wake() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        woken_ = true;
    }
    signalTaker(true);
}

void Outbox::signalTaker(bool all) {
    if (all)
        changed_.notify_all();
    else
        changed_.notify_one();
    // Called with lock_ free, so a waker may call dueAt() without deadlock.
    if (waker_) waker_();
}

std::uint64_t Outbox::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

Clock::time_point Outbox::dueAt() const {
    std::lock_guard<std::mutex> hold(lock_);
    // min() lies before any current time, so the caller sees it as due at once.
    if (stopped_ || woken_ || !messages_.empty()) return Clock::time_point::min();
    return nextDue();
}

// Empty slots do not count. A slot without a rate keeps its initial nextDue, so its frames are due
// as soon as they arrive.
Clock::time_point Outbox::nextDue() const {
    Clock::time_point due = Clock::time_point::max();
    for (const auto &[cob, slot] : slots_)
        if (!slot.frames.empty()) due = std::min(due, slot.nextDue);
    return due;
}

Outbox::Batch Outbox::take(Clock::time_point until, bool withPdos) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (stopped_) return {};
        const auto now = Clock::now();
        const bool pdoDue = withPdos && nextDue() <= now;
        if (!messages_.empty() || pdoDue || woken_ || now >= until) break;
        // Each wake-up works the deadline out again, since a new frame may have brought it
        // forward.
        changed_.wait_until(hold, std::min(until, withPdos ? nextDue() : until));
    }
    // Used up by this take; a wake() that came before the wait began is still seen, because the
    // flag outlasts the signal.
    woken_ = false;
    Batch batch;
    batch.messages.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
    messages_.clear();
    if (!withPdos) return batch;
    const auto now = Clock::now();
    for (auto &[cob, slot] : slots_) {
        if (slot.frames.empty() || slot.nextDue > now) continue;
        const auto rate = rates_.find(cob);
        if (rate != rates_.end()) {
            batch.pdos.push_back({slot.frames.back(), slot.skipped});
            slot.frames.clear();
            slot.skipped = 0;
            // From now rather than from the last due time: after a pause
            // the next frame goes at once, not in a catching-up burst.
            slot.nextDue =
                now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate->second));
        } else {
            for (const auto &f : slot.frames) batch.pdos.push_back({f, 0});
            slot.frames.clear();
        }
    }
    return batch;
}

void Outbox::putBack(std::vector<Message> messages) {
    std::lock_guard<std::mutex> hold(lock_);
    // Going backwards keeps the order: for A, B the loop pushes B to the front, then A before it.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->retain) {
            // A newer message for the same retained topic is already waiting, so the older one is
            // let go rather than published.
            const auto newer = std::find_if(messages_.begin(), messages_.end(),
                                            [&](const Message &q) { return q.retain && q.topic == m->topic; });
            if (newer != messages_.end()) continue;
        }
        messages_.push_front(std::move(*m));
    }
}

}  // namespace velk::gateway
