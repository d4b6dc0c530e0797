// SPDX-License-Identifier: MIT
#include "platform/backend.h"
#include "platform/faults.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Carries the TCP side of the POSIX backend: outgoing connections with a time limit, a listener,
// and a waiter that sleeps on a socket and a doorbell at once. connect() or accept() yields a
// blocking descriptor, held in handle_ until close(). Sends and receives retry when a signal
// interrupts them, and timed waits go back to sleep only for the time still left. wake() and
// ring() let another thread end a sleep without closing the descriptor under it.
int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

bool setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Changes the one bit and writes the other status flags back as they were.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// poll() that survives signals: waits until `deadline` in total.
int pollUntil(pollfd *entry, Clock::time_point deadline) {
    for (;;) {
        // Rounded up: with 0.4 ms left this sleeps 1 ms, where rounding down would poll with 0 and
        // report a time-out before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        int r = ::poll(entry, 1, static_cast<int>(left));
        if (r >= 0 || errno != EINTR) return r;
    }
}

int pollFor(pollfd *entry, std::int32_t timeoutMs) {
    // Negative means no limit, which a deadline cannot express. Zero goes on to pollUntil() for a
    // single look without sleeping.
    if (timeoutMs < 0) {
        for (;;) {
            int r = ::poll(entry, 1, -1);
            if (r >= 0 || errno != EINTR) return r;
        }
    }
    return pollUntil(entry, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

}  // namespace

// timeoutMs bounds the handshake alone; a name lookup runs before that clock starts. handle_ is
// set as the last step, so every failure leaves the socket closed, with the previous connection
// gone too.
ConnectOutcome TcpSocket::connect(const std::string &host, std::uint16_t port, std::int32_t timeoutMs) {
    close();
    if (faults::hit(faults::Site::connect)) return ConnectOutcome::failed;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    std::uint32_t address = 0;
    if (!resolveIpv4(host, &address)) return ConnectOutcome::failed;
    peer.sin_addr.s_addr = address;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ConnectOutcome::failed;
    auto fail = [fd](ConnectOutcome outcome) {
        ::close(fd);
        return outcome;
    };
    // Non-blocking for the handshake only, so that poll can put a limit on it.
    if (!setNonBlocking(fd, true)) return fail(ConnectOutcome::failed);

    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno == ETIMEDOUT) return fail(ConnectOutcome::timedOut);
        // In both cases the handshake goes on in the background, so the code waits for it instead
        // of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) return fail(ConnectOutcome::failed);
        pollfd entry{fd, POLLOUT | POLLIN, 0};
        int ready = pollFor(&entry, timeoutMs);
        if (ready < 0) return fail(ConnectOutcome::failed);
        // Still being made when the time is up: give up rather than hand out
        // a link that is not there.
        if (ready == 0) return fail(ConnectOutcome::timedOut);
        // A wake-up from poll does not prove a connection: a refused one ends the wait as well,
        // and SO_ERROR holds the reason.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == ETIMEDOUT) return fail(ConnectOutcome::timedOut);
        if (error != 0 || (entry.revents & POLLOUT) == 0) return fail(ConnectOutcome::failed);
    }
    // The plain receive and send calls count EAGAIN as a failure, so they need a blocking socket.
    if (!setNonBlocking(fd, false)) return fail(ConnectOutcome::failed);
    // Every command is one small request waiting for its answer.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    handle_ = fd;
    return ConnectOutcome::connected;
}

// Ready also covers a hang-up or a socket error; the receive that follows tells which.
WaitOutcome TcpSocket::waitReadable(std::int32_t timeoutMs) const {
    pollfd entry{fdOf(handle_), POLLIN, 0};
    int ready = pollFor(&entry, timeoutMs);
    if (ready < 0) return WaitOutcome::failed;
    return ready == 0 ? WaitOutcome::timedOut : WaitOutcome::ready;
}

