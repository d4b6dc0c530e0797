// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canopen/abort_code.h"
#include "canopen/data_type.h"
#include "canopen/eds.h"
#include "canopen/emergency_code.h"
#include "canopen/text.h"

namespace velk::canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Opened as binary so that carriage returns and NUL bytes reach the reader unchanged. A missing
// file fails the test but does not stop it: the caller goes on with an empty string.
std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reader gets the bare name as its second argument, and warnings begin with that name, so the
// expected texts do not depend on where the fixtures lie.
DataSheet fixture(const std::string &name) {
    return readDataSheet(fileText(std::string(FIXTURE_DIR) + "/" + name), name);
}

// One warning per line, and an empty string for none. Comparing this with "" rather than checking
// a count makes a failing test print the warnings themselves.
std::string warningsOf(const DataSheet &sheet) {
    std::string all;
    for (const auto &w : sheet.warnings) all += w.text + "\n";
    return all;
}

// Test shorthand for parseHexBytes. Text that does not parse is reported as a failure of the
// calling test, which then goes on with whatever bytes are there.
Bytes hex(const char *text) {
    Bytes bytes;
    EXPECT_TRUE(parseHexBytes(text, &bytes)) << text;
    return bytes;
}

// Runs the whole path from sheet to text: look up the entry, resolve its value for the given node,
// then format it by its basic type. A missing entry or a failed value comes back as a text in
// parentheses, so a table row that goes wrong shows the reason in its mismatch and the remaining
// rows still run.
std::string valueText(const DataSheet &sheet, std::uint16_t index, std::uint8_t sub, std::uint8_t nodeId) {
    const Entry *e = sheet.find(index, sub);
    if (!e) return "(no entry)";
    Bytes bytes;
    std::string error;
    if (!entryValue(*e, nodeId, &bytes, &error)) return "(error: " + error + ")";
    return formatValue(e->basicType, bytes);
}

// --- data types and the codec -------------------------------------------

TEST(DataTypes, TableAnswersByNumberAndShortName) {
    // Addresses are compared, not contents: both lookups must hand out the table's own element, so
    // that callers can hold on to the pointer and two lookups of one type agree.
    for (const auto &info : dataTypes()) {
        EXPECT_EQ(dataTypeInfo(static_cast<std::uint16_t>(info.type)), &info) << info.name;
        EXPECT_EQ(dataTypeByShortName(info.shortName), &info) << info.name;
    }
    EXPECT_EQ(dataTypes().size(), 25u);  // 0x01..0x1B without the two reserved numbers
    // 0x00 and 0x1C lie just outside the two ends of the table, 0x0E and 0x17 are the gaps in it,
    // and 0x40 is a number that types.eds defines for itself, so the fixed table must not know it.
    for (int reserved : {0x00, 0x0E, 0x17, 0x1C, 0x40})
        EXPECT_EQ(dataTypeInfo(static_cast<std::uint16_t>(reserved)), nullptr) << reserved;
    EXPECT_EQ(dataTypeByShortName("u33"), nullptr);
    EXPECT_STREQ(dataTypeInfo(DataType::unsigned40).shortName, "u40");
    EXPECT_EQ(dataTypeInfo(DataType::timeOfDay).size, 6u);
    EXPECT_EQ(dataTypeInfo(DataType::integer24).size, 3u);
    // Size 0 stands for a type without a fixed length, not for a value of no bytes.
    EXPECT_EQ(dataTypeInfo(DataType::visibleString).size, 0u);
}

// The text going in and the text coming out are kept apart because formatting normalises: "true"
// returns as "1", and "0xFF" as an INTEGER8 returns as "-1".
struct Codec {
    DataType type;
    const char *text;       // as written
    const char *bytes;      // what it encodes to
    const char *formatted;  // how it reads back
};

// Bytes are in little-endian order, so 4660, which is 0x1234, encodes to 34 12. Hex without a sign
// gives the bits of a signed type: 0xFF is -1 in INTEGER8. Reals are printed with as many digits
// as it takes to get the same bits back, nine for REAL32 and seventeen for REAL64, hence
// -0.100000001. Numbers may have blanks around them, while a string keeps its trailing blank as
// data.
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

// Goes from text to bytes, to formatted text and to bytes again. The second encoding is what shows
// that formatted output is itself valid input and loses nothing, which a comparison with the
// expected text alone would not.
TEST(Codec, EveryTypeRoundTripsAtItsExtremes) {
    for (const auto &c : codecCases) {
        const auto &info = dataTypeInfo(c.type);
        SCOPED_TRACE(std::string(info.name) + " '" + c.text + "'");
        Bytes bytes;
        std::string error;
        // An ASSERT, because the checks below would only compare leftovers if the encoding failed;
        // it ends the whole test, so later rows do not run.
        ASSERT_TRUE(encodeValue(c.type, c.text, &bytes, &error)) << error;
        EXPECT_EQ(hexText(bytes), c.bytes);
        const std::string formatted = formatValue(c.type, bytes);
        EXPECT_EQ(formatted, c.formatted);
        Bytes again;
        ASSERT_TRUE(encodeValue(c.type, formatted, &again, &error)) << error;
        EXPECT_EQ(again, bytes);
    }
}

