// SPDX-License-Identifier: MIT
// Object-dictionary entries of any size, cut into blocks that fit a packet.
#pragma once

#include <cstdint>

#include "link/core.h"
#include "velkcanopen.h"

namespace velk::services {

// Room for object data in each message, from the 1445 data bytes of a packet.
inline constexpr std::int32_t readStartRoom = 1440;   // after status and size
inline constexpr std::int32_t readBlockRoom = 1444;   // after the marker
inline constexpr std::int32_t writeStartRoom = 1437;  // after node, index, subindex, total
inline constexpr std::int32_t writeBlockRoom = 1443;  // after the block number

struct SdoAddress {
    std::uint8_t node;
    std::uint16_t index;
    std::uint8_t subindex;
};

Result sdoRead(Core &core, SdoAddress address, std::uint8_t *buffer, std::int32_t bufferSize, SdoResult *result);
Result sdoWrite(Core &core, SdoAddress address, const std::uint8_t *data, std::int32_t length, SdoResult *result);

}  // namespace velk::services
