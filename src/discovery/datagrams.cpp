// SPDX-License-Identifier: MIT
#include "discovery/datagrams.h"

#include <algorithm>
#include <cstring>

namespace velk::discovery {
namespace {
namespace wire = protocol::discovery;
}  // namespace

// The array starts zeroed, so the bytes not set below go out as zeros rather than as leftover
// stack content.
std::array<std::uint8_t, queryLength> queryDatagram() {
    std::array<std::uint8_t, queryLength> query{};
    std::memcpy(query.data(), wire::queryMagic, sizeof wire::queryMagic);
    query[wire::kindOffset] = wire::readKind;
    return query;
}

bool isUsableReply(std::span<const std::uint8_t> datagram) {
    // The size test must come first: it keeps the comparison inside the datagram and lets callers
    // read the MAC address without a check of their own.
    return datagram.size() >= shortestUsableReply &&
           std::memcmp(datagram.data(), wire::replyMagic, sizeof wire::replyMagic) == 0;
}

// Does not check the length; the reply must have passed isUsableReply.
BridgeAddress bridgeAddressOf(std::span<const std::uint8_t> reply, std::uint32_t source) {
    BridgeAddress record{};
    std::memcpy(record.ipAddress, &source, 4);
    std::memcpy(record.macAddress.bytes, reply.data() + wire::macOffset, wire::macLength);
    return record;
}

void recordReply(std::span<const std::uint8_t> datagram, std::uint32_t source, BridgeAddress *records,
                 std::int32_t *count, std::int32_t capacity) {
    // Replies beyond the capacity are dropped. With a capacity of 0 the array is not touched, so
    // it may be null.
    if (isUsableReply(datagram) && *count < capacity) records[(*count)++] = bridgeAddressOf(datagram, source);
}

// Works in place, as `kept` never overtakes `i` and no unread record is overwritten. If the second
// of three records is dropped, the third moves to slot 1 and 2 is returned.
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
    return isUsableReply(datagram) && std::memcmp(datagram.data() + wire::macOffset, mac.bytes, wire::macLength) == 0;
}

bool takeConfigBlock(std::span<const std::uint8_t> reply, std::uint32_t newAddress, ConfigBlock *block) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (reply.size() < wire::blockOffset + 4) return false;
    // High byte first, so 0, 0, 0, 148 reads as 148.
    const std::uint32_t length = static_cast<std::uint32_t>(reply[5]) << 24 | reply[6] << 16 | reply[7] << 8 | reply[8];
    // These bounds protect, in order, the copy into the block, the copy out of the reply and the
    // address write. All come before the first write, so a refused reply leaves `block` unchanged.
    if (length > configBlockRoom || length > reply.size() - wire::blockOffset || length < wire::addressInBlock + 4)
        return false;
    std::memcpy(block->bytes.data(), reply.data() + wire::blockOffset, length);
    // Low byte first, unlike the length: 0x04030201 is stored as 1, 2, 3, 4.
    for (std::size_t i = 0; i < 4; ++i)
        block->bytes[wire::addressInBlock + i] = static_cast<std::uint8_t>(newAddress >> (8 * i));
    block->length = length;
    return true;
}

std::size_t writeDatagram(const ConfigBlock &block, std::array<std::uint8_t, queryLength> *datagram) {
    std::memcpy(datagram->data(), wire::queryMagic, sizeof wire::queryMagic);
    (*datagram)[wire::kindOffset] = wire::writeKind;
    // Relies on the length limit takeConfigBlock enforced when it filled the block.
    std::memcpy(datagram->data() + wire::blockOffset, block.bytes.data(), block.length);
    return wire::blockOffset + block.length;
}

}  // namespace velk::discovery
