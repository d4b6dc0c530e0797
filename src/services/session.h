// SPDX-License-Identifier: MIT
// One bridge as the exports see it: the connection and what arrives on it
// unasked. The exports drive one process-wide session; tests build their own.
#pragma once

#include "link/core.h"
#include "services/received.h"

namespace velk::services {

struct Session {
    explicit Session(platform::NamedMutex &apiMutex) : core(apiMutex) { core.setAsyncHandler(&events); }
    ~Session() { core.disconnect(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    EventHub events;  // outlives the core's receive thread
    Core core;
};

// The received-PDO buffer and the callbacks, as the exports ask for them:
// each answers notConnected while the link is down and changes nothing.
Result setPdoBufferSize(Session &session, std::int32_t size);
Result getPdo(Session &session, PdoRecord *pdo);
// Up to `capacity` PDOs, waiting up to `timeoutMs` for the first.
Result getPdos(Session &session, PdoRecord *records, std::int32_t capacity, std::int32_t *count, std::int32_t *overflow,
               std::int32_t timeoutMs);
Result registerEvents(Session &session, PdoCallback pdoCallback, EventCallback eventCallback);

// For hosts that poll: the link's state and the queued events, with or
// without a link. Neither blocks nor waits for "api_mutex".
Result getLinkState(Session &session, std::int32_t *state);
Result getEvent(Session &session, EventRecord *event);
Result getLibraryVersion(std::int32_t *major, std::int32_t *minor, std::int32_t *patch);

}  // namespace velk::services
