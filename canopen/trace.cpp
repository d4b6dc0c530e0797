/*
 * Turns recordings of CAN traffic in five formats into a Trace of frames and comments, and writes
 * such items back out in the same formats. Reading starts at readTrace, which hands the bytes to
 * one reader for the format; each reader parses piece by piece into its own Collector, which holds
 * the items, the start and the warnings. A faulty line or packet is left out with a warning and
 * the reading goes on. At the end the Collector gives the trace with item times counted from its
 * start, in microseconds. Writing goes through TraceWriter, which returns text to be joined in the
 * order header, frames and comments, footer, and keeps the latest time and the message count
 * between calls.
 */
#include "canopen/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "canopen/text.h"

namespace velk::canopen {
namespace {

// Times are whole microseconds in signed 64-bit numbers throughout; seconds, milliseconds and day
// counts are converted where they are read or written.
constexpr std::int64_t microsPerSecond = 1000000;
constexpr std::int64_t microsPerDay = 86400 * microsPerSecond;
// The days from 1899-12-30, where PCAN's (and OLE's) day count begins, to 1970-01-01.
constexpr std::int64_t oleDaysToUnixEpoch = 25569;
// The largest 11-bit and 29-bit identifiers. Having all their low bits set, they also serve as
// masks that strip the flag bits from an identifier word.
constexpr std::uint32_t maxStandardId = 0x7FF;
constexpr std::uint32_t maxExtendedId = 0x1FFFFFFF;

// SocketCAN's flags in the identifier word of a struct can_frame.
constexpr std::uint32_t canExtendedFlag = 0x80000000;
constexpr std::uint32_t canRemoteFlag = 0x40000000;
// Also tested on the identifiers of candump logs, which carry this bit in their eight hex digits
// for an error frame, as in 20000080.
constexpr std::uint32_t canErrorFlag = 0x20000000;
constexpr std::uint8_t canFdFrameFlag = 0x04;  // in the flags byte of a struct canfd_frame
constexpr std::uint16_t linkTypeSocketCan = 227;

// pcapng's blocks and options.
constexpr std::uint32_t sectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t interfaceDescriptionBlock = 1;
constexpr std::uint32_t simplePacketBlock = 3;
constexpr std::uint32_t interfaceStatisticsBlock = 5;
constexpr std::uint32_t enhancedPacketBlock = 6;
constexpr std::uint32_t byteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t optEndOfOpt = 0;
constexpr std::uint16_t optComment = 1;
// From here on a code has a meaning only inside its own kind of block: 2 is the name in an
// interface description but the flags in an enhanced packet.
constexpr std::uint16_t shbUserAppl = 4;
constexpr std::uint16_t ifName = 2;
constexpr std::uint16_t ifTsresol = 9;
constexpr std::uint16_t ifTsoffset = 14;
constexpr std::uint16_t epbFlags = 2;
constexpr std::uint32_t epbInbound = 1, epbOutbound = 2;  // epb_flags bits 0-1

const char *const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const weekdayNames[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01

// Division rounding down, where C++ rounds toward zero: floorDiv(-1, 7) is -1, not 0, and
// floorDiv(-7, 7) is -1 as well, since nothing remains. Dates before 1970 and the split into day
// and time of day rely on it. `b` must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The proleptic Gregorian calendar, counted in days from 1970-01-01 (the
// well-known era arithmetic: 400 years are 146097 days).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from 1 March, so January and February belong to the year before and a leap
    // day comes last in its year, where it shifts no month.
    year -= month <= 2;
    const std::int64_t era = floorDiv(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April
    // (155 / 5), 61 for May (308 / 5). The -3 becomes a huge unsigned number, but the sum wraps
    // round to the right month.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the count of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and
    // the day of the era 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// An instant taken apart as UTC. Month and day count from 1, and `micros` is the part below a
// whole second, 0 to 999999.
struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second, micros, weekday;  // weekday: index into weekdayNames
};

// The inverse of daysFromCivil, with the time of day added. The day is rounded down, so `rest` is
// not negative even before 1970: -1 gives day -1 and the last microsecond of 1969-12-31.
CivilTime civilFromMicros(std::int64_t micros) {
    const std::int64_t days = floorDiv(micros, microsPerDay);
    std::int64_t rest = micros - days * microsPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, whereas 146000 would give 400, a year the
    // era does not have.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    CivilTime t{};
    t.day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // `mp` counts months from March. 10 and 11 are January and February, which belong to the next
    // calendar year, hence the 1 added to the year below.
    t.month = mp < 10 ? mp + 3 : mp - 9;
    t.year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (t.month <= 2);
    t.hour = static_cast<unsigned>(rest / (3600 * microsPerSecond));
    rest %= 3600 * microsPerSecond;
    t.minute = static_cast<unsigned>(rest / (60 * microsPerSecond));
    rest %= 60 * microsPerSecond;
    t.second = static_cast<unsigned>(rest / microsPerSecond);
    t.micros = static_cast<unsigned>(rest % microsPerSecond);
    // The remainder of days by 7, from 0 to 6 for negative days too: for -1 it is 7 - 1 = 6, a
    // Wednesday, as 1969-12-31 was.
    t.weekday = static_cast<unsigned>(floorDiv(days, 7) * -7 + days);
    return t;
}

// Formats through a fixed buffer: a result beyond 255 bytes is cut there, and a failed conversion
// gives an empty string. snprintf returns the length the full text would have had, so it has to be
// limited before it is used as a size. Comment text, which may be long, is therefore appended by
// the caller and not passed in.
template <typename... Args>
std::string printed(const char *pattern, Args... args) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

// "12.345678" for microseconds, or "12.345" with `digits` 3.
std::string decimalText(std::int64_t value, int digits) {
    // The scale is 10^digits, so `digits` also sets the unit before the point: 12345 microseconds
    // with 3 digits is "12.345" milliseconds. The fraction is padded with zeros, 1005 giving
    // "1.005". The value must not be negative, or the remainder would bring its own minus sign
    // after the point.
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    return printed("%" PRId64 ".%0*" PRId64, value / scale, digits, value % scale);
}

// a + b; none where the sum does not fit, since a signed sum that
// overflows is undefined and a wrapped time would be played as a real one.
std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b) {
    // The limit is moved to the other side of the comparison so that the test cannot overflow
    // itself: INT64_MAX - b is in range for a positive b, INT64_MIN - b for the others.
    if (b > 0 ? a > INT64_MAX - b : a < INT64_MIN - b) return std::nullopt;
    return a + b;
}

// No value counts as no instant, so the result of checkedSum or of a parser can be passed in
// directly.
bool isInstant(std::optional<std::int64_t> micros) { return micros && *micros >= 0 && *micros <= maxTraceInstant; }

// A non-negative decimal number ("12", "12.5", ".5") times 10^digits,
// rounded to the nearest whole; INT64_MAX for one too large for that (no
// time anyway: the caller says so), none for anything else.
std::optional<std::int64_t> parseDecimal(std::string_view text, int digits) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    // The largest whole part that still fits after scaling, 9223372036854 for 6 digits. Checking
    // against it while the digits are read keeps both the building of `whole` and its scaling from
    // overflowing.
    const std::int64_t maxWhole = INT64_MAX / scale;
    std::int64_t whole = 0, fraction = 0;
    int fractionDigits = 0;
    bool anyDigit = false, point = false, roundUp = false, tooLarge = false;
    for (char c : text) {
        // A second point does not get in here; it falls through to the digit test and makes the
        // text no number.
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        anyDigit = true;
        if (!point) {
            // Means whole * 10 + digit > maxWhole, written without the product that could
            // overflow. The loop goes on after that, so that a stray character later in the text
            // still yields none and not a number too large.
            if (whole > (maxWhole - (c - '0')) / 10)
                tooLarge = true;
            else
                whole = whole * 10 + (c - '0');
        } else if (fractionDigits < digits) {
            fraction = fraction * 10 + (c - '0');
            ++fractionDigits;
        } else if (fractionDigits == digits) {
            // The first digit beyond the kept ones decides the rounding and the later ones are
            // merely checked to be digits: with 6 digits "0.1234565" gives 123457 and "0.12345649"
            // gives 123456.
            roundUp = c >= '5';
            ++fractionDigits;
        }
    }
    if (!anyDigit) return std::nullopt;
    if (tooLarge) return INT64_MAX;
    // A short fraction is filled up to the full scale: "12.5" with 6 digits has the fraction 5,
    // which becomes 500000, and the result is 12500000.
    for (int i = std::min(fractionDigits, digits); i < digits; ++i) fraction *= 10;
    // Rounding up may carry into the whole part, "0.9999999" with 6 digits giving 1000000, and
    // close to the limit the sum may no longer fit, which counts as too large.
    return checkedSum(whole * scale, fraction + (roundUp ? 1 : 0)).value_or(INT64_MAX);
}

std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max) {
    // The prefix is dropped only when something follows it, so "0x" alone fails at the 'x' below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Eight digits fill 32 bits exactly; with more, the shift below would push the leading ones
    // out unnoticed.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    if (value > max) return std::nullopt;
    return value;
}

