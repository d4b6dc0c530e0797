// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/bridge_admin.h"
#include "support/core_fixture.h"
#include "support/mutex_holder.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = platform::NamedMutex::LockOutcome;

TEST(NamedMutex, ExcludesThreadsAndTimesOut) {
    const TestMutexName name;
    platform::NamedMutex a(name), b(name);
    EXPECT_TRUE(a.opened());
    ASSERT_EQ(a.lock(1000), Outcome::obtained);
    Outcome other{};
    auto start = Clock::now();
    std::thread([&] { other = b.lock(200); }).join();
    EXPECT_EQ(other, Outcome::timedOut);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    a.unlock();
    std::thread([&] {
        other = b.lock(200);
        b.unlock();
    }).join();
    EXPECT_EQ(other, Outcome::obtained);
}

TEST(NamedMutex, SharedObjectIsForItsOwnerOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the named mutex is a kernel object of the session, not a file with a mode";
#else
    // Without a runtime directory named, the object goes into the login
    // manager's directory of the user, or a directory of the user's own in
    // the home (here one of the test's own).
    EnvironmentVariable runtime("XDG_RUNTIME_DIR"), home("HOME");
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    runtime.unset();
    home.set(scratch.path);
    const std::string name = uniqueMutexName();
    platform::NamedMutex mutex(name);
    ASSERT_TRUE(mutex.opened());
    const std::string dir = directoryWithoutRuntimeVariable(scratch.path);
    const std::string path = dir + "/velkcanopen." + name + ".mutex";
    struct stat info {};
    ASSERT_EQ(lstat(dir.c_str(), &info), 0) << dir;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    unlink(path.c_str());
#endif
}

TEST(NamedMutex, ExcludesAnotherProcess) {
    const TestMutexName name;
    platform::NamedMutex mutex(name);
    Holder holder(name, 400);
    ASSERT_TRUE(holder.waitUntilHeld());
    const auto start = Clock::now();
    EXPECT_EQ(mutex.lock(100), Outcome::timedOut);
    EXPECT_EQ(mutex.lock(5000), Outcome::obtained);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    mutex.unlock();
    EXPECT_EQ(holder.exitCode(), 0);
}

using ApiMutexTest = CoreTest;

TEST_F(ApiMutexTest, HolderKilledWhileHoldingDoesNotBlockTheNextCommand) {
    peer.answer(0, responseFrame(0, {2, 7}));
    connect();
    Holder holder(mutexName, -1);
    ASSERT_TRUE(holder.waitUntilHeld());
    holder.killNow();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
    EXPECT_EQ(a, 2);
    // And it is an ordinary mutex again afterwards.
    EXPECT_EQ(mutex.lock(100), Outcome::obtained);
    mutex.unlock();
}

#ifndef _WIN32
// Where "api_mutex" cannot be shared with the user's other processes, a
// command that takes it fails at once, unsent, rather than run unguarded.
TEST(ApiMutexUnavailable, CommandIsRefusedUnsent) {
    testing::internal::CaptureStderr();
    platform::NamedMutex mutex("a/b");  // a name that can never be shared
    testing::internal::GetCapturedStderr();
    ScriptedPeer peer;
    peer.answer(0, responseFrame(0, {2, 7}));
    services::Session session(mutex);
    ASSERT_EQ(session.core.connect(peer.address()), Result::ok);
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(session.core, &a, &b), Result::mutexTimeout);
    EXPECT_EQ(a, 0);
    session.core.disconnect();
    EXPECT_TRUE(peer.received().empty());
}
#endif

// The real "api_mutex", through the exports: a command of this process
// waits while another process holds it.
TEST(ApiMutexAcrossProcesses, CommandWaitsForTheOtherProcess) {
    ScriptedPeer peer;
    peer.answer(0, responseFrame(0, {5, 6}));
    CAN_SetTCPTimeout(5000);
    ASSERT_EQ(CAN_Connect(peer.addressInteger()), VELK_OK);
    Holder holder("api_mutex", 400);
    ASSERT_TRUE(holder.waitUntilHeld());
    const auto start = Clock::now();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(CAN_GetFirmwareVersion(&a, &b), VELK_OK);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(a, 5);
    EXPECT_EQ(holder.exitCode(), 0);
    EXPECT_EQ(CAN_Disconnect(), VELK_OK);
}

}  // namespace
}  // namespace velk::test
