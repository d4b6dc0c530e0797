// SPDX-License-Identifier: MIT
// The sockets of a simulated bridge: the TCP port clients connect to, the
// one client connection it serves, and the UDP port that discovery queries
// arrive on. A bridge is a machine apart from its client, so the simulator
// keeps a network layer of its own rather than borrowing the library's.
// net_posix.cpp and net_win32.cpp hold the two systems' halves; CMake
// builds one of them. No system header shows here, so every program that
// starts a simulator stays free of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::sim::net {

// Winsock wants starting before any socket is made and stopping after the
// last is closed; POSIX needs neither and these do nothing there. Each
// start that returns true is paired with one stop.
bool startNetwork();
void stopNetwork();

// What each of the sockets below is: one native handle (a file descriptor
// or a SOCKET, held as an integer), closed with its owner.
class Socket {
public:
    using Handle = std::intptr_t;
    static constexpr Handle noHandle = -1;

    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool isOpen() const { return handle_ != noHandle; }
    // Where another thread may still use the socket, interrupt() it and let
    // that thread finish first.
    void close();

protected:
    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    Socket(Socket &&from) noexcept : handle_(from.handle_) { from.handle_ = noHandle; }
    Socket &operator=(Socket &&) = delete;
    ~Socket() { close(); }

    Handle handle_ = noHandle;
};

// A client's connection, as the listener handed it out. Reading and
// writing may go on at once from different threads; interrupt() may be
// called from a third.
class Connection : public Socket {
public:
    Connection() = default;
    Connection(Connection &&from) noexcept = default;

    enum class Wait { readable, quiet, broken };
    // Whether a read would return now (with data, the end of the stream or
    // an error) after waiting up to `ms`. `quiet` when nothing came in that
    // time, and also when a signal cut the wait short: callers wait again.
    Wait waitReadable(int ms) const;

    // One read of what has arrived: how many bytes, 0 once the client has
    // closed its side, -1 on an error.
    std::ptrdiff_t read(std::uint8_t *into, std::size_t room) const;

    // Every byte or false; a client that went away raises no signal.
    bool writeAll(const std::uint8_t *bytes, std::size_t count) const;

    // Shuts the connection down both ways so that a thread blocked on it
    // returns; the handle itself stays valid until close().
    void interrupt() const;

private:
    friend class Listener;
    explicit Connection(Handle handle) : Socket(handle) {}
};

// The bridge's TCP port on one IPv4 address.
class Listener : public Socket {
public:
    Listener() = default;

    // Listens on `address` (dotted IPv4) and `port`. A port still in
    // TIME_WAIT from an earlier run is taken again, one that another socket
    // listens on is refused: that refusal is how free loopback addresses
    // are found. On failure `error`, when given, says which step failed
    // and why.
    bool open(const std::string &address, std::uint16_t port, int backlog, std::string *error);

    // Blocks until a client connects. A closed connection after an error
    // or once interrupt() was called; callers check why they woke.
    Connection accept() const;

    // Makes a blocked accept() return; later ones return at once.
    void interrupt() const;
};

// The UDP port discovery queries come to, on every local address, allowed
// to send broadcasts. Addresses are in network byte order.
class DatagramPort : public Socket {
public:
    DatagramPort() = default;

    // Other programs of the machine (a library looking for bridges) may be
    // bound to the same port, so it is opened for shared use. False, with
    // nothing left open, when any step fails.
    bool open(std::uint16_t port);

    // Blocks for one datagram: its size and sender. -1 on an error and for
    // a datagram longer than `room`, which is dropped rather than read in
    // part. After interrupt() it returns at once, with 0 or -1.
    std::ptrdiff_t receive(std::uint8_t *into, std::size_t room, std::uint32_t *sender) const;

    bool sendTo(const std::uint8_t *bytes, std::size_t count, std::uint32_t address, std::uint16_t port) const;

    void interrupt() const;
};

}  // namespace velk::sim::net
