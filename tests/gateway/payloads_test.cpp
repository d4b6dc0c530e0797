// SPDX-License-Identifier: MIT
// The PDO payload velkgate writes by hand at a full bus against the one the
// JSON library makes: byte for byte the same, whatever the frame.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "payloads.h"

namespace {

using velk::gateway::DuePdo;
using velk::gateway::MappedTpdo;

struct Frame {
    const char *name;
    std::int32_t cobId;
    std::vector<std::uint8_t> data;
    std::int64_t wallMicros;
    std::uint64_t skipped, dropped;
};

DuePdo due(const Frame &f) {
    DuePdo d;
    d.frame.cobId = f.cobId;
    d.frame.length = static_cast<std::uint8_t>(f.data.size());
    std::copy(f.data.begin(), f.data.end(), d.frame.data);
    d.frame.wallMicros = f.wallMicros;
    d.skipped = f.skipped;
    return d;
}

// In this order, through one writer: a frame in the second of the one
// before it reuses that second's text, and one in the next may not.
const Frame frames[] = {
    {"Empty", 0x181, {}, 1735000000000000, 0, 0},
    {"OneByteSameSecond", 0x7FF, {0x0A}, 1735000000999999, 1, 2},
    {"EightBytesNextSecond", 0x301, {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0xFF, 0x7F}, 1735000001000001, 0, 0},
    {"LargeCounts", 0x1, {0xFF}, 1735000001000010, UINT64_MAX, UINT64_MAX - 1},
    {"LeapDay", 0x281, {1, 2, 3}, 1709164800123456, 3, 4},
    {"BeforeTheEpoch", 0x181, {9}, -1500000, 0, 0},
    {"EpochItself", 0x181, {9}, 0, 0, 0},
};

TEST(PdoPayloadWriter, WritesWhatTheJsonLibraryWould) {
    velk::gateway::PdoPayloadWriter writer;
    for (const auto &f : frames) {
        const auto d = due(f);
        EXPECT_EQ(writer.write(d, nullptr, f.dropped),
                  velk::gateway::payloadText(velk::gateway::pdoPayload(d, nullptr, f.dropped)))
            << f.name;
    }
}

TEST(PdoPayloadWriter, AMappedTpdosValuesFollowTheFrame) {
    std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds");
    std::stringstream text;
    text << in.rdbuf();
    const auto sheet = velk::canopen::readDataSheet(text.str(), "velk_io.eds");
    std::string problem;
    const auto pdo = velk::canopen::readPdo(velk::canopen::PdoDirection::transmit, 1,
                                            velk::canopen::dataSheetReader(sheet, 1), &problem);
    ASSERT_TRUE(pdo && pdo->mapping) << problem;
    const MappedTpdo mapped{1, *pdo, &sheet};
    velk::gateway::PdoPayloadWriter writer;
    // The whole mapping, then too few bytes for it.
    const std::pair<std::vector<std::uint8_t>, const char *> cases[] = {{{1, 2, 3, 4, 5, 6, 7, 8}, "\"values\""},
                                                                        {{1, 2}, "\"error\""}};
    for (const auto &[data, shown] : cases) {
        const auto d = due({"", 0x181, data, 1735000000000000, 0, 0});
        const std::string expected = velk::gateway::payloadText(velk::gateway::pdoPayload(d, &mapped, 0));
        EXPECT_EQ(writer.write(d, &mapped, 0), expected);
        EXPECT_NE(expected.find(shown), std::string::npos) << expected;
    }
}

}  // namespace
