// SPDX-License-Identifier: MIT
#include "bench/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velk::bench {
namespace {

// Takes dotted IPv4 only: inet_pton returns 0 for a host name such as "localhost", and nothing is
// resolved here.
bool toAddress(const std::string &dotted, std::uint16_t port, sockaddr_in *out) {
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, dotted.c_str(), &out->sin_addr) == 1;
}

// Small requests go out at once, as the link sends them.
void sendWithoutDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TcpSocket &TcpSocket::operator=(TcpSocket &&other) noexcept {
    if (this != &other) {
        // The socket held so far is closed first, or its descriptor would leak; setting the other
        // side to -1 leaves one owner.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool TcpSocket::connect(const std::string &address, std::uint16_t port) {
    // An open connection is dropped first, so an object can connect again; after a failure it
    // holds no descriptor.
    close();
    sockaddr_in to{};
    if (!toAddress(address, port, &to)) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int r;
    do {
        r = ::connect(fd_, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close();
        return false;
    }
    sendWithoutDelay(fd_);
    return true;
}

std::ptrdiff_t TcpSocket::receive(std::uint8_t *buffer, std::size_t capacity) const {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, capacity, 0);
        // 0 means that the peer has ended the stream, a negative number an error; a call broken
        // off by a signal is repeated.
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool TcpSocket::sendAll(const std::uint8_t *bytes, std::size_t length) const {
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the process. send() may take part of the bytes, so the loop goes on with
        // the rest.
        const ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void TcpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool readExactly(const TcpSocket &s, std::uint8_t *buffer, std::size_t n) {
    while (n > 0) {
        const auto got = s.receive(buffer, n);
        // An end of stream before n bytes is a failure too, with the buffer partly filled. For n =
        // 10, pieces of 4 and 6 bytes give true.
        if (got <= 0) return false;
        buffer += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

bool TcpListener::listen(const std::string &address, std::uint16_t port) {
    sockaddr_in at{};
    // A listener that already listens refuses a second address rather than lose its descriptor.
    if (fd_ >= 0 || !toAddress(address, port, &at)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Reuse lets a port in TIME_WAIT be bound again, never one that another
    // socket listens on: claimLoopbackAddress relies on the refusal.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    // Stored after both bind and listen worked, so a refused address leaves the object free to try
    // another.
    fd_ = fd;
    return true;
}

TcpSocket TcpListener::accept(int timeoutMs) const {
    pollfd entry{fd_, POLLIN, 0};
    int ready;
    do {
        // After a signal the wait begins again with the full timeout.
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout (0) and an error both give an empty socket.
    if (ready <= 0) return TcpSocket();
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return TcpSocket();
    sendWithoutDelay(fd);
    return TcpSocket(fd);
}

// Linux ends a blocked poll() and accept() on a listening socket that is
// shut down; the descriptor stays valid until the destructor.
void TcpListener::wake() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace velk::bench
