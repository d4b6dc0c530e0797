#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/abort_code.h"
#include "canopen/emergency_code.h"
#include "canopen/text.h"

namespace velk::canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
    EXPECT_EQ(static_cast<std::uint32_t>(AbortCode::subIndexDoesNotExist), 0x06090011u);
    EXPECT_STREQ(abortCodeText(AbortCode::writeReadOnly), "Attempt to write a read only object");
}

TEST(EmergencyCodes, ExactCodesThenTheirClass) {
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
    EXPECT_TRUE(parseSignedNumber("-9223372036854775808", INT64_MIN, INT64_MAX, &v));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_TRUE(parseSignedNumber("+0x10", -16, 16, &v));
    EXPECT_EQ(v, 16);
    EXPECT_FALSE(parseSignedNumber("-17", -16, 16, &v));
    EXPECT_FALSE(parseSignedNumber("9223372036854775808", INT64_MIN, INT64_MAX, &v));
    EXPECT_FALSE(parseSignedNumber("- 1", -16, 16, &v));
}

TEST(Text, HexBytes) {
    EXPECT_EQ(hexText(Bytes{}), "");
    EXPECT_EQ(hexText(Bytes{0x01, 0xAB, 0xFF}), "01 AB FF");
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
    EXPECT_EQ(macText(mac), "00:11:22:aa:bb:cc");
    ASSERT_TRUE(parseMac("00-11-22-aa-bb-cd", &mac));
    EXPECT_EQ(mac[5], 0xCD);
    for (const char *bad : {"00:11:22:aa:bb", "00:11:22:aa:bb:cc:dd", "00:11-22:aa:bb:cc", "0:11:22:aa:bb:cc0",
                            "00:11:22:aa:bb:cg", ""})
        EXPECT_FALSE(parseMac(bad, &mac)) << bad;
}

TEST(Text, Ipv4Addresses) {
    std::uint32_t address = 0;
    ASSERT_TRUE(parseIpv4("192.168.0.1", &address));
    EXPECT_EQ(address, 0xC0A80001u);
    EXPECT_EQ(ipv4Text(address), "192.168.0.1");
    EXPECT_EQ(ipv4Text(0xFFFFFFFF), "255.255.255.255");
    ASSERT_TRUE(parseIpv4("0.0.0.0", &address));
    EXPECT_EQ(address, 0u);
    for (const char *bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1..2.3", "1.2.3.4 ", "a.b.c.d", "", "1.2.3.1000"})
        EXPECT_FALSE(parseIpv4(bad, &address)) << bad;
}

}  // namespace
}  // namespace velk::canopen
