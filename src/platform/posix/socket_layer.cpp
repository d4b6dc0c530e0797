// SPDX-License-Identifier: MIT
#include "platform/platform.h"

namespace velk::platform {

// BSD sockets need no start-up.
bool startSocketLayer() { return true; }
void cleanupSocketLayer() {}

}  // namespace velk::platform
