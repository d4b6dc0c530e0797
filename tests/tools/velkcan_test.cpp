// SPDX-License-Identifier: MIT
// The velkcan tool as a user runs it: against its embedded simulator, a
// simulator of the test's own, and bridges that fail.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "node_sheets.h"
#include "support/child_process.h"
#include "support/scripted_peer.h"
#include "support/trace_files.h"

namespace velk::test {
namespace {

// Runs the velkcan executable as a child process with a command line built by the test, then
// compares its exit code and printed text, and where the test started the bridge itself, the
// simulator's own record of what arrived. velkcan() is the base runner; json() builds on it for
// runs that must succeed, and readBack() on json() for single values of node 5. A --sim run brings
// its own simulator, so what one such run writes is gone in the next. Tests that need state to
// last across runs start a bridge first and put its address in front of the arguments through the
// string `at`. Failure texts go to standard error, so tests that compare them pass `withErrors`.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Standard output, and standard error too when `withErrors`.
ToolRun velkcan(const std::string &arguments, bool withErrors = false) {
    std::vector<std::string> command{VELKCAN_PATH};
    // Names with blanks are written in single quotes, as in 'Speed limit', and the tests count on
    // words() to hand such a name over as one argument.
    for (auto &word : words(arguments)) command.push_back(word);
    ToolRun run;
    // "api_mutex" is the user's: another test's process may hold it past
    // the time-out, which velkcan says as -7, having sent nothing. Where
    // the words are seen, such a run is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ChildProcess child(command, withErrors);
        // The output is read to its end before the wait: a child that has filled its pipe blocks
        // until somebody reads, so waiting first could hang on long output.
        run.output = child.readAll();
        run.exitCode = child.wait();
        if (run.output.find("held the bridge for") == std::string::npos) break;
    }
    return run;
}

// For runs that must succeed. A wrong exit code is only recorded and parsing goes on; output that
// is no JSON makes parse() throw, which ends the test. Standard error is left out of the captured
// text, so a warning printed there cannot spoil the parse.
nlohmann::json json(const std::string &arguments) {
    const ToolRun run = velkcan("--json " + arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments;
    return nlohmann::json::parse(run.output);
}

// A macro and not a constant, because the tests join it to neighbouring string literals at compile
// time, as in " --eds " BENCH_DRIVE.
#define BENCH_DRIVE TOOL_DATA_DIR "/bench_drive.dcf"

// A bridge of the test's own whose node 5 is the bench drive.
std::unique_ptr<sim::BridgeSimulator> benchDriveBridge() {
    sim::SimulatorOptions options;
    std::string error;
    // The sheet is loaded straight into the options' slot for node 5, and this has to happen
    // before the simulator is started from those options.
    if (!sim::loadDataSheet(BENCH_DRIVE, &options.nodeSheets[5], &error)) {
        // ADD_FAILURE records the failure without returning, which an ASSERT could not do here,
        // since those need a function that returns void. The null pointer then stops the caller at
        // its own ASSERT_TRUE.
        ADD_FAILURE() << error;
        return nullptr;
    }
    return sim::startOnFreeLoopback(options);
}

// The value velkcan reads from the node, shown as the data sheet's type.
nlohmann::json readBack(const std::string &at, const std::string &target) {
    // If the record has no "value", operator[] on this non-const object yields null, so the
    // caller's comparison fails instead of the lookup.
    return json(at + "sdo read 5 " + target + " --eds " BENCH_DRIVE)["value"];
}

TEST(Velkcan, JsonAgainstTheEmbeddedBridge) {
    const auto info = json("--sim info");
    EXPECT_EQ(info["firmware"], nlohmann::json::array({2, 7}));
    EXPECT_EQ(info["config"]["value"], 500);
    EXPECT_EQ(info["lastError"], 0);

    const auto nodes = json("--sim nodes");
    // ASSERT and not EXPECT, because the next lines index the array, and reading past its end is
    // undefined.
    ASSERT_EQ(nodes["nodes"].size(), 3u);
    EXPECT_EQ(nodes["nodes"][2]["node"], 3);
    EXPECT_EQ(nodes["nodes"][2]["state"], "pre-operational");

    EXPECT_EQ(json("--sim sdo read 1 0x1018 1 --type u32")["value"], 1447);
    EXPECT_EQ(json("--sim sdo read 2 0x2003 0 --type i32")["value"], -42);
    EXPECT_EQ(json("--sim sdo read 1 0x1008 0 --type string")["value"], "VelkSim I/O");
    const auto named = json("--sim sdo read 1 0x2005 0 --eds " EDS_DIR "/velk_io.eds");
    EXPECT_EQ(named["type"], "f32");
    EXPECT_EQ(named["value"], 1.5);
    EXPECT_EQ(named["name"], "Gain F32");

    const auto monitor = json("--sim pdo monitor --duration 0.6");
    ASSERT_EQ(monitor["pdos"].size(), 1u);
    EXPECT_EQ(monitor["pdos"][0]["cobId"], 0x181);
    // A lower bound, since the exact count depends on scheduling: 20 frames in 0.6 s means one
    // every 30 ms or faster on average.
    EXPECT_GE(monitor["pdos"][0]["count"].get<int>(), 20);
    EXPECT_EQ(monitor["overflow"], false);

    const auto events = json("--sim events --duration 0.5");
    ASSERT_EQ(events["events"].size(), 3u);
    EXPECT_EQ(events["events"][0]["kind"], "emergency");
    EXPECT_EQ(events["events"][0]["errorCode"], 0x8130);
    // value() with a default turns a missing "meaning" into an empty string, so its absence shows
    // as a plain mismatch.
    EXPECT_EQ(events["events"][0].value("meaning", ""), "Life guard error or heartbeat error");
    EXPECT_EQ(events["events"][1]["kind"], "node");
    EXPECT_EQ(events["events"][2]["code"], 1);
}

// Each record velkcan prints, whole and in its fields' order: numbers as
// JSON numbers, a value typed as its entry, hex text only for bytes.
TEST(Velkcan, RecordsSpeakTheSharedVocabulary) {
    const struct {
        const char *arguments;
        int exitCode;
        const char *part;  // a JSON pointer into the output
        const char *record;
    } cases[] = {
        {"--sim nmt all stop", 0, "", R"({"node": 0, "command": "stop"})"},
        {"--sim nmt 3 reset-comm", 0, "", R"({"node": 3, "command": "reset-comm"})"},
        {"--sim nodes", 0, "/nodes/0", R"({"node": 1, "presence": "present", "state": "pre-operational"})"},
        {"--sim events --duration 0.5", 0, "/events", R"([
            {"kind": "emergency", "node": 2, "errorCode": 33072, "errorRegister": 17,
             "meaning": "Life guard error or heartbeat error", "data": "01 02 03 04 05"},
            {"kind": "node", "node": 3},
            {"kind": "bridge", "code": 1}])"},
        {"--sim sdo write 1 0x2001 0 7 --type u16", 0, "",
         R"({"node": 1, "index": 8193, "sub": 0, "type": "u16", "size": 2})"},
        {"--sim sdo write 1 'Setting U16' 7 --eds " EDS_DIR "/velk_io.eds", 0, "",
         R"({"node": 1, "index": 8193, "sub": 0, "name": "Setting U16", "type": "u16", "size": 2})"},
        {"--sim sdo read 1 0x1018 1 --type u32", 0, "",
         R"({"node": 1, "index": 4120, "sub": 1, "type": "u32", "value": 1447, "size": 4})"},
        {"--sim sdo read 1 0x1001 0 --type bool", 0, "",
         R"({"node": 1, "index": 4097, "sub": 0, "type": "bool", "value": false, "size": 1})"},
        {"--sim sdo read 1 0x1008 0 --eds " EDS_DIR "/velk_io.eds", 0, "",
         R"({"node": 1, "index": 4104, "sub": 0, "name": "Manufacturer device name", "type": "string",
             "value": "VelkSim I/O", "size": 11})"},
        {"--sim sdo read 1 0x2001 0 --type unicode", 0, "",
         R"({"node": 1, "index": 8193, "sub": 0, "type": "unicode", "value": "\u1234", "size": 2})"},
        // Bytes that are no value of the type asked for are shown as bytes.
        {"--sim sdo read 1 0x2000 0 --type bool", 0, "",
         R"({"node": 1, "index": 8192, "sub": 0, "type": "hex", "value": "12", "size": 1})"},
        {"--sim sdo read 1 0x1008 0 --type unicode", 0, "",
         R"({"node": 1, "index": 4104, "sub": 0, "type": "hex", "value": "56 65 6C 6B 53 69 6D 20 49 2F 4F",
             "size": 11})"},
        {"--sim dcf apply 1 " TOOL_DATA_DIR "/io_mapped.dcf", 1, "/writes/12",
         R"({"index": 6657, "sub": 1, "data": "08 00 07 20", "step": "TPDO2 mapping parameter.Mapped object 1",
             "ok": false, "abortCode": 100925505, "meaning": "Object cannot be mapped to the PDO"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        // velkcan() is called directly rather than json(), because the dcf row is meant to exit
        // with 1 and still print a full JSON record.
        const ToolRun run = velkcan(std::string("--json ") + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // ordered_json keeps the fields as printed and compares them in that order, so a record
        // with the right fields in another order fails; plain json would sort them and hide it.
        // The `false` makes bad text a discarded value instead of an exception.
        const auto shown = nlohmann::ordered_json::parse(run.output, nullptr, false);
        ASSERT_FALSE(shown.is_discarded()) << run.output;
        const nlohmann::ordered_json::json_pointer part(c.part);
        // The part must exist before it is looked up. A missing one, such as /writes/12 when fewer
        // than 13 writes are listed, then fails with the output shown.
        ASSERT_TRUE(shown.contains(part)) << run.output;
        EXPECT_EQ(shown[part], nlohmann::ordered_json::parse(c.record));
    }
}

TEST(Velkcan, InfoShowsTheLibrarysVersion) {
    const auto info = json("--sim info");
    // `info` is const, and operator[] on a const object is undefined for a key that is missing, so
    // the key is asserted first.
    ASSERT_TRUE(info.contains("library"));
    const std::string library = info["library"];
    // regex_match has to cover the whole string, so a suffix such as "1.2.3-rc" would fail, as
    // would a version of two numbers.
    EXPECT_TRUE(std::regex_match(library, std::regex(R"(\d+\.\d+\.\d+)"))) << library;
    EXPECT_EQ(library, VELK_VERSION);

    const ToolRun text = velkcan("--sim info");
    EXPECT_EQ(text.exitCode, 0);
    // The newlines on both sides tie the match to a complete line, column spacing included.
    EXPECT_NE(text.output.find("\nlibrary        " VELK_VERSION "\n"), std::string::npos) << text.output;
}

// A watch that outlives its bridge would run on for its whole duration.
TEST(Velkcan, WatchingStopsWhenTheBridgeClosesTheLink) {
    for (const std::string command : {"events", "pdo monitor"}) {
        ScriptedPeer peer;
        // The clock starts before the child does, so the limit checked below covers start-up and
        // connecting too.
        const auto start = std::chrono::steady_clock::now();
        // The child is run by hand here, because velkcan() returns only when the child has ended,
        // while this test must cut the link in the middle of the run.
        std::vector<std::string> arguments{VELKCAN_PATH, "--json", "--bridge", peer.address()};
        for (auto &word : words(command + " --duration 10")) arguments.push_back(word);
        ChildProcess child(arguments, true);
        ASSERT_TRUE(child.started()) << command;
        // Closing is held back until the child is connected; closed earlier, the run could end as
        // a failed connection and not as a lost link.
        ASSERT_TRUE(peer.waitForConnections(1)) << command;
        peer.closeConnection();
        // Exactly two lines are expected: the JSON summary of what was seen so far, then the
        // reason from standard error. The third readLine must find the end of the output.
        std::string summary, reason, more;
        EXPECT_TRUE(child.readLine(&summary)) << command;
        EXPECT_TRUE(child.readLine(&reason)) << command;
        EXPECT_FALSE(child.readLine(&more)) << command << ": " << more;
        EXPECT_EQ(child.wait(), 1) << command;
        // The watch was asked to last 10 s, so ending within 5 s shows that the closed link ended
        // it and not the duration.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << command;

        EXPECT_EQ(reason, "velkcan: the link to " + peer.address() +
                              " was lost: the bridge closed the connection or a receive failed")
            << command;
        const auto shown = nlohmann::json::parse(summary, nullptr, false);
        ASSERT_FALSE(shown.is_discarded()) << command << ": " << summary;
        if (command == "events") {
            EXPECT_EQ(shown["events"], nlohmann::json::array());
        } else {
            EXPECT_EQ(shown["pdos"], nlohmann::json::array());
            // "seconds" has to be the time really watched; the 10 s asked for would fail here.
            EXPECT_LT(shown["seconds"].get<double>(), 5.0);
        }
    }
}

TEST(Velkcan, CommandsChangeABridgeOfItsOwn) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    // The trailing blank lets a command be appended directly. Each run below is a new process, so
    // a change seen by a later run can only have been kept by this bridge.
    const std::string at = "--bridge " + bridge->options().address + " ";
    EXPECT_EQ(velkcan(at + "sdo write 2 0x2001 0 0xBEEF --type u16").exitCode, 0);
    // CANopen sends the low byte first, so 0xBEEF is held as EF BE; read back as u16 it is 48879.
    EXPECT_EQ(bridge->objectValue(2, 0x2001, 0), (Bytes{0xEF, 0xBE}));
    EXPECT_EQ(json(at + "sdo read 2 0x2001 0 --type u16")["value"], 48879);
    // Decimal unless 0x: a leading zero is no octal mark on the command line.
    EXPECT_EQ(velkcan(at + "sdo write 02 08193 00 0100 --type u16").exitCode, 0);
    // "0100" has to arrive as 100: taken as octal it would be 64, and "08193" would be no number
    // at all, as 8 is not an octal digit.
    EXPECT_EQ(bridge->objectValue(2, 0x2001, 0), (Bytes{100, 0}));
    EXPECT_EQ(velkcan(at + "sdo write 2 0x2007 0 'a label' --type string").exitCode, 0);
    EXPECT_EQ(json(at + "sdo read 2 0x2007 0 --eds " EDS_DIR "/velk_io.eds")["value"], "a label");

