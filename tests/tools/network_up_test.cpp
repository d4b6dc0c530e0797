// SPDX-License-Identifier: MIT
// A network brought up from its description against a simulator of the
// test's own: by velkcan network up, as the nodes see the SDO downloads and
// NMT commands, and by the client layer for a node that boots again.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "canopen/text.h"
#include "client/bring_up.h"
#include "loopback.h"
#include "support/child_process.h"

namespace velk::test {
namespace {

// Runs network bring-up end to end and checks both sides of it: what the program or client layer
// reports, and what the simulated nodes received and which NMT state they ended in. Each test gets
// its own simulator on a loopback address; most run velkcan as a child process against that
// address, while the last one connects from the test process itself. The simulator's write log
// grows over a test and is not cleared between runs, so checks after a second run count the first
// run's downloads too. A rebooted node must leave its boot-up state before its values or state are
// checked.
#define NETWORK_FILE(name) NETWORK_DATA_DIR "/" name

canopen::DataSheet sheetFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return canopen::readDataSheet(text.str(), path);
}

// Node 1 the built-in device, node 2 already configured (it serves the
// DCF itself), node 3 as delivered.
sim::SimulatorOptions threeNodes() {
    sim::SimulatorOptions o;
    // From the DCF, node 2 already reads the DCF's date and time in 0x1020, so bring-up skips its
    // configuration; node 3, from the EDS, reads zero there and is configured.
    o.nodeSheets[2] = sheetFile(NETWORK_FILE("io_node.dcf"));
    o.nodeSheets[3] = sheetFile(NETWORK_FILE("io_node.eds"));
    return o;
}

// "3 2000:0 FA 00" for each download a node saw, "refused" after the ones
// it aborted.
std::vector<std::string> nodeWrites(const sim::BridgeSimulator &bridge) {
    std::vector<std::string> seen;
    for (const auto &w : bridge.sdoWrites()) {
        char where[32];
        // The index is printed in hex but the subindex in decimal. With node and subindex at three
        // digits each the text is 13 characters and a terminator, well inside the buffer.
        std::snprintf(where, sizeof where, "%u %04X:%u ", w.node, w.index, w.subindex);
        seen.push_back(where + canopen::hexText(w.head) + (w.abort ? " refused" : ""));
    }
    return seen;
}

// A node the simulator does not list gives 0xFF, which is no CANopen NMT state: it compares
// unequal to operational, and waitForBoot takes it as booted.
std::uint8_t stateOf(const sim::BridgeSimulator &bridge, std::uint8_t node) {
    for (const auto &n : bridge.nodes())
        if (n.id == node) return n.state;
    return 0xFF;
}

// Until the node has booted after a power cycle; bounded by rounds.
void waitForBoot(const sim::BridgeSimulator &bridge, std::uint8_t node) {
    // 500 rounds of 10 ms bound the wait to about 5 s, and a node that is already up costs no
    // sleep.
    for (int round = 0; round < 500 && stateOf(bridge, node) == sim::nmtBootUp; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A failed ASSERT returns only from this helper, so the calling test goes on with the failure
    // recorded.
    ASSERT_NE(stateOf(bridge, node), sim::nmtBootUp);
}

class NetworkUp : public ::testing::Test {
protected:
    // Tests with several cases call this again by hand for each case. The new simulator is started
    // before the assignment destroys the old one, so both exist for a moment and need different
    // addresses.
    void SetUp() override {
        bridge = sim::startOnFreeLoopback(threeNodes());
        ASSERT_TRUE(bridge);
    }

    // The address is taken from the current bridge at each call, so after a repeated SetUp the
    // program talks to the new simulator.
    ProgramRun velkcan(const std::string &arguments, bool withErrors = true) {
        std::vector<std::string> command{VELKCAN_PATH, "--bridge", bridge->options().address};
        for (auto &word : words(arguments)) command.push_back(word);
        return runToEnd(command, withErrors);
    }

    // The whole output has to parse as one JSON value, hence no error output is asked for. A run
    // that fails its network still prints a report, so callers expecting exit code 1 can read it
    // too.
    nlohmann::json report(const std::string &arguments, int exitCode = 0) {
        const ProgramRun run = velkcan("--json network up " + arguments, false);
        EXPECT_EQ(run.exitCode, exitCode) << run.output;
        // With exceptions turned off, text that is not JSON gives a discarded value instead of a
        // throw; the check above has by then shown the output if the exit code was wrong.
        return nlohmann::json::parse(run.output, nullptr, false);
    }

    // A description of the test's own, its sheets given by absolute paths.
    std::string describe(const std::string &name, const std::string &json) {
        const std::string path = ::testing::TempDir() + "velk_network_" + name + ".json";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // velkcan opens the file. A name used twice overwrites the earlier description.
        std::ofstream(path) << json;
        return path;
    }

    std::unique_ptr<sim::BridgeSimulator> bridge;
};

TEST_F(NetworkUp, ThreeNodesAreCheckedSkippedConfiguredAndStarted) {
    // Node 1 fails its identity check but is optional, so the run still exits with 0 and starts
    // the other two.
    const ProgramRun run = velkcan("network up " NETWORK_FILE("three_nodes.json"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const char *said : {
             "node 1 (optional): found (present), vendor 0x000005A7, product 0x00001001",
             "  stopped: identity: vendor 0x000005A7, expected 0x00000123; not started\n",
             "  skipped: its 0x1020 holds the DCF's configuration date and time (date 0x00003A4F, time 0x02FAF080)\n",
             "  configured: 5 values of its DCF written, as its configuration date (0x1020) is 0x00000000, the DCF's "
             "0x00003A4F\n",
             "  heartbeat set to 200 ms\n",
             "network up: 2 of 3 nodes started in ",
         })
        EXPECT_NE(run.output.find(said), std::string::npos) << said << "\n" << run.output;
    // Node 1 is not written to; node 2 only gets its heartbeat; node 3 its
    // DCF without the store command, its date and time last, then the
    // description's heartbeat.
    EXPECT_EQ(nodeWrites(*bridge), (std::vector<std::string>{
                                       "2 1017:0 C8 00",
                                       "3 1017:0 F4 01",
                                       "3 2000:0 FA 00",
                                       "3 2001:0 EC FF",
                                       "3 1020:1 4F 3A 00 00",
                                       "3 1020:2 80 F0 FA 02",
                                       "3 1017:0 C8 00",
                                   }));
    // A start addressed to the whole bus would have moved node 1 as well; its staying
    // pre-operational shows that only the accepted nodes were started.
    EXPECT_EQ(stateOf(*bridge, 1), sim::nmtPreOperational);
    EXPECT_EQ(stateOf(*bridge, 2), sim::nmtOperational);
    EXPECT_EQ(stateOf(*bridge, 3), sim::nmtOperational);
    // Again, from the same network in YAML: nothing is left to write.
    if (!client::readsYaml()) GTEST_SKIP() << "this build reads no YAML";
    const ProgramRun again = velkcan("network up " NETWORK_FILE("three_nodes.yaml"));
    ASSERT_EQ(again.exitCode, 0) << again.output;
    // Seven is the first run's total: one write to node 2 and six to node 3. An unchanged count
    // means the second run wrote nothing, as node 3 now holds the DCF's date and time.
    EXPECT_EQ(bridge->sdoWrites().size(), 7u) << again.output;
    EXPECT_NE(again.output.find("  heartbeat already 200 ms\n"), std::string::npos) << again.output;
}

TEST_F(NetworkUp, TheJsonReportHasEveryNodesSteps) {
    const auto r = report(NETWORK_FILE("three_nodes.json"));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["dryRun"], false);
    ASSERT_EQ(r["nodes"].size(), 3u) << r;
    const auto &wrong = r["nodes"][0];
    EXPECT_EQ(wrong["node"], 1);
    EXPECT_EQ(wrong["mandatory"], false);
    EXPECT_EQ(wrong["found"], "present");
    EXPECT_EQ(wrong["identity"]["vendor"], 0x5A7);
    EXPECT_EQ(wrong["identity"]["serial"], 0x10000001);
    EXPECT_EQ(wrong["identityMismatch"], nlohmann::json::array({"vendor 0x000005A7, expected 0x00000123"}));
    EXPECT_EQ(wrong["error"], "identity: vendor 0x000005A7, expected 0x00000123");
    EXPECT_EQ(wrong["started"], false);
    const auto &skipped = r["nodes"][1];
    EXPECT_EQ(skipped["configuration"], "skipped");
    EXPECT_EQ(skipped["heartbeat"], "set to 200 ms");
    EXPECT_EQ(skipped["started"], true);
    EXPECT_FALSE(skipped.contains("error"));
    const auto &configured = r["nodes"][2];
    EXPECT_EQ(configured["configuration"], "configured");
    EXPECT_EQ(configured["dcfWrites"], 5);
    // Five values from the DCF plus the description's heartbeat, which is listed here but not
    // counted in dcfWrites. Entry 1 is index 8192, that is 0x2000, following the DCF's own 0x1017.
    ASSERT_EQ(configured["writes"].size(), 6u);
    EXPECT_EQ(configured["writes"][1], nlohmann::json::parse(R"({"index": 8192, "sub": 0, "data": "FA 00",
                                                                 "step": "Output gain", "ok": true})"));
    EXPECT_EQ(configured["stored"], false);
    EXPECT_TRUE(configured["tookMs"].is_number());
    EXPECT_TRUE(r["tookMs"].is_number());
}

TEST_F(NetworkUp, AMandatoryNodeMissingOrRefusedFailsTheWholeNetwork) {
    const struct {
        const char *file;
        // All zeros, as from empty braces, leaves the identity alone; the test looks at the first
        // value, the vendor, to decide.
        std::array<std::uint32_t, 4> identity2;  // node 2's, 0 for its own
        const char *said;
    } cases[] = {
        {NETWORK_FILE("missing_node.json"),
         {},
         "velkcan: network up: node 9 (mandatory): not found: no boot-up, heartbeat or presence within 1 s\n"},
        {NETWORK_FILE("three_nodes.json"),
         {0x5A7, 0x9999, 0x10000, 2},
         "velkcan: network up: node 2 (mandatory): identity: product 0x00009999, expected 0x00002002\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh simulator keeps the changed identity and the node states of one case out of the
        // next.
        SetUp();
        if (c.identity2[0] != 0) {
            ASSERT_TRUE(bridge->setIdentity(2, c.identity2));
            waitForBoot(*bridge, 2);
        }
        const ProgramRun run = velkcan(std::string("network up ") + c.file);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        // A network without a mandatory node is not started.
        for (int node = 1; node <= 3; ++node)
            EXPECT_NE(stateOf(*bridge, static_cast<std::uint8_t>(node)), sim::nmtOperational);
    }
}

TEST_F(NetworkUp, ARefusedWriteCarriesItsAbortCodeAndLeavesTheDateUnwritten) {
    // A macro is not expanded inside a raw string, so the literal is closed around NETWORK_FILE
    // and the compiler joins the pieces.
    const std::string file = describe("limit", R"({"bootTimeout": 1, "nodes": [
        {"id": 3, "dcf": ")" NETWORK_FILE("io_node_limit.dcf") R"(", "mandatory": false}]})");
    const ProgramRun run = velkcan("network up " + file);
    // The node is marked as not mandatory, so its failed configuration does not fail the network.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("  refused: SDO write of 0x2002:00 (Output limit): the node aborted the transfer with "
                              "code 0x06020000 (Object does not exist in the object dictionary)\n"),
              std::string::npos)
        << run.output;
    // The six are 0x1017, 0x2000, 0x2001, 0x2002 and the two parts of 0x1020. One is refused and
    // the last two are held back, which leaves the four downloads checked below.
    EXPECT_NE(run.output.find("  stopped: configuration: 1 of the 6 values of "), std::string::npos) << run.output;
    // 0x1020 would say the node is configured: it is not written.
    EXPECT_EQ(nodeWrites(*bridge), (std::vector<std::string>{"3 1017:0 F4 01", "3 2000:0 FA 00", "3 2001:0 EC FF",
                                                             "3 2002:0 20 03 refused"}));
    // The first run left 0x1020 unwritten, so this one does not skip the node and meets the same
    // refusal again.
    const auto r = report(file);
    const auto &refusal = r["nodes"][0]["refusals"][0];
    EXPECT_EQ(refusal["abortCode"], 0x06020000);
    EXPECT_EQ(refusal["meaning"], "Object does not exist in the object dictionary");
    EXPECT_EQ(r["nodes"][0]["configuration"], "failed");
}

