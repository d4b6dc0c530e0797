// The simulator's replay of a recording: frames onto the bus at their
// recorded times, as if nodes not simulated sent them.
#include <algorithm>
#include <cmath>

#include "bridge_simulator.h"
#include "link/packet.h"

namespace velk::sim {
namespace {

constexpr std::uint8_t asyncType = 0;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t emergencyFirst = 0x81, emergencyLast = 0xFF;  // 0x80 + node 1..127

}  // namespace

void BridgeSimulator::runReplay() {
    const double speed = options_.replaySpeed > 0 ? options_.replaySpeed : 1.0;
    std::unique_lock<std::mutex> hold(stateLock_);
    busChanged_.wait(hold, [this] { return stopping_.load() || !receivePdos_.empty(); });
    log("replaying " + std::to_string(options_.replay.size()) + " frames");
    do {
        const auto begin = std::chrono::steady_clock::now();
        for (const auto &frame : options_.replay) {
            const auto due = begin + std::chrono::microseconds(std::llround(static_cast<double>(frame.time) / speed));
            while (!stopping_.load() && std::chrono::steady_clock::now() < due) busChanged_.wait_until(hold, due);
            if (stopping_.load()) return;
            hold.unlock();
            putOnBus(frame);
            hold.lock();
        }
    } while (options_.replayLoop && !stopping_.load());
    log("replay done");
}

bool BridgeSimulator::putOnBus(const canopen::TraceFrame &frame) {
    // The link carries 11-bit COB-IDs; the frames of other networks on a
    // recording's bus are not the bridge's to forward.
    if (frame.extended || frame.id > 0x7FF) return true;
    std::lock_guard<std::mutex> wire(sendLock_);
    Bytes bytes;
    if (frame.id >= emergencyFirst && frame.id <= emergencyLast && !frame.remote && frame.length == 8) {
        // An emergency goes to the client as the bridge reports one: the
        // node, the error code big-endian, the register, five bytes.
        Bytes payload{static_cast<std::uint8_t>(frame.id - 0x80), frame.data[1], frame.data[0]};
        payload.insert(payload.end(), frame.data.begin() + 2, frame.data.end());
        bytes = encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncEmergency), 0, payload);
    } else {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (std::find(receivePdos_.begin(), receivePdos_.end(), frame.id) == receivePdos_.end()) return true;
        Bytes payload{static_cast<std::uint8_t>(frame.id >> 8), static_cast<std::uint8_t>(frame.id),
                      static_cast<std::uint8_t>(frame.remote ? 1 : 0), frame.length};
        // A remote frame carries no data; the link still wants its length in bytes.
        for (std::size_t i = 0; i < frame.length; ++i) payload.push_back(frame.remote ? 0 : frame.data[i]);
        bytes = encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncPdo), 0, payload);
    }
    return writeToClient(bytes);
}

}  // namespace velk::sim
