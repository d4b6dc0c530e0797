// SPDX-License-Identifier: MIT
#include "discovery/datagrams.h"

#include <algorithm>
#include <cstring>

namespace velk::discovery {
namespace {
constexpr std::uint8_t queryMagic[4] = {'B', 'U', 'R', 'N'};
constexpr std::uint8_t replyMagic[4] = {'N', 'E', 'T', 'B'};
constexpr std::size_t macOffset = 112;
constexpr std::size_t blockOffset = 5;
constexpr std::size_t addressInBlock = 4;
}  // namespace

std::array<std::uint8_t, queryLength> queryDatagram() {
    std::array<std::uint8_t, queryLength> query{};
    std::memcpy(query.data(), queryMagic, 4);
    query[4] = 'R';
    return query;
}

bool isUsableReply(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= shortestUsableReply && std::memcmp(datagram.data(), replyMagic, 4) == 0;
}

BridgeAddress bridgeAddressOf(std::span<const std::uint8_t> reply, std::uint32_t source) {
    BridgeAddress record{};
    std::memcpy(record.ipAddress, &source, 4);
    std::memcpy(record.macAddress.bytes, reply.data() + macOffset, 6);
    return record;
}

void recordReply(std::span<const std::uint8_t> datagram, std::uint32_t source, BridgeAddress *records,
                 std::int32_t *count, std::int32_t capacity) {
    if (isUsableReply(datagram) && *count < capacity) records[(*count)++] = bridgeAddressOf(datagram, source);
}

std::int32_t compact(BridgeAddress *records, std::int32_t count) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t *ip = records[i].ipAddress;
        if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 1) continue;
        if (kept != i) records[kept] = records[i];
        ++kept;
    }
    return kept;
}

bool matchesMac(std::span<const std::uint8_t> datagram, const MacAddress &mac) {
    return isUsableReply(datagram) && std::memcmp(datagram.data() + macOffset, mac.bytes, 6) == 0;
}

bool takeConfigBlock(std::span<const std::uint8_t> reply, std::uint32_t newAddress, ConfigBlock *block) {
    if (reply.size() < blockOffset + 4) return false;
    const std::uint32_t length = static_cast<std::uint32_t>(reply[5]) << 24 | reply[6] << 16 | reply[7] << 8 | reply[8];
    if (length > configBlockRoom || length > reply.size() - blockOffset || length < addressInBlock + 4) return false;
    std::memcpy(block->bytes.data(), reply.data() + blockOffset, length);
    for (std::size_t i = 0; i < 4; ++i)
        block->bytes[addressInBlock + i] = static_cast<std::uint8_t>(newAddress >> (8 * i));
    block->length = length;
    return true;
}

std::size_t writeDatagram(const ConfigBlock &block, std::array<std::uint8_t, queryLength> *datagram) {
    std::memcpy(datagram->data(), queryMagic, 4);
    (*datagram)[4] = 'W';
    std::memcpy(datagram->data() + blockOffset, block.bytes.data(), block.length);
    return blockOffset + block.length;
}

}  // namespace velk::discovery
