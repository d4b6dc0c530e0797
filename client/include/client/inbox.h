// SPDX-License-Identifier: MIT
// What the library's callbacks report, handed from its receive thread to
// the client's own. The callbacks carry no context pointer, so there is one
// inbox a process, as there is one link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "velkcanopen.h"

namespace velk::client {

using Clock = std::chrono::steady_clock;

// One call of the event callback.
struct BusEvent {
    std::int32_t kind, code;
    EmergencyInfo emergency;
    std::uint8_t node;
};

class Inbox {
public:
    static Inbox &instance();

    // Runs on the receive thread in place of counting, when set (before the
    // callbacks are registered): it may fetch the PDOs there itself.
    using PdoSink = void (*)(bool overflow);
    void sendPdosTo(PdoSink sink) { sink_ = sink; }

    // CAN_RegisterEvents with the inbox's callbacks for what is asked.
    ApiResult listen(bool pdos, bool events);

    // Waits until something arrived since the last wait returned, wake()
    // was called, or `until`.
    void waitForArrival(Clock::time_point until);
    void wake();

    std::vector<BusEvent> takeEvents();
    bool hasEvents();
    // Whether the ring overwrote a PDO before it was fetched, as reported to
    // the PDO callback.
    bool overflowed();

private:
    static void VELK_CALL onPdo(std::int32_t count, std::int32_t overflow);
    static void VELK_CALL onEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node);
    void arrived();

    std::mutex lock_;
    std::condition_variable signal_;
    std::uint64_t arrivals_ = 0, seen_ = 0;
    bool overflow_ = false;
    std::vector<BusEvent> events_;
    std::atomic<PdoSink> sink_{nullptr};
};

}  // namespace velk::client
