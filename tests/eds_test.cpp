/*
 * Checks the EDS reader from three sides: the files in EDS_DIR, small inline texts that must
 * parse, and malformed texts that must be refused with an exact message. A text goes through
 * parseEds, or a path through loadEds, into an EdsFile, and encodeEdsValue then turns an entry's
 * default into the bytes for a given node ID. Each case starts with a fresh EdsFile and error
 * string, so no result carries over to the next.
 */
#include <gtest/gtest.h>

#include "eds.h"

namespace velk::test {
namespace {

using namespace sim;

const char *const var = "[2000]\nParameterName=Value\nObjectType=0x7\nDataType=0x0006\nAccessType=rw\nDefaultValue=0x1234\n";

TEST(Eds, ShippedFilesParse) {
    for (const char *name : {"velk_io.eds", "velk_sensor.eds"}) {
        EdsFile eds;
        std::string error;
        ASSERT_TRUE(loadEds(std::string(EDS_DIR) + "/" + name, &eds, &error)) << error;
        EXPECT_FALSE(eds.productName.empty());
        ASSERT_NE(eds.find(0x1018, 1), nullptr) << name;
    }
    const EdsFile &io = defaultNodeEds();
    EXPECT_EQ(io.productName, "VelkSim I/O");
    const EdsEntry *serial = io.find(0x1018, 4);
    ASSERT_NE(serial, nullptr);
    // The default depends on the node: for node 7, $NODEID+0x10000000 gives 0x10000007, stored as
    // four bytes with the lowest first.
    std::vector<std::uint8_t> value;
    ASSERT_TRUE(encodeEdsValue(*serial, 7, &value));
    EXPECT_EQ(value, (std::vector<std::uint8_t>{0x07, 0x00, 0x00, 0x10}));  // $NODEID+0x10000000
    EXPECT_STREQ(edsTypeName(io.find(0x2F00, 0)->dataType), "domain");
    EXPECT_EQ(io.find(0x1008, 0)->access, Access::constant);
}

TEST(Eds, WellFormedFiles) {
    struct Case {
        const char *name;
        std::string text;
        std::size_t entries;
        // Bytes of the first entry's default, lowest first: 0x1234 as a 16-bit value gives 34 12,
        // and -5 as a signed 8-bit value gives FB. Empty when the entry has no default.
        std::vector<std::uint8_t> firstValue;
    };
    // In the record case the object section [1018] yields no entry of its own: its two
    // sub-sections make the count 2, and the first entry is sub0 with value 1.
    const Case cases[] = {
        {"one variable", var, 1, {0x34, 0x12}},
        {"comments, blanks, spaces and case", "; a comment\n\n[FileInfo]\nFileName = x.eds\n[2000]\n parametername = V \nDATATYPE=0x0002\naccesstype=RO\ndefaultvalue=-5\n",
         1, {0xFB}},
        {"record with sub-indices",
         "[1018]\nParameterName=Identity\nObjectType=0x9\nSubNumber=2\n[1018sub0]\nParameterName=n\nDataType=0x0005\nAccessType=ro\nDefaultValue=1\n[1018sub1]\nParameterName=Vendor\nDataType=0x0007\nAccessType=ro\nDefaultValue=$NODEID+0x100\n",
         2, {0x01}},
        {"string and domain without default", "[1008]\nParameterName=Name\nDataType=0x0009\nAccessType=const\n[2F00]\nParameterName=D\nDataType=0x000F\nAccessType=rw\n", 2, {}},
        {"carriage returns", "[2000]\r\nParameterName=V\r\nDataType=0x0005\r\nAccessType=rw\r\nDefaultValue=7\r\n", 1, {0x07}},
    };
    for (const auto &c : cases) {
        EdsFile eds;
        std::string error;
        ASSERT_TRUE(parseEds(c.text, "ok.eds", &eds, &error)) << c.name << ": " << error;
        EXPECT_EQ(eds.entries.size(), c.entries) << c.name;
        std::vector<std::uint8_t> value;
        // Reads entries[0], so the cases also depend on entries keeping the order tested here. An
        // entry without a default must still encode successfully, to no bytes.
        ASSERT_TRUE(encodeEdsValue(eds.entries[0], 1, &value));
        EXPECT_EQ(value, c.firstValue) << c.name;
    }
}

TEST(Eds, MalformedFilesAreRefusedWithFileLineAndReason) {
    // A bad line is reported at its own number, while a missing key is reported at the line of its
    // section header, as there is no line to point to. Keys are matched without regard to case, so
    // the duplicate is named in lower case.
    const std::pair<std::string, std::string> cases[] = {
        {"[2000\nParameterName=V\n", "bad.eds:1: section name without its closing ]"},
        {"[2000]\nParameterName V\n", "bad.eds:2: expected [section] or key=value"},
        {"ParameterName=V\n[2000]\n", "bad.eds:1: key=value before any [section]"},
        {std::string(var) + "DataType=0x0005\n", "bad.eds:7: key 'datatype' appears twice in its section"},
        {std::string(var) + "[2000]\n", "bad.eds:7: section [2000] appears twice"},
        {"[2000]\nParameterName=V\nDataType=0x0099\nAccessType=rw\n", "bad.eds:3: DataType '0x0099' is not one this simulator supports"},
        {"[2000]\nParameterName=V\nDataType=0x0005\nAccessType=rx\n", "bad.eds:4: AccessType 'rx' is unknown"},
        {"[2000]\nParameterName=V\nDataType=0x0005\nAccessType=rw\nDefaultValue=256\n",
         "bad.eds:5: DefaultValue '256' does not fit DataType 0x0005"},
        {"[2000]\nParameterName=V\nDataType=0x0003\nAccessType=rw\nDefaultValue=12abc\n",
         "bad.eds:5: DefaultValue '12abc' does not fit DataType 0x0003"},
        {"[2000]\nParameterName=V\nAccessType=rw\n", "bad.eds:1: [2000] has no DataType"},
        {"[2000]\nDataType=0x0005\nAccessType=rw\n", "bad.eds:1: [2000] has no ParameterName"},
        {"[2000]\nParameterName=V\nDataType=0x0005\n", "bad.eds:1: [2000] has no AccessType"},
        {"[2000sub1]\nParameterName=V\nDataType=0x0005\nAccessType=rw\n", "bad.eds:1: [2000sub1] has no object section [2000]"},
        {"[2000]\nParameterName=V\nObjectType=0x5\n", "bad.eds:3: ObjectType must be 0x7, 0x8 or 0x9"},
        {"[FileInfo]\nFileName=x.eds\n", "bad.eds:2: no object entries"},
    };
    for (const auto &[text, reason] : cases) {
        EdsFile eds;
        std::string error;
        EXPECT_FALSE(parseEds(text, "bad.eds", &eds, &error)) << reason;
        EXPECT_EQ(error, reason);
    }
    // A file that cannot be opened has no line to blame, so the message holds just the path and
    // the reason.
    EdsFile eds;
    std::string error;
    EXPECT_FALSE(loadEds("/nonexistent/x.eds", &eds, &error));
    EXPECT_EQ(error, "/nonexistent/x.eds: cannot be read");
}

}  // namespace
}  // namespace velk::test