// What a person enters is decimal unless 0x, where a data sheet's 010 is
// octal; the words quote the text as entered.
TEST(Codec, EnteredIntegersAreDecimalUnlessHex) {
    // An empty byte list doubles as the mark of a refused row, so a row cannot expect a success
    // that yields no bytes. "0100" shows the difference from a data sheet: it is 100 here, where
    // octal would make it 64. "0400" is refused as 400, and its message quotes the leading zero as
    // typed.
    const struct {
        DataType type;
        const char *text;
        Bytes bytes;  // empty: refused with `error`
        const char *error = "";
    } cases[] = {
        {DataType::unsigned16, "0100", {100, 0}},
        {DataType::unsigned8, "09", {9}},
        {DataType::unsigned8, "00", {0}},
        {DataType::integer8, "-010", {0xF6}},
        {DataType::integer8, "+007", {7}},
        {DataType::unsigned16, "0x010", {0x10, 0}},
        {DataType::unsigned16, "0X0100", {0, 1}},
        {DataType::boolean, "01", {1}},
        {DataType::real32, "010.5", {0x00, 0x00, 0x28, 0x41}},
        {DataType::unsigned8, "0400", {}, "'0400' does not fit UNSIGNED8 (0..255)"},
        {DataType::integer8, "-0129", {}, "'-0129' does not fit INTEGER8 (-128..127)"},
        {DataType::unsigned8, "0 9", {}, "'0 9' is not a number for UNSIGNED8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(dataTypeInfo(c.type).name) + " '" + c.text + "'");
        Bytes bytes;
        std::string error;
        EXPECT_EQ(encodeEnteredValue(c.type, c.text, &bytes, &error), !c.bytes.empty());
        // On a refused row this also checks that nothing was written, as both sides must then be
        // empty.
        EXPECT_EQ(bytes, c.bytes);
        // Compared in full, unlike in the next test: a success must leave the error text empty.
        EXPECT_EQ(error, c.error);
    }
}

TEST(Codec, RefusesWhatDoesNotFitInWords) {
    // The error column holds a part of the message, enough to tell "not a number" from "does not
    // fit" and from "too small". The limits are tight: 0x100 needs a ninth bit, 3.4028236e38 lies
    // just past the point where rounding to REAL32 gives infinity, and 7e-46 just under half of
    // the least subnormal, about 1.4e-45, so it would round to 0.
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
        {DataType::real32, "1e-50", "'1e-50' is too small for REAL32 (it would be stored as 0)"},
        {DataType::real32, "-7e-46", "is too small for REAL32"},  // below half the least subnormal
        {DataType::real64, "1e-400", "'1e-400' is too small for REAL64 (it would be stored as 0)"},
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
        // A byte placed beforehand: the check at the end of the loop finds it again only if a
        // refused encoding left the output alone.
        Bytes bytes{0x55};
        std::string error;
        EXPECT_FALSE(encodeValue(c.type, c.text, &bytes, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(bytes, Bytes{0x55});
    }
}

// formatValue has no way to report an error, so bytes that cannot be a value of the type come back
// as hex instead. That happens for a wrong length, such as three bytes for UNSIGNED16 or four for
// a six-byte time, and for UTF-16 that is not well formed.
TEST(Codec, BytesThatAreNoValueOfTheTypeFormatAsHex) {
    EXPECT_EQ(formatValue(DataType::unsigned16, hex("01 02 03")), "01 02 03");
    EXPECT_EQ(formatValue(DataType::real32, hex("01")), "01");
    EXPECT_EQ(formatValue(DataType::unicodeString, hex("41 00 42")), "41 00 42");  // odd length
    EXPECT_EQ(formatValue(DataType::unicodeString, hex("00 DC")), "00 DC");        // lone low surrogate
    // The bytes are 0xD800 and 0x0041: a high surrogate followed by an ordinary character instead
    // of its low half.
    EXPECT_EQ(formatValue(DataType::unicodeString, hex("00 D8 41 00")), "00 D8 41 00");
    EXPECT_EQ(formatValue(DataType::timeOfDay, hex("01 02 03 04")), "01 02 03 04");
}

// The comparison has to go by mathematical value, since C++'s own conversions would give wrong
// answers here. Converted to unsigned, -1 would equal 0xFFFFFFFFFFFFFFFF; converted to double,
// INT64_MAX would round up to 2^63 and equal it. The rows cover both, in either order for the
// first, and a NaN, which must come out unordered rather than as any of the other three.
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
    // The row number is the only trace a failure leaves, as the comparison is wrapped in a plain
    // true-or-false check.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(compare(cases[i].a, cases[i].b) == cases[i].expected) << "case " << i;
}

// The kind decides which member of the number holds the value: i for a signed integer, d for a
// real. Passing null for the error text is allowed when the caller does not want the words.
TEST(Codec, NumberOfReadsEachKind) {
    Bytes bytes;
    ASSERT_TRUE(encodeValue(DataType::integer24, "-2", &bytes, nullptr));
    auto n = numberOf(DataType::integer24, bytes);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, Number::Kind::signedInteger);
    // -2 is stored in three bytes as FE FF FF, so the sign has to be extended from bit 23; without
    // that it would read as 16777214.
    EXPECT_EQ(n->i, -2);
    ASSERT_TRUE(encodeValue(DataType::real32, "0.5", &bytes, nullptr));
    n = numberOf(DataType::real32, bytes);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->d, 0.5);
    // 0x31 is the character "1", yet a string is no number whatever it spells. The next check
    // refuses a numeric type whose bytes are too few.
    EXPECT_FALSE(numberOf(DataType::visibleString, hex("31")));
    EXPECT_FALSE(numberOf(DataType::unsigned32, hex("01 02")));
}

// --- the data sheet reader ----------------------------------------------

TEST(DataSheetReader, ShippedDataSheetsReadWithoutWarnings) {
    // These come from EDS_DIR, the sheets that are delivered, not from the test fixtures. Any
    // warning here means that a shipped sheet and the reader disagree.
    for (const char *name : {"velk_io.eds", "velk_sensor.eds"}) {
        const DataSheet sheet = readDataSheet(fileText(std::string(EDS_DIR) + "/" + name), name);
        EXPECT_EQ(warningsOf(sheet), "") << name;
        EXPECT_FALSE(sheet.objects.empty()) << name;
        EXPECT_FALSE(sheet.isDcf()) << name;
        EXPECT_NE(sheet.find(0x1018, 1), nullptr) << name;
    }
    const DataSheet io = readDataSheet(fileText(std::string(EDS_DIR) + "/velk_io.eds"), "velk_io.eds");
    // Node 7 gives 0x10000000 + 7 = 268435456 + 7.
    EXPECT_EQ(valueText(io, 0x1018, 4, 7), "268435463");  // $NODEID+0x10000000
    EXPECT_EQ(io.mandatoryObjects, (std::vector<std::uint16_t>{0x1000, 0x1001, 0x1018}));
    EXPECT_EQ(io.manufacturerObjects.size(), 12u);
    EXPECT_EQ(io.deviceInfo.at("productname"), "VelkSim I/O");
}

TEST(DataSheetReader, FixturesOfWellFormedFilesGiveNoWarnings) {
    // types.eds and bad_entry.eds are absent on purpose: they are built to give warnings, which
    // tests of their own check.
    for (const char *name :
         {"objects.eds", "compact.eds", "node.dcf", "all_types.eds", "signed_hex.eds", "comments.eds", "forms.dcf"}) {
        const DataSheet sheet = fixture(name);
        EXPECT_EQ(warningsOf(sheet), "") << name;
        EXPECT_FALSE(sheet.objects.empty()) << name;
    }
}

// An object without sub-indices still has one entry, at sub-index 0, so VAR and DOMAIN both count
// 1. For ARRAY and RECORD the count includes sub-index 0.
TEST(DataSheetReader, ReadsEachObjectKind) {
    const DataSheet sheet = fixture("objects.eds");
    const struct {
        std::uint16_t index;
        ObjectCode code;
        std::size_t entries;
        const char *name;
    } objects[] = {
        {0x1000, ObjectCode::var, 1, "Device type"},  // no ObjectType: VAR
        {0x1003, ObjectCode::array, 3, "Fault history"},
        {0x1018, ObjectCode::record, 2, "Identity"},
        {0x1F50, ObjectCode::domain, 1, "Program image"},
        {0x2F01, ObjectCode::domain, 1, "Boot block"},
        {0x2000, ObjectCode::var, 1, "Speed"},
    };
    for (const auto &o : objects) {
        const Object *object = sheet.findObject(o.index);
        // The checks below go through the pointer, so a missing object has to end the test here.
        ASSERT_NE(object, nullptr) << o.name;
        EXPECT_EQ(object->objectType, o.code) << o.name;
        EXPECT_EQ(object->entries.size(), o.entries) << o.name;
        EXPECT_EQ(object->name, o.name);
    }
    // SubNumber is what the file states. It equals the number of entries, sub-index 0 included,
    // and not the highest sub-index, which is 2 here.
    EXPECT_EQ(sheet.findObject(0x1003)->subNumber, 3);
    EXPECT_EQ(sheet.find(0x1018, 0)->access, AccessType::constant);
    EXPECT_EQ(sheet.find(0x1F50, 0)->access, AccessType::wo);
    EXPECT_EQ(sheet.find(0x1F50, 0)->basicType, DataType::domain);  // DOMAIN without a DataType
    EXPECT_EQ(sheet.fileInfo.at("FILEVERSION"), "2");

    const Entry *speed = sheet.find(0x2000, 0);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->access, AccessType::rww);
    EXPECT_TRUE(speed->pdoMapping);
    EXPECT_EQ(speed->objFlags, 1u);
    // Limits are worked out for a node, since they may be given in terms of $NODEID, and come back
    // empty when the entry has none.
    const auto low = entryLowLimit(*speed, 1), high = entryHighLimit(*speed, 1);
    ASSERT_TRUE(low && high);
    EXPECT_TRUE(compare(*low, Number::ofSigned(-500)) == 0);
    // Compared with an unsigned 500 on purpose: compare goes by value, so the kind in which the
    // limit was read does not matter.
    EXPECT_TRUE(compare(*high, Number::ofUnsigned(500)) == 0);
    // An entry without a LowLimit has to give no limit rather than a limit of 0.
    EXPECT_FALSE(entryLowLimit(*sheet.find(0x1000, 0), 1));
}

