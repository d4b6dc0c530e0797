// SPDX-License-Identifier: MIT
#include "sync_schedule.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velk::tool {

// Sends at fixed deadlines on a monotonic clock, then turns the recorded send times into timing
// figures. runSyncSchedule hands back its start and appends a time after each send, and
// syncFigures needs both with the same period. The vector must be empty beforehand, because entry
// n is measured against deadline n.
void runSyncSchedule(std::chrono::steady_clock::duration period, std::chrono::steady_clock::time_point until,
                     const std::function<bool()> &stop, const std::function<bool()> &send,
                     std::vector<std::chrono::steady_clock::time_point> *sent,
                     std::chrono::steady_clock::time_point *start) {
    using Clock = std::chrono::steady_clock;
    *start = Clock::now();
    for (std::size_t n = 0;; ++n) {
        const auto deadline = *start + period * static_cast<long>(n);
        // A deadline equal to `until` is still served; the first one past it ends the run.
        if (deadline > until) return;
        // A long period is slept in steps, so that Ctrl-C is seen soon.
        while (Clock::now() < deadline) {
            if (stop()) return;
            std::this_thread::sleep_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        }
        // Asked again because the loop above is skipped when the deadline has already passed, as
        // it may be at n = 0.
        if (stop()) return;
        const bool failed = send();
        sent->push_back(Clock::now());
        if (failed) return;
    }
}

SyncFigures syncFigures(const std::vector<std::chrono::steady_clock::time_point> &sent,
                        std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period) {
    using Ms = std::chrono::duration<double, std::milli>;
    SyncFigures f;
    f.sent = sent.size();
    for (std::size_t n = 0; n < sent.size(); ++n)
        f.maxDeviationMs =
            std::max(f.maxDeviationMs, std::abs(Ms(sent[n] - (start + period * static_cast<long>(n))).count()));
    // One send has no interval, so the mean and jitter stay 0 and the division below is avoided.
    if (sent.size() < 2) return f;
    double sum = 0, squares = 0;
    for (std::size_t n = 1; n < sent.size(); ++n) sum += Ms(sent[n] - sent[n - 1]).count();
    const auto intervals = static_cast<double>(sent.size() - 1);
    f.meanPeriodMs = sum / intervals;
    for (std::size_t n = 1; n < sent.size(); ++n) {
        const double d = Ms(sent[n] - sent[n - 1]).count() - f.meanPeriodMs;
        squares += d * d;
    }
    // Sends at 0, 11 and 20 ms with a 10 ms period give intervals of 11 and 9: mean 10, jitter 1,
    // largest deviation 1.
    f.jitterMs = std::sqrt(squares / intervals);
    return f;
}

}  // namespace velk::tool