// Decimal digits only: a leading 0 is no octal mark here.
std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base, std::uint32_t max) {
    // Base 16 allows a 0x prefix through parseHex; any other base is read as decimal. Ten decimal
    // digits fit the 64-bit value with room to spare, so the comparison with `max` sees the true
    // number.
    if (base == 16) return parseHex(text, max);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Fields split at spaces and tabs (or at `separator`), each with where it
// begins in the line. No line of a recording has more than `most` that
// matter: a line of a million fields costs no more than one of `most`.
struct Field {
    // A view into the line, so fields must not outlive the bytes they were split from.
    std::string_view text;
    // Lets a caller take the rest of the line from a field on, blanks included, as for dates and
    // event texts. With a separator it is the place before the field is trimmed.
    std::size_t at;
};
constexpr std::size_t maxFields = 64;
std::vector<Field> fieldsOf(std::string_view line, char separator = 0, std::size_t most = maxFields) {
    std::vector<Field> fields;
    std::size_t i = 0;
    if (separator != 0) {
        // With a separator, empty fields count: "a,,b" has three, and "a," ends in an empty one.
        // In that last case `from` equals the line's size, which substr accepts. An empty line
        // gives one empty field.
        for (std::size_t from = 0; fields.size() < most; from = i + 1) {
            i = line.find(separator, from);
            fields.push_back({trim(line.substr(from, i == std::string_view::npos ? i : i - from)), from});
            if (i == std::string_view::npos) break;
        }
        return fields;
    }
    // Here a run of blanks is one gap and no field is empty, so callers may look at the first or
    // last character of a field. Blanks at the end of the line leave i at `begin` and add nothing.
    while (i < line.size() && fields.size() < most) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > begin) fields.push_back({line.substr(begin, i - begin), begin});
    }
    return fields;
}

// Lines without their ends, whether CRLF, LF or CR; numbered from 1.
template <typename Each>
void forEachLine(std::string_view bytes, Each each) {
    // Empty lines are passed on and counted too, so that the numbers in warnings match those an
    // editor shows. A line end at the very end of the bytes does not begin another line.
    std::uint64_t number = 0;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find_first_of("\r\n");
        const std::string_view line = bytes.substr(0, end);
        each(++number, line);
        if (end == std::string_view::npos) break;
        // CR and LF together are one line end of two bytes. Taken one at a time they would yield
        // an extra empty line and double the numbering.
        bytes.remove_prefix(end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1));
    }
}

const char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::uint8_t *bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; i += 3) {
        // Three bytes form a group of 24 bits, with zeros for those past the end.
        const std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16 |
                                    (i + 1 < count ? bytes[i + 1] << 8 : 0) | (i + 2 < count ? bytes[i + 2] : 0);
        // Of the count - i bytes left, n of them need n + 1 digits and the rest of the four places
        // is '='. The single byte FF gives the group FF0000, the digits 63 and 48, and so "/w==".
        for (std::size_t k = 0; k < 4; ++k) text += k <= count - i ? base64Digits[group >> (18 - 6 * k) & 0x3F] : '=';
    }
    return text;
}

// Gathers six bits a digit and gives out a byte as soon as eight are there. Reading ends at the
// first '='; missing padding is accepted and leftover bits are dropped.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const char *digit = std::strchr(base64Digits, c);
        // strchr also finds the terminating zero of the digits, so a zero byte in the text has to
        // be refused on its own.
        if (c == '\0' || digit == nullptr) return std::nullopt;
        group = group << 6 | static_cast<std::uint32_t>(digit - base64Digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already given out stay in the upper part of `group`; the cast to a byte cuts
            // them off.
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
        }
    }
    return bytes;
}

// ---- Reading ------------------------------------------------------------------

// What a warning quotes of the input: enough to find it by, not a line of
// megabytes. Clipped as it is, Quoted in quotes.
constexpr std::size_t maxShown = 48;
struct Clipped {
    std::string_view text;
};
struct Quoted {
    std::string_view text;
};
void append(std::string *out, std::string_view text) { *out += text; }
void append(std::string *out, Clipped part) {
    if (part.text.size() <= maxShown) {
        *out += part.text;
        return;
    }
    // Not inside a UTF-8 character: "Mär" stays readable.
    std::size_t end = maxShown;
    while (end > 0 && (static_cast<unsigned char>(part.text[end]) & 0xC0) == 0x80) --end;
    *out += part.text.substr(0, end);
    *out += "...";
}
void append(std::string *out, Quoted part) {
    *out += '\'';
    append(out, Clipped{part.text});
    *out += '\'';
}

