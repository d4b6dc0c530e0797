// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "velkcanopen.h"

namespace velk {

// What the core reports; api/ turns it into an ApiResult at the boundary.
// The values are the header's, so that the boundary only changes the type.
enum class Result : std::int32_t {
    ok = VELK_OK,
    failed = VELK_FAILED,
    notConnected = VELK_NOT_CONNECTED,
    noResponse = VELK_NO_RESPONSE,
    sendFailed = VELK_SEND_FAILED,
    bufferTooSmall = VELK_BUFFER_TOO_SMALL,
    noPdo = VELK_NO_PDO,
    mutexTimeout = VELK_MUTEX_TIMEOUT,
    socketLayer = VELK_SOCKET_LAYER,
    connectTimeout = VELK_CONNECT_TIMEOUT,
};
#define VELK_RESULT_COUNT_ROW(name, value, text) +1
// A code added to the header's table needs its name here too.
static_assert(10 == 0 VELK_RESULT_CODES(VELK_RESULT_COUNT_ROW), "every result of the header has a Result");
#undef VELK_RESULT_COUNT_ROW

}  // namespace velk
