// SPDX-License-Identifier: MIT
// velkgate's core: one bridge's network on an MQTT broker.
#pragma once

#include <atomic>

#include "settings.h"

namespace velk::gateway {

// Runs until `stop` is set (and then publishes "offline" and disconnects);
// returns the exit status: 0 after a clean stop, 1 when it could not start
// (a data sheet unreadable, the MQTT client not made), said on standard
// error.
int runGateway(const Settings &settings, const std::atomic<bool> &stop);

}  // namespace velk::gateway
