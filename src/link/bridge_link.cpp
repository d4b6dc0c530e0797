// SPDX-License-Identifier: MIT
#include "link/bridge_link.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "link/packet.h"
#include "platform/faults.h"

namespace velk {

platform::ConnectOutcome BridgeLink::open(const std::string &host, std::uint16_t port, std::uint64_t id) {
    stop();
    platform::TcpSocket fresh;
    const auto outcome = fresh.connect(host, port, tcpTimeout());
    if (outcome != platform::ConnectOutcome::connected) return outcome;
    {
        std::unique_lock<std::shared_mutex> hold(socketLock_);
        socket_ = std::move(fresh);
        connection_ = id;
        // Without it (Windows) commands leave every answer to the receive
        // thread, which then waits on the socket alone.
        if (waiter_.open(socket_)) socket_.setReceiveTimeout(quietPeriodMs);
    }
    {
        std::lock_guard<std::mutex> hold(readerLock_);
        busy_ = false;
        callerReads_ = false;
        leftoverSize_ = 0;
    }
    callerReceived_ = false;
    stopRequested_ = false;
    closingFromInside_ = false;
    receiving_ = true;
    try {
        if (platform::faults::hit(platform::faults::Site::thread))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        receiveThread_ = std::thread(&BridgeLink::receiveLoop, this);
    } catch (const std::system_error &) {
        receiving_ = false;
        closeSocket();
        return platform::ConnectOutcome::failed;
    }
    return outcome;
}

void BridgeLink::stop() {
    if (receiveThread_.joinable()) {
        stopRequested_ = true;
        {
            // Unblocks the thread's wait at once instead of at its next period,
            // also while a command has the socket.
            std::shared_lock<std::shared_mutex> hold(socketLock_);
            socket_.wake();
            if (waiter_.isOpen()) waiter_.ring();
        }
        receiveThread_.join();
    }
    closeSocket();
}

void BridgeLink::closeFromInside() {
    closingFromInside_ = true;
    stopRequested_ = true;
}

void BridgeLink::closeSocket() {
    std::unique_lock<std::shared_mutex> hold(socketLock_);
    waiter_.close();
    socket_.close();
    connection_ = 0;
}

bool BridgeLink::takeSocket(std::uint64_t id) {
    if (onReceiveThread()) return false;
    std::shared_lock<std::shared_mutex> socketHold(socketLock_);
    if (connection_ != id || !waiter_.isOpen()) return false;
    std::lock_guard<std::mutex> hold(readerLock_);
    if (busy_ || callerReads_ || leftoverSize_ != 0 || !listener_.atPacketStart()) return false;
    callerReads_ = true;
    unwatched_ = false;
    return true;
}

std::ptrdiff_t BridgeLink::readOwn(std::uint64_t id, std::uint8_t *buffer, std::size_t capacity,
                                   std::chrono::steady_clock::time_point deadline) {
    std::shared_lock<std::shared_mutex> hold(socketLock_);
    if (connection_ != id) return -1;
    // Here rather than in takeSocket(): the request is on its way, and the
    // switch costs its flight, not the command.
    if (!unwatched_) unwatched_ = waiter_.watchSocket(false);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::ptrdiff_t received = 0;
    if (left.count() >= quietPeriodMs) {
        // The socket's own time-out is a quiet period: one call, no poll.
        received = socket_.receiveWithin(buffer, capacity);
    } else {
        const auto wait = socket_.waitReadable(static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 0)));
        if (wait == platform::WaitOutcome::timedOut) return platform::TcpSocket::nothingYet;
        if (wait == platform::WaitOutcome::failed) return -1;
        received = socket_.receive(buffer, capacity);
    }
    if (received > 0) callerReceived_.store(true, std::memory_order_relaxed);
    return received;
}

void BridgeLink::giveBack(std::span<const std::uint8_t> unread) {
    std::shared_lock<std::shared_mutex> socketHold(socketLock_);
    std::lock_guard<std::mutex> hold(readerLock_);
    std::copy(unread.begin(), unread.end(), leftover_.begin());
    leftoverSize_ = unread.size();
    callerReads_ = false;
    if (!waiter_.isOpen()) return;
    // Data that came meanwhile wakes the receive thread as it is switched
    // back on; what the command left over needs the doorbell.
    if (unwatched_) waiter_.watchSocket(true);
    if (!unread.empty()) waiter_.ring();
}

void BridgeLink::setBusy(bool busy) {
    std::lock_guard<std::mutex> hold(readerLock_);
    busy_ = busy;
}

