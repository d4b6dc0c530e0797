// SPDX-License-Identifier: MIT
// The client layer velkcan and velkgate share, apart from either program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "canopen/data_type.h"
#include "canopen/eds.h"
#include "client/address.h"
#include "client/entries.h"
#include "client/inbox.h"
#include "client/records.h"

namespace velk::test {
namespace {

using client::Record;

#ifndef _WIN32
// The library takes the first octet in the lowest byte; a name resolves to
// the same integer as its address.
TEST(ClientAddress, DottedAddressesAndNamesGiveTheLibrarysIntegerForm) {
    // Read from the lowest byte up, 0x1401A8C0 is 0xC0, 0xA8, 0x01, 0x14, that is 192, 168, 1, 20.
    // The opposite order would give 0xC0A80114.
    EXPECT_EQ(client::bridgeAddress("192.168.1.20"), 0x1401A8C0u);
    EXPECT_EQ(client::bridgeAddress("127.0.0.1"), 0x0100007Fu);
    EXPECT_EQ(client::bridgeAddress("localhost"), client::bridgeAddress("127.0.0.1"));
    EXPECT_EQ(client::bridgeAddress("no-such-host.invalid"), std::nullopt);
    EXPECT_EQ(client::bridgeAddress(""), std::nullopt);
}
#endif

// The lookup's pointer is dereferenced unchecked, so the short name must be one that the codec
// knows.
const canopen::DataTypeInfo &type(const char *shortName) { return *canopen::dataTypeByShortName(shortName); }

TEST(ClientRecords, ValuesAreTypedOrHexWhereTheBytesAreNoValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::uint8_t nanBytes[4];
    std::memcpy(nanBytes, &nan, 4);
    struct Case {
        const char *type;
        std::vector<std::uint8_t> bytes;
        Record value;
        const char *shownType;
    };
    // The bytes are lowest first, as CANopen sends them: 0x34, 0x12 is 0x1234. In the second u64
    // row the 0x20 sits in byte 6, which makes 2^53, and with the 1 in byte 0 that is
    // 9007199254740993, the first whole number a double cannot hold.
    const Case cases[] = {
        {"u16", {0x34, 0x12}, 0x1234, "u16"},
        {"i8", {0xFF}, -1, "i8"},
        // Integers past 2^53 are decimal text, whatever their value, so
        // that a reader holding numbers as doubles keeps them exact.
        {"u64", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551614", "u64"},
        {"u64", {0x01, 0, 0, 0, 0, 0, 0x20, 0}, "9007199254740993", "u64"},
        {"u64", {5, 0, 0, 0, 0, 0, 0, 0}, "5", "u64"},
        {"i64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDF, 0xFF}, "-9007199254740993", "i64"},
        {"i64", {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854775808", "i64"},
        {"u56", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "72057594037927935", "u56"},
        {"i56", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-2", "i56"},
        // 48 bits and fewer are exact as doubles: numbers.
        {"u48", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFFFFFull, "u48"},
        {"i40", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, "i40"},
        {"bool", {1}, true, "bool"},
        {"bool", {2}, "02", "hex"},    // no boolean
        {"u16", {0x12}, "12", "hex"},  // one byte is no u16
        {"string", {'o', 'k'}, "ok", "string"},
        {"string", {0xC3, 0x28}, "C3 28", "hex"},  // not UTF-8
        {"hex", {1, 2}, "01 02", "hex"},
        // JSON has no NaN: the codec's words for it, still of its type.
        {"f32", std::vector<std::uint8_t>(nanBytes, nanBytes + 4),
         canopen::formatValue(canopen::DataType::real32, {nanBytes, 4}), "f32"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value.dump());
        // The record starts out with the requested type, so a row shown as hex passes only if
        // putValue replaces that type along with setting the value.
        Record record = {{"type", c.type}};
        client::putValue(&record, type(c.type), c.bytes);
        EXPECT_EQ(record["value"], c.value);
        EXPECT_EQ(record["type"], c.shownType);
    }
}

TEST(ClientRecords, EachEventKindHasItsOwnFields) {
    // One emergency and node 7 go into every call, whatever the kind, so a kind that has no use
    // for them must leave them out of its record.
    EmergencyInfo emergency{};
    emergency.errorCode = 0x8130;
    emergency.errorRegister = 0x11;
    for (std::uint8_t i = 0; i < 5; ++i) emergency.manufacturerData[i] = static_cast<std::uint8_t>(i + 1);
    struct Case {
        std::int32_t kind, code;
        std::string record;
    };
    // In decimal, as JSON writes them, 0x8130 is 33072 and 0x11 is 17. Kind 42 is none of the
    // named kinds and still gives a record, with its code kept.
    const Case cases[] = {
        {BridgeEvent, 3, R"({"kind":"bridge","code":3})"},
        {NodeEvent, 0, R"({"kind":"node","node":7})"},
        {LinkLostEvent, 0, R"({"kind":"link-lost"})"},
        {EmergencyEvent, 0,
         R"({"kind":"emergency","node":7,"errorCode":33072,"errorRegister":17,
             "meaning":"Life guard error or heartbeat error","data":"01 02 03 04 05"})"},
        {42, 9, R"({"kind":"unknown","code":9})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(client::eventRecord(c.kind, c.code, emergency, 7), Record::parse(c.record));
    }
}

// Both 0x1018 and 0x2000 name their sub-index 0 alike, which makes that name ambiguous, while
// 0x1000 holds its value directly and needs no Object.Sub form.
constexpr const char *sheetText = R"([1000]
ParameterName=Device type
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0x191

[1018]
ParameterName=Identity object
ObjectType=0x9
SubNumber=2

[1018sub0]
ParameterName=Highest sub-index supported
ObjectType=0x7
DataType=0x0005
AccessType=ro
DefaultValue=1

[1018sub1]
ParameterName=Vendor-ID
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0

[2000]
ParameterName=Limits
ObjectType=0x9
SubNumber=1

[2000sub0]
ParameterName=Highest sub-index supported
ObjectType=0x7
DataType=0x0005
AccessType=ro
DefaultValue=0
)";

TEST(ClientEntries, NamesFindOneEntryOrSayWhyNot) {
    const canopen::DataSheet sheet = canopen::readDataSheet(sheetText, "small.eds");
    const client::EntryTarget vendor = client::entryNamed(sheet, 4, "Identity object.Vendor-ID");
    EXPECT_EQ(vendor.node, 4);
    EXPECT_EQ(vendor.index, 0x1018);
    EXPECT_EQ(vendor.sub, 1);
    EXPECT_EQ(vendor.name, "Identity object.Vendor-ID");
    // The sheet's DataType 0x0007 gives u32; the second argument is what comes back when there is
    // no entry, as for bare below.
    EXPECT_EQ(client::typeOf(vendor, "hex"), "u32");
    // The sheet spells it "Device type": names match whatever their case.
    EXPECT_EQ(client::entryNamed(sheet, 4, "device TYPE").index, 0x1000);

    struct Refused {
        const char *name, *words;
    };
    // An ambiguous name, an object with no value of its own and a mere beginning of "Vendor-ID"
    // are each refused in their own words.
    const Refused refused[] = {
        {"Highest sub-index supported",
         "small.eds has more than one entry named 'Highest sub-index supported': name it as Object.Sub"},
        {"Identity object",
         "small.eds names an object of sub-indices 'Identity object': name one as Object.Sub, e.g. "
         "'Identity object.Highest sub-index supported'"},
        {"Vendor", "small.eds has no entry named 'Vendor'"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        try {
            client::entryNamed(sheet, 4, r.name);
            ADD_FAILURE() << "found";
        } catch (const client::NoSuchEntry &e) {
            EXPECT_EQ(e.text, r.words);
        }
    }

    // A number names an entry with or without the sheet.
    EXPECT_EQ(client::entryAt(&sheet, 4, 0x1018, 1).name, "Identity object.Vendor-ID");
    // 0x6000 is not in the sheet. That is no error for a number: the target keeps node, index and
    // sub, with no entry and an empty name, and its record has no name field.
    const client::EntryTarget bare = client::entryAt(&sheet, 4, 0x6000, 2);
    EXPECT_EQ(bare.entry, nullptr);
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(client::typeOf(bare, "hex"), "hex");
    EXPECT_EQ(client::entryRecord(bare, "hex"), Record::parse(R"({"node":4,"index":24576,"sub":2,"type":"hex"})"));
}

// Something that arrives between two waits is not missed by the second.
TEST(ClientInbox, AWakeBeforeTheWaitEndsItAtOnce) {
    client::Inbox &inbox = client::Inbox::instance();
    inbox.wake();
    const auto start = client::Clock::now();
    inbox.waitForArrival(start + std::chrono::hours(1));
    // A lost wake would sleep out the whole hour, so ten minutes tells the two apart even on a
    // very slow machine.
    EXPECT_LT(client::Clock::now() - start, std::chrono::minutes(10));
    // Seen: the next wait waits for something new, here its deadline.
    inbox.waitForArrival(client::Clock::now() + std::chrono::milliseconds(20));
    EXPECT_TRUE(inbox.takeEvents().empty());
}

}  // namespace
}  // namespace velk::test
