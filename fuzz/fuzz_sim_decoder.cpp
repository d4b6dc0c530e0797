// SPDX-License-Identifier: MIT
// Whatever a client sends the simulator, cut at the input's first byte.
#include <cstdint>
#include <span>

#include "bridge_simulator.h"
#include "request_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static velk::sim::BridgeSimulator bridge({});
    velk::sim::RequestDecoder decoder;
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    auto handle = [](const velk::sim::Frame &frame) { (void)bridge.answer(frame); };
    if (decoder.feed(std::span<const std::uint8_t>(data, cut), handle))
        decoder.feed(std::span<const std::uint8_t>(data + cut, size - cut), handle);
    return 0;
}