TEST_F(NetworkUp, OnlyAStoredConfigurationSurvivesAPowerCycle) {
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "stored" : "not stored");
        SetUp();
        const std::string file =
            describe(store ? "stored" : "unstored", std::string(R"({"store": )") + (store ? "true" : "false") +
                                                        R"(, "nodes": [{"id": 3, "heartbeatMs": 200, "dcf": ")" +
                                                        NETWORK_FILE("io_node.dcf") + R"("}]})");
        const auto first = report(file);
        EXPECT_EQ(first["nodes"][0]["configuration"], "configured");
        EXPECT_EQ(first["nodes"][0]["stored"], store);
        // The heartbeat goes before the store command, so that it is kept.
        const auto writes = nodeWrites(*bridge);
        // Guards the index below, which reaches back two entries when the store command comes
        // last.
        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(writes[writes.size() - (store ? 2 : 1)], "3 1017:0 C8 00");
        // Comparing with store checks both ways: the command is the last write when asked for, and
        // is not when it was not.
        EXPECT_EQ(writes.back() == "3 1010:1 73 61 76 65", store);
        ASSERT_TRUE(bridge->reboot(3));
        waitForBoot(*bridge, 3);
        // Values are little-endian: C8 00 is 200 ms from the description, E8 03 is the 1000 ms the
        // node falls back to when nothing was stored.
        const std::vector<std::uint8_t> heartbeat = store ? std::vector<std::uint8_t>{0xC8, 0x00}   // as stored
                                                          : std::vector<std::uint8_t>{0xE8, 0x03};  // the sheet's
        EXPECT_EQ(bridge->objectValue(3, 0x1017, 0), heartbeat);
        // The date in 0x1020 shares the fate of the heartbeat: stored, it makes the next run skip
        // the node; lost, the node is configured anew.
        EXPECT_EQ(report(file)["nodes"][0]["configuration"], store ? "skipped" : "configured");
    }
}

