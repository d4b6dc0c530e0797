// SPDX-License-Identifier: MIT
#include "common.h"

#include <cinttypes>

namespace velk::trace::detail {

// Holds the arithmetic and text handling that trace reading and writing build on: calendar dates
// to and from microseconds since 1970, fixed-point times, bounded numbers, fields of a line, and
// clipped text for messages. The number parsers return an empty optional for text they cannot
// read, so a caller can drop one line and go on. floorDiv rounds down where C++ division cuts
// towards zero (-1 / 7 is 0, floorDiv(-1, 7) is -1), and the calendar functions rely on that for
// dates before 1970.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count with the year before, so that a year starts in March and its leap
    // day comes last.
    year -= month <= 2;
    const std::int64_t era = floorDiv(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March is month 0 here. (153 * m + 2) / 5 gives the days before month m: 31 for April (m =
    // 1), 306 for January (m = 10).
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 1970-01-01 is day 719468 counted from 0000-03-01, so that
    // date gives 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

CivilTime civilFromMicros(std::int64_t micros) {
    // Rounding down keeps rest at 0 or above: -1 microsecond is day -1 with a rest of 86399999999,
    // which is 23:59:59.999999 on 1969-12-31.
    const std::int64_t days = floorDiv(micros, microsPerDay);
    std::int64_t rest = micros - days * microsPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters only on the era's
    // final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    CivilTime t{};
    t.day = dayOfYear - (153 * mp + 2) / 5 + 1;
    t.month = mp < 10 ? mp + 3 : mp - 9;
    t.year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (t.month <= 2);
    t.hour = static_cast<unsigned>(rest / (3600 * microsPerSecond));
    rest %= 3600 * microsPerSecond;
    t.minute = static_cast<unsigned>(rest / (60 * microsPerSecond));
    rest %= 60 * microsPerSecond;
    t.second = static_cast<unsigned>(rest / microsPerSecond);
    t.micros = static_cast<unsigned>(rest % microsPerSecond);
    // 0 is Thursday, the weekday of 1970-01-01. Day -1 gives 7 - 1 = 6, a Wednesday, so the result
    // stays in 0..6.
    t.weekday = static_cast<unsigned>(floorDiv(days, 7) * -7 + days);
    return t;
}

// 1500000 with 6 digits gives '1.500000', and 42 gives '0.000042'. The value has to be 0 or more,
// as the remainder of a negative one carries a sign too.
std::string decimalText(std::int64_t value, int digits) {
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    return printed("%" PRId64 ".%0*" PRId64, value / scale, digits, value % scale);
}

std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b) {
    // Tested before adding, as signed overflow is undefined.
    if (b > 0 ? a > INT64_MAX - b : a < INT64_MIN - b) return std::nullopt;
    return a + b;
}

bool isInstant(std::optional<std::int64_t> micros) { return micros && *micros >= 0 && *micros <= maxTraceInstant; }

// Gives the number times 10^digits, rounded by the first digit past them: '1.2345678' with 6
// digits gives 1234568. A number too large gives INT64_MAX and not an empty result, so that a
// caller can tell it from text that does not read.
std::optional<std::int64_t> parseDecimal(std::string_view text, int digits) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    const std::int64_t maxWhole = INT64_MAX / scale;
    std::int64_t whole = 0, fraction = 0;
    int fractionDigits = 0;
    bool anyDigit = false, point = false, roundUp = false, tooLarge = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        anyDigit = true;
        if (!point) {
            // The same as whole * 10 + digit > maxWhole, put so that nothing overflows. The loop
            // goes on, as a later bad character still makes the text unreadable.
            if (whole > (maxWhole - (c - '0')) / 10)
                tooLarge = true;
            else
                whole = whole * 10 + (c - '0');
        } else if (fractionDigits < digits) {
            fraction = fraction * 10 + (c - '0');
            ++fractionDigits;
        } else if (fractionDigits == digits) {
            roundUp = c >= '5';
            ++fractionDigits;
        }
    }
    if (!anyDigit) return std::nullopt;
    if (tooLarge) return INT64_MAX;
    // '1.5' has the fraction 5, which becomes 500000 at 6 digits. The min is there because the
    // rounding digit counts as one more.
    for (int i = std::min(fractionDigits, digits); i < digits; ++i) fraction *= 10;
    return checkedSum(whole * scale, fraction + (roundUp ? 1 : 0)).value_or(INT64_MAX);
}

std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Eight hex digits fill 32 bits, so the shifts below lose nothing.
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

std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base, std::uint32_t max) {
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

// With separator 0, runs of blanks and tabs part the fields and none is empty. With a separator
// empty fields are kept, so '1::2' gives three. Splitting stops after the given number of fields,
// and the rest of the line is left out.
std::vector<Field> fieldsOf(std::string_view line, char separator, std::size_t most) {
    std::vector<Field> fields;
    std::size_t i = 0;
    if (separator != 0) {
        for (std::size_t from = 0; fields.size() < most; from = i + 1) {
            i = line.find(separator, from);
            fields.push_back({trim(line.substr(from, i == std::string_view::npos ? i : i - from)), from});
            if (i == std::string_view::npos) break;
        }
        return fields;
    }
    while (i < line.size() && fields.size() < most) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > begin) fields.push_back({line.substr(begin, i - begin), begin});
    }
    return fields;
}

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
    // Clipped inside the quotes, so that a long text still gets its closing quote.
    append(out, Clipped{part.text});
    *out += '\'';
}

// The separator stands only between bytes: 0x11 and 0x02 with a blank give '11 02', and length 0
// gives an empty text.
std::string hexData(const TraceFrame &frame, const char *separator) {
    std::string text;
    for (std::size_t i = 0; i < frame.length; ++i) {
        if (i > 0) text += separator;
        text += printed("%02X", frame.data[i]);
    }
    return text;
}

}  // namespace velk::trace::detail
