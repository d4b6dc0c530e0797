// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "platform/backend.h"
#include "platform/faults.h"
#include "platform/platform.h"

namespace velk::platform {
namespace {

SOCKET sockOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool setNonBlocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

// Expects ms of zero or more; 2500 becomes 2 s and 500000 us.
timeval timevalOf(std::int32_t ms) {
    timeval t;
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
}

// select() for one socket: 1 ready, 0 time-out, -1 error. Negative waits forever.
int selectOne(SOCKET s, bool read, bool write, std::int32_t timeoutMs, bool *failed = nullptr) {
    fd_set readable, writable, failing;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failing);
    if (read) FD_SET(s, &readable);
    if (write) FD_SET(s, &writable);
    // Watched on every call because Winsock reports a failed connection attempt in this set, not
    // in the writable one.
    FD_SET(s, &failing);
    timeval t = timevalOf(timeoutMs < 0 ? 0 : timeoutMs);
    // Winsock ignores the first argument. A null time means wait without limit, while a zero time
    // looks once and returns.
    const int r = select(0, &readable, &writable, &failing, timeoutMs < 0 ? nullptr : &t);
    if (failed) *failed = r > 0 && FD_ISSET(s, &failing);
    return r < 0 ? -1 : r;
}

}  // namespace

// timeoutMs covers the handshake but not the name lookup before it. handle_ is set last, so every
// failure leaves the socket closed, with any earlier connection gone too.
ConnectOutcome TcpSocket::connect(const std::string &host, std::uint16_t port, std::int32_t timeoutMs) {
    close();
    if (faults::hit(faults::Site::connect)) return ConnectOutcome::failed;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    std::uint32_t address = 0;
    if (!resolveIpv4(host, &address)) return ConnectOutcome::failed;
    peer.sin_addr.s_addr = address;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return ConnectOutcome::failed;
    auto fail = [s](ConnectOutcome outcome) {
        closesocket(s);
        return outcome;
    };
    // A blocking connect would sleep for as long as the system likes; this way select() sets the
    // limit.
    if (!setNonBlocking(s, true)) return fail(ConnectOutcome::failed);
    if (::connect(s, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        const int started = WSAGetLastError();
        if (started == WSAETIMEDOUT) return fail(ConnectOutcome::timedOut);
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect: the attempt has started
        // and is still running.
        if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) return fail(ConnectOutcome::failed);
        bool failed = false;
        const int ready = selectOne(s, false, true, timeoutMs, &failed);
        if (ready < 0) return fail(ConnectOutcome::failed);
        // Still being made when the time is up: give up rather than hand out
        // a link that is not there.
        if (ready == 0) return fail(ConnectOutcome::timedOut);
        if (failed) {
            // SO_ERROR tells the system's own time-out from a refusal. Should the query fail,
            // error stays 0 and the outcome is a plain failure.
            int error = 0;
            int size = sizeof error;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size);
            return fail(error == WSAETIMEDOUT ? ConnectOutcome::timedOut : ConnectOutcome::failed);
        }
    }
    // receive() and send() rely on a blocking socket; otherwise an empty receive queue would look
    // like an error.
    if (!setNonBlocking(s, false)) return fail(ConnectOutcome::failed);
    BOOL one = TRUE;
    // Small requests go out at once instead of being held back to be joined with later data. The
    // result is ignored, since the link works without it.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    handle_ = static_cast<std::intptr_t>(s);
    return ConnectOutcome::connected;
}

WaitOutcome TcpSocket::waitReadable(std::int32_t timeoutMs) const {
    const int r = selectOne(sockOf(handle_), true, false, timeoutMs);
    if (r < 0) return WaitOutcome::failed;
    return r == 0 ? WaitOutcome::timedOut : WaitOutcome::ready;
}

