// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "discovery/discovery.h"
#include "velkcanopen.h"

using velk::guarded;

extern "C" {

// Null is accepted with a capacity of 0 or less, since nothing is recorded then. The body gives a
// count, which guarded passes on unconverted.
VELK_API int32_t VELK_CALL CAN_EnumerateBridges(BridgeAddress *bridges, int32_t capacity) {
    if (bridges == nullptr && capacity > 0) return VELK_FAILED;
    return guarded([&] { return velk::discovery::enumerateBridges(velk::discovery::thisSystem(), bridges, capacity); });
}

// Blocks for up to assignmentWaitMs in each pass that brings no matching answer.
VELK_API ApiResult VELK_CALL CAN_SetIPAddress(uint32_t newAddress, MacAddress macAddress) {
    return guarded(
        [&] { return velk::discovery::setIpAddress(velk::discovery::thisSystem(), newAddress, macAddress); });
}

}  // extern "C"
