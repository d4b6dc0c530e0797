// SPDX-License-Identifier: MIT
// Vector's ASCII log.
#include <cinttypes>
#include <utility>

#include "common.h"

namespace velk::trace::detail {
namespace {

// Reads and writes Vector's ASC text log. readAsc goes through the lines once and keeps the state
// they set: number base, relative or absolute stamps, start date, whether a trigger block is open,
// and the time of the last kept frame. Frames, comments and warnings go to a Collector, which
// yields the Trace. The writing functions make up a file in the order header, frames and comments,
// footer; as the header declares hex and absolute stamps, the lines after it have to keep to both.
const char *const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const weekdayNames[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01

std::optional<unsigned> monthNumber(std::string_view name) {
    // Vector's tools write the month in the language of the machine; these
    // are the English and the German names that differ.
    static const std::pair<const char *, unsigned> german[] = {
        {"Mär", 3}, {"Mrz", 3}, {"Mai", 5}, {"Okt", 10}, {"Dez", 12}};
    for (unsigned i = 0; i < 12; ++i)
        if (equalsIgnoringCase(name, monthNames[i])) return i + 1;
    for (const auto &[text, number] : german)
        if (equalsIgnoringCase(name, text)) return number;
    return std::nullopt;
}

// "Tue Nov 14 10:13:20.123 pm 2023", as Vector writes it (the fraction and
// am/pm optional): microseconds since 1970, as UTC.
// Digits only, read as decimal: a date writes the 8th and 9 minutes as 08
// and 09, which parseNumber would read as octal and refuse.
bool parseDecimalDigits(std::string_view text, unsigned long long max, unsigned long long *value) {
    // Up to 19 digits stay below 10^19, which fits in 64 bits, so the sum cannot wrap before it is
    // compared with max.
    if (text.empty() || text.size() > 19) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

std::optional<std::int64_t> parseAscDate(std::string_view text) {
    const auto fields = fieldsOf(text);
    if (fields.size() < 5) return std::nullopt;
    const auto month = monthNumber(fields[1].text);
    unsigned long long day = 0, year = 0, hour = 0, minute = 0;
    // Five fields are weekday, month, day, clock and year. With six or more, the fifth is am or pm
    // and the year moves to the sixth. The weekday is not looked at.
    std::size_t next = 4;
    std::string_view meridiem;
    if (fields.size() >= 6) meridiem = fields[4].text, next = 5;
    const std::string_view clock = fields[3].text;
    // Empty parts are kept, so '10::20' has three parts and fails on its empty minute.
    const auto parts = fieldsOf(clock, ':');
    if (!month || !parseDecimalDigits(fields[2].text, 31, &day) ||
        !parseDecimalDigits(fields[next].text, 9999, &year) || parts.size() != 3 ||
        !parseDecimalDigits(parts[0].text, 23, &hour) || !parseDecimalDigits(parts[1].text, 59, &minute))
        return std::nullopt;
    const auto seconds = parseDecimal(parts[2].text, 6);
    // Below 61 and not 60, so that a leap second such as 60.5 still reads.
    if (!seconds || *seconds >= 61 * microsPerSecond) return std::nullopt;
    if (!meridiem.empty()) {
        // With am or pm the hour runs 1..12 and 12 stands for 0: 12 am gives 0, 12 pm gives 12, 10
        // pm gives 22. Without either, the clock counts 0..23.
        if (hour < 1 || hour > 12) return std::nullopt;
        if (equalsIgnoringCase(meridiem, "am"))
            hour %= 12;
        else if (equalsIgnoringCase(meridiem, "pm"))
            hour = hour % 12 + 12;
        else
            return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(static_cast<std::int64_t>(year), *month, static_cast<unsigned>(day));
    // 'Tue Nov 14 10:13:20.123 pm 2023' is day 19675 at 22:13, so 1699920000 + 79980 seconds; with
    // the 20.123 that makes 1700000000123000 microseconds.
    return (days * 86400 + static_cast<std::int64_t>(hour * 3600 + minute * 60)) * microsPerSecond + *seconds;
}

// The reverse of parseAscDate, to the millisecond: what is left of the microseconds is cut, not
// rounded. Hours 0 and 12 both print as 12, and am or pm tells them apart.
std::string ascDate(std::int64_t micros) {
    const CivilTime t = civilFromMicros(micros);
    const unsigned hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return printed("%s %s %02u %02u:%02u:%02u.%03u %s %" PRId64, weekdayNames[t.weekday], monthNames[t.month - 1],
                   t.day, hour12, t.minute, t.second, t.micros / 1000, t.hour < 12 ? "am" : "pm", t.year);
}

}  // namespace

Trace readAsc(std::string_view bytes, std::string_view fileName) {
    Collector in(fileName);
    // Empty until a date is taken. A date line sets it; the trigger block's date is used only
    // while it is empty.
    std::optional<std::int64_t> start;
    int base = 16;
    bool relative = false, inBlock = false;
    // The time of the last kept frame, in microseconds. Relative stamps are added to it, and a
    // comment without a stamp takes it.
    std::int64_t last = 0;
    // A date as the start; out of range it is said and not taken.
    auto dateAt = [&](std::uint64_t number, std::string_view text, bool sayWhenUnread) {
        const auto date = parseAscDate(text);
        if (date && isInstant(*date)) {
            start = date;
            in.setStart(number, *date);
        } else if (date || sayWhenUnread) {
            // Reached by a date that reads but is out of range, and by an unreadable one if the
            // caller wants that said. The trigger block does not, so other text after its name
            // goes unreported.
            in.warn(number, "the date ", Quoted{trim(text)}, date ? " is " : " does not read", date ? outOfRange : "",
                    "; the line is left out");
        }
    };
    forEachLine(bytes, [&](std::uint64_t number, std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty()) return;
        const auto fields = fieldsOf(line);
        const std::string_view first = fields[0].text;
        auto bad = [&](const auto &...why) { in.warn(number, why..., "; the line is left out"); };
        if (line.starts_with("//")) {
            if (!inBlock) return;  // "// version 9.0.0" and the like
            std::string_view text = trim(line.substr(2));
            // Only the first word is split off: if it reads as a time, it is the comment's stamp
            // and is cut from the text.
            const auto comment = fieldsOf(text, 0, 1);
            std::int64_t time = last;
            if (!comment.empty()) {
                if (const auto stamp = parseDecimal(comment[0].text, 6)) {
                    const auto at = relative ? checkedSum(last, *stamp) : stamp;
                    if (!in.checkTime(number, at, comment[0].text)) return;
                    time = *at;
                    text = trim(text.substr(comment[0].text.size()));
                }
            }
            in.add(TraceComment{time, std::string(text)});
            return;
        }
        if (equalsIgnoringCase(first, "date")) {
            // A date that does not read leaves the start to the trigger block.
            start.reset();
            in.setStart(0, 0);
            dateAt(number, line.substr(first.size()), true);
            return;
        }
        if (equalsIgnoringCase(first, "base")) {
            // Only 'dec' selects decimal; another word means hex. The fourth word, as in 'base hex
            // timestamps absolute', says how stamps count.
            if (fields.size() >= 2) base = equalsIgnoringCase(fields[1].text, "dec") ? 10 : 16;
            if (fields.size() >= 4) relative = equalsIgnoringCase(fields[3].text, "relative");
            return;
        }
        // A search within the line, so 'no internal events logged' is passed over as well.
        if (line.find("internal events logged") != std::string_view::npos) return;
        if (equalsIgnoringCase(first, "begin") && fields.size() >= 2 &&
            equalsIgnoringCase(fields[1].text, "triggerblock")) {
            inBlock = true;
            if (!start && fields.size() > 2) dateAt(number, line.substr(fields[2].at), false);
            return;
        }
        if (equalsIgnoringCase(first, "end") && fields.size() >= 2 &&
            equalsIgnoringCase(fields[1].text, "triggerblock")) {
            inBlock = false;
            return;
        }
        const auto stamp = parseDecimal(first, 6);
        if (!stamp) return bad("not a line of an ASC file this reader knows");
        const auto time = relative ? checkedSum(last, *stamp) : stamp;
        // This line and the two kinds below have to be told apart before the frame check, which
        // would report them as malformed frames.
        if (fields.size() >= 2 && equalsIgnoringCase(trim(line.substr(fields[1].at)), "Start of measurement")) return;
        if (fields.size() >= 2 && equalsIgnoringCase(fields[1].text, "CANFD")) return bad("CAN FD frames are not kept");
        if (fields.size() >= 3 && equalsIgnoringCase(fields[2].text, "ErrorFrame"))
            return bad("an error frame is no CAN message");
        // Read only to recognise a frame line; the number is not kept.
        unsigned long long channel = 0;
        if (fields.size() < 5 || !parseNumber(fields[1].text, 255, &channel) ||
            (fields[3].text != "Rx" && fields[3].text != "Tx"))
            return bad("not a CAN frame 'TIME CHANNEL ID Rx|Tx d|r LENGTH DATA'");
        // Takes the optional itself, since a relative sum that overflows is empty. It has to come
        // before time is dereferenced.
        if (!in.checkTime(number, time, first)) return;
        TraceFrame frame;
        frame.time = *time;
        std::string_view idText = fields[2].text;
        // A trailing x marks an extended identifier, as in 18FF1234x. Fields split at blanks are
        // not empty, so back() has a character to read.
        if (idText.back() == 'x' || idText.back() == 'X') {
            frame.extended = true;
            idText.remove_suffix(1);
        }
        const auto id = parseUnsigned(idText, base, maxExtendedId);
        if (!id) return bad("identifier ", Quoted{fields[2].text}, " does not read");
        frame.id = *id;
        frame.direction = fields[3].text == "Tx" ? Direction::tx : Direction::rx;
        const std::string_view kind = fields[4].text;
        if (kind != "d" && kind != "r") return bad("frame kind ", Quoted{kind}, " is neither d nor r");
        frame.remote = kind == "r";
        // The length is read as hex whatever the base line says. A remote frame may leave it out
        // and then keeps this 0.
        std::optional<std::uint32_t> length = 0u;
        if (fields.size() > 5)
            length = parseUnsigned(fields[5].text, 16, 0xF);
        else if (!frame.remote)
            return bad("the data frame has no length");
        if (!length) return bad("length ", Quoted{fields[5].text}, " does not read");
        if (!in.checkLength(number, *length)) return;
        frame.length = static_cast<std::uint8_t>(*length);
        // Data bytes start at the seventh field and follow the file's base; a remote frame has
        // none to read.
        if (!frame.remote && !in.setData(number, &frame, fields, 6, base)) return;
        if (!in.checkId(number, frame)) return;
        last = frame.time;
        in.add(frame);
    });
    return in.fromStart();
}

// Writes the date in both places where readAsc looks for one. The trigger block has to be opened
// here, as readAsc skips comments outside it.
std::string ascHeader(std::int64_t start) {
    const std::string date = ascDate(start);
    return "date " + date + "\nbase hex  timestamps absolute\ninternal events logged\nBegin Triggerblock " + date +
           "\n";
}

// A received frame 0x123 with the data 11 22 at 1500000 gives '1.500000 1 123 Rx d 2 11 22',
// padded into columns. The channel is written as 1 throughout.
std::string ascFrame(const TraceFrame &frame, std::int64_t time) {
    const std::string ascId = printed(frame.extended ? "%Xx" : "%X", frame.id);
    // With length 0 this is a lone blank, which the return leaves out so that the line does not
    // end in one.
    const std::string data = frame.remote ? std::string() : " " + hexData(frame, " ");
    return printed("%11s 1  %-15s %-4s %c %u", decimalText(time, 6).c_str(), ascId.c_str(),
                   frame.direction == Direction::tx ? "Tx" : "Rx", frame.remote ? 'r' : 'd', frame.length) +
           (frame.length && !frame.remote ? data : "") + "\n";
}

// The stamp is written although reading does not need it: without it, a text that begins with a
// number would lose that number to the time.
std::string ascComment(std::int64_t time, const std::string &text) {
    return "// " + decimalText(time, 6) + " " + text + "\n";
}

// Spelt with another capital than the header's block; readAsc compares both without regard to
// case.
std::string ascFooter() { return "End TriggerBlock\n"; }

}  // namespace velk::trace::detail
