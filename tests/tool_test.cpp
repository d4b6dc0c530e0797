// The velkcan tool as a user runs it: against its embedded simulator, a
// simulator of the test's own, and bridges that fail.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "support/child_process.h"
#include "support/scripted_peer.h"

namespace velk::test {
namespace {

// Starts the velkcan program as a child process for each command and checks its exit code and what
// it printed. velkcan() splits a command line into words and collects the result; json() builds on
// it for commands that must succeed and parses their output. The tests run against the simulator
// inside the tool, one in the test process whose state they inspect afterwards, or a peer that
// never answers.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Standard output, and standard error too when `withErrors`.
ToolRun velkcan(const std::string &arguments, bool withErrors = false) {
    std::vector<std::string> command{VELKCAN_PATH};
    for (auto &word : words(arguments)) command.push_back(word);
    ChildProcess child(command, withErrors);
    ToolRun run;
    // Read to the end before waiting: a child with more output than a pipe holds could not exit
    // until someone reads it.
    run.output = child.readAll();
    run.exitCode = child.wait();
    return run;
}

nlohmann::json json(const std::string &arguments) {
    const ToolRun run = velkcan("--json " + arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments;
    // Standard error is not captured here, so only the JSON document itself is parsed; text that
    // is not JSON throws and fails the test.
    return nlohmann::json::parse(run.output);
}

TEST(Velkcan, JsonAgainstTheEmbeddedBridge) {
    const auto info = json("--sim info");
    EXPECT_EQ(info["firmware"], nlohmann::json::array({2, 7}));
    EXPECT_EQ(info["config"]["value"], 500);
    EXPECT_EQ(info["lastError"], 0);

    const auto nodes = json("--sim nodes");
    // An assertion that ends the test, since the next lines index the third element. Entries count
    // from 0, so index 2 is node 3.
    ASSERT_EQ(nodes["nodes"].size(), 3u);
    EXPECT_EQ(nodes["nodes"][2]["node"], 3);
    EXPECT_EQ(nodes["nodes"][2]["state"], "pre-operational");

    // Values arrive as JSON strings whatever their type, hence "1447" and not 1447.
    EXPECT_EQ(json("--sim sdo read 1 0x1018 1 --type u32")["value"], "1447");
    EXPECT_EQ(json("--sim sdo read 2 0x2003 0 --type i32")["value"], "-42");
    EXPECT_EQ(json("--sim sdo read 1 0x1008 0 --type string")["value"], "VelkSim I/O");
    // No --type is given: the type and the name have to come from the EDS file.
    const auto named = json("--sim sdo read 1 0x2005 0 --eds " EDS_DIR "/velk_io.eds");
    EXPECT_EQ(named["type"], "f32");
    EXPECT_EQ(named["value"], "1.5");
    EXPECT_EQ(named["name"], "Gain F32");

    const auto monitor = json("--sim pdo monitor --duration 0.6");
    ASSERT_EQ(monitor["pdos"].size(), 1u);
    EXPECT_EQ(monitor["pdos"][0]["cobId"], 0x181);
    // A lower bound only, as the exact count depends on timing: 20 frames in 0.6 s is one every 30
    // ms.
    EXPECT_GE(monitor["pdos"][0]["count"].get<int>(), 20);
    EXPECT_EQ(monitor["overflow"], false);

    const auto events = json("--sim events --duration 0.5");
    ASSERT_EQ(events["events"].size(), 3u);
    EXPECT_EQ(events["events"][0]["kind"], "emergency");
    EXPECT_EQ(events["events"][0]["errorCode"], 0x8130);
    EXPECT_EQ(events["events"][1]["kind"], "node");
    EXPECT_EQ(events["events"][2]["code"], 1);
}

TEST(Velkcan, CommandsChangeABridgeOfItsOwn) {
    // Each command is a process of its own, so a change seen by the next command must have been
    // kept by this bridge.
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    const std::string at = "--bridge " + bridge->options().address + " ";
    EXPECT_EQ(velkcan(at + "sdo write 2 0x2001 0 0xBEEF --type u16").exitCode, 0);
    // The bus order is lowest byte first, so 0xBEEF is stored as EF BE; read back as u16 it is
    // 48879.
    EXPECT_EQ(bridge->objectValue(2, 0x2001, 0), (Bytes{0xEF, 0xBE}));
    EXPECT_EQ(json(at + "sdo read 2 0x2001 0 --type u16")["value"], "48879");
    // The quotes keep the blank inside a single argument.
    EXPECT_EQ(velkcan(at + "sdo write 2 0x2007 0 'a label' --type string").exitCode, 0);
    EXPECT_EQ(json(at + "sdo read 2 0x2007 0 --eds " EDS_DIR "/velk_io.eds")["value"], "a label");

    EXPECT_EQ(velkcan(at + "nmt 2 start").exitCode, 0);
    EXPECT_EQ(json(at + "nodes")["nodes"][1]["state"], "operational");
    EXPECT_EQ(velkcan(at + "nmt all stop").exitCode, 0);
    // Index 0 is node 1, which no earlier command named, so this shows that "all" reached it.
    EXPECT_EQ(json(at + "nodes")["nodes"][0]["state"], "stopped");

    EXPECT_EQ(velkcan(at + "pdo send 0x201 11:22:33").exitCode, 0);
    const auto sent = bridge->transmitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cobId, 0x201);
    EXPECT_EQ(sent[0].length, 3);

    EXPECT_EQ(json(at + "config set 3 250")["restarted"], true);
    EXPECT_EQ(bridge->configuration(), std::make_pair(std::uint8_t{3}, std::uint16_t{250}));
    EXPECT_EQ(json(at + "reset")["reset"], true);
    // The restart reported by config set and the reset command together leave this count at one.
    EXPECT_EQ(bridge->resets(), 1u);
}

TEST(Velkcan, FailuresAreSaidInWordsWithTheirCode) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    const std::string address = bridge->options().address;
    // Started only to obtain an address, then stopped, so that nothing listens there when the tool
    // connects.
    bridge->stop();
    const ToolRun stopped = velkcan("--bridge " + address + " --timeout 1000 info", true);
    EXPECT_EQ(stopped.exitCode, 1);
    // Both output streams are captured and compared whole, so nothing else may be printed beside
    // the message.
    EXPECT_EQ(stopped.output, "velkcan: cannot connect to " + address + ": the connection failed (-1)\n");