// Returns 0 once the peer has closed its side, -1 on failure. If setReceiveTimeout() has set a
// limit, its expiry is a failure here, unlike in receiveWithin().
std::ptrdiff_t TcpSocket::receive(std::uint8_t *buffer, std::size_t capacity) const {
    if (faults::hit(faults::Site::receive)) return -1;
    for (;;) {
        ssize_t n = ::recv(fdOf(handle_), buffer, capacity, 0);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

std::ptrdiff_t TcpSocket::receiveArrived(std::uint8_t *buffer, std::size_t capacity) const {
    if (faults::hit(faults::Site::receive)) return -1;
    for (;;) {
        // The flag makes this one call non-blocking and leaves the socket's mode alone for the
        // others.
        ssize_t n = ::recv(fdOf(handle_), buffer, capacity, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nothingYet;
        if (errno != EINTR) return -1;
    }
}

void TcpSocket::setReceiveTimeout(std::int32_t ms) {
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A zero value means
    // no limit to the kernel, not an immediate return.
    const timeval wait{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fdOf(handle_), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

std::ptrdiff_t TcpSocket::receiveWithin(std::uint8_t *buffer, std::size_t capacity) const {
    if (faults::hit(faults::Site::receive)) return -1;
    for (;;) {
        ssize_t n = ::recv(fdOf(handle_), buffer, capacity, 0);
        if (n >= 0) return n;
        // On a blocking socket this is how the limit from setReceiveTimeout() shows: time ran out
        // with no data, and the connection still stands.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nothingYet;
        if (errno != EINTR) return -1;
    }
}

bool TcpSocket::send(const std::uint8_t *bytes, std::size_t length) const {
    if (faults::hit(faults::Site::send)) return false;
    // Simulates a link that breaks mid-message: of 9 bytes, 4 go out and the call reports failure.
    // A single byte cannot be halved, hence the length check.
    if (length > 1 && faults::hit(faults::Site::shortSend)) {
        sendAll(bytes, length / 2);  // the rest never goes
        return false;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process by default.
        ssize_t n = ::send(fdOf(handle_), bytes, length, MSG_NOSIGNAL);
        // A partial send counts as failure and the remainder is not retried, so part of the
        // message may already be on its way.
        if (n >= 0) return static_cast<std::size_t>(n) == length;
        if (errno != EINTR) return false;
    }
}

bool TcpSocket::sendAll(const std::uint8_t *bytes, std::size_t length) const {
    while (length > 0) {
        ssize_t n = ::send(fdOf(handle_), bytes, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The kernel may take fewer bytes than offered, so move past those and offer the rest.
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void TcpSocket::wake() const {
    // Shutting down ends a receive blocked in another thread but keeps the descriptor number
    // taken, so it cannot be reused under that thread. close() is still due.
    if (isOpen()) ::shutdown(fdOf(handle_), SHUT_RDWR);
}

void TcpSocket::abort() {
    if (!isOpen()) return;
    // Linger on with zero seconds makes close() reset the connection and drop unsent data instead
    // of finishing in good order.
    linger hard{1, 0};
    setsockopt(fdOf(handle_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void TcpSocket::close() {
    if (!isOpen()) return;
    ::close(fdOf(handle_));
    handle_ = invalidHandle;
}

ReceiveWaiter::~ReceiveWaiter() { close(); }

// The socket must be open already. It is only borrowed: the waiter notes its descriptor and never
// closes it, and needs a new open() after the socket reconnects.
bool ReceiveWaiter::open(const TcpSocket &socket) {
    close();
    const int wait = ::epoll_create1(EPOLL_CLOEXEC);
    const int doorbell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event bell{};
    bell.events = EPOLLIN;
    bell.data.fd = doorbell;
    epoll_event data{};
    data.events = EPOLLIN;
    data.data.fd = fdOf(socket.handle_);
    // Checked together, so one branch can release whichever of the two descriptors was created.
    if (wait < 0 || doorbell < 0 || ::epoll_ctl(wait, EPOLL_CTL_ADD, doorbell, &bell) != 0 ||
        ::epoll_ctl(wait, EPOLL_CTL_ADD, data.data.fd, &data) != 0) {
        if (wait >= 0) ::close(wait);
        if (doorbell >= 0) ::close(doorbell);
        return false;
    }
    handle_ = wait;
    doorbell_ = doorbell;
    socket_ = socket.handle_;
    return true;
}

void ReceiveWaiter::close() {
    if (!isOpen()) return;
    ::close(fdOf(handle_));
    ::close(fdOf(doorbell_));
    handle_ = doorbell_ = socket_ = TcpSocket::invalidHandle;
}

ReceiveWaiter::Woken ReceiveWaiter::wait(std::int32_t timeoutMs) {
    // A negative time-out is a single look here, not an endless wait as in pollFor().
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    epoll_event events[2];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        const int n = ::epoll_wait(fdOf(handle_), events, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Woken::failed;
        if (n == 0) return Woken::timedOut;
        bool socketReady = false;
        for (int i = 0; i < n; ++i) {
            // The doorbell wins when both are ready. Nothing is lost: the socket is watched
            // level-triggered, so the next wait() reports its data again.
            if (events[i].data.fd == fdOf(doorbell_)) {
                std::uint64_t rings = 0;
                // Non-blocking: a second waiter's read may have emptied it.
                [[maybe_unused]] const auto taken = ::read(fdOf(doorbell_), &rings, sizeof rings);
                return Woken::doorbell;
            }
            socketReady = true;
        }
        if (socketReady) return Woken::socket;
    }
}

// Polls the doorbell alone, so data arriving on the socket does not end this wait.
ReceiveWaiter::Woken ReceiveWaiter::waitDoorbell(std::int32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd bell{static_cast<int>(fdOf(doorbell_)), POLLIN, 0};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        const int n = ::poll(&bell, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Woken::failed;
        if (n == 0) return Woken::timedOut;
        // One read resets the counter to zero, so three rings before it make one wake-up.
        std::uint64_t rings = 0;
        [[maybe_unused]] const auto taken = ::read(bell.fd, &rings, sizeof rings);
        return Woken::doorbell;
    }
}

bool ReceiveWaiter::watchSocket(bool on) {
    epoll_event data{};
    // An empty mask keeps the socket registered but silences incoming data; epoll still reports
    // hang-up and error.
    data.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    data.data.fd = fdOf(socket_);
    return ::epoll_ctl(fdOf(handle_), EPOLL_CTL_MOD, data.data.fd, &data) == 0;
}

void ReceiveWaiter::ring() {
    // An eventfd takes 8-byte writes and adds them to its counter, so a ring that comes before the
    // wait is remembered.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fdOf(doorbell_), &one, sizeof one);
}

TcpListener::~TcpListener() { close(); }

bool TcpListener::listen(const std::string &address, std::uint16_t port, int backlog, std::string *error) {
    close();
    auto failWith = [error](const char *what, int fd) {
        // The text is built before the descriptor is closed, because close may overwrite errno.
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        // inet_pton sets no errno for malformed text, so one is supplied for the message.
        errno = EINVAL;
        return failWith("not a dotted IPv4 address", -1);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failWith("socket", -1);
    int one = 1;
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) return failWith("bind", fd);
    if (::listen(fd, backlog) != 0) return failWith("listen", fd);
    handle_ = fd;
    return true;
}

// A time-out and a failure both give a closed socket; the caller cannot tell them apart.
TcpSocket TcpListener::accept(std::int32_t timeoutMs) const {
    pollfd entry{fdOf(handle_), POLLIN, 0};
    if (pollFor(&entry, timeoutMs) <= 0) return TcpSocket();
    for (;;) {
        int fd = ::accept4(fdOf(handle_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpSocket(fd);
        }
        if (errno != EINTR) return TcpSocket();
    }
}

void TcpListener::wake() const {
    // On Linux this wakes the poll in accept(), whose accept4 then fails, so the waiting thread
    // gets a closed socket.
    if (isOpen()) ::shutdown(fdOf(handle_), SHUT_RDWR);
}

void TcpListener::close() {
    if (!isOpen()) return;
    ::close(fdOf(handle_));
    handle_ = TcpSocket::invalidHandle;
}

}  // namespace velk::platform
