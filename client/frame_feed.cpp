// SPDX-License-Identifier: MIT
#include "client/frame_feed.h"

#include <algorithm>

namespace velk::client {

BusFrame busFrame(const PdoRecord &record) {
    BusFrame f;
    f.cobId = record.cobId;
    f.remote = record.remote != 0;
    // The clamp keeps the copy inside the eight bytes of `data`: a length of 12 becomes 8, and -1
    // becomes 0. Bytes past the length stay zero.
    f.length = static_cast<std::uint8_t>(std::clamp(record.length, 0, 8));
    std::copy_n(record.data, f.length, f.data.begin());
    return f;
}

ApiResult RingFeed::take(std::chrono::milliseconds wait, std::vector<BusFrame> *frames) {
    constexpr int batch = 64;
    PdoRecord records[batch];
    std::int32_t count = 0;
    auto timeout = static_cast<std::int32_t>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    ApiResult r = VELK_OK;
    // What is there all at once, but only the first call waits.
    while ((r = CAN_GetPDOs(records, batch, &count, nullptr, timeout)) == VELK_OK) {
        timeout = 0;
        for (std::int32_t i = 0; i < count; ++i) frames->push_back(busFrame(records[i]));
        // A batch that is not full ends the loop: 70 waiting frames come as 64 and then 6, with no
        // third call.
        if (count < batch) break;
    }
    // Frames appended before the connection was lost stay in `frames`, even though the call
    // returns the failure.
    return r == VELK_NOT_CONNECTED ? r : VELK_OK;
}

}  // namespace velk::client
