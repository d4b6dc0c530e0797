// SPDX-License-Identifier: MIT
// Where the network master takes the bus's frames from, and how it shares
// the library with other threads. On its own the master owns the library's
// PDO ring; in a program that drains the ring for its own ends (velkgate),
// the program hands the master the frames it wants, and the master makes
// its calls under the program's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "velkcanopen.h"

namespace velk::client {

struct BusFrame {
    std::int32_t cobId = 0;
    bool remote = false;
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};
};

BusFrame busFrame(const PdoRecord &record);

class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    // Appends the frames that arrived, waiting up to `wait` for the first:
    // VELK_OK, or the library's failure (VELK_NOT_CONNECTED once the link
    // is gone).
    virtual ApiResult take(std::chrono::milliseconds wait, std::vector<BusFrame> *frames) = 0;
};

// The library's PDO ring.
class RingFeed final : public FrameFeed {
public:
    ApiResult take(std::chrono::milliseconds wait, std::vector<BusFrame> *frames) override;
};

// How the master reaches the bus: `feed` null means the library's ring;
// `apiLock`, where given, is held around each of its calls of the library.
struct BusAccess {
    FrameFeed *feed = nullptr;
    std::mutex *apiLock = nullptr;
    // The held lock (or none): the library's calls of one step.
    std::unique_lock<std::mutex> hold() const {
        return apiLock ? std::unique_lock<std::mutex>(*apiLock) : std::unique_lock<std::mutex>();
    }
};

}  // namespace velk::client
