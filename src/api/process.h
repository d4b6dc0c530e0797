// SPDX-License-Identifier: MIT
#pragma once

#include <type_traits>

#include "link/core.h"
#include "services/session.h"

namespace velk {

// The session every export works on.
services::Session &processSession();
inline Core &processCore() { return processSession().core; }

// Turns a core result into the export's result; the one place they meet.
inline std::int32_t toApiResult(Result result) { return static_cast<std::int32_t>(result); }

// Runs an export's body so that nothing thrown can cross the C boundary. A
// body gives a Result, or, for the one export that counts what it found, the
// count itself (or a result below 0).
template <class Body>
std::int32_t guarded(Body &&body) noexcept {
    try {
        if constexpr (std::is_same_v<decltype(body()), Result>)
            return toApiResult(body());
        else
            return body();
    } catch (...) {
        return toApiResult(Result::failed);
    }
}

}  // namespace velk
