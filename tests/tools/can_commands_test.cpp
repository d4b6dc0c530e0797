// SPDX-License-Identifier: MIT
// velkcan cansend and candump as a user of can-utils runs them, against a
// simulator of the test's own: the frame the bus gets, the lines a dump
// prints and our .log reader reads back, the identifiers a filter has the
// bridge forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_simulator.h"
#include "canopen/trace.h"
#include "support/child_process.h"
#include "support/trace_files.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> velkcanAt(const sim::BridgeSimulator &bridge, const std::string &arguments) {
    std::vector<std::string> command{VELKCAN_PATH, "--bridge", bridge.options().address};
    for (auto &word : words(arguments)) command.push_back(word);
    return command;
}

// velkcan through the shell, `redirections` after it (`2>FILE`, `| head`).
std::vector<std::string> shellAt(const sim::BridgeSimulator &bridge, const std::string &arguments,
                                 const std::string &redirections) {
    std::string line = "exec";
    for (const auto &word : velkcanAt(bridge, arguments)) line += " " + word;
    return {"/bin/sh", "-c", line + " " + redirections};
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::unique_ptr<sim::BridgeSimulator> bridgeProducing(std::vector<sim::PdoProducer> producers) {
    sim::SimulatorOptions options;
    options.producers = std::move(producers);
    return sim::startOnFreeLoopback(options);
}

std::set<std::uint16_t> forwarded(const sim::BridgeSimulator &bridge) {
    const auto ids = bridge.receivePdos();
    return {ids.begin(), ids.end()};
}

// Until the bridge forwards nothing; false after 5 s.
bool waitForNoRegistrations(const sim::BridgeSimulator &bridge) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!bridge.receivePdos().empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const std::regex logLine(R"(\(\d+\.\d{6}\) can0 [0-9A-F]{3}#([0-9A-F]{2}){0,8})");

TEST(CanSend, FramesAsCanUtilsWritesThem) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    const struct {
        const char *frame;
        sim::TransmittedPdo sent;
    } taken[] = {
        {"123#DEADBEEF", {0x123, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}}},
        {"5AA#", {0x5AA, false, 0, {}}},
        {"1F3#11.22.33", {0x1F3, false, 3, {0x11, 0x22, 0x33}}},
        {"7ff#.0a..Bc.", {0x7FF, false, 2, {0x0A, 0xBC}}},
        {"000#0102030405060708", {0x000, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {"123#R", {0x123, true, 0, {}}},
        {"124#r8", {0x124, true, 8, {}}},
        {"125#R3", {0x125, true, 3, {}}},
    };
    for (const auto &t : taken) {
        const ProgramRun run = runToEnd(velkcanAt(*bridge, std::string("cansend ") + t.frame), true);
        EXPECT_EQ(run.exitCode, 0) << t.frame << ": " << run.output;
        EXPECT_EQ(run.output, "") << t.frame;  // as can-utils' cansend: nothing to say
        const auto sent = bridge->transmitted();
        ASSERT_FALSE(sent.empty()) << t.frame;
        EXPECT_EQ(sent.back().cobId, t.sent.cobId) << t.frame;
        EXPECT_EQ(sent.back().remote, t.sent.remote) << t.frame;
        EXPECT_EQ(sent.back().length, t.sent.length) << t.frame;
        EXPECT_EQ(sent.back().data, t.sent.data) << t.frame;
    }
    const ProgramRun json = runToEnd(velkcanAt(*bridge, "--json cansend 1F3#11.22.33"));
    EXPECT_EQ(json.output, R"({"cobId": 499, "data": "11 22 33"})"
                           "\n");

    const std::size_t before = bridge->transmitted().size();
    const std::pair<const char *, const char *> refused[] = {
        {"12345678#11", "'12345678#11' has a 29-bit identifier: the bridge carries 11-bit identifiers only"},
        {"123##1DEAD", "'123##1DEAD' is a CAN FD frame (##): the bridge carries classic CAN frames only"},
        {"123#112233445566778899", "'123#112233445566778899' has more than 8 data bytes: a CAN frame carries 0..8"},
        {"123#123", "'123#123': the data has an odd number of hex digits; a byte is written as two"},
        {"123#1.2", "'123#1.2': '.' in the data is not a hex digit (write bytes as two hex digits, '.' between them)"},
        {"123#11_9",
         "'123#11_9': '_' in the data is not a hex digit (write bytes as two hex digits, '.' between them)"},
        {"800#11", "'800#11': identifier 0x800 is above 0x7FF; the bridge carries 11-bit identifiers only"},
        {"12#11", "'12#11': an 11-bit identifier is written as 3 hex digits (e.g. 07F#11), not 2"},
        {"#11", "'#11' is not a CAN frame: its identifier '' is not hex digits"},
        {"12G#11", "'12G#11' is not a CAN frame: its identifier '12G' is not hex digits"},
        {"123#R9", "'123#R9': a remote frame's length '9' is not 0..8"},
        {"123#R12", "'123#R12': a remote frame's length '12' is not 0..8"},
        {"123", "'123' is not a CAN frame: write ID#DATA (e.g. 123#DEADBEEF) or ID#R"},
        {"123#0000000000000000000000000000000000000000000000000000000000000000",
         "'123#000000000000000000000000000000000000000000000000000000000000…' is longer than any CAN frame"},
    };
    for (const auto &[frame, words] : refused) {
        const ProgramRun run = runToEnd(velkcanAt(*bridge, std::string("cansend ") + frame), true);
        EXPECT_EQ(run.exitCode, 1) << frame;
        EXPECT_EQ(run.output, std::string("velkcan: ") + words + "\n") << frame;
    }
    EXPECT_EQ(bridge->transmitted().size(), before);
}

// Node 2 put in operational sends its TPDO 1 every 100 ms: the uptime
// counter, a ramp and a sine, eight bytes.
TEST(CanDump, PrintsATpdoOfAnOperationalNodeAsOurLogReaderReadsIt) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    ASSERT_EQ(runToEnd(velkcanAt(*bridge, "nmt 2 start")).exitCode, 0);
    const ProgramRun run = runToEnd(velkcanAt(*bridge, "candump 182 -n 3"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, logLine)) << line;
        lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), 3u);
    const canopen::Trace read = canopen::readTrace(canopen::TraceFormat::log, run.output, "dump.log");
    EXPECT_TRUE(read.warnings.empty()) << read.warnings.front().text;
    const auto frames = framesOf(read);
    ASSERT_EQ(frames.size(), 3u);
    std::uint32_t lastUptime = 0;
    for (const auto &f : frames) {
        EXPECT_EQ(f.id, 0x182u);
        EXPECT_FALSE(f.extended || f.remote);
        EXPECT_EQ(f.length, 8);
        const std::uint32_t uptime = f.data[0] | f.data[1] << 8 | f.data[2] << 16 | std::uint32_t{f.data[3]} << 24;
        EXPECT_GT(uptime, lastUptime);
        lastUptime = uptime;
    }
    // Wall-clock instants, a frame's line at its arrival.
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(read.start + frames.back().time, now);
    EXPECT_GT(read.start, now - 60'000'000);
    EXPECT_GE(frames[2].time - frames[0].time, 100'000);  // the event timer's 100 ms, twice, less the jitter
    EXPECT_TRUE(waitForNoRegistrations(*bridge));
}