TEST(DataSheetReader, ValuesOfEveryFixture) {
    // The node number only matters where a value contains $NODEID. Object 0x1014 of node.dcf is
    // read for two nodes to show that: 0x80 + 5 is 133 and 0x80 + 9 is 137. Where a DCF holds a
    // ParameterValue it is taken instead of the DefaultValue. Packed values are easier to follow
    // in hex: 0x000703E8 is 7 in the upper half and 1000 in the lower, so 7 * 65536 + 1000 =
    // 459752.
    const struct {
        const char *file;
        std::uint16_t index;
        std::uint8_t sub;
        std::uint8_t nodeId;
        const char *value;
    } cases[] = {
        {"objects.eds", 0x1003, 2, 1, "0"},  // no DefaultValue: the type's zero
        {"objects.eds", 0x2F01, 0, 1, "DE AD BE EF"},
        {"objects.eds", 0x1F50, 0, 1, ""},
        {"all_types.eds", 0x2001, 0, 1, "1"},
        {"all_types.eds", 0x2002, 0, 1, "-128"},
        {"all_types.eds", 0x2004, 0, 1, "-2147483648"},
        {"all_types.eds", 0x2007, 0, 1, "4294967295"},
        {"all_types.eds", 0x2008, 0, 1, "1.5"},
        {"all_types.eds", 0x2009, 0, 1, "Left wheel"},
        {"all_types.eds", 0x200A, 0, 1, "01 02 0A"},
        {"all_types.eds", 0x200B, 0, 1,
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"all_types.eds", 0x200C, 0, 1, "4294967306"},
        {"all_types.eds", 0x200D, 0, 1, "1000"},
        {"all_types.eds", 0x200F, 0, 1, ""},
        {"all_types.eds", 0x2010, 0, 1, "-8388608"},
        {"all_types.eds", 0x2011, 0, 1, "-0.0025000000000000001"},
        {"all_types.eds", 0x2012, 0, 1, "-549755813888"},
        {"all_types.eds", 0x2013, 0, 1, "-140737488355328"},
        {"all_types.eds", 0x2014, 0, 1, "-36028797018963968"},
        {"all_types.eds", 0x2015, 0, 1, "-9223372036854775808"},
        {"all_types.eds", 0x2016, 0, 1, "16777215"},
        {"all_types.eds", 0x2018, 0, 1, "1099511627775"},
        {"all_types.eds", 0x2019, 0, 1, "281474976710655"},
        {"all_types.eds", 0x201A, 0, 1, "72057594037927935"},
        {"all_types.eds", 0x201B, 0, 1, "18446744073709551615"},
        {"signed_hex.eds", 0x2200, 0, 1, "-1"},
        {"signed_hex.eds", 0x2201, 0, 1, "-2147483648"},
        {"signed_hex.eds", 0x2202, 0, 1, "-2"},
        {"comments.eds", 0x2300, 0, 1, "16"},
        {"comments.eds", 0x2301, 0, 1, "fast;safe"},
        {"node.dcf", 0x1014, 0, 5, "133"},  // ParameterValue 0x80+$NODEID
        {"node.dcf", 0x1014, 0, 9, "137"},
        {"node.dcf", 0x1017, 0, 5, "250"},
        {"node.dcf", 0x1800, 1, 5, "1073742213"},  // 0x40000185
        {"compact.eds", 0x1016, 0, 1, "4"},
        {"compact.eds", 0x1016, 1, 1, "0"},
        {"compact.eds", 0x1016, 2, 1, "459752"},       // [1016Value] 0x000703E8
        {"compact.eds", 0x1016, 4, 3, "65539"},        // $NODEID+0x10000
        {"types.eds", 0x2100, 0, 1, "-1000"},          // DEFTYPE 0x0040 is INTEGER32
        {"types.eds", 0x2101, 0, 1, ""},               // a DEFSTRUCT's bytes: DOMAIN
        {"types.eds", 0x2102, 0, 1, "01 02"},          // not defined: DOMAIN
        {"forms.dcf", 0x2000, 0, 4, "1567706263040"},  // "365 43200000": days << 32 | ms
        {"forms.dcf", 0x2001, 0, 4, "1500"},           // "0<TAB>1500", its ParameterValue
        {"forms.dcf", 0x2002, 0, 4, ""},               // a DOMAIN's "0": no bytes
        {"forms.dcf", 0x1A00, 0, 4, "2"},              // mapped up to the first 0
        {"forms.dcf", 0x1A00, 2, 4, "537133088"},      // [1A00Value] 0x20040020
        {"forms.dcf", 0x1A00, 8, 4, "0"},
        {"forms.dcf", 0x1600, 0, 4, "0"},
    };
    for (const auto &c : cases) {
        // The file is read anew for each row, so rows can be added, removed or reordered without
        // touching one another.
        const DataSheet sheet = fixture(c.file);
        EXPECT_EQ(valueText(sheet, c.index, c.sub, c.nodeId), c.value)
            << c.file << " " << std::hex << c.index << "sub" << int(c.sub);
    }
}

// A compact array has no section per sub-index: the reader makes the entries from the object's own
// type and access, then puts in names and values from the extra sections where they give any.
TEST(DataSheetReader, CompactArrayTakesNamesAndValuesFromItsSections) {
    const DataSheet sheet = fixture("compact.eds");
    const Object *o = sheet.findObject(0x1016);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->compactSubObj, 4);
    // Four elements and the count at sub-index 0, which the reader makes up as a read-only
    // UNSIGNED8.
    ASSERT_EQ(o->entries.size(), 5u);
    const Entry &count = o->entries.at(0);
    EXPECT_EQ(count.basicType, DataType::unsigned8);
    EXPECT_EQ(count.access, AccessType::ro);
    // Elements 1 and 3 are named by the file. The others get the object's name with the sub-index
    // appended, without a blank: "Consumer heartbeat time" and 2.
    const char *names[] = {"Heartbeat of node 5", "Consumer heartbeat time2", "Heartbeat of node 9",
                           "Consumer heartbeat time4"};
    for (std::uint8_t sub = 1; sub <= 4; ++sub) {
        const Entry &e = o->entries.at(sub);
        EXPECT_EQ(e.name, names[sub - 1]);
        EXPECT_EQ(e.basicType, DataType::unsigned32);
        EXPECT_EQ(e.access, AccessType::rw);
        EXPECT_EQ(e.subIndex, sub);
    }
}

