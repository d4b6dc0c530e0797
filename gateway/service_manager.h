// SPDX-License-Identifier: MIT
// What velkgate tells systemd when it runs as a unit of Type=notify: that
// it is ready, that it is still alive for the watchdog, that it stops.
// Outside systemd, and where velkgate was built without libsystemd, each
// call does nothing.
#pragma once

#include <chrono>
#include <optional>

namespace velk::gateway {

// Its bridge loop runs, MQTT is started (where there is a broker) and HTTP
// serves (where asked).
void notifyReady();
void notifyStopping();
// Every this often the watchdog wants to hear from velkgate: half of
// WatchdogSec; none where no watchdog is set.
std::optional<std::chrono::milliseconds> watchdogPeriod();
void notifyAlive();

}  // namespace velk::gateway
