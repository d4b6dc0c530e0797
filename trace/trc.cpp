// SPDX-License-Identifier: MIT
// PCAN-View's trace, read in versions 1.x and 2.x, written as 2.1.
#include <cinttypes>

#include "common.h"

namespace velk::trace::detail {
namespace {

// Reads a PCAN trace line by line into a Collector, and builds the header, frame and event lines
// of a new one. The reader turns both line layouts, the numbered "N)" form and the form with named
// columns, into the same few texts and then checks them in one common path. A line that fails a
// check is left out and reading goes on. The header written here declares the column order that
// the frame and event lines must follow.
constexpr std::int64_t oleDaysToUnixEpoch = 25569;

// PCAN's day count, days since 1899-12-30 with the time of day as the
// fraction, to microseconds since 1970 to the millisecond: the header's ten
// decimals resolve 8.64 µs, and a start we wrote is a whole millisecond.
std::optional<std::int64_t> parseOleDate(std::string_view text) {
    const auto days = parseDecimal(text, 10);
    if (!days) return std::nullopt;
    const std::int64_t scale = 10000000000;
    // A count beyond the days a recording may span stays beyond them, without overflow.
    const std::int64_t wholeDays = std::min(*days / scale - oleDaysToUnixEpoch, maxTraceInstant / microsPerDay + 1);
    const long double fraction = static_cast<long double>(*days % scale) / scale;
    // Adding a half rounds to the nearest millisecond, which undoes the cut made by the ten
    // decimals. One millisecond is written as .0000000115, comes back as 0.9936 and rounds to 1. A
    // fraction that rounds up to 86400000 simply carries into the next day.
    const auto millis = static_cast<std::int64_t>(fraction * 86400000.0L + 0.5L);
    return wholeDays * microsPerDay + millis * 1000;
}

}  // namespace

Trace readTrc(std::string_view bytes, std::string_view fileName) {
    Collector in(fileName);
    std::string_view version;
    // PCAN-View 2.x writes the order of its columns; this is its default.
    std::string columns = "NOTBIdRLD";
    bool inHeader = true;
    // Time of the latest frame or event kept; plain remarks have no time of their own and take
    // this one.
    std::int64_t last = 0;
    forEachLine(bytes, [&](std::uint64_t number, std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty()) return;
        auto bad = [&](const auto &...why) { in.warn(number, why..., "; the line is left out"); };
        if (line.front() == ';') {
            const std::string_view remark = line.substr(1);
            if (remark.starts_with("$")) {
                const std::size_t equals = remark.find('=');
                // In "$FILEVERSION=2.1" the equals sign is at 12, so the key is the 11 characters
                // after the dollar. Without an equals sign the key is empty and matches nothing
                // below.
                const std::string_view key = remark.substr(1, equals == std::string_view::npos ? 0 : equals - 1);
                const std::string_view value = trim(remark.substr(equals == std::string_view::npos ? 0 : equals + 1));
                if (key == "FILEVERSION") version = value;
                if (key == "STARTTIME") {
                    const auto parsed = parseOleDate(value);
                    if (!parsed)
                        bad("start time ", Quoted{value}, " is not a day count");
                    else if (!isInstant(*parsed))
                        bad("start time ", Quoted{value}, " is ", outOfRange);
                    else
                        in.setStart(number, *parsed);
                }
                if (key == "COLUMNS") {
                    columns.clear();
                    // One letter for each column, so a letter's place in the string is also its
                    // field's index in a line. An unnamed column still needs its '?', or those
                    // after it would shift.
                    for (const auto &c : fieldsOf(value, ',')) columns += c.text.empty() ? '?' : c.text[0];
                }
                return;
            }
            // The ruler under the column names ends PCAN-View's header.
            if (remark.starts_with("---+")) {
                inHeader = false;
                return;
            }
            if (inHeader) return;
            in.add(TraceComment{last, std::string(trim(remark))});
            return;
        }
        // The first entry ends the header as well, so remarks after it are kept even in a file
        // without the ruler.
        inHeader = false;
        const auto fields = fieldsOf(line);
        TraceFrame frame;
        std::size_t dataAt = 0;
        std::string_view idText, lengthText, type = "DT";
        // The closing parenthesis decides the layout, not the version, so a file that names no
        // version is read too.
        if (fields[0].text.back() == ')') {
            // Versions 1.x: "N) OFFSET [TYPE] ID LENGTH DATA|RTR".
            if (fields.size() < 4) return bad("not a PCAN trace line 'N) OFFSET [Rx|Tx] ID LENGTH DATA'");
            // Index of the identifier: 2 without a direction, 3 after Rx or Tx. Length and data
            // follow from it, at 4 and 5 in the second case.
            std::size_t at = 2;
            if (fields[2].text == "Rx" || fields[2].text == "Tx") {
                frame.direction = fields[2].text == "Tx" ? Direction::tx : Direction::rx;
                ++at;
            } else if (version >= "1.1") {
                return bad("a PCAN ", Quoted{fields[2].text}, " entry is no CAN frame");
            }
            // The direction takes up a field, so "1) 0.5 Rx 0300" passes the first count of four
            // yet has no length.
            if (fields.size() < at + 2) return bad("not a PCAN trace line 'N) OFFSET [Rx|Tx] ID LENGTH DATA'");
            idText = fields[at].text;
            lengthText = fields[at + 1].text;
            dataAt = at + 2;
            // Translated to the 2.x type, so that one test further down finds remote frames of
            // both layouts.
            if (fields.size() > dataAt && fields[dataAt].text == "RTR") type = "RR";
            if (idText == "FFFFFFFF") return bad("a PCAN error warning is no CAN frame");
        } else {
            // Gives nothing both for a column the file doesn't declare and for a line that ends
            // before it.
            auto column = [&](char name) -> std::optional<std::size_t> {
                const std::size_t at = columns.find(name);
                if (at == std::string::npos || at >= fields.size()) return std::nullopt;
                return at;
            };
            const auto typeAt = column('T');
            if (typeAt) type = fields[*typeAt].text;
            if (type == "EV") {
                // An event: its text begins after the bus number.
                const auto after = column('B');
                const auto offset = column('O');
                const auto time = offset ? parseDecimal(fields[*offset].text, 3) : std::nullopt;
                if (!after || !time) return bad("an event line without its offset or bus");
                if (!in.checkTime(number, time, fields[*offset].text)) return;
                // The text is cut from the line itself, not put together from fields, which keeps
                // the spacing between its words.
                const std::size_t textAt = fields[*after].at + fields[*after].text.size();
                last = *time;
                in.add(TraceComment{*time, std::string(trim(line.substr(textAt)))});
                return;
            }
            if (type == "FD" || type == "FB" || type == "FE" || type == "BI") return bad("CAN FD frames are not kept");
            if (type != "DT" && type != "RR") return bad("a PCAN ", Quoted{type}, " entry is no CAN frame");
            const auto idAt = column('I');
            const auto lengthAt = column('L') ? column('L') : column('l');
            if (!idAt || !lengthAt) return bad("not a PCAN trace line of the columns ", columns);
            idText = fields[*idAt].text;
            lengthText = fields[*lengthAt].text;
            if (const auto d = column('d')) frame.direction = fields[*d].text == "Tx" ? Direction::tx : Direction::rx;
            // A frame without data ends before column D, so the data then starts past the last
            // field.
            dataAt = column('D').value_or(fields.size());
        }
        // If no O column is declared, find() gives npos, which fails the size test below and
        // rejects the line.
        const std::size_t offsetAt = fields[0].text.back() == ')' ? 1 : columns.find('O');
        // Offsets are milliseconds with three decimals, held as whole microseconds: "1059.900"
        // becomes 1059900.
        const auto time = offsetAt < fields.size() ? parseDecimal(fields[offsetAt].text, 3) : std::nullopt;
        if (!time) return bad("the time offset does not read");
        if (!in.checkTime(number, time, fields[offsetAt].text)) return;
        frame.time = *time;
        // The number of digits tells the two kinds apart, not the value: "0300" is standard and
        // "00000300" extended.
        frame.extended = idText.size() > 4;
        const auto id = parseHex(idText, maxExtendedId);
        if (!id) return bad("identifier ", Quoted{idText}, " is not hex");
        frame.id = *id;
        unsigned long long length = 0;
        if (!parseNumber(lengthText, 15, &length)) return bad("length ", Quoted{lengthText}, " is no number");
        if (!in.checkLength(number, length)) return;
        frame.length = static_cast<std::uint8_t>(length);
        frame.remote = type == "RR";
        // A remote frame states a length but carries no bytes, so its data isn't looked for.
        if (!frame.remote && !in.setData(number, &frame, fields, dataAt, 16)) return;
        if (!in.checkId(number, frame)) return;
        // Moved on only after every check, so a line left out doesn't change the time of later
        // remarks.
        last = frame.time;
        in.add(frame);
    });
    if (!version.empty() && version[0] != '1' && version[0] != '2')
        in.warn(0, "file version ", Clipped{version}, " is not one this reader knows; read as 2.1");
    return in.fromStart();
}