    EXPECT_EQ(velkcan(at + "nmt 2 start").exitCode, 0);
    // The array starts with node 1, so element 1 is node 2, the one just started.
    EXPECT_EQ(json(at + "nodes")["nodes"][1]["state"], "operational");
    EXPECT_EQ(velkcan(at + "nmt all stop").exitCode, 0);
    // Node 1 was not named by any earlier command, so its "stopped" shows that "all" reaches more
    // than the node started above.
    EXPECT_EQ(json(at + "nodes")["nodes"][0]["state"], "stopped");

    EXPECT_EQ(velkcan(at + "pdo send 0x201 11:22:33").exitCode, 0);
    const auto sent = bridge->transmitted();
    // The count shows that the SDO and NMT commands before this left nothing in transmitted(), and
    // it guards the index below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cobId, 0x201);
    EXPECT_EQ(sent[0].length, 3);

    EXPECT_EQ(json(at + "config set 3 250")["restarted"], true);
    EXPECT_EQ(bridge->configuration(), std::make_pair(std::uint8_t{3}, std::uint16_t{250}));
    EXPECT_EQ(json(at + "reset")["reset"], true);
    // Only the reset command counts here: "config set" reported a restart just before, yet
    // resets() stands at one.
    EXPECT_EQ(bridge->resets(), 1u);
}

