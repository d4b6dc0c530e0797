// SPDX-License-Identifier: MIT
// What travels on the TCP link between the library and a bridge: a 5-byte
// header (data length high and low byte, packet type, message id, response
// byte) and up to 1445 data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::protocol {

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

// Room for object data in each SDO message: what is left of a packet's data
// bytes after the fields in front of the object data.
namespace sdo {
inline constexpr std::size_t readStartRoom = maxDataLength - 5;   // status, size
inline constexpr std::size_t readBlockRoom = maxDataLength - 1;   // marker
inline constexpr std::size_t writeStartRoom = maxDataLength - 8;  // node, index, subindex, total
inline constexpr std::size_t writeBlockRoom = maxDataLength - 2;  // block number
static_assert(readStartRoom == 1440 && readBlockRoom == 1444 && writeStartRoom == 1437 && writeBlockRoom == 1443);
}  // namespace sdo

}  // namespace velk::protocol
