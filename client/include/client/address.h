// SPDX-License-Identifier: MIT
// A bridge named by its dotted address or by a host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk::client {

// The library's integer form of `host` (the first octet in the lowest
// byte), resolved afresh at each call so that a name that moves is
// followed; nullopt when it names no IPv4 host. On Windows the socket
// layer must have been started.
std::optional<std::uint32_t> bridgeAddress(const std::string &host);

}  // namespace velk::client
