// SPDX-License-Identifier: MIT
// The operating system as the library sees it. Each backend folder
// (posix/, win32/) implements every declaration here with matching file
// names; nothing above this layer knows which one it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// ---- Socket layer ---------------------------------------------------------
// Starting the socket layer is reference counted for the whole process: the
// link and discovery share it. The count itself lives in socket_layer.cpp;
// the backend only knows how to start and clean up.

// Starts the socket layer once per process (WSAStartup on Windows; nothing
// on POSIX). False when it cannot be started.
bool startSocketLayer();
void cleanupSocketLayer();

// Process-wide count. acquire() starts the layer on the first holder and
// returns false (count unchanged) when that start fails; release() cleans up
// when the last holder goes, and does nothing at count 0.
bool acquireSocketLayer();
void releaseSocketLayer();
std::int32_t socketLayerCount();

// ---- TCP ------------------------------------------------------------------

enum class ConnectOutcome {
    connected,
    failed,    // refused, unreachable, bad address or any other error
    timedOut,  // not established within the time-out (or the stack said so)
};

enum class WaitOutcome { ready, timedOut, failed };

// A TCP socket. Owns its native handle; closes it on destruction.
// Sending and receiving may happen on different threads at once; close()
// must not race with either (callers join their receiver first).
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket &&other) noexcept;
    TcpSocket &operator=(TcpSocket &&other) noexcept;
    TcpSocket(const TcpSocket &) = delete;
    TcpSocket &operator=(const TcpSocket &) = delete;

    // Connects to `host` (dotted IPv4 text, else a host name whose first IPv4
    // address is taken) within `timeoutMs`, without blocking past it. On
    // success the socket is left in blocking mode. On any failure nothing
    // stays open.
    ConnectOutcome connect(const std::string &host, std::uint16_t port, std::int32_t timeoutMs);

    // Waits up to `timeoutMs` for data, an orderly close or an error. Retries
    // on signals, so timedOut means the full time passed.
    WaitOutcome waitReadable(std::int32_t timeoutMs) const;

    // One receive: bytes read, 0 when the peer closed, -1 on error.
    std::ptrdiff_t receive(std::uint8_t *buffer, std::size_t capacity) const;

    // As receive(), but takes only what has already arrived: `nothingYet`
    // instead of waiting. Saves a wait per receive while data streams in.
    static constexpr std::ptrdiff_t nothingYet = -2;
    std::ptrdiff_t receiveArrived(std::uint8_t *buffer, std::size_t capacity) const;

    // As receive(), but a wait longer than the socket's receive time-out
    // ends in `nothingYet`: a bounded wait in one call, without a poll first.
    void setReceiveTimeout(std::int32_t ms);
    std::ptrdiff_t receiveWithin(std::uint8_t *buffer, std::size_t capacity) const;

    // One send call. True only when the stack took every byte. Never raises
    // a signal on a broken connection.
    bool send(const std::uint8_t *bytes, std::size_t length) const;

    // Sends all bytes, looping over short sends. For peers and tools.
    bool sendAll(const std::uint8_t *bytes, std::size_t length) const;

    // Makes a receiver blocked in waitReadable()/receive() on another thread
    // return at once (it then sees end of stream). The handle stays valid.
    void wake() const;

    // Resets the connection instead of closing it gracefully (tests use it
    // to stand for a bridge that drops off the network).
    void abort();

    void close();
    bool isOpen() const { return handle_ != invalidHandle; }

private:
    friend class TcpListener;
    friend class ReceiveWaiter;
    static constexpr std::intptr_t invalidHandle = -1;
    explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = invalidHandle;
};

// Where a receive thread sleeps: on its socket and on a doorbell. Its
// interest in the socket can be switched off and on again without waking
// it, so that another thread can take data from the socket itself while the
// receive thread sleeps on undisturbed. Where the system offers no such
// wait (Windows), open() is false and the receive thread waits on the
// socket alone, as waitReadable() does.
class ReceiveWaiter {
public:
    ReceiveWaiter() = default;
    ~ReceiveWaiter();
    ReceiveWaiter(const ReceiveWaiter &) = delete;
    ReceiveWaiter &operator=(const ReceiveWaiter &) = delete;

    // Watches `socket` (which must stay open until close()); false, with
    // nothing left open, where it cannot.
    bool open(const TcpSocket &socket);
    void close();
    bool isOpen() const { return handle_ != TcpSocket::invalidHandle; }

    enum class Woken { socket, doorbell, timedOut, failed };
    // Up to `timeoutMs`; the doorbell is reported once for any number of
    // rings, and before the socket when both are ready.
    Woken wait(std::int32_t timeoutMs);
    // Up to `timeoutMs` for the doorbell alone, whatever the socket holds:
    // doorbell, timedOut or failed.
    Woken waitDoorbell(std::int32_t timeoutMs);
    // Whether wait() looks at the socket. Switching it back on while data
    // waits wakes the waiter at once.
    bool watchSocket(bool on);
    void ring();

private:
    std::intptr_t handle_ = TcpSocket::invalidHandle;    // the wait (epoll)
    std::intptr_t doorbell_ = TcpSocket::invalidHandle;  // an eventfd
    std::intptr_t socket_ = TcpSocket::invalidHandle;
};