    ScriptedPeer silent;  // accepts, never answers
    // The connection succeeds here, so the failure shows only when the first query, the firmware
    // version, has waited out the 1000 ms.
    const ToolRun mute = velkcan("--bridge " + silent.address() + " --timeout 1000 info", true);
    EXPECT_EQ(mute.exitCode, 1);
    EXPECT_EQ(mute.output, "velkcan: firmware version: no answer from the bridge within 1000 ms (-3)\n");

    // Arguments and the exact message expected; a null message means that only the exit code is
    // checked.
    const std::pair<const char *, const char *> refusals[] = {
        {"--sim sdo read 1 0x6000 0", "velkcan: SDO read: the node aborted the transfer with code 0x06020000 (Object does not exist in the object "
         "dictionary)\n"},
        {"--sim sdo write 1 0x2000 0 300 --type u8", "velkcan: '300' does not fit UNSIGNED8 (0..255)\n"},
        {"--sim nmt 1 jump", "velkcan: 'jump' is none of start, stop, preop, reset, reset-comm\n"},
        {"--sim scan", "velkcan: scan broadcasts on the local network; there is nothing to scan with --sim\n"},
        {"--sim sdo read 1 0x1018 9 --eds " EDS_DIR "/velk_io.eds", "velkcan: " EDS_DIR "/velk_io.eds has no entry 0x1018/9\n"},
        {"--sim info --timeout 0", nullptr},  // outside the option's range: a usage error
        {"--sim fly", nullptr},
    };
    for (const auto &[arguments, words] : refusals) {
        const ToolRun run = velkcan(arguments, true);
        // Any failing code will do, since usage errors are in the list too and their code is not
        // fixed here.
        EXPECT_NE(run.exitCode, 0) << arguments;
        if (words) {
            EXPECT_EQ(run.output, words) << arguments;
        }
    }
}

TEST(Velkcan, HelpForEverySubcommand) {
    // The empty entry asks for the help of the tool itself; "config set" becomes two words, a
    // subcommand within a subcommand.
    for (const char *command : {"", "scan", "set-ip", "info", "config", "config set", "reset", "nodes", "nmt",
                                "sdo read", "sdo write", "pdo send", "pdo monitor", "events", "tour"}) {
        const ToolRun run = velkcan(std::string(command) + " --help");
        EXPECT_EQ(run.exitCode, 0) << command;
        EXPECT_NE(run.output.find("Usage:"), std::string::npos) << command;
    }
}

TEST(Velkcan, TheTourRunsToItsEnd) {
    // Errors are captured as well, so that a failed tour shows its reason in the test's message.
    const ToolRun run = velkcan("--sim tour", true);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Looks for each text anywhere in the output; their order is not checked.
    for (const char *seen : {"firmware 2.7", "node 3  operational", "serial 0x10000003", "CRC-32", "COB-ID 0x181",
                             "emergency from node 1: error code 0x8130", "node event from node 1", "done"})
        EXPECT_NE(run.output.find(seen), std::string::npos) << seen;
}

}  // namespace
}  // namespace velk::test
