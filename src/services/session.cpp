// SPDX-License-Identifier: MIT
#include "services/session.h"

namespace velk::services {

// The link is checked before the size, so a bad size on a closed link answers notConnected.
Result setPdoBufferSize(Session &session, std::int32_t size) {
    if (!session.core.connected()) return Result::notConnected;
    return session.events.ring().resize(size);
}

Result getPdo(Session &session, PdoRecord *pdo) {
    if (!session.core.connected()) return Result::notConnected;
    if (pdo == nullptr) return Result::failed;
    return session.events.ring().fetch(pdo);
}

Result getPdos(Session &session, PdoRecord *records, std::int32_t capacity, std::int32_t *count, std::int32_t *overflow,
               std::int32_t timeoutMs) {
    // Cleared before the arguments are checked, so a refused call still leaves a count of 0. The
    // overflow output is written only after takePdos has run.
    if (count != nullptr) *count = 0;
    std::int32_t overflowed = 0;
    if (count == nullptr || records == nullptr || capacity < 1 || timeoutMs < 0) return Result::failed;
    Core &core = session.core;
    // A callback that waited would hold up the very thread that stores.
    const auto wait = core.onReceiveThread() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(timeoutMs);
    // The wait is handed over as a fixed point on the steady clock, so changes to the system time
    // do not stretch it. The predicate gives takePdos a way to ask whether the link is still up.
    const Result result =
        session.events.takePdos(records, capacity, count, &overflowed, std::chrono::steady_clock::now() + wait,
                                [&core] { return core.connected(); });
    if (overflow != nullptr) *overflow = overflowed;
    return result;
}

Result registerEvents(Session &session, PdoCallback pdoCallback, EventCallback eventCallback) {
    if (!session.core.connected()) return Result::notConnected;
    session.events.setCallbacks(pdoCallback, eventCallback);
    return Result::ok;
}

Result getLinkState(Session &session, std::int32_t *state) {
    if (state == nullptr) return Result::failed;
    *state = session.core.linkState();
    return Result::ok;
}

// Does not ask whether the link is up, so events queued before a disconnect can still be fetched.
Result getEvent(Session &session, EventRecord *event) {
    if (event == nullptr) return Result::failed;
    return session.events.events().pop(event);
}

// All three pointers are checked before the first write: either every output is set or none is.
Result getLibraryVersion(std::int32_t *major, std::int32_t *minor, std::int32_t *patch) {
    if (major == nullptr || minor == nullptr || patch == nullptr) return Result::failed;
    // The build passes the package's version in.
    *major = VELK_VERSION_MAJOR;
    *minor = VELK_VERSION_MINOR;
    *patch = VELK_VERSION_PATCH;
    return Result::ok;
}

}  // namespace velk::services
