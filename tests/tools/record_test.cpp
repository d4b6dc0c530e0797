// SPDX-License-Identifier: MIT
// velkcan record against a simulator of the test's own, its files read back
// by our readers and by tools nobody here wrote: python-can, can-utils and
// tshark (Debian packages; scripts/deps.sh installs them). A test whose
// tool is missing skips and says which.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <tuple>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge_simulator.h"
#include "canopen/trace.h"
#include "support/child_process.h"
#include "support/trace_files.h"

namespace velk::test {
namespace {

using canopen::TraceComment;
using canopen::TraceFormat;
using canopen::TraceFrame;

// What the burst puts on the bus, in order: 20 counter frames of 0x181,
// 5 fixed ones of 0x281, an emergency of node 5, then node 5's event.
std::vector<TraceFrame> burstFrames() {
    std::vector<TraceFrame> frames;
    for (std::uint32_t n = 0; n < 20; ++n) {
        TraceFrame f;
        f.id = 0x181;
        f.length = 8;
        // The counter stands big-endian in bytes 0 to 3 and its complement in bytes 4 to 7: n = 5
        // gives 00 00 00 05 FF FF FF FA. This has to match what the simulator's counter producer
        // sends.
        for (int i = 0; i < 4; ++i) {
            f.data[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
            f.data[4 + i] = static_cast<std::uint8_t>(~f.data[i]);
        }
        frames.push_back(f);
    }
    for (int n = 0; n < 5; ++n) {
        TraceFrame f;
        f.id = 0x281;
        f.length = 3;
        f.data = {0x0A, 0x0B, 0x0C};
        frames.push_back(f);
    }
    // An emergency's COB-ID is 0x80 plus the node id, so 0x85 for node 5.
    TraceFrame emergency;
    emergency.id = 0x85;
    emergency.length = 8;
    emergency.data = {0x30, 0x81, 0x11, 1, 2, 3, 4, 5};  // 0x8130 little-endian, register, manufacturer bytes
    frames.push_back(emergency);
    // These are 26 frames with their times left unset, so a recording is compared after
    // timeless(). The node event is no CAN frame and is therefore not among them.
    return frames;
}

// Records the burst to `path` from a bridge of the test's own.
nlohmann::json recordBurst(const std::string &path) {
    sim::SimulatorOptions options;
    options.producers.push_back({0x181, 8, sim::PdoProducer::Content::counter, {}, 0});
    options.producers.push_back({0x281, 3, sim::PdoProducer::Content::fixed, {0x0A, 0x0B, 0x0C}, 0});
    auto bridge = sim::startOnFreeLoopback(options);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence the failure added by hand.
    if (!bridge) {
        ADD_FAILURE() << "no simulator";
        return {};
    }
    ChildProcess child({VELKCAN_PATH, "--json", "--bridge", bridge->options().address, "record", path, "0x181", "0x281",
                        "--duration", "1"});
    // Both COB-IDs must be registered before the bursts, or the bridge would send frames that the
    // recorder has not asked for yet and the file would lack them.
    EXPECT_TRUE(waitForRegistrations(*bridge, 2));
    // After a pause, so that the frames have times of their own in the
    // recording and a replay can take its time to register.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(bridge->burst(0x181, 20));
    EXPECT_TRUE(bridge->burst(0x281, 5));
    // 0x85 is not among the COB-IDs registered above: this emergency reaches the recorder as an
    // event and must still become a frame in the file.
    EXPECT_TRUE(bridge->raiseEmergency(5, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    EXPECT_TRUE(bridge->raiseNodeEvent(5));
    // The output is read to its end before the wait, so the child cannot block on a full pipe
    // while the test waits for it to exit.
    const std::string output = child.readAll();
    EXPECT_EQ(child.wait(), 0) << output;
    const auto shown = nlohmann::json::parse(output, nullptr, false);
    EXPECT_FALSE(shown.is_discarded()) << output;
    return shown;
}

class RecordFormats : public testing::TestWithParam<TraceFormat> {};

// The suffix without its dot names each instance, as in
// Record/RecordFormats.TheBurstIsInTheFileInOrder/log; gtest does not accept a dot in such a name.
INSTANTIATE_TEST_SUITE_P(Record, RecordFormats,
                         testing::Values(TraceFormat::log, TraceFormat::asc, TraceFormat::trc, TraceFormat::csv,
                                         TraceFormat::pcapng),
                         [](const auto &param) { return std::string(canopen::traceSuffix(param.param) + 1); });

TEST_P(RecordFormats, TheBurstIsInTheFileInOrder) {
    const TempDir dir;
    const std::string path = dir.path("burst") + canopen::traceSuffix(GetParam());
    // Taken before the simulator and the recorder start, so it is a lower bound for the start time
    // read from the file.
    const auto before = std::chrono::system_clock::now();
    const auto shown = recordBurst(path);
    EXPECT_EQ(shown.value("frames", 0), 26);
    const canopen::Trace read = readTraceFile(path);
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(read.warnings.empty()) << read.warnings.front().text;
    EXPECT_EQ(timeless(framesOf(read)), burstFrames());
    std::vector<std::string> comments;
    std::int64_t last = 0;
    // Frames and comments share one list in file order. Each item's time may equal the one before
    // it but not be smaller, whichever kind it is.
    for (const auto &item : read.items) {
        const std::int64_t time = std::visit([](const auto &i) { return i.time; }, item);
        EXPECT_GE(time, last);
        last = time;
        if (const auto *c = std::get_if<TraceComment>(&item)) comments.push_back(c->text);
    }
    // Not every format has a place for comments, so the writer of this format is asked. Where it
    // keeps them, the node event must be the one comment in the file.
    if (canopen::TraceWriter(GetParam(), 0).keepsComments()) {
        EXPECT_EQ(comments, std::vector<std::string>{"node event from node 5"});
    }
    // The start is the wall clock's.
    const std::int64_t beforeMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
    // The start may lie up to 1 ms below the earlier clock reading, and must come less than 10 s
    // after it.
    EXPECT_GE(read.start, beforeMicros - 1000);
    EXPECT_LT(read.start, beforeMicros + 10000000);
}

bool commandExists(const std::string &name) {
    // "command -v" is a shell built-in that succeeds when the name can be run; its output is
    // dropped to keep the test log readable.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string outputOf(const std::vector<std::string> &command) {
    ChildProcess child(command);
    std::string output = child.readAll();
    const int status = child.wait();
    // A failure here is not fatal: the caller still gets the output and goes on to its own checks.
    EXPECT_EQ(status, 0) << command[0] << ": " << output;
    return output;
}

// Times from the first frame's: readers elsewhere count from other starts.
std::vector<std::int64_t> offsets(const std::vector<std::int64_t> &times) {
    std::vector<std::int64_t> from;
    // front() is read inside the loop only, so an empty list gives an empty list. Times 100, 150
    // and 170 give 0, 50 and 70.
    for (auto t : times) from.push_back(t - times.front());
    return from;
}

// A fixture of its own, so that these tests can have their own list of formats: .pcapng is not in
// it and is checked with tshark instead.
class PythonCanReads : public RecordFormats {};

INSTANTIATE_TEST_SUITE_P(Record, PythonCanReads,
                         testing::Values(TraceFormat::log, TraceFormat::asc, TraceFormat::trc, TraceFormat::csv),
                         [](const auto &param) { return std::string(canopen::traceSuffix(param.param) + 1); });

// python-can's LogReader (Debian's python3-can, under Debian's Python).
TEST_P(PythonCanReads, EveryFrameWithItsTime) {
    if (std::system("/usr/bin/python3 -c 'import can' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python-can is missing: apt-get install python3-can";
    const TempDir dir;
    const std::string path = dir.path("burst") + canopen::traceSuffix(GetParam());
    // The summary is not needed here; the checks inside recordBurst still count towards this test.
    recordBurst(path);
    const auto ours = framesOf(readTraceFile(path));
    std::vector<TraceFrame> theirs;
    std::vector<std::int64_t> theirTimes, ourTimes;
    // The script prints one JSON object per line for each message, with the fields read below.
    std::istringstream lines(outputOf({"/usr/bin/python3", PYTHON_CAN_DUMP, path}));
    for (std::string line; std::getline(lines, line);) {
        const auto m = nlohmann::json::parse(line);
        TraceFrame f;
        f.id = m["id"];
        f.extended = m["extended"];
        f.remote = m["remote"];
        f.length = m["dlc"];
        std::vector<std::uint8_t> data;
        // Two hex digits make a byte: "0A0B0C" is read at 0, 2 and 4. An empty string gives no
        // bytes, since i + 1 is compared instead of subtracting from an unsigned size.
        for (std::size_t i = 0; i + 1 < m["data"].get<std::string>().size(); i += 2)
            data.push_back(
                static_cast<std::uint8_t>(std::stoi(m["data"].get<std::string>().substr(i, 2), nullptr, 16)));
        std::copy(data.begin(), data.end(), f.data.begin());
        EXPECT_TRUE(m["rx"].get<bool>());
        theirs.push_back(f);
        // Seconds to whole microseconds, with 0.5 added so that the cast rounds instead of cutting
        // off. A double holding today's epoch seconds has steps of about a quarter of a
        // microsecond, so the result can be slightly off.
        theirTimes.push_back(static_cast<std::int64_t>(m["timestamp"].get<double>() * 1e6 + 0.5));
    }
    EXPECT_EQ(theirs, burstFrames());
    for (const auto &f : ours) ourTimes.push_back(f.time);
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(theirTimes.size(), ourTimes.size());
    const auto theirOffsets = offsets(theirTimes), ourOffsets = offsets(ourTimes);
    for (std::size_t i = 0; i < ourOffsets.size(); ++i)
        EXPECT_LE(std::llabs(theirOffsets[i] - ourOffsets[i]), 2) << "frame " << i;  // a double's rounding
}

// can-utils converts our .log into an .asc and our .asc into a .log; what
// its files hold is what ours hold.
TEST(CanUtils, AgreeWithOurLogAndAsc) {
    // Both tools are required, as the loop below runs each of them once.
    if (!commandExists("log2asc") || !commandExists("asc2log"))
        GTEST_SKIP() << "can-utils' log2asc and asc2log are missing: apt-get install can-utils";
    const TempDir dir;
    for (const auto &[ours, theirs, command] :
         {std::tuple{"burst.log", "converted.asc", "log2asc"}, std::tuple{"burst.asc", "converted.log", "asc2log"}}) {
        // Every pass records a new burst with times of its own, so the converted file is compared
        // with the very file it was made from and not with the other pass's.
        recordBurst(dir.path(ours));
        std::vector<std::string> arguments{command, "-I", dir.path(ours), "-O", dir.path(theirs)};
        // log2asc wants the interfaces to convert listed after its options; asc2log does not take
        // them.
        if (std::string(command) == "log2asc") arguments.push_back("can0");
        outputOf(arguments);
        const auto original = framesOf(readTraceFile(dir.path(ours)));
        const canopen::Trace converted = readTraceFile(dir.path(theirs));
        EXPECT_TRUE(converted.warnings.empty()) << converted.warnings.front().text;
        const auto back = framesOf(converted);
        EXPECT_EQ(timeless(back), burstFrames()) << command;
        ASSERT_EQ(back.size(), original.size()) << command;
        // The differences from the first frame must be equal to the microsecond; there is no
        // tolerance here, as both files are read by the same reader.
        for (std::size_t i = 0; i < back.size(); ++i)
            EXPECT_EQ(back[i].time - back[0].time, original[i].time - original[0].time) << command << " frame " << i;
    }
}

// Wireshark's tshark lists every frame of the .pcapng as a CAN frame.
TEST(Tshark, ListsEveryFrameOfThePcapng) {
    if (!commandExists("tshark")) GTEST_SKIP() << "tshark is missing: apt-get install tshark";
    const TempDir dir;
    const std::string path = dir.path("burst.pcapng");
    recordBurst(path);
    // tshark prints one line per frame with the fields in the order of the -e options. The indexes
    // 0 to 5 below depend on that order.
    std::istringstream lines(
        outputOf({"tshark", "-r", path, "-T", "fields", "-E", "separator=,", "-e", "can.id", "-e", "can.flags.xtd",
                  "-e", "can.flags.rtr", "-e", "can.len", "-e", "data.data", "-e", "frame.time_epoch"}));
    std::vector<TraceFrame> listed;
    std::vector<std::int64_t> times;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        // A frame without data would leave an empty field in the middle, which getline keeps. It
        // would drop an empty field at the end of the line, but the last one here is the time.
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        ASSERT_EQ(fields.size(), 6u) << line;
        TraceFrame f;
        // The id is read as a decimal number: 0x181 has to come as 385.
        f.id = static_cast<std::uint32_t>(std::stoul(fields[0]));
        f.extended = fields[1] == "1";
        f.remote = fields[2] == "1";
        f.length = static_cast<std::uint8_t>(std::stoul(fields[3]));
        for (std::size_t i = 0; i + 1 < fields[4].size(); i += 2)
            f.data[i / 2] = static_cast<std::uint8_t>(std::stoi(fields[4].substr(i, 2), nullptr, 16));
        listed.push_back(f);
        times.push_back(static_cast<std::int64_t>(std::stod(fields[5]) * 1e6 + 0.5));
    }
    EXPECT_EQ(listed, burstFrames());
    const auto ours = framesOf(readTraceFile(path));
    // Frame times in a trace count from its start, while tshark gives microseconds since the epoch
    // once converted. Adding the start makes the two comparable, so this checks the absolute time
    // and not only the distances.
    const std::int64_t start = readTraceFile(path).start;
    ASSERT_EQ(times.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_LE(std::llabs(times[i] - (ours[i].time + start)), 2) << "frame " << i;
}

// A full disk ends the recording at once, in words, with status 1; the
// duration is not sat out.
TEST(Record, AWriteFailureEndsItInWords) {
    const TempDir dir;
    for (const char *name : {"full.log", "full.asc", "full.pcapng"}) {
        const std::string path = dir.path(name);
        // Every write to /dev/full fails with "No space left on device". The link gives it a name
        // with the suffix by which velkcan chooses the format.
        ASSERT_EQ(symlink("/dev/full", path.c_str()), 0) << path;
        const auto began = std::chrono::steady_clock::now();
        ChildProcess child({VELKCAN_PATH, "--sim", "record", path, "--duration", "20"}, true);
        const std::string output = child.readAll();
        EXPECT_EQ(child.wait(), 1) << name;
        // Half of the 20 s asked for: a recorder that noticed the error but sat out its duration
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << name;
        EXPECT_EQ(output, "velkcan: cannot write " + path +
                              ": No space left on device; the recording ends here, 0 frames written before\n");
    }
}

// Ctrl-C ends it as the duration does: the file is whole, footer and all.
TEST(Record, CtrlCClosesTheFileWhole) {
    const TempDir dir;
    const std::string path = dir.path("stopped.asc");
    // No --duration is given, so the interrupt below is what ends this recording.
    ChildProcess child({VELKCAN_PATH, "--sim", "record", path});
    // Time for the recorder to start and to collect the simulated traffic; the last check wants
    // more than 10 frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    child.interrupt();
    std::string line;
    EXPECT_TRUE(child.readLine(&line));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(line.starts_with("recorded ")) << line;
    // Opened as binary so that the line ends are compared as they stand in the file.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with("End TriggerBlock\n")) << text;
    const canopen::Trace read = readTraceFile(path);
    EXPECT_TRUE(read.warnings.empty());
    EXPECT_GT(framesOf(read).size(), 10u);
}

// The bridge hands an emergency on as an event and, its COB-ID
// registered, as a PDO: one frame in the recording all the same.
TEST(Record, AnEmergencyIsOneFrameThoughItsCobIdIsRegistered) {
    sim::SimulatorOptions options;
    // A frame of another length on an emergency's COB-ID is no emergency:
    // it is written as it came.
    options.producers.push_back({0x87, 2, sim::PdoProducer::Content::fixed, {0xAA, 0xBB}, 0});
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    const TempDir dir;
    const std::string path = dir.path("emergency.log");
    ChildProcess child({VELKCAN_PATH, "--bridge", bridge->options().address, "record", path, "0x85", "0x86", "0x87"});
    // All three COB-IDs have to be registered before anything is raised; with 0x85 and 0x86 among
    // them, the bridge hands each emergency on twice.
    ASSERT_TRUE(waitForRegistrations(*bridge, 3));
    EXPECT_TRUE(bridge->raiseEmergency(5, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    EXPECT_TRUE(bridge->raiseEmergency(6, 0x1000, 0x01, {0, 0, 0, 0, 0}));
    EXPECT_TRUE(bridge->burst(0x87, 1));
    // The last frame written: all that came before it was handled.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The file is read again and again while the recorder still writes it, so frames must reach
    // the disk before the recording ends. At the deadline the loop just stops, and the comparison
    // at the end shows what is missing.
    while (framesOf(readTraceFile(path)).size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The file is compared only after the recorder has ended, so a second copy of an emergency
    // written late would still show up as a fourth frame.
    child.interrupt();
    child.readAll();
    EXPECT_EQ(child.wait(), 0);
    std::vector<TraceFrame> expected(3);
    expected[0].id = 0x85;
    expected[0].length = 8;
    expected[0].data = {0x30, 0x81, 0x11, 1, 2, 3, 4, 5};
    expected[1].id = 0x86;
    expected[1].length = 8;
    // Error code 0x1000 is little-endian as 00 10, followed by the error register 01 and five
    // manufacturer bytes.
    expected[1].data = {0x00, 0x10, 0x01, 0, 0, 0, 0, 0};
    expected[2].id = 0x87;
    expected[2].length = 2;
    expected[2].data = {0xAA, 0xBB};
    EXPECT_EQ(timeless(framesOf(readTraceFile(path))), expected);
}

TEST(Record, RefusesWhatItCannotWrite) {
    const TempDir dir;
    const struct {
        // The whole output is compared, not a part of it: each refusal is this one line and
        // nothing else. The second path has the right suffix but lies in a directory that does not
        // exist, and velkcan does not create it.
        std::string path, words;
    } cases[] = {
        {dir.path("run.blf"), "velkcan: " + dir.path("run.blf") +
                                  ": velkcan record writes .log, .asc, .trc, .csv or .pcapng, chosen by the suffix\n"},
        {dir.path("none/run.log"),
         "velkcan: cannot open " + dir.path("none/run.log") + ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        ChildProcess child({VELKCAN_PATH, "--sim", "record", c.path, "--duration", "1"}, true);
        EXPECT_EQ(child.readAll(), c.words);
        EXPECT_EQ(child.wait(), 1);
    }
}

// The node's TPDO mappings read first: each row of the .csv also holds the
// values its PDO maps, decoded from the very bytes of its data column.
TEST(Record, CsvWithADataSheetHasAColumnPerMappedValue) {
    auto bridge = sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    const std::string address = bridge->options().address;
    // The node sends TPDOs only when operational. This command is waited for, so that the node is
    // started before the recording begins.
    ChildProcess start({VELKCAN_PATH, "--bridge", address, "nmt", "1", "start"});
    start.readAll();
    ASSERT_EQ(start.wait(), 0);
    const TempDir dir;
    const std::string path = dir.path("mapped.csv");
    ChildProcess child({VELKCAN_PATH, "--bridge", address, "record", path, "--eds", EDS_DIR "/velk_io.eds", "--node",
                        "1", "--duration", "1"});
    const std::string output = child.readAll();
    ASSERT_EQ(child.wait(), 0) << output;

    std::ifstream in(path);
    std::string header;
    std::getline(in, header);
    // Seven frame columns, then one per mapped value: three from TPDO 1 and two from TPDO 2,
    // twelve in all.
    EXPECT_EQ(header,
              "timestamp,arbitration_id,extended,remote,error,dlc,data,Uptime counter,"
              "Read analogue input 16-bit.Ramp,Read analogue input 16-bit.Sine,Setting U16,Offset I32");
    // The frame columns alone, as python-can reads them, to get the bytes.
    std::string frameColumns = "timestamp,arbitration_id,extended,remote,error,dlc,data\n";
    std::vector<std::vector<std::string>> extra;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
        // getline gives no field after a trailing comma: "a,b," yields a and b. The rows of TPDO 1
        // end in an empty column, so that last field is added here to reach twelve.
        if (line.back() == ',') fields.push_back("");
        ASSERT_EQ(fields.size(), 12u) << line;
        frameColumns += fields[0];
        for (int i = 1; i < 7; ++i) frameColumns += "," + fields[i];
        frameColumns += "\n";
        // The value columns are kept apart, row by row, so that extra[i] belongs to the frame read
        // from row i.
        extra.emplace_back(fields.begin() + 7, fields.end());
    }
    const auto trace = canopen::readTrace(TraceFormat::csv, frameColumns, "mapped.csv");
    ASSERT_GE(trace.items.size(), 5u) << "the event timer sends TPDO 1 every 100 ms";
    // Rows and frames are paired by position below; one row skipped by the reader would shift all
    // later pairs.
    ASSERT_EQ(trace.items.size(), extra.size());
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const auto &frame = std::get<TraceFrame>(trace.items[i]);
        ASSERT_EQ(frame.id, 0x181u);
        // Builds a little-endian number from the highest byte down: at 4 with 2 bytes, data 34 12
        // becomes 0x12 << 8 | 0x34 = 0x1234.
        const auto le = [&](int at, int bytes) {
            std::uint32_t v = 0;
            for (int b = bytes - 1; b >= 0; --b) v = v << 8 | frame.data[at + b];
            return v;
        };
        EXPECT_EQ(extra[i][0], std::to_string(le(0, 4)));
        // The analogue values are signed 16-bit numbers: FE FF is 0xFFFE, which the cast turns
        // into -2 as the column shows it, not 65534.
        EXPECT_EQ(extra[i][1], std::to_string(static_cast<std::int16_t>(le(4, 2))));
        EXPECT_EQ(extra[i][2], std::to_string(static_cast<std::int16_t>(le(6, 2))));
        // TPDO 2's columns stay empty in TPDO 1's rows.
        EXPECT_EQ(extra[i][3], "");
        EXPECT_EQ(extra[i][4], "");
    }
}

TEST(Record, ADataSheetAddsColumnsToACsvOnly) {
    const TempDir dir;
    const struct {
        std::vector<std::string> arguments;
        std::string words;
    } cases[] = {
        {{dir.path("run.log"), "--eds", EDS_DIR "/velk_io.eds", "--node", "1"},
         "velkcan: --eds and --node add a column per mapped value to a .csv recording only\n"},
        {{dir.path("run.csv"), "--eds", EDS_DIR "/velk_io.eds"}, "velkcan: --eds FILE and --node N go together\n"},
    };
    // Neither case has a --duration, so the run ends by itself only because velkcan refuses the
    // arguments before it starts to record.
    for (const auto &c : cases) {
        std::vector<std::string> command{VELKCAN_PATH, "--sim", "record"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess child(command, true);
        EXPECT_EQ(child.readAll(), c.words);
        EXPECT_EQ(child.wait(), 1);
    }
}

}  // namespace
}  // namespace velk::test
