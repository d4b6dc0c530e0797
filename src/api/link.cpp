// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "velkcanopen.h"

extern "C" {

// The core is fetched inside the body because the first use creates the session, and anything
// thrown there must become a result too.
VELK_API ApiResult VELK_CALL CAN_Connect(uint32_t address) {
    return velk::guarded([&] { return velk::processCore().connect(address); });
}

VELK_API ApiResult VELK_CALL CAN_Disconnect(void) {
    return velk::guarded([] { return velk::processCore().disconnect(); });
}

VELK_API ApiResult VELK_CALL CAN_SetTCPTimeout(int32_t milliseconds) {
    velk::processCore().setTcpTimeout(milliseconds);
    return VELK_OK;
}

// The setter answers with a bool, not a Result, so it is mapped here.
VELK_API ApiResult VELK_CALL CAN_SetReceiveGathering(int32_t milliseconds) {
    return velk::processCore().setGatherMs(milliseconds) ? VELK_OK : VELK_FAILED;
}

}  // extern "C"