TEST(Velkcan, FailuresAreSaidInWordsWithTheirCode) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    // The address is copied while the bridge runs. Stopping the bridge then leaves a well-formed
    // address where nothing listens, which gives a refused connection.
    const std::string address = bridge->options().address;
    bridge->stop();
    const ToolRun stopped = velkcan("--bridge " + address + " --timeout 1000 info", true);
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_EQ(stopped.output, "velkcan: cannot connect to " + address + ": the connection failed (-1)\n");

    ScriptedPeer silent;  // accepts, never answers
    // The peer accepts, so connecting succeeds and the time-out falls on the first question, the
    // firmware version; this is why the text differs from the one above and ends in -3 and not -1.
    const ToolRun mute = velkcan("--bridge " + silent.address() + " --timeout 1000 info", true);
    EXPECT_EQ(mute.exitCode, 1);
    EXPECT_EQ(mute.output, "velkcan: firmware version: no answer from the bridge within 1000 ms (-3)\n");

    // A null text means that only the exit code is checked, which suits usage errors.
    const std::pair<const char *, const char *> refusals[] = {
        {"--sim sdo read 1 0x6000 0",
         "velkcan: SDO read: the node aborted the transfer with code 0x06020000 (Object does not exist in the object "
         "dictionary)\n"},
        {"--sim sdo write 1 0x2000 0 300 --type u8", "velkcan: '300' does not fit UNSIGNED8 (0..255)\n"},
        {"--sim nmt 1 jump", "velkcan: 'jump' is none of start, stop, preop, reset, reset-comm\n"},
        {"--sim scan", "velkcan: scan broadcasts on the local network; there is nothing to scan with --sim\n"},
        {"--sim sdo read 1 0x1018 9 --eds " EDS_DIR "/velk_io.eds",
         "velkcan: " EDS_DIR "/velk_io.eds has no entry 0x1018/9\n"},
        {"--sim sdo read 0 0x1000 0", "velkcan: node '0' is not a node id 1..127\n"},
        {"--sim sdo write 1 0x2F00 0 " TOOL_DATA_DIR " --type file",
         "velkcan: '" TOOL_DATA_DIR "' is a directory, not a file\n"},
        {"--sim sdo write 1 0x2F00 0 " TOOL_DATA_DIR "/no-such-file --type domain",
         "velkcan: '" TOOL_DATA_DIR "/no-such-file' cannot be read\n"},
        {"--sim info --timeout 0", nullptr},  // outside the option's range: a usage error
        {"--sim fly", nullptr},
    };
    // Inside this loop `words` is the expected text and hides the function of the same name that
    // splits command lines.
    for (const auto &[arguments, words] : refusals) {
        const ToolRun run = velkcan(arguments, true);
        // Any code but 0 will do, so that usage errors may exit with another code than failed
        // commands.
        EXPECT_NE(run.exitCode, 0) << arguments;
        if (words) {
            EXPECT_EQ(run.output, words) << arguments;
        }
    }
}

