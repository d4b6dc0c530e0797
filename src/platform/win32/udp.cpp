// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.h"

namespace velk::platform {
namespace {
// Sends and receives IPv4 datagrams through one unconnected Winsock socket. open() creates it and
// must succeed before the other calls can do anything; setBroadcast() and bind() prepare it.
// Addresses travel in network byte order and ports in host order. wake() frees a thread blocked in
// receiveFrom() without giving up the handle, which close() does.
SOCKET sockOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }
}  // namespace

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open() {
    // Reopening drops the earlier socket, and with it its binding and broadcast setting.
    close();
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return false;
    handle_ = static_cast<std::intptr_t>(s);
    return true;
}

bool UdpSocket::setBroadcast() {
    const BOOL one = TRUE;
    // Without this option the system refuses to send to a broadcast address.
    return isOpen() &&
           setsockopt(sockOf(handle_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&one), sizeof one) == 0;
}

bool UdpSocket::bind(const std::string &localText, std::uint16_t port) {
    if (!isOpen()) return false;
    const BOOL one = TRUE;
    // Must come before bind; it lets this socket share a port that another one already uses.
    setsockopt(sockOf(handle_), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(localText.c_str());
    return ::bind(sockOf(handle_), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

bool UdpSocket::sendTo(const std::uint8_t *bytes, std::size_t length, std::uint32_t address, std::uint16_t port) const {
    if (!isOpen()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Copied as it is, while the port is swapped: port 5000 (0x1388) goes out as the bytes 13 88.
    to.sin_addr.s_addr = address;
    return ::sendto(sockOf(handle_), reinterpret_cast<const char *>(bytes), static_cast<int>(length), 0,
                    reinterpret_cast<const sockaddr *>(&to), sizeof to) == static_cast<int>(length);
}

std::ptrdiff_t UdpSocket::receiveFrom(std::uint8_t *buffer, std::size_t capacity, std::uint32_t *source) const {
    if (!isOpen()) return -1;
    sockaddr_in from{};
    int size = sizeof from;
    // A datagram larger than the buffer fails with WSAEMSGSIZE and is consumed.
    const int n = ::recvfrom(sockOf(handle_), reinterpret_cast<char *>(buffer), static_cast<int>(capacity), 0,
                             reinterpret_cast<sockaddr *>(&from), &size);
    // *source is left untouched on failure.
    if (n == SOCKET_ERROR) return -1;
    *source = from.sin_addr.s_addr;
    // 0 is an empty datagram, not a closed peer; the one wake() sends arrives this way.
    return n;
}

void UdpSocket::wake() const {
    if (!isOpen()) return;
    ::shutdown(sockOf(handle_), SD_RECEIVE);
    // Where shutdown does not wake a blocked receive, an empty datagram to
    // the socket's own port does.
    sockaddr_in self{};
    int size = sizeof self;
    if (getsockname(sockOf(handle_), reinterpret_cast<sockaddr *>(&self), &size) != 0) return;
    if (self.sin_addr.s_addr == INADDR_ANY) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(sockOf(handle_), "", 0, 0, reinterpret_cast<const sockaddr *>(&self), sizeof self);
}

void UdpSocket::close() {
    if (!isOpen()) return;
    closesocket(sockOf(handle_));
    handle_ = -1;
}

}  // namespace velk::platform
