// SPDX-License-Identifier: MIT
// The simulator's sockets on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "net.h"
#include "net_common.h"

namespace velk::sim::net {
namespace {

SOCKET sock(Socket::Handle handle) { return static_cast<SOCKET>(handle); }

bool setFlag(SOCKET sd, int level, int option) {
    const BOOL on = TRUE;
    return ::setsockopt(sd, level, option, reinterpret_cast<const char *>(&on), sizeof on) == 0;
}

// Where a socket is bound, for waking it with a knock of its own.
bool boundTo(SOCKET sd, sockaddr_in *where) {
    int size = sizeof *where;
    return ::getsockname(sd, reinterpret_cast<sockaddr *>(where), &size) == 0;
}

// Winsock counts in int where POSIX takes a size_t; the simulator's
// buffers and frames stay far below INT_MAX.
int length(std::size_t count) { return static_cast<int>(count); }

}  // namespace

bool startNetwork() {
    WSADATA version;
    return ::WSAStartup(MAKEWORD(2, 2), &version) == 0;
}

void stopNetwork() { ::WSACleanup(); }

void Socket::close() {
    if (isOpen()) ::closesocket(sock(handle_));
    handle_ = noHandle;
}

Connection::Wait Connection::waitReadable(int ms) const {
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(sock(handle_), &watched);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int ready = ::select(0, &watched, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) return Wait::broken;
    return ready == 0 ? Wait::quiet : Wait::readable;
}

std::ptrdiff_t Connection::read(std::uint8_t *into, std::size_t room) const {
    const int got = ::recv(sock(handle_), reinterpret_cast<char *>(into), length(room), 0);
    return got == SOCKET_ERROR ? -1 : got;
}

bool Connection::writeAll(const std::uint8_t *bytes, std::size_t count) const {
    for (std::size_t done = 0; done < count;) {
        const int sent = ::send(sock(handle_), reinterpret_cast<const char *>(bytes + done), length(count - done), 0);
        if (sent == SOCKET_ERROR) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

void Connection::interrupt() const {
    if (isOpen()) ::shutdown(sock(handle_), SD_BOTH);
}

bool Listener::open(const std::string &address, std::uint16_t port, int backlog, std::string *error) {
    close();
    in_addr host{};
    if (::inet_pton(AF_INET, address.c_str(), &host) != 1) {
        if (error) *error = "not a dotted IPv4 address";
        return false;
    }
    const char *step = "socket";
    const SOCKET sd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sd != INVALID_SOCKET) {
        // Windows' SO_REUSEADDR would let a second simulator take a port that
        // the first listens on; the exclusive option refuses it, as POSIX does.
        setFlag(sd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
        step = bindAndListen(sd, ipv4(host.s_addr, port), backlog);
    }
    if (step == nullptr) {
        handle_ = static_cast<Handle>(sd);
        return true;
    }
    const int cause = ::WSAGetLastError();
    if (sd != INVALID_SOCKET) ::closesocket(sd);
    if (error) *error = std::string(step) + ": error " + std::to_string(cause);
    return false;
}

Connection Listener::accept() const {
    const SOCKET client = ::accept(sock(handle_), nullptr, nullptr);
    if (client == INVALID_SOCKET) return Connection();
    // Each answer is a small write of its own that the client waits for.
    setFlag(client, IPPROTO_TCP, TCP_NODELAY);
    return Connection(static_cast<Handle>(client));
}

void Listener::interrupt() const {
    // Shutting a listening socket down wakes nothing here; a connection to
    // it does, and the woken thread sees why it was woken.
    sockaddr_in self{};
    if (!isOpen() || !boundTo(sock(handle_), &self)) return;
    const SOCKET knock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (knock == INVALID_SOCKET) return;
    ::connect(knock, generic(self), sizeof self);
    ::closesocket(knock);
}

bool DatagramPort::open(std::uint16_t port) {
    close();
    const SOCKET sd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sd == INVALID_SOCKET) return false;
    const sockaddr_in local = ipv4(htonl(INADDR_ANY), port);
    if (!setFlag(sd, SOL_SOCKET, SO_BROADCAST) || !setFlag(sd, SOL_SOCKET, SO_REUSEADDR) ||
        ::bind(sd, generic(local), sizeof local) != 0) {
        ::closesocket(sd);
        return false;
    }
    handle_ = static_cast<Handle>(sd);
    return true;
}

std::ptrdiff_t DatagramPort::receive(std::uint8_t *into, std::size_t room, std::uint32_t *sender) const {
    sockaddr_in from{};
    int fromSize = sizeof from;
    // A datagram longer than `room` fails with WSAEMSGSIZE, and is gone.
    const int size = ::recvfrom(sock(handle_), reinterpret_cast<char *>(into), length(room), 0,
                                reinterpret_cast<sockaddr *>(&from), &fromSize);
    if (size == SOCKET_ERROR) return -1;
    *sender = from.sin_addr.s_addr;
    return size;
}

bool DatagramPort::sendTo(const std::uint8_t *bytes, std::size_t count, std::uint32_t address,
                          std::uint16_t port) const {
    const sockaddr_in to = ipv4(address, port);
    return ::sendto(sock(handle_), reinterpret_cast<const char *>(bytes), length(count), 0, generic(to), sizeof to) ==
           length(count);
}

void DatagramPort::interrupt() const {
    if (!isOpen()) return;
    ::shutdown(sock(handle_), SD_RECEIVE);
    // Not every Winsock wakes a blocked receive for that; an empty datagram
    // to the port itself does.
    sockaddr_in self{};
    if (!boundTo(sock(handle_), &self)) return;
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(sock(handle_), "", 0, 0, generic(self), sizeof self);
}

}  // namespace velk::sim::net
