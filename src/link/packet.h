// What travels on the TCP link: a 5-byte header and up to 1445 data bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

inline constexpr std::uint16_t bridgePort = 23129;
inline constexpr std::size_t headerSize = 5;
inline constexpr std::size_t maxDataLength = 1445;
inline constexpr std::size_t maxPacketSize = headerSize + maxDataLength;

enum class PacketType : std::uint8_t {
    request = 0,  // also every message the bridge sends unasked
    response = 1,
};

enum class MsgId : std::uint8_t {
    getFirmwareVersion = 0,
    setCanConfig = 1,
    checkNodeExists = 2,
    enumNodes = 3,
    lastNodeState = 4,
    addReceivePdo = 5,
    clearReceivePdos = 6,
    transmitPdo = 7,
    sdoReadStart = 8,
    sdoReadBlock = 9,
    sdoWriteStart = 10,
    sdoWriteBlock = 11,
    getLastBridgeError = 12,
    nmtCommand = 13,
    reset = 14,
    getCanConfig = 15,
    asyncPdo = 0x80,
    asyncEmergency = 0x81,
    asyncNodeEvent = 0x82,
    asyncBridgeEvent = 0x83,
};

// The NMT command specifiers that a nmtCommand request carries for the bus,
// numbered as CANopen numbers them.
namespace nmt {
inline constexpr std::uint8_t startRemoteNode = 0x01;
inline constexpr std::uint8_t stopRemoteNode = 0x02;
inline constexpr std::uint8_t enterPreOperational = 0x80;
inline constexpr std::uint8_t resetNode = 0x81;
inline constexpr std::uint8_t resetCommunication = 0x82;
}  // namespace nmt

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