TEST_F(NetworkUp, ANodeNotHeardIsResetAndWaitedForAgain) {
    ASSERT_TRUE(bridge->setNodeSilent(3, true));
    const std::string file = describe("silent", R"({"bootTimeout": 0.3, "retries": 2, "nodes": [{"id": 3}]})");
    const auto r = report(file, 1);
    // Two retries after the first attempt make three tries, each waiting the 0.3 s of bootTimeout.
    // The description does not say mandatory, and the node counts as such, so the run fails.
    EXPECT_EQ(r["nodes"][0]["tries"], 3);
    EXPECT_EQ(r["error"],
              "node 3 (mandatory): not found: no boot-up, heartbeat or presence within 300 ms on each of "
              "3 tries, a reset node between them");
    // Back on the bus, it is found.
    ASSERT_TRUE(bridge->setNodeSilent(3, false));
    EXPECT_EQ(report(file)["nodes"][0]["tries"], 1);
}

TEST_F(NetworkUp, ADryRunPrintsEveryWriteAndSendsNothing) {
    // Nothing is read, so node 2 is listed with its DCF writes although a real run skips them, and
    // node 1 passes for the expected device.
    const ProgramRun run = velkcan("network up " NETWORK_FILE("three_nodes.json") " --dry-run");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const char *said : {
             "node 2: would write 0x1017:00 = F4 01  (Producer heartbeat time)\n",
             "node 3: would write 0x1020:02 = 80 F0 FA 02  (Verify configuration.Configuration time)\n",
             "node 3: would write 0x1017:00 = C8 00  (producer heartbeat time)\n",
             "every node: would send NMT start\n",
             "dry run: nothing was read or sent; every node assumed there with the identity expected",
         })
        EXPECT_NE(run.output.find(said), std::string::npos) << said << "\n" << run.output;
    EXPECT_EQ(run.output.find("0x1010"), std::string::npos) << run.output;
    // Not a single request may reach the simulator, reads included; an empty write log alone would
    // not show that.
    EXPECT_EQ(bridge->requestsServed(), 0u);
    EXPECT_TRUE(bridge->sdoWrites().empty());
}

