// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velk::platform {

namespace {
// Sends and receives IPv4 datagrams on one unconnected socket. open() comes first, as the other
// calls fail or do nothing on a closed socket; setBroadcast() and bind() then prepare it.
// Addresses pass through in network byte order while ports are given in host order. wake() ends a
// blocked receiveFrom() from another thread and leaves the descriptor for close() to release.
int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open() {
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    handle_ = fd;
    return true;
}

bool UdpSocket::setBroadcast() {
    const int one = 1;
    return isOpen() && setsockopt(fdOf(handle_), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
}

bool UdpSocket::bind(const std::string &localText, std::uint16_t port) {
    if (!isOpen()) return false;
    const int one = 1;
    // Lets several sockets that all set this option share the port; it must come before bind to
    // count.
    setsockopt(fdOf(handle_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(localText.c_str());
    return ::bind(fdOf(handle_), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

bool UdpSocket::sendTo(const std::uint8_t *bytes, std::size_t length, std::uint32_t address, std::uint16_t port) const {
    if (!isOpen()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    return ::sendto(fdOf(handle_), bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
}

std::ptrdiff_t UdpSocket::receiveFrom(std::uint8_t *buffer, std::size_t capacity, std::uint32_t *source) const {
    if (!isOpen()) return -1;
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        // MSG_TRUNC reports the datagram's real size, so one that did not
        // fit is told from one that did.
        const ssize_t n =
            ::recvfrom(fdOf(handle_), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &size);
        if (n < 0 && errno == EINTR) continue;
        // With a 1024-byte buffer, a 1500-byte datagram gives n = 1500 and is refused whole; it
        // has left the queue by then. *source is written only on success, and an empty datagram
        // returns 0.
        if (n < 0 || static_cast<std::size_t>(n) > capacity) return -1;
        *source = from.sin_addr.s_addr;
        return n;
    }
}

void UdpSocket::wake() const {
    // Linux wakes a blocked receive on an unconnected datagram socket even
    // though it answers ENOTCONN.
    if (isOpen()) ::shutdown(fdOf(handle_), SHUT_RD);
}

void UdpSocket::close() {
    if (!isOpen()) return;
    ::close(fdOf(handle_));
    handle_ = -1;
}

}  // namespace velk::platform