BridgeLink::Next BridgeLink::awaitNext(std::span<std::uint8_t> buffer, std::ptrdiff_t *received,
                                       std::int32_t *quietPeriods) {
    for (;;) {
        const auto woken = waiter_.wait(quietPeriodMs);
        if (stopRequested_.load()) return Next::stop;
        {
            std::lock_guard<std::mutex> hold(readerLock_);
            if (!callerReads_) {
                busy_ = true;
                if (leftoverSize_ != 0) {
                    std::copy_n(leftover_.begin(), leftoverSize_, buffer.begin());
                    *received = static_cast<std::ptrdiff_t>(leftoverSize_);
                    leftoverSize_ = 0;
                    return Next::bytes;
                }
                if (woken == platform::ReceiveWaiter::Woken::timedOut) return Next::quiet;
                if (woken == platform::ReceiveWaiter::Woken::doorbell) {
                    busy_ = false;
                    continue;
                }
                if (woken == platform::ReceiveWaiter::Woken::failed) {
                    *received = -1;
                    return Next::bytes;
                }
                // A command may have taken what woke this thread before it
                // got here: look without waiting.
                *received = socket_.receiveArrived(buffer.data(), buffer.size());
                if (*received != platform::TcpSocket::nothingYet) return Next::bytes;
                busy_ = false;
                continue;
            }
        }
        // A command reads: only the silence is this thread's to see.
        if (woken == platform::ReceiveWaiter::Woken::timedOut) countQuietPeriod(quietPeriods);
    }
}

void BridgeLink::countQuietPeriod(std::int32_t *quietPeriods) {
    if (callerReceived_.exchange(false, std::memory_order_relaxed)) {
        *quietPeriods = 0;
    } else if (*quietPeriods * quietPeriodMs > tcpTimeout()) {
        listener_.onSilence();
        *quietPeriods = 0;
    } else {
        ++*quietPeriods;
    }
}

bool BridgeLink::send(std::span<const std::uint8_t> bytes, std::uint64_t id) {
    std::shared_lock<std::shared_mutex> hold(socketLock_);
    if (connection_ != id || !socket_.isOpen()) return false;
    // Only the receive thread that waits on the socket alone looks for it.
    if (!waiter_.isOpen()) answerDue_.store(true, std::memory_order_relaxed);
    const bool sent = socket_.send(bytes.data(), bytes.size());
    // After the send: a receive thread that starts its gathering sleep only
    // later still finds the ring and keeps awake for the answer.
    if (sent && gatherMs() > 0 && waiter_.isOpen()) waiter_.ring();
    return sent;
}

void BridgeLink::receiveLoop() {
    receiver_ = std::this_thread::get_id();
    listener_.onReceiveStarted();
    std::array<std::uint8_t, maxPacketSize> buffer;
    std::int32_t quietPeriods = 0;
    // A receive that filled the buffer says more is waiting: the next one
    // takes it without a wait first.
    bool streaming = false;
    bool gather = false;
    while (!stopRequested_.load()) {
        auto received =
            streaming ? socket_.receiveArrived(buffer.data(), buffer.size()) : platform::TcpSocket::nothingYet;
        if (received == platform::TcpSocket::nothingYet && waiter_.isOpen()) {
            streaming = false;
            setBusy(false);
            // Idle meanwhile: a command may take the socket as ever.
            if (gather && waiter_.waitDoorbell(gatherMs()) == platform::ReceiveWaiter::Woken::failed) break;
            gather = false;
            if (stopRequested_.load()) break;
            const Next next = awaitNext(buffer, &received, &quietPeriods);
            if (next == Next::stop) break;
            if (next == Next::quiet) {
                countQuietPeriod(&quietPeriods);
                listener_.onQuietPeriod();
                continue;
            }
        } else if (received == platform::TcpSocket::nothingYet) {
            auto wait = platform::WaitOutcome::timedOut;
            if (answerDue_.exchange(false, std::memory_order_relaxed)) {
                // Bounded: polls without sleeping only just after a request.
                const auto until = std::chrono::steady_clock::now() + receiveSpin;
                while ((wait = socket_.waitReadable(0)) == platform::WaitOutcome::timedOut &&
                       std::chrono::steady_clock::now() < until) {}
            }
            if (wait == platform::WaitOutcome::timedOut) wait = socket_.waitReadable(quietPeriodMs);
            if (wait == platform::WaitOutcome::timedOut) {
                streaming = false;
                countQuietPeriod(&quietPeriods);
                listener_.onQuietPeriod();
                continue;
            }
            received = socket_.receive(buffer.data(), buffer.size());
        }
        if (received <= 0 || stopRequested_.load()) break;
        listener_.onReceived({buffer.data(), static_cast<std::size_t>(received)});
        streaming = static_cast<std::size_t>(received) == buffer.size();
        gather = gatherMs() > 0;
        quietPeriods = 0;
    }
    receiving_ = false;
    if (!stopRequested_.load()) listener_.onLinkLost();
    if (closingFromInside_.exchange(false)) {
        closeSocket();
        listener_.onClosedFromInside();
    }
    receiver_ = std::thread::id{};
}

}  // namespace velk
