// SPDX-License-Identifier: MIT
// PDO parameters, mapping writes, DCF order and PDO decoding, without I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/pdo_mapping.h"
#include "canopen/text.h"

namespace velk::canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A parse failure is recorded with the offending text but does not stop the test, since a fatal
// gtest assertion cannot be used in a function that returns a value. The caller then goes on with
// whatever bytes were parsed.
Bytes hex(const char *text) {
    Bytes bytes;
    EXPECT_TRUE(parseHexBytes(text, &bytes)) << text;
    return bytes;
}

// A device with one TPDO of every kind of entry the decoder treats apart.
const char *const device = R"([1800]
ParameterName=TPDO1 communication
ObjectType=0x9
SubNumber=4
[1800sub0]
ParameterName=Highest sub-index supported
DataType=0x0005
AccessType=const
DefaultValue=5
[1800sub1]
ParameterName=COB-ID
DataType=0x0007
AccessType=rw
DefaultValue=$NODEID+0x40000180
[1800sub2]
ParameterName=Transmission type
DataType=0x0005
AccessType=rw
DefaultValue=4
[1800sub5]
ParameterName=Event timer
DataType=0x0006
AccessType=rw
DefaultValue=100
[1A00]
ParameterName=TPDO1 mapping
ObjectType=0x9
SubNumber=6
[1A00sub0]
ParameterName=Number of mapped objects
DataType=0x0005
AccessType=rw
DefaultValue=5
[1A00sub1]
ParameterName=Entry 1
DataType=0x0007
AccessType=rw
DefaultValue=0x20000008
[1A00sub2]
ParameterName=Entry 2
DataType=0x0007
AccessType=rw
DefaultValue=0x00050008
[1A00sub3]
ParameterName=Entry 3
DataType=0x0007
AccessType=rw
DefaultValue=0x2001000C
[1A00sub4]
ParameterName=Entry 4
DataType=0x0007
AccessType=rw
DefaultValue=0x20020001
[1A00sub5]
ParameterName=Entry 5
DataType=0x0007
AccessType=rw
DefaultValue=0x20030120
[2000]
ParameterName=Level
DataType=0x0005
AccessType=ro
PDOMapping=1
DefaultValue=0
[2001]
ParameterName=Offset
DataType=0x0003
AccessType=ro
PDOMapping=1
DefaultValue=0
[2002]
ParameterName=Ready
DataType=0x0001
AccessType=ro
PDOMapping=1
DefaultValue=0
[2003]
ParameterName=Readings
ObjectType=0x8
SubNumber=2
[2003sub0]
ParameterName=Number of entries
DataType=0x0005
AccessType=ro
DefaultValue=1
[2003sub1]
ParameterName=Reading 1
DataType=0x0007
AccessType=ro
PDOMapping=1
DefaultValue=0
[2004]
ParameterName=Name
DataType=0x0009
AccessType=ro
DefaultValue=x
)";

