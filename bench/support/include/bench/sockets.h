// SPDX-License-Identifier: MIT
// Plain blocking TCP sockets of the operating system, for the benchmarks'
// raw baselines and minimal peers: the limit the library's link is measured
// against, taken without any of the library. Set up as the link sets up its
// own (no Nagle delay, no signal on a broken connection), so that the two
// figures differ by the library's work alone. POSIX only, as the
// benchmarks are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::bench {

class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : fd_(fd) {}
    ~TcpSocket() { close(); }
    TcpSocket(TcpSocket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TcpSocket &operator=(TcpSocket &&other) noexcept;
    TcpSocket(const TcpSocket &) = delete;
    TcpSocket &operator=(const TcpSocket &) = delete;

    // To dotted IPv4 `address`:`port`; false when it was refused.
    bool connect(const std::string &address, std::uint16_t port);
    bool isOpen() const { return fd_ >= 0; }
    // One receive: bytes read, 0 when the peer closed, -1 on error.
    std::ptrdiff_t receive(std::uint8_t *buffer, std::size_t capacity) const;
    // Sends every byte, over as many calls as it takes.
    bool sendAll(const std::uint8_t *bytes, std::size_t length) const;
    void close();

private:
    int fd_ = -1;
};

// Fills `buffer` with exactly `n` bytes; false when the stream ended first.
bool readExactly(const TcpSocket &s, std::uint8_t *buffer, std::size_t n);

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Binds dotted IPv4 `address` and `port` and listens; false where
    // another socket listens there already.
    bool listen(const std::string &address, std::uint16_t port);
    // Waits up to `timeoutMs` (negative: no limit) for a connection; a
    // closed socket after the time or after wake().
    TcpSocket accept(int timeoutMs) const;
    // Makes a blocked accept() return, on any thread.
    void wake() const;

private:
    int fd_ = -1;
};

}  // namespace velk::bench
