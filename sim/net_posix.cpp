// SPDX-License-Identifier: MIT
// The simulator's sockets on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net.h"
#include "net_common.h"

namespace velk::sim::net {
namespace {

int fd(Socket::Handle handle) { return static_cast<int>(handle); }

// Sockets are made close-on-exec: simulators run inside programs that start
// others (velkcan, the tests), and those must not inherit the bridge's port.
int newSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

void setFlag(int sd, int level, int option) {
    const int on = 1;
    ::setsockopt(sd, level, option, &on, sizeof on);
}

}  // namespace

bool startNetwork() { return true; }
void stopNetwork() {}

void Socket::close() {
    if (isOpen()) ::close(fd(handle_));
    handle_ = noHandle;
}

Connection::Wait Connection::waitReadable(int ms) const {
    pollfd watched{fd(handle_), POLLIN, 0};
    const int ready = ::poll(&watched, 1, ms);
    if (ready > 0) return Wait::readable;
    if (ready == 0 || errno == EINTR) return Wait::quiet;
    return Wait::broken;
}

std::ptrdiff_t Connection::read(std::uint8_t *into, std::size_t room) const {
    ssize_t got;
    do got = ::recv(fd(handle_), into, room, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

bool Connection::writeAll(const std::uint8_t *bytes, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t sent = ::send(fd(handle_), bytes + done, count - done, MSG_NOSIGNAL);
        if (sent >= 0)
            done += static_cast<std::size_t>(sent);
        else if (errno != EINTR)
            return false;
    }
    return true;
}

void Connection::interrupt() const {
    if (isOpen()) ::shutdown(fd(handle_), SHUT_RDWR);
}

bool Listener::open(const std::string &address, std::uint16_t port, int backlog, std::string *error) {
    close();
    const char *step = nullptr;
    in_addr host{};
    int sd = -1;
    if (::inet_pton(AF_INET, address.c_str(), &host) != 1) {
        errno = EINVAL;
        step = "not a dotted IPv4 address";
    } else if ((sd = newSocket(SOCK_STREAM)) < 0) {
        step = "socket";
    } else {
        // POSIX's reuse takes a port in TIME_WAIT but still refuses one
        // that another socket listens on.
        setFlag(sd, SOL_SOCKET, SO_REUSEADDR);
        step = bindAndListen(sd, ipv4(host.s_addr, port), backlog);
    }
    if (step == nullptr) {
        handle_ = sd;
        return true;
    }
    const int cause = errno;
    if (sd >= 0) ::close(sd);
    if (error) *error = std::string(step) + ": " + std::strerror(cause);
    return false;
}

Connection Listener::accept() const {
    for (;;) {
        const int client = ::accept4(fd(handle_), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // Each answer is a small write of its own that the client waits for.
            setFlag(client, IPPROTO_TCP, TCP_NODELAY);
            return Connection(client);
        }
        if (errno != EINTR) return Connection();
    }
}

void Listener::interrupt() const {
    // A listening socket that is shut down wakes its accept() with an error.
    if (isOpen()) ::shutdown(fd(handle_), SHUT_RDWR);
}

bool DatagramPort::open(std::uint16_t port) {
    close();
    const int sd = newSocket(SOCK_DGRAM);
    if (sd < 0) return false;
    const int on = 1;
    const sockaddr_in local = ipv4(htonl(INADDR_ANY), port);
    if (::setsockopt(sd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(sd, generic(local), sizeof local) != 0) {
        ::close(sd);
        return false;
    }
    handle_ = sd;
    return true;
}

std::ptrdiff_t DatagramPort::receive(std::uint8_t *into, std::size_t room, std::uint32_t *sender) const {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t size;
    // MSG_TRUNC makes the call tell the datagram's whole size, so that one
    // too long for `room` is not taken for the part of it that fitted.
    do size = ::recvfrom(fd(handle_), into, room, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &fromSize);
    while (size < 0 && errno == EINTR);
    if (size < 0 || static_cast<std::size_t>(size) > room) return -1;
    *sender = from.sin_addr.s_addr;
    return size;
}

bool DatagramPort::sendTo(const std::uint8_t *bytes, std::size_t count, std::uint32_t address,
                          std::uint16_t port) const {
    const sockaddr_in to = ipv4(address, port);
    return ::sendto(fd(handle_), bytes, count, 0, generic(to), sizeof to) == static_cast<ssize_t>(count);
}

void DatagramPort::interrupt() const {
    // Linux wakes a receive blocked on this unconnected socket, although
    // the call itself fails with ENOTCONN.
    if (isOpen()) ::shutdown(fd(handle_), SHUT_RD);
}

}  // namespace velk::sim::net