TEST(Velkcan, EveryEntryOfADataSheetReadsBackAsItLists) {
    auto bridge = benchDriveBridge();
    ASSERT_TRUE(bridge);
    const std::string at = "--bridge " + bridge->options().address + " ";
    // The listing is made from the file alone, without a bridge. It serves as the expectation for
    // what the simulated node, loaded from the same file, answers over SDO.
    auto listed = json("od " BENCH_DRIVE)["entries"];
    int writeOnly = 0;
    for (const auto &entry : listed) {
        // Index and sub-index go out in decimal, which the command line accepts as well as 0x, so
        // 0x2000 is asked for as 8192.
        const std::string target =
            std::to_string(entry["index"].get<int>()) + " " + std::to_string(entry["sub"].get<int>());
        if (entry["access"] == "wo") {
            ++writeOnly;
            // Even with --json the refusal is a line of plain text on standard error, and nothing
            // else is printed.
            const ToolRun refused = velkcan(at + "--json sdo read 5 " + target + " --eds " BENCH_DRIVE, true);
            EXPECT_EQ(refused.exitCode, 1) << target;
            EXPECT_EQ(refused.output,
                      "velkcan: SDO read: the node aborted the transfer with code 0x06010001 (Attempt "
                      "to read a write only object)\n")
                << target;
            continue;
        }
        auto read = json(at + "sdo read 5 " + target + " --eds " BENCH_DRIVE);
        EXPECT_EQ(read["value"], entry["value"]) << target;
        EXPECT_EQ(read["type"], entry["type"]) << target;
        EXPECT_EQ(read["name"], entry["name"]) << target;
    }
    // The fixed counts keep the loop from passing on a listing that is empty or short, and make
    // sure that the write-only branch was taken once. Adding an entry to the data sheet means
    // changing them.
    EXPECT_EQ(listed.size(), 17u);
    EXPECT_EQ(writeOnly, 1);
}