// A listening TCP socket, for the simulator and test peers.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Binds `address` (dotted IPv4) and `port` and listens. Address reuse is
    // on, so a port left in TIME_WAIT can be taken again, while a port that
    // another socket listens on is refused. On failure `error` says why.
    bool listen(const std::string &address, std::uint16_t port, int backlog, std::string *error);

    // Waits up to `timeoutMs` (negative: no limit) for a connection. An
    // invalid socket on time-out, error or after wake().
    TcpSocket accept(std::int32_t timeoutMs) const;

    // Makes a blocked accept() return.
    void wake() const;
    void close();
    bool isOpen() const { return handle_ != TcpSocket::invalidHandle; }

private:
    std::intptr_t handle_ = TcpSocket::invalidHandle;
};

// ---- UDP ------------------------------------------------------------------

// An IPv4 UDP socket for discovery. Addresses are in network byte order.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    bool open();
    bool setBroadcast();
    // Binds `localText` as inet_addr reads dotted text ("0.0.0.0": every
    // local address). Address reuse is on, as several programs of one
    // machine may listen for bridges.
    bool bind(const std::string &localText, std::uint16_t port);
    bool sendTo(const std::uint8_t *bytes, std::size_t length, std::uint32_t address, std::uint16_t port) const;
    // One datagram into `buffer`: its size and source, 0 once wake() was
    // called, -1 on error or when the datagram is larger than `capacity`
    // (it is consumed all the same).
    std::ptrdiff_t receiveFrom(std::uint8_t *buffer, std::size_t capacity, std::uint32_t *source) const;
    // Makes a receive blocked on another thread return at once; later
    // receives return at once too.
    void wake() const;
    void close();
    bool isOpen() const { return handle_ != -1; }

private:
    std::intptr_t handle_ = -1;
};

// ---- System information ------------------------------------------------------

enum class OsFamily { windows, posix };

// The release numbers are the system's own: Windows' version (6.1: Windows
// 7), the kernel release's first two numbers on POSIX.
struct OsVersion {
    OsFamily family = OsFamily::posix;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

struct NetworkAdapter {
    bool ethernet = false;
    std::string firstAddress;  // dotted text of the adapter's first IPv4 address
};

bool osVersion(OsVersion *version);
// The adapters in the system's order; false when the list cannot be read.
// Only Windows reads it: discovery walks the adapters of no other system.
bool networkAdapters(std::vector<NetworkAdapter> *adapters);

// ---- Named mutex ----------------------------------------------------------

// A mutex shared by every process of the same user that opens the same name.
// Not recursive. A holder that died while holding it leaves it abandoned: the
// next lock() obtains it and says so.
class NamedMutex {
public:
    // `unavailable` (POSIX only): the mutex could not be shared with the
    // user's other processes, so nothing was locked; the caller must not
    // unlock() and must not do what the mutex guards, as other processes
    // would not be kept out.
    enum class LockOutcome { obtained, abandoned, timedOut, unavailable };

    // Creates the mutex or opens the one another process created. On POSIX,
    // when the shared object cannot be had in a place that only the user
    // controls, opened() is false and it says why once, through
    // showFaultReport; each lock() then tries again, and is unavailable
    // until it succeeds. On Windows the mutex is not opened when the kernel
    // object cannot be made, and lock() then obtains at once.
    explicit NamedMutex(const std::string &name);
    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    // Waits at most `timeoutMs`, counted on a clock that setting the system
    // time does not move: a step of the clock neither ends the wait early
    // nor stretches it. Wakes only when the mutex is released, its holder
    // dies, or the time is up (ThreadSanitizer builds poll every
    // millisecond instead). Unavailable at once, without waiting.
    LockOutcome lock(std::int32_t timeoutMs);
    void unlock();
    bool opened() const;

    // Removes the object behind `name`. Programs that make up names of their
    // own (tests make one per test) call it when they are done, or the
    // objects would pile up in the user's directory run after run. Mutexes
    // already open stay usable, but one opened afterwards gets a new object,
    // not theirs: only for names that no other process uses any more. Does
    // nothing on Windows, where the kernel object goes with its last handle.
    static void remove(const std::string &name);

private:
    struct Impl;
    Impl *impl_;
};

// ---- Fault report ---------------------------------------------------------

// Shows a protocol fault to the user: a modal box with an OK button on
// Windows (returns when closed); on POSIX the text and one newline on
// standard error.
void showFaultReport(std::string_view text);

}  // namespace velk::platform
