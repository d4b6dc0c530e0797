// SPDX-License-Identifier: MIT
// The CANopen nodes behind the bridge: presence, NMT commands, NMT states.
#pragma once

#include <cstdint>
#include <optional>

#include "link/core.h"

namespace velk::services {

inline constexpr std::size_t nodeTableSize = 128;

// The host's codes for the bridge's bytes and the NMT command specifiers.
std::uint8_t presenceCode(std::uint8_t presenceByte);
std::uint8_t nodeStateCode(std::uint8_t stateByte);
std::optional<std::uint8_t> nmtCommandSpecifier(std::uint8_t commandCode);

// Writes all 128 bytes of `nodes`: 0, then the presence code of nodes 1..127.
Result enumerateNodes(Core &core, std::uint8_t *nodes);
Result findNode(Core &core, std::uint8_t node, std::uint8_t *presence);
// A code outside 1..5 (in its low 8 bits) fails without sending anything.
// After a start command the call pauses, with "api_mutex" released, so the
// node has time to come up before the host's next command.
Result setNodeState(Core &core, std::uint8_t node, std::int32_t command);
Result getNodeState(Core &core, std::uint8_t node, std::uint8_t *state);

}  // namespace velk::services
