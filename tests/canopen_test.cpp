/*
 * Checks the conversion of CANopen values between text and bytes, the texts of abort and emergency
 * codes, and the parsers for numbers, hex, MAC and IPv4 addresses. Most tests walk a table whose
 * rows pair an input with the exact result or refusal expected, and a failing row is named by its
 * input, code or index. Byte results are compared as hex text through hexText and parseHexBytes,
 * which have a test of their own further down; a fault in those two shows up in the codec tests as
 * well. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "canopen/abort_code.h"
#include "canopen/data_type.h"
#include "canopen/emergency_code.h"
#include "canopen/text.h"

namespace velk::canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a hex literal into bytes for the tests below. It uses EXPECT, not ASSERT, because a fatal
// assertion can only stand in a function that returns void. A mistyped literal therefore fails the
// test but still returns, with an empty vector, since parseHexBytes leaves its output alone when
// it refuses.
Bytes hex(const char *text) {
    Bytes bytes;
    EXPECT_TRUE(parseHexBytes(text, &bytes)) << text;
    return bytes;
}

// --- data types and the codec -------------------------------------------

TEST(DataTypes, TableAnswersByNumberAndShortName) {
    // Compares addresses, not contents: both lookups must lead back to this very entry of the
    // table. Two entries with the same number or short name would fail here, because a lookup can
    // return only one of them.
    for (const auto &info : dataTypes()) {
        EXPECT_EQ(dataTypeInfo(static_cast<std::uint16_t>(info.type)), &info) << info.name;
        EXPECT_EQ(dataTypeByShortName(info.shortName), &info) << info.name;
    }
    // 0x01 to 0x1B are 27 numbers, less 0x0E and 0x17 leaves 25. A type added to the table has to
    // change this count.
    EXPECT_EQ(dataTypes().size(), 25u);  // 0x01..0x1B without the two reserved numbers
    // 0x00 and 0x1C lie just outside the range, 0x0E and 0x17 are the gaps in it. The lookup by
    // raw number answers null for them, so its callers have to check; the lookup by DataType below
    // is used without such a check.
    for (int reserved : {0x00, 0x0E, 0x17, 0x1C, 0x40}) EXPECT_EQ(dataTypeInfo(static_cast<std::uint16_t>(reserved)), nullptr) << reserved;
    EXPECT_EQ(dataTypeByShortName("u33"), nullptr);
    EXPECT_STREQ(dataTypeInfo(DataType::unsigned40).shortName, "u40");
    EXPECT_EQ(dataTypeInfo(DataType::timeOfDay).size, 6u);
    EXPECT_EQ(dataTypeInfo(DataType::integer24).size, 3u);
    // Size 0 marks a type whose length varies, not an empty value.
    EXPECT_EQ(dataTypeInfo(DataType::visibleString).size, 0u);
}

// One round trip. text and formatted differ where the input is not in the form that formatValue
// writes, such as hex, octal, a plus sign or surrounding spaces. bytes has to be spelled as
// hexText prints it: upper case, one space between bytes.
struct Codec {
    DataType type;
    const char *text;      // as written
    const char *bytes;     // what it encodes to
    const char *formatted; // how it reads back
};

// Numbers are encoded low byte first: 4660 is 0x1234 and gives 34 12. Unsigned hex given for a
// signed type is taken as its bit pattern, so 0x8000 as INTEGER16 is -32768. REAL32 reads back
// with up to 9 significant digits and REAL64 with up to 17, which is what it takes to get the same
// bits again. The surrogate pair is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D
// give 0xD83D and lower ten bits 0x200 give 0xDE00, each again low byte first.
const Codec codecCases[] = {
    {DataType::boolean, "0", "00", "0"},
    {DataType::boolean, "true", "01", "1"},
    {DataType::boolean, "FALSE", "00", "0"},
    {DataType::integer8, "-128", "80", "-128"},
    {DataType::integer8, "127", "7F", "127"},
    {DataType::integer8, "-1", "FF", "-1"},
    {DataType::integer8, "0xFF", "FF", "-1"},
    {DataType::integer8, "+5", "05", "5"},
    {DataType::integer8, "010", "08", "8"},  // octal, as C reads it
    {DataType::integer16, "-32768", "00 80", "-32768"},
    {DataType::integer16, "0x8000", "00 80", "-32768"},
    {DataType::integer24, "-8388608", "00 00 80", "-8388608"},
    {DataType::integer24, "8388607", "FF FF 7F", "8388607"},
    {DataType::integer32, "0x80000000", "00 00 00 80", "-2147483648"},
    {DataType::integer32, "2147483647", "FF FF FF 7F", "2147483647"},
    {DataType::integer40, "-1", "FF FF FF FF FF", "-1"},
    {DataType::integer48, "-140737488355328", "00 00 00 00 00 80", "-140737488355328"},
    {DataType::integer56, "36028797018963967", "FF FF FF FF FF FF 7F", "36028797018963967"},
    {DataType::integer64, "-9223372036854775808", "00 00 00 00 00 00 00 80", "-9223372036854775808"},
    {DataType::integer64, "9223372036854775807", "FF FF FF FF FF FF FF 7F", "9223372036854775807"},
    {DataType::integer64, "0xFFFFFFFFFFFFFFFF", "FF FF FF FF FF FF FF FF", "-1"},
    {DataType::unsigned8, "0", "00", "0"},
    {DataType::unsigned8, "0xff", "FF", "255"},
    {DataType::unsigned16, " 4660 ", "34 12", "4660"},
    {DataType::unsigned24, "16777215", "FF FF FF", "16777215"},
    {DataType::unsigned32, "0x12345678", "78 56 34 12", "305419896"},
    {DataType::unsigned40, "1099511627775", "FF FF FF FF FF", "1099511627775"},
    {DataType::unsigned48, "281474976710655", "FF FF FF FF FF FF", "281474976710655"},
    {DataType::unsigned56, "72057594037927935", "FF FF FF FF FF FF FF", "72057594037927935"},
    {DataType::unsigned64, "18446744073709551615", "FF FF FF FF FF FF FF FF", "18446744073709551615"},
    {DataType::real32, "1.5", "00 00 C0 3F", "1.5"},
    {DataType::real32, "-0.1", "CD CC CC BD", "-0.100000001"},
    {DataType::real32, "3.40282347e38", "FF FF 7F 7F", "3.40282347e+38"},
    {DataType::real64, "-2.25", "00 00 00 00 00 00 02 C0", "-2.25"},
    {DataType::real64, "0.1", "9A 99 99 99 99 99 B9 3F", "0.10000000000000001"},
    {DataType::real64, "-1.7976931348623157e308", "FF FF FF FF FF FF EF FF", "-1.7976931348623157e+308"},
    {DataType::visibleString, "a; b ", "61 3B 20 62 20", "a; b "},
    {DataType::visibleString, "", "", ""},
    {DataType::octetString, "01 ab:FF", "01 AB FF", "01 AB FF"},
    {DataType::octetString, "0102", "01 02", "01 02"},
    {DataType::unicodeString, "A\xC3\xA9", "41 00 E9 00", "A\xC3\xA9"},
    {DataType::unicodeString, "\xF0\x9F\x98\x80", "3D D8 00 DE", "\xF0\x9F\x98\x80"},  // a surrogate pair
    {DataType::timeOfDay, "0x00010000000A", "0A 00 00 00 01 00", "4294967306"},
    {DataType::timeDifference, "0", "00 00 00 00 00 00", "0"},
    {DataType::timeDifference, "281474976710655", "FF FF FF FF FF FF", "281474976710655"},
    {DataType::domain, "", "", ""},
    {DataType::domain, "DE AD", "DE AD", "DE AD"},
};

TEST(Codec, EveryTypeRoundTripsAtItsExtremes) {
    for (const auto &c : codecCases) {
        const auto &info = dataTypeInfo(c.type);
        SCOPED_TRACE(std::string(info.name) + " '" + c.text + "'");
        Bytes bytes;
        std::string error;
        // A failed ASSERT leaves the whole test, so the rows after a refused one are not run.
        ASSERT_TRUE(encodeValue(c.type, c.text, &bytes, &error)) << error;
        EXPECT_EQ(hexText(bytes), c.bytes);
        const std::string formatted = formatValue(c.type, bytes);
        EXPECT_EQ(formatted, c.formatted);
        // The formatted text must be valid input too, and mean the same bytes. For INTEGER8,
        // "0xFF" becomes FF, reads back as "-1", and "-1" must encode to FF again.
        Bytes again;
        ASSERT_TRUE(encodeValue(c.type, formatted, &again, &error)) << error;
        EXPECT_EQ(again, bytes);
    }
}

TEST(Codec, RefusesWhatDoesNotFitInWords) {
    // error is only a part of the message, so a row can give the full wording or just the telling
    // words. Two refusals are kept apart: text that is no number at all, and a number outside the
    // range of the type. "nan" and "inf" count as the second kind, since REAL64 takes finite
    // values only.
    const struct {
        DataType type;
        const char *text;
        const char *error;
    } cases[] = {
        {DataType::unsigned8, "300", "'300' does not fit UNSIGNED8 (0..255)"},
        {DataType::unsigned8, "-1", "'-1' does not fit UNSIGNED8 (0..255)"},
        {DataType::unsigned16, "abc", "'abc' is not a number for UNSIGNED16"},
        {DataType::unsigned16, "0x", "'0x' is not a number for UNSIGNED16"},
        {DataType::unsigned16, "12 34", "'12 34' is not a number for UNSIGNED16"},
        {DataType::unsigned64, "18446744073709551616", "does not fit UNSIGNED64"},
        {DataType::unsigned24, "0x1000000", "does not fit UNSIGNED24 (0..16777215)"},
        {DataType::integer8, "128", "'128' does not fit INTEGER8 (-128..127)"},
        {DataType::integer8, "-129", "does not fit INTEGER8"},
        {DataType::integer8, "0x100", "does not fit INTEGER8"},
        {DataType::integer8, "+0xFF", "does not fit INTEGER8"},  // a sign makes it a number, not bits
        {DataType::integer8, "--1", "is not a number for INTEGER8"},
        {DataType::integer64, "9223372036854775808", "does not fit INTEGER64"},
        {DataType::integer64, "-9223372036854775809", "does not fit INTEGER64"},
        {DataType::boolean, "2", "'2' does not fit BOOLEAN (0 or 1)"},
        {DataType::boolean, "yes", "is not a number for BOOLEAN"},
        {DataType::real32, "1e39", "does not fit REAL32"},
        {DataType::real32, "3.4028236e38", "does not fit REAL32"},  // would round to infinity
        {DataType::real64, "nan", "does not fit REAL64"},
        {DataType::real64, "inf", "does not fit REAL64"},
        {DataType::real64, "1.5x", "is not a number for REAL64"},
        {DataType::real64, "", "is not a number for REAL64"},
        {DataType::octetString, "1 2", "is not hex bytes"},
        {DataType::octetString, "0G", "is not hex bytes"},
        {DataType::octetString, ":01", "is not hex bytes"},
        {DataType::domain, "01:", "is not hex bytes"},
        {DataType::unicodeString, "\xC3", "is not UTF-8"},
        {DataType::unicodeString, "\xC0\x80", "is not UTF-8"},      // overlong
        {DataType::unicodeString, "\xED\xA0\x80", "is not UTF-8"},  // a surrogate
        {DataType::timeOfDay, "0x1000000000000", "does not fit TIME_OF_DAY"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(dataTypeInfo(c.type).name) + " '" + c.text + "'");
        // The 0x55 is a marker: a refused encode must leave the caller's bytes as they were,
        // neither cleared nor partly written.
        Bytes bytes{0x55};
        std::string error;
        EXPECT_FALSE(encodeValue(c.type, c.text, &bytes, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(bytes, Bytes{0x55});
    }
}

// formatValue has no way to report failure, so bytes of the wrong length or with broken UTF-16
// come out as plain hex instead of a misleading value.
TEST(Codec, BytesThatAreNoValueOfTheTypeFormatAsHex) {
    EXPECT_EQ(formatValue(DataType::unsigned16, hex("01 02 03")), "01 02 03");
    EXPECT_EQ(formatValue(DataType::real32, hex("01")), "01");
    EXPECT_EQ(formatValue(DataType::unicodeString, hex("41 00 42")), "41 00 42");  // odd length
    EXPECT_EQ(formatValue(DataType::unicodeString, hex("00 DC")), "00 DC");        // lone low surrogate
    // The high surrogate 0xD800 is followed by 0x0041, which is no low surrogate, so the two do
    // not form a pair.
    EXPECT_EQ(formatValue(DataType::unicodeString, hex("00 D8 41 00")), "00 D8 41 00");
    EXPECT_EQ(formatValue(DataType::timeOfDay, hex("01 02 03 04")), "01 02 03 04");
}

// The rows aim at what a plain conversion to a common type gets wrong. Cast to unsigned, -1 would
// equal 0xFFFFFFFFFFFFFFFF; cast to integer, 2.5 would equal 2; cast to double, INT64_MAX rounds
// up to 2^63 and would equal it. The result is a partial ordering because NaN has no order against
// any number.
TEST(Codec, NumbersCompareAcrossKinds) {
    const auto s = Number::ofSigned;
    const auto r = Number::ofReal;
    const auto u = Number::ofUnsigned;
    const struct {
        Number a, b;
        std::partial_ordering expected;
    } cases[] = {
        {s(-1), u(0xFFFFFFFFFFFFFFFF), std::partial_ordering::less},
        {u(0xFFFFFFFFFFFFFFFF), s(-1), std::partial_ordering::greater},
        {s(5), u(5), std::partial_ordering::equivalent},
        {r(2.5), s(2), std::partial_ordering::greater},
        {r(2.5), u(3), std::partial_ordering::less},
        {s(3), r(2.5), std::partial_ordering::greater},
        {r(-0.5), s(-1), std::partial_ordering::greater},
        {r(-1.0), s(-1), std::partial_ordering::equivalent},
        {r(1e30), u(0xFFFFFFFFFFFFFFFF), std::partial_ordering::greater},
        {r(-1e30), s(INT64_MIN), std::partial_ordering::less},
        // 2^63 as a double is above every INTEGER64.
        {r(9223372036854775808.0), s(INT64_MAX), std::partial_ordering::greater},
        {r(9223372036854775808.0), u(0x8000000000000000), std::partial_ordering::equivalent},
        {r(std::nan("")), s(0), std::partial_ordering::unordered},
    };
    // The index counts rows from 0, so "case 10" is 2^63 against INT64_MAX.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(compare(cases[i].a, cases[i].b) == cases[i].expected) << "case " << i;
}

TEST(Codec, NumberOfReadsEachKind) {
    Bytes bytes;
    ASSERT_TRUE(encodeValue(DataType::integer24, "-2", &bytes, nullptr));
    // -2 is stored as FE FF FF. The sign has to be extended from bit 23, or the result would be
    // 16777214.
    auto n = numberOf(DataType::integer24, bytes);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, Number::Kind::signedInteger);
    EXPECT_EQ(n->i, -2);
    ASSERT_TRUE(encodeValue(DataType::real32, "0.5", &bytes, nullptr));
    n = numberOf(DataType::real32, bytes);
    ASSERT_TRUE(n);
    // An exact comparison works because 0.5 has an exact REAL32 form; 0.1 would differ after
    // widening to double.
    EXPECT_EQ(n->d, 0.5);
    // 0x31 is the character "1", but a string is not read as a number even if it holds digits.
    EXPECT_FALSE(numberOf(DataType::visibleString, hex("31")));
    // Two bytes cannot be an UNSIGNED32, so there is no number rather than one padded with zeros.
    EXPECT_FALSE(numberOf(DataType::unsigned32, hex("01 02")));
}

// --- abort and emergency codes ------------------------------------------

TEST(AbortCodes, TextsOfTheTable) {
    const struct {
        std::uint32_t code;
        const char *text;
    } cases[] = {
        {0x05030000, "Toggle bit not alternated"},
        {0x05040000, "SDO protocol timed out"},
        {0x06010001, "Attempt to read a write only object"},
        {0x06020000, "Object does not exist in the object dictionary"},
        {0x06090031, "Value of parameter written too high"},
        {0x08000024, "No data available"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare only
    // their addresses.
    for (const auto &c : cases) EXPECT_STREQ(abortCodeText(c.code), c.text) << std::hex << c.code;
    // A code outside the table, 0 included, gives null and not a stock text, unlike
    // emergencyCodeText below. A caller must check before printing it.
    EXPECT_EQ(abortCodeText(0x12345678), nullptr);
    EXPECT_EQ(abortCodeText(0), nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(AbortCode::subIndexDoesNotExist), 0x06090011u);
    EXPECT_STREQ(abortCodeText(AbortCode::writeReadOnly), "Attempt to write a read only object");
}

TEST(EmergencyCodes, ExactCodesThenTheirClass) {
    // 0x8110 has a text of its own, while its neighbour 0x8111 falls back to its class,
    // "Communication". The first hex digit alone does not settle the class: 0xF001 and 0xFF42
    // belong to different ones, and 0xF100 to none.
    const struct {
        std::uint16_t code;
        const char *text;
    } cases[] = {
        {0x0000, "Error reset or no error"},
        {0x1000, "Generic error"},
        {0x8130, "Life guard error or heartbeat error"},
        {0x8250, "RPDO timeout"},
        {0x8110, "CAN overrun (objects lost)"},
        {0x8111, "Communication"},
        {0x2310, "Current, device output side"},
        {0x2010, "Current"},
        {0x4210, "Device temperature"},
        {0x5530, "Device hardware"},
        {0x9001, "External error"},
        {0xF001, "Additional functions"},
        {0xFF42, "Device specific"},
        {0xA000, "Unknown emergency code"},
        {0xF100, "Unknown emergency code"},
    };
    for (const auto &c : cases) EXPECT_EQ(emergencyCodeText(c.code), c.text) << std::hex << c.code;
}

// --- text helpers -------------------------------------------------------

TEST(Text, NumbersWithAMaximum) {
    // max is inclusive: 255 passes with a maximum of 255, 256 does not. Signs and spaces are
    // refused here, though encodeValue accepts both around its integers. "-1" is tried with the
    // largest maximum because strtoull alone would wrap it to that value and let it pass. The
    // value in refused rows is a filler that is not compared.
    const struct {
        const char *text;
        unsigned long long max;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"0", 0, true, 0},        {"255", 255, true, 255}, {"256", 255, false, 0}, {"0x7FF", 0x7FF, true, 0x7FF},
        {"010", 255, true, 8},    {"", 255, false, 0},     {"-1", ~0ull, false, 0}, {"+1", 255, false, 0},
        {" 1", 255, false, 0},    {"1 ", 255, false, 0},   {"0x", 255, false, 0},  {"18446744073709551616", ~0ull, false, 0},
        {"18446744073709551615", ~0ull, true, ~0ull},
    };
    for (const auto &c : cases) {
        unsigned long long value = 0;
        EXPECT_EQ(parseNumber(c.text, c.max, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    long long v = 0;
    // The magnitude 2^63 does not fit a long long, so a parser that reads the digits as signed and
    // negates afterwards would fail on this lowest value.
    EXPECT_TRUE(parseSignedNumber("-9223372036854775808", INT64_MIN, INT64_MAX, &v));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_TRUE(parseSignedNumber("+0x10", -16, 16, &v));
    EXPECT_EQ(v, 16);
    EXPECT_FALSE(parseSignedNumber("-17", -16, 16, &v));
    EXPECT_FALSE(parseSignedNumber("9223372036854775808", INT64_MIN, INT64_MAX, &v));
    // The sign must stand directly before the digits.
    EXPECT_FALSE(parseSignedNumber("- 1", -16, 16, &v));
}

TEST(Text, HexBytes) {
    EXPECT_EQ(hexText(Bytes{}), "");
    EXPECT_EQ(hexText(Bytes{0x01, 0xAB, 0xFF}), "01 AB FF");
    // Separators may be mixed but stand only between whole bytes, so "0 1" is refused. Empty text
    // is valid and means no bytes, which is why refusal is marked by null and not by "". Since the
    // output starts as 0x55, that row also shows that success replaces the old contents instead of
    // adding to them.
    const struct {
        const char *text;
        const char *bytes;  // null: refused
    } cases[] = {{"", ""},           {"01abFF", "01 AB FF"}, {"01 ab:FF", "01 AB FF"}, {"01-02", "01 02"},
                 {"1", nullptr},     {"012", nullptr},       {"0 1", nullptr},         {" 01", nullptr},
                 {"01 ", nullptr},   {"zz", nullptr}};
    for (const auto &c : cases) {
        Bytes bytes{0x55};
        EXPECT_EQ(parseHexBytes(c.text, &bytes), c.bytes != nullptr) << c.text;
        if (c.bytes) {
            EXPECT_EQ(hexText(bytes), c.bytes) << c.text;
        } else {
            EXPECT_EQ(bytes, Bytes{0x55}) << c.text;
        }
    }
}

TEST(Text, MacAddresses) {
    std::array<std::uint8_t, 6> mac{};
    ASSERT_TRUE(parseMac("00:11:22:AA:bb:cc", &mac));
    // Input may be in either case; the output is lower case with colons.
    EXPECT_EQ(macText(mac), "00:11:22:aa:bb:cc");
    ASSERT_TRUE(parseMac("00-11-22-aa-bb-cd", &mac));
    // The last byte differs from the address before, so a parse that succeeded without writing
    // would be noticed.
    EXPECT_EQ(mac[5], 0xCD);
    // Colons and dashes may not be mixed within one address. "0:11:22:aa:bb:cc0" has the 17
    // characters of a valid address, so checking the length alone would not refuse it.
    for (const char *bad : {"00:11:22:aa:bb", "00:11:22:aa:bb:cc:dd", "00:11-22:aa:bb:cc", "0:11:22:aa:bb:cc0",
                            "00:11:22:aa:bb:cg", ""})
        EXPECT_FALSE(parseMac(bad, &mac)) << bad;
}

TEST(Text, Ipv4Addresses) {
    std::uint32_t address = 0;
    ASSERT_TRUE(parseIpv4("192.168.0.1", &address));
    // The first octet is the most significant byte: 192, 168, 0, 1 are C0, A8, 00, 01. This is a
    // plain integer value, whatever the byte order of the host.
    EXPECT_EQ(address, 0xC0A80001u);
    EXPECT_EQ(ipv4Text(address), "192.168.0.1");
    EXPECT_EQ(ipv4Text(0xFFFFFFFF), "255.255.255.255");
    // address still holds 0xC0A80001 here, so the 0 expected next must come from this parse.
    ASSERT_TRUE(parseIpv4("0.0.0.0", &address));
    EXPECT_EQ(address, 0u);
    for (const char *bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1..2.3", "1.2.3.4 ", "a.b.c.d", "", "1.2.3.1000"})
        EXPECT_FALSE(parseIpv4(bad, &address)) << bad;
}

}  // namespace
}  // namespace velk::canopen
