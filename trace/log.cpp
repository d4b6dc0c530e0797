// SPDX-License-Identifier: MIT
// candump's log, as can-utils and python-can write it.
#include <algorithm>

#include "common.h"

namespace velk::trace::detail {

// (1700000000.123456) can0 181#0102030405060708 [R|T]
Trace readLog(std::string_view bytes, std::string_view fileName) {
    // Converts between frames and text lines that hold a time in parentheses, a channel, and the
    // identifier and data joined by '#'. The reader checks a line piece by piece and leaves it out
    // with a warning at the first piece that does not fit; the channel name is not kept. Frames
    // are collected with absolute times, which fromInstants() turns into times from the earliest
    // one.
    Collector in(fileName);
    forEachLine(bytes, [&](std::uint64_t number, std::string_view line) {
        const auto fields = fieldsOf(line);
        if (fields.empty()) return;
        auto bad = [&](const auto &...why) { in.warn(number, why..., "; the line is left out"); };
        const std::string_view stamp = fields[0].text;
        // The size test keeps substr's count from wrapping on a stamp of one character or none.
        const std::string_view seconds = stamp.size() > 2 ? stamp.substr(1, stamp.size() - 2) : std::string_view();
        const auto time =
            stamp.size() > 2 && stamp.front() == '(' && stamp.back() == ')' ? parseDecimal(seconds, 6) : std::nullopt;
        if (fields.size() < 3 || fields.size() > 4 || !time)
            return bad("not a candump log line '(SECONDS) CHANNEL ID#DATA'");
        if (!in.checkTime(number, time, seconds)) return;
        const std::string_view frameText = fields[2].text;
        const std::size_t hash = frameText.find('#');
        if (hash == std::string_view::npos) return bad("the frame ", Quoted{frameText}, " has no '#'");
        TraceFrame frame;
        frame.time = *time;
        const std::string_view idText = frameText.substr(0, hash);
        // The number of digits decides, not the value: "123" is an 11-bit identifier, "00000123" a
        // 29-bit one.
        frame.extended = idText.size() > 3;
        // The full 32 bits are let in because the flag bits may be set in the word; they are
        // tested and masked off below.
        const auto id = parseHex(idText, UINT32_MAX);
        if (!id) return bad("identifier ", Quoted{idText}, " is not hex");
        if (frame.extended && (*id & canErrorFlag)) return bad("an error frame is no CAN message");
        frame.id = *id & maxExtendedId;
        std::string_view data = frameText.substr(hash + 1);
        if (!data.empty() && data.front() == '#') return bad("CAN FD frames are not kept");
        if (!data.empty() && (data.front() == 'R' || data.front() == 'r')) {
            frame.remote = true;
            unsigned long long asked = 0;
            // A bare "R" skips the parse and asks for length 0.
            if (data.size() > 1 && !parseNumber(data.substr(1), 8, &asked))
                return bad("remote frame length ", Quoted{data.substr(1)}, " is not 0..8");
            frame.length = static_cast<std::uint8_t>(asked);
        } else {
            std::vector<std::uint8_t> parsed;
            if (!parseHexBytes(data, &parsed)) return bad("data ", Quoted{data}, " is not hex bytes");
            // Must come before the cast and the copy, since the frame holds only 8 bytes.
            if (!in.checkLength(number, parsed.size())) return;
            frame.length = static_cast<std::uint8_t>(parsed.size());
            std::copy(parsed.begin(), parsed.end(), frame.data.begin());
        }
        if (fields.size() == 4) {
            const std::string_view mark = fields[3].text;
            if (mark != "R" && mark != "T" && mark != "r" && mark != "t")
                return bad(Quoted{mark}, " after the frame is neither R nor T");
            frame.direction = mark == "T" || mark == "t" ? Direction::tx : Direction::rx;
        }
        // Catches three digits above 0x7FF, such as "800".
        if (!in.checkId(number, frame)) return;
        in.add(frame);
    });
    return in.fromInstants();
}

// The identifier's padding carries `extended` back to the reader: 0x123 as a sent 29-bit remote
// frame of length 4 ends in "00000123#R4 T". A received frame gets no mark, which reads back as
// rx.
std::string logFrame(const TraceFrame &frame, std::int64_t instant, const std::string &channel) {
    const std::string id = frame.extended ? printed("%08X", frame.id) : printed("%03X", frame.id);
    const std::string data = frame.remote ? (frame.length ? printed("R%u", frame.length) : "R") : hexData(frame, "");
    return "(" + decimalText(instant, 6) + ") " + channel + " " + id + "#" + data +
           (frame.direction == Direction::tx ? " T" : "") + "\n";
}

}  // namespace velk::trace::detail
