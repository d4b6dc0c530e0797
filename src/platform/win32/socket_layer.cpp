// SPDX-License-Identifier: MIT
#include <winsock2.h>

#include "platform/platform.h"

namespace velk::platform {

// Starts Winsock, asking for version 1.1; each successful start needs one WSACleanup.
bool startSocketLayer() {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

void cleanupSocketLayer() { WSACleanup(); }

}  // namespace velk::platform
