#include "link/bridge_link.h"

#include <array>
#include <system_error>

#include "link/packet.h"
#include "platform/faults.h"

namespace velk {

platform::ConnectOutcome BridgeLink::open(const std::string &host, std::uint16_t port) {
    stop();
    const auto outcome = socket_.connect(host, port, tcpTimeout());
    if (outcome != platform::ConnectOutcome::connected) return outcome;
    stopRequested_ = false;
    receiving_ = true;
    try {
        if (platform::faults::hit(platform::faults::Site::thread)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        receiveThread_ = std::thread(&BridgeLink::receiveLoop, this);
    } catch (const std::system_error &) {
        receiving_ = false;
        socket_.close();
        return platform::ConnectOutcome::failed;
    }
    return outcome;
}

void BridgeLink::stop() {
    if (receiveThread_.joinable()) {
        stopRequested_ = true;
        // Unblocks the thread's wait at once instead of at its next period.
        socket_.wake();
        receiveThread_.join();
    }
    socket_.close();
}

bool BridgeLink::send(std::span<const std::uint8_t> bytes) {
    answerDue_.store(true, std::memory_order_relaxed);
    return socket_.isOpen() && socket_.send(bytes.data(), bytes.size());
}

void BridgeLink::receiveLoop() {
    std::array<std::uint8_t, maxPacketSize> buffer;
    std::int32_t quietPeriods = 0;
    // A receive that filled the buffer says more is waiting: the next one
    // takes it without a wait first.
    bool streaming = false;
    while (!stopRequested_.load()) {
        auto received = streaming ? socket_.receiveArrived(buffer.data(), buffer.size())
                                  : platform::TcpSocket::nothingYet;
        if (received == platform::TcpSocket::nothingYet) {
            auto wait = platform::WaitOutcome::timedOut;
            if (answerDue_.exchange(false, std::memory_order_relaxed)) {
                // Bounded: polls without sleeping only just after a request.
                const auto until = std::chrono::steady_clock::now() + receiveSpin;
                while ((wait = socket_.waitReadable(0)) == platform::WaitOutcome::timedOut &&
                       std::chrono::steady_clock::now() < until) {
                }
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
}

}  // namespace velk