TEST_F(NetworkUp, ADescriptionThatDoesNotReadIsRefusedBeforeTheBridgeIsAsked) {
    const std::string file = describe("bad", R"({"nodes": [{"id": 300}]})");
    const ProgramRun run = velkcan("network up " + file);
    EXPECT_EQ(run.exitCode, 1);
    // The message gives the place within the description, so the wrong entry can be found: the
    // first node's id, 300, lies outside the CANopen range.
    EXPECT_NE(run.output.find("velkcan: " + file + ": nodes[0].id: 300 is not 1..127\n"), std::string::npos)
        << run.output;
    const std::string noSheet = describe("nosheet", R"({"nodes": [{"id": 3, "dcf": "no_such.dcf"}]})");
    const ProgramRun missing = velkcan("network up " + noSheet);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("node 3 (mandatory): nodes[0].dcf: "), std::string::npos) << missing.output;
    const std::string noEds = describe("noeds", R"({"nodes": [{"id": 3, "eds": "no_such.eds"}]})");
    const ProgramRun unnamed = velkcan("network up " + noEds);
    EXPECT_EQ(unnamed.exitCode, 1);
    EXPECT_NE(unnamed.output.find("node 3 (mandatory): nodes[0].eds: "), std::string::npos) << unnamed.output;
    // Still pre-operational after all three runs, so none of them started the node.
    EXPECT_EQ(stateOf(*bridge, 3), sim::nmtPreOperational);
}

