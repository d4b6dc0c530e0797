// SPDX-License-Identifier: MIT
// A loopback address nobody else listens on, so that simulated bridges,
// test peers and tests running in parallel can all use the bridge's real
// port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velk::sim {

// Calls `tryListen(address)` on loopback addresses, starting from one drawn
// from the process id, until it returns true; returns that address.
std::string claimLoopbackAddress(const std::function<bool(const std::string &)> &tryListen);

// The library's integer form of a dotted address (first octet lowest).
std::uint32_t addressInteger(const std::string &dotted);

}  // namespace velk::sim
