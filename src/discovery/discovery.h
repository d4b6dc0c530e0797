// SPDX-License-Identifier: MIT
// Finding bridges and giving one a new address, over UDP broadcast.
#pragma once

#include <cstdint>

#include "discovery/passes.h"
#include "link/result.h"
#include "velkcanopen.h"

namespace velk::discovery {

inline constexpr std::int32_t discoveryWindowMs = 200;
inline constexpr std::int32_t assignmentWaitMs = 2000;

// The number of records written (after dropping 0.0.0.1), or -100 when the
// socket layer does not start. A capacity below 1 records nothing.
std::int32_t enumerateBridges(SystemInfo &system, BridgeAddress *bridges, std::int32_t capacity);

// ok once the write datagram went to the bridge with `mac`, noResponse when
// no pass brought its answer.
Result setIpAddress(SystemInfo &system, std::uint32_t newAddress, const MacAddress &mac);

}  // namespace velk::discovery
