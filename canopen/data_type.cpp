// SPDX-License-Identifier: MIT
#include "canopen/data_type.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canopen/text.h"

namespace velk::canopen {
namespace {

// One row for each type the codec knows. A size of 0 marks a type of variable length, which
// numberOf refuses; the other sizes are the exact byte counts that encoding produces and decoding
// demands. The TIME types are handled as plain 48-bit unsigned numbers.
constexpr DataTypeInfo table[] = {
    {DataType::boolean, "BOOLEAN", "bool", 1, TypeKind::boolean},
    {DataType::integer8, "INTEGER8", "i8", 1, TypeKind::signedInteger},
    {DataType::integer16, "INTEGER16", "i16", 2, TypeKind::signedInteger},
    {DataType::integer32, "INTEGER32", "i32", 4, TypeKind::signedInteger},
    {DataType::unsigned8, "UNSIGNED8", "u8", 1, TypeKind::unsignedInteger},
    {DataType::unsigned16, "UNSIGNED16", "u16", 2, TypeKind::unsignedInteger},
    {DataType::unsigned32, "UNSIGNED32", "u32", 4, TypeKind::unsignedInteger},
    {DataType::real32, "REAL32", "f32", 4, TypeKind::real},
    {DataType::visibleString, "VISIBLE_STRING", "string", 0, TypeKind::visibleString},
    {DataType::octetString, "OCTET_STRING", "hex", 0, TypeKind::octetString},
    {DataType::unicodeString, "UNICODE_STRING", "unicode", 0, TypeKind::unicodeString},
    {DataType::timeOfDay, "TIME_OF_DAY", "time", 6, TypeKind::time},
    {DataType::timeDifference, "TIME_DIFFERENCE", "timediff", 6, TypeKind::time},
    {DataType::domain, "DOMAIN", "domain", 0, TypeKind::domain},
    {DataType::integer24, "INTEGER24", "i24", 3, TypeKind::signedInteger},
    {DataType::real64, "REAL64", "f64", 8, TypeKind::real},
    {DataType::integer40, "INTEGER40", "i40", 5, TypeKind::signedInteger},
    {DataType::integer48, "INTEGER48", "i48", 6, TypeKind::signedInteger},
    {DataType::integer56, "INTEGER56", "i56", 7, TypeKind::signedInteger},
    {DataType::integer64, "INTEGER64", "i64", 8, TypeKind::signedInteger},
    {DataType::unsigned24, "UNSIGNED24", "u24", 3, TypeKind::unsignedInteger},
    {DataType::unsigned40, "UNSIGNED40", "u40", 5, TypeKind::unsignedInteger},
    {DataType::unsigned48, "UNSIGNED48", "u48", 6, TypeKind::unsignedInteger},
    {DataType::unsigned56, "UNSIGNED56", "u56", 7, TypeKind::unsignedInteger},
    {DataType::unsigned64, "UNSIGNED64", "u64", 8, TypeKind::unsignedInteger},
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Bits above `size` bytes are dropped, which is what cuts a 64-bit negative pattern to its type:
// -2 as INTEGER16 is 0x...FFFE and gives FE FF.
void putLittleEndian(std::uint64_t bits, std::size_t size, std::vector<std::uint8_t> *bytes) {
    bytes->resize(size);
    for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Goes from the last byte to the first, so 34 12 gives 0x1234. More than eight bytes would push
// the high ones out; callers check the size against the table first.
std::uint64_t littleEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) bits = bits << 8 | bytes[i];
    return bits;
}

// Moves the type's sign bit up to bit 63 and back, which copies it downwards: 0xFE of one byte is
// shifted by 56 and comes back as -2. `size` must be 1..8, since a shift by 64 is undefined.
std::int64_t signExtend(std::uint64_t bits, std::size_t size) {
    const unsigned shift = static_cast<unsigned>(64 - size * 8);
    return static_cast<std::int64_t>(bits << shift) >> shift;
}

enum class Read { ok, notANumber, tooLarge };

// strtoull with base 0 on the whole text, telling a number too large for 64
// bits apart from text that is no number at all.
Read readMagnitude(std::string_view text, std::uint64_t *value) {
    // strtoull itself would skip white space and accept a sign, turning "-1" into the largest
    // 64-bit number, so the text has to start with a digit.
    if (text.empty() || text.front() < '0' || text.front() > '9') return Read::notANumber;
    const std::string copy(text);
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(copy.c_str(), &end, 0);
    // Tested before the range, so that a long row of digits followed by a letter counts as no
    // number rather than too large. Base 0 reads "010" as octal 8, and "08" fails here because the
    // reading stops after the 0.
    if (end != copy.c_str() + copy.size()) return Read::notANumber;
    if (errno == ERANGE) return Read::tooLarge;
    *value = v;
    return Read::ok;
}

// Returns false so that a caller can report and leave in one statement; `error` may be null when
// nobody wants the reason.
bool fail(std::string *error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// Reads sign and magnitude apart, checks the magnitude against the type's range, and turns it into
// a bit pattern last. In this way the full 64-bit ranges, signed and unsigned, are checked without
// overflow.
bool encodeInteger(const DataTypeInfo &info, std::string_view text, std::vector<std::uint8_t> *bytes,
                   std::string *error) {
    const unsigned bits = static_cast<unsigned>(info.size * 8);
    // A shift by 64 is undefined, so the widest types are handled apart. For 24 bits the result is
    // 0xFFFFFF.
    const std::uint64_t unsignedMax = bits == 64 ? ~0ull : (1ull << bits) - 1;
    const bool isSigned = info.kind == TypeKind::signedInteger;
    // For INTEGER8 this is 255 >> 1 = 127, and the range text reads -128..127.
    const std::uint64_t signedMax = unsignedMax >> 1;
    const std::string range = info.kind == TypeKind::boolean ? "0 or 1"
                              : isSigned ? "-" + std::to_string(signedMax + 1) + ".." + std::to_string(signedMax)
                                         : "0.." + std::to_string(unsignedMax);
    auto doesNotFit = [&] { return fail(error, quoted(text) + " does not fit " + info.name + " (" + range + ")"); };

    std::string_view digits = text;
    bool negative = false, explicitSign = false;
    // A sign is taken off for signed types alone; for the others it stays and is sorted out where
    // the number fails to read.
    if (isSigned && !digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        explicitSign = true;
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (info.kind == TypeKind::boolean && (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "false"))) {
        magnitude = equalsIgnoringCase(text, "true") ? 1 : 0;
    } else {
        switch (readMagnitude(digits, &magnitude)) {
        case Read::ok: break;
        case Read::tooLarge: return doesNotFit();
        case Read::notANumber:
            // "-5" for UNSIGNED8 is a number, just not one of the type, so the message names the
            // range; "-x" or a lone "-" is reported as no number.
            if (!isSigned && digits.size() > 1 && digits.front() == '-' &&
                readMagnitude(digits.substr(1), &magnitude) != Read::notANumber)
                return doesNotFit();
            return fail(error, quoted(text) + " is not a number for " + info.name);
        }
    }
    std::uint64_t pattern = magnitude;
    if (info.kind == TypeKind::boolean) {
        if (magnitude > 1) return doesNotFit();
    } else if (!isSigned) {
        if (magnitude > unsignedMax) return doesNotFit();
    } else if (negative) {
        // The negative side reaches one further than the positive: -128 has the magnitude 128 and
        // fits INTEGER8.
        if (magnitude > signedMax + 1) return doesNotFit();
        // Two's complement in unsigned arithmetic, which also holds for the magnitude 2^63, where
        // negating a signed number would overflow.
        pattern = ~magnitude + 1;
    } else {
        // For INTEGER8, "0xFF" passes as 255 <= 255 and is stored as FF, which reads back as -1.
        // "255" and "+0xFF" are held to 127 and refused.
        const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        // A hex number without a sign may be the bits of a negative value,
        // as data sheets often write them.
        if (magnitude > (hex && !explicitSign ? unsignedMax : signedMax)) return doesNotFit();
    }
    putLittleEndian(pattern, info.size, bytes);
    return true;
}

bool encodeReal(const DataTypeInfo &info, std::string_view text, std::vector<std::uint8_t> *bytes, std::string *error) {
    const std::string copy(text);
    char *end = nullptr;
    // strtod would skip white space of its own.
    errno = 0;
    // With white space at either end strtod is not called and `end` stays null, so the test below
    // refuses the text.
    const double v = trim(text) == text ? std::strtod(copy.c_str(), &end) : 0;
    // ERANGE with a result of 0 is an underflow. A tiny result that is not 0 is kept, even if it
    // has lost precision.
    const bool belowDouble = errno == ERANGE && v == 0;
    if (copy.empty() || end != copy.c_str() + copy.size())
        return fail(error, quoted(text) + " is not a number for " + info.name);
    // For REAL32, the FLT_MIN test below comes before the cast, because converting a double
    // outside float's range is undefined.
    const bool single = info.type == DataType::real32;
    // A value too small for the type would be stored as 0 without a word.
    if (belowDouble || (single && v != 0 && std::fabs(v) < FLT_MIN && static_cast<float>(v) == 0))
        return fail(error, quoted(text) + " is too small for " + info.name + " (it would be stored as 0)");
    // Halfway between the largest float and the next power of two: what lies
    // below rounds to the largest float, the rest to infinity.
    constexpr double singleLimit = (2.0 - 0x1p-24) * 0x1p127;
    // strtod accepts "inf" and "nan" and gives infinity for 1e400; this test stops all three.
    if (!std::isfinite(v) || (single && std::fabs(v) >= singleLimit))
        return fail(error, quoted(text) + " does not fit " + info.name + " (finite numbers only)");
    std::uint64_t bits = 0;
    if (single) {
        // Converting a double beyond the largest float is undefined even
        // where it would round down to it.
        const float f =
            std::fabs(v) > FLT_MAX ? std::copysign(FLT_MAX, static_cast<float>(v > 0 ? 1 : -1)) : static_cast<float>(v);
        // Copying the bytes takes over the float's bit pattern; a conversion would take its number
        // instead.
        std::uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        bits = b;
    } else {
        std::memcpy(&bits, &v, sizeof bits);
    }
    putLittleEndian(bits, info.size, bytes);
    return true;
}

// UTF-8 to UTF-16LE; refuses what is not UTF-8 (overlong forms, surrogates,
// beyond U+10FFFF) rather than guess.
bool utf8ToUtf16(std::string_view text, std::vector<std::uint8_t> *bytes) {
    // Built aside and moved at the end, so that `bytes` is untouched when the text is refused.
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9, stored as E9 00.
        std::uint32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = c << 6 | (next & 0x3Fu);
        }
        // The smallest character that needs each length: C0 80 decodes to 0, which is below 0x80,
        // and is refused as overlong.
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // Characters beyond 16 bits become two surrogates. U+1F600 less 0x10000 is 0xF600; its
            // upper bits give D83D and its lower ten DE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
        i += length;
    }
    *bytes = std::move(out);
    return true;
}

bool utf16ToUtf8(std::span<const std::uint8_t> bytes, std::string *text) {
    // UTF-16 comes in pairs of bytes; for an odd count, as for a broken surrogate pair,
    // formatValue falls back to hex.
    if (bytes.size() % 2 != 0) return false;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t c = bytes[i] | static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        // A low surrogate is legal only straight after a high one, where the step below has
        // consumed it already.
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return false;
            const std::uint32_t low = bytes[i + 2] | static_cast<std::uint32_t>(bytes[i + 3]) << 8;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low surrogate; the loop's own step covers the high one.
            i += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *text = std::move(out);
    return true;
}

std::int64_t flooredToSigned(double d) { return static_cast<std::int64_t>(std::floor(d)); }

// `d` against an integer held as (negative, magnitude-or-value): exact, since
// a double in range converts to the integer below it without loss.
std::partial_ordering compareRealUnsigned(double d, std::uint64_t u) {
    if (std::isnan(d)) return std::partial_ordering::unordered;
    if (d < 0) return std::partial_ordering::less;
    // 2^64 and above must be caught before the cast below, which is undefined for a value that
    // does not fit.
    if (d >= 18446744073709551616.0) return std::partial_ordering::greater;
    const double whole = std::floor(d);
    const auto t = static_cast<std::uint64_t>(whole);
    // Whole parts decide first and a fraction breaks the tie: 2.5 against 3 is less, 2.5 against 2
    // has equal whole parts and is greater.
    if (t != u) return t < u ? std::partial_ordering::less : std::partial_ordering::greater;
    return whole == d ? std::partial_ordering::equivalent : std::partial_ordering::greater;
}

std::partial_ordering compareRealSigned(double d, std::int64_t i) {
    if (i >= 0) return compareRealUnsigned(d, static_cast<std::uint64_t>(i));
    if (std::isnan(d)) return std::partial_ordering::unordered;
    if (d >= 0) return std::partial_ordering::greater;
    // -2^63 itself fits the signed type and goes on to the cast; what lies below it does not.
    if (d < -9223372036854775808.0) return std::partial_ordering::less;
    // floor goes downwards for negatives too: -2.5 becomes -3, which is less than -2, while
    // against -3 the fraction makes it greater.
    const double whole = std::floor(d);
    const std::int64_t t = flooredToSigned(whole);
    if (t != i) return t < i ? std::partial_ordering::less : std::partial_ordering::greater;
    return whole == d ? std::partial_ordering::equivalent : std::partial_ordering::greater;
}

// For a comparison made with its sides swapped; equivalent and unordered read the same from either
// side.
std::partial_ordering reversed(std::partial_ordering o) {
    if (o == std::partial_ordering::less) return std::partial_ordering::greater;
    if (o == std::partial_ordering::greater) return std::partial_ordering::less;
    return o;
}

}  // namespace

