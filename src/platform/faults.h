// SPDX-License-Identifier: MIT
// Fault injection: tests arm an operation to fail on its Nth call from now;
// the code that performs the operation asks before it does. Unarmed, the
// question is one relaxed atomic load.
#pragma once

#include <cstdint>

namespace velk::platform::faults {

enum class Site : std::uint8_t {
    connect,     // the TCP connection is refused
    send,        // a send fails outright
    shortSend,   // a send takes only part of the bytes
    receive,     // a receive fails
    thread,      // a thread cannot be started
    allocation,  // a buffer cannot be allocated
    count
};

// The `nth` call (1 = the next) of `site` fails; later calls succeed again.
void arm(Site site, int nth);
void disarmAll();
// True when this call is the one to fail.
bool hit(Site site);

}  // namespace velk::platform::faults
