// Finding bridges and giving one a new address, over UDP broadcast.
#pragma once

#include <cstdint>

#include "discovery/passes.h"
#include "velkcanopen.h"

namespace velk::discovery {

inline constexpr std::int32_t discoveryWindowMs = 200;
inline constexpr std::int32_t assignmentWaitMs = 2000;

// The number of records written (after dropping 0.0.0.1), or -100 when the
// socket layer does not start. A capacity below 1 records nothing.
std::int32_t enumerateBridges(SystemInfo &system, BridgeAddress *bridges, std::int32_t capacity);

// 1 once the write datagram went to the bridge with `mac`, -3 when no pass
// brought its answer.
std::int32_t setIpAddress(SystemInfo &system, std::uint32_t newAddress, const MacAddress &mac);

}  // namespace velk::discovery