// What the bridge is told to forward while the dump runs, and that it is
// told to forward nothing once Ctrl-C ends it.
TEST(CanDump, FiltersAreExpandedOverEveryIdentifier) {
    // No nodes, so no heartbeat arrives while 2,048 ids are registered.
    sim::SimulatorOptions quiet;
    quiet.nodes.clear();
    auto bridge = sim::startOnFreeLoopback(quiet);
    ASSERT_TRUE(bridge);
    auto range = [](std::uint16_t from, std::uint16_t to) {
        std::set<std::uint16_t> ids;
        for (unsigned id = from; id <= to; ++id) ids.insert(static_cast<std::uint16_t>(id));
        return ids;
    };
    std::set<std::uint16_t> allBut181 = range(0, 0x7FF);
    allBut181.erase(0x181);
    const std::pair<const char *, std::set<std::uint16_t>> cases[] = {
        {"", range(0, 0x7FF)},
        {"181", {0x181}},
        {"0x181 0181", {0x181}},
        {"181:7FF", {0x181}},
        {"180:780", range(0x180, 0x1FF)},
        {"181~7FF", allBut181},
        {"181,281 7FF", {0x181, 0x281, 0x7FF}},
        {"100:700 180:780", range(0x100, 0x1FF)},
        {"000:07F",
         {0x000, 0x080, 0x100, 0x180, 0x200, 0x280, 0x300, 0x380, 0x400, 0x480, 0x500, 0x580, 0x600, 0x680, 0x700,
          0x780}},
        {"5:0", range(0, 0x7FF)},
    };
    for (const auto &[filters, ids] : cases) {
        ChildProcess child(velkcanAt(*bridge, std::string("candump ") + filters), true);
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(waitForRegistrations(*bridge, ids.size())) << filters;
        std::this_thread::sleep_for(50ms);  // for any registration beyond those asked for
        EXPECT_EQ(forwarded(*bridge), ids) << filters;
        child.interrupt();
        const std::string output = child.readAll();
        EXPECT_EQ(child.wait(), 0) << filters << ": " << output;
        EXPECT_EQ(output, "") << filters;
        EXPECT_TRUE(waitForNoRegistrations(*bridge)) << filters;
    }

    const std::pair<const char *, const char *> refused[] = {
        {"0~0", "the filters '0~0' match no identifier"},
        {"181 800", "filter '800': identifier 0x800 is above 0x7FF; the bridge carries 11-bit identifiers only"},
        {"181:C00007FF",
         "filter '181:C00007FF': mask 0xC00007FF is above 0x7FF; the bridge carries 11-bit identifiers only, and "
         "no flags"},
        {"181:", "filter '181:': its mask '' is not hex"},
        {"181,", "filter '' is none of ID, ID:MASK and ID~MASK in hex (e.g. 181 or 180:780)"},
        {"can0", "filter 'can0' is none of ID, ID:MASK and ID~MASK in hex (e.g. 181 or 180:780)"},
        {"#FFFFFFFF", "filter '#FFFFFFFF' is none of ID, ID:MASK and ID~MASK in hex (e.g. 181 or 180:780)"},
        {"--json", "candump prints candump -L lines, not JSON; for JSON use pdo monitor --json, or record a .csv"},
    };
    for (const auto &[filters, words] : refused) {
        const ProgramRun run = runToEnd(velkcanAt(*bridge, std::string("candump ") + filters), true);
        EXPECT_EQ(run.exitCode, 1) << filters;
        EXPECT_EQ(run.output, std::string("velkcan: ") + words + "\n") << filters;
    }
    EXPECT_TRUE(forwarded(*bridge).empty());
}

