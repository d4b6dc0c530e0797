// SPDX-License-Identifier: MIT
// The parts of a TCP socket that read the same on every system; the rest
// is in each backend's tcp.cpp.
#include "platform/backend.h"
#include "platform/platform.h"
#include "sockets.h"

namespace velk::platform {

bool resolveIpv4(const std::string &host, std::uint32_t *address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        *address = parsed.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket &&other) noexcept : handle_(other.handle_) { other.handle_ = invalidHandle; }

TcpSocket &TcpSocket::operator=(TcpSocket &&other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalidHandle;
    }
    return *this;
}

}  // namespace velk::platform