std::string trcHeader(std::int64_t start, const std::string &channel) {
    const CivilTime t = civilFromMicros(start);
    // Floored so that the time of day stays positive before 1970: a start of -1000 is day -1 and
    // millisecond 86399999. Anything finer than a millisecond is lost here, so the caller passes a
    // start already cut to one.
    const std::int64_t days = floorDiv(start, microsPerDay);
    const std::int64_t millis = (start - days * microsPerDay) / 1000;
    const std::string oleDays = printed("%" PRId64 ".%010" PRId64, days + oleDaysToUnixEpoch,
                                        static_cast<std::int64_t>(millis * 10000000000LL / 86400000));
    std::string text = ";$FILEVERSION=2.1\r\n;$STARTTIME=" + oleDays + "\r\n;$COLUMNS=N,O,T,B,I,d,R,L,D\r\n;\r\n";
    text += printed(";   Start time: %u.%u.%" PRId64 " %02u:%02u:%02u.%03u.0 (UTC)\r\n", t.day, t.month, t.year, t.hour,
                    t.minute, t.second, t.micros / 1000);
    text +=
        ";   Generated by velkcan\r\n"
        ";-------------------------------------------------------------------------------\r\n"
        ";   Bus  Name            Connection               Protocol\r\n";
    text += printed(";   1    %-15s velkcan                  CAN\r\n", channel.c_str());
    // Only the last ruler begins with "---+", which is what ends the header for readTrc(); the
    // plain rules above it don't match.
    text +=
        ";-------------------------------------------------------------------------------\r\n"
        ";   Message   Time    Type ID     Rx/Tx\r\n"
        ";   Number    Offset  |    Bus    [hex]  |  Reserved\r\n"
        ";   |         [ms]    |    |      |      |  |  Data Length Code\r\n"
        ";   |         |       |    |      |      |  |  |    Data [hex] ...\r\n"
        ";   |         |       |    |      |      |  |  |    |\r\n"
        ";---+-- ------+------ +- --+- ----+--- +- -+ +- +-- -+ -- -- -- -- -- -- --\r\n";
    return text;
}

