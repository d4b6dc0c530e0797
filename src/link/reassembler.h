// SPDX-License-Identifier: MIT
// Rebuilds packets from the TCP byte stream. Does no I/O: the receive thread
// feeds it whatever each receive gave, in order, and it hands out every
// packet completed before feed() returns.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "link/packet.h"

namespace velk {

class PacketSink {
public:
    virtual void onPacket(const PacketView &packet) = 0;
    virtual void onFault(std::string_view text) = 0;

protected:
    ~PacketSink() = default;
};

inline constexpr std::string_view overrunFault = "VelkCANopen: Buffer overrun. Message lost.";

class Reassembler {
public:
    // The next byte expected.
    enum State : std::uint8_t { lengthHigh, lengthLow, type, id, response, data };

    void feed(std::span<const std::uint8_t> bytes, PacketSink &sink);

    // Drops a partly rebuilt packet without a word.
    void reset() { state_ = lengthHigh; }

    State state() const { return state_; }

private:
    void finish(PacketSink &sink) const {
        sink.onPacket({packet_.length, packet_.type, packet_.id, packet_.response, packet_.data.data()});
    }

    State state_ = lengthHigh;
    std::size_t fill_ = 0;
    Packet packet_;
};

}  // namespace velk