// Worded to complete a sentence: the warnings put "is" or "at times" in front of it.
constexpr const char outOfRange[] = "not within the years 1970 to 2262 that a recording's times may span";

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
        // Remembering the latest time here lets fromStart check the whole recording with one sum.
        latest_ = std::max(latest_, std::visit([](const auto &i) { return i.time; }, item));
        trace_.items.push_back(std::move(item));
    }
    // A frame's data from text bytes; false (with a warning) when one does
    // not read.
    bool setData(std::uint64_t line, TraceFrame *frame, const std::vector<Field> &fields, std::size_t first, int base) {
        // Call checkLength first, since the loop below writes `length` bytes into the frame's
        // data. The test also covers a line that ends before field `first`; fields after the data
        // are ignored.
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
        // Takes the wide type so that a parsed size is judged before it is narrowed to the frame's
        // byte, where 256 would become 0.
        if (length <= 8) return true;
        warn(line, "length ", std::to_string(length), " is more than a CAN frame carries; the line is left out");
        return false;
    }
    bool checkId(std::uint64_t line, const TraceFrame &frame) {
        // `extended` must be set before this is called, because it picks the limit. A standard
        // frame with identifier 0x800 is refused, not turned into an extended one.
        if (frame.id <= (frame.extended ? maxExtendedId : maxStandardId)) return true;
        warn(line,
             printed("identifier 0x%X does not fit %d bits; the line is left out", frame.id, frame.extended ? 29 : 11));
        return false;
    }
    // Whether `time` from the start (none: a sum that did not fit) is an
    // instant a recording may hold; a warning quoting `text` when not.
    bool checkTime(std::uint64_t line, std::optional<std::int64_t> time, std::string_view text) {
        // It is the instant, start plus time, that must lie in the range, not the time alone.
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
        // `any` makes the first item set the start, whatever value was there before. The smallest
        // time is searched for because lines need not be in order of time.
        bool any = false;
        for (const auto &item : trace_.items) {
            const std::int64_t time = std::visit([](const auto &i) { return i.time; }, item);
            if (!any || time < trace_.start) trace_.start = time;
            any = true;
        }
        // Needs a second pass, as the smallest instant is known only after the first. The items
        // keep the order of the file.
        for (auto &item : trace_.items) std::visit([&](auto &i) { i.time -= trace_.start; }, item);
        return finish();
    }
    Trace fromStart() {
        // Both readers that end here produce times of zero or more from a start that is an instant
        // itself, so if the latest item fits, the others do too and the scan is not needed.
        if (!isInstant(checkedSum(trace_.start, latest_))) {
            const auto beyond = std::remove_if(trace_.items.begin(), trace_.items.end(), [&](const TraceItem &item) {
                return !isInstant(checkedSum(trace_.start, std::visit([](const auto &i) { return i.time; }, item)));
            });
            const auto count = static_cast<std::size_t>(trace_.items.end() - beyond);
            trace_.items.erase(beyond, trace_.items.end());
            // Reported at the line that stated the start, since that line and not the items' own
            // put them out of range.
            warn(startLine_, std::to_string(count), count == 1 ? " item" : " items",
                 " from this start would be at times ", outOfRange, "; left out");
        }
        return finish();
    }

private:
    Trace finish() {
        // The log has to be finished while trace_ is still in place, since it writes into it. The
        // explicit move is needed because a member is not moved by a plain return; afterwards the
        // Collector has nothing left to give.
        log_.finish(fileName_);
        return std::move(trace_);
    }

    std::string fileName_;
    // Must stay declared before log_: members are built in this order, and the log is given
    // trace_.warnings.
    Trace trace_;
    WarningLog log_;
    std::int64_t latest_ = 0;  // the latest item's time
    std::uint64_t startLine_ = 0;
};

// (1700000000.123456) can0 181#0102030405060708 [R|T]
Trace readLog(std::string_view bytes, std::string_view fileName) {
    // Each line is parsed into a frame of its own and added as the last step, so a fault found
    // anywhere leaves nothing half read behind. Times are instants here, and fromInstants makes
    // them relative.
    Collector in(fileName);
    forEachLine(bytes, [&](std::uint64_t number, std::string_view line) {
        const auto fields = fieldsOf(line);
        if (fields.empty()) return;
        auto bad = [&](const auto &...why) { in.warn(number, why..., "; the line is left out"); };
        const std::string_view stamp = fields[0].text;
        // The size test keeps the length from wrapping round for a stamp of one character, and
        // refuses "()".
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
        // The number of digits tells the kinds apart, not the value: 123 is a standard identifier,
        // 00000123 an extended one with the same number.
        frame.extended = idText.size() > 3;
        const auto id = parseHex(idText, UINT32_MAX);
        if (!id) return bad("identifier ", Quoted{idText}, " is not hex");
        if (frame.extended && (*id & canErrorFlag)) return bad("an error frame is no CAN message");
        // Drops the flag bits above the 29 of an identifier. The error flag had to be tested
        // before this.
        frame.id = *id & maxExtendedId;
        std::string_view data = frameText.substr(hash + 1);
        // candump separates the data of a CAN FD frame with "##", so the second '#' is found at
        // the front of the data.
        if (!data.empty() && data.front() == '#') return bad("CAN FD frames are not kept");
        if (!data.empty() && (data.front() == 'R' || data.front() == 'r')) {
            frame.remote = true;
            // "R" alone asks for 0 bytes, "R8" for 8. The length is kept although a remote frame
            // carries no data.
            unsigned long long asked = 0;
            if (data.size() > 1 && !parseNumber(data.substr(1), 8, &asked))
                return bad("remote frame length ", Quoted{data.substr(1)}, " is not 0..8");
            frame.length = static_cast<std::uint8_t>(asked);
        } else {
            std::vector<std::uint8_t> parsed;
            if (!parseHexBytes(data, &parsed)) return bad("data ", Quoted{data}, " is not hex bytes");
            // Must come before the copy, which puts as many bytes into the frame's data as were
            // parsed.
            if (!in.checkLength(number, parsed.size())) return;
            frame.length = static_cast<std::uint8_t>(parsed.size());
            std::copy(parsed.begin(), parsed.end(), frame.data.begin());
        }
        if (fields.size() == 4) {
            const std::string_view mark = fields[3].text;
            if (mark != "R" && mark != "T" && mark != "r" && mark != "t")
                return bad(Quoted{mark}, " after the frame is neither R nor T");
            // Without a mark in the fourth field the frame keeps the direction a new TraceFrame
            // has.
            frame.direction = mark == "T" || mark == "t" ? Direction::tx : Direction::rx;
        }
        if (!in.checkId(number, frame)) return;
        in.add(frame);
    });
    return in.fromInstants();
}

