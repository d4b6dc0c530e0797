// SPDX-License-Identifier: MIT
// velkgate as a systemd unit of Type=notify: what it says on the socket
// systemd gives it, played here by a datagram socket of the test's own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "support/child_process.h"

namespace {

using velk::test::ChildProcess;

// The service manager's end: what velkgate sends, a datagram at a time.
class NotifySocket {
public:
    NotifySocket() {
        dir_ = std::filesystem::temp_directory_path() / ("velkgate-notify-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "notify").string();
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        std::filesystem::remove_all(dir_);
    }
    bool bound() const { return bound_; }
    const std::string &path() const { return path_; }
    // The lines of the next datagram that holds `wanted`, waiting at most
    // `seconds` for each; empty when none came.
    bool waitFor(const std::string &wanted, int seconds) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, seconds * 1000) != 1) return false;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            const std::string message(buffer, static_cast<std::size_t>(n));
            seen_.push_back(message);
            if (message.find(wanted) != std::string::npos) return true;
        }
    }
    std::string seen() const {
        std::string all;
        for (const auto &m : seen_) all += "[" + m + "] ";
        return all;
    }

private:
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> seen_;
};

TEST(ServiceManager, VelkgateSaysReadyKeepsTheWatchdogAndSaysItStops) {
#ifndef VELK_SYSTEMD
    GTEST_SKIP() << "velkgate was built without libsystemd";
#endif
    NotifySocket manager;
    ASSERT_TRUE(manager.bound()) << manager.path();
    auto bridge = velk::sim::startOnFreeLoopback({});
    ASSERT_TRUE(bridge);
    const std::string host = bridge->options().address;
    // As systemd sets them for a unit with WatchdogSec=0.2.
    setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    ChildProcess daemon({VELKGATE_PATH, "--rig", "unit", "--bridge", host, "--http", host + ":18083"}, true);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(daemon.started());
    // Wide margins: the daemon only has to start on a busy machine.
    EXPECT_TRUE(manager.waitFor("READY=1", 60)) << manager.seen();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 60)) << manager.seen();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 60)) << manager.seen();
    daemon.interrupt();
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 60)) << manager.seen();
    EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
