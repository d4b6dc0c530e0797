// SPDX-License-Identifier: MIT
// What the recording formats share: times and the calendar, numbers as the
// formats write them, lines and fields, and the Collector that gathers a
// reader's items and warnings. Seen by the files of trace/ only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/text.h"
#include "text/warning.h"
#include "trace/trace.h"

namespace velk::trace::detail {

using text::equalsIgnoringCase;
using text::parseHexBytes;
using text::parseNumber;
using text::trim;
using text::WarningLog;

constexpr std::int64_t microsPerSecond = 1000000;
constexpr std::int64_t microsPerDay = 86400 * microsPerSecond;
constexpr std::uint32_t maxStandardId = 0x7FF;
constexpr std::uint32_t maxExtendedId = 0x1FFFFFFF;

// SocketCAN's flags in the identifier word of a struct can_frame.
constexpr std::uint32_t canExtendedFlag = 0x80000000;
constexpr std::uint32_t canRemoteFlag = 0x40000000;
constexpr std::uint32_t canErrorFlag = 0x20000000;
constexpr std::uint8_t canFdFrameFlag = 0x04;  // in the flags byte of a struct canfd_frame

// a / b rounded down, not towards zero: times before 1970 stay on their day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

// The proleptic Gregorian calendar, counted in days from 1970-01-01 (the
// well-known era arithmetic: 400 years are 146097 days).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);

struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second, micros, weekday;  // weekday: 0 for a Thursday, as 1970-01-01 was
};

CivilTime civilFromMicros(std::int64_t micros);

template <typename... Args>
std::string printed(const char *pattern, Args... args) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

// "12.345678" for microseconds, or "12.345" with `digits` 3.
std::string decimalText(std::int64_t value, int digits);

// a + b; none where the sum does not fit, since a signed sum that
// overflows is undefined and a wrapped time would be played as a real one.
std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b);

// Within 0..maxTraceInstant.
bool isInstant(std::optional<std::int64_t> micros);

// A non-negative decimal number ("12", "12.5", ".5") times 10^digits,
// rounded to the nearest whole; INT64_MAX for one too large for that (no
// time anyway: the caller says so), none for anything else.
std::optional<std::int64_t> parseDecimal(std::string_view text, int digits);

// Hex digits, after an optional 0x; none above `max`.
std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max);

// Base 10: decimal digits only, a leading 0 is no octal mark here; base 16
// as parseHex.
std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base, std::uint32_t max);

// Fields split at spaces and tabs (or at `separator`), each with where it
// begins in the line. No line of a recording has more than `most` that
// matter: a line of a million fields costs no more than one of `most`.
struct Field {
    std::string_view text;
    std::size_t at;
};
constexpr std::size_t maxFields = 64;
std::vector<Field> fieldsOf(std::string_view line, char separator = 0, std::size_t most = maxFields);

// Lines without their ends, whether CRLF, LF or CR; numbered from 1.
template <typename Each>
void forEachLine(std::string_view bytes, Each each) {
    std::uint64_t number = 0;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find_first_of("\r\n");
        const std::string_view line = bytes.substr(0, end);
        each(++number, line);
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1));
    }
}

// The frame's data bytes as "%02X" each, with `separator` between them.
std::string hexData(const TraceFrame &frame, const char *separator);

// What a warning quotes of the input: enough to find it by, not a line of
// megabytes. Clipped as it is, Quoted in quotes.
constexpr std::size_t maxShown = 48;
struct Clipped {
    std::string_view text;
};
struct Quoted {
    std::string_view text;
};
void append(std::string *out, std::string_view text);
void append(std::string *out, Clipped part);
void append(std::string *out, Quoted part);

inline constexpr const char outOfRange[] = "not within the years 1970 to 2262 that a recording's times may span";