// The rows sit on the edges of the index ranges. A PDO number is the offset into its range plus
// one, so 0x1803 is TPDO 4 and 0x1BFF, which is 0x1A00 + 0x1FF, is the mapping of TPDO 512. 0x13FF
// and 0x1C00 lie one step outside and must give no PDO.
TEST(PdoParameters, IndicesNameTheirPdo) {
    const struct {
        std::uint16_t index;
        bool pdo;
        PdoDirection direction;
        int number;
        bool mapping;
    } cases[] = {
        {0x1400, true, PdoDirection::receive, 1, false},
        {0x15FF, true, PdoDirection::receive, 512, false},
        {0x1600, true, PdoDirection::receive, 1, true},
        {0x1803, true, PdoDirection::transmit, 4, false},
        {0x1BFF, true, PdoDirection::transmit, 512, true},
        {0x13FF, false, {}, 0, false},
        {0x1C00, false, {}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        const auto p = pdoParameterOf(c.index);
        ASSERT_EQ(p.has_value(), c.pdo);
        // Rows that expect no PDO end here, because the checks below dereference p.
        if (!p) continue;
        EXPECT_EQ(p->direction, c.direction);
        EXPECT_EQ(p->number, c.number);
        EXPECT_EQ(p->mapping, c.mapping);
        // The way back: the mapping flag picks one of the two index functions, and direction and
        // number must lead to the index the row started from.
        EXPECT_EQ((c.mapping ? mappingIndex : communicationIndex)(c.direction, c.number), c.index);
    }
    EXPECT_EQ(transmissionTypeText(2), "synchronous, every 2nd SYNC");
    // 11 is the case where an ordinal suffix chosen from the last digit alone would go wrong.
    EXPECT_EQ(transmissionTypeText(11), "synchronous, every 11th SYNC");
    EXPECT_EQ(transmissionTypeText(245), "reserved");
    // The flag bits above the identifier must be dropped. Here bit 29 is clear, so the 11-bit
    // identifier 0x185 remains.
    EXPECT_EQ(canIdOf(0xC0000185), 0x185u);
    // Bit 29 is set, which marks a 29-bit identifier. Cutting this one to 11 bits would give
    // 0x345.
    EXPECT_EQ(canIdOf(0x20012345), 0x12345u);
}

TEST(PdoParameters, ReadFromADataSheetWithTheNodeIdResolved) {
    const DataSheet sheet = readDataSheet(device, "device.eds");
    // The message operand is evaluated only when the assertion fails, so warnings[0] is never read
    // from an empty list.
    ASSERT_TRUE(sheet.warnings.empty()) << sheet.warnings[0].text;
    std::vector<std::string> problems;
    const auto pdos = pdosOf(sheet, 5, &problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(pdos.size(), 1u);
    const Pdo &pdo = pdos[0];
    EXPECT_EQ(pdo.direction, PdoDirection::transmit);
    // $NODEID+0x40000180 with node 5 gives 0x40000185. Bit 31 is clear, so the PDO counts as valid
    // in the next check; bit 30 is kept in the stored value.
    EXPECT_EQ(pdo.communication.cobId, 0x40000185u);
    EXPECT_TRUE(cobIdValid(pdo.communication.cobId));
    EXPECT_EQ(pdo.communication.transmissionType, 4);
    EXPECT_EQ(pdo.communication.eventTimer, 100);
    // The sheet has no sub-index 3 for 0x1800, so no inhibit time may be made up for it.
    EXPECT_FALSE(pdo.communication.inhibitTime);
    ASSERT_TRUE(pdo.mapping);
    ASSERT_EQ(pdo.mapping->entries.size(), 5u);
    // The mapping value 0x2001000C splits into index 0x2001, sub-index 0 and length 0x0C, that is
    // 12 bits.
    EXPECT_EQ(pdo.mapping->entries[2], (MappedEntry{0x2001, 0, 12}));
    // The second 8 is the dummy entry 0x0005: it carries no object but still takes up room in the
    // frame, so it counts towards the 61 bits.
    EXPECT_EQ(pdo.mapping->bitLength(), 8u + 8 + 12 + 1 + 32);
}

TEST(PdoParameters, ACountBeyondTheEntriesIsSaid) {
    std::string text = device;
    // The search string runs into the next section header because "DefaultValue=5" also occurs
    // under 1800sub0. The 14 characters replaced are just the key and its value, so the header
    // stays in place.
    text.replace(text.find("DefaultValue=5\n[1A00sub1]"), 14, "DefaultValue=7");
    const DataSheet sheet = readDataSheet(text, "device.eds");
    std::vector<std::string> problems;
    const auto pdos = pdosOf(sheet, 5, &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "TPDO 1 maps 7 entries but sub-index 6 cannot be read");
    ASSERT_EQ(pdos.size(), 1u);
    // The five entries read before the gap are kept, although the count promised seven.
    EXPECT_EQ(pdos[0].mapping->entries.size(), 5u);
}

// Offsets and lengths are in bits, and a result starts at bit 0 of its first byte. Read as a
// little-endian number, "AB CD EF" is 0xEFCDAB; shifted right by 4 and cut to 12 bits it is 0xCDA,
// hence "DA 0C".
TEST(PdoBits, PackedLittleEndianFromBitZeroOfByteZero) {
    const struct {
        const char *data;
        unsigned offset, length;
        const char *bits;
    } cases[] = {
        {"12 34", 0, 8, "12"},        {"12 34", 8, 8, "34"},
        {"12 34", 0, 16, "12 34"},    {"12 34", 4, 8, "41"},
        {"FF 00", 7, 2, "01"},        {"00 80", 15, 1, "01"},
        {"AB CD EF", 4, 12, "DA 0C"}, {"01 02 03 04 05 06 07 08", 0, 64, "01 02 03 04 05 06 07 08"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.data) + " @" + std::to_string(c.offset) + "+" + std::to_string(c.length));
        Bytes out;
        ASSERT_TRUE(extractBits(hex(c.data), c.offset, c.length, &out));
        EXPECT_EQ(out, hex(c.bits));
        // Put back into a frame of other bits, it changes only its own.
        Bytes frame = hex(c.data);
        // Inverting the frame makes every bit of the field start out wrong, so insertBits has to
        // clear bits as well as set them for the field to read back right.
        for (auto &b : frame) b = static_cast<std::uint8_t>(~b);
        insertBits(&frame, c.offset, c.length, out);
        Bytes again;
        extractBits(frame, c.offset, c.length, &again);
        EXPECT_EQ(again, out);
        Bytes before, after;
        // Compares the bits below the field with those of an untouched inverted frame. At offset 0
        // there are none to compare.
        if (c.offset > 0) {
            Bytes inverted = hex(c.data);
            for (auto &b : inverted) b = static_cast<std::uint8_t>(~b);
            extractBits(inverted, 0, c.offset, &before);
            extractBits(frame, 0, c.offset, &after);
            EXPECT_EQ(after, before);
        }
    }
    Bytes out;
    // Bits 4 to 8 would need a ninth bit, which one byte does not have, so the read is refused.
    EXPECT_FALSE(extractBits(hex("12"), 4, 5, &out));
    Bytes grown;
    // Writing past the end lengthens the buffer instead: 12 + 8 = 20 bits need three bytes. Bits 0
    // to 11 are filled with zeros, and the field covers the high half of byte 1 and the low half
    // of byte 2.
    insertBits(&grown, 12, 8, hex("FF"));
    EXPECT_EQ(grown, hex("00 F0 0F"));
}

TEST(PdoDecoding, EntriesNamedAndTypedDummiesSkippedSignsKept) {
    const DataSheet sheet = readDataSheet(device, "device.eds");
    const auto pdos = pdosOf(sheet, 5, nullptr);
    ASSERT_EQ(pdos.size(), 1u);
    // Level 0x7F, a dummy byte, Offset -3 in 12 bits, Ready set, Reading 1.
    Bytes frame;
    // The offsets are the running sum of the mapped lengths 8, 8, 12, 1 and 32. They must follow
    // the entries of 0x1A00 in the device text, and the frame grows to 8 bytes for the 61 bits.
    insertBits(&frame, 0, 8, hex("7F"));
    insertBits(&frame, 8, 8, hex("EE"));
    insertBits(&frame, 16, 12, hex("FD 0F"));
    insertBits(&frame, 28, 1, hex("01"));
    insertBits(&frame, 29, 32, hex("78 56 34 12"));
    std::vector<DecodedEntry> decoded;
    std::string error;
    ASSERT_TRUE(decodePdo(*pdos[0].mapping, frame, &sheet, &decoded, &error)) << error;
    // Five entries are mapped but four come out, so from the dummy on, the positions in decoded
    // are one lower than those in the mapping.
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[0].name, "Level");
    EXPECT_EQ(decoded[0].text, "127");
    EXPECT_EQ(decoded[1].name, "Offset");
    // -3 in 12 bits is 0xFFD. Bit 11 is its sign and is copied upwards to fill the 16 bits of the
    // type, giving 0xFFFD.
    EXPECT_EQ(decoded[1].bytes, hex("FD FF"));
    EXPECT_EQ(decoded[1].text, "-3");
    EXPECT_EQ(decoded[2].name, "Ready");
    EXPECT_EQ(decoded[2].text, "1");
    EXPECT_EQ(decoded[3].name, "Readings.Reading 1");
    EXPECT_EQ(decoded[3].type, DataType::unsigned32);
    EXPECT_EQ(decoded[3].text, "305419896");

    // A positive value in fewer bits than its type stays positive.
    Bytes positive = frame;
    // 0x7FD has bit 11 clear, so nothing is extended and the value is 2045.
    insertBits(&positive, 16, 12, hex("FD 07"));
    ASSERT_TRUE(decodePdo(*pdos[0].mapping, positive, &sheet, &decoded, &error));
    EXPECT_EQ(decoded[1].text, "2045");

    // Without a data sheet the values are bits.
    ASSERT_TRUE(decodePdo(*pdos[0].mapping, frame, nullptr, &decoded, &error));
    // The dummy is still skipped, so position 1 is still the 12-bit field. With no type known
    // there is no sign extension, and the bytes stay FD 0F.
    EXPECT_EQ(decoded[1].name, "");
    EXPECT_EQ(decoded[1].text, "FD 0F");

    // Seven bytes hold 56 bits, fewer than the 61 mapped, so decoding is refused as a whole.
    frame.resize(7);
    EXPECT_FALSE(decodePdo(*pdos[0].mapping, frame, &sheet, &decoded, &error));
    EXPECT_EQ(error, "the PDO has 7 bytes but its mapping 61 bits");
}

