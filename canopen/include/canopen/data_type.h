// SPDX-License-Identifier: MIT
// The CANopen basic data types and one codec for their values: text as
// people and data sheets write it to and from the little-endian bytes a
// node holds.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::canopen {

// As DataType= numbers them; 0x0E and 0x17 are reserved.
enum class DataType : std::uint16_t {
    boolean = 0x01,
    integer8,
    integer16,
    integer32,
    unsigned8,
    unsigned16,
    unsigned32,
    real32,
    visibleString,
    octetString,
    unicodeString,
    timeOfDay,
    timeDifference,
    domain = 0x0F,
    integer24 = 0x10,
    real64,
    integer40,
    integer48,
    integer56,
    integer64,
    unsigned24 = 0x16,
    unsigned40 = 0x18,
    unsigned48,
    unsigned56,
    unsigned64,
};

enum class TypeKind : std::uint8_t {
    boolean,
    signedInteger,
    unsignedInteger,
    real,
    visibleString,
    octetString,
    unicodeString,
    time,  // TIME_OF_DAY, TIME_DIFFERENCE
    domain,
};

struct DataTypeInfo {
    DataType type;
    const char *name;       // "UNSIGNED32"
    const char *shortName;  // "u32", as the tool's users type it
    std::size_t size;       // bytes; 0 for any size (strings, domain)
    TypeKind kind;
};

// Every basic type, in number order.
std::span<const DataTypeInfo> dataTypes();
// Null for a number that is no basic type (reserved, or 0x20 and up).
const DataTypeInfo *dataTypeInfo(std::uint16_t number);
inline const DataTypeInfo &dataTypeInfo(DataType type) { return *dataTypeInfo(static_cast<std::uint16_t>(type)); }
// "u32", "hex", "time", …; null when no type has that short name.
const DataTypeInfo *dataTypeByShortName(std::string_view shortName);

// The bytes of `text` read as a value of `type`, little-endian; false with
// `error` (if given) saying why in words, and `bytes` untouched.
//   integers  decimal, 0x hex, or octal after a leading 0; signed types take
//             a '+' or '-', or a hex pattern of the value's two's-complement
//             bits (0xFF is -1 as INTEGER8)
//   BOOLEAN   0, 1, true or false
//   reals     decimal or scientific, finite and within the type's range,
//             none so near 0 that the type would hold it as 0
//   VISIBLE_STRING  the text itself
//   OCTET_STRING, DOMAIN  hex bytes, as parseHexBytes reads them (DOMAIN
//             may be empty)
//   UNICODE_STRING  UTF-8 text, held as UTF-16LE
//   TIME_OF_DAY, TIME_DIFFERENCE  the 48-bit value as one number: the low
//             28 bits are milliseconds, bits 32..47 days
// White space around a number is ignored; strings keep theirs.
bool encodeValue(DataType type, std::string_view text, std::vector<std::uint8_t> *bytes, std::string *error);
// encodeValue for a value a person enters (on velkcan's command line, in
// velkgate's commands): an integer is decimal unless 0x, a leading 0 is no
// octal mark there as it is in data sheets; the words quote `text` as given.
bool encodeEnteredValue(DataType type, std::string_view text, std::vector<std::uint8_t> *bytes, std::string *error);

// The inverse of encodeValue: numbers in decimal (reals as %.9g or %.17g, so
// they read back to the same bits), strings as text, OCTET_STRING and
// DOMAIN as "01 AB FF". Bytes that are not a value of the type (the wrong
// size, UTF-16 that does not decode) come out as hex bytes.
std::string formatValue(DataType type, std::span<const std::uint8_t> bytes);

// A value as a number, to test it against limits.
struct Number {
    enum class Kind : std::uint8_t { signedInteger, unsignedInteger, real };
    Kind kind = Kind::unsignedInteger;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;

    static Number ofSigned(std::int64_t v) { return {Kind::signedInteger, v, 0, 0}; }
    static Number ofUnsigned(std::uint64_t v) { return {Kind::unsignedInteger, 0, v, 0}; }
    static Number ofReal(double v) { return {Kind::real, 0, 0, v}; }
};

// Nullopt for strings, domains and bytes of the wrong size. BOOLEAN and the
// TIME types count as unsigned.
std::optional<Number> numberOf(DataType type, std::span<const std::uint8_t> bytes);

// Exact across kinds: -1 is less than 0xFFFFFFFFFFFFFFFF, 2.5 lies between 2
// and 3. Unordered only when a real is NaN.
std::partial_ordering compare(const Number &a, const Number &b);

}  // namespace velk::canopen