// Collects items with absolute times or times from the start the file
// states, and says what it left out.
class Collector {
public:
    explicit Collector(std::string_view fileName) : fileName_(fileName), log_(trace_.warnings) {}
    // The log points into trace_.
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    // The warning's text is only put together while the log keeps them.
    template <typename... Parts>
    void warn(std::uint64_t line, const Parts &...parts) {
        if (!log_.keeping()) return log_.count();
        std::string text = fileName_;
        if (line > 0) text += ":" + std::to_string(line);
        text += ": ";
        (append(&text, parts), ...);
        log_.add(line, std::move(text));
    }
    void add(TraceItem item) {
        latest_ = std::max(latest_, std::visit([](const auto &i) { return i.time; }, item));
        trace_.items.push_back(std::move(item));
    }
    // A frame's data from text bytes; false (with a warning) when one does
    // not read.
    bool setData(std::uint64_t line, TraceFrame *frame, const std::vector<Field> &fields, std::size_t first, int base) {
        if (fields.size() < first + frame->length) {
            warn(line, "the frame has fewer data bytes than its length ", std::to_string(frame->length),
                 "; the line is left out");
            return false;
        }
        for (std::size_t i = 0; i < frame->length; ++i) {
            const auto byte = parseUnsigned(fields[first + i].text, base, 0xFF);
            if (!byte) {
                warn(line, "data byte ", Quoted{fields[first + i].text}, " is not a byte; the line is left out");
                return false;
            }
            frame->data[i] = static_cast<std::uint8_t>(*byte);
        }
        return true;
    }
    // Where the frame's length is no CAN length.
    bool checkLength(std::uint64_t line, unsigned long long length) {
        if (length <= 8) return true;
        warn(line, "length ", std::to_string(length), " is more than a CAN frame carries; the line is left out");
        return false;
    }
    bool checkId(std::uint64_t line, const TraceFrame &frame) {
        if (frame.id <= (frame.extended ? maxExtendedId : maxStandardId)) return true;
        warn(line,
             printed("identifier 0x%X does not fit %d bits; the line is left out", frame.id, frame.extended ? 29 : 11));
        return false;
    }
    // Whether `time` from the start (none: a sum that did not fit) is an
    // instant a recording may hold; a warning quoting `text` when not.
    bool checkTime(std::uint64_t line, std::optional<std::int64_t> time, std::string_view text) {
        if (time && isInstant(checkedSum(trace_.start, *time))) return true;
        warn(line, "time ", Quoted{text}, " is ", outOfRange, "; the line is left out");
        return false;
    }

    // For files that state a start and give times from it: `start` (an
    // instant) stated at `line`. Lines are checked against the start stated
    // before them; fromStart() checks the items again if it moved later.
    void setStart(std::uint64_t line, std::int64_t start) {
        trace_.start = start;
        startLine_ = line;
    }

    // For files of instants: the start is the first instant in the file,
    // the format has no other. The readers let only instants in.
    Trace fromInstants() {
        bool any = false;
        for (const auto &item : trace_.items) {
            const std::int64_t time = std::visit([](const auto &i) { return i.time; }, item);
            if (!any || time < trace_.start) trace_.start = time;
            any = true;
        }
        for (auto &item : trace_.items) std::visit([&](auto &i) { i.time -= trace_.start; }, item);
        return finish();
    }
    Trace fromStart() {
        if (!isInstant(checkedSum(trace_.start, latest_))) {
            const auto beyond = std::remove_if(trace_.items.begin(), trace_.items.end(), [&](const TraceItem &item) {
                return !isInstant(checkedSum(trace_.start, std::visit([](const auto &i) { return i.time; }, item)));
            });
            const auto count = static_cast<std::size_t>(trace_.items.end() - beyond);
            trace_.items.erase(beyond, trace_.items.end());
            warn(startLine_, std::to_string(count), count == 1 ? " item" : " items",
                 " from this start would be at times ", outOfRange, "; left out");
        }
        return finish();
    }

private:
    Trace finish() {
        log_.finish(fileName_);
        return std::move(trace_);
    }

    std::string fileName_;
    Trace trace_;
    WarningLog log_;
    std::int64_t latest_ = 0;  // the latest item's time
    std::uint64_t startLine_ = 0;
};

// Each format's reader and the pieces its writer gives; trace.cpp picks
// the format.
Trace readLog(std::string_view bytes, std::string_view fileName);
std::string logFrame(const TraceFrame &frame, std::int64_t instant, const std::string &channel);

Trace readAsc(std::string_view bytes, std::string_view fileName);
// `start` a whole millisecond; times from it.
std::string ascHeader(std::int64_t start);
std::string ascFrame(const TraceFrame &frame, std::int64_t time);
std::string ascComment(std::int64_t time, const std::string &text);
std::string ascFooter();

Trace readTrc(std::string_view bytes, std::string_view fileName);
// `start` a whole millisecond; times from it; `number` counts frames and
// events from 1.
std::string trcHeader(std::int64_t start, const std::string &channel);
std::string trcFrame(const TraceFrame &frame, std::int64_t time, std::uint64_t number);
std::string trcComment(std::int64_t time, std::uint64_t number, const std::string &text);

Trace readCsv(std::string_view bytes, std::string_view fileName);
std::string csvHeader();
std::string csvFrame(const TraceFrame &frame, std::int64_t instant);

Trace readPcapng(std::string_view bytes, std::string_view fileName);
std::string pcapngHeader(const std::string &channel);
std::string pcapngFrame(const TraceFrame &frame, std::int64_t instant);
std::string pcapngComment(std::int64_t instant, const std::string &text);

}  // namespace velk::trace::detail
