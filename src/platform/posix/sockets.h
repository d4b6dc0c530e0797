// SPDX-License-Identifier: MIT
// The socket calls of this system, for the code both backends share.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
