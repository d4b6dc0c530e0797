// SPDX-License-Identifier: MIT
// The simulator's replay of a recording: frames onto the bus at their
// recorded times, as if nodes not simulated sent them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "bridge_simulator.h"

namespace velk::sim {
namespace {

constexpr std::uint8_t asyncType = 0;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t emergencyFirst = 0x81, emergencyLast = 0xFF;  // 0x80 + node 1..127

using Clock = std::chrono::steady_clock;

// When a frame `time` microseconds into the recording is due at `speed`;
// none where the clock cannot count that far. A slow speed stretches times
// a reader accepts past any clock, so the division and the sum are checked
// before they are made: a wrapped time would play the frame at once.
std::optional<Clock::time_point> dueAt(Clock::time_point begin, std::int64_t time, double speed) {
    double micros = static_cast<double>(time) / speed;
    if (std::isnan(micros)) return std::nullopt;
    if (micros < 0) micros = 0;  // before the start: at once
    // llround is defined below 2^63; 9.2e18 is a double a little below it.
    if (micros >= 9.2e18) return std::nullopt;
    const std::int64_t rounded = std::llround(micros);
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::duration::max() - std::max(begin.time_since_epoch(), Clock::duration::zero()));
    if (rounded > room.count()) return std::nullopt;
    return begin + std::chrono::microseconds(rounded);
}

}  // namespace

void BridgeSimulator::runReplay() {
    const double speed = options_.replaySpeed > 0 ? options_.replaySpeed : 1.0;
    std::unique_lock<std::mutex> hold(stateLock_);
    busChanged_.wait(hold, [this] { return stopping_.load() || !receivePdos_.empty(); });
    log("replaying " + std::to_string(options_.replay.size()) + " frames");
    bool firstPass = true;
    do {
        const auto begin = Clock::now();
        std::size_t beyond = 0;
        for (const auto &frame : options_.replay) {
            const auto dueOrNone = dueAt(begin, frame.time, speed);
            if (!dueOrNone) {
                ++beyond;
                continue;
            }
            const auto due = *dueOrNone;
            while (!stopping_.load() && Clock::now() < due) busChanged_.wait_until(hold, due);
            if (stopping_.load()) return;
            hold.unlock();
            putOnBus(frame);
            hold.lock();
        }
        if (beyond > 0 && firstPass)
            log("replay: " + std::to_string(beyond) + " of the frames would be due later than the clock counts at " +
                "this speed; they are left out");
        firstPass = false;
    } while (options_.replayLoop && !stopping_.load());
    log("replay done");
}

bool BridgeSimulator::putOnBus(const canopen::TraceFrame &frame) {
    // The link carries 11-bit COB-IDs; the frames of other networks on a
    // recording's bus are not the bridge's to forward.
    if (frame.extended || frame.id > 0x7FF) return true;
    std::lock_guard<std::mutex> wire(sendLock_);
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        CanFrame onBus;
        onBus.cobId = static_cast<std::uint16_t>(frame.id);
        onBus.remote = frame.remote;
        onBus.length = std::min<std::uint8_t>(frame.length, 8);
        onBus.data = frame.data;
        traceFrame(onBus, false);
    }
    Bytes bytes;
    if (frame.id >= emergencyFirst && frame.id <= emergencyLast && !frame.remote && frame.length == 8) {
        // An emergency goes to the client as the bridge reports one: the
        // node, the error code big-endian, the register, five bytes.
        Bytes payload{static_cast<std::uint8_t>(frame.id - 0x80), frame.data[1], frame.data[0]};
        payload.insert(payload.end(), frame.data.begin() + 2, frame.data.end());
        bytes = encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncEmergency), 0, payload);
    } else {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (!forwarded(static_cast<std::uint16_t>(frame.id))) return true;
        Bytes payload{static_cast<std::uint8_t>(frame.id >> 8), static_cast<std::uint8_t>(frame.id),
                      static_cast<std::uint8_t>(frame.remote ? 1 : 0), frame.length};
        // A remote frame carries no data; the link still wants its length in bytes.
        for (std::size_t i = 0; i < frame.length; ++i) payload.push_back(frame.remote ? 0 : frame.data[i]);
        bytes = encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncPdo), 0, payload);
    }
    return writeToClient(bytes);
}

}  // namespace velk::sim
