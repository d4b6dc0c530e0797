// SPDX-License-Identifier: MIT
// The named mutex's time-out against a wall clock that is an hour off.
//
// This program defines clock_gettime itself, so every reading of the
// realtime clock in the process (the library's included) is shifted, while
// the kernel keeps timing waits by the true clock. A deadline read from the
// shifted clock is exactly one read just before the system clock was set by
// the same amount: an hour behind stands for a step forward during the wait,
// an hour ahead for a step back.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/mutex_names.h"

namespace {

std::atomic<std::int64_t> wallShiftSeconds{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec *at) noexcept {
    if (syscall(SYS_clock_gettime, clock, at) != 0) return -1;
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) at->tv_sec += wallShiftSeconds.load();
    return 0;
}

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = platform::NamedMutex::LockOutcome;

class WallClockOff : public ::testing::TestWithParam<std::int64_t> {
protected:
    void TearDown() override { wallShiftSeconds = 0; }
};

TEST_P(WallClockOff, TimeOutLastsItsOwnLength) {
    const TestMutexName name;
    platform::NamedMutex holding(name), waiting(name);
    ASSERT_TRUE(waiting.opened());
    std::atomic<bool> held{false}, done{false};
    // Another thread holds it; it gives up after six seconds, so code that
    // waits too long ends with the mutex obtained rather than a hung test.
    std::thread holder([&] {
        if (holding.lock(1000) == Outcome::timedOut) return;
        held = true;
        const auto until = Clock::now() + std::chrono::seconds(6);
        while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        holding.unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    wallShiftSeconds = GetParam();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    ASSERT_NEAR(static_cast<double>(wall.tv_sec - time(nullptr)), static_cast<double>(GetParam()), 2.0)
        << "the process does not read the shifted clock";

    const auto start = Clock::now();
    const Outcome outcome = waiting.lock(1000);
    const auto waited = Clock::now() - start;
    done = true;
    holder.join();
    if (outcome != Outcome::timedOut) waiting.unlock();
    EXPECT_EQ(outcome, Outcome::timedOut);
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Hour, WallClockOff, ::testing::Values(-3600, 3600),
                         [](const ::testing::TestParamInfo<std::int64_t> &shift) {
                             return shift.param < 0 ? std::string("Behind") : std::string("Ahead");
                         });

}  // namespace
}  // namespace velk::test
