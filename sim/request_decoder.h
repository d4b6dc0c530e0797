// SPDX-License-Identifier: MIT
// Cuts the bytes a client sends into requests. The simulator's own reading
// of the framing, independent of the library's, so neither can hide the
// other's mistakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "protocol/wire.h"

namespace velk::sim {

using protocol::MsgId;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t id = 0;
    std::uint8_t response = 0;
    std::vector<std::uint8_t> data;
};

// Encodes a frame as it goes on the wire.
std::vector<std::uint8_t> encodeFrame(std::uint8_t type, std::uint8_t id, std::uint8_t response,
                                      std::span<const std::uint8_t> data);

class RequestDecoder {
public:
    static constexpr std::size_t maxData = protocol::maxDataLength;

    // Feeds received bytes; calls `onFrame` for every complete frame. Returns
    // false when the stream announced more data than a frame may carry,
    // after which the stream cannot be trusted and the connection is dropped.
    bool feed(std::span<const std::uint8_t> bytes, const std::function<void(const Frame &)> &onFrame);

private:
    std::vector<std::uint8_t> pending_;
};

}  // namespace velk::sim
