// SPDX-License-Identifier: MIT
// The reassembler fed in chunks whose sizes the input chooses (the first
// byte of each chunk is its length), and the same bytes fed whole: both must
// give the same packets and the same faults.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "link/reassembler.h"

namespace {
struct Recorder final : velk::PacketSink {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::string> faults;
    void onPacket(const velk::PacketView &packet) override {
        if (packet.length < 0 || packet.length > static_cast<std::int32_t>(velk::maxDataLength)) std::abort();
        std::vector<std::uint8_t> seen{packet.type, packet.id, packet.response};
        const auto payload = packet.payload();
        seen.insert(seen.end(), payload.begin(), payload.end());
        packets.push_back(std::move(seen));
    }
    void onFault(std::string_view text) override { faults.emplace_back(text); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velk::Reassembler chunked, whole;
    Recorder byChunks, atOnce;
    std::vector<std::uint8_t> stream;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t chunk = data[at++] + 1u;  // 1..256 bytes
        const std::size_t take = std::min(chunk, size - at);
        // A copy of exactly the chunk, so that reading past it is caught.
        const std::vector<std::uint8_t> piece(data + at, data + at + take);
        chunked.feed(piece, byChunks);
        stream.insert(stream.end(), piece.begin(), piece.end());
        at += take;
    }
    whole.feed(stream, atOnce);
    if (byChunks.packets != atOnce.packets || byChunks.faults != atOnce.faults || chunked.state() != whole.state())
        std::abort();
    return 0;
}
