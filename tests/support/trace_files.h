// SPDX-License-Identifier: MIT
// What the tests of recording and replaying share: a folder of their own
// for the files, and the frames of a file as our reader reads them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge_simulator.h"
#include "canopen/trace.h"

namespace velk::test {

// A fresh folder for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const auto *test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (char &c : name)
            if (c == '/') c = '.';
        root_ = std::filesystem::temp_directory_path() / ("velk-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return (root_ / name).string(); }

private:
    std::filesystem::path root_;
};

inline canopen::Trace readTraceFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto format = canopen::traceFormatOfPath(path);
    EXPECT_TRUE(format) << path;
    return canopen::readTrace(format.value_or(canopen::TraceFormat::log), bytes, path);
}

inline std::vector<canopen::TraceFrame> framesOf(const canopen::Trace &trace) {
    std::vector<canopen::TraceFrame> frames;
    for (const auto &item : trace.items)
        if (const auto *f = std::get_if<canopen::TraceFrame>(&item)) frames.push_back(*f);
    return frames;
}

// The frames with their times taken out, to compare what they carry.
inline std::vector<canopen::TraceFrame> timeless(std::vector<canopen::TraceFrame> frames) {
    for (auto &f : frames) f.time = 0;
    return frames;
}

// Until the client has registered `count` COB-IDs; false after 5 s.
inline bool waitForRegistrations(const sim::BridgeSimulator &bridge, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bridge.receivePdos().size() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velk::test
