// SPDX-License-Identifier: MIT
// The TCP connection to one bridge and the thread that receives from it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "link/packet.h"
#include "platform/platform.h"

namespace velk {

// What the receive thread reports. Called on the receive thread only.
class LinkListener {
public:
    virtual void onReceived(std::span<const std::uint8_t> bytes) = 0;
    // 100 ms passed with nothing received.
    virtual void onQuietPeriod() = 0;
    // Nothing received for longer than the TCP time-out.
    virtual void onSilence() = 0;
    // The link was closed from inside a host callback and its socket is now
    // closed: the last thing the receive thread does.
    virtual void onClosedFromInside() = 0;
    // The receive thread runs: the first thing it does.
    virtual void onReceiveStarted() = 0;
    // The thread ends by itself: the bridge closed the connection, or a
    // receive failed. Not when it was told to stop.
    virtual void onLinkLost() = 0;
    // Whether what was handed on so far ends where a packet ends. Asked by
    // a command, with the receive thread idle.
    virtual bool atPacketStart() const = 0;

protected:
    ~LinkListener() = default;
};

inline constexpr std::int32_t defaultTcpTimeout = 10000;
inline constexpr std::int32_t minTcpTimeout = 1000;
inline constexpr std::int32_t quietPeriodMs = 100;
// How long the receive thread polls for an answer after a request went out
// before it sleeps in its ordinary wait, where commands cannot read their
// own answers (Windows).
inline constexpr std::chrono::microseconds receiveSpin{100};
// The longest a host may let unsolicited packets gather.
inline constexpr std::int32_t maxGatherMs = 50;

// Each connection has an id of its own (never 0). A command names the
// connection it began on, so a request can never go out on a later
// connection, nor on a descriptor number the system has handed out again.
//
// Threads: open() and stop() are called by one thread at a time (the core
// serialises them), never on the receive thread. The socket's handle
// changes only under socketLock_ held exclusively: in open(), in stop()
// after the receive thread has ended, and on the receive thread itself when
// the link is closed from inside a callback. Senders hold it shared.
class BridgeLink {
public:
    explicit BridgeLink(LinkListener &listener) : listener_(listener) {}
    ~BridgeLink() { stop(); }
    BridgeLink(const BridgeLink &) = delete;
    BridgeLink &operator=(const BridgeLink &) = delete;

    // Connects within the TCP time-out and starts the receive thread, as
    // connection `id`. On failure nothing is left open.
    platform::ConnectOutcome open(const std::string &host, std::uint16_t port, std::uint64_t id);

    // Ends the receive thread and closes the socket. Safe to call again.
    void stop();

    // On the receive thread, from inside a callback: what has arrived and
    // not yet been handed on is dropped, and once the callback has returned
    // the thread closes the socket, reports onClosedFromInside() and ends.
    void closeFromInside();

    // One send call on connection `id`; true when the whole request went
    // out. False without sending when that connection is closed. Where the
    // command does not read its own answer, the receive thread then looks
    // for it a little while before it sleeps.
    bool send(std::span<const std::uint8_t> bytes, std::uint64_t id);

    // ---- A command reading its own answer ----
    // Where the system allows it, a command takes the socket from the idle
    // receive thread, which sleeps on, and reads its answer itself: the
    // answer then costs one wake-up, the command's own, instead of the
    // receive thread's and then the command's. The receive thread gets the
    // socket back with whatever the command read and did not use, and hands
    // that on first, so the stream's order holds.

    // True when the command on connection `id` may read: the receive thread
    // is idle, has nothing left over and stopped at a packet's end. Never on
    // the receive thread.
    bool takeSocket(std::uint64_t id);
    // With the socket taken: what has arrived by `deadline`, as receive()
    // says, or TcpSocket::nothingYet once it has passed.
    std::ptrdiff_t readOwn(std::uint64_t id, std::uint8_t *buffer, std::size_t capacity,
                           std::chrono::steady_clock::time_point deadline);
    // Ends a takeSocket(): `unread` goes to the receive thread before
    // anything it receives after.
    void giveBack(std::span<const std::uint8_t> unread);

    std::int32_t tcpTimeout() const { return tcpTimeout_.load(std::memory_order_relaxed); }
    void setTcpTimeout(std::int32_t ms) { tcpTimeout_.store(ms < minTcpTimeout ? minTcpTimeout : ms); }
    // Fuzzing and fault tests wait for answers that never come: they may
    // shorten the wait below what users can set.
    void setTcpTimeoutForTesting(std::int32_t ms) { tcpTimeout_.store(ms); }

    // After handing on what it received, the receive thread sleeps up to
    // `ms` before it looks at the socket again, so that a bus's worth of
    // frames costs it one wake-up per period rather than one per frame. A
    // request sent meanwhile ends the sleep: answers are not held back. Only
    // where the receive thread has a doorbell (not Windows).
    void setGatherMs(std::int32_t ms) { gatherMs_.store(ms, std::memory_order_relaxed); }
    std::int32_t gatherMs() const { return gatherMs_.load(std::memory_order_relaxed); }

    // False once the receive thread has ended by itself (peer closed).
    bool receiving() const { return receiving_.load(); }
    // True once the link was closed from inside a callback: the rest of the
    // receive is handed on to nobody. (A stop from outside lets the receive
    // under way finish, as it always has.)
    bool closingFromInside() const { return closingFromInside_.load(std::memory_order_relaxed); }
    // True on the receive thread (in a host callback, say).
    bool onReceiveThread() const { return receiver_.load() == std::this_thread::get_id(); }

private:
    enum class Next { bytes, quiet, stop };
    void receiveLoop();
    // Sleeps until bytes are at hand (in `buffer`, their count in
    // `received`: left over by a command, or the socket's), a quiet period
    // passed or the thread is to stop. Returns busy_ set unless stopping.
    Next awaitNext(std::span<std::uint8_t> buffer, std::ptrdiff_t *received, std::int32_t *quietPeriods);
    void setBusy(bool busy);
    // One more quiet period; the silence is reported once it outlasts the
    // TCP time-out.
    void countQuietPeriod(std::int32_t *quietPeriods);
    void closeSocket();

    LinkListener &listener_;
    mutable std::shared_mutex socketLock_;
    platform::TcpSocket socket_;
    std::uint64_t connection_ = 0;  // guarded by socketLock_; 0 while closed
    std::thread receiveThread_;
    std::atomic<std::thread::id> receiver_{};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> closingFromInside_{false};
    std::atomic<bool> receiving_{false};
    std::atomic<bool> answerDue_{false};
    // Open where a command may read its own answer; opened and closed with
    // the socket.
    platform::ReceiveWaiter waiter_;
    // Who reads the socket. Guarded by readerLock_, held only briefly.
    std::mutex readerLock_;
    bool busy_ = false;         // the receive thread is handing bytes on
    bool callerReads_ = false;  // a command has the socket
    bool unwatched_ = false;    // and the receive thread's wait no longer looks at it (the command's own)
    std::array<std::uint8_t, maxPacketSize> leftover_{};
    std::size_t leftoverSize_ = 0;
    // A command received data: the link is not quiet.
    std::atomic<bool> callerReceived_{false};
    std::atomic<std::int32_t> tcpTimeout_{defaultTcpTimeout};
    std::atomic<std::int32_t> gatherMs_{0};
};

}  // namespace velk
