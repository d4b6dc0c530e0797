// SPDX-License-Identifier: MIT
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "console.h"
#include "node_sheets.h"
#include "services/pdo.h"
#include "services/session.h"
#include "support/child_process.h"
#include "support/core_fixture.h"
#include "support/scripted_peer.h"
#include "support/trace_files.h"

namespace velk::test {
namespace {

// Two frames back to back. A header has five bytes: data length big-endian, type, id and one more.
// The first is all zeros, with id 0 and no data. The second is 00 01 00 02 00 and then its single
// data byte 05.
TEST(RequestDecoder, CutsFramesHoweverTheyArrive) {
    const Bytes stream{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x05};
    // The cut runs over every position, both ends included, where one piece is empty. A cut at 5
    // falls between the frames, and one at 10 parts the second header from its data. The decoder
    // is new each time, so no bytes left from one cut can complete a frame in the next.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        sim::RequestDecoder decoder;
        std::vector<sim::Frame> frames;
        auto keep = [&](const sim::Frame &f) { frames.push_back(f); };
        EXPECT_TRUE(decoder.feed({stream.data(), cut}, keep));
        EXPECT_TRUE(decoder.feed({stream.data() + cut, stream.size() - cut}, keep));
        ASSERT_EQ(frames.size(), 2u) << cut;
        EXPECT_EQ(frames[0].id, 0);
        EXPECT_EQ(frames[1].id, 2);
        EXPECT_EQ(frames[1].data, Bytes{0x05});
    }
}

// The length field 0x05A6 announces 1446 data bytes. The five header bytes are enough to refuse
// it, before any data arrives.
TEST(RequestDecoder, RefusesAFrameLongerThanAPacketMayBe) {
    sim::RequestDecoder decoder;
    EXPECT_FALSE(decoder.feed(Bytes{0x05, 0xA6, 0x00, 0x00, 0x00}, [](const sim::Frame &) {}));
}

// The expected answer is a length of 2, type 1, the request's id 0, a zero, then the version from
// the options. Requests it does not know get no answer at all rather than an error frame.
TEST(BridgeSimulator, AnswersTheFirmwareVersionAndIgnoresWhatItDoesNotKnow) {
    sim::SimulatorOptions options;
    options.firmware = {9, 4};
    sim::BridgeSimulator bridge(options);
    sim::Frame request;
    request.id = 0;
    EXPECT_EQ(bridge.answer(request), (Bytes{0x00, 0x02, 0x01, 0x00, 0x00, 0x09, 0x04}));
    request.id = 0x42;
    EXPECT_FALSE(bridge.answer(request));
    // Back to the id that was answered above, so only the type can be the reason for silence.
    request.id = 0;
    request.type = 1;  // a bridge takes requests only
    EXPECT_FALSE(bridge.answer(request));
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

// The text is COBID:LENGTH, then optionally a period and data in hex, with numbers in decimal or
// 0x form. A fourth field, even an empty one, makes the content fixed; without it the producer
// counts. A period left out is 0.
TEST(SimulatorConsole, ProducerDescriptions) {
    struct Case {
        const char *text;
        bool ok;
        std::uint16_t cobId;
        std::uint8_t length;
        std::uint32_t period;
        sim::PdoProducer::Content content;
    };
    using C = sim::PdoProducer::Content;
    // The refused ones each break one rule: an id above the 11 bits of CAN, more than 8 bytes,
    // half a byte of hex, three bytes of data for a length of two, a negative length, no length,
    // and a fifth field.
    const Case cases[] = {
        {"0x181:8:100", true, 0x181, 8, 100, C::counter},
        {"385:2", true, 385, 2, 0, C::counter},
        {"0x281:2:0:AABB", true, 0x281, 2, 0, C::fixed},
        {"0x281:0:10:", true, 0x281, 0, 10, C::fixed},
        {"0x800:8", false, 0, 0, 0, C::counter},
        {"0x181:9", false, 0, 0, 0, C::counter},
        {"0x181:2:0:AAB", false, 0, 0, 0, C::counter},
        {"0x181:2:0:AABBCC", false, 0, 0, 0, C::counter},
        {"0x181:-1", false, 0, 0, 0, C::counter},
        {"0x181", false, 0, 0, 0, C::counter},
        {"0x181:8:1:AABBCCDDEEFF0011:x", false, 0, 0, 0, C::counter},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sim::PdoProducer p;
        std::string error;
        ASSERT_EQ(sim::parseProducer(c.text, &p, &error), c.ok) << error;
        if (!c.ok) {
            // The error has to quote the text it refuses. The other expected fields mean nothing
            // for a refused case, hence the continue.
            EXPECT_NE(error.find(c.text), std::string::npos);
            continue;
        }
        EXPECT_EQ(p.cobId, c.cobId);
        EXPECT_EQ(p.length, c.length);
        EXPECT_EQ(p.periodMs, c.period);
        EXPECT_EQ(p.content, c.content);
    }
}

TEST(SimulatorConsole, CommandsNeedAClientAndWellFormedNumbers) {
    sim::BridgeSimulator bridge({});
    // The lines run in order on one simulator and build on each other: the burst of 0x181 finds
    // its producer only because the pdo line came before. Malformed numbers are reported ahead of
    // a missing client, as with emcy 500. Node 9 is a valid number without a node, while 128 is no
    // node number at all, so their replies differ.
    const std::pair<const char *, const char *> cases[] = {
        {"emcy 5 0x8130 0x11 0102030405", "no client connected: emergency not sent\n"},
        {"emcy 500 1 1", "usage: emcy NODE CODE REGISTER [HEX5]\n"},
        {"node-event x", "usage: node-event NODE\n"},
        {"bridge-event 2", "no client connected: bridge event not sent\n"},
        {"pdo 0x181:8:0", "producer added\n"},
        {"burst 0x181 10", "burst done\n"},  // on the bus; nobody registered it
        {"burst 0x182 10", "no such producer, or no client connected\n"},
        {"burst 0x999 10", "usage: burst COBID COUNT\n"},
        {"silence 2", "node off the bus\n"},
        {"revive 2", "node back on the bus\n"},
        {"silence 9", "no node 9\n"},
        {"heartbeat 2 off", "heartbeat off\n"},
        {"heartbeat 2 on", "heartbeat on\n"},
        {"heartbeat 2", "usage: heartbeat NODE on / heartbeat NODE off\n"},
        {"heartbeat 9 off", "no node 9\n"},
        {"reboot 3", "node rebooting\n"},
        {"reboot 128", "usage: reboot NODE\n"},
        {"identity 1 0x123 2 3 4", "node rebooting with that identity\n"},
        {"identity 1 0x123 2 3", "usage: identity NODE VENDOR PRODUCT REVISION SERIAL\n"},
        {"identity 1 0x123 2 3 0x100000000", "usage: identity NODE VENDOR PRODUCT REVISION SERIAL\n"},
        {"trace maybe", "usage: trace on / trace off\n"},
        {"last-error 3", "set\n"},
        {"reset-code 0x100", "usage: last-error CODE / reset-code CODE\n"},
        {"fly", "unknown command 'fly' (try help)\n"},
        {"", ""},
    };
    for (const auto &[line, reply] : cases) EXPECT_EQ(sim::runConsoleCommand(bridge, line), reply) << line;
    // Only the pdo line added a producer; the refused bursts created none.
    EXPECT_EQ(bridge.producers().size(), 1u);
}

TEST(SimulatorConsole, NodeLists) {
    std::vector<std::uint8_t> nodes;
    std::string error;
    EXPECT_TRUE(sim::parseNodeList("1,2,0x7F", &nodes, &error));
    EXPECT_EQ(nodes, (std::vector<std::uint8_t>{1, 2, 127}));
    // Numbers run from 1 to 127, so 0 and 128 are just outside. An empty item is refused wherever
    // it stands, also after a trailing comma.
    for (const char *bad : {"", "0", "128", "1,,2", "1,x", "1,"})
        EXPECT_FALSE(sim::parseNodeList(bad, &nodes, &error)) << bad;
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

// A counter producer's number is in the first four bytes, highest first. The first byte is cast
// before its shift because 0x80 << 24 does not fit a signed int; the others cannot overflow.
std::uint32_t frameNumber(const PdoRecord &r) {
    return static_cast<std::uint32_t>(r.data[0]) << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3];
}

TEST(BridgeSimulator, BurstsAndTheBusSendAProducersFramesInTheOrderTheyAreNumbered) {
    // The bus sends 0x181 every millisecond while bursts of it run on another
    // thread: the two take numbers from the same producer.
    sim::SimulatorOptions options;
    options.producers.push_back({0x181, 8, sim::PdoProducer::Content::counter, {}, 1});
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    // The locals end in reverse order, so the session goes before the mutex it was given.
    const TestMutexName name;
    platform::NamedMutex mutex(name);
    services::Session session(mutex);
    ASSERT_EQ(session.core.connect(bridge->options().address), Result::ok);
    constexpr std::uint32_t bursts = 10, perBurst = 2000, burstFrames = bursts * perBurst;
    // 20000 frames come from the bursts and the bus adds its own meanwhile. Room for 80000 lets
    // the reader fall behind without losing frames, which would look like numbers out of step.
    ASSERT_EQ(session.events.ring().resize(4 * burstFrames), Result::ok);
    ASSERT_EQ(services::registerPdo(session.core, PdoRecord{0x181, 0, 0, {}}), Result::ok);

    std::atomic<bool> burstsDone{false}, burstsSent{true};
    std::thread burster([&] {
        // The burst stands left of the && so that it still runs after an earlier one failed, while
        // one failure keeps the flag false.
        for (std::uint32_t i = 0; i < bursts; ++i) burstsSent = bridge->burst(0x181, perBurst) && burstsSent;
        burstsDone = true;
    });
    // Read on until the bus has sent a few frames past the bursts' share.
    constexpr std::size_t enough = burstFrames + 10;
    std::vector<std::uint32_t> numbers;
    auto lastArrival = std::chrono::steady_clock::now();
    // Ends when the bursts are over and 20010 frames are in, at least ten of them from the bus, or
    // after ten seconds without a frame. The time counts from the last arrival, so a slow machine
    // is not failed while frames still come.
    while (!(burstsDone.load() && numbers.size() >= enough) &&
           std::chrono::steady_clock::now() - lastArrival < std::chrono::seconds(10)) {
        PdoRecord r{};
        if (session.events.ring().fetch(&r) == Result::ok) {
            numbers.push_back(frameNumber(r));
            lastArrival = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Joined before the assertions: an ASSERT that returned with the thread still joinable would
    // terminate the whole program.
    burster.join();
    ASSERT_TRUE(burstsSent.load());
    ASSERT_GE(numbers.size(), enough);
    // Each number is compared with the one before it, so the count may start anywhere. Only the
    // first break is remembered for the message.
    std::size_t outOfStep = 0, first = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[i - 1] + 1 && outOfStep++ == 0) first = i;
    // The message is built only on failure, and then first is at least 1, so first - 1 is a valid
    // index.
    EXPECT_EQ(outOfStep, 0u) << "first at frame " << first << ": " << numbers[first - 1] << " then " << numbers[first];
}

// velkbridge run until it ends, or until it listens (it is then ended and
// the exit code is -1): its exit code and all it said.
ProgramRun velkbridge(const std::vector<std::string> &arguments) {
    std::vector<std::string> command{VELKBRIDGE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess bridge(command, true);
    ProgramRun run;
    for (std::string line; bridge.readLine(&line);) {
        run.output += line + "\n";
        // A bridge that listens would run on without end. Ending it here turns a file wrongly
        // accepted into a failed exit code instead of a test that hangs.
        if (line.starts_with("velkbridge: listening")) {
            bridge.kill();
            break;
        }
    }
    run.exitCode = bridge.wait();
    return run;
}

// A file velkbridge cannot use is refused in words, before it listens, and
// nothing aborts: the option, the path and why.
TEST(Velkbridge, RefusesFilesItCannotUse) {
    const TempDir dir;
    // Directories under the names of files: the path exists, so the refusal must say more than
    // that there is no such file.
    std::filesystem::create_directory(dir.path("recording.log"));
    std::filesystem::create_directory(dir.path("sheet.eds"));
    std::ofstream(dir.path("empty.eds")).close();
    // Sparse: larger than read, without the bytes.
    for (const auto &[name, size] :
         {std::pair{"huge.log", sim::maxRecordingBytes}, {"huge.eds", sim::maxDataSheetBytes}}) {
        // Created first, since resize_file needs an existing file. One byte over the limit is the
        // smallest size to be refused.
        std::ofstream(dir.path(name)).close();
        std::filesystem::resize_file(dir.path(name), size + 1);
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    };
    // An --eds argument is a node number, a colon and the path. Only the end of the path is
    // compared, as the directory differs from run to run.
    std::vector<Case> cases = {
        {{"--replay", dir.path("recording.log")}, "recording.log: is a directory, not a file"},
        {{"--replay", dir.path("missing.log")}, "missing.log: no such file"},
        {{"--replay", dir.path("huge.log")}, "huge.log: holds more than 256 MiB"},
        {{"--eds", "1:" + dir.path("sheet.eds")}, "sheet.eds: is a directory, not a file"},
        {{"--eds", "1:" + dir.path("missing.eds")}, "missing.eds: no such file"},
        {{"--eds", "1:" + dir.path("huge.eds")}, "huge.eds: holds more than 16 MiB"},
        {{"--eds", "1:" + dir.path("empty.eds")}, "empty.eds: no object to serve"},
    };
#ifdef __linux__
    // Opens, and fails on the first read: the kernel refuses to read a
    // process's memory at address 0.
    for (const char *name : {"unreadable.log", "unreadable.eds"})
        std::filesystem::create_symlink("/proc/self/mem", dir.path(name));
    cases.push_back({{"--replay", dir.path("unreadable.log")}, "unreadable.log: cannot be read"});
    cases.push_back({{"--eds", "1:" + dir.path("unreadable.eds")}, "unreadable.eds: cannot be read"});
#endif
#ifndef _WIN32
    // Does not open (root opens it all the same).
    if (geteuid() != 0) {
        // The content describes an object, so the permissions are left as the reason to refuse it.
        // They are taken away only after the text is written.
        std::ofstream(dir.path("locked.eds")) << "[1000]\nParameterName=Device type\nDataType=0x0007\n";
        chmod(dir.path("locked.eds").c_str(), 0);
        cases.push_back({{"--eds", "1:" + dir.path("locked.eds")}, "locked.eds: cannot be read"});
    }
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const ProgramRun run = velkbridge(c.arguments);
        // A refusal exits with 2; a bridge that got as far as listening would give -1.
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace velk::test
