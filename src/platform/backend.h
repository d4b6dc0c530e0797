// SPDX-License-Identifier: MIT
// What the two platform backends share, for the backends alone: the code
// above them sees only platform.h.
#pragma once

#include <cstdint>
#include <string>

namespace velk::platform {

// `host` as dotted IPv4 text, else the first IPv4 address a name lookup
// gives; in network byte order. False when neither gives one.
bool resolveIpv4(const std::string &host, std::uint32_t *address);

}  // namespace velk::platform