std::span<const DataTypeInfo> dataTypes() { return table; }

// Takes the raw number, since a data sheet may hold one that no row has; that gives nullptr.
const DataTypeInfo *dataTypeInfo(std::uint16_t number) {
    for (const auto &info : table)
        if (static_cast<std::uint16_t>(info.type) == number) return &info;
    return nullptr;
}

const DataTypeInfo *dataTypeByShortName(std::string_view shortName) {
    for (const auto &info : table)
        if (shortName == info.shortName) return &info;
    return nullptr;
}

// Picks the codec by the type's kind. Text is taken as it stands, because spaces at its ends
// belong to the value; the other kinds are trimmed first. On false, `error` holds the reason if it
// is not null.
bool encodeValue(DataType type, std::string_view text, std::vector<std::uint8_t> *bytes, std::string *error) {
    const DataTypeInfo *info = dataTypeInfo(static_cast<std::uint16_t>(type));
    if (!info) return fail(error, "data type " + std::to_string(static_cast<unsigned>(type)) + " is not a basic type");
    switch (info->kind) {
    case TypeKind::visibleString: bytes->assign(text.begin(), text.end()); return true;
    case TypeKind::unicodeString:
        if (!utf8ToUtf16(text, bytes)) return fail(error, quoted(text) + " is not UTF-8 text");
        return true;
    case TypeKind::octetString:
    case TypeKind::domain:
        if (!parseHexBytes(trim(text), bytes))
            return fail(error, quoted(text) + " is not hex bytes for " + info->name + " (such as '01 AB FF')");
        return true;
    case TypeKind::real: return encodeReal(*info, trim(text), bytes, error);
    case TypeKind::boolean:
    case TypeKind::signedInteger:
    case TypeKind::unsignedInteger:
    // A TIME value is given here as one number of up to 48 bits; dataSheetValue turns days and
    // milliseconds into it.
    case TypeKind::time: return encodeInteger(*info, trim(text), bytes, error);
    }
    return false;
}

