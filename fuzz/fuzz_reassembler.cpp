// The reassembler fed in chunks whose sizes the input chooses: the first
// byte of each chunk is its length.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/reassembler.h"

namespace {
struct Checker final : velk::PacketSink {
    void onPacket(const velk::Packet &packet) override {
        if (packet.length < 0 || packet.length > static_cast<std::int32_t>(velk::maxDataLength)) std::abort();
        volatile std::uint8_t sum = 0;
        for (std::uint8_t b : packet.payload()) sum = static_cast<std::uint8_t>(sum + b);
    }
    void onFault(std::string_view) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    velk::Reassembler reassembler;
    Checker checker;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t chunk = data[at++] + 1u;  // 1..256 bytes
        const std::size_t take = std::min(chunk, size - at);
        reassembler.feed(std::span<const std::uint8_t>(data + at, take), checker);
        at += take;
    }
    return 0;
}