// Blocks until something arrives. Returns 0 when the peer has closed in good order and -1 on
// failure.
std::ptrdiff_t TcpSocket::receive(std::uint8_t *buffer, std::size_t capacity) const {
    if (faults::hit(faults::Site::receive)) return -1;
    const int n = ::recv(sockOf(handle_), reinterpret_cast<char *>(buffer), static_cast<int>(capacity), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t TcpSocket::receiveArrived(std::uint8_t *buffer, std::size_t capacity) const {
    // Winsock has no per-call non-blocking flag; a zero wait asks first.
    const WaitOutcome wait = waitReadable(0);
    if (wait == WaitOutcome::timedOut) return nothingYet;
    if (wait == WaitOutcome::failed) return -1;
    // Data or a close is waiting by now, so this should not sleep. The injected receive fault also
    // sits in receive(), so it can strike only after the wait reports ready.
    return receive(buffer, capacity);
}

bool TcpSocket::send(const std::uint8_t *bytes, std::size_t length) const {
    if (faults::hit(faults::Site::send)) return false;
    // Simulates a link breaking mid-message: of 9 bytes, 4 are sent and the caller sees failure.
    // One byte has no half to send, so it is left out.
    if (length > 1 && faults::hit(faults::Site::shortSend)) {
        sendAll(bytes, length / 2);  // the rest never goes
        return false;
    }
    const int n = ::send(sockOf(handle_), reinterpret_cast<const char *>(bytes), static_cast<int>(length), 0);
    // A short count is a failure too, and the remainder is not retried.
    return n != SOCKET_ERROR && static_cast<std::size_t>(n) == length;
}

bool TcpSocket::sendAll(const std::uint8_t *bytes, std::size_t length) const {
    while (length > 0) {
        const int n = ::send(sockOf(handle_), reinterpret_cast<const char *>(bytes), static_cast<int>(length), 0);
        if (n == SOCKET_ERROR) return false;
        // send may take only part of the data, so step past what went and offer the rest.
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void TcpSocket::wake() const {
    // Ends the traffic both ways but keeps the handle, so a thread still inside a call does not
    // find it reused. close() is still due.
    if (isOpen()) ::shutdown(sockOf(handle_), SD_BOTH);
}

void TcpSocket::abort() {
    if (!isOpen()) return;
    // Linger on with zero seconds makes closesocket() reset the connection and discard unsent
    // data.
    linger hard{1, 0};
    setsockopt(sockOf(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
    close();
}

void TcpSocket::close() {
    if (!isOpen()) return;
    closesocket(sockOf(handle_));
    // Marks the socket closed, so a second close(), such as the destructor's, does nothing.
    handle_ = invalidHandle;
}

// Unused on Windows, where the receive thread reads every answer after a
// wait of its own.
void TcpSocket::setReceiveTimeout(std::int32_t) {}
// No time limit applies here: it blocks just as receive() does.
std::ptrdiff_t TcpSocket::receiveWithin(std::uint8_t *buffer, std::size_t capacity) const {
    return receive(buffer, capacity);
}

// Windows waits on one socket at a time here: the receive thread keeps to
// waitReadable(), and a command always leaves its answer to it.
ReceiveWaiter::~ReceiveWaiter() { close(); }
// Takes nothing from the socket and creates nothing, which is why close() has nothing to release.
bool ReceiveWaiter::open(const TcpSocket &) { return false; }
void ReceiveWaiter::close() {}
// Fails at once, whatever the time-out; it does not sleep.
ReceiveWaiter::Woken ReceiveWaiter::wait(std::int32_t) { return Woken::failed; }
ReceiveWaiter::Woken ReceiveWaiter::waitDoorbell(std::int32_t) { return Woken::failed; }
bool ReceiveWaiter::watchSocket(bool) { return false; }
void ReceiveWaiter::ring() {}

TcpListener::~TcpListener() { close(); }

bool TcpListener::listen(const std::string &address, std::uint16_t port, int backlog, std::string *error) {
    close();
    auto failWith = [error](const char *what, SOCKET s) {
        // The error code is read before closesocket(), which may replace it.
        if (error) *error = std::string(what) + ": error " + std::to_string(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
        return false;
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        // Written directly, because malformed text makes inet_pton return 0 without setting an
        // error code to quote.
        if (error) *error = "not a dotted IPv4 address";
        return false;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return failWith("socket", s);
    // Windows lets SO_REUSEADDR take a port another socket listens on; the
    // exclusive option refuses that, as POSIX does.
    BOOL one = TRUE;
    // Has to be set before bind to take effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) return failWith("bind", s);
    if (::listen(s, backlog) != 0) return failWith("listen", s);
    handle_ = static_cast<std::intptr_t>(s);
    return true;
}

TcpSocket TcpListener::accept(std::int32_t timeoutMs) const {
    // A time-out and an error both end in a closed socket, so the caller cannot tell them apart.
    if (selectOne(sockOf(handle_), true, false, timeoutMs) <= 0) return TcpSocket();
    const SOCKET s = ::accept(sockOf(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return TcpSocket();
    BOOL one = TRUE;
    // Set here as well as in connect(), so small answers from the accepting side are not delayed
    // either.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    return TcpSocket(static_cast<std::intptr_t>(s));
}

void TcpListener::wake() const {
    // Windows does not wake a select() on a listening socket for shutdown;
    // a connection to itself does.
    if (!isOpen()) return;
    sockaddr_in self{};
    int size = sizeof self;
    if (getsockname(sockOf(handle_), reinterpret_cast<sockaddr *>(&self), &size) != 0) return;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return;
    ::connect(s, reinterpret_cast<const sockaddr *>(&self), sizeof self);
    closesocket(s);
}

void TcpListener::close() {
    if (!isOpen()) return;
    // Closes the listening socket only; connections already accepted have handles of their own and
    // live on.
    closesocket(sockOf(handle_));
    handle_ = TcpSocket::invalidHandle;
}

}  // namespace velk::platform
