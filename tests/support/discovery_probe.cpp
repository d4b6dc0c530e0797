// SPDX-License-Identifier: MIT
// Runs discovery inside a network namespace a test made, and says what it
// saw on standard output, one fact a line:
//   discovery_probe enumerate CAPACITY   "result N", "bridge A.B.C.D MAC" for
//                                        each record, "forward LENGTH SOURCE
//                                        [ADDRESS]" for each forward copy
//   discovery_probe set-ip MAC A.B.C.D   "result R", "elapsed MS"
//   discovery_probe noise A.B.C.D MS     sends odd datagrams to port 20034
//                                        of A.B.C.D for MS milliseconds
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "canopen/text.h"
#include "console.h"
#include "platform/platform.h"
#include "protocol/discovery.h"
#include "velkcanopen.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string dotted(const std::uint8_t *octets) {
    return velk::canopen::ipv4TextFirstOctetHigh(static_cast<std::uint32_t>(octets[0]) << 24 | octets[1] << 16 |
                                                 octets[2] << 8 | octets[3]);
}

int enumerate(int capacity) {
    velk::platform::UdpSocket copies;
    if (!copies.open() ||
        !copies.bind(velk::protocol::discovery::forwardAddress, velk::protocol::discovery::forwardPort)) {
        std::printf("error cannot listen on %s:%u\n", velk::protocol::discovery::forwardAddress,
                    static_cast<unsigned>(velk::protocol::discovery::forwardPort));
        return 1;
    }
    // Forward copies are collected while they come; an empty datagram of our
    // own, queued behind them, ends the collection.
    std::vector<std::string> seen;
    std::thread collector([&] {
        std::uint8_t buffer[2048];
        std::uint32_t source = 0;
        for (int errors = 0; errors < 1000;) {
            const std::ptrdiff_t got = copies.receiveFrom(buffer, sizeof buffer, &source);
            if (got == 0) break;
            if (got < 0) {  // Windows reports an earlier send's ICMP error here
                ++errors;
                continue;
            }
            const auto length = static_cast<std::size_t>(got);
            std::string line = "forward " + std::to_string(length) + " " + dotted(buffer + length - 4);
            if (length >= 13 && std::memcmp(buffer, "NETB", 4) == 0) line += " " + dotted(buffer + 9);
            seen.push_back(line);
        }
    });
    std::vector<BridgeAddress> records(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
    const auto start = Clock::now();
    const std::int32_t n = CAN_EnumerateBridges(records.data(), capacity);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    velk::platform::UdpSocket end;
    end.open();
    end.sendTo(nullptr, 0, inet_addr(velk::protocol::discovery::forwardAddress),
               velk::protocol::discovery::forwardPort);
    collector.join();
    std::printf("result %d\nelapsed %lld\n", n, static_cast<long long>(took));
    for (std::int32_t i = 0; i < n; ++i) {
        const auto &m = records[static_cast<std::size_t>(i)].macAddress.bytes;
        std::printf("bridge %s %02X:%02X:%02X:%02X:%02X:%02X\n",
                    dotted(records[static_cast<std::size_t>(i)].ipAddress).c_str(), m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    for (const auto &line : seen) std::printf("%s\n", line.c_str());
    return 0;
}

int setIp(const std::string &macText, const std::string &addressText) {
    std::array<std::uint8_t, 6> bytes{};
    in_addr address{};
    if (!velk::canopen::parseMac(macText, &bytes) || inet_pton(AF_INET, addressText.c_str(), &address) != 1) {
        std::puts("error bad arguments");
        return 2;
    }
    MacAddress mac;
    std::memcpy(mac.bytes, bytes.data(), 6);
    std::uint32_t integer;
    std::memcpy(&integer, &address.s_addr, 4);  // first octet in the lowest byte on a little-endian host
    const auto start = Clock::now();
    const ApiResult r = CAN_SetIPAddress(integer, mac);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("result %d\nelapsed %lld\n", r, static_cast<long long>(took));
    return 0;
}

int noise(const std::string &target, int ms) {
    velk::platform::UdpSocket socket;
    if (!socket.open()) return 1;
    std::vector<std::uint8_t> oversize(1100, 0), foreign(153, 0), shortReply(117, 0);
    std::memcpy(oversize.data(), "NETB", 4);
    std::memcpy(foreign.data(), "XETB", 4);
    std::memcpy(shortReply.data(), "NETB", 4);
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    const std::uint32_t to = inet_addr(target.c_str());
    while (Clock::now() < until) {
        for (const auto *d : {&oversize, &foreign, &shortReply})
            socket.sendTo(d->data(), d->size(), to, velk::protocol::discovery::discoveryPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    velk::platform::acquireSocketLayer();  // for its own sockets
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "enumerate" && argc == 3) return enumerate(std::atoi(argv[2]));
    if (mode == "set-ip" && argc == 4) return setIp(argv[2], argv[3]);
    if (mode == "noise" && argc == 4) return noise(argv[2], std::atoi(argv[3]));
    std::fputs("usage: discovery_probe enumerate CAPACITY | set-ip MAC A.B.C.D | noise A.B.C.D MS\n", stderr);
    return 2;
}
