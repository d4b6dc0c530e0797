// SPDX-License-Identifier: MIT
#include "request_decoder.h"

namespace velk::sim {
namespace {
constexpr std::size_t header = protocol::headerSize;
}  // namespace

std::vector<std::uint8_t> encodeFrame(std::uint8_t type, std::uint8_t id, std::uint8_t response,
                                      std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(header + data.size());
    // The length goes high byte first and counts the data alone, not the header: 300 bytes give
    // 0x01 0x2C.
    bytes.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(data.size()));
    bytes.push_back(type);
    bytes.push_back(id);
    bytes.push_back(response);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

bool RequestDecoder::feed(std::span<const std::uint8_t> bytes, const std::function<void(const Frame &)> &onFrame) {
    // Received bytes may end anywhere in a frame, so what the last call left over is joined with
    // the new bytes before cutting.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (pending_.size() - at >= header) {
        const std::size_t length = static_cast<std::size_t>(pending_[at] << 8 | pending_[at + 1]);
        // Checked before the data is complete, so the decoder does not wait for bytes it would not
        // take. Frames ahead of this one have already gone to onFrame.
        if (length > maxData) {
            pending_.clear();
            return false;
        }
        if (pending_.size() - at < header + length) break;
        Frame frame;
        frame.type = pending_[at + 2];
        frame.id = pending_[at + 3];
        frame.response = pending_[at + 4];
        frame.data.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at + header),
                          pending_.begin() + static_cast<std::ptrdiff_t>(at + header + length));
        at += header + length;
        onFrame(frame);
    }
    // Cut frames go in one erase at the end; an incomplete one stays at the front for the next
    // call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

}  // namespace velk::sim