TEST(Velkcan, TheNodeRefusesWritesBeyondLimitsAndAccessInWords) {
    auto bridge = benchDriveBridge();
    ASSERT_TRUE(bridge);
    const std::string at = "--bridge " + bridge->options().address + " ";
    struct Write {
        const char *arguments;
        const char *refusal;      // null: accepted
        nlohmann::json readBack;  // what the entry holds afterwards
    };
    // The order matters, as all rows share one bridge: the refused writes come first and must
    // leave the sheet's values, such as 250 in 0x2000, and the accepted ones follow and change
    // them. Numbers sit just past a limit or right on it: 1001 is refused and 1000 taken for a
    // range of -1000..1000. "--type u8" gets a 2 past the tool's own BOOLEAN check so that the
    // node has to refuse it.
    const Write writes[] = {
        {"0x2000 0 1001", "0x06090031 (Value of parameter written too high)", 250},
        {"0x2000 0 -1001", "0x06090032 (Value of parameter written too low)", 250},
        {"0x2001 0 8.5", "0x06090031 (Value of parameter written too high)", 2.5},
        {"0x2005 0 9", "0x06090032 (Value of parameter written too low)", 50},
        {"0x2002 0 2 --type u8", "0x06090030 (Invalid value for parameter)", true},
        {"0x1000 0 5", "0x06010002 (Attempt to write a read only object)", 131474},
        {"0x1008 0 Other", "0x06010002 (Attempt to write a read only object)", "Bench drive"},
        {"0x2000 0 1000", nullptr, 1000},
        {"0x2000 0 -1000", nullptr, -1000},
        {"0x2001 0 0.5", nullptr, 0.5},
        {"0x2005 0 0x5A", nullptr, 90},
        {"0x2002 0 0", nullptr, false},
    };
    for (const auto &w : writes) {
        const ToolRun run = velkcan(at + "sdo write 5 " + w.arguments + " --eds " BENCH_DRIVE, true);
        if (w.refusal) {
            EXPECT_EQ(run.exitCode, 1) << w.arguments;
            EXPECT_EQ(run.output,
                      std::string("velkcan: SDO write: the node aborted the transfer with code ") + w.refusal + "\n")
                << w.arguments;
        } else {
            EXPECT_EQ(run.exitCode, 0) << w.arguments << ": " << run.output;
        }
        // The first two words of a row are index and sub-index; the value and a --type are
        // dropped, so the entry is read back as the type the data sheet gives it.
        const auto target = words(w.arguments);
        EXPECT_EQ(readBack(at, target[0] + " " + target[1]), w.readBack) << w.arguments;
    }
    // The tool knows a BOOLEAN is 0 or 1 and sends nothing else as one.
    const ToolRun boolean = velkcan(at + "sdo write 5 0x2002 0 2 --eds " BENCH_DRIVE, true);
    EXPECT_EQ(boolean.exitCode, 1);
    EXPECT_EQ(boolean.output, "velkcan: '2' does not fit BOOLEAN (0 or 1)\n");
}

TEST(Velkcan, NamesStandForIndexAndSubIndex) {
    auto bridge = benchDriveBridge();
    ASSERT_TRUE(bridge);
    const std::string at = "--bridge " + bridge->options().address + " ";
    // `shownAs` is the name as the data sheet spells it, with its object in front for a sub-index.
    // It is printed that way even if the user typed other capitals or only the last part, as with
    // Vendor-ID.
    struct Named {
        const char *name;
        int index, sub;
        const char *shownAs;
        nlohmann::json value;
    };
    const Named names[] = {
        {"'Speed limit'", 0x2000, 0, "Speed limit", 250},
        {"'speed LIMIT'", 0x2000, 0, "Speed limit", 250},
        {"'Identity object.Vendor-ID'", 0x1018, 1, "Identity object.Vendor-ID", 1447},
        {"Vendor-ID", 0x1018, 1, "Identity object.Vendor-ID", 1447},
        {"'Consumer heartbeat time2'", 0x1016, 2, "Consumer heartbeat time.Consumer heartbeat time2", 65636},
        {"'Heartbeat of the controller'", 0x1016, 1, "Consumer heartbeat time.Heartbeat of the controller", 0},
        {"'SDO server parameter.Highest sub-index supported'", 0x1200, 0,
         "SDO server parameter.Highest sub-index supported", 2},
    };
    for (const auto &n : names) {
        auto read = json(at + "sdo read 5 " + n.name + " --eds " BENCH_DRIVE);
        EXPECT_EQ(read["index"], n.index) << n.name;
        EXPECT_EQ(read["sub"], n.sub) << n.name;
        EXPECT_EQ(read["name"], n.shownAs) << n.name;
        EXPECT_EQ(read["value"], n.value) << n.name;
    }
    const ToolRun shown = velkcan(at + "sdo read 5 'Speed limit' --eds " BENCH_DRIVE);
    EXPECT_EQ(shown.output, "0x2000/0 Speed limit = 250\n");

    const ToolRun written = velkcan(at + "sdo write 5 'Duty cycle' 60 --eds " BENCH_DRIVE, true);
    EXPECT_EQ(written.exitCode, 0) << written.output;
    EXPECT_EQ(written.output, "0x2005/0 Duty cycle: 1 byte written\n");
    EXPECT_EQ(bridge->objectValue(5, 0x2005, 0), (Bytes{60}));

    // A name must lead to one entry. The rows cover a name that is unknown, one shared by several
    // objects, one that stands for a whole object with sub-indices, and names used without a data
    // sheet to look them up in.
    const std::pair<const char *, const char *> refusals[] = {
        {"sdo read 5 Nope --eds " BENCH_DRIVE, "velkcan: " BENCH_DRIVE " has no entry named 'Nope'\n"},
        {"sdo read 5 'Highest sub-index supported' --eds " BENCH_DRIVE,
         "velkcan: " BENCH_DRIVE " has more than one entry named 'Highest sub-index supported': name it as "
         "Object.Sub\n"},
        {"sdo read 5 'Identity object' --eds " BENCH_DRIVE,
         "velkcan: " BENCH_DRIVE " names an object of sub-indices 'Identity object': name one as Object.Sub, e.g. "
         "'Identity object.Highest sub-index supported'\n"},
        {"sdo write 5 'Identity object.Nope' 1 --eds " BENCH_DRIVE,
         "velkcan: " BENCH_DRIVE " has no entry named 'Identity object.Nope'\n"},
        {"sdo read 5 'Speed limit'", "velkcan: 'Speed limit' is not an index; name entries with --eds FILE\n"},
        {"sdo write 5 'Duty cycle' 70", "velkcan: 'Duty cycle' is not an index; name entries with --eds FILE\n"},
    };
    for (const auto &[arguments, words] : refusals) {
        const ToolRun run = velkcan(at + arguments, true);
        EXPECT_EQ(run.exitCode, 1) << arguments;
        EXPECT_EQ(run.output, words) << arguments;
    }
    // Still the 60 written above: the refused write of 70 did not reach the node.
    EXPECT_EQ(bridge->objectValue(5, 0x2005, 0), (Bytes{60}));
}

