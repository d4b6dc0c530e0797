// SPDX-License-Identifier: MIT
// The UDP datagrams of discovery and address assignment. A query is "BURN"
// 'R' padded to its full length; a reply is "NETB" 'R' and the bridge's
// configuration block; an assignment is "BURN" 'W' and the block with its
// new address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::protocol::discovery {

inline constexpr std::uint16_t discoveryPort = 20034;
// Where every datagram received is copied to, on the local host only.
inline constexpr std::uint16_t forwardPort = 20035;
inline constexpr char forwardAddress[] = "127.0.0.1";

inline constexpr std::uint8_t queryMagic[4] = {'B', 'U', 'R', 'N'};
inline constexpr std::uint8_t replyMagic[4] = {'N', 'E', 'T', 'B'};
inline constexpr std::size_t kindOffset = 4;
inline constexpr std::uint8_t readKind = 'R';
inline constexpr std::uint8_t writeKind = 'W';

// The configuration block follows the magic and the kind byte; it starts
// with its own length (4 bytes, high byte first), then the IPv4 address
// (first octet first).
inline constexpr std::size_t blockOffset = 5;
inline constexpr std::size_t configBlockRoom = 148;
inline constexpr std::size_t addressInBlock = 4;
inline constexpr std::size_t queryLength = blockOffset + configBlockRoom;
// The MAC address, bytes 112..117 of a reply (107..112 of its block).
inline constexpr std::size_t macOffset = 112;
inline constexpr std::size_t macLength = 6;
inline constexpr std::size_t shortestUsableReply = macOffset + macLength;

}  // namespace velk::protocol::discovery
