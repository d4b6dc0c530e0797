// SPDX-License-Identifier: MIT
#include "link/reassembler.h"

#include <algorithm>
#include <cstring>

namespace velk {

void Reassembler::feed(std::span<const std::uint8_t> bytes, PacketSink &sink) {
    const std::uint8_t *at = bytes.data();
    const std::uint8_t *end = at + bytes.size();
    constexpr auto header = static_cast<std::ptrdiff_t>(headerSize);
    while (at < end) {
        if (state_ == lengthHigh && end - at >= header) {
            const std::int32_t length = at[0] << 8 | at[1];
            if (length <= static_cast<std::int32_t>(maxDataLength) && end - at >= header + length) {
                // A whole packet at hand: handed on where it lies.
                sink.onPacket({length, at[2], at[3], at[4], at + header});
                at += header + length;
                continue;
            }
            // A whole header at hand (its data is cut off or too long): take it at once.
            packet_.length = length;
            packet_.type = at[2];
            packet_.id = at[3];
            packet_.response = at[4];
            at += header;
            // Never empty: an empty packet is whole with its header.
            fill_ = 0;
            state_ = data;
            continue;
        }
        // No default: state_ holds only enumerators, and the compiler then
        // names any state a new enumerator leaves without a case.
        switch (state_) {
        case lengthHigh:
            packet_.length = *at++ << 8;
            state_ = lengthLow;
            break;
        case lengthLow:
            packet_.length |= *at++;
            state_ = type;
            break;
        case type:
            packet_.type = *at++;
            state_ = id;
            break;
        case id:
            packet_.id = *at++;
            state_ = response;
            break;
        case response:
            packet_.response = *at++;
            if (packet_.length == 0) {
                state_ = lengthHigh;
                finish(sink);
            } else {
                fill_ = 0;
                state_ = data;
            }
            break;
        case data: {
            if (fill_ == maxDataLength) {
                // A packet longer than any the link allows: drop it at the
                // first byte that does not fit and read on as a new packet.
                ++at;
                state_ = lengthHigh;
                sink.onFault(overrunFault);
                break;
            }
            const std::size_t wanted = static_cast<std::size_t>(packet_.length) - fill_;
            const std::size_t room = maxDataLength - fill_;
            const std::size_t take = std::min({wanted, room, static_cast<std::size_t>(end - at)});
            std::memcpy(packet_.data.data() + fill_, at, take);
            at += take;
            fill_ += take;
            if (fill_ == static_cast<std::size_t>(packet_.length)) {
                state_ = lengthHigh;
                finish(sink);
            }
            break;
        }
        }
    }
}

}  // namespace velk
