// SPDX-License-Identifier: MIT
// A drift-free schedule for SYNC: each one is due at start + n × period, so
// a late one does not push the rest back, and the wait is a sleep until
// that deadline.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace velk::tool {

struct SyncFigures {
    std::size_t sent = 0;
    double meanPeriodMs = 0;    // between consecutive SYNCs
    double jitterMs = 0;        // their standard deviation
    double maxDeviationMs = 0;  // of a send time from its deadline
};

// Calls `send` at every deadline until `until` or until `stop` (asked at
// least every 100 ms) or `send` says true; the send times go into `sent`.
// Sleeps, never spins.
void runSyncSchedule(std::chrono::steady_clock::duration period, std::chrono::steady_clock::time_point until,
                     const std::function<bool()> &stop, const std::function<bool()> &send,
                     std::vector<std::chrono::steady_clock::time_point> *sent,
                     std::chrono::steady_clock::time_point *start);

// The figures of send times scheduled from `start` at `period`.
SyncFigures syncFigures(const std::vector<std::chrono::steady_clock::time_point> &sent,
                        std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period);

}  // namespace velk::tool
