#include "bridge_simulator.h"

#include "link/packet.h"
#include "loopback.h"

namespace velk::sim {
namespace {
constexpr std::uint8_t responseType = 1;
}

BridgeSimulator::BridgeSimulator(SimulatorOptions options) : options_(std::move(options)) {}

BridgeSimulator::~BridgeSimulator() { stop(); }

bool BridgeSimulator::start(std::string *error) {
    if (!platform::acquireSocketLayer()) {
        if (error) *error = "the socket layer did not start";
        return false;
    }
    if (!listener_.listen(options_.address, bridgePort, 4, error)) {
        platform::releaseSocketLayer();
        return false;
    }
    stopping_ = false;
    server_ = std::thread(&BridgeSimulator::serve, this);
    log("listening on " + options_.address + ":" + std::to_string(bridgePort));
    return true;
}

void BridgeSimulator::stop() {
    if (!server_.joinable()) return;
    stopping_ = true;
    listener_.wake();
    {
        std::lock_guard<std::mutex> hold(clientLock_);
        if (client_) client_->wake();
    }
    server_.join();
    listener_.close();
    platform::releaseSocketLayer();
}

void BridgeSimulator::log(const std::string &line) const {
    if (options_.log) options_.log(line);
}

void BridgeSimulator::serve() {
    while (!stopping_.load()) {
        platform::TcpSocket client = listener_.accept(-1);
        if (!client.isOpen()) {
            if (stopping_.load()) break;
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(clientLock_);
            client_ = &client;
        }
        if (!stopping_.load()) {
            log("client connected");
            serveClient(client);
            log("client gone");
        }
        std::lock_guard<std::mutex> hold(clientLock_);
        client_ = nullptr;
    }
}

void BridgeSimulator::serveClient(platform::TcpSocket &client) {
    RequestDecoder decoder;
    std::array<std::uint8_t, 4096> buffer;
    bool open = true;
    while (open && !stopping_.load()) {
        const auto received = client.receive(buffer.data(), buffer.size());
        if (received <= 0) break;
        const bool sane = decoder.feed({buffer.data(), static_cast<std::size_t>(received)}, [&](const Frame &request) {
            ++requestsServed_;
            auto reply = answer(request);
            if (reply && !client.sendAll(reply->data(), reply->size())) open = false;
        });
        if (!sane) {
            log("request longer than a packet may be; dropping the connection");
            break;
        }
    }
}

std::optional<std::vector<std::uint8_t>> BridgeSimulator::answer(const Frame &request) {
    if (request.type != 0) {
        log("ignored a packet of type " + std::to_string(request.type));
        return std::nullopt;
    }
    switch (static_cast<MsgId>(request.id)) {
    case MsgId::getFirmwareVersion:
        log("firmware version asked");
        return encodeFrame(responseType, request.id, 0, options_.firmware);
    default:
        log("ignored unsupported message id " + std::to_string(request.id));
        return std::nullopt;
    }
}

std::unique_ptr<BridgeSimulator> startOnFreeLoopback(SimulatorOptions options) {
    std::unique_ptr<BridgeSimulator> bridge;
    try {
        claimLoopbackAddress([&](const std::string &address) {
            options.address = address;
            bridge = std::make_unique<BridgeSimulator>(options);
            if (bridge->start(nullptr)) return true;
            bridge.reset();
            return false;
        });
    } catch (const std::runtime_error &) {
        return nullptr;
    }
    return bridge;
}

}  // namespace velk::sim
