// SPDX-License-Identifier: MIT
// velkbridge --replay: a recording played onto the simulated bus and
// recorded again by velkcan gives the frames the client registered, in
// their order, each at its time from the first within `tolerance`: the
// pacing a user of --replay may count on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"
#include "support/child_process.h"
#include "support/trace_files.h"

namespace velk::test {
namespace {

using canopen::TraceFrame;

constexpr std::int64_t tolerance = 50000;  // microseconds

// velkbridge on a loopback address of its own; none when it cannot start.
// With `withErrors`, its standard error comes with the output.
std::unique_ptr<ChildProcess> startVelkbridge(const std::vector<std::string> &arguments, std::string *address,
                                              bool withErrors = false) {
    std::unique_ptr<ChildProcess> bridge;
    try {
        *address = sim::claimLoopbackAddress([&](const std::string &candidate) {
            std::vector<std::string> command{VELKBRIDGE_PATH, "--address", candidate};
            command.insert(command.end(), arguments.begin(), arguments.end());
            bridge = std::make_unique<ChildProcess>(command, withErrors);
            std::string line;
            if (bridge->readLine(&line) && line.starts_with("velkbridge: listening")) return true;
            bridge.reset();
            return false;
        });
    } catch (const std::runtime_error &) {
        return nullptr;
    }
    return bridge;
}

TEST(Replay, RecordedAgainGivesTheSameFramesInTime) {
    const canopen::Trace original = readTraceFile(TRACE_DIR "/spread.asc");
    // What the client sees: the registered 0x181 and 0x281, the emergency,
    // all received; not the 29-bit frame, nor 0x301, nor the comment.
    std::vector<TraceFrame> forwarded;
    for (auto f : framesOf(original)) {
        if (f.extended || f.id == 0x301) continue;
        f.direction = canopen::Direction::rx;
        forwarded.push_back(f);
    }
    ASSERT_EQ(forwarded.size(), 6u);
    const struct {
        const char *speed;
        double factor;
        bool loop;
        const char *duration;
    } cases[] = {{"1", 1, false, "1.4"}, {"2.5", 2.5, false, "0.8"}, {"4", 4, true, "1.1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("--speed ") + c.speed + (c.loop ? " --loop" : ""));
        std::vector<std::string> arguments{"--replay", TRACE_DIR "/spread.asc", "--speed", c.speed};
        if (c.loop) arguments.push_back("--loop");
        std::string address;
        const auto bridge = startVelkbridge(arguments, &address);
        ASSERT_TRUE(bridge);
        const TempDir dir;
        const std::string path = dir.path("again.log");
        ChildProcess record(
            {VELKCAN_PATH, "--bridge", address, "record", path, "0x181", "0x281", "--duration", c.duration});
        record.readAll();
        ASSERT_EQ(record.wait(), 0);
        const auto again = framesOf(readTraceFile(path));
        // Once, or with --loop over and over: the recording's length apart.
        const std::int64_t pass = static_cast<std::int64_t>(static_cast<double>(forwarded.back().time) / c.factor);
        std::vector<TraceFrame> expected;
        std::vector<std::int64_t> times;
        for (std::size_t i = 0; i < (c.loop ? again.size() : forwarded.size()); ++i) {
            expected.push_back(forwarded[i % forwarded.size()]);
            times.push_back(static_cast<std::int64_t>(static_cast<double>(expected.back().time) / c.factor) +
                            static_cast<std::int64_t>(i / forwarded.size()) * pass);
        }
        if (c.loop) {
            EXPECT_GE(again.size(), 2 * forwarded.size());
        }
        ASSERT_EQ(timeless(again), timeless(expected));
        for (std::size_t i = 0; i < again.size(); ++i)
            EXPECT_LE(std::llabs((again[i].time - again[0].time) - (times[i] - times[0])), tolerance) << "frame " << i;
    }
}

// At a thousandth of the speed, a frame 285 years into the recording (a
// time the reader takes) would be due past what the clock counts: it is
// left out and said, not played at a wrapped time; the first plays.
TEST(Replay, AFrameDuePastTheClockIsLeftOut) {
    const TempDir dir;
    const std::string recording = dir.path("far.log");
    {
        std::ofstream out(recording, std::ios::binary);
        out << "(1.000000) can0 181#01\n(9000000000.000000) can0 181#02\n";
    }
    std::string address;
    const auto bridge = startVelkbridge({"--replay", recording, "--speed", "0.001", "--verbose"}, &address, true);
    ASSERT_TRUE(bridge);
    const std::string path = dir.path("again.log");
    ChildProcess record({VELKCAN_PATH, "--bridge", address, "record", path, "0x181", "--duration", "0.5"});
    record.readAll();
    ASSERT_EQ(record.wait(), 0);
    const auto again = framesOf(readTraceFile(path));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].data[0], 1);
    std::string line, said;
    while (bridge->readLine(&line) && line.find("replay done") == std::string::npos)
        if (line.find("replay:") != std::string::npos) said = line;
    EXPECT_NE(said.find("1 of the frames would be due later than the clock counts"), std::string::npos) << said;
}

}  // namespace
}  // namespace velk::test