bool encodeEnteredValue(DataType type, std::string_view text, std::vector<std::uint8_t> *bytes, std::string *error) {
    const TypeKind kind = dataTypeInfo(type).kind;
    const bool integer =
        kind == TypeKind::boolean || kind == TypeKind::signedInteger || kind == TypeKind::unsignedInteger;
    const std::string read = integer ? decimalUnlessHex(text) : std::string(text);
    if (encodeValue(type, read, bytes, error)) return true;
    // The message quotes the text that was encoded, so it is swapped for what the user entered.
    // The 2 covers the quotes on either side.
    if (error && read != text)
        if (const auto at = error->find(quoted(read)); at != std::string::npos)
            error->replace(at, read.size() + 2, quoted(text));
    return false;
}

std::string formatValue(DataType type, std::span<const std::uint8_t> bytes) {
    const DataTypeInfo *info = dataTypeInfo(static_cast<std::uint16_t>(type));
    if (!info) return hexText(bytes);
    switch (info->kind) {
    case TypeKind::visibleString: return std::string(bytes.begin(), bytes.end());
    case TypeKind::unicodeString: {
        std::string text;
        return utf16ToUtf8(bytes, &text) ? text : hexText(bytes);
    }
    case TypeKind::octetString:
    case TypeKind::domain: return hexText(bytes);
    default: break;
    }
    // Bytes of the wrong length are shown as hex rather than read as a number they may not be.
    if (bytes.size() != info->size) return hexText(bytes);
    const std::uint64_t bits = littleEndian(bytes);
    char text[40];
    if (type == DataType::real32) {
        float f;
        const auto b = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b, sizeof f);
        // Nine significant digits bring a float back exactly when read again; a double needs 17.
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
        return text;
    }
    if (type == DataType::real64) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        std::snprintf(text, sizeof text, "%.17g", d);
        return text;
    }
    if (info->kind == TypeKind::signedInteger) return std::to_string(signExtend(bits, info->size));
    return std::to_string(bits);
}

