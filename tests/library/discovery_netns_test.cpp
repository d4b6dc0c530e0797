// SPDX-License-Identifier: MIT
// Real UDP broadcast between two network namespaces this test makes: the
// library in one, simulated bridges in the other, joined by a veth pair.
// Making namespaces needs root: without it each test skips and says so.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// A program started in a namespace, read line by line to its end.
class Process : public velk::test::ChildProcess {
public:
    using ChildProcess::ChildProcess;
    std::vector<std::string> allLines() {
        std::vector<std::string> lines;
        for (std::string line; readLine(&line);) lines.push_back(line);
        return lines;
    }
};

// Wine (8.0) does not deliver a datagram to 127.0.0.1 from a socket bound to
// an adapter's address, which is how the forward copy leaves a pass on NT
// 6.1 (the version Wine reports, so the adapters are walked). Linux does.
bool forwardCopiesArrive() { return std::getenv("VELK_WINDOWS_PROBE") == nullptr; }

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class TwoNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces (CI runs it as root)";
        if (!run("command -v ip")) GTEST_SKIP() << "needs the ip command (iproute2)";
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
        host = "velkh" + tag;
        bridges = "velkb" + tag;
        const std::string hostLink = "vh" + tag, bridgeLink = "vb" + tag;
        made = true;
        const std::string steps[] = {
            "ip netns add " + host,
            "ip netns add " + bridges,
            "ip link add " + hostLink + " type veth peer name " + bridgeLink,
            "ip link set " + hostLink + " netns " + host,
            "ip link set " + bridgeLink + " netns " + bridges,
            "ip -n " + host + " addr add 10.77.0.1/24 dev " + hostLink,
            "ip -n " + bridges + " addr add 10.77.0.2/24 dev " + bridgeLink,
            "ip -n " + bridges + " addr add 10.77.0.3/24 dev " + bridgeLink,
            "ip -n " + host + " link set lo up",
            "ip -n " + bridges + " link set lo up",
            "ip -n " + host + " link set " + hostLink + " up",
            "ip -n " + bridges + " link set " + bridgeLink + " up",
            // 255.255.255.255 leaves by the default route: the veth, nothing else.
            "ip -n " + host + " route add default dev " + hostLink,
            "ip -n " + bridges + " route add default dev " + bridgeLink,
        };
        for (const auto &step : steps) ASSERT_TRUE(run(step)) << step;
    }
    void TearDown() override {
        sims.clear();
        if (made) {
            run("ip netns del " + host);
            run("ip netns del " + bridges);
        }
    }

    // A simulated bridge in the bridges' namespace.
    void startBridge(const std::string &address, const std::string &mac) {
        sims.push_back(std::make_unique<Process>(std::vector<std::string>{
            "ip", "netns", "exec", bridges, VELKBRIDGE_PATH, "--address", address, "--discovery", "--mac", mac}));
        std::string line;
        ASSERT_TRUE(sims.back()->readLine(&line));
        ASSERT_NE(line.find("listening"), std::string::npos) << line;
    }

    // The library's side: the native probe, or with VELK_WINDOWS_PROBE set
    // the Windows build's under Wine. Wine's sockets live in its server, so
    // a server of its own is started inside the namespace and ended after.
    std::vector<std::string> probe(const std::vector<std::string> &arguments) {
        std::vector<std::string> command{"ip", "netns", "exec", host};
        const char *windowsProbe = std::getenv("VELK_WINDOWS_PROBE");
        if (windowsProbe != nullptr) {
            std::string script = "wineserver -k 2>/dev/null; wineserver -p && WINEDEBUG=-all wine \"$0\"";
            for (std::size_t i = 0; i < arguments.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
            script += "; status=$?; wineserver -k; exit $status";
            command.insert(command.end(), {"sh", "-c", script, windowsProbe});
        } else {
            command.push_back(PROBE_PATH);
        }
        command.insert(command.end(), arguments.begin(), arguments.end());
        Process p(command);
        auto lines = p.allLines();
        EXPECT_EQ(p.wait(), 0);
        return lines;
    }

    static std::vector<std::string> starting(const std::vector<std::string> &lines, const std::string &prefix) {
        std::vector<std::string> found;
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        return found;
    }

    static long valueOf(const std::vector<std::string> &lines, const std::string &key) {
        for (const auto &l : lines)
            if (l.rfind(key + " ", 0) == 0) return std::stol(l.substr(key.size() + 1));
        return -999;
    }

    bool made = false;
    std::string host, bridges;
    std::vector<std::unique_ptr<Process>> sims;
};

