// SPDX-License-Identifier: MIT
#include "client/inbox.h"

namespace velk::client {

Inbox &Inbox::instance() {
    static Inbox inbox;
    return inbox;
}

ApiResult Inbox::listen(bool pdos, bool events) {
    return CAN_RegisterEvents(pdos ? onPdo : nullptr, events ? onEvent : nullptr);
}

// Called with lock_ held: the waiter checks arrivals_ under the same mutex, so a notification
// cannot slip in between its check and its sleep.
void Inbox::arrived() {
    ++arrivals_;
    signal_.notify_all();
}

void VELK_CALL Inbox::onPdo(std::int32_t, std::int32_t overflow) {
    Inbox &inbox = instance();
    // With a sink set, neither arrivals_ nor overflow_ changes, so a PDO does not end
    // waitForArrival() and its overflow goes to the sink alone.
    if (const PdoSink sink = inbox.sink_.load()) {
        sink(overflow != 0);
        return;
    }
    std::lock_guard<std::mutex> hold(inbox.lock_);
    inbox.overflow_ = inbox.overflow_ || overflow != 0;
    inbox.arrived();
}

void VELK_CALL Inbox::onEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node) {
    Inbox &inbox = instance();
    std::lock_guard<std::mutex> hold(inbox.lock_);
    inbox.events_.push_back({kind, code, emergency, node});
    inbox.arrived();
}

void Inbox::waitForArrival(Clock::time_point until) {
    std::unique_lock<std::mutex> hold(lock_);
    // Comparing counters catches what came between two waits: with arrivals_ at 5 and seen_ at 3
    // it returns at once, and both arrivals count as seen.
    signal_.wait_until(hold, until, [&] { return arrivals_ != seen_; });
    seen_ = arrivals_;
}

void Inbox::wake() {
    std::lock_guard<std::mutex> hold(lock_);
    arrived();
}

std::vector<BusEvent> Inbox::takeEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<BusEvent> taken;
    // Swapping under the lock leaves events_ empty, so each event is handed out once.
    taken.swap(events_);
    return taken;
}

bool Inbox::hasEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    return !events_.empty();
}

bool Inbox::overflowed() {
    std::lock_guard<std::mutex> hold(lock_);
    return overflow_;
}

}  // namespace velk::client
