// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "services/bridge_admin.h"
#include "velkcanopen.h"

using velk::guarded;
using velk::processCore;
namespace services = velk::services;

extern "C" {

// The pointers are tested ahead of guarded, whose catch turns exceptions into a result but cannot
// stop a write through a null pointer. A refused call does not reach the session at all.
VELK_API ApiResult VELK_CALL CAN_GetFirmwareVersion(uint8_t *versionByte0, uint8_t *versionByte1) {
    if (versionByte0 == nullptr || versionByte1 == nullptr) return VELK_FAILED;
    return guarded([&] { return services::getFirmwareVersion(processCore(), versionByte0, versionByte1); });
}

VELK_API ApiResult VELK_CALL CAN_GetBridgeConfiguration(uint8_t *configByte, int32_t *configValue) {
    if (configByte == nullptr || configValue == nullptr) return VELK_FAILED;
    return guarded([&] { return services::getBridgeConfiguration(processCore(), configByte, configValue); });
}

// Both arguments arrive by value, so there is no pointer to test; they go to the service as given.
VELK_API ApiResult VELK_CALL CAN_SetBridgeConfiguration(uint8_t configByte, int32_t configValue) {
    return guarded([&] { return services::setBridgeConfiguration(processCore(), configByte, configValue); });
}

VELK_API ApiResult VELK_CALL CAN_ResetBridge(void) {
    return guarded([] { return services::resetBridge(processCore()); });
}

// Two results that must not be mixed up: the return value tells whether this call worked, while
// the bridge's error comes out through the pointer.
VELK_API ApiResult VELK_CALL CAN_GetLastBridgeError(int32_t *error) {
    if (error == nullptr) return VELK_FAILED;
    return guarded([&] { return services::getLastBridgeError(processCore(), error); });
}

VELK_API ApiResult VELK_CALL CAN_GetBridgeResetCode(int32_t *resetCode) {
    if (resetCode == nullptr) return VELK_FAILED;
    return guarded([&] { return services::getBridgeResetCode(processCore(), resetCode); });
}

}  // extern "C"
