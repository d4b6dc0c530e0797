#include "api/process.h"
#include "services/bridge_admin.h"
#include "velkcanopen.h"

extern "C" {

VELK_API ApiResult VELK_CALL CAN_GetFirmwareVersion(uint8_t *versionByte0, uint8_t *versionByte1) {
    if (versionByte0 == nullptr || versionByte1 == nullptr) return VELK_FAILED;
    return velk::guarded(
        [&] { return velk::services::getFirmwareVersion(velk::processCore(), versionByte0, versionByte1); });
}

}  // extern "C"
