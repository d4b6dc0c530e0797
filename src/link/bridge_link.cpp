#include "link/bridge_link.h"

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
    }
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
            // Unblocks the thread's wait at once instead of at its next period.
            std::shared_lock<std::shared_mutex> hold(socketLock_);
            socket_.wake();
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
    socket_.close();
    connection_ = 0;
}

bool BridgeLink::send(std::span<const std::uint8_t> bytes, std::uint64_t id) {
    std::shared_lock<std::shared_mutex> hold(socketLock_);
    if (connection_ != id || !socket_.isOpen()) return false;
    answerDue_.store(true, std::memory_order_relaxed);
    return socket_.send(bytes.data(), bytes.size());
}

void BridgeLink::receiveLoop() {
    receiver_ = std::this_thread::get_id();
    listener_.onReceiveStarted();
    std::array<std::uint8_t, maxPacketSize> buffer;
    std::int32_t quietPeriods = 0;
    // A receive that filled the buffer says more is waiting: the next one
    // takes it without a wait first.
    bool streaming = false;
    while (!stopRequested_.load()) {
        auto received =
            streaming ? socket_.receiveArrived(buffer.data(), buffer.size()) : platform::TcpSocket::nothingYet;
        if (received == platform::TcpSocket::nothingYet) {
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
                if (quietPeriods * quietPeriodMs > tcpTimeout()) {
                    listener_.onSilence();
                    quietPeriods = 0;
                } else {
                    ++quietPeriods;
                }
                listener_.onQuietPeriod();
                continue;
            }
            received = socket_.receive(buffer.data(), buffer.size());
        }
        if (received <= 0 || stopRequested_.load()) break;
        listener_.onReceived({buffer.data(), static_cast<std::size_t>(received)});
        streaming = static_cast<std::size_t>(received) == buffer.size();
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
