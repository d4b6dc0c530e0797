// SPDX-License-Identifier: MIT
// The simulator's SDO server and dictionaries on their own: what a node
// refuses and with which abort code, as its data sheet describes the entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "canopen/data_type.h"
#include "node_sheets.h"
#include "object_dictionary.h"
#include "request_decoder.h"
#include "sdo_server.h"

namespace velk::test {
namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

// The cases and entries below hold a data type as its 16-bit number, so the enum has to be cast
// for them.
constexpr std::uint16_t number(canopen::DataType type) { return static_cast<std::uint16_t>(type); }

// Each access type goes the whole way: a one-entry sheet is parsed, made into a dictionary, then
// read and written once. A refused access must also leave nothing behind, neither bytes in the
// reader's buffer nor a changed value.
TEST(ObjectDictionary, EveryAccessTypeReadsAndWritesAsItsNameSays) {
    struct Case {
        const char *sheetName;
        Access access;
        SdoAbort read, write;
    };
    const Case cases[] = {
        {"ro", Access::readOnly, abortNone, abortReadOnly},    {"wo", Access::writeOnly, abortWriteOnly, abortNone},
        {"rw", Access::readWrite, abortNone, abortNone},       {"rwr", Access::readWriteRead, abortNone, abortNone},
        {"rww", Access::readWriteWrite, abortNone, abortNone}, {"const", Access::constant, abortNone, abortReadOnly},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sheetName);
        const canopen::DataSheet sheet =
            canopen::readDataSheet(std::string("[2000]\nParameterName=V\nDataType=0x0006\nAccessType=") + c.sheetName +
                                       "\nDefaultValue=0x1234\n",
                                   "t.eds");
        // The message indexes the first warning, which is sound because gtest builds it only when
        // the assertion fails, and then there is one.
        ASSERT_TRUE(sheet.warnings.empty()) << sheet.warnings[0].text;
        ObjectDictionary od = dictionaryFromDataSheet(sheet, 1);
        EXPECT_EQ(od.entry(0x2000, 0)->access, c.access);
        Bytes value;
        // The read comes before the write, since an accepted write replaces the default that the
        // read is compared with.
        EXPECT_EQ(od.read(0x2000, 0, &value), c.read);
        // 0x1234 is held lowest byte first, as 34 12.
        EXPECT_EQ(value, c.read == abortNone ? (Bytes{0x34, 0x12}) : Bytes{});
        EXPECT_EQ(od.write(0x2000, 0, {0xCD, 0xAB}), c.write);
        // Looks at the entry itself rather than through read(), which would refuse a write-only
        // one.
        EXPECT_EQ(od.entry(0x2000, 0)->value, c.write == abortNone ? (Bytes{0xCD, 0xAB}) : (Bytes{0x34, 0x12}));
    }
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

// Lays a number out lowest byte first: le(1000, 2) is 0x03E8, so E8 03. Bits beyond the size are
// dropped, which lets ~0ull stand for -1 at eight bytes. The size must not exceed 8, as a shift by
// 64 or more is undefined.
Bytes le(std::uint64_t value, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// Copies the bits rather than converting the number: 2.5f is 0x40200000 and comes out as 00 00 20
// 40.
Bytes real32(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return le(bits, 4);
}

// Fixed-size types are tried with their exact length and with lengths off it, strings with lengths
// that differ widely. The length check alone and the write itself must give the same answer.
TEST(ObjectDictionary, AWriteOfAFixedSizeTypeMustHaveItsLength) {
    struct Case {
        const char *name;
        std::uint16_t dataType;
        std::size_t length;
        SdoAbort expected;
    };
    const Case cases[] = {
        {"UNSIGNED32 exact", number(canopen::DataType::unsigned32), 4, abortNone},
        {"UNSIGNED32 one more", number(canopen::DataType::unsigned32), 5, abortTooLong},
        {"UNSIGNED32 one less", number(canopen::DataType::unsigned32), 3, abortTooShort},
        {"INTEGER24 exact", number(canopen::DataType::integer24), 3, abortNone},
        {"INTEGER24 one more", number(canopen::DataType::integer24), 4, abortTooLong},
        {"UNSIGNED48 one less", number(canopen::DataType::unsigned48), 5, abortTooShort},
        {"REAL64 as four", number(canopen::DataType::real64), 4, abortTooShort},
        {"TIME_OF_DAY exact", number(canopen::DataType::timeOfDay), 6, abortNone},
        {"TIME_DIFFERENCE one more", number(canopen::DataType::timeDifference), 7, abortTooLong},
        {"BOOLEAN as two", number(canopen::DataType::boolean), 2, abortTooLong},
        {"BOOLEAN empty", number(canopen::DataType::boolean), 0, abortTooShort},
        {"VISIBLE_STRING empty", number(canopen::DataType::visibleString), 0, abortNone},
        {"UNICODE_STRING long", number(canopen::DataType::unicodeString), 300, abortNone},
        {"OCTET_STRING long", number(canopen::DataType::octetString), 1000, abortNone},
        {"DOMAIN beyond what a node holds", number(canopen::DataType::domain), maxEntrySize + 1, abortTooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ObjectDictionary od;
        // A type whose table size is 0 still starts with one byte, so a refused write has
        // something to leave unchanged. The zeros differ from the 0x01 bytes written below.
        const Bytes before(std::max<std::size_t>(canopen::dataTypeInfo(c.dataType)->size, 1), 0x00);
        // The fixed-length flag is true even for the strings, yet they must take 0, 300 or 1000
        // bytes: a known data type decides over the flag.
        od.set(0x2000, 0, {before, Access::readWrite, true, c.dataType});
        EXPECT_EQ(od.checkWrite(0x2000, 0, c.length), c.expected);
        // Beyond the cap only the length is asked about, so no value of that size is built.
        if (c.length > maxEntrySize) continue;
        EXPECT_EQ(od.write(0x2000, 0, Bytes(c.length, 0x01)), c.expected);
        // An accepted write replaces the value together with its length, so a string that began as
        // one byte ends as 300.
        EXPECT_EQ(od.entry(0x2000, 0)->value, c.expected == abortNone ? Bytes(c.length, 0x01) : before);
    }
}

// With no data type the flag decides alone. Both entries hold two bytes: the fixed one takes
// exactly two, the other takes seven.
TEST(ObjectDictionary, AnEntryWithoutADataTypeTakesTheLengthOfItsValueWhenFixed) {
    ObjectDictionary od;
    od.set(0x2000, 0, {{1, 2}, Access::readWrite, true});
    od.set(0x2001, 0, {{1, 2}, Access::readWrite, false});
    EXPECT_EQ(od.checkWrite(0x2000, 0, 3), abortTooLong);
    EXPECT_EQ(od.checkWrite(0x2000, 0, 1), abortTooShort);
    EXPECT_EQ(od.checkWrite(0x2000, 0, 2), abortNone);
    EXPECT_EQ(od.checkWrite(0x2001, 0, 7), abortNone);
}

// The numbers are picked so that comparing them as the wrong kind of number gives the wrong
// answer. Limits are inclusive: a value equal to one is accepted.
TEST(ObjectDictionary, NumbersAreHeldToTheirLimitsAsTheirTypeOrdersThem) {
    struct Case {
        const char *name;
        std::uint16_t dataType;
        // All three are in the entry's own byte order, lowest first. An empty limit means that
        // side is open.
        Bytes low, high, value;
        SdoAbort expected;
    };
    // In two bytes 0xFF9C is -100, 0xFF9B is -101 and 0xFF80 is -128. In the 64-bit cases the
    // limit ~0ull - 1 and the value ~0ull differ by one, which a comparison through double would
    // lose. As INTEGER64 the limit ~0ull is -1, so 0 lies above it, though unsigned it would lie
    // below.
    const Case cases[] = {
        // -100..100: read unsigned, -128 would be above 100.
        {"INTEGER16 at the high limit", number(canopen::DataType::integer16), le(0xFF9C, 2), le(100, 2), le(100, 2),
         abortNone},
        {"INTEGER16 beyond the high limit", number(canopen::DataType::integer16), le(0xFF9C, 2), le(100, 2), le(101, 2),
         abortValueTooHigh},
        {"INTEGER16 at the low limit", number(canopen::DataType::integer16), le(0xFF9C, 2), le(100, 2), le(0xFF9C, 2),
         abortNone},
        {"INTEGER16 beyond the low limit", number(canopen::DataType::integer16), le(0xFF9C, 2), le(100, 2),
         le(0xFF9B, 2), abortValueTooLow},
        {"INTEGER16 far below", number(canopen::DataType::integer16), le(0xFF9C, 2), le(100, 2), le(0xFF80, 2),
         abortValueTooLow},
        // 10..0x8000: read signed, 0xFFFF would be below 10.
        {"UNSIGNED16 at the high limit", number(canopen::DataType::unsigned16), le(10, 2), le(0x8000, 2), le(0x8000, 2),
         abortNone},
        {"UNSIGNED16 beyond the high limit", number(canopen::DataType::unsigned16), le(10, 2), le(0x8000, 2),
         le(0x8001, 2), abortValueTooHigh},
        {"UNSIGNED16 far above", number(canopen::DataType::unsigned16), le(10, 2), le(0x8000, 2), le(0xFFFF, 2),
         abortValueTooHigh},
        {"UNSIGNED16 at the low limit", number(canopen::DataType::unsigned16), le(10, 2), le(0x8000, 2), le(10, 2),
         abortNone},
        {"UNSIGNED16 beyond the low limit", number(canopen::DataType::unsigned16), le(10, 2), le(0x8000, 2), le(9, 2),
         abortValueTooLow},
        // -1.5..2.5: read as integers, -3.0's bits are above -1.5's.
        {"REAL32 at the high limit", number(canopen::DataType::real32), real32(-1.5f), real32(2.5f), real32(2.5f),
         abortNone},
        {"REAL32 just beyond the high limit", number(canopen::DataType::real32), real32(-1.5f), real32(2.5f),
         real32(std::nextafter(2.5f, 3.0f)), abortValueTooHigh},
        {"REAL32 at the low limit", number(canopen::DataType::real32), real32(-1.5f), real32(2.5f), real32(-1.5f),
         abortNone},
        {"REAL32 just beyond the low limit", number(canopen::DataType::real32), real32(-1.5f), real32(2.5f),
         real32(std::nextafter(-1.5f, -2.0f)), abortValueTooLow},
        {"REAL32 far below", number(canopen::DataType::real32), real32(-1.5f), real32(2.5f), real32(-3.0f),
         abortValueTooLow},
        // A low limit alone, in a type of three bytes: its sign is in the third.
        {"INTEGER24 above a low limit of -1",
         number(canopen::DataType::integer24),
         le(0xFFFFFF, 3),
         {},
         le(0x7FFFFF, 3),
         abortNone},
        {"INTEGER24 below a low limit of -1",
         number(canopen::DataType::integer24),
         le(0xFFFFFF, 3),
         {},
         le(0xFFFFFE, 3),
         abortValueTooLow},
        {"UNSIGNED64 beyond a high limit alone",
         number(canopen::DataType::unsigned64),
         {},
         le(~0ull - 1, 8),
         le(~0ull, 8),
         abortValueTooHigh},
        {"INTEGER64 beyond a high limit alone",
         number(canopen::DataType::integer64),
         {},
         le(~0ull, 8),
         le(0, 8),
         abortValueTooHigh},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ObjectDictionary od;
        // Zeros of the value's own width, so the length check passes and only the limits can
        // refuse. With limits 10..0x8000 this start value is itself out of range: limits bind
        // writes, not what set() stores.
        const Bytes before(c.value.size(), 0x00);
        od.set(0x2000, 0, {before, Access::readWrite, true, c.dataType, c.low, c.high});
        EXPECT_EQ(od.write(0x2000, 0, c.value), c.expected);
        EXPECT_EQ(od.entry(0x2000, 0)->value, c.expected == abortNone ? c.value : before);
    }
}

// The entry has no limits, so the refusal comes from the type itself, and its code is the one for
// an invalid value rather than for one too high.
TEST(ObjectDictionary, ABooleanTakesOnlyZeroOrOne) {
    const std::pair<std::uint8_t, SdoAbort> cases[] = {
        {0, abortNone}, {1, abortNone}, {2, abortInvalidValue}, {0xFF, abortInvalidValue}};
    for (const auto &[value, expected] : cases) {
        ObjectDictionary od;
        od.set(0x2000, 0, {{1}, Access::readWrite, true, number(canopen::DataType::boolean)});
        EXPECT_EQ(od.write(0x2000, 0, {value}), expected) << int{value};
    }
}

// Only sub-indices 1 and 2 of 0x2000 exist. A write to 0x2001 therefore misses the object, while
// one to 0x2000 sub-index 3 misses only the sub-index, and the two have different codes.
TEST(ObjectDictionary, AWriteIsCheckedForTheEntryThenAccessThenLengthThenValue) {
    ObjectDictionary od;
    // 0..10. Each write but the last is also too long and too high: the
    // first check it fails is the one answered.
    od.set(0x2000, 1, {{5}, Access::readOnly, true, number(canopen::DataType::unsigned8), {0}, {10}});
    // The same as sub-index 1 except that it may be written, so the access check passes and the
    // next one shows.
    od.set(0x2000, 2, {{5}, Access::readWrite, true, number(canopen::DataType::unsigned8), {0}, {10}});
    EXPECT_EQ(od.write(0x2001, 0, {0xFF, 0xFF}), abortNoObject);
    EXPECT_EQ(od.write(0x2000, 3, {0xFF, 0xFF}), abortNoSubindex);
    EXPECT_EQ(od.write(0x2000, 1, {0xFF, 0xFF}), abortReadOnly);
    EXPECT_EQ(od.write(0x2000, 2, {0xFF, 0xFF}), abortTooLong);
    // One byte has the right length, which leaves the value: 255 is above 10.
    EXPECT_EQ(od.write(0x2000, 2, {0xFF}), abortValueTooHigh);
}

// The bridge's answer: status (0 done, 1 aborted by the node, 2 the
// bridge's failure) and a big-endian count or code.
Bytes sdoAnswer(MsgId id, std::uint8_t status, std::uint32_t value) {
    // Splitting by shifts gives the same bytes on any host: 0x06090031 becomes 06 09 00 31.
    const Bytes payload{status, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return encodeFrame(1, static_cast<std::uint8_t>(id), 0, payload);
}

// Node, index (big-endian), sub-index, total (big-endian), then data.
Bytes writeStart(std::uint8_t node, std::uint16_t index, std::uint8_t subindex, std::uint32_t total,
                 const Bytes &data) {
    // Sized once: growing it by insert() trips a false array-bounds warning
    // of the MinGW compiler at -O2.
    Bytes request(8 + data.size());
    // Eight bytes come before the data: one of node, two of index, one of sub-index, four of
    // total. The total is an argument of its own, not data.size(), so that a test can announce
    // more than it sends and leave the rest to blocks.
    request[0] = node;
    request[1] = static_cast<std::uint8_t>(index >> 8);
    request[2] = static_cast<std::uint8_t>(index);
    request[3] = subindex;
    // The shifts run 24, 16, 8, 0, so a total of 1000 is written 00 00 03 E8.
    for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
    std::copy(data.begin(), data.end(), request.begin() + 8);
    return request;
}

// Gives each test a server with node 1 alone and one writable entry, 0x2001 sub-index 0, that
// starts at 500. Requests go in as message bytes through answer(), while value() looks into the
// dictionary past the protocol and so works even while the node is silent.
class SdoServerTest : public ::testing::Test {
protected:
    // The lambda reads the flag at each call, so a test can take the node off the bus after the
    // server is built. It holds this, so the server must not outlive the fixture.
    SdoServerTest() : server([this](std::uint8_t node) { return node == 1 && answering; }) {
        ObjectDictionary od;
        // A setting of 0..1000.
        od.set(0x2001, 0,
               {le(500, 2), Access::readWrite, true, number(canopen::DataType::unsigned16), le(0, 2), le(1000, 2)});
        // The dictionary is moved into the server. From here on it is reached through
        // server.dictionary(1).
        server.setDictionary(1, std::move(od));
    }
    Bytes value() const { return server.dictionary(1)->entry(0x2001, 0)->value; }

    // Declared before the server because members are initialised in that order: the flag has its
    // value before the server gets the lambda that reads it.
    bool answering = true;
    SdoServer server;
};

// The length is right, so only the value can be refused, and that is known once all its bytes are
// there. The first write carries both bytes in its start and completes at once: 1001 is above
// 1000.
TEST_F(SdoServerTest, AValueBeyondALimitIsRefusedWhenTheWriteCompletes) {
    EXPECT_EQ(server.answer(MsgId::sdoWriteStart, writeStart(1, 0x2001, 0, 2, le(1001, 2))),
              sdoAnswer(MsgId::sdoWriteStart, 1, 0x06090031));
    EXPECT_EQ(value(), le(500, 2));
    // Announced whole, the value comes in a block of its own.
    EXPECT_EQ(server.answer(MsgId::sdoWriteStart, writeStart(1, 0x2001, 0, 2, {})),
              sdoAnswer(MsgId::sdoWriteStart, 0, 0));
    // A block begins with its sequence number, big-endian and counted from 1. The data E8 03 is
    // 1000, the high limit itself.
    const Bytes block{0x00, 0x01, 0xE8, 0x03};
    EXPECT_EQ(server.answer(MsgId::sdoWriteBlock, block), sdoAnswer(MsgId::sdoWriteBlock, 0, 2));
    EXPECT_EQ(value(), le(1000, 2));
}

// The starts carry no data: the announced total, 3 or 1 for a two-byte entry, is enough to refuse.
// The refusal is kept, so the block that follows gets the same code. The second case also shows
// that a new start replaces a refused transfer.
TEST_F(SdoServerTest, AWriteOfTheWrongLengthIsRefusedAtItsStartAndEveryBlockAfter) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{3, 0x06070012}, {1, 0x06070013}};
    for (const auto &[total, code] : cases) {
        SCOPED_TRACE(total);
        EXPECT_EQ(server.answer(MsgId::sdoWriteStart, writeStart(1, 0x2001, 0, total, {})),
                  sdoAnswer(MsgId::sdoWriteStart, 1, code));
        EXPECT_EQ(server.answer(MsgId::sdoWriteBlock, Bytes{0x00, 0x01, 0x01}),
                  sdoAnswer(MsgId::sdoWriteBlock, 1, code));
        EXPECT_EQ(value(), le(500, 2));
    }
}

TEST_F(SdoServerTest, ANodeThatDoesNotAnswerGetsTheBridgesTimeout) {
    answering = false;
    // The value 7 is within the limits, so a node that answered would have taken it. That makes
    // the unchanged 500 below proof that the write never reached the entry.
    EXPECT_EQ(server.answer(MsgId::sdoWriteStart, writeStart(1, 0x2001, 0, 2, le(7, 2))),
              sdoAnswer(MsgId::sdoWriteStart, 2, 0x05040000));
    EXPECT_EQ(server.answer(MsgId::sdoReadStart, Bytes{1, 0x20, 0x01, 0}),
              sdoAnswer(MsgId::sdoReadStart, 2, 0x05040000));
    EXPECT_EQ(value(), le(500, 2));
}

// A domain of the node's that takes any length.
void addDomain(SdoServer &server, std::uint16_t index) {
    // Adds to the dictionary the server already holds. The entry starts empty, with no fixed
    // length and no limits.
    server.dictionary(1)->set(index, 0, {{}, Access::readWrite, false, number(canopen::DataType::domain)});
}

// A byte depends only on its position, so a shorter pattern is the beginning of every longer one.
// The sequence repeats after 251 bytes, not after a power of two, so data shifted by a round block
// size would not match.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return bytes;
}

// The node takes the whole value; its log keeps how long it was and its
// first bytes only, taken or refused.
TEST_F(SdoServerTest, TheWriteLogKeepsTheSizeAndTheFirstBytesOfAValue) {
    addDomain(server, 0x2F00);
    // 1 MiB, carried whole by the start, so that write completes without blocks.
    const Bytes large = pattern(1 << 20);
    EXPECT_EQ(server.answer(MsgId::sdoWriteStart, writeStart(1, 0x2F00, 0, 1 << 20, large)),
              sdoAnswer(MsgId::sdoWriteStart, 0, 1 << 20));
    EXPECT_EQ(server.dictionary(1)->entry(0x2F00, 0)->value, large);
    // Half of 200 bytes, then a block out of sequence.
    EXPECT_EQ(server.answer(MsgId::sdoWriteStart, writeStart(1, 0x2F00, 0, 200, pattern(100))),
              sdoAnswer(MsgId::sdoWriteStart, 0, 100));
    // Block 1 is due after the start, so number 2 ends the transfer with half of its bytes
    // received.
    EXPECT_EQ(server.answer(MsgId::sdoWriteBlock, Bytes{0x00, 0x02, 0x01}),
              sdoAnswer(MsgId::sdoWriteBlock, 1, abortInvalidSequence));

    // The size of a broken-off write is what had arrived, 100, and not the 200 announced.
    const struct {
        std::size_t size;
        std::uint32_t abort;
    } expected[] = {{1 << 20, abortNone}, {100, abortInvalidSequence}};
    // Must stop the test on a mismatch, as the loop indexes the log by the expected records.
    ASSERT_EQ(server.writes().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const SdoWriteRecord &w = server.writes()[i];
        EXPECT_EQ(w.index, 0x2F00);
        EXPECT_EQ(w.size, expected[i].size);
        EXPECT_EQ(w.abort, expected[i].abort);
        // Both values begin with the same pattern, so one comparison serves for both. It needs
        // maxHead to be no more than the 100 bytes the second write delivered.
        EXPECT_EQ(w.head, pattern(SdoWriteRecord::maxHead));
        // Checks the capacity because a head made by shrinking the full value would have the right
        // size and still hold its whole allocation.
        EXPECT_LE(w.head.capacity(), SdoWriteRecord::maxHead);
    }
}

// However large the writes, the log holds its count of records with their
// first bytes: the bytes kept, counted as allocated, stay within that.
TEST_F(SdoServerTest, TheWriteLogHoldsABoundedNumberOfBytes) {
    addDomain(server, 0x2F00);
    constexpr std::size_t size = 1024;
    const Bytes request = writeStart(1, 0x2F00, 0, size, pattern(size));
    // Ten writes more than the log holds, so records have to be dropped. One request serves for
    // all of them, as each start carries its whole value and completes.
    for (std::size_t i = 0; i < SdoServer::maxWriteLog + 10; ++i)
        ASSERT_EQ(server.answer(MsgId::sdoWriteStart, request), sdoAnswer(MsgId::sdoWriteStart, 0, size)) << i;
    ASSERT_EQ(server.writes().size(), SdoServer::maxWriteLog);
    std::size_t kept = 0;
    for (const auto &w : server.writes()) {
        EXPECT_EQ(w.size, size);
        kept += w.head.capacity();
    }
    EXPECT_LE(kept, SdoServer::maxWriteLog * SdoWriteRecord::maxHead);
}

}  // namespace
}  // namespace velk::test
