// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <mutex>

namespace velk::platform {
namespace {
// Discovery runs on the caller's thread while a link may be opened on
// another, so the count is guarded even though each user is single-threaded.
std::mutex countLock;
std::int32_t count = 0;
}  // namespace

bool acquireSocketLayer() {
    std::lock_guard<std::mutex> hold(countLock);
    if (count == 0) {
        if (!startSocketLayer()) return false;
        count = 1;
        return true;
    }
    ++count;
    return true;
}

void releaseSocketLayer() {
    std::lock_guard<std::mutex> hold(countLock);
    if (count == 0) return;
    if (--count == 0) cleanupSocketLayer();
}

std::int32_t socketLayerCount() {
    std::lock_guard<std::mutex> hold(countLock);
    return count;
}

}  // namespace velk::platform
