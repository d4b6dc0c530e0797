// SPDX-License-Identifier: MIT
// What every format shares at the surface: the suffixes, and the writer and
// the reader that hand each format to its own file.
#include "trace/trace.h"

#include <algorithm>

#include "common.h"

namespace velk::trace {

using text::equalsIgnoringCase;

// Maps each trace format to its file suffix and sends writing and reading on to that format's own
// functions. A TraceWriter hands back text rather than writing it: the caller takes header()
// first, then frame() and comment() in order of time, then footer(). Both frame() and comment()
// pass their time through writtenTime(), which shares the last time written between them.
const char traceSuffixList[] = ".log, .asc, .trc, .csv or .pcapng";

const char *traceSuffix(TraceFormat format) {
    switch (format) {
    case TraceFormat::log: return ".log";
    case TraceFormat::asc: return ".asc";
    case TraceFormat::trc: return ".trc";
    case TraceFormat::csv: return ".csv";
    case TraceFormat::pcapng: return ".pcapng";
    }
    return "";
}

std::optional<TraceFormat> traceFormatOfPath(std::string_view path) {
    for (auto format : {TraceFormat::log, TraceFormat::asc, TraceFormat::trc, TraceFormat::csv, TraceFormat::pcapng}) {
        const std::string_view suffix = traceSuffix(format);
        // The path must be longer than the suffix, so "run.ASC" gives asc while a bare ".asc"
        // gives nothing.
        if (path.size() > suffix.size() && equalsIgnoringCase(path.substr(path.size() - suffix.size()), suffix))
            return format;
    }
    return std::nullopt;
}

TraceWriter::TraceWriter(TraceFormat format, std::int64_t start, std::string channel)
    : format_(format),
      start_(start),
      headerStart_(format == TraceFormat::asc || format == TraceFormat::trc ? detail::floorDiv(start, 1000) * 1000
                                                                            : start),
      channel_(std::move(channel)) {}

bool TraceWriter::keepsComments() const { return format_ != TraceFormat::log && format_ != TraceFormat::csv; }

std::int64_t TraceWriter::writtenTime(std::int64_t time) {
    // Times never run backwards in the output: after 500, an entry at 300 is written at 500 too.
    lastTime_ = std::max(lastTime_, time);
    return lastTime_ + (start_ - headerStart_);
}

std::string TraceWriter::header() const {
    switch (format_) {
    case TraceFormat::log: return {};
    case TraceFormat::csv: return detail::csvHeader();
    case TraceFormat::asc: return detail::ascHeader(headerStart_);
    case TraceFormat::trc: return detail::trcHeader(headerStart_, channel_);
    case TraceFormat::pcapng: return detail::pcapngHeader(channel_);
    }
    return {};
}

std::string TraceWriter::frame(const TraceFrame &frame) {
    const std::int64_t time = writtenTime(frame.time);
    const std::int64_t instant = headerStart_ + time;
    ++frames_;
    switch (format_) {
    case TraceFormat::log: return detail::logFrame(frame, instant, channel_);
    case TraceFormat::csv: return detail::csvFrame(frame, instant);
    case TraceFormat::asc: return detail::ascFrame(frame, time);
    case TraceFormat::trc: return detail::trcFrame(frame, time, frames_);
    case TraceFormat::pcapng: return detail::pcapngFrame(frame, instant);
    }
    return {};
}

std::string TraceWriter::comment(const TraceComment &comment) {
    // Returns before writtenTime(), so a dropped comment can't push later frames forward.
    if (!keepsComments()) return {};
    const std::int64_t time = writtenTime(comment.time);
    std::string text = comment.text;
    // Each comment must stay on one line, or its remainder would be read back as an entry of its
    // own.
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    switch (format_) {
    case TraceFormat::asc: return detail::ascComment(time, text);
    // Comments draw on the same counter as frames, so trc message numbers run on without gaps or
    // repeats.
    case TraceFormat::trc: return detail::trcComment(time, ++frames_, text);
    case TraceFormat::pcapng: return detail::pcapngComment(headerStart_ + time, text);
    default: return {};
    }
}

std::string TraceWriter::footer() const { return format_ == TraceFormat::asc ? detail::ascFooter() : std::string(); }

Trace readTrace(TraceFormat format, std::string_view bytes, std::string_view fileName) {
    switch (format) {
    case TraceFormat::log: return detail::readLog(bytes, fileName);
    case TraceFormat::asc: return detail::readAsc(bytes, fileName);
    case TraceFormat::trc: return detail::readTrc(bytes, fileName);
    case TraceFormat::csv: return detail::readCsv(bytes, fileName);
    case TraceFormat::pcapng: return detail::readPcapng(bytes, fileName);
    }
    return {};
}

}  // namespace velk::trace
