// SPDX-License-Identifier: MIT
// The socket calls of this system, for the code both backends share.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