// Gives a value in the widest form of its kind, ready for compare(). Variable-length types,
// unknown types and bytes of the wrong length have no number.
std::optional<Number> numberOf(DataType type, std::span<const std::uint8_t> bytes) {
    const DataTypeInfo *info = dataTypeInfo(static_cast<std::uint16_t>(type));
    if (!info || info->size == 0 || bytes.size() != info->size) return std::nullopt;
    const std::uint64_t bits = littleEndian(bytes);
    switch (info->kind) {
    case TypeKind::signedInteger: return Number::ofSigned(signExtend(bits, info->size));
    case TypeKind::real:
        if (type == DataType::real32) {
            float f;
            const auto b = static_cast<std::uint32_t>(bits);
            std::memcpy(&f, &b, sizeof f);
            return Number::ofReal(f);
        } else {
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return Number::ofReal(d);
        }
    default: return Number::ofUnsigned(bits);
    }
}

// Compares without turning an integer into a double, which would make 2^53 and 2^53 + 1 equal. A
// NaN on either side gives unordered, and then every <, > and == test on the result is false.
std::partial_ordering compare(const Number &a, const Number &b) {
    using K = Number::Kind;
    switch (a.kind) {
    case K::real:
        switch (b.kind) {
        case K::real: return a.d <=> b.d;
        case K::signedInteger: return compareRealSigned(a.d, b.i);
        case K::unsignedInteger: return compareRealUnsigned(a.d, b.u);
        }
        break;
    case K::signedInteger:
        switch (b.kind) {
        case K::real: return reversed(compareRealSigned(b.d, a.i));
        case K::signedInteger: return a.i <=> b.i;
        // The sign is tested before the cast, which would turn -1 into the largest unsigned
        // number.
        case K::unsignedInteger: return a.i < 0 ? std::partial_ordering::less : static_cast<std::uint64_t>(a.i) <=> b.u;
        }
        break;
    case K::unsignedInteger:
        switch (b.kind) {
        case K::real: return reversed(compareRealUnsigned(b.d, a.u));
        case K::signedInteger:
            return b.i < 0 ? std::partial_ordering::greater : a.u <=> static_cast<std::uint64_t>(b.i);
        case K::unsignedInteger: return a.u <=> b.u;
        }
        break;
    }
    return std::partial_ordering::unordered;
}

}  // namespace velk::canopen