std::optional<unsigned> monthNumber(std::string_view name) {
    // Vector's tools write the month in the language of the machine; these
    // are the English and the German names that differ.
    static const std::pair<const char *, unsigned> german[] = {
        {"Mär", 3}, {"Mrz", 3}, {"Mai", 5}, {"Okt", 10}, {"Dez", 12}};
    // English names are tried first; most months are spelled alike in both languages, so the
    // second table holds just the others. The result counts from 1.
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
    // Nineteen digits cannot overflow the 64-bit number, so `max` is compared with the true value.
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

// The weekday in the first field is not looked at. The result may lie outside the instants a
// recording can hold; the caller checks that.
std::optional<std::int64_t> parseAscDate(std::string_view text) {
    const auto fields = fieldsOf(text);
    if (fields.size() < 5) return std::nullopt;
    const auto month = monthNumber(fields[1].text);
    unsigned long long day = 0, year = 0, hour = 0, minute = 0;
    std::size_t next = 4;
    std::string_view meridiem;
    // Six fields mean that the fifth is am or pm and the year comes sixth; with five, the year is
    // the fifth and the clock has 24 hours.
    if (fields.size() >= 6) meridiem = fields[4].text, next = 5;
    const std::string_view clock = fields[3].text;
    const auto parts = fieldsOf(clock, ':');
    if (!month || !parseDecimalDigits(fields[2].text, 31, &day) ||
        !parseDecimalDigits(fields[next].text, 9999, &year) || parts.size() != 3 ||
        !parseDecimalDigits(parts[0].text, 23, &hour) || !parseDecimalDigits(parts[1].text, 59, &minute))
        return std::nullopt;
    const auto seconds = parseDecimal(parts[2].text, 6);
    // The limit is 61 and not 60, so that a leap second reads; 60 seconds run on into the next
    // minute in the sum below.
    if (!seconds || *seconds >= 61 * microsPerSecond) return std::nullopt;
    if (!meridiem.empty()) {
        // With am or pm the hours run from 1 to 12, and 12 comes before 1: 12 am becomes 0, 12 pm
        // stays 12, and 1 pm becomes 13.
        if (hour < 1 || hour > 12) return std::nullopt;
        if (equalsIgnoringCase(meridiem, "am"))
            hour %= 12;
        else if (equalsIgnoringCase(meridiem, "pm"))
            hour = hour % 12 + 12;
        else
            return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(static_cast<std::int64_t>(year), *month, static_cast<unsigned>(day));
    return (days * 86400 + static_cast<std::int64_t>(hour * 3600 + minute * 60)) * microsPerSecond + *seconds;
}

// Writes what parseAscDate reads, in English and with 12-hour clock: hour 0 is "12 ... am", hour
// 13 is "01 ... pm". Anything below a millisecond is cut off, so the instant passed in should be a
// whole one.
std::string ascDate(std::int64_t micros) {
    const CivilTime t = civilFromMicros(micros);
    const unsigned hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return printed("%s %s %02u %02u:%02u:%02u.%03u %s %" PRId64, weekdayNames[t.weekday], monthNames[t.month - 1],
                   t.day, hour12, t.minute, t.second, t.micros / 1000, t.hour < 12 ? "am" : "pm", t.year);
}

Trace readAsc(std::string_view bytes, std::string_view fileName) {
    // The header lines set the state declared here and the later lines are read by it: the number
    // base, whether stamps count from the start or from the line before, and whether the trigger
    // block has begun.
    Collector in(fileName);
    std::optional<std::int64_t> start;
    int base = 16;
    bool relative = false, inBlock = false;
    // The time of the last frame kept. Relative stamps are added to it, and a comment without a
    // stamp is placed at it.
    std::int64_t last = 0;
    // A date as the start; out of range it is said and not taken.
    auto dateAt = [&](std::uint64_t number, std::string_view text, bool sayWhenUnread) {
        // A date that reads but is out of range is warned about in either case. One that does not
        // read is warned about only for a "date" line; the trigger block's is tried quietly.
        const auto date = parseAscDate(text);
        if (date && isInstant(*date)) {
            start = date;
            in.setStart(number, *date);
        } else if (date || sayWhenUnread) {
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
            // Just the first word is wanted, so the split stops after one field however long the
            // comment is.
            const auto comment = fieldsOf(text, 0, 1);
            std::int64_t time = last;
            if (!comment.empty()) {
                // A comment that begins with a number has that number taken as its time, which is
                // how TraceWriter::comment writes it. Any other comment keeps its full text.
                if (const auto stamp = parseDecimal(comment[0].text, 6)) {
                    const auto at = relative ? checkedSum(last, *stamp) : stamp;
                    if (!in.checkTime(number, at, comment[0].text)) return;
                    time = *at;
                    // `text` was trimmed, so the stamp stands at its very beginning and can be cut
                    // off by its length.
                    text = trim(text.substr(comment[0].text.size()));
                }
            }
            in.add(TraceComment{time, std::string(text)});
            return;
        }
        if (equalsIgnoringCase(first, "date")) {
            // A date that does not read leaves the start to the trigger block.
            start.reset();
            // Takes the earlier start back from the Collector as well; otherwise later lines would
            // still be checked against a date that no longer counts.
            in.setStart(0, 0);
            dateAt(number, line.substr(first.size()), true);
            return;
        }
        if (equalsIgnoringCase(first, "base")) {
            // For "base hex  timestamps absolute" the fields are numbered 0 to 3, the double blank
            // being one gap. Any word but "dec" leaves hex, any but "relative" leaves absolute.
            if (fields.size() >= 2) base = equalsIgnoringCase(fields[1].text, "dec") ? 10 : 16;
            if (fields.size() >= 4) relative = equalsIgnoringCase(fields[3].text, "relative");
            return;
        }
        if (line.find("internal events logged") != std::string_view::npos) return;
        if (equalsIgnoringCase(first, "begin") && fields.size() >= 2 &&
            equalsIgnoringCase(fields[1].text, "triggerblock")) {
            inBlock = true;
            // The rest of the line from the third field on is a date. It counts only when no
            // "date" line has given a start.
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
        if (fields.size() >= 2 && equalsIgnoringCase(trim(line.substr(fields[1].at)), "Start of measurement")) return;
        if (fields.size() >= 2 && equalsIgnoringCase(fields[1].text, "CANFD")) return bad("CAN FD frames are not kept");
        if (fields.size() >= 3 && equalsIgnoringCase(fields[2].text, "ErrorFrame"))
            return bad("an error frame is no CAN message");
        unsigned long long channel = 0;
        // The channel is read merely to recognise a frame line; its number is not kept.
        if (fields.size() < 5 || !parseNumber(fields[1].text, 255, &channel) ||
            (fields[3].text != "Rx" && fields[3].text != "Tx"))
            return bad("not a CAN frame 'TIME CHANNEL ID Rx|Tx d|r LENGTH DATA'");
        if (!in.checkTime(number, time, first)) return;
        TraceFrame frame;
        frame.time = *time;
        std::string_view idText = fields[2].text;
        // A trailing x marks an extended identifier. It is no digit in either base, so it can be
        // cut off without doubt. White space fields are not empty, so back() has a character to
        // return.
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
        std::optional<std::uint32_t> length = 0u;
        if (fields.size() > 5)
            length = parseUnsigned(fields[5].text, 16, 0xF);
        else if (!frame.remote)
            return bad("the data frame has no length");
        if (!length) return bad("length ", Quoted{fields[5].text}, " does not read");
        if (!in.checkLength(number, *length)) return;
        frame.length = static_cast<std::uint8_t>(*length);
        // Data bytes follow the base of the file, unlike the length: with "base dec" the text 16
        // is the byte 0x10.
        if (!frame.remote && !in.setData(number, &frame, fields, 6, base)) return;
        if (!in.checkId(number, frame)) return;
        // Set after the last check, so that a refused frame line does not move the point relative
        // stamps count from.
        last = frame.time;
        in.add(frame);
    });
    return in.fromStart();
}

// PCAN's day count, days since 1899-12-30 with the time of day as the
// fraction, to microseconds since 1970 to the millisecond: the header's ten
// decimals resolve 8.64 µs, and a start we wrote is a whole millisecond.
std::optional<std::int64_t> parseOleDate(std::string_view text) {
    // Ten decimals give units of 10^-10 day. A text too large comes back as INT64_MAX, which is
    // 922337203 whole days and is caught by the limit below.
    const auto days = parseDecimal(text, 10);
    if (!days) return std::nullopt;
    const std::int64_t scale = 10000000000;
    // A count beyond the days a recording may span stays beyond them, without overflow.
    const std::int64_t wholeDays = std::min(*days / scale - oleDaysToUnixEpoch, maxTraceInstant / microsPerDay + 1);
    const long double fraction = static_cast<long double>(*days % scale) / scale;
    // Rounds to the nearest millisecond: 10:13:20 is written as .4259259259, which is 36799999.998
    // ms and becomes 36800000. Cutting off would lose a millisecond. A fraction that rounds to
    // 86400000 simply carries into the next day.
    const auto millis = static_cast<std::int64_t>(fraction * 86400000.0L + 0.5L);
    return wholeDays * microsPerDay + millis * 1000;
}

Trace readTrc(std::string_view bytes, std::string_view fileName) {
    Collector in(fileName);
    // A view into `bytes`, so it stays valid from the line that sets it to the check after the
    // last line.
    std::string_view version;
    // PCAN-View 2.x writes the order of its columns; this is its default.
    std::string columns = "NOTBIdRLD";
    bool inHeader = true;
    std::int64_t last = 0;
    forEachLine(bytes, [&](std::uint64_t number, std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty()) return;
        auto bad = [&](const auto &...why) { in.warn(number, why..., "; the line is left out"); };
        if (line.front() == ';') {
            const std::string_view remark = line.substr(1);
            if (remark.starts_with("$")) {
                const std::size_t equals = remark.find('=');
                // A remark without '=' gets an empty key, which matches none of the names below.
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
                    // One letter for each column, so that a letter's position in `columns` is the
                    // number of its field. An empty name becomes '?' to keep the later letters in
                    // their places.
                    for (const auto &c : fieldsOf(value, ',')) columns += c.text.empty() ? '?' : c.text[0];
                }
                return;
            }
            // The ruler under the column names ends PCAN-View's header.
            if (remark.starts_with("---+")) {
                inHeader = false;
                return;
            }
            // Remarks of the header are form, not content; those after it are kept as comments at
            // the time of the last entry.
            if (inHeader) return;
            in.add(TraceComment{last, std::string(trim(remark))});
            return;
        }
        // The first entry ends the header too, for a file without the ruler.
        inHeader = false;
        const auto fields = fieldsOf(line);
        TraceFrame frame;
        std::size_t dataAt = 0;
        std::string_view idText, lengthText, type = "DT";
        // The ')' after the message number marks the older layout. It is judged line by line and
        // not by the stated version.
        if (fields[0].text.back() == ')') {
            // Versions 1.x: "N) OFFSET [TYPE] ID LENGTH DATA|RTR".
            if (fields.size() < 4) return bad("not a PCAN trace line 'N) OFFSET [Rx|Tx] ID LENGTH DATA'");
            // Field 2 is the direction where there is one, and otherwise already the identifier;
            // `at` ends up on the identifier.
            std::size_t at = 2;
            if (fields[2].text == "Rx" || fields[2].text == "Tx") {
                frame.direction = fields[2].text == "Tx" ? Direction::tx : Direction::rx;
                ++at;
            } else if (version >= "1.1") {
                return bad("a PCAN ", Quoted{fields[2].text}, " entry is no CAN frame");
            }
            if (fields.size() < at + 2) return bad("not a PCAN trace line 'N) OFFSET [Rx|Tx] ID LENGTH DATA'");
            idText = fields[at].text;
            lengthText = fields[at + 1].text;
            dataAt = at + 2;
            if (fields.size() > dataAt && fields[dataAt].text == "RTR") type = "RR";
            if (idText == "FFFFFFFF") return bad("a PCAN error warning is no CAN frame");
        } else {
            auto column = [&](char name) -> std::optional<std::size_t> {
                // None both for a column the file does not have and for one this line is too short
                // to reach.
                const std::size_t at = columns.find(name);
                if (at == std::string::npos || at >= fields.size()) return std::nullopt;
                return at;
            };
            const auto typeAt = column('T');
            // Without a type column every entry is taken for a data frame, the preset "DT".
            if (typeAt) type = fields[*typeAt].text;
            if (type == "EV") {
                // An event: its text begins after the bus number.
                const auto after = column('B');
                const auto offset = column('O');
                const auto time = offset ? parseDecimal(fields[*offset].text, 3) : std::nullopt;
                if (!after || !time) return bad("an event line without its offset or bus");
                if (!in.checkTime(number, time, fields[*offset].text)) return;
                // The text may contain blanks, so it is taken from the line by position, from the
                // end of the bus number on, and not put together from fields.
                const std::size_t textAt = fields[*after].at + fields[*after].text.size();
                last = *time;
                in.add(TraceComment{*time, std::string(trim(line.substr(textAt)))});
                return;
            }
            if (type == "FD" || type == "FB" || type == "FE" || type == "BI") return bad("CAN FD frames are not kept");
            if (type != "DT" && type != "RR") return bad("a PCAN ", Quoted{type}, " entry is no CAN frame");
            const auto idAt = column('I');
            // Either letter can give the length; 'L' wins when both are there.
            const auto lengthAt = column('L') ? column('L') : column('l');
            if (!idAt || !lengthAt) return bad("not a PCAN trace line of the columns ", columns);
            idText = fields[*idAt].text;
            lengthText = fields[*lengthAt].text;
            if (const auto d = column('d')) frame.direction = fields[*d].text == "Tx" ? Direction::tx : Direction::rx;
            // Without data fields this points past the last one: setData then accepts a length of
            // 0 and refuses any other.
            dataAt = column('D').value_or(fields.size());
        }
        // Without an 'O' column find gives npos, which the comparison with the number of fields
        // below turns into an unread offset.
        const std::size_t offsetAt = fields[0].text.back() == ')' ? 1 : columns.find('O');
        // Offsets are in milliseconds, so three decimals make whole microseconds: "12.345" is
        // 12345.
        const auto time = offsetAt < fields.size() ? parseDecimal(fields[offsetAt].text, 3) : std::nullopt;
        if (!time) return bad("the time offset does not read");
        if (!in.checkTime(number, time, fields[offsetAt].text)) return;
        frame.time = *time;
        // This format writes standard identifiers with four digits and extended ones with eight,
        // so the limit is 4 and not the 3 of candump logs.
        frame.extended = idText.size() > 4;
        const auto id = parseHex(idText, maxExtendedId);
        if (!id) return bad("identifier ", Quoted{idText}, " is not hex");
        frame.id = *id;
        unsigned long long length = 0;
        if (!parseNumber(lengthText, 15, &length)) return bad("length ", Quoted{lengthText}, " is no number");
        if (!in.checkLength(number, length)) return;
        frame.length = static_cast<std::uint8_t>(length);
        frame.remote = type == "RR";
        if (!frame.remote && !in.setData(number, &frame, fields, dataAt, 16)) return;
        if (!in.checkId(number, frame)) return;
        last = frame.time;
        in.add(frame);
    });
    if (!version.empty() && version[0] != '1' && version[0] != '2')
        in.warn(0, "file version ", Clipped{version}, " is not one this reader knows; read as 2.1");
    return in.fromStart();
}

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
        // Six commas give exactly seven fields, so the fixed indexes below are in range even when
        // the last ones are empty.
        const auto fields = fieldsOf(line, ',');
        TraceFrame frame;
        const auto time = parseDecimal(fields[0].text, 6);
        if (!time) return bad("timestamp ", Quoted{fields[0].text}, " is no number of seconds");
        if (!in.checkTime(number, time, fields[0].text)) return;
        frame.time = *time;
        const auto id = parseHex(fields[1].text, maxExtendedId);
        if (!id) return bad("arbitration_id ", Quoted{fields[1].text}, " is not hex");
        frame.id = *id;
        // Only "1" sets a flag; an empty field or any other text leaves it clear.
        auto flag = [&](const Field &f) { return f.text == "1"; };
        if (flag(fields[4])) return bad("an error frame is no CAN message");
        frame.extended = flag(fields[2]);
        frame.remote = flag(fields[3]);
        unsigned long long length = 0;
        if (!parseNumber(fields[5].text, 15, &length)) return bad("dlc ", Quoted{fields[5].text}, " is no number");
        if (!in.checkLength(number, length)) return;
        frame.length = static_cast<std::uint8_t>(length);
        const auto data = unbase64(fields[6].text);
        if (!data) return bad("data ", Quoted{fields[6].text}, " is not base64");
        if (!frame.remote) {
            // `length` is at most 8 by now, so equal sizes also make sure that the copy below
            // fits. A remote frame's data column must be base64 too, but its content is ignored.
            if (data->size() != length)
                return bad("data holds ", std::to_string(data->size()), " bytes, dlc says ", std::to_string(length));
            std::copy(data->begin(), data->end(), frame.data.begin());
        }
        if (!in.checkId(number, frame)) return;
        in.add(frame);
    });
    return in.fromInstants();
}

