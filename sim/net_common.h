// SPDX-License-Identifier: MIT
// For net_posix.cpp and net_win32.cpp alone: what both systems spell the
// same once their own headers are in.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

namespace velk::sim::net {

// `address` in network byte order, `port` in the host's.
inline sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = address;
    where.sin_port = htons(port);
    return where;
}

// The form bind(), connect() and sendto() take it in.
inline const sockaddr *generic(const sockaddr_in &where) { return reinterpret_cast<const sockaddr *>(&where); }

// Binds `socket` to `local` and listens there: none, or the name of the
// call that failed (the system's error then says why).
template <typename Native>
const char *bindAndListen(Native socket, const sockaddr_in &local, int backlog) {
    if (::bind(socket, generic(local), sizeof local) != 0) return "bind";
    if (::listen(socket, backlog) != 0) return "listen";
    return nullptr;
}

}  // namespace velk::sim::net
