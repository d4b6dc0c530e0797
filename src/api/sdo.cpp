// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "services/sdo.h"
#include "velkcanopen.h"

using velk::guarded;
using velk::processCore;
namespace services = velk::services;

namespace {
// Each number is cut to the width of its field without a range check: index 0x12345 becomes
// 0x2345, and subindex 256 becomes 0. A caller that needs such values refused must do it
// beforehand.
services::SdoAddress sdoAddress(int32_t node, int32_t index, int32_t subindex) {
    return {static_cast<std::uint8_t>(node), static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex)};
}
}  // namespace

extern "C" {

VELK_API ApiResult VELK_CALL CAN_SDORead(int32_t node, int32_t index, int32_t subindex, uint8_t *buffer,
                                         int32_t bufferSize, SdoResult *result) {
    // The result record is required in every case, the buffer only when it is said to have room.
    if (result == nullptr || (buffer == nullptr && bufferSize > 0)) return VELK_FAILED;
    return guarded([&] {
        return services::sdoRead(processCore(), sdoAddress(node, index, subindex), buffer, bufferSize, result);
    });
}

VELK_API ApiResult VELK_CALL CAN_SDOWrite(int32_t node, int32_t index, int32_t subindex, const uint8_t *data,
                                          int32_t length, SdoResult *result) {
    // A write of length 0 may come with null data; a positive length needs bytes behind it.
    if (result == nullptr || (data == nullptr && length > 0)) return VELK_FAILED;
    return guarded(
        [&] { return services::sdoWrite(processCore(), sdoAddress(node, index, subindex), data, length, result); });
}

}  // extern "C"