// ---- pcapng ---------------------------------------------------------------------

void put16(std::string *out, std::uint16_t v) {
    // Low byte first: what is written here is little-endian on any machine.
    out->push_back(static_cast<char>(v));
    out->push_back(static_cast<char>(v >> 8));
}
void put32(std::string *out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void putOption(std::string *out, std::uint16_t code, std::string_view value) {
    put16(out, code);
    // The length given is that of the value without its padding. It has 16 bits, so a value must
    // not exceed 65535 bytes.
    put16(out, static_cast<std::uint16_t>(value.size()));
    out->append(value);
    // Fills up to a multiple of four; the outer remainder turns 4 into 0 for a value that already
    // fits. "velkcan" has 7 bytes and gets one zero.
    out->append((4 - value.size() % 4) % 4, '\0');
}
// A block of `type` around `body` (options included; the end of options added).
std::string block(std::uint32_t type, std::string body, bool options) {
    // The end of the options is code 0 with length 0, so one 32-bit zero writes both.
    if (options) put32(&body, optEndOfOpt);
    std::string out;
    // The 12 bytes are the type and the two copies of the length; the second copy at the end lets
    // readers walk backwards. `body` must already be a multiple of four long, which putOption
    // preserves.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    put32(&out, type);
    put32(&out, length);
    out += body;
    put32(&out, length);
    return out;
}
void putTimestamp(std::string *out, std::int64_t micros) {
    const auto ticks = static_cast<std::uint64_t>(micros);
    // The high half goes first even in a little-endian file, as pcapng lays timestamps out;
    // PcapngReader::micros reads them the same way.
    put32(out, static_cast<std::uint32_t>(ticks >> 32));
    put32(out, static_cast<std::uint32_t>(ticks));
}

// A pcapng file's blocks in either byte order.
class PcapngReader {
public:
    PcapngReader(std::string_view bytes, std::string_view fileName) : bytes_(bytes), in_(fileName) {}

    Trace read() {
        std::size_t at = 0;
        while (at < bytes_.size()) {
            // Twelve bytes are the least a block can have, and this test also covers the reads at
            // `at` + 4 and `at` + 8 below.
            if (bytes_.size() - at < 12) {
                warn(at, "the file ends inside a block");
                break;
            }
            // The section header's type reads the same from either end, so it is recognised before
            // the byte order of its section is known.
            std::uint32_t type = u32(at);
            if (type == sectionHeaderBlock) {
                const std::uint32_t magic = u32(at + 8);
                if (magic != byteOrderMagic && swap32(magic) != byteOrderMagic) {
                    warn(at, "the section header has no byte-order magic");
                    break;
                }
                swapped_ = magic != byteOrderMagic;
                // Interfaces are numbered afresh in each section, so the old ones must not be
                // found by the new numbers.
                interfaces_.clear();
            } else if (at == 0) {
                warn(at, "not a pcapng file: it does not begin with a section header");
                break;
            }
            const std::uint32_t length = u32(at + 4);
            // The order counts: the trailing length is read only once the block is known to lie
            // within the file. Refusing lengths below 12 also guarantees that `at` moves on.
            if (length < 12 || length % 4 != 0 || length > bytes_.size() - at || u32(at + length - 4) != length) {
                warn(at,
                     "a block of length " + std::to_string(length) + " does not fit the file; the rest is left out");
                break;
            }
            body(type, at, bytes_.substr(at + 8, length - 12));
            at += length;
        }
        return in_.fromInstants();
    }

private:
    struct Interface {
        std::uint16_t linkType = 0;
        // One tick a microsecond holds when the description has no resolution option.
        long double ticksPerMicro = 1;
        std::int64_t offsetSeconds = 0;
        bool linkTypeWarned = false;
    };

    static std::uint32_t swap32(std::uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }
    std::uint32_t u32(std::size_t at) const { return u32(bytes_, at); }
    std::uint32_t u32(std::string_view b, std::size_t at) const {
        // The caller must make sure that four bytes are there. Unsigned bytes avoid sign
        // extension, and the top one is widened before its shift, which could otherwise overflow
        // an int.
        const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
        const std::uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        return swapped_ ? swap32(v) : v;
    }
    std::uint16_t u16(std::string_view b, std::size_t at) const {
        const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
        return static_cast<std::uint16_t>(swapped_ ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    }
    template <typename... Parts>
    void warn(std::size_t at, const Parts &...parts) {
        // A binary file has no lines, so the text states the byte offset of the block and the line
        // is 0.
        in_.warn(0, "byte ", std::to_string(at), ": ", parts...);
    }

    // The options from `from` on, code and value each.
    template <typename Each>
    void options(std::string_view body, std::size_t from, Each each) {
        while (from + 4 <= body.size()) {
            const std::uint16_t code = u16(body, from), length = u16(body, from + 2);
            // The declared length is checked before the value is taken, so a damaged option ends
            // the list and is not read past the block.
            if (code == optEndOfOpt || from + 4 + length > body.size()) return;
            each(code, body.substr(from + 4, length));
            // The next option begins at a multiple of four: a value of 5 bytes takes 8. This may
            // step beyond the body, which the loop's condition catches.
            from += 4 + (length + 3u) / 4u * 4u;
        }
    }

    // The instant of the timestamp at `at`; none where it is no instant a
    // recording may hold. The ticks are checked as a float before they
    // become an integer, the offset before it is scaled.
    std::optional<std::int64_t> micros(const Interface &i, std::string_view body, std::size_t at) const {
        const std::uint64_t ticks = static_cast<std::uint64_t>(u32(body, at)) << 32 | u32(body, at + 4);
        // The half added makes the later cut to an integer round to the nearest: 1500 ticks of a
        // nanosecond clock are 1.5, plus 0.5, so 2 microseconds.
        const long double fromTicks = static_cast<long double>(ticks) / i.ticksPerMicro + 0.5L;
        constexpr std::int64_t maxOffset = maxTraceInstant / microsPerSecond;
        if (!(fromTicks < static_cast<long double>(maxTraceInstant) + 1) || i.offsetSeconds < -maxOffset ||
            i.offsetSeconds > maxOffset)
            return std::nullopt;
        const std::int64_t instant = static_cast<std::int64_t>(fromTicks) + i.offsetSeconds * microsPerSecond;
        if (!isInstant(instant)) return std::nullopt;
        return instant;
    }

    void body(std::uint32_t type, std::size_t at, std::string_view body) {
        switch (type) {
        case interfaceDescriptionBlock: {
            if (body.size() < 8) return warn(at, "an interface description too short");
            Interface i;
            i.linkType = u16(body, 0);
            options(body, 8, [&](std::uint16_t code, std::string_view value) {
                if (code == ifTsresol && value.size() == 1) {
                    const auto r = static_cast<unsigned char>(value[0]);
                    long double perSecond = 1;
                    // The top bit selects powers of 2 instead of 10, the other bits are the
                    // exponent: 6 gives 1 tick a microsecond, 9 gives 1000, and 0x8A gives 1024
                    // ticks a second.
                    for (unsigned k = 0; k < (r & 0x7Fu); ++k) perSecond *= (r & 0x80) ? 2 : 10;
                    i.ticksPerMicro = perSecond / microsPerSecond;
                }
                if (code == ifTsoffset && value.size() == 8) {
                    // A 64-bit value in the file's byte order.
                    const std::uint64_t high = u32(value, swapped_ ? 0 : 4), low = u32(value, swapped_ ? 4 : 0);
                    i.offsetSeconds = static_cast<std::int64_t>(high << 32 | low);
                }
            });
            // Packets name their interface by its place in this list, the order of the
            // descriptions in the section.
            interfaces_.push_back(i);
            return;
        }
        case enhancedPacketBlock: return packet(at, body);
        case interfaceStatisticsBlock: {
            if (body.size() < 12 || u32(body, 0) >= interfaces_.size()) return;
            const auto time = micros(interfaces_[u32(body, 0)], body, 4);
            if (!time) return warn(at, "the statistics' time is ", outOfRange, "; their comments are left out");
            // TraceWriter::comment stores comments in such blocks, since they have a time but need
            // no packet.
            options(body, 12, [&](std::uint16_t code, std::string_view value) {
                if (code == optComment) in_.add(TraceComment{*time, std::string(value)});
            });
            return;
        }
        case simplePacketBlock: return warn(at, "a simple packet block has no time; it is left out");
        default: return;  // name resolution, decryption secrets, custom blocks: nothing of the bus
        }
    }

    void packet(std::size_t at, std::string_view body) {
        // The fixed part: interface at 0, timestamp at 4, captured length at 12, original length
        // at 16. The packet begins at 20.
        if (body.size() < 20) return warn(at, "an enhanced packet block too short");
        const std::uint32_t interface = u32(body, 0);
        if (interface >= interfaces_.size()) return warn(at, "a packet of an interface not described");
        Interface &i = interfaces_[interface];
        if (i.linkType != linkTypeSocketCan) {
            if (!i.linkTypeWarned)
                warn(at, "interface ", std::to_string(interface), " has link type ", std::to_string(i.linkType),
                     ", not SocketCAN; its packets are left out");
            i.linkTypeWarned = true;
            return;
        }
        const std::uint32_t captured = u32(body, 12);
        // The subtraction cannot wrap round after the size test above. Once this holds, rounding
        // the length up for the options cannot overflow either.
        if (captured > body.size() - 20) return warn(at, "the packet is longer than its block");
        const std::string_view data = body.substr(20, captured);
        const std::size_t optionsAt = 20 + (captured + 3u) / 4u * 4u;
        const auto time = micros(i, body, 4);
        if (!time) return warn(at, "the packet's time is ", outOfRange, "; it is left out");
        TraceFrame frame;
        frame.time = *time;
        std::vector<std::string> comments;
        options(body, optionsAt, [&](std::uint16_t code, std::string_view value) {
            if (code == optComment) comments.emplace_back(value);
            if (code == epbFlags && value.size() == 4 && (u32(value, 0) & 3) == epbOutbound)
                frame.direction = Direction::tx;
        });
        // Comments go in before the frame is examined, so they are kept even when their packet
        // turns out to be an error or CAN FD frame.
        for (auto &text : comments) in_.add(TraceComment{frame.time, std::move(text)});
        if (data.size() < 8) return warn(at, "a packet shorter than a SocketCAN frame");
        // The identifier word is big-endian whatever the file's byte order:
        // the link type says so.
        const auto *p = reinterpret_cast<const unsigned char *>(data.data());
        const std::uint32_t word = static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (word & canErrorFlag) return warn(at, "an error frame is no CAN message; it is left out");
        // A classic struct can_frame has 16 bytes: four of identifier, the length, three of
        // padding and eight of data.
        if (data.size() > 16 || (p[5] & canFdFrameFlag)) return warn(at, "CAN FD frames are not kept");
        frame.extended = (word & canExtendedFlag) != 0;
        frame.remote = (word & canRemoteFlag) != 0;
        frame.id = word & (frame.extended ? maxExtendedId : maxStandardId);
        if (p[4] > 8) return warn(at, "length ", std::to_string(p[4]), " is more than a CAN frame carries");
        frame.length = p[4];
        if (!frame.remote) {
            // Bytes beyond the stated length are ignored, since a classic frame is usually
            // captured with all eight.
            if (data.size() < 8u + frame.length) return warn(at, "the packet holds fewer data bytes than its length");
            std::copy_n(p + 8, frame.length, frame.data.begin());
        }
        in_.add(frame);
    }

    std::string_view bytes_;
    Collector in_;
    bool swapped_ = false;
    std::vector<Interface> interfaces_;
};

std::string hexData(const TraceFrame &frame, const char *separator) {
    std::string text;
    for (std::size_t i = 0; i < frame.length; ++i) {
        if (i > 0) text += separator;
        text += printed("%02X", frame.data[i]);
    }
    return text;
}

}  // namespace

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
        // Requires something in front of the suffix: a path that is just ".log" has no format.
        if (path.size() > suffix.size() && equalsIgnoringCase(path.substr(path.size() - suffix.size()), suffix))
            return format;
    }
    return std::nullopt;
}