TEST(DataSheetReader, PdoMappingRecordsMayBeCompact) {
    const DataSheet sheet = fixture("forms.dcf");
    const Object *o = sheet.findObject(0x1A00);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->objectType, ObjectCode::record);
    EXPECT_EQ(o->compactSubObj, 8);
    // Eight mapping entries and the count at sub-index 0.
    ASSERT_EQ(o->entries.size(), 9u);
    // Remapping writes the count: it is no read-only "Number of entries".
    EXPECT_EQ(o->entries.at(0).name, "Number of mapped objects");
    EXPECT_EQ(o->entries.at(0).access, AccessType::rw);
    EXPECT_EQ(o->entries.at(8).basicType, DataType::unsigned32);
    // Other records stay as they are.
    const DataSheet other = readDataSheet(
        "[1800]\nParameterName=C\nObjectType=0x9\nDataType=0x0007\nAccessType=rw\nCompactSubObj=2\n", "x.eds");
    // Object 0x1800 is a RECORD too, but holds no PDO mapping, so CompactSubObj is refused for it
    // with a single warning. The object itself is still read: otherwise the warnings would also
    // say that no object could be read.
    ASSERT_EQ(other.warnings.size(), 1u);
    EXPECT_NE(other.warnings[0].text.find("CompactSubObj is for an ARRAY or a PDO mapping record; it is ignored"),
              std::string::npos);
}

// Factor and Unit are optional, and their absence is kept apart from an empty value: a sheet
// without the keys gives nullopt.
TEST(DataSheetReader, KeepsFactorAndUnit) {
    const DataSheet sheet = fixture("forms.dcf");
    EXPECT_EQ(sheet.find(0x2003, 0)->factor, 0.1);
    // The degree sign in UTF-8, followed by C. The literal is in two pieces because a hex escape
    // takes in every hex digit that follows, so a C right after \xB0 would become part of it.
    EXPECT_EQ(sheet.find(0x2003, 0)->unit,
              "\xC2\xB0"
              "C");
    EXPECT_EQ(sheet.find(0x2004, 0)->factor, 1e-3);
    EXPECT_EQ(sheet.find(0x2004, 0)->unit, "bar");  // without its comment
    EXPECT_EQ(sheet.find(0x2000, 0)->factor, std::nullopt);
    EXPECT_EQ(sheet.find(0x2000, 0)->unit, std::nullopt);
    const DataSheet bad =
        readDataSheet("[2000]\nParameterName=F\nDataType=0x0003\nAccessType=rw\nFactor=ten\nUnit=\n", "x.eds");
    // Factor stands on the fifth line of the text. An unreadable factor costs only the factor; the
    // entry stays, as the lines below show.
    EXPECT_EQ(warningsOf(bad), "x.eds:5: [2000] Factor 'ten' is not a number; it is ignored\n");
    EXPECT_EQ(bad.find(0x2000, 0)->factor, std::nullopt);
    // The key is there with nothing after it, so the unit is an empty text and not nullopt.
    EXPECT_EQ(bad.find(0x2000, 0)->unit, "");
}

// A day has 86,400,000 milliseconds, so 86399999 is the last valid count, and days have to fit 16
// bits. Both parts may be hex. Two numbers out of range get a message of their own, while three
// numbers or a sign are simply no number for the type.
TEST(DataSheetReader, TimeAsDaysAndMillisecondsWithinTheirRanges) {
    const struct {
        const char *value;
        const char *warning;  // empty where it reads
    } cases[] = {
        {"0 86399999", ""},
        {"65535 0", ""},
        {"0x10 0x10", ""},
        {"1 86400000", "'1 86400000' is not days 0..65535 and milliseconds 0..86399999"},
        {"65536 0", "'65536 0' is not days 0..65535 and milliseconds 0..86399999"},
        {"1 2 3", "'1 2 3' is not a number for TIME_OF_DAY"},
        {"-1 5", "is not a number for TIME_OF_DAY"},
    };
    for (const auto &c : cases) {
        const DataSheet sheet = readDataSheet(
            std::string("[2000]\nParameterName=T\nDataType=0x000C\nAccessType=rw\nDefaultValue=") + c.value + "\n",
            "x.eds");
        if (*c.warning) {
            // The bad value removes the only entry in the text, so a second warning follows,
            // saying that no object could be read.
            ASSERT_EQ(sheet.warnings.size(), 2u) << c.value << "\n" << warningsOf(sheet);  // and "no object"
            EXPECT_NE(sheet.warnings[0].text.find(c.warning), std::string::npos) << warningsOf(sheet);
        } else {
            EXPECT_EQ(warningsOf(sheet), "") << c.value;
        }
    }
}

// Commissioning data is what makes a sheet a DCF; an ordinary data sheet has to answer false.
TEST(DataSheetReader, DcfCarriesCommissioningAndDummyUsage) {
    const DataSheet dcf = fixture("node.dcf");
    EXPECT_TRUE(dcf.isDcf());
    EXPECT_EQ(dcf.deviceCommissioning.at("NodeId"), "5");
    EXPECT_EQ(dcf.deviceCommissioning.at("NodeName"), "Left wheel");
    EXPECT_EQ(dcf.dummyUsage, (std::set<std::uint16_t>{2, 5}));
    // The sheet keeps both values as the text in the file. $NODEID is only resolved when a value
    // is asked for, which is how one sheet can serve different node numbers.
    EXPECT_EQ(*dcf.find(0x1014, 0)->parameterValue, "0x80+$NODEID");
    EXPECT_EQ(dcf.find(0x1014, 0)->defaultValue, "$NODEID+0x80");
    EXPECT_FALSE(fixture("objects.eds").isDcf());
}

TEST(DataSheetReader, CommentsSuffixesAndCase) {
    const DataSheet sheet = fixture("comments.eds");
    // Section keys are found whatever their case; other tests ask for "productname" and
    // "FILEVERSION". A semicolon starts a comment in some places and is data in others: the order
    // code below keeps its "A;B".
    EXPECT_EQ(sheet.deviceInfo.at("ProductName"), "Hand made");
    EXPECT_EQ(sheet.deviceInfo.at("OrderCode"), "A;B");
    const Entry *offset = sheet.find(0x2300, 0);
    ASSERT_NE(offset, nullptr);
    EXPECT_EQ(offset->name, "Offset");
    EXPECT_EQ(offset->dataType, 0x0007);
    EXPECT_EQ(offset->access, AccessType::rw);
    // The stored text keeps the C suffix. It is dropped only on decoding, where the same entry
    // reads as 16.
    EXPECT_EQ(offset->defaultValue, "0x10UL");
    const auto low = entryLowLimit(*offset, 1);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->u, 4u);
}

