// SPDX-License-Identifier: MIT
#include "platform/faults.h"

#include <atomic>

namespace velk::platform::faults {
namespace {
std::atomic<bool> anyArmed{false};
std::atomic<int> remaining[static_cast<int>(Site::count)];
}  // namespace

void arm(Site site, int nth) {
    remaining[static_cast<int>(site)].store(nth);
    anyArmed.store(true);
}

void disarmAll() {
    for (auto &r : remaining) r.store(0);
    anyArmed.store(false);
}

bool hit(Site site) {
    if (!anyArmed.load(std::memory_order_relaxed)) return false;
    auto &r = remaining[static_cast<int>(site)];
    int now = r.load();
    // Count down once per call; the call that takes it from 1 to 0 fails.
    while (now > 0 && !r.compare_exchange_weak(now, now - 1)) {}
    return now == 1;
}

}  // namespace velk::platform::faults
