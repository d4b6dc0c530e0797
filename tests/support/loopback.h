// Each test listens on a loopback address of its own, so that ctest can run
// the suite in parallel while every peer uses the bridge's real port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velk::test {

// Calls `tryListen(address)` on loopback addresses, starting from one drawn
// from the process id, until it returns true; returns that address.
std::string claimLoopbackAddress(const std::function<bool(const std::string &)> &tryListen);

// The library's integer form of a dotted address (first octet lowest).
std::uint32_t addressInteger(const std::string &dotted);

}  // namespace velk::test