// Files may end their lines with LF, CR LF or CR alone. The LF text is the reference, and the
// converted copies must match it in objects, names, values and line numbers.
TEST(DataSheetReader, EveryLineEndReadsAlike) {
    const std::string text = fileText(std::string(FIXTURE_DIR) + "/objects.eds");
    const DataSheet lf = readDataSheet(text, "objects.eds");
    for (const char *end : {"\r\n", "\r"}) {
        std::string converted;
        // Every LF is replaced by the ending under test; all other characters are copied as they
        // are.
        for (char c : text) converted += c == '\n' ? std::string(end) : std::string(1, c);
        const DataSheet sheet = readDataSheet(converted, "objects.eds");
        EXPECT_EQ(warningsOf(sheet), "");
        ASSERT_EQ(sheet.objects.size(), lf.objects.size());
        for (const auto &[index, object] : lf.objects) {
            const Object *o = sheet.findObject(index);
            ASSERT_NE(o, nullptr);
            // Catches a reader that takes CR LF for two line ends: from the second line on, its
            // line numbers would be too high.
            EXPECT_EQ(o->line, object.line);
            EXPECT_EQ(o->entries.size(), object.entries.size());
            for (const auto &[sub, e] : object.entries) {
                EXPECT_EQ(sheet.find(index, sub)->name, e.name);
                EXPECT_EQ(valueText(sheet, index, sub, 1), valueText(lf, index, sub, 1));
            }
        }
    }
}

// One bad entry must not cost the others. The three faults lie between two good objects, 0x2400
// and 0x2404, and both still give their values.
TEST(DataSheetReader, BadEntriesBecomeWarningsAndTheRestServes) {
    const DataSheet sheet = fixture("bad_entry.eds");
    ASSERT_EQ(sheet.warnings.size(), 3u) << warningsOf(sheet);
    // The line is kept as a number besides standing in the text, so callers need not take the
    // message apart.
    EXPECT_EQ(sheet.warnings[0].line, 12);
    EXPECT_EQ(sheet.warnings[0].text,
              "bad_entry.eds:12: [2401] DefaultValue '300' does not fit UNSIGNED8 (0..255); the entry is left out");
    EXPECT_EQ(sheet.warnings[1].text, "bad_entry.eds:16: [2402] DataType 'xyz' is not a number; the entry is left out");
    EXPECT_NE(sheet.warnings[2].text.find("bad_entry.eds:22: [2403] AccessType 'sometimes'"), std::string::npos);
    EXPECT_EQ(valueText(sheet, 0x2400, 0, 1), "7");
    EXPECT_EQ(valueText(sheet, 0x2404, 0, 1), "4660");
    for (std::uint16_t index : {std::uint16_t{0x2401}, std::uint16_t{0x2402}, std::uint16_t{0x2403}})
        EXPECT_EQ(sheet.findObject(index), nullptr);
}

// Two numbers are kept for a type: dataType is what the file says, here 0x0040, and basicType is
// what it comes down to for encoding, here INTEGER32. A type number that nothing defines comes
// down to DOMAIN, which is raw bytes.
TEST(DataSheetReader, TypeOfTheMakerWithoutDefinitionReadsAsDomain) {
    const DataSheet sheet = fixture("types.eds");
    EXPECT_EQ(sheet.find(0x2100, 0)->basicType, DataType::integer32);
    EXPECT_EQ(sheet.find(0x2100, 0)->dataType, 0x0040);
    EXPECT_EQ(sheet.find(0x2102, 0)->basicType, DataType::domain);
    EXPECT_EQ(sheet.findObject(0x0040)->objectType, ObjectCode::defType);
    EXPECT_EQ(sheet.findObject(0x0041)->objectType, ObjectCode::defStruct);
    EXPECT_EQ(sheet.findObject(0x0041)->entries.size(), 3u);
    // Only where it matters: a value that is no hex bytes.
    ASSERT_EQ(sheet.warnings.size(), 1u) << warningsOf(sheet);
    // "12345" has an odd number of digits, so it cannot be hex bytes. The warning adds that the
    // type was undefined, because otherwise nobody would see why a number is taken for hex. The
    // entry is then left out.
    EXPECT_NE(sheet.warnings[0].text.find("[2103] DefaultValue '12345' is not hex bytes"), std::string::npos);
    EXPECT_NE(sheet.warnings[0].text.find("DataType 0x0042 is not defined in the file, so it reads as DOMAIN"),
              std::string::npos);
    EXPECT_EQ(sheet.findObject(0x2103), nullptr);
}

const char *const goodVar = "[2000]\nParameterName=Good\nDataType=0x0005\nAccessType=rw\nDefaultValue=1\n";

