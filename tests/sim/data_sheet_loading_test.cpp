// SPDX-License-Identifier: MIT
// Data sheets as the simulator serves them: what a node of one holds.
#include <gtest/gtest.h>

#include "node_sheets.h"

namespace velk::test {
namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

// Feeds data sheet text through canopen::readDataSheet, builds an ObjectDictionary from the result
// with dictionaryFromDataSheet, and compares the bytes an entry then holds. The node id handed to
// that second step is what $NODEID stands for in a default or a limit, so the expected bytes
// depend on it. Multi-byte values are expected low byte first, which makes the 0x1234 of this text
// 34 12. The text is also the sound first entry of the mixed sheet further down.
const char *const var =
    "[2000]\nParameterName=Value\nObjectType=0x7\nDataType=0x0006\nAccessType=rw\nDefaultValue=0x1234\n";

// Where there is no entry the result is EE EE, a value no test here expects, so a missing entry
// fails the comparison instead of being dereferenced.
Bytes valueOf(const ObjectDictionary &od, std::uint16_t index, std::uint8_t sub) {
    const OdEntry *entry = od.entry(index, sub);
    return entry ? entry->value : Bytes{0xEE, 0xEE};
}

TEST(DataSheetServed, TheDefaultNodeIsTheShippedDataSheet) {
    const canopen::DataSheet &io = defaultNodeSheet();
    EXPECT_TRUE(io.warnings.empty());
    EXPECT_EQ(io.deviceInfo.at("ProductName"), "VelkSim I/O");
    // With node id 7, $NODEID+0x10000000 is 0x10000007, held as 07 00 00 10.
    const ObjectDictionary od = dictionaryFromDataSheet(io, 7);
    EXPECT_EQ(valueOf(od, 0x1018, 4), (Bytes{0x07, 0x00, 0x00, 0x10}));  // $NODEID+0x10000000
    // Stops the test if the entry is missing, since the next line dereferences the pointer.
    ASSERT_NE(od.entry(0x1008, 0), nullptr);
    EXPECT_EQ(od.entry(0x1008, 0)->access, Access::constant);
    EXPECT_FALSE(od.entry(0x2F00, 0)->fixedSize);  // a domain takes any size
}

TEST(DataSheetServed, ValuesAsTheNodeHoldsThem) {
    struct Case {
        const char *name;
        std::string text;
        std::uint16_t index;
        std::uint8_t sub;
        Bytes value;
    };
    // The dictionaries are built for node 3, so $NODEID+0x100 gives 0x103 and the bytes 03 01 00
    // 00. The default of -5 is an 8-bit integer and is held as its two's complement, FB.
    const Case cases[] = {
        {"one variable", var, 0x2000, 0, {0x34, 0x12}},
        {"comments, blanks, spaces and case",
         "; a comment\n\n[FileInfo]\nFileName = x.eds\n[2000]\n parametername = V "
         "\nDATATYPE=0x0002\naccesstype=RO\ndefaultvalue=-5\n",
         0x2000,
         0,
         {0xFB}},
        {"record with sub-indices",
         "[1018]\nParameterName=Identity\nObjectType=0x9\nSubNumber=2\n[1018sub0]\nParameterName=n\nDataType="
         "0x0005\nAccessType=ro\nDefaultValue=1\n[1018sub1]\nParameterName=Vendor\nDataType=0x0007\nAccessType="
         "ro\nDefaultValue=$NODEID+0x100\n",
         0x1018,
         1,
         {0x03, 0x01, 0x00, 0x00}},
        {"string without default", "[1008]\nParameterName=Name\nDataType=0x0009\nAccessType=const\n", 0x1008, 0, {}},
        {"carriage returns",
         "[2000]\r\nParameterName=V\r\nDataType=0x0005\r\nAccessType=rw\r\nDefaultValue=7\r\n",
         0x2000,
         0,
         {0x07}},
        {"a parameter value over the default",
         "[2000]\nParameterName=V\nDataType=0x0006\nAccessType=rw\nDefaultValue=1\nParameterValue=0x0203\n",
         0x2000,
         0,
         {0x03, 0x02}},
        {"a compact array's count",
         "[1016]\nParameterName=Heartbeats\nObjectType=0x8\nDataType=0x0007\nAccessType=rw\nCompactSubObj=3\n",
         0x1016,
         0,
         {0x03}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const canopen::DataSheet sheet = canopen::readDataSheet(c.text, "ok.eds");
        EXPECT_TRUE(sheet.warnings.empty()) << (sheet.warnings.empty() ? "" : sheet.warnings[0].text);
        EXPECT_EQ(valueOf(dictionaryFromDataSheet(sheet, 3), c.index, c.sub), c.value);
    }
}

// The limits of the sheet hold on the node, and what the reader had to
// leave out is not served while the rest is.
TEST(DataSheetServed, LimitsHoldAndABadEntryIsLeftOut) {
    // For node 5 the limits of 0x2001 come to -10 and 5+10=15. The 300 of 0x2002 does not fit its
    // 8-bit type, which gives the reader something to warn about.
    const std::string text =
        std::string(var) +
        "[2001]\nParameterName=Limited\nDataType=0x0003\nAccessType=rw\nLowLimit=-10\n"
        "HighLimit=$NODEID+10\nDefaultValue=0\n"
        "[2002]\nParameterName=Broken\nDataType=0x0005\nAccessType=rw\nDefaultValue=300\n"
        "[0040]\nParameterName=A type of the maker\nObjectType=0x5\nDataType=0x0007\nAccessType=ro\n"
        "DefaultValue=0x0007\n";
    const canopen::DataSheet sheet = canopen::readDataSheet(text, "mixed.eds");
    ObjectDictionary od = dictionaryFromDataSheet(sheet, 5);
    // 15 sits on the limit and is taken, 16 is one past it. F5 FF would be 65525 if read as
    // unsigned and so too high; the expected too-low code shows that the comparison is signed.
    EXPECT_EQ(od.write(0x2001, 0, {15, 0}), abortNone);
    EXPECT_EQ(od.write(0x2001, 0, {16, 0}), abortValueTooHigh);
    EXPECT_EQ(od.write(0x2001, 0, {0xF5, 0xFF}), abortValueTooLow);  // -11
    EXPECT_EQ(valueOf(od, 0x2000, 0), (Bytes{0x34, 0x12}));
    EXPECT_EQ(od.entry(0x0040, 0), nullptr);  // a type definition is no value of the node
    EXPECT_FALSE(sheet.warnings.empty());
}

TEST(DataSheetServed, AFileThatCannotBeReadSaysSo) {
    canopen::DataSheet sheet;
    std::string error;
    EXPECT_FALSE(loadDataSheet("/nonexistent/x.eds", &sheet, &error));
    EXPECT_EQ(error, "/nonexistent/x.eds: no such file");
    ASSERT_TRUE(loadDataSheet(std::string(EDS_DIR) + "/velk_sensor.eds", &sheet, &error)) << error;
    EXPECT_TRUE(sheet.warnings.empty());
}

}  // namespace
}  // namespace velk::test
