// The TCP connection to one bridge and the thread that receives from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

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

protected:
    ~LinkListener() = default;
};

inline constexpr std::int32_t defaultTcpTimeout = 10000;
inline constexpr std::int32_t minTcpTimeout = 1000;
inline constexpr std::int32_t quietPeriodMs = 100;
// How long the receive thread polls for an answer after a request went out
// before it sleeps in its ordinary wait.
inline constexpr std::chrono::microseconds receiveSpin{100};

class BridgeLink {
public:
    explicit BridgeLink(LinkListener &listener) : listener_(listener) {}
    ~BridgeLink() { stop(); }
    BridgeLink(const BridgeLink &) = delete;
    BridgeLink &operator=(const BridgeLink &) = delete;

    // Connects within the TCP time-out and starts the receive thread. On
    // failure nothing is left open.
    platform::ConnectOutcome open(const std::string &host, std::uint16_t port);

    // Ends the receive thread and closes the socket. Safe to call again.
    void stop();

    // One send call; true when the whole request went out. The receive
    // thread then looks for the answer a little while before it sleeps.
    bool send(std::span<const std::uint8_t> bytes);

    std::int32_t tcpTimeout() const { return tcpTimeout_.load(std::memory_order_relaxed); }
    void setTcpTimeout(std::int32_t ms) { tcpTimeout_.store(ms < minTcpTimeout ? minTcpTimeout : ms); }
    // Fuzzing and fault tests wait for answers that never come: they may
    // shorten the wait below what users can set.
    void setTcpTimeoutForTesting(std::int32_t ms) { tcpTimeout_.store(ms); }

    // False once the receive thread has ended by itself (peer closed).
    bool receiving() const { return receiving_.load(); }

private:
    void receiveLoop();

    LinkListener &listener_;
    platform::TcpSocket socket_;
    std::thread receiveThread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> receiving_{false};
    std::atomic<bool> answerDue_{false};
    std::atomic<std::int32_t> tcpTimeout_{defaultTcpTimeout};
};

}  // namespace velk
