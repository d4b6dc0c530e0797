// velkbridge --replay: a recording played onto the simulated bus and
// recorded again by velkcan gives the frames the client registered, in
// their order, each at its time from the first within `tolerance` (the
// README states the same figure).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
std::unique_ptr<ChildProcess> startVelkbridge(const std::vector<std::string> &arguments, std::string *address) {
    std::unique_ptr<ChildProcess> bridge;
    try {
        *address = sim::claimLoopbackAddress([&](const std::string &candidate) {
            std::vector<std::string> command{VELKBRIDGE_PATH, "--address", candidate};
            command.insert(command.end(), arguments.begin(), arguments.end());
            bridge = std::make_unique<ChildProcess>(command);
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

}  // namespace
}  // namespace velk::test
