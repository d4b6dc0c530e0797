// The simulator's SDO server and dictionaries on their own: what a node
// refuses and with which abort code, as its data sheet describes the entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eds.h"
#include "object_dictionary.h"

namespace velk::test {
namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

TEST(ObjectDictionary, EveryAccessTypeReadsAndWritesAsItsNameSays) {
    struct Case {
        const char *sheetName;
        Access access;
        SdoAbort read, write;
    };
    const Case cases[] = {
        {"ro", Access::readOnly, abortNone, abortReadOnly},
        {"wo", Access::writeOnly, abortWriteOnly, abortNone},
        {"rw", Access::readWrite, abortNone, abortNone},
        {"rwr", Access::readWriteRead, abortNone, abortNone},
        {"rww", Access::readWriteWrite, abortNone, abortNone},
        {"const", Access::constant, abortNone, abortReadOnly},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sheetName);
        EdsFile eds;
        std::string error;
        ASSERT_TRUE(parseEds(std::string("[2000]\nParameterName=V\nDataType=0x0006\nAccessType=") + c.sheetName +
                                 "\nDefaultValue=0x1234\n",
                             "t.eds", &eds, &error))
            << error;
        EXPECT_EQ(eds.entries[0].access, c.access);
        ObjectDictionary od = dictionaryFromEds(eds, 1);
        Bytes value;
        EXPECT_EQ(od.read(0x2000, 0, &value), c.read);
        EXPECT_EQ(value, c.read == abortNone ? (Bytes{0x34, 0x12}) : Bytes{});
        EXPECT_EQ(od.write(0x2000, 0, {0xCD, 0xAB}), c.write);
        EXPECT_EQ(od.entry(0x2000, 0)->value, c.write == abortNone ? (Bytes{0xCD, 0xAB}) : (Bytes{0x34, 0x12}));
    }
}

}  // namespace
}  // namespace velk::test
