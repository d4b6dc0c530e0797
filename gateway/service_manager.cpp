// SPDX-License-Identifier: MIT
#include "service_manager.h"

#ifdef VELK_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace velk::gateway {

#ifdef VELK_SYSTEMD

// Each notice is one state line handed to sd_notify, whose result is dropped; built without
// VELK_SYSTEMD, the same functions have empty bodies and no watchdog period.
void notifyReady() { sd_notify(0, "READY=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }
void notifyAlive() { sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::milliseconds> watchdogPeriod() {
    std::uint64_t micros = 0;
    if (sd_watchdog_enabled(0, &micros) <= 0 || micros == 0) return std::nullopt;
    // Microseconds to milliseconds and the halving in one division: 30000000 gives 15000.
    return std::chrono::milliseconds(micros / 2000);
}

#else

void notifyReady() {}
void notifyStopping() {}
void notifyAlive() {}
std::optional<std::chrono::milliseconds> watchdogPeriod() { return std::nullopt; }

#endif

}  // namespace velk::gateway
