// SPDX-License-Identifier: MIT
// What the trace fuzz targets share: any bytes as a recording of one
// format. The reader must never fail and keep its promises (times in
// range, warnings bounded); what it takes, written back by our writer and
// read again, must give the same frames at the same instants without a
// warning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "canopen/trace.h"

namespace velk::fuzz {

inline std::int64_t timeOf(const canopen::TraceItem &item) {
    return std::visit([](const auto &i) { return i.time; }, item);
}

inline int traceRoundTrip(canopen::TraceFormat format, const std::uint8_t *data, std::size_t size) {
    using namespace canopen;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const Trace first = readTrace(format, bytes, "fuzz");
    if (first.warnings.size() > WarningLog::maxKept + 1) std::abort();
    if (first.start < 0 || first.start > maxTraceInstant) std::abort();

    // The writer puts a time that goes back at the latest one so far, and
    // .csv keeps no direction; the frames' instants are what must stay.
    TraceWriter writer(format, first.start);
    std::string written = writer.header();
    std::vector<TraceFrame> expected;
    std::int64_t latest = 0;
    for (const auto &item : first.items) {
        const std::int64_t time = timeOf(item);
        if (time < 0 || time > maxTraceInstant - first.start) std::abort();
        if (const auto *frame = std::get_if<TraceFrame>(&item)) {
            written += writer.frame(*frame);
        } else if (writer.keepsComments()) {
            written += writer.comment(std::get<TraceComment>(item));
        } else {
            continue;
        }
        latest = std::max(latest, time);
        if (const auto *frame = std::get_if<TraceFrame>(&item)) {
            TraceFrame again = *frame;
            again.time = first.start + latest;
            if (format == TraceFormat::csv) again.direction = Direction::rx;
            expected.push_back(again);
        }
    }
    written += writer.footer();

    const Trace second = readTrace(format, written, "again");
    if (!second.warnings.empty()) std::abort();
    std::vector<TraceFrame> frames;
    for (const auto &item : second.items) {
        if (const auto *frame = std::get_if<TraceFrame>(&item)) {
            frames.push_back(*frame);
            frames.back().time += second.start;
        }
    }
    if (frames != expected) std::abort();
    return 0;
}

}  // namespace velk::fuzz