std::string trcFrame(const TraceFrame &frame, std::int64_t time, std::uint64_t number) {
    // Padding to four or eight digits carries the extended flag, since readTrc() has only the
    // width to tell it by.
    const std::string trcId = frame.extended ? printed("%08X", frame.id) : printed("%04X", frame.id);
    const std::string data = frame.remote || frame.length == 0 ? std::string() : "    " + hexData(frame, " ");
    // The fields follow the header's $COLUMNS order. The bus is always 1, and the dash fills
    // column R, without which the length would be read from the wrong place.
    return printed("%7" PRIu64 " %13s %s %2d %8s %s -  %u", number, decimalText(time, 3).c_str(),
                   frame.remote ? "RR" : "DT", 1, trcId.c_str(), frame.direction == Direction::tx ? "Tx" : "Rx",
                   frame.length) +
           data + "\r\n";
}

// The text must hold no line break, which TraceWriter::comment() sees to. It comes right after the
// bus number, where readTrc() starts to cut it out.
std::string trcComment(std::int64_t time, std::uint64_t number, const std::string &text) {
    // PCAN-View's own event lines; they count among the messages.
    return printed("%7" PRIu64 " %13s EV %2d ", number, decimalText(time, 3).c_str(), 1) + text + "\r\n";
}

}  // namespace velk::trace::detail