TEST(Velkcan, ListsADataSheetAsANodeHoldsIt) {
    // One expected row of the listing. `low` and `high` are JSON values so that null can stand for
    // an entry without that limit.
    struct Listed {
        int index, sub;
        const char *type, *access;
        nlohmann::json value, low, high;  // null: no limit
    };
    // $NODEID is the DCF's node 5 unless --node says otherwise.
    const std::pair<const char *, std::vector<Listed>> listings[] = {
        {"",
         {{0x2000, 0, "i16", "rw", 250, -1000, 1000},
          {0x2001, 0, "f32", "rww", 2.5, 0.5, 8},
          {0x2002, 0, "bool", "rw", true, nullptr, nullptr},
          {0x2003, 0, "u16", "wo", 0, nullptr, nullptr},
          {0x2004, 0, "u32", "ro", 389, nullptr, nullptr},
          {0x2005, 0, "u8", "rwr", 50, 10, 90},
          {0x1008, 0, "string", "const", "Bench drive", nullptr, nullptr},
          {0x1016, 0, "u8", "ro", 2, nullptr, nullptr},
          {0x1016, 2, "u32", "rw", 65636, nullptr, nullptr},
          {0x1200, 1, "u32", "ro", 1541, nullptr, nullptr}}},
        {" --node 7",
         {{0x2004, 0, "u32", "ro", 391, nullptr, nullptr},
          {0x1200, 2, "u32", "ro", 1415, nullptr, nullptr},
          {0x2000, 0, "i16", "rw", 250, -1000, 1000}}},
    };
    // Values that hold $NODEID move with the node: 0x2004 is 0x180 plus the node id, so 389 for
    // node 5 and 391 for node 7, while 0x2000 stays at 250. An empty `node` leaves the choice to
    // the DCF.
    for (const auto &[node, rows] : listings) {
        auto listed = json("od " BENCH_DRIVE + std::string(node));
        EXPECT_EQ(listed["node"], *node ? 7 : 5) << node;
        EXPECT_EQ(listed["dcf"], true);
        for (const auto &row : rows) {
            // Entries are found by index and sub-index, not by position, so the rows need neither
            // the listing's order nor all of its entries.
            const auto found = std::find_if(listed["entries"].begin(), listed["entries"].end(), [&](const auto &e) {
                return e["index"] == row.index && e["sub"] == row.sub;
            });
            ASSERT_NE(found, listed["entries"].end()) << row.index << "/" << row.sub;
            EXPECT_EQ((*found)["type"], row.type) << row.index;
            EXPECT_EQ((*found)["access"], row.access) << row.index;
            EXPECT_EQ((*found)["value"], row.value) << row.index << node;
            // A missing limit has to be left out of the record altogether; a "low" printed as null
            // would fail here.
            EXPECT_EQ(found->contains("low"), !row.low.is_null()) << row.index;
            EXPECT_EQ(found->contains("high"), !row.high.is_null()) << row.index;
            if (!row.low.is_null()) {
                EXPECT_EQ((*found)["low"], row.low) << row.index;
            }
            if (!row.high.is_null()) {
                EXPECT_EQ((*found)["high"], row.high) << row.index;
            }
        }
    }

    const ToolRun text = velkcan("od " BENCH_DRIVE " --node 7");
    EXPECT_EQ(text.exitCode, 0);
    // A line is matched from newline to newline, except for the heading, which has none before it.
    // This fixes the column widths as well as the words.
    for (const char *line :
         {BENCH_DRIVE ", Bench drive, node 7: 17 entries\n",
          "\n0x2000    0  i16       rw      Speed limit = 250  [-1000..1000]\n",
          "\n0x2001    0  f32       rww     Gear ratio = 2.5  [0.5..8]\n",
          "\n0x2003    0  u16       wo      Command word = 0\n", "\n0x2004    0  u32       ro      Node offset = 391\n",
          "\n0x1018    1  u32       ro      Identity object.Vendor-ID = 1447\n"})
        EXPECT_NE(text.output.find(line), std::string::npos) << line;

    const ToolRun noNode = velkcan("od " BENCH_DRIVE " --node 0", true);
    EXPECT_EQ(noNode.exitCode, 1);
    EXPECT_EQ(noNode.output, "velkcan: node '0' is not a node id 1..127\n");
}