TEST(DataSheetReader, ToleratesWhatItCannotUnderstand) {
    // Each row has one fault and says whether object 0x2000 can still be read at sub-index 0.
    // Warnings are matched in part. In the row with one sub-index twice the answer is false
    // although the record is read: it has only sub-index 1, since "sub1" and "sub01" are the same
    // hex number. The binary row passes its length of 8 because the NUL inside would otherwise end
    // the string early.
    const struct {
        const char *what;
        std::string text;
        const char *warning;  // "" for none
        bool goodServes;
    } cases[] = {
        {"duplicate key, first wins",
         "[2000]\nParameterName=Good\nDataType=0x0005\nDataType=0x0009\nAccessType=rw\n"
         "DefaultValue=1\n",
         "x.eds:4: [2000] DataType appears again (first at line 3); the first serves", true},
        {"duplicate section, first wins", std::string(goodVar) + "[2000]\nParameterName=Other\n",
         "x.eds:6: [2000] appears again (first at line 1); the first serves", true},
        {"key before any section", "Stray=1\n" + std::string(goodVar), "x.eds:1: 'Stray=1' stands before any [section]",
         true},
        {"no closing bracket", "[2001\nParameterName=X\n" + std::string(goodVar), "x.eds:1: '[2001' has no closing ']'",
         true},
        {"not a line of the format", std::string(goodVar) + "garbage\n", "x.eds:6: 'garbage' is neither", true},
        {"unknown key", std::string(goodVar) + "Colour=blue\n",
         "x.eds:6: [2000] key 'Colour' is unknown; it is ignored", true},
        {"reserved type", std::string(goodVar) + "[2001]\nParameterName=R\nDataType=0x0017\nAccessType=rw\n",
         "[2001] DataType 0x0017 is no data type; the entry is left out", true},
        {"unknown object code", std::string(goodVar) + "[2001]\nParameterName=R\nObjectType=0x3\n",
         "[2001] ObjectType '0x3' is not 0, 2, 5, 6, 7, 8 or 9", true},
        {"missing ParameterName", std::string(goodVar) + "[2001]\nDataType=0x0005\nAccessType=rw\n",
         "x.eds:6: [2001] has no ParameterName", true},
        {"sub without its object", std::string(goodVar) + "[3000sub1]\nParameterName=S\n",
         "[3000sub1] has no object section [3000]", true},
        {"one sub-index twice",
         "[2000]\nParameterName=Good\nObjectType=0x9\n[2000sub1]\nParameterName=Good\n"
         "DataType=0x0005\nAccessType=rw\n[2000sub01]\nParameterName=Other\n",
         "x.eds:8: [2000sub01] is the same sub-index as [2000sub1]; the first serves", false},
        {"sub of a VAR", std::string(goodVar) + "[2000sub1]\nParameterName=S\n", "[2000] is no ARRAY or RECORD", true},
        {"SubNumber that does not match",
         "[2001]\nParameterName=A\nObjectType=0x8\nSubNumber=2\n[2001sub0]\n"
         "ParameterName=N\nDataType=0x0005\nAccessType=ro\n" +
             std::string(goodVar),
         "[2001] SubNumber=2 but the file has 1 sub-index sections", true},
        {"limits the wrong way round",
         "[2000]\nParameterName=Good\nDataType=0x0005\nAccessType=rw\nLowLimit=9\n"
         "HighLimit=3\n",
         "[2000] LowLimit is above HighLimit", true},
        {"value outside its limits", std::string(goodVar) + "LowLimit=2\n",
         "[2000] the value 1 lies outside LowLimit..HighLimit", true},
        {"listed object without a section", "[OptionalObjects]\nSupportedObjects=1\n1=0x1017\n" + std::string(goodVar),
         "[OptionalObjects] lists 0x1017, which has no section", true},
        {"list count that does not match", "[OptionalObjects]\nSupportedObjects=2\n1=0x2000\n" + std::string(goodVar),
         "[OptionalObjects] SupportedObjects=2 but 1 objects are listed", true},
        {"list number given twice", "[OptionalObjects]\n1=0x2000\n0x01=0x1017\n" + std::string(goodVar),
         "x.eds:3: [OptionalObjects] '0x01' is number 1 again (first at line 2); the first serves", true},
        {"$NODEID with something else",
         "[2000]\nParameterName=Good\nDataType=0x0005\nAccessType=rw\n"
         "DefaultValue=$NODEID*2\n",
         "is not a sum of numbers and $NODEID; the entry is left out", false},
        {"limit on a string", "[2000]\nParameterName=Good\nDataType=0x0009\nAccessType=rw\nLowLimit=1\n",
         "[2000] LowLimit is ignored: VISIBLE_STRING is no number", true},
        {"name section without CompactSubObj",
         std::string(goodVar) + "[2001]\nParameterName=A\nObjectType=0x8\n"
                                "[2001Name]\n1=X\n",
         "[2001Name] serves only an ARRAY with CompactSubObj", true},
        {"compact value given twice, the first unreadable",
         std::string(goodVar) + "[2001]\nParameterName=A\nObjectType=0x8\nDataType=0x0007\nAccessType=rw\n"
                                "CompactSubObj=2\n[2001Value]\n1=fast\n01=5\n",
         "[2001Value] sub-index 1 value 'fast'", true},
        {"empty file", "", "x.eds:0: no object could be read", false},
        {"binary garbage", std::string("\x01\x02\xff[\0]=\n", 8), "no object could be read", false},
        {"a section of another tool", "[Tools]\nEditor=vi\n" + std::string(goodVar), "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const DataSheet sheet = readDataSheet(c.text, "x.eds");
        const std::string all = warningsOf(sheet);
        // A row with a warning may cause others besides; only the row without one demands that
        // there are none at all.
        if (*c.warning) {
            EXPECT_NE(all.find(c.warning), std::string::npos) << all;
        } else {
            EXPECT_EQ(all, "");
        }
        const Entry *good = sheet.find(0x2000, 0);
        EXPECT_EQ(good != nullptr, c.goodServes) << all;
        // Guarded with an if because some rows expect no entry. The name shows which section won:
        // a later duplicate would have brought "Other".
        if (good) {
            EXPECT_EQ(good->name, "Good");
        }
    }
}

// Builds texts of up to a hundred thousand lines; the room is reserved once so that the string
// does not grow step by step.
std::string times(std::string_view line, std::size_t count) {
    std::string text;
    text.reserve(line.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += line;
    return text;
}

// Files made to hurt: the first hundred warnings are kept whole, the rest
// only counted, and what can be read still is.
TEST(DataSheetReader, HostileFilesKeepAHundredWarningsAndCountTheRest) {
    const std::string neither = "' is neither [section] nor key=value; it is left out";
    // Up to 100 warnings are kept, and one more entry tells how many were dropped, so 10,000 bad
    // lines give 101 entries and "9900 more". Exactly 100 need no such entry, and 101 give "1
    // more" in the singular. Five hundred bad lines without an object give 501 warnings, hence 401
    // more. A repeated section costs one warning, whatever its keys.
    const struct {
        const char *what;
        std::string text;
        std::size_t kept;
        std::string first, last;
        bool goodServes;
    } cases[] = {
        {"ten thousand bad lines", times("x\n", 10000) + goodVar, 101, "x.eds:1: 'x" + neither,
         "x.eds: and 9900 more warnings", true},
        {"a hundred bad lines", times("x\n", 100) + goodVar, 100, "x.eds:1: 'x" + neither, "x.eds:100: 'x" + neither,
         true},
        {"a hundred and one", times("x\n", 101) + goodVar, 101, "x.eds:1: 'x" + neither, "x.eds: and 1 more warning",
         true},
        {"bad lines and no object", times("\x01\r\n", 500), 101, "x.eds:1: '?" + neither,
         "x.eds: and 401 more warnings", false},
        {"one line of a megabyte", std::string(1 << 20, 'a') + "\n" + goodVar, 1,
         "x.eds:1: '" + std::string(60, 'a') + "..." + neither, "x.eds:1: '" + std::string(60, 'a') + "..." + neither,
         true},
        {"a long line of two-byte characters", "a" + times("\u00e9", 1000) + "\n" + goodVar, 1,
         "x.eds:1: 'a" + times("\u00e9", 29) + "..." + neither, "x.eds:1: 'a" + times("\u00e9", 29) + "..." + neither,
         true},
        {"NULs", std::string(1000, '\0') + "\n" + goodVar, 1, "x.eds:1: '" + std::string(60, '?') + "..." + neither,
         "x.eds:1: '" + std::string(60, '?') + "..." + neither, true},
        {"one key a hundred thousand times", goodVar + times("DataType=0x0009\n", 100000), 101,
         "x.eds:6: [2000] DataType appears again (first at line 3); the first serves", "x.eds: and 99900 more warnings",
         true},
        {"one section a thousand times", goodVar + times("[2000]\nDataType=0x0009\n", 1000), 101,
         "x.eds:6: [2000] appears again (first at line 1); the first serves", "x.eds: and 900 more warnings", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const DataSheet sheet = readDataSheet(c.text, "x.eds");
        // An ASSERT, since front and back below must not be called on an empty list.
        ASSERT_EQ(sheet.warnings.size(), c.kept);
        // Quoted text is cut at 60 bytes, but not inside a character: "a" and 29 two-byte
        // characters are 59 bytes, and a thirtieth would make 61. Control characters are shown as
        // "?", so a file cannot put them into the messages.
        EXPECT_EQ(sheet.warnings.front().text, c.first);
        EXPECT_EQ(sheet.warnings.back().text, c.last);
        // The last entry is left out of the loop because the line above has compared it in full.
        for (std::size_t i = 0; i + 1 < sheet.warnings.size(); ++i) EXPECT_LT(sheet.warnings[i].text.size(), 200u) << i;
        const Entry *good = sheet.find(0x2000, 0);
        EXPECT_EQ(good != nullptr, c.goodServes);
        if (good) {
            EXPECT_EQ(good->name, "Good");
            // 0x0005 came first. If one of the repeated DataType lines had won, the type would be
            // VISIBLE_STRING.
            EXPECT_EQ(good->basicType, DataType::unsigned8);
        }
    }
    // Each kept warning is at its own line; the count has none.
    const DataSheet bad = readDataSheet(times("x\n", 1000) + goodVar, "x.eds");
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(bad.warnings[i].line, std::uint64_t{i} + 1);
    EXPECT_EQ(bad.warnings[100].line, 0u);
}

// Sections far larger than any device's, read whole: reading takes work in
// proportion to the file (it took the square of a section's keys).
TEST(DataSheetReader, ASectionOfAHundredThousandKeysReadsWhole) {
    std::string text = std::string(goodVar) + "[DeviceInfo]\n";
    // Ample for the longest line written here, "Key99999=99999" with its line end.
    char line[48];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(line, sizeof line, "Key%05d=%d\n", i, i);
        text += line;
    }
    // Two repeats in disguise: KEY00007 differs from an earlier key only in case, and 01 is the
    // number 1 with a leading zero. Both must lose against the first.
    text += "KEY00007=again\n[OptionalObjects]\nSupportedObjects=65535\n1=0x2000\n01=0x1234\n";
    for (int i = 2; i <= 100000; ++i) {
        // The mask makes the index wrap at 16 bits: 65535 gives 0x11FFF, cut to 0x1FFF, and 65536
        // gives 0x2000 again. No index occurs twice among the numbers up to 65535, and only 0x2000
        // has a section.
        std::snprintf(line, sizeof line, "%d=0x%04X\n", i, (0x2000 + i) & 0xFFFF);
        text += line;
    }
    const DataSheet sheet = readDataSheet(text, "x.eds");
    ASSERT_EQ(sheet.deviceInfo.size(), 100000u);
    EXPECT_EQ(sheet.deviceInfo.at("Key00007"), "7");
    EXPECT_EQ(sheet.deviceInfo.at("key99999"), "99999");
    // List numbers end at 0xFFFF, so the larger ones are dropped. What remains agrees with
    // SupportedObjects=65535, so no warning about the count is added.
    ASSERT_EQ(sheet.optionalObjects.size(), 65535u);
    EXPECT_EQ(sheet.optionalObjects[0], 0x2000);
    // Number 2 comes right after number 1, so the 0x1234 given for "01" was not taken in.
    EXPECT_EQ(sheet.optionalObjects[1], 0x2002);
    EXPECT_EQ(sheet.optionalObjects[65534], 0x1FFF);
    ASSERT_EQ(sheet.warnings.size(), 101u);
    EXPECT_EQ(sheet.warnings[0].text,
              "x.eds:100007: [DeviceInfo] KEY00007 appears again (first at line 14); the first serves");
    EXPECT_EQ(sheet.warnings[1].text,
              "x.eds:100011: [OptionalObjects] '01' is number 1 again (first at line 100010); the first serves");
    EXPECT_EQ(sheet.warnings[2].text, "x.eds:165546: [OptionalObjects] '65536=0x2000' is not N=index; it is left out");
    // 34,465 numbers past 0xFFFF, 65,534 objects without a section.
    EXPECT_EQ(sheet.warnings.back().text, "x.eds: and 99901 more warnings");
    // The object before the huge sections must still be readable.
    EXPECT_EQ(valueText(sheet, 0x2000, 0, 1), "1");
}

// What dcf apply counts as left out: objects and sub-indices whose values
// the sheet does not hold, not lines or keys it ignores.
TEST(DataSheetReader, CountsTheObjectsAndSubIndicesItLeavesOut) {
    // Sub-index 0 is good. Sub-index 1 has the value 256, one more than UNSIGNED8 holds, and
    // sub-index 2 has an object code that does not exist, so two are left out.
    const std::string record =
        "[2001]\nParameterName=R\nObjectType=0x9\n[2001sub0]\nParameterName=N\nDataType=0x0005\nAccessType=ro\n"
        "[2001sub1]\nParameterName=A\nDataType=0x0005\nAccessType=rw\nDefaultValue=256\n"
        "[2001sub2]\nParameterName=B\nObjectType=0x4\n";
    // Warnings and left-out entries are different counts. An empty file and a file with stray
    // lines both give warnings but lose no value, so they count 0. Two sub-index sections under a
    // VAR count 2, although the VAR itself is read.
    const struct {
        const char *what;
        std::string text;
        std::size_t leftOut;
    } cases[] = {
        {"a good file", fileText(std::string(FIXTURE_DIR) + "/objects.eds"), 0},
        {"an empty file", "", 0},
        {"bad lines, keys twice, unknown keys", "x\n" + std::string(goodVar) + "DataType=7\nColour=blue\n", 0},
        {"a value too large", "[2002]\nParameterName=V\nDataType=0x0005\nAccessType=rw\nDefaultValue=300\n", 1},
        {"no AccessType", "[2002]\nParameterName=V\nDataType=0x0005\n", 1},
        {"an object code that is none", "[2002]\nParameterName=V\nObjectType=0x3\n", 1},
        {"two bad sub-indices of a record", record, 2},
        {"sub-index sections of a VAR", std::string(goodVar) + "[2000sub1]\nParameterName=S\n[2000sub2]\n", 2},
        {"a sub-index without its object", "[3000sub1]\nParameterName=S\nDataType=0x0005\nAccessType=rw\n", 1},
        {"a compact array's value that does not read",
         "[2003]\nParameterName=A\nObjectType=0x8\nDataType=0x0005\nAccessType=rw\nCompactSubObj=2\n"
         "[2003Value]\nNrOfEntries=2\n1=7\n2=fast\n",
         1},
    };
    for (const auto &c : cases) {
        const DataSheet sheet = readDataSheet(c.text, "x.eds");
        // The warnings go into the failure message, as the bare number would not tell which entry
        // was miscounted.
        EXPECT_EQ(sheet.entriesLeftOut, c.leftOut) << c.what << "\n" << warningsOf(sheet);
    }
}

// A sub-index is found by its object's name, a dot and its own name, or by its own name alone if
// no other entry has it. Case does not matter.
TEST(DataSheetReader, FindsEntriesByName) {
    const DataSheet sheet = fixture("objects.eds");
    // Index 0 means that nothing may be found; no row looks for a real object 0, so the value is
    // free for that. A record's name finds nothing, as a record holds values only in its
    // sub-indices.
    const struct {
        const char *name;
        std::uint16_t index;  // 0: none
        std::uint8_t sub;
    } cases[] = {
        {"Device type", 0x1000, 0},
        {"DEVICE TYPE", 0x1000, 0},
        {"Identity.Vendor-ID", 0x1018, 1},
        {"Vendor-ID", 0x1018, 1},  // unique in the file
        {"fault history.older fault", 0x1003, 2},
        {"Identity", 0, 0},  // a RECORD is no entry
        {"Identity.", 0, 0},
        {"Nothing", 0, 0},
    };
    for (const auto &c : cases) {
        const NameMatch m = sheet.findByName(c.name);
        // Holds for misses as well: a name that matches nothing must not be called ambiguous.
        EXPECT_FALSE(m.ambiguous) << c.name;
        if (!c.index) {
            EXPECT_EQ(m.entry, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(m.entry, nullptr) << c.name;
        EXPECT_EQ(m.entry->index, c.index) << c.name;
        EXPECT_EQ(m.entry->subIndex, c.sub) << c.name;
    }
    // Two records with a sub-index of one name: the name alone is ambiguous,
    // the whole name is not.
    const DataSheet twice = readDataSheet(
        "[1800]\nParameterName=TPDO1\nObjectType=0x9\n[1800sub1]\nParameterName=COB-ID\n"
        "DataType=0x0007\nAccessType=rw\n[1801]\nParameterName=TPDO2\nObjectType=0x9\n"
        "[1801sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\n",
        "x.eds");
    EXPECT_EQ(warningsOf(twice), "");
    const NameMatch bare = twice.findByName("cob-id");
    // Both a miss and an ambiguous name give a null entry. The flag is what lets a caller tell the
    // user to write the name in full.
    EXPECT_TRUE(bare.ambiguous);
    EXPECT_EQ(bare.entry, nullptr);
    const NameMatch whole = twice.findByName("TPDO2.COB-ID");
    ASSERT_NE(whole.entry, nullptr);
    EXPECT_EQ(whole.entry->index, 0x1801);
}

TEST(DataSheetReader, NodeIdExpressions) {
    // A sum comes back in decimal: 0x180 + 127 is 384 + 127 = 511. Text without $NODEID is handed
    // back unchanged, so "0x180" stays hex. Only sums are allowed, so a minus is refused, and so
    // is 0xFFFFFFFFFFFFFFFF + 1, which would otherwise wrap around to 0.
    const struct {
        const char *text;
        std::uint8_t nodeId;
        const char *resolved;  // null: refused
    } cases[] = {
        {"$NODEID", 5, "5"},           {"$NODEID+0x180", 5, "389"}, {"0x180 + $nodeid", 127, "511"},
        {"$NODEID+0x100UL", 1, "257"}, {"0x180", 5, "0x180"},  // no $NODEID: as written
        {"$NODEID+", 5, nullptr},      {"$NODEID-1", 5, nullptr},   {"$NODEID+0xFFFFFFFFFFFFFFFF", 1, nullptr},
    };
    for (const auto &c : cases) {
        std::string resolved, error;
        EXPECT_EQ(resolveNodeId(c.text, c.nodeId, &resolved, &error), c.resolved != nullptr) << c.text;
        if (c.resolved) {
            EXPECT_EQ(resolved, c.resolved) << c.text;
        } else {
            // Callers show this text, so a refusal without words counts as a failure.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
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
    for (const auto &c : cases) EXPECT_STREQ(abortCodeText(c.code), c.text) << std::hex << c.code;
    EXPECT_EQ(abortCodeText(0x12345678), nullptr);
    EXPECT_EQ(abortCodeText(0), nullptr);
    // Ties the enumeration to the number that travels on the bus; the next check goes through the
    // lookup with a named code instead of a number.
    EXPECT_EQ(static_cast<std::uint32_t>(AbortCode::subIndexDoesNotExist), 0x06090011u);
    EXPECT_STREQ(abortCodeText(AbortCode::writeReadOnly), "Attempt to write a read only object");
}

// Looks for the exact code first and then for the class it belongs to. 0x8110 has a text of its
// own, while 0x8111 has none and falls back to "Communication". Unlike abortCodeText, an unknown
// code still gives a printable text. 0xF001 and 0xF100 show how narrow a class can be: the first
// belongs to one, the second does not.
TEST(EmergencyCodes, ExactCodesThenTheirClass) {
    const struct {
        std::uint16_t code;
        const char *text;
    } cases[] = {
        {0x0000, "Error reset or no error"},
        // 00xxh as a whole: devices put a detail in the low byte.
        {0x0010, "Error reset or no error"},
        {0x00FF, "Error reset or no error"},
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
    // Stricter than the value codec, which accepts blanks around a number and a plus sign: here
    // both are refused. The maximum itself is allowed, a leading 0 means octal, so "010" is 8, and
    // 2^64 has to be refused rather than wrap to 0.
    const struct {
        const char *text;
        unsigned long long max;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"0", 0, true, 0},
        {"255", 255, true, 255},
        {"256", 255, false, 0},
        {"0x7FF", 0x7FF, true, 0x7FF},
        {"010", 255, true, 8},
        {"", 255, false, 0},
        {"-1", ~0ull, false, 0},
        {"+1", 255, false, 0},
        {" 1", 255, false, 0},
        {"1 ", 255, false, 0},
        {"0x", 255, false, 0},
        {"18446744073709551616", ~0ull, false, 0},
        {"18446744073709551615", ~0ull, true, ~0ull},
    };
    for (const auto &c : cases) {
        unsigned long long value = 0;
        EXPECT_EQ(parseNumber(c.text, c.max, &value), c.ok) << c.text;
        // The value column of a refused row is only a filler, so it is not compared.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// One blank, colon or hyphen may stand between two bytes, but not inside a byte and not at either
// end. An empty text is valid and gives no bytes, so success does not mean that there is something
// to send.
TEST(Text, HexBytes) {
    EXPECT_EQ(hexText(Bytes{}), "");
    EXPECT_EQ(hexText(Bytes{0x01, 0xAB, 0xFF}), "01 AB FF");
    const struct {
        const char *text;
        const char *bytes;  // null: refused
    } cases[] = {{"", ""},         {"01abFF", "01 AB FF"}, {"01 ab:FF", "01 AB FF"}, {"01-02", "01 02"},
                 {"1", nullptr},   {"012", nullptr},       {"0 1", nullptr},         {" 01", nullptr},
                 {"01 ", nullptr}, {"zz", nullptr}};
    for (const auto &c : cases) {
        // A marker to show that refused text leaves the caller's bytes as they were.
        Bytes bytes{0x55};
        EXPECT_EQ(parseHexBytes(c.text, &bytes), c.bytes != nullptr) << c.text;
        if (c.bytes) {
            EXPECT_EQ(hexText(bytes), c.bytes) << c.text;
        } else {
            EXPECT_EQ(bytes, Bytes{0x55}) << c.text;
        }
    }
}

// Colons and hyphens are both read, but not mixed in one address. Output is in capitals with
// colons, whatever the input looked like.
TEST(Text, MacAddresses) {
    std::array<std::uint8_t, 6> mac{};
    ASSERT_TRUE(parseMac("00:11:22:AA:bb:cc", &mac));
    EXPECT_EQ(macText(mac), "00:11:22:AA:BB:CC");
    ASSERT_TRUE(parseMac("00-11-22-aa-bb-cd", &mac));
    EXPECT_EQ(mac[5], 0xCD);
    // "0:11:22:aa:bb:cc0" has the right length and the right number of separators, so the parser
    // must check where each one stands.
    for (const char *bad :
         {"00:11:22:aa:bb", "00:11:22:aa:bb:cc:dd", "00:11-22:aa:bb:cc", "0:11:22:aa:bb:cc0", "00:11:22:aa:bb:cg", ""})
        EXPECT_FALSE(parseMac(bad, &mac)) << bad;
}

TEST(Text, Ipv4Addresses) {
    std::uint32_t address = 0;
    ASSERT_TRUE(parseIpv4("192.168.0.1", &address));
    EXPECT_EQ(address, 0xC0A80001u);
    EXPECT_EQ(ipv4TextFirstOctetHigh(address), "192.168.0.1");
    EXPECT_EQ(ipv4TextFirstOctetHigh(0xFFFFFFFF), "255.255.255.255");
    ASSERT_TRUE(parseIpv4("0.0.0.0", &address));
    EXPECT_EQ(address, 0u);
    for (const char *bad :
         {"256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1..2.3", "1.2.3.4 ", "a.b.c.d", "", "1.2.3.1000"})
        EXPECT_FALSE(parseIpv4(bad, &address)) << bad;
}

}  // namespace
}  // namespace velk::canopen
