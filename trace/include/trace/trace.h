// SPDX-License-Identifier: MIT
// Bus recordings in the files other CAN tools read: candump's log (.log),
// Vector ASCII (.asc), PCAN-View trace 2.1 (.trc), python-can's CSV (.csv)
// and pcapng with SocketCAN frames (.pcapng). Bytes in, frames out and
// back, no I/O: the tool writes what TraceWriter gives it, and the
// simulator replays what readTrace reads.
//
// Times of day (the .asc date, the .trc start) are written and read as UTC:
// the same file means the same instant on every machine.
//
// What each format keeps:
//  - every one: frames with 11- and 29-bit identifiers, data and remote
//    frames with their length;
//  - direction: all but .csv (python-can's columns have none); .log marks a
//    sent frame with " T" after it, as python-can and can-utils do, so that
//    a recording of received frames only is exactly candump's;
//  - comments: .asc ("// " lines), .trc (";" lines after the header) and
//    .pcapng (an Interface Statistics Block with opt_comment, since pcapng
//    has no block for a comment alone); .log and .csv readers elsewhere take
//    every line for a frame, so comments are not written there;
//  - the start of the recording: .asc and .trc to the millisecond (frame
//    times make up the rest, so each frame's instant is kept exactly);
//    .log, .csv and .pcapng hold instants only, and their reader takes the
//    first one for the start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/warning.h"

namespace velk::trace {

using text::Warning;

enum class TraceFormat { log, asc, trc, csv, pcapng };

// By the path's suffix, in any case, as python-can chooses; none for
// another suffix.
std::optional<TraceFormat> traceFormatOfPath(std::string_view path);
// ".log", ".asc", …
const char *traceSuffix(TraceFormat format);
// For messages: ".log, .asc, .trc, .csv or .pcapng".
extern const char traceSuffixList[];

enum class Direction : std::uint8_t { rx, tx };

// The instants a recording may hold, in microseconds since 1970: up to the
// year 2262, as far as a 64-bit count of nanoseconds reaches, so that a
// clock, a replay or a converter can take any of them on without overflow.
// The readers leave out, with a warning, what lies outside 0..maxTraceInstant.
inline constexpr std::int64_t maxTraceInstant = INT64_MAX / 1000;

struct TraceFrame {
    std::int64_t time = 0;  // microseconds since the recording's start
    std::uint32_t id = 0;   // 11 bits, or 29 when `extended`
    bool extended = false;
    bool remote = false;
    std::uint8_t length = 0;             // data bytes 0..8; for a remote frame the length asked for
    std::array<std::uint8_t, 8> data{};  // bytes past `length` are 0
    Direction direction = Direction::rx;
    bool operator==(const TraceFrame &) const = default;
};

// One line of text, no line end in it.
struct TraceComment {
    std::int64_t time = 0;  // microseconds since the recording's start
    std::string text;
    bool operator==(const TraceComment &) const = default;
};

using TraceItem = std::variant<TraceFrame, TraceComment>;

struct Trace {
    std::int64_t start = 0;  // microseconds since 1970-01-01 00:00 UTC
    std::vector<TraceItem> items;
    std::vector<Warning> warnings;
};

// A file's bytes, piece by piece: header() first, then frame() and
// comment() in the order of the recording, footer() last. Items must come
// in time order; an earlier time is written as the latest one so far, as
// the readers elsewhere expect times that never go back.
class TraceWriter {
public:
    // `start` in microseconds since 1970 UTC; `channel` names the bus in
    // .log lines and the .trc and .pcapng headers.
    TraceWriter(TraceFormat format, std::int64_t start, std::string channel = "can0");

    TraceFormat format() const { return format_; }
    // False for .log and .csv, whose comment() gives nothing.
    bool keepsComments() const;

    std::string header() const;
    std::string frame(const TraceFrame &frame);
    std::string comment(const TraceComment &comment);
    std::string footer() const;

private:
    // The frame's time as written: never before the last one, and counted
    // from the start the header holds.
    std::int64_t writtenTime(std::int64_t time);

    TraceFormat format_;
    std::int64_t start_;
    std::int64_t headerStart_;  // start_ as precise as the header holds it
    std::string channel_;
    std::int64_t lastTime_ = 0;
    std::uint64_t frames_ = 0;
};

// Never fails: what it cannot read becomes a warning ("run.asc:12: …") and
// is left out. `fileName` goes into the warnings; past the first hundred
// they are only counted, and the last says how many more there were. Every
// item's instant (start + time) lies in 0..maxTraceInstant.
Trace readTrace(TraceFormat format, std::string_view bytes, std::string_view fileName);

}  // namespace velk::trace
