// A bridge without hardware: listens on TCP port 23129 of one address,
// serves one client connection at a time and answers the library's
// requests as a bridge would.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "request_decoder.h"

namespace velk::sim {

struct SimulatorOptions {
    std::string address = "127.0.0.1";
    std::array<std::uint8_t, 2> firmware{1, 0};
    // Where log lines go; none logs nothing.
    std::function<void(std::string_view)> log;
};

class BridgeSimulator {
public:
    explicit BridgeSimulator(SimulatorOptions options);
    ~BridgeSimulator();
    BridgeSimulator(const BridgeSimulator &) = delete;
    BridgeSimulator &operator=(const BridgeSimulator &) = delete;

    // Binds the address and starts serving. False with `error` set when the
    // address cannot be listened on.
    bool start(std::string *error);
    void stop();

    const SimulatorOptions &options() const { return options_; }
    std::uint64_t requestsServed() const { return requestsServed_.load(); }

    // The answer to one request, or none for a request the bridge ignores.
    std::optional<std::vector<std::uint8_t>> answer(const Frame &request);

private:
    void serve();
    void serveClient(platform::TcpSocket &client);
    void log(const std::string &line) const;

    SimulatorOptions options_;
    platform::TcpListener listener_;
    std::thread server_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> requestsServed_{0};
    std::mutex clientLock_;  // guards client_ against stop()
    platform::TcpSocket *client_ = nullptr;
};

// A simulator on a loopback address nobody else listens on (options.address
// is replaced); none when no address could be had.
std::unique_ptr<BridgeSimulator> startOnFreeLoopback(SimulatorOptions options);

}  // namespace velk::sim
