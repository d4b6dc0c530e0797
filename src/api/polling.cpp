// SPDX-License-Identifier: MIT
#include "api/process.h"
#include "velkcanopen.h"

using velk::guarded;
using velk::processSession;
namespace services = velk::services;

extern "C" {

// The session is created on first use, so a host may poll before it has ever tried to connect.
VELK_API ApiResult VELK_CALL CAN_GetLinkState(int32_t *state) {
    return guarded([&] { return services::getLinkState(processSession(), state); });
}

VELK_API ApiResult VELK_CALL CAN_GetEvent(EventRecord *event) {
    return guarded([&] { return services::getEvent(processSession(), event); });
}

// No session is handed over, as the answer does not depend on one.
VELK_API ApiResult VELK_CALL CAN_GetLibraryVersion(int32_t *major, int32_t *minor, int32_t *patch) {
    return guarded([&] { return services::getLibraryVersion(major, minor, patch); });
}

}  // extern "C"
