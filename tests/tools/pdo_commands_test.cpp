// SPDX-License-Identifier: MIT
// velkcan's PDO commands against a simulator of the test's own: mappings
// shown and written, a DCF applied, PDOs decoded, SYNC sent, each as the
// node sees the SDO downloads.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/text.h"
#include "support/child_process.h"

namespace velk::test {
namespace {

// A macro rather than a constant, because the tests paste it between string literals, which the
// compiler joins: "pdo map 1 --eds " IO_EDS " --offline" is one literal.
#define IO_EDS EDS_DIR "/velk_io.eds"

using ToolRun = ProgramRun;

// velkcan on the bridge `at`; standard error too when `withErrors`.
ToolRun velkcanAt(const sim::BridgeSimulator &at, const std::string &arguments, bool withErrors = false) {
    // The bridge's address goes first and the split arguments after it. The split has to honour
    // quotes: 'Setting U16' in a mapping must reach velkcan as one argument.
    std::vector<std::string> command{VELKCAN_PATH, "--bridge", at.options().address};
    for (auto &word : words(arguments)) command.push_back(word);
    return runToEnd(command, withErrors);
}

// Standard error is left out so that it cannot mix with the JSON. A failed run or unreadable
// output does not throw here: the exit code is a non-fatal failure and the parse gives a discarded
// value.
nlohmann::json jsonAt(const sim::BridgeSimulator &at, const std::string &arguments) {
    const ToolRun run = velkcanAt(at, "--json " + arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments << "\n" << run.output;
    return nlohmann::json::parse(run.output, nullptr, false);
}

// "1800:1 81 01 00 80" for each download the node saw; the log keeps the
// first bytes of a value only, which a PDO parameter never goes beyond.
std::vector<std::string> downloads(const sim::BridgeSimulator &bridge) {
    std::vector<std::string> seen;
    for (const auto &w : bridge.sdoWrites()) {
        char text[24];
        std::snprintf(text, sizeof text, "%04X:%u ", w.index, w.subindex);
        // The full size is added when the log kept less than the whole value, so a shortened value
        // cannot pass for a complete one in a comparison.
        const std::string cut = w.size > w.head.size() ? " (" + std::to_string(w.size) + " bytes)" : "";
        seen.push_back(text + canopen::hexText(w.head) + cut + (w.abort ? " refused" : ""));
    }
    return seen;
}

// Each test gets a simulator of its own, so its download log starts empty and the node's objects
// are as the simulator sets them up. The tests that compare the whole log depend on that.
class PdoTool : public ::testing::Test {
protected:
    void SetUp() override {
        bridge = sim::startOnFreeLoopback(sim::SimulatorOptions{});
        ASSERT_TRUE(bridge);
    }
    std::unique_ptr<sim::BridgeSimulator> bridge;
};

// The same mapping is fetched three ways: over SDO with names from the data sheet, from the data
// sheet alone, and over SDO without any names. The first two must agree in every field.
TEST_F(PdoTool, MappingShownBySdoIsTheDataSheetsOffline) {
    const auto live = jsonAt(*bridge, "pdo map 1 --eds " IO_EDS);
    const auto offline = jsonAt(*bridge, "pdo map 1 --eds " IO_EDS " --offline");
    const auto probed = jsonAt(*bridge, "pdo map 1");
    ASSERT_EQ(live["pdos"].size(), 3u);
    EXPECT_EQ(live["pdos"], offline["pdos"]);
    ASSERT_EQ(probed["pdos"].size(), 3u);
    const auto &tpdo1 = live["pdos"][1];
    EXPECT_EQ(tpdo1["pdo"], "TPDO 1");
    EXPECT_EQ(tpdo1["cobId"], 0x181);
    EXPECT_EQ(tpdo1["valid"], true);
    EXPECT_EQ(tpdo1["eventTimer"], 100);
    // The sum of the mapped entries: 32 + 16 + 16 bits, a full frame.
    EXPECT_EQ(tpdo1["bits"], 64);
    EXPECT_EQ(tpdo1["mapping"][1]["name"], "Read analogue input 16-bit.Ramp");
    // JSON has no hexadecimal numbers: 8448 is 0x2100 and 25601 is 0x6401. Without a data sheet
    // the names are empty, while indexes and lengths still come from the node.
    EXPECT_EQ(probed["pdos"][1]["mapping"], nlohmann::json::parse(R"([
        {"index": 8448, "sub": 0, "bits": 32, "name": ""},
        {"index": 25601, "sub": 1, "bits": 16, "name": ""},
        {"index": 25601, "sub": 2, "bits": 16, "name": ""}])"));
    EXPECT_EQ(live["pdos"][2]["transmission"], "synchronous, every SYNC");
    EXPECT_TRUE(bridge->sdoWrites().empty());
}

TEST_F(PdoTool, ANewMappingIsWrittenInOrderAndTheTpdoCarriesIt) {
    const ToolRun run = velkcanAt(*bridge, "pdo map 1 tpdo 1 'Setting U16' 0x2000:0:8 --eds " IO_EDS);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The values are little-endian. 81 01 00 80 is 0x80000181, COB-ID 0x181 with bit 31 set, which
    // disables the PDO; the count is then zeroed, the entries written, the count set and the PDO
    // enabled again. An entry packs index, subindex and bits: 10 00 01 20 is 0x20010010, object
    // 0x2001:0 with 16 bits.
    EXPECT_EQ(downloads(*bridge), (std::vector<std::string>{"1800:1 81 01 00 80", "1A00:0 00", "1A00:1 10 00 01 20",
                                                            "1A00:2 08 00 00 20", "1A00:0 02", "1800:1 81 01 00 00"}));
    // A CANopen node sends PDOs in the operational state only, so without this start the monitor
    // would have nothing to show.
    ASSERT_EQ(velkcanAt(*bridge, "nmt 1 start").exitCode, 0);
    const auto watched = jsonAt(*bridge, "pdo monitor --eds " IO_EDS " --node 1 --duration 0.5");
    ASSERT_EQ(watched["pdos"].size(), 1u) << watched;
    const auto &pdo = watched["pdos"][0];
    EXPECT_EQ(pdo["cobId"], 0x181);
    EXPECT_GE(pdo["count"].get<int>(), 2);
    EXPECT_EQ(pdo["node"], 1);
    EXPECT_EQ(pdo["pdo"], "TPDO 1");
    // 4660 is 0x1234 and 18 is 0x12. The second object was mapped by number, yet is shown by its
    // data sheet name.
    EXPECT_EQ(pdo["values"], nlohmann::json::parse(R"({"Setting U16": 4660, "Setting U8": 18})"));
}

TEST_F(PdoTool, RefusedMappingsSayWhyAndFail) {
    const struct {
        const char *arguments;
        const char *said;
        // How many downloads the simulator must have logged, the refused one included. Three means
        // that the PDO was disabled, its count zeroed and the first entry refused; zero means that
        // velkcan turned the request down before writing anything.
        std::size_t downloads;
    } cases[] = {
        {"pdo map 1 tpdo 1 0x6000:0:16", "0x06020000 (Object does not exist in the object dictionary)", 3},
        {"pdo map 1 rpdo 1 0x2100:0:32", "0x06040041 (Object cannot be mapped to the PDO)", 3},
        {"pdo map 1 tpdo 1 Label --eds " IO_EDS, "Label is a VISIBLE_STRING, which no PDO carries", 0},
        {"pdo map 1 tpdo 1 0x2100:0:32 0x2100:0:32 0x2000:0:8", "the entries have 72 bits; a PDO carries at most 64",
         0},
        {"pdo map 1 tpdo 9 0x2000:0:8", "node 1 has no TPDO 9", 0},
        {"pdo map 1 xpdo 1", "'xpdo' is neither tpdo nor rpdo", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        // Replaces the simulator for every case, so that the count below covers this case's
        // downloads alone.
        SetUp();
        const ToolRun run = velkcanAt(*bridge, c.arguments, true);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(bridge->sdoWrites().size(), c.downloads);
    }
}

TEST_F(PdoTool, ADcfIsAppliedPdoByPdoAndEachRefusalCounted) {
    // One refusal makes the exit code 1 but does not stop the rest: after the refused 1A01:1 the
    // count and the COB-ID of TPDO 2 are still written. That gives 15 downloads in the list below,
    // 14 of them accepted.
    const ToolRun run = velkcanAt(*bridge, "dcf apply 1 " TOOL_DATA_DIR "/io_mapped.dcf", true);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("0x1A01:01  08 00 07 20   TPDO2 mapping parameter.Mapped object 1: the node aborted "
                              "the transfer with code 0x06040041 (Object cannot be mapped to the PDO)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("14 written, 1 refused, 0 left out\n"), std::string::npos) << run.output;
    // Device type is read-only and not written; each PDO is disabled
    // before its parameters and enabled last.
    EXPECT_EQ(downloads(*bridge), (std::vector<std::string>{
                                      "1017:0 FA 00",
                                      "2001:0 EF BE",
                                      "1800:1 81 01 00 80",
                                      "1800:2 FE",
                                      "1800:5 14 00",
                                      "1A00:0 00",
                                      "1A00:1 10 00 01 20",
                                      "1A00:2 08 00 00 20",
                                      "1A00:0 02",
                                      "1800:1 81 01 00 00",
                                      "1801:1 81 02 00 80",
                                      "1A01:0 00",
                                      "1A01:1 08 00 07 20 refused",
                                      "1A01:0 01",
                                      "1801:1 81 02 00 00",
                                  }));
    // Read back from the simulator's object, not from its log: 14 00 is 0x0014, an event timer of
    // 20 ms.
    EXPECT_EQ(bridge->objectValue(1, 0x1800, 5), (std::vector<std::uint8_t>{0x14, 0x00}));
}

TEST_F(PdoTool, SyncGoesOutAsCobId0x80WithoutData) {
    const auto figures = jsonAt(*bridge, "sync --period 10 --duration 0.2");
    const auto sent = bridge->transmitted();
    ASSERT_EQ(figures["sent"].get<std::size_t>(), sent.size());
    // 200 ms at a period of 10 ms would make about 20 frames; asking for two leaves room for a
    // slow machine. The exact check is the one above, where velkcan's own count must equal what
    // the bridge sent.
    EXPECT_GE(sent.size(), 2u);
    for (const auto &pdo : sent) {
        EXPECT_EQ(pdo.cobId, 0x80);
        EXPECT_EQ(pdo.length, 0);
        EXPECT_FALSE(pdo.remote);
    }
    EXPECT_TRUE(figures.contains("jitter"));
    const ToolRun bad = velkcanAt(*bridge, "sync --period 0", true);
    EXPECT_NE(bad.exitCode, 0);
}

}  // namespace
}  // namespace velk::test
