#include "discovery/discovery.h"
#include "velkcanopen.h"

extern "C" {

VELK_API int32_t VELK_CALL CAN_EnumerateBridges(BridgeAddress *bridges, int32_t capacity) {
    if (bridges == nullptr && capacity > 0) return VELK_FAILED;
    try {
        return velk::discovery::enumerateBridges(velk::discovery::thisSystem(), bridges, capacity);
    } catch (...) {
        return VELK_FAILED;
    }
}

VELK_API ApiResult VELK_CALL CAN_SetIPAddress(uint32_t newAddress, MacAddress macAddress) {
    try {
        return velk::discovery::setIpAddress(velk::discovery::thisSystem(), newAddress, macAddress);
    } catch (...) {
        return VELK_FAILED;
    }
}

}  // extern "C"
