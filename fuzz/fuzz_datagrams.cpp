// SPDX-License-Identifier: MIT
// Any datagram, as the discovery and assignment listeners take it.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "discovery/datagrams.h"

// Feeds one input through both listeners' parsing: first as a discovery reply recorded in a
// two-slot table, then as an assignment, parsed and written out again. A trap marks a count, block
// or written length beyond its room.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace velk::discovery;
    if (size > receiveCapacity) return 0;  // the receive refuses those
    const std::span<const std::uint8_t> datagram(data, size);
    BridgeAddress records[2];
    std::int32_t count = 0;
    for (int i = 0; i < 3; ++i) recordReply(datagram, 0x0100007Fu, records, &count, 2);
    if (count > 2) __builtin_trap();
    compact(records, count);
    MacAddress mac{};
    // The address comes from the input's own bytes 112 to 117, and stays zero if the input is
    // shorter.
    if (size >= 118) std::memcpy(mac.bytes, data + 112, 6);
    if (matchesMac(datagram, mac)) {
        ConfigBlock block;
        if (takeConfigBlock(datagram, 0x1401A8C0u, &block)) {
            if (block.length > configBlockRoom) __builtin_trap();
            std::array<std::uint8_t, queryLength> write{};
            if (writeDatagram(block, &write) > write.size()) __builtin_trap();
        }
    }
    return 0;
}