// ASC and TRC headers hold whole milliseconds, so their start is rounded down and writtenTime adds
// the rest to each time. A start that ends in 123456 microseconds is stated as 123000, and 456 is
// added to every item, so the instants stay exact.
TraceWriter::TraceWriter(TraceFormat format, std::int64_t start, std::string channel)
    : format_(format),
      start_(start),
      headerStart_(format == TraceFormat::asc || format == TraceFormat::trc ? floorDiv(start, 1000) * 1000 : start),
      channel_(std::move(channel)) {}

bool TraceWriter::keepsComments() const { return format_ != TraceFormat::log && format_ != TraceFormat::csv; }

std::int64_t TraceWriter::writtenTime(std::int64_t time) {
    // Times do not go backwards in the output: after 500, an item at 300 is written at 500. As
    // this changes the state, it is called once for each item, in the order of writing.
    lastTime_ = std::max(lastTime_, time);
    return lastTime_ + (start_ - headerStart_);
}

std::string TraceWriter::header() const {
    switch (format_) {
    case TraceFormat::log: return {};
    case TraceFormat::csv: return "timestamp,arbitration_id,extended,remote,error,dlc,data\n";
    case TraceFormat::asc: {
        const std::string date = ascDate(headerStart_);
        return "date " + date + "\nbase hex  timestamps absolute\ninternal events logged\nBegin Triggerblock " + date +
               "\n";
    }
    case TraceFormat::trc: {
        const CivilTime t = civilFromMicros(headerStart_);
        const std::int64_t days = floorDiv(headerStart_, microsPerDay);
        const std::int64_t millis = (headerStart_ - days * microsPerDay) / 1000;
        // At most 86399999 * 10^10, which fits 64 bits. The division cuts off less than 10^-10
        // day, under 9 µs, which parseOleDate rounds away: 36800000 ms gives .4259259259 and reads
        // back the same.
        const std::string oleDays = printed("%" PRId64 ".%010" PRId64, days + oleDaysToUnixEpoch,
                                            static_cast<std::int64_t>(millis * 10000000000LL / 86400000));
        // The column list must match the order in which frame() and comment() print, for readTrc
        // finds the fields by it.
        std::string text = ";$FILEVERSION=2.1\r\n;$STARTTIME=" + oleDays + "\r\n;$COLUMNS=N,O,T,B,I,d,R,L,D\r\n;\r\n";
        text += printed(";   Start time: %u.%u.%" PRId64 " %02u:%02u:%02u.%03u.0 (UTC)\r\n", t.day, t.month, t.year,
                        t.hour, t.minute, t.second, t.micros / 1000);
        // The separating lines are plain dashes; readTrc ends the header at the one ruler that
        // begins with "---+", which therefore has to come last.
        text +=
            ";   Generated by velkcan\r\n"
            ";-------------------------------------------------------------------------------\r\n"
            ";   Bus  Name            Connection               Protocol\r\n";
        text += printed(";   1    %-15s velkcan                  CAN\r\n", channel_.c_str());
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
    case TraceFormat::pcapng: {
        std::string section;
        put32(&section, byteOrderMagic);
        put16(&section, 1);  // version 1.0
        put16(&section, 0);
        put32(&section, 0xFFFFFFFF);  // section length not given
        put32(&section, 0xFFFFFFFF);
        putOption(&section, shbUserAppl, "velkcan");
        std::string interface;
        put16(&interface, linkTypeSocketCan);
        put16(&interface, 0);
        put32(&interface, 0);  // no snapshot limit
        putOption(&interface, ifName, channel_);
        // Must agree with putTimestamp, which writes microseconds.
        putOption(&interface, ifTsresol, std::string(1, '\x06'));  // microseconds
        // The one interface described here is number 0, to which the packets and the comments
        // refer.
        return block(sectionHeaderBlock, section, true) + block(interfaceDescriptionBlock, interface, true);
    }
    }
    return {};
}

std::string TraceWriter::frame(const TraceFrame &frame) {
    const std::int64_t time = writtenTime(frame.time);
    // Equals the start plus the time kept in order, since the rest that writtenTime added makes up
    // for the rounded header. Log, CSV and pcapng write this instant; ASC and TRC write `time`,
    // counted from their header.
    const std::int64_t instant = headerStart_ + time;
    ++frames_;
    const bool tx = frame.direction == Direction::tx;
    // Three or eight digits, zeros included, because readLog tells the kinds apart by the number
    // of digits.
    const std::string id = frame.extended ? printed("%08X", frame.id) : printed("%03X", frame.id);
    switch (format_) {
    case TraceFormat::log: {
        const std::string data =
            frame.remote ? (frame.length ? printed("R%u", frame.length) : "R") : hexData(frame, "");
        return "(" + decimalText(instant, 6) + ") " + channel_ + " " + id + "#" + data + (tx ? " T" : "") + "\n";
    }
    case TraceFormat::csv:
        return decimalText(instant, 6) +
               printed(",0x%X,%d,%d,0,%u,", frame.id, frame.extended, frame.remote, frame.length) +
               (frame.remote ? std::string() : base64(frame.data.data(), frame.length)) + "\n";
    case TraceFormat::asc: {
        // The x is the only sign of an extended identifier here, so leading zeros are not needed.
        const std::string ascId = printed(frame.extended ? "%Xx" : "%X", frame.id);
        const std::string data = frame.remote ? std::string() : " " + hexData(frame, " ");
        return printed("%11s 1  %-15s %-4s %c %u", decimalText(time, 6).c_str(), ascId.c_str(), tx ? "Tx" : "Rx",
                       frame.remote ? 'r' : 'd', frame.length) +
               (frame.length && !frame.remote ? data : "") + "\n";
    }
    case TraceFormat::trc: {
        // Four digits for a standard identifier in this format, the width readTrc goes by.
        const std::string trcId = frame.extended ? printed("%08X", frame.id) : printed("%04X", frame.id);
        const std::string data = frame.remote || frame.length == 0 ? std::string() : "    " + hexData(frame, " ");
        return printed("%7" PRIu64 " %13s %s %2d %8s %s -  %u", frames_, decimalText(time, 3).c_str(),
                       frame.remote ? "RR" : "DT", 1, trcId.c_str(), tx ? "Tx" : "Rx", frame.length) +
               data + "\r\n";
    }
    case TraceFormat::pcapng: {
        std::string packet;
        put32(&packet, 0);  // interface 0
        putTimestamp(&packet, instant);
        put32(&packet, 16);  // struct can_frame, captured and on the wire
        put32(&packet, 16);
        const std::uint32_t word =
            frame.id | (frame.extended ? canExtendedFlag : 0) | (frame.remote ? canRemoteFlag : 0);
        // High byte first, unlike the little-endian fields around it, because the link type fixes
        // this order.
        for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>(word >> shift));
        packet.push_back(static_cast<char>(frame.length));
        packet.append(3, '\0');  // padding and reserved bytes
        // All eight places are written to match the captured length of 16; the length byte says
        // how many count. A remote frame gets zeros.
        for (std::size_t i = 0; i < 8; ++i) packet.push_back(frame.remote ? '\0' : static_cast<char>(frame.data[i]));
        std::string flags;
        put32(&flags, tx ? epbOutbound : epbInbound);
        putOption(&packet, epbFlags, flags);
        return block(enhancedPacketBlock, packet, true);
    }
    }
    return {};
}

