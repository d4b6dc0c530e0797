// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "services/nodes.h"
#include "velkcanopen.h"

using velk::guarded;
using velk::processCore;
namespace services = velk::services;

namespace {
// Node ids travel as the low 8 bits of the argument, unchecked.
std::uint8_t nodeId(int32_t node) { return static_cast<std::uint8_t>(node); }
}  // namespace

extern "C" {

// The array comes without a length, so null is all that can be tested here; the caller must
// provide room for everything the service writes.
VELK_API ApiResult VELK_CALL CAN_EnumerateNodes(uint8_t *nodes) {
    if (nodes == nullptr) return VELK_FAILED;
    return guarded([&] { return services::enumerateNodes(processCore(), nodes); });
}

// An id outside 0..255 is not refused but wraps: 257 asks about node 1, and -1 about node 255.
VELK_API ApiResult VELK_CALL CAN_FindNode(int32_t node, uint8_t *presence) {
    if (presence == nullptr) return VELK_FAILED;
    return guarded([&] { return services::findNode(processCore(), nodeId(node), presence); });
}

// Only the node is narrowed to 8 bits; the command reaches the service at full width.
VELK_API ApiResult VELK_CALL CAN_SetNodeState(int32_t node, int32_t command) {
    return guarded([&] { return services::setNodeState(processCore(), nodeId(node), command); });
}

VELK_API ApiResult VELK_CALL CAN_GetNodeState(int32_t node, uint8_t *state) {
    if (state == nullptr) return VELK_FAILED;
    return guarded([&] { return services::getNodeState(processCore(), nodeId(node), state); });
}

}  // extern "C"
