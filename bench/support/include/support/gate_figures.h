// SPDX-License-Identifier: MIT
// What velkgate's benchmarks read off a daemon and a frame: a process's CPU
// time and memory from /proc, the number a counter frame carries, and the
// percentiles of the latencies. Linux only, as those benchmarks are.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velk::test {

// User and system CPU time of process `pid` so far, from /proc/PID/stat.
inline std::chrono::duration<double> cpuTime(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it
    // start with the third, the state, so utime (the 14th) is the 12th.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 1));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::duration<double>(static_cast<double>(user + system) /
                                         static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// Resident memory of process `pid` now and at its peak, in KiB, from
// /proc/PID/status.
inline std::pair<double, double> residentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    double now = 0, peak = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) now = std::stod(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6));
    }
    return {now, peak};
}

// The frame number in a payload's "data" ("00 00 01 2C FF FF FE D3") of the
// simulator's counter content (bytes 0..3 big-endian, bytes 4..7 their
// complement), or -1 when its bytes are not a counter frame's.
inline long long frameNumber(const std::string &data) {
    unsigned b[8];
    if (std::sscanf(data.c_str(), "%x %x %x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) !=
        8)
        return -1;
    long long n = 0;
    for (int i = 0; i < 4; ++i) {
        if ((b[i] ^ b[4 + i]) != 0xFF) return -1;
        n = (n << 8) | b[i];
    }
    return n;
}

inline double percentile(const std::vector<double> &sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())))];
}

}  // namespace velk::test