TEST(Velkcan, ADataSheetsWarningIsSaidOnceWhereItStands) {
    const std::string warning = "velkcan: warning: " TOOL_DATA_DIR
                                "/bad_drive.eds:21: [2101] DefaultValue '300' does not fit UNSIGNED8 "
                                "(0..255); the entry is left out\n";
    for (const char *arguments : {"od " TOOL_DATA_DIR "/bad_drive.eds", "--json od " TOOL_DATA_DIR "/bad_drive.eds",
                                  "sdo read 5 Nope --eds " TOOL_DATA_DIR "/bad_drive.eds"}) {
        // The exit code is not checked, because two of these commands succeed and the one that
        // looks up Nope fails; the warning is due in all three.
        const ToolRun run = velkcan(arguments, true);
        const auto at = run.output.find(warning);
        ASSERT_NE(at, std::string::npos) << arguments << ": " << run.output;
        // The search goes on behind the first warning, so a second one of whatever wording fails
        // the test.
        EXPECT_EQ(run.output.find("velkcan: warning", at + warning.size()), std::string::npos)
            << arguments << ": " << run.output;
    }
    const auto listed = json("od " TOOL_DATA_DIR "/bad_drive.eds")["entries"];
    // Only the entry with the bad value is dropped; the entries that could be read remain, and the
    // last of them holds 4660, which is 0x1234.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "Good first");
    EXPECT_EQ(listed[1]["value"], 4660);
}

void writeFile(const std::string &path, const std::string &bytes) {
    // Binary mode keeps the bytes as given, with no newline translation, which matters for the
    // UTF-8 and noise cases. An existing file is truncated, so a loop may write the same path
    // again.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // A failed ASSERT leaves this function only; the caller carries on, and its own checks then
    // fail as well.
    ASSERT_TRUE(out) << path;
}