// Frames from --pdo producers and an emergency, as they came, in order;
// identifiers the bridge forwards for others are not printed.
TEST(CanDump, PrintsWhatItsFiltersMatchOnly) {
    auto bridge = bridgeProducing({{0x181, 8, sim::PdoProducer::Content::counter, {}, 0},
                                   {0x281, 3, sim::PdoProducer::Content::fixed, {0x0A, 0x0B, 0x0C}, 0},
                                   {0x381, 2, sim::PdoProducer::Content::fixed, {0x01, 0x02}, 0}});
    ASSERT_TRUE(bridge);
    // Registered before, by another command: still not in the dump.
    ASSERT_EQ(runToEnd(velkcanAt(*bridge, "pdo register 0x381")).exitCode, 0);
    ChildProcess child(velkcanAt(*bridge, "candump 100:700 080:780 --channel bench -n 5"));
    ASSERT_TRUE(waitForRegistrations(*bridge, 1 + 256 + 128));
    EXPECT_TRUE(bridge->burst(0x381, 2));
    EXPECT_TRUE(bridge->burst(0x181, 2));
    EXPECT_TRUE(bridge->burst(0x281, 2));  // not matched, not registered
    EXPECT_TRUE(bridge->raiseEmergency(5, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    EXPECT_TRUE(bridge->burst(0x181, 5));  // two of them past the count
    std::vector<std::string> lines;
    for (std::string line; child.readLine(&line);) lines.push_back(line.substr(line.find(')') + 1));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{" bench 181#00000000FFFFFFFF", " bench 181#00000001FFFFFFFE",
                                               " bench 085#3081110102030405", " bench 181#00000002FFFFFFFD",
                                               " bench 181#00000003FFFFFFFC"}));
    EXPECT_TRUE(waitForNoRegistrations(*bridge));
}

