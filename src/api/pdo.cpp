#include "api/process.h"
#include "services/pdo.h"
#include "velkcanopen.h"

using velk::guarded;
using velk::processCore;
using velk::processSession;
using velk::Result;

extern "C" {

VELK_API ApiResult VELK_CALL CAN_TransmitPDO(PdoRecord pdo) {
    return guarded([&] { return velk::services::transmitPdo(processCore(), pdo); });
}

VELK_API ApiResult VELK_CALL CAN_RequestPDO(PdoRecord pdo) {
    return guarded([&] { return velk::services::requestPdo(processCore(), pdo); });
}

VELK_API ApiResult VELK_CALL CAN_RegisterPDO(PdoRecord pdo) {
    return guarded([&] { return velk::services::registerPdo(processCore(), pdo); });
}

VELK_API ApiResult VELK_CALL CAN_UnregisterPDOs(void) {
    return guarded([] { return velk::services::unregisterPdos(processCore()); });
}

VELK_API ApiResult VELK_CALL CAN_SetPDOBufferSize(int32_t size) {
    return guarded([&] {
        auto &session = processSession();
        if (!session.core.connected()) return Result::notConnected;
        return session.events.ring().resize(size);
    });
}

VELK_API ApiResult VELK_CALL CAN_GetPDO(PdoRecord *pdo) {
    return guarded([&] {
        auto &session = processSession();
        if (!session.core.connected()) return Result::notConnected;
        if (pdo == nullptr) return Result::failed;
        return session.events.ring().fetch(pdo);
    });
}

VELK_API ApiResult VELK_CALL CAN_RegisterEvents(PdoCallback pdoCallback, EventCallback eventCallback) {
    return guarded([&] {
        auto &session = processSession();
        if (!session.core.connected()) return Result::notConnected;
        session.events.setCallbacks(pdoCallback, eventCallback);
        return Result::ok;
    });
}

}  // extern "C"