// Names and strings of a data sheet come out of --json as the characters
// they spell; in a name, a byte that is not UTF-8 (a lone continuation, a
// stray 0xFF, a sequence cut short) is U+FFFD, a string value of such bytes
// is shown as its hex bytes, and the rest of the record stands.
TEST(Velkcan, JsonTextIsUtf8AndRepairsWhatIsNot) {
    const TempDir dir;
    // A hex escape in a C++ literal takes in all hex digits that follow it, so the character after
    // one here must not be 0-9 or a-f, or the literal has to be split. In the repaired names EF BF
    // BD is U+FFFD in UTF-8; the cut-off pair E2 82 becomes one such character, not two.
    const struct {
        const char *name;
        std::string spelled;  // as the data sheet holds it
        std::string parsed;   // the name as a JSON parser reads it back
        std::string value;    // the value as a JSON parser reads it back
    } cases[] = {
        {"umlaut", "Gr\xC3\xBCn", "Gr\xC3\xBCn", "Gr\xC3\xBCn"},
        {"euro", "100 \xE2\x82\xAC", "100 \xE2\x82\xAC", "100 \xE2\x82\xAC"},
        {"stray 0xFF", "Gr\xFFn", "Gr\xEF\xBF\xBDn", "47 72 FF 6E"},
        {"lone continuation", "\x80x", "\xEF\xBF\xBDx", "80 78"},
        {"cut short", "end \xE2\x82", "end \xEF\xBF\xBD", "65 6E 64 20 E2 82"},
        {"quote and control", "a\"b\\c\x01", "a\"b\\c\x01", "a\"b\\c\x01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("names.eds");
        // The same bytes serve as name and as default value, so one entry shows both rules: a name
        // is repaired, a value falls back to hex. With 0xFF in it, the name reads "Gr", U+FFFD,
        // "n" and the value "47 72 FF 6E".
        writeFile(path, "[2000]\nParameterName=" + c.spelled +
                            "\nDataType=0x0009\nAccessType=const\nDefaultValue=" + c.spelled + "\n");
        const ToolRun run = velkcan("--json od " + path);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto listed = nlohmann::json::parse(run.output)["entries"];
        ASSERT_EQ(listed.size(), 1u) << run.output;
        EXPECT_EQ(listed[0]["name"], c.parsed);
        EXPECT_EQ(listed[0]["value"], c.value);
    }
}

// Binary noise, the same in every run.
std::string garbage(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (char &c : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which is defined and gives the same bytes on
        // every platform. The top byte is used because the low bits of such a generator repeat
        // after a short period.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// A file that configures nothing fails, in words and before any connection;
// what the reader left out of a file counts with what did not reach the
// node.
TEST(Velkcan, ADcfThatWritesNothingFailsInWords) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    const TempDir dir;
    // 300 does not fit the one byte of type 0x0005 (0..255), so the reader leaves this entry out.
    // It is used alone with another bad value and also beside a good entry.
    const std::string badU8 = "[2000]\nParameterName=Setting U8\nDataType=0x0005\nAccessType=rw\nDefaultValue=300\n";
    const std::string goodU16 =
        "[2001]\nParameterName=Setting U16\nDataType=0x0006\nAccessType=rw\nParameterValue=0x1234\n";
    // `ending` must contain PATH, and only its first occurrence is replaced. The read-only row
    // shows that an entry which cannot be written counts neither as a value nor as left out.
    const struct {
        const char *name;
        std::string bytes;   // the file's; a directory for "dir"
        const char *ending;  // of the output, PATH for the file's path
        std::size_t writes;
    } cases[] = {
        {"out_of_range.dcf",
         badU8 + "[2001]\nParameterName=Setting U16\nDataType=0x0006\nAccessType=rw\n"
                 "ParameterValue=70000\n",
         "0 written, 0 refused, 2 left out\n"
         "velkcan: dcf apply: none of the 2 values of PATH could be read; nothing was written to node 1\n",
         0},
        {"empty.dcf", "",
         "0 written, 0 refused, 0 left out\nvelkcan: dcf apply: PATH has no value to write; nothing was written to "
         "node 1\n",
         0},
        {"nul.dcf", std::string(4096, '\0'),
         "0 written, 0 refused, 0 left out\nvelkcan: dcf apply: PATH has no value to write; nothing was written to "
         "node 1\n",
         0},
        {"garbage.dcf", garbage(1 << 16),
         "0 written, 0 refused, 0 left out\nvelkcan: dcf apply: PATH has no value to write; nothing was written to "
         "node 1\n",
         0},
        {"read_only.dcf", "[1000]\nParameterName=Device type\nDataType=0x0007\nAccessType=ro\nDefaultValue=0x191\n",
         "0 written, 0 refused, 0 left out\nvelkcan: dcf apply: PATH has no value to write; nothing was written to "
         "node 1\n",
         0},
        {"dir", "", "velkcan: PATH is a directory, not a data sheet\n", 0},
        {"half.dcf", badU8 + goodU16,
         "1 written, 0 refused, 1 left out\nvelkcan: dcf apply: 1 of 2 values of PATH did not reach node 1\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        if (std::string(c.name) == "dir")
            std::filesystem::create_directory(path);
        else
            writeFile(path, c.bytes);
        // The bridge is shared by all cases and its list of writes keeps growing, so a case is
        // judged by the difference.
        const std::size_t before = bridge->sdoWrites().size();
        const ToolRun run = velkcan("--bridge " + bridge->options().address + " dcf apply 1 " + path, true);
        // The exit code is 1 even for half.dcf, where one value was written: a partly applied file
        // is a failure too.
        EXPECT_EQ(run.exitCode, 1) << run.output;
        std::string ending = c.ending;
        ending.replace(ending.find("PATH"), 4, path);
        // Without this check the subtraction in the next line would wrap for output shorter than
        // the ending, and substr would throw.
        ASSERT_GE(run.output.size(), ending.size()) << run.output;
        // Only the end is compared, which leaves room for the warnings and progress lines printed
        // before it.
        EXPECT_EQ(run.output.substr(run.output.size() - ending.size()), ending) << run.output;
        EXPECT_EQ(bridge->sdoWrites().size() - before, c.writes);
    }
    // The one write of all the cases, from half.dcf: 0x1234, held with its low byte first.
    EXPECT_EQ(bridge->objectValue(1, 0x2001, 0), (Bytes{0x34, 0x12}));
}

// A million bad lines make a hundred warnings and one that counts the rest,
// on standard error and in the JSON listing alike.
TEST(Velkcan, ADataSheetOfBadLinesSaysAHundredWarnings) {
    const TempDir dir;
    const std::string path = dir.path("bad.eds");
    std::string bytes;
    for (int i = 0; i < 1000000; ++i) bytes += "x\n";
    writeFile(path, bytes);
    const std::string last = path + ": and 999901 more warnings";
    const ToolRun run = velkcan("od " + path, true);
    // Warnings alone do not make the command fail, not even when no line of the file could be
    // used.
    EXPECT_EQ(run.exitCode, 0);
    std::size_t warnings = 0;
    // The search resumes one character behind the last hit, so each warning is counted once.
    for (std::size_t at = run.output.find("velkcan: warning: "); at != std::string::npos;
         at = run.output.find("velkcan: warning: ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 101u);
    EXPECT_NE(run.output.find("velkcan: warning: " + path +
                              ":100: 'x' is neither [section] nor key=value; it is left "
                              "out\nvelkcan: warning: " +
                              last + "\n"),
              std::string::npos)
        << run.output.substr(0, 2000);
    const auto listed = json("od " + path);
    ASSERT_EQ(listed["warnings"].size(), 101u);
    // Index 100 is the last of the 101 warnings. In JSON the text stands without the "velkcan:
    // warning: " that the terminal shows before it.
    EXPECT_EQ(listed["warnings"][100], last);
    EXPECT_EQ(listed["entries"].size(), 0u);
}

TEST(Velkcan, HelpForEverySubcommand) {
    // The empty command asks for the help of the tool itself.
    for (const char *command : {"", "scan", "set-ip", "info", "config", "config set", "reset", "nodes", "nmt",
                                "sdo read", "sdo write", "pdo send", "pdo monitor", "events", "tour"}) {
        // Standard error is not captured, so the help has to come on standard output to be found.
        const ToolRun run = velkcan(std::string(command) + " --help");
        EXPECT_EQ(run.exitCode, 0) << command;
        EXPECT_NE(run.output.find("Usage:"), std::string::npos) << command;
    }
}

TEST(Velkcan, TheTourRunsToItsEnd) {
    const ToolRun run = velkcan("--sim tour", true);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The texts are looked for one by one, so their order is not checked. "done" shows that the
    // tour reached its end, and the others that its steps had something to show.
    for (const char *seen : {"firmware 2.7", "node 3  operational", "serial 0x10000003", "CRC-32", "COB-ID 0x181",
                             "emergency from node 1: error code 0x8130", "node event from node 1", "done"})
        EXPECT_NE(run.output.find(seen), std::string::npos) << seen;
}

}  // namespace
}  // namespace velk::test
