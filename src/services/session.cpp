#include "services/session.h"

namespace velk::services {

Result setPdoBufferSize(Session &session, std::int32_t size) {
    if (!session.core.connected()) return Result::notConnected;
    return session.events.ring().resize(size);
}

Result getPdo(Session &session, PdoRecord *pdo) {
    if (!session.core.connected()) return Result::notConnected;
    if (pdo == nullptr) return Result::failed;
    return session.events.ring().fetch(pdo);
}

Result registerEvents(Session &session, PdoCallback pdoCallback, EventCallback eventCallback) {
    if (!session.core.connected()) return Result::notConnected;
    session.events.setCallbacks(pdoCallback, eventCallback);
    return Result::ok;
}

}  // namespace velk::services
