// SPDX-License-Identifier: MIT
// A lock for holds of a few dozen instructions.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace velk::services {

// Taking it is one atomic exchange and giving it back a plain store, where
// a mutex pays a second locked instruction to give itself back. Each PDO
// takes the ring's locks three times, so that is a sizeable part of its
// cost. A hold must not block: no allocation, no system call, no callback.
// A thread that finds it taken spins for about as long as a hold lasts,
// then yields, then sleeps: only a holder the scheduler took off its core
// keeps it that long.
class ShortLock {
public:
    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire)) waitUntilFree();
    }
    bool try_lock() noexcept {
        return !taken_.load(std::memory_order_relaxed) && !taken_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    void waitUntilFree() const noexcept {
        for (int tries = 0; taken_.load(std::memory_order_relaxed); ++tries) {
            if (tries < 100)
                pause();
            else if (tries < 200)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
        _mm_pause();
#endif
    }

    std::atomic<bool> taken_{false};
};

}  // namespace velk::services
