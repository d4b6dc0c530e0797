// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "services/pdo.h"
#include "velkcanopen.h"

using velk::guarded;
using velk::processCore;
using velk::processSession;

extern "C" {

// The record is the call's own copy. Capturing it by reference is fine because guarded runs the
// body before this function returns.
VELK_API ApiResult VELK_CALL CAN_TransmitPDO(PdoRecord pdo) {
    return guarded([&] { return velk::services::transmitPdo(processCore(), pdo); });
}

VELK_API ApiResult VELK_CALL CAN_RequestPDO(PdoRecord pdo) {
    return guarded([&] { return velk::services::requestPdo(processCore(), pdo); });
}

VELK_API ApiResult VELK_CALL CAN_RegisterPDO(PdoRecord pdo) {
    return guarded([&] { return velk::services::registerPdo(processCore(), pdo); });
}

// Takes no record, so it cannot single out one registration.
VELK_API ApiResult VELK_CALL CAN_UnregisterPDOs(void) {
    return guarded([] { return velk::services::unregisterPdos(processCore()); });
}

// From here on the calls work on the session rather than its core.
VELK_API ApiResult VELK_CALL CAN_SetPDOBufferSize(int32_t size) {
    return guarded([&] { return velk::services::setPdoBufferSize(processSession(), size); });
}

VELK_API ApiResult VELK_CALL CAN_GetPDO(PdoRecord *pdo) {
    return guarded([&] { return velk::services::getPdo(processSession(), pdo); });
}

// Pointers, capacity and timeout are forwarded as given, so judging them is left to the service.
VELK_API ApiResult VELK_CALL CAN_GetPDOs(PdoRecord *records, int32_t capacity, int32_t *count, int32_t *overflow,
                                         int32_t timeoutMs) {
    return guarded(
        [&] { return velk::services::getPdos(processSession(), records, capacity, count, overflow, timeoutMs); });
}

// guarded covers the registration only; a callback that runs after this call has returned is
// outside its catch.
VELK_API ApiResult VELK_CALL CAN_RegisterEvents(PdoCallback pdoCallback, EventCallback eventCallback) {
    return guarded([&] { return velk::services::registerEvents(processSession(), pdoCallback, eventCallback); });
}

}  // extern "C"
