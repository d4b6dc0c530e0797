#pragma once

#include <cstdint>

namespace velk {

// What the core reports; api/ turns it into an ApiResult at the boundary.
enum class Result : std::int32_t {
    ok = 1,
    failed = -1,
    notConnected = -2,
    noResponse = -3,
    sendFailed = -4,
    bufferTooSmall = -5,
    noPdo = -6,
    mutexTimeout = -7,
    socketLayer = -100,
    connectTimeout = -101,
};

}  // namespace velk