std::string TraceWriter::comment(const TraceComment &comment) {
    // Returns before writtenTime, so a comment that is not written does not push later frames
    // forward in time.
    if (!keepsComments()) return {};
    const std::int64_t time = writtenTime(comment.time);
    std::string text = comment.text;
    // An item must stay on one line in the text formats; a line end inside the comment would make
    // the rest of it read as an entry of its own.
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    switch (format_) {
    // The time always leads. Without it, readAsc would take a comment that itself begins with a
    // number as stamped with that number.
    case TraceFormat::asc: return "// " + decimalText(time, 6) + " " + text + "\n";
    case TraceFormat::trc:
        // PCAN-View's own event lines; they count among the messages.
        return printed("%7" PRIu64 " %13s EV %2d ", ++frames_, decimalText(time, 3).c_str(), 1) + text + "\r\n";
    case TraceFormat::pcapng: {
        std::string statistics;
        put32(&statistics, 0);
        putTimestamp(&statistics, headerStart_ + time);
        // Cut to what the option's 16-bit length can state.
        putOption(&statistics, optComment, text.substr(0, 0xFFFF));
        return block(interfaceStatisticsBlock, statistics, true);
    }
    default: return {};
    }
}

// Closes the trigger block that header() opens for ASC; the other formats just end.
std::string TraceWriter::footer() const { return format_ == TraceFormat::asc ? "End TriggerBlock\n" : std::string(); }

// `fileName` serves the warnings; the format is the caller's choice, for instance from
// traceFormatOfPath, and is not guessed from the bytes.
Trace readTrace(TraceFormat format, std::string_view bytes, std::string_view fileName) {
    switch (format) {
    case TraceFormat::log: return readLog(bytes, fileName);
    case TraceFormat::asc: return readAsc(bytes, fileName);
    case TraceFormat::trc: return readTrc(bytes, fileName);
    case TraceFormat::csv: return readCsv(bytes, fileName);
    case TraceFormat::pcapng: return PcapngReader(bytes, fileName).read();
    }
    return {};
}

}  // namespace velk::canopen
