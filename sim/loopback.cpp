// SPDX-License-Identifier: MIT
#include "loopback.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "canopen/text.h"

namespace velk::sim {

std::string claimLoopbackAddress(const std::function<bool(const std::string &)> &tryListen) {
    // 127.10.0.0 and up: clear of 127.0.0.1 and the 127.0.1.1 that Debian
    // gives the host name.
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const unsigned n = next++ % (200u * 250u);
        char text[32];
        std::snprintf(text, sizeof text, "127.10.%u.%u", n / 250u + 1u, n % 250u + 1u);
        if (tryListen(text)) return text;
    }
    throw std::runtime_error("no free loopback address");
}

std::uint32_t addressInteger(const std::string &dotted) {
    std::uint32_t address = 0;
    if (!canopen::parseIpv4(dotted, &address)) throw std::invalid_argument(dotted);
    // canopen's form has the first octet in the high byte; the library's in the low.
    return (address & 0xFFu) << 24 | (address >> 8 & 0xFFu) << 16 | (address >> 16 & 0xFFu) << 8 | address >> 24;
}

}  // namespace velk::sim
