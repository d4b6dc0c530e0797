// SPDX-License-Identifier: MIT
// A fake bridge for exact bytes: listens on a loopback address of its own,
// port 23129, records every byte it receives and answers as the test
// scripts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/platform.h"
#include "request_decoder.h"

namespace velk::test {

using Bytes = std::vector<std::uint8_t>;
using sim::addressInteger;
using sim::claimLoopbackAddress;
using namespace std::chrono_literals;

// The connection as the script sees it; used on the peer's thread.
class PeerConnection {
public:
    // `socketLock` guards the socket's handle against the peer's other
    // threads (its destructor wakes the socket); `sendLock` keeps frames whole.
    PeerConnection(platform::TcpSocket &socket, std::mutex &socketLock, std::mutex &sendLock)
        : socket_(socket), socketLock_(socketLock), sendLock_(sendLock) {}
    // Whole frames: a test thread's send() never cuts into this one.
    void send(const Bytes &bytes) {
        std::lock_guard<std::mutex> hold(sendLock_);
        socket_.sendAll(bytes.data(), bytes.size());
    }
    // Sends `bytes` in pieces cut at `cuts` (offsets), pausing between them.
    void sendSplit(const Bytes &bytes, std::initializer_list<std::size_t> cuts, std::chrono::milliseconds pause);
    void pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        std::lock_guard<std::mutex> hold(socketLock_);
        socket_.abort();
    }
    void close() {
        std::lock_guard<std::mutex> hold(socketLock_);
        socket_.close();
    }

private:
    platform::TcpSocket &socket_;
    std::mutex &socketLock_;
    std::mutex &sendLock_;
};

class ScriptedPeer {
public:
    using Responder = std::function<void(const sim::Frame &request, PeerConnection &connection)>;

    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    const std::string &address() const { return address_; }
    std::uint32_t addressInteger() const;

    // Called for every complete request, on the peer's thread. It may still
    // run while a test body unwinds: let it own what it uses.
    void onRequest(Responder responder);
    // Answers every request of id `id` with `answer`.
    void answer(std::uint8_t id, const Bytes &answer);

    // From the test's thread, on the current connection.
    void send(const Bytes &bytes);
    void closeConnection();

    Bytes received() const;
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    int connections() const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout = 5s) const;
    // True once the current connection has ended (client or script closed).
    bool waitForDisconnect(std::chrono::milliseconds timeout = 5s) const;

private:
    void serve();

    platform::TcpListener listener_;
    std::string address_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::mutex sendLock_;  // taken after lock_, never before it
    mutable std::condition_variable changed_;
    Responder responder_;
    Bytes received_;
    int connections_ = 0;
    bool clientOpen_ = false;
    bool stopping_ = false;
    bool closeRequested_ = false;
    platform::TcpSocket *client_ = nullptr;
};

// A response frame (type 1) as the bridge sends it.
Bytes responseFrame(std::uint8_t id, const Bytes &data, std::uint8_t response = 0);
// Any frame.
Bytes frame(std::uint8_t type, std::uint8_t id, const Bytes &data, std::uint8_t response = 0);

}  // namespace velk::test
