// SPDX-License-Identifier: MIT
// The packets of the TCP link as the library holds and builds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/wire.h"

namespace velk {

// The wire's facts under the names the library uses.
using protocol::bridgePort;
using protocol::headerSize;
using protocol::maxDataLength;
using protocol::maxPacketSize;
using protocol::MsgId;
using protocol::PacketType;
namespace nmt = protocol::nmt;

// The MSGID_ name shown in fault reports; "MSGID_UNKNOWN" outside the table.
const char *msgIdName(MsgId id);

// A packet as rebuilt from the stream.
struct Packet {
    std::int32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t id = 0;
    std::uint8_t response = 0;
    std::array<std::uint8_t, maxDataLength> data{};

    std::span<const std::uint8_t> payload() const { return {data.data(), static_cast<std::size_t>(length)}; }
};

// A rebuilt packet as handed on: its data bytes stay where they are (in the
// bytes received, or in the rebuilt packet) and are valid only during the
// call that receives the view.
struct PacketView {
    std::int32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t id = 0;
    std::uint8_t response = 0;
    const std::uint8_t *data = nullptr;

    std::span<const std::uint8_t> payload() const { return {data, static_cast<std::size_t>(length)}; }
};

// The one buffer every request is built in and sent from.
class RequestBuffer {
public:
    // Room for the data bytes of the request being built.
    std::uint8_t *data() { return bytes_.data() + headerSize; }

    // Writes the header for `length` data bytes; returns the bytes to send.
    std::span<const std::uint8_t> finish(MsgId id, std::size_t length) {
        bytes_[0] = static_cast<std::uint8_t>(length >> 8);
        bytes_[1] = static_cast<std::uint8_t>(length);
        bytes_[2] = static_cast<std::uint8_t>(PacketType::request);
        bytes_[3] = static_cast<std::uint8_t>(id);
        bytes_[4] = 0;
        return {bytes_.data(), headerSize + length};
    }

private:
    std::array<std::uint8_t, maxPacketSize> bytes_{};
};

}  // namespace velk