// The link's silence and return, its loss and return, are said on
// standard error and never among the frames on standard output: a dump
// outlives a bridge that restarts.
TEST(CanDump, SaysTheLinkOnStandardErrorAndOutlivesARestart) {
    const sim::PdoProducer producer{0x181, 2, sim::PdoProducer::Content::fixed, {0xAB, 0xCD}, 0};
    auto bridge = bridgeProducing({producer});
    ASSERT_TRUE(bridge);
    const std::string address = bridge->options().address;
    const TempDir dir;
    const std::string errors = dir.path("errors.txt");
    ChildProcess child(shellAt(*bridge, "--timeout 1000 candump 181", "2>" + errors));
    ASSERT_TRUE(waitForRegistrations(*bridge, 1));
    const std::string notes[] = {
        "velkcan: candump: nothing has come from the bridge for 1000 ms; still listening\n",
        "velkcan: candump: the bridge is heard from again\n",
        "velkcan: candump: the link to " + address + " was lost; connecting again every second\n",
        "velkcan: candump: the link to " + address + " is back; 1 identifier registered again\n",
        "velkcan: the link to " + address + " was lost: the bridge closed the connection or a receive failed\n",
    };
    // Each note after the one before it; a busy machine may let the link
    // fall silent once more in between.
    std::size_t at = 0;
    auto waitForNote = [&](const std::string &note) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::size_t found = fileText(errors).find(note, at);
            if (found != std::string::npos) {
                at = found + note.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
    };
    std::string line;
    auto nextFrame = [&] {
        EXPECT_TRUE(child.readLine(&line));
        return line.substr(line.find(')') + 1);
    };
    EXPECT_TRUE(waitForNote(notes[0]));
    EXPECT_TRUE(bridge->burst(0x181, 1));
    EXPECT_EQ(nextFrame(), " can0 181#ABCD");
    EXPECT_TRUE(waitForNote(notes[1]));

    bridge->stop();
    EXPECT_TRUE(waitForNote(notes[2]));
    sim::SimulatorOptions options;
    options.address = address;
    options.producers.push_back(producer);
    sim::BridgeSimulator again(options);
    std::string error;
    ASSERT_TRUE(again.start(&error)) << error;
    ASSERT_TRUE(waitForRegistrations(again, 1));
    EXPECT_TRUE(waitForNote(notes[3]));
    EXPECT_TRUE(again.burst(0x181, 1));
    EXPECT_EQ(nextFrame(), " can0 181#ABCD");

    // Lost again and ended meanwhile: the bridge could not be told to
    // forward nothing, and the status says so.
    again.stop();
    EXPECT_TRUE(waitForNote(notes[2]));
    child.interrupt();
    EXPECT_FALSE(child.readLine(&line)) << line;
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(waitForNote(notes[4]));
    EXPECT_EQ(at, fileText(errors).size()) << fileText(errors);
}

// A reader that falls behind loses frames, and is told how many: what it
// reads and what was lost are all that came.
TEST(CanDump, CountsTheFramesASlowReaderLost) {
    auto bridge = bridgeProducing({{0x181, 8, sim::PdoProducer::Content::counter, {}, 0}});
    ASSERT_TRUE(bridge);
    const TempDir dir;
    const std::string errors = dir.path("errors.txt");
    ChildProcess child(shellAt(*bridge, "candump 181 --buffer 10", "2>" + errors));
    ASSERT_TRUE(waitForRegistrations(*bridge, 1));
    // Far more lines than a pipe holds, read by no one until the end.
    constexpr std::uint64_t sent = 20000;
    ASSERT_TRUE(bridge->burst(0x181, sent));
    // For the tool to take them all in: a few milliseconds' work on loopback.
    std::this_thread::sleep_for(2s);
    child.interrupt();
    std::uint64_t read = 0;
    std::uint32_t last = 0;
    for (std::string line; child.readLine(&line); ++read) {
        ASSERT_TRUE(std::regex_match(line, logLine)) << line;
        const auto counter = static_cast<std::uint32_t>(std::stoul(line.substr(line.find('#') + 1, 8), nullptr, 16));
        if (read > 0) {
            EXPECT_GT(counter, last) << line;  // gaps, never a frame twice or out of order
        }
        last = counter;
    }
    EXPECT_EQ(child.wait(), 0);
    std::istringstream notes(fileText(errors));
    std::string note, final;
    while (std::getline(notes, note)) final = note;
    std::smatch lost;
    ASSERT_TRUE(std::regex_match(
        final, lost, std::regex(R"(velkcan: candump: (\d+) frames lost so far: standard output did not keep up)")))
        << final;
    EXPECT_GT(std::stoull(lost[1]), 0u);
    EXPECT_EQ(read + std::stoull(lost[1]), sent);
}

// A reader that goes away ends the dump in order: the bridge forwards
// nothing after it, and nothing is said. A write that fails otherwise is
// said in words.
TEST(CanDump, EndsInOrderWhenItsOutputEnds) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    ASSERT_EQ(runToEnd(velkcanAt(*bridge, "nmt 1 start")).exitCode, 0);
    const TempDir dir;
    const std::string errors = dir.path("errors.txt");
    const ProgramRun head = runToEnd(shellAt(*bridge, "candump", "2>" + errors + " | head -n 2"));
    EXPECT_EQ(head.exitCode, 0);
    EXPECT_EQ(fileText(errors), "");
    std::istringstream lines(head.output);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, logLine)) << line;
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(waitForNoRegistrations(*bridge));

    const ProgramRun full = runToEnd(shellAt(*bridge, "candump", "2>&1 >/dev/full"));
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.output, "velkcan: cannot write standard output: No space left on device; 0 frames written before\n");
    EXPECT_TRUE(waitForNoRegistrations(*bridge));
}

}  // namespace
}  // namespace velk::test