// The sequence is: disable the PDO by setting bit 31 of its COB-ID, set the entry count to 0,
// write the entries, set the real count, then write the COB-ID with bit 31 clear. Values are low
// byte first, so 0x40000281 with bit 31 set is 0xC0000281 and goes out as 81 02 00 C0.
TEST(PdoMappingWrites, InTheOrderCiA301Requires) {
    std::vector<SdoDownload> writes;
    std::string error;
    ASSERT_TRUE(
        mappingWrites(PdoDirection::transmit, 2, 0x40000281, {{0x2000, 0, 8}, {0x2003, 1, 32}}, &writes, &error));
    const struct {
        std::uint16_t index;
        std::uint8_t sub;
        const char *value;
    } expected[] = {
        {0x1801, 1, "81 02 00 C0"}, {0x1A01, 0, "00"}, {0x1A01, 1, "08 00 00 20"},
        {0x1A01, 2, "20 01 03 20"}, {0x1A01, 0, "02"}, {0x1801, 1, "81 02 00 40"},
    };
    // Must be fatal, as the loop below indexes expected by the position in writes.
    ASSERT_EQ(writes.size(), std::size(expected));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].step);
        EXPECT_EQ(writes[i].index, expected[i].index);
        EXPECT_EQ(writes[i].subIndex, expected[i].sub);
        EXPECT_EQ(writes[i].value, hex(expected[i].value));
    }
    // An empty mapping leaves the PDO disabled.
    ASSERT_TRUE(mappingWrites(PdoDirection::receive, 1, 0x201, {}, &writes, &error));
    // The six writes of the call before are replaced, not added to. The first write is 0x201 with
    // bit 31 set, and no write follows to clear it again.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].value, hex("01 02 00 80"));
    EXPECT_EQ(writes[2].value, hex("00"));

    EXPECT_FALSE(mappingWrites(PdoDirection::transmit, 1, 0x181, {{0x2003, 1, 32}, {0x2003, 1, 32}, {0x2000, 0, 8}},
                               &writes, &error));
    EXPECT_EQ(error, "the entries have 72 bits; a PDO carries at most 64");
    // 65 entries of one bit break both limits, the number of entries and the 64 bits. The message
    // expected is the one about the number, so that check has to come first.
    EXPECT_FALSE(
        mappingWrites(PdoDirection::transmit, 1, 0x181, std::vector<MappedEntry>(65, {0x0001, 0, 1}), &writes, &error));
    EXPECT_EQ(error, "TPDO 1 can map at most 64 entries, not 65");
}

