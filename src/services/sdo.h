// SPDX-License-Identifier: MIT
// Object-dictionary entries of any size, cut into blocks that fit a packet.
#pragma once

#include <cstdint>

#include "link/core.h"
#include "protocol/wire.h"
#include "velkcanopen.h"

namespace velk::services {

// Room for object data in each message, as signed counts: the exports take
// signed sizes.
inline constexpr std::int32_t readStartRoom = static_cast<std::int32_t>(protocol::sdo::readStartRoom);
inline constexpr std::int32_t readBlockRoom = static_cast<std::int32_t>(protocol::sdo::readBlockRoom);
inline constexpr std::int32_t writeStartRoom = static_cast<std::int32_t>(protocol::sdo::writeStartRoom);
inline constexpr std::int32_t writeBlockRoom = static_cast<std::int32_t>(protocol::sdo::writeBlockRoom);

struct SdoAddress {
    std::uint8_t node;
    std::uint16_t index;
    std::uint8_t subindex;
};

Result sdoRead(Core &core, SdoAddress address, std::uint8_t *buffer, std::int32_t bufferSize, SdoResult *result);
Result sdoWrite(Core &core, SdoAddress address, const std::uint8_t *data, std::int32_t length, SdoResult *result);

}  // namespace velk::services