// What a host that stays connected does when a node with configureOnBoot
// boots again: the node is configured anew and started.
TEST_F(NetworkUp, ANodeThatBootsAgainIsConfiguredAgain) {
    ASSERT_EQ(CAN_Connect(sim::addressInteger(bridge->options().address)), VELK_OK);
    ASSERT_TRUE(bridge->waitForClient(std::chrono::seconds(5)));
    const auto network = client::readNetworkDescription(NETWORK_FILE("three_nodes.json"));
    std::map<std::string, canopen::DataSheet> read;
    // Sheets are kept in the map because the caller gets a pointer: map elements stay in place
    // when others are added, so earlier pointers hold as long as the map lives. The error string
    // is left untouched, as this source does not return null.
    const client::SheetSource sheets = [&](const std::string &path, std::string *) {
        return &read.try_emplace(path, sheetFile(path)).first->second;
    };
    client::LibraryNetworkIo io(network);
    ASSERT_TRUE(client::bringUp(io, network, sheets).ok());
    ASSERT_TRUE(bridge->reboot(3));
    ASSERT_TRUE(io.waitForBootUp(3, std::chrono::seconds(5)));
    const client::NodeDescription &node = *client::findNode(network, 3);
    ASSERT_TRUE(node.configureOnBoot);
    // The reboot dropped the unstored 0x1020, so the node has to come out as configured here, not
    // skipped.
    const client::NodeReport again = client::configureNode(io, network, node, sheets, true);
    // The checks that follow read only the report and the simulator, so the connection is no
    // longer needed.
    CAN_Disconnect();
    EXPECT_EQ(again.failure, "");
    EXPECT_EQ(again.configuration, client::Configuration::configured);
    EXPECT_TRUE(again.started);
    EXPECT_EQ(stateOf(*bridge, 3), sim::nmtOperational);
    EXPECT_EQ(bridge->objectValue(3, 0x2000, 0), (std::vector<std::uint8_t>{0xFA, 0x00}));
    EXPECT_EQ(bridge->objectValue(3, 0x1017, 0), (std::vector<std::uint8_t>{0xC8, 0x00}));
}

}  // namespace
}  // namespace velk::test
