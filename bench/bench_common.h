// SPDX-License-Identifier: MIT
// What the benchmark programs share: the bridge's framing, the process's
// CPU and the sockets of the raw baselines.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/sockets.h"

namespace velk::bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame(std::uint8_t type, std::uint8_t id, const Bytes &data) {
    Bytes f(5 + data.size());
    f[0] = static_cast<std::uint8_t>(data.size() >> 8);
    f[1] = static_cast<std::uint8_t>(data.size());
    f[2] = type;
    f[3] = id;
    std::copy(data.begin(), data.end(), f.begin() + 5);
    return f;
}

// What a minimal peer answers every request with: firmware version 2.7.
inline Bytes firmwareAnswer() { return frame(1, 0, {2, 7}); }

// CPU of the whole process (every thread), in seconds. Linux counts it to
// the scheduler's nanosecond, not to the clock tick.
inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace velk::bench
