// SPDX-License-Identifier: MIT
#include "discovery/discovery.h"

#include <array>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "discovery/datagrams.h"
#include "link/result.h"

namespace velk::discovery {
namespace {

// One discovery or assignment at a time in a process: they share the ports.
std::mutex runLock;

std::uint32_t loopbackAddress() {
    const std::uint8_t octets[4] = {127, 0, 0, 1};
    std::uint32_t address;
    std::memcpy(&address, octets, 4);
    return address;  // network byte order
}

// One pass: an endpoint bound to the pass's local address and a listener
// thread reading from it. The listener ends before the socket closes.
class Pass {
public:
    explicit Pass(const std::string &localAddress) {
        // A socket without broadcast or without its address is closed at
        // once; the pass then runs its course and finds nothing.
        if (socket_.open() && (!socket_.setBroadcast() || !socket_.bind(localAddress, discoveryPort))) socket_.close();
    }
    ~Pass() { stop(); }

    // `onDatagram` runs on the listener for every datagram after its
    // forward copy; it returns true to end the listener.
    template <class OnDatagram>
    void listen(OnDatagram onDatagram) {
        try {
            listener_ = std::thread([this, onDatagram] { receiveLoop(onDatagram); });
        } catch (const std::system_error &) {
            // No listener: the pass hears nothing.
        }
    }

    void send(const std::uint8_t *bytes, std::size_t length) const {
        socket_.sendTo(bytes, length, limitedBroadcast, discoveryPort);
    }

    // Ends the listener (unblocking its receive) and waits for it.
    void stop() {
        if (!listener_.joinable()) return;
        ended_.set();
        socket_.wake();
        listener_.join();
    }

    // Waits for a listener that ends by itself.
    void join() {
        if (listener_.joinable()) listener_.join();
    }

    PassEvent &ended() { return ended_; }

private:
    template <class OnDatagram>
    void receiveLoop(OnDatagram &onDatagram) {
        for (;;) {
            std::uint32_t source = 0;
            const auto n = socket_.receiveFrom(buffer_.data(), receiveCapacity, &source);
            if (ended_.isSet()) return;  // what came with the end is dropped
            if (n <= 0) {
                // Without a socket there is nothing to hear until the end.
                if (!socket_.isOpen()) {
                    ended_.wait(-1);
                    return;
                }
                continue;
            }
            const auto length = static_cast<std::size_t>(n);
            std::memcpy(buffer_.data() + length, &source, 4);
            socket_.sendTo(buffer_.data(), length + 4, loopbackAddress(), forwardPort);
            if (onDatagram(std::span<const std::uint8_t>(buffer_.data(), length), source)) return;
        }
    }

    platform::UdpSocket socket_;
    std::thread listener_;
    PassEvent ended_;
    // The datagram and room for its source address in the forward copy.
    std::array<std::uint8_t, receiveCapacity + 4> buffer_{};
};

}  // namespace

std::int32_t enumerateBridges(SystemInfo &system, BridgeAddress *bridges, std::int32_t capacity) {
    if (!platform::acquireSocketLayer()) return static_cast<std::int32_t>(Result::socketLayer);
    std::lock_guard<std::mutex> hold(runLock);
    std::int32_t count = 0;  // written by the listeners, read after each has ended
    const auto query = queryDatagram();
    runPasses(system, [&](const std::string &local) {
        Pass pass(local);
        pass.listen([&](std::span<const std::uint8_t> datagram, std::uint32_t source) {
            recordReply(datagram, source, bridges, &count, capacity);
            return false;
        });
        pass.send(query.data(), query.size());
        pass.ended().wait(discoveryWindowMs);  // nothing ends it early
        pass.stop();
        return false;
    });
    const std::int32_t kept = compact(bridges, count);
    platform::releaseSocketLayer();
    return kept;
}

Result setIpAddress(SystemInfo &system, std::uint32_t newAddress, const MacAddress &mac) {
    std::lock_guard<std::mutex> hold(runLock);
    const auto query = queryDatagram();
    bool found = false;
    runPasses(system, [&](const std::string &local) {
        Pass pass(local);
        ConfigBlock block;  // written by the listener before it sets the event
        pass.listen([&](std::span<const std::uint8_t> datagram, std::uint32_t) {
            if (!matchesMac(datagram, mac) || !takeConfigBlock(datagram, newAddress, &block)) return false;
            pass.ended().set();
            return true;
        });
        pass.send(query.data(), query.size());
        if (!pass.ended().wait(assignmentWaitMs)) return false;  // the pass's destructor ends the listener
        pass.join();                                             // it set the event and ends by itself
        std::array<std::uint8_t, queryLength> write;
        pass.send(write.data(), writeDatagram(block, &write));
        found = true;
        return true;
    });
    return found ? Result::ok : Result::noResponse;
}

}  // namespace velk::discovery