TEST_F(TwoNamespaces, DiscoveryFindsTheBridgesAndForwardsEveryDatagram) {
    startBridge("10.77.0.2", "02:56:4B:00:00:01");
    startBridge("10.77.0.3", "02:56:4B:00:00:02");
    const auto lines = probe({"enumerate", "8"});
    EXPECT_EQ(valueOf(lines, "result"), 2);
    EXPECT_GE(valueOf(lines, "elapsed"), 195);
    auto found = starting(lines, "bridge ");
    std::sort(found.begin(), found.end());
    // The record's address is the reply's source: both answer from the first
    // address of their interface.
    EXPECT_EQ(found,
              (std::vector<std::string>{"bridge 10.77.0.2 02:56:4B:00:00:01", "bridge 10.77.0.2 02:56:4B:00:00:02"}));
    // Each reply's forward copy: 153 bytes and 4 of source; the block's own
    // address field tells the two apart.
    if (!forwardCopiesArrive()) return;
    auto copies = starting(lines, "forward 157 10.77.0.2");
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"forward 157 10.77.0.2 10.77.0.2", "forward 157 10.77.0.2 10.77.0.3"}));
}

TEST_F(TwoNamespaces, OddDatagramsAreForwardedButNotRecordedAndTheCapacityHolds) {
    startBridge("10.77.0.2", "02:56:4B:00:00:01");
    startBridge("10.77.0.3", "02:56:4B:00:00:02");
    Process noise({"ip", "netns", "exec", bridges, PROBE_PATH, "noise", "10.77.0.1", "400"});
    const auto lines = probe({"enumerate", "1"});
    EXPECT_EQ(noise.wait(), 0);
    EXPECT_EQ(valueOf(lines, "result"), 1);  // two answered, room for one
    EXPECT_EQ(starting(lines, "bridge ").size(), 1u);
    if (!forwardCopiesArrive()) return;
    EXPECT_FALSE(starting(lines, "forward 157 ").empty());  // foreign magic: forwarded
    EXPECT_FALSE(starting(lines, "forward 121 ").empty());  // too short to record: forwarded
    EXPECT_TRUE(starting(lines, "forward 1104 ").empty());  // too large to receive: neither
}

TEST_F(TwoNamespaces, AssignmentChangesTheBridgesAddressAndAWrongMacTimesOut) {
    startBridge("10.77.0.2", "02:56:4B:00:00:01");
    const auto set = probe({"set-ip", "02:56:4B:00:00:01", "10.77.0.9"});
    EXPECT_EQ(valueOf(set, "result"), 1);
    EXPECT_LT(valueOf(set, "elapsed"), 2000);
    // The bridge's next reply carries the new address in its block.
    if (forwardCopiesArrive()) {
        const auto after = probe({"enumerate", "4"});
        EXPECT_EQ(starting(after, "forward 157 10.77.0.2"),
                  std::vector<std::string>{"forward 157 10.77.0.2 10.77.0.9"});
    }

    const auto wrong = probe({"set-ip", "02:56:4B:00:00:77", "10.77.0.10"});
    EXPECT_EQ(valueOf(wrong, "result"), -3);
    EXPECT_GE(valueOf(wrong, "elapsed"), 1990);
    EXPECT_LT(valueOf(wrong, "elapsed"), 4000);  // one pass, not more
}

}  // namespace

namespace {

TEST_F(TwoNamespaces, VelkcanScansAndSetsAnAddress) {
    startBridge("10.77.0.2", "02:56:4B:00:00:05");
    auto run = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command{"ip", "netns", "exec", host, VELKCAN_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Process p(command);
        auto lines = p.allLines();
        EXPECT_EQ(p.wait(), 0);
        return lines;
    };
    EXPECT_EQ(run({"--json", "scan"}),
              std::vector<std::string>{R"({"bridges": [{"address": "10.77.0.2", "mac": "02:56:4B:00:00:05"}]})"});
    EXPECT_EQ(run({"set-ip", "02:56:4B:00:00:05", "10.77.0.8"}),
              std::vector<std::string>{"sent 10.77.0.8 to the bridge 02:56:4B:00:00:05"});
}

}  // namespace
