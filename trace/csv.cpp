// SPDX-License-Identifier: MIT
// python-can's CSV.
#include <algorithm>
#include <cstring>

#include "common.h"

namespace velk::trace::detail {
namespace {

// Converts CAN frames to and from rows of seven comma-separated columns whose data bytes are
// base64. The reader takes a row through a chain of checks; the first that fails leaves the row
// out with one warning, and a row that passes goes to the Collector with its absolute time. Only
// at the end are the times made relative to the earliest one. The writer gives one row per frame
// and expects the header to have gone out first.
const char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::uint8_t *bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; i += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                    (i + 1 < count ? bytes[i + 1] << 8 : 0) | (i + 2 < count ? bytes[i + 2] : 0);
        // A group with n input bytes left gives n + 1 digits, then '=': the single byte 0xFF
        // becomes "/w==".
        for (std::size_t k = 0; k < 4; ++k) text += k <= count - i ? base64Digits[group >> (18 - 6 * k) & 0x3F] : '=';
    }
    return text;
}

// Stops at the first '=' and drops leftover bits, so missing padding is accepted: "/w" gives 0xFF,
// as "/w==" does.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const char *digit = std::strchr(base64Digits, c);
        // strchr also finds the string's terminator, so a NUL in the input needs its own test.
        if (c == '\0' || digit == nullptr) return std::nullopt;
        group = group << 6 | static_cast<std::uint32_t>(digit - base64Digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
        }
    }
    return bytes;
}

}  // namespace

// timestamp,arbitration_id,extended,remote,error,dlc,data
Trace readCsv(std::string_view bytes, std::string_view fileName) {
    Collector in(fileName);
    forEachLine(bytes, [&](std::uint64_t number, std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty() || (number == 1 && line.starts_with("timestamp"))) return;
        auto bad = [&](const auto &...why) { in.warn(number, why..., "; the line is left out"); };
        // Counted before the line is split: a line of a hundred million
        // commas is one bad line, not a hundred million fields.
        if (std::count(line.begin(), line.end(), ',') != 6)
            return bad("not 7 columns 'timestamp,arbitration_id,extended,remote,error,dlc,data'");
        const auto fields = fieldsOf(line, ',');
        TraceFrame frame;
        const auto time = parseDecimal(fields[0].text, 6);
        if (!time) return bad("timestamp ", Quoted{fields[0].text}, " is no number of seconds");
        // The Collector's start is still 0 here, so the stamp itself is checked as an instant.
        if (!in.checkTime(number, time, fields[0].text)) return;
        frame.time = *time;
        const auto id = parseHex(fields[1].text, maxExtendedId);
        if (!id) return bad("arbitration_id ", Quoted{fields[1].text}, " is not hex");
        frame.id = *id;
        auto flag = [&](const Field &f) { return f.text == "1"; };
        if (flag(fields[4])) return bad("an error frame is no CAN message");
        frame.extended = flag(fields[2]);
        frame.remote = flag(fields[3]);
        unsigned long long length = 0;
        if (!parseNumber(fields[5].text, 15, &length)) return bad("dlc ", Quoted{fields[5].text}, " is no number");
        if (!in.checkLength(number, length)) return;
        frame.length = static_cast<std::uint8_t>(length);
        // Decoded for remote frames too: bad base64 drops the row, though their data is otherwise
        // ignored.
        const auto data = unbase64(fields[6].text);
        if (!data) return bad("data ", Quoted{fields[6].text}, " is not base64");
        if (!frame.remote) {
            // With checkLength above, this keeps the copy within the frame's 8 bytes.
            if (data->size() != length)
                return bad("data holds ", std::to_string(data->size()), " bytes, dlc says ", std::to_string(length));
            std::copy(data->begin(), data->end(), frame.data.begin());
        }
        // Needs `extended` set first: 0x800 passes parseHex but not as an 11-bit identifier.
        if (!in.checkId(number, frame)) return;
        in.add(frame);
    });
    return in.fromInstants();
}

std::string csvHeader() { return "timestamp,arbitration_id,extended,remote,error,dlc,data\n"; }

// Takes the absolute instant, not frame.time: two bytes 01 02 at 1500000 give
// "1.500000,0x123,0,0,0,2,AQI=".
std::string csvFrame(const TraceFrame &frame, std::int64_t instant) {
    return decimalText(instant, 6) +
           printed(",0x%X,%d,%d,0,%u,", frame.id, frame.extended, frame.remote, frame.length) +
           (frame.remote ? std::string() : base64(frame.data.data(), frame.length)) + "\n";
}

}  // namespace velk::trace::detail