// Three spellings are accepted. With index, sub-index and length the sheet need not know the
// object, as 0x6000 shows. Without a length, or by name, the length comes from the data type:
// "Offset" gives 16 bits even though TPDO 1 maps it with 12. A sub-entry is named by its object, a
// dot and its own name.
TEST(PdoMappingWrites, EntriesByNumberOrByName) {
    const DataSheet sheet = readDataSheet(device, "device.eds");
    const struct {
        const char *text;
        bool ok;
        MappedEntry entry;
        const char *error;
    } cases[] = {
        {"0x6000:0:16", true, {0x6000, 0, 16}, ""},
        {"0x2003:1", true, {0x2003, 1, 32}, ""},
        {"Offset", true, {0x2001, 0, 16}, ""},
        {"Ready", true, {0x2002, 0, 1}, ""},
        {"Readings.Reading 1", true, {0x2003, 1, 32}, ""},
        {"0x2009:0", false, {}, "device.eds has no entry 0x2009:0"},
        {"Speed", false, {}, "device.eds has no entry named 'Speed'"},
        {"Name", false, {}, "Name is a VISIBLE_STRING, which no PDO carries"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        MappedEntry entry;
        std::string error;
        EXPECT_EQ(mappedEntryOf(sheet, c.text, &entry, &error), c.ok);
        if (c.ok)
            EXPECT_EQ(entry, c.entry);
        else
            EXPECT_EQ(error, c.error);
    }
    MappedEntry entry;
    std::string error;
    // In turn: no length, a length above 64, a length of zero, an index wider than 16 bits, and an
    // index that is no number.
    for (const char *bad : {"0x6000:0", "0x6000:0:65", "0x6000:0:0", "0x10000:0:8", "x:0:8"}) {
        EXPECT_FALSE(parseMappedEntry(bad, &entry, &error)) << bad;
        EXPECT_NE(error.find("is not a mapping entry"), std::string::npos) << bad;
    }
}

// 0x1017 stands last in the text yet is written first, and its ParameterValue of 250 (FA 00) wins
// over the default. The other communication parameters and the mapping are written between the two
// COB-ID writes, while bit 31 keeps the PDO disabled.
TEST(DcfOrder, OtherEntriesThenEachPdoDisabledConfiguredAndEnabled) {
    const DataSheet sheet = readDataSheet(std::string(device) + R"([1017]
ParameterName=Producer heartbeat time
DataType=0x0006
AccessType=rw
DefaultValue=0
ParameterValue=250
)",
                                          "node.dcf");
    std::vector<std::string> problems;
    const auto writes = dcfWrites(sheet, 5, &problems);
    std::vector<std::string> order;
    // Turns each write into one line of text, so a single comparison checks index, sub-index,
    // value and order, and a failure prints both lists.
    for (const auto &w : writes) {
        char text[80];
        std::snprintf(text, sizeof text, "%04X:%u %s", w.index, w.subIndex, hexText(w.value).c_str());
        order.push_back(text);
    }
    // 1800sub0 and the ro entries are not written.
    const std::vector<std::string> expected{
        "1017:0 FA 00",       "1800:1 85 01 00 C0", "1800:2 04",          "1800:5 64 00",
        "1A00:0 00",          "1A00:1 08 00 00 20", "1A00:2 08 00 05 00", "1A00:3 0C 00 01 20",
        "1A00:4 01 00 02 20", "1A00:5 20 01 03 20", "1A00:0 05",          "1800:1 85 01 00 40",
    };
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(problems.empty());
}

}  // namespace
}  // namespace velk::canopen
