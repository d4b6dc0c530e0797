// SPDX-License-Identifier: MIT
// The UDP datagrams of discovery and address assignment. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/discovery.h"
#include "velkcanopen.h"

namespace velk::discovery {

using protocol::discovery::configBlockRoom;
using protocol::discovery::discoveryPort;
using protocol::discovery::forwardPort;
using protocol::discovery::queryLength;
using protocol::discovery::shortestUsableReply;
inline constexpr std::uint32_t limitedBroadcast = 0xFFFFFFFFu;  // 255.255.255.255, any byte order
inline constexpr std::size_t receiveCapacity = 1024;

// The bridge's network configuration as its reply carries it.
struct ConfigBlock {
    std::array<std::uint8_t, configBlockRoom> bytes{};
    std::size_t length = 0;
};

std::array<std::uint8_t, queryLength> queryDatagram();

// "NETB" and long enough to carry a MAC address.
bool isUsableReply(std::span<const std::uint8_t> datagram);

// The record for a reply: its source address (network byte order, so first
// octet first in memory) and the MAC address of bytes 112..117.
BridgeAddress bridgeAddressOf(std::span<const std::uint8_t> reply, std::uint32_t source);

// Records a usable reply at `*count` while there is room; every answer
// counts, so a bridge that answers twice is listed twice.
void recordReply(std::span<const std::uint8_t> datagram, std::uint32_t source, BridgeAddress *records,
                 std::int32_t *count, std::int32_t capacity);

// Drops records of 0.0.0.1, moving the rest up; returns how many stay.
std::int32_t compact(BridgeAddress *records, std::int32_t count);

// A usable reply from the bridge with `mac`.
bool matchesMac(std::span<const std::uint8_t> datagram, const MacAddress &mac);

// The block of a matching reply with `newAddress` (the library's integer
// form) in its address field. False when the block's length field is above
// 148, beyond the bytes received, or too short to hold the address.
bool takeConfigBlock(std::span<const std::uint8_t> reply, std::uint32_t newAddress, ConfigBlock *block);

// "BURN" 'W' and the block; returns the datagram's length.
std::size_t writeDatagram(const ConfigBlock &block, std::array<std::uint8_t, queryLength> *datagram);

}  // namespace velk::discovery
