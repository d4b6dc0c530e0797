// SPDX-License-Identifier: MIT
// What velkgate's retained node states say once its link is gone: read as
// a consumer that subscribes afterwards reads them, with Debian's
// mosquitto_sub against Debian's broker.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "loopback.h"
#include "support/child_process.h"
#include "support/mosquitto_broker.h"
#include "velkcanopen.h"

namespace {

using nlohmann::json;
using velk::test::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checked for in SetUp, so a machine without it skips these tests.
constexpr const char *subscriberProgram = "/usr/bin/mosquitto_sub";

// What the broker holds retained on `topic`; null when nothing.
json retained(const velk::test::MosquittoBroker &broker, const std::string &topic) {
    // "-C 1" ends the subscriber after one message and "-W 10" after ten seconds without one. The
    // second ending gives a status other than 0, which becomes null below.
    const auto run = velk::test::runToEnd({subscriberProgram, "-h", broker.address(), "-p",
                                           std::to_string(velk::test::MosquittoBroker::port), "-t", topic,
                                           "--retained-only", "-C", "1", "-W", "10"});
    // With exceptions off, a payload that is not JSON comes back as a discarded value. That is no
    // object, so retainedOnce tries again.
    return run.exitCode == 0 ? json::parse(run.output, nullptr, false) : json();
}

// The retained payload on `topic` once `wanted` holds of it; null if it
// never does within a margin far beyond the daemon's one-second poll.
json retainedOnce(const velk::test::MosquittoBroker &broker, const std::string &topic,
                  const std::function<bool(const json &)> &wanted) {
    // Outlives the loop so that the failure can show what the topic held last.
    json last;
    // Sixty rounds with pauses of 500 ms make at least 30 s, and more when a topic is empty and
    // the subscriber waits out its own ten seconds.
    for (int attempt = 0; attempt < 60; ++attempt) {
        last = retained(broker, topic);
        // is_object() has to come first: value(), which the predicates call, throws on anything
        // but an object.
        if (last.is_object() && wanted(last)) return last;
        std::this_thread::sleep_for(500ms);
    }
    // Records the failure without ending the test. The null returned next is what lets a caller's
    // ASSERT stop it.
    ADD_FAILURE() << topic << " last held " << last.dump();
    return json();
}

// The wanted state is captured by copy, as the predicate outlives the reference it came in.
auto state(const std::string &s) {
    return [s](const json &j) { return j.value("state", "") == s; };
}

// A test that restarts the bridge passes the old address, since the daemon keeps looking there.
velk::sim::SimulatorOptions rigOptions(const std::string &address = "127.0.0.1") {
    velk::sim::SimulatorOptions o;
    o.address = address;
    std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds");
    std::stringstream text;
    text << in.rdbuf();
    o.nodeSheets[1] = velk::canopen::readDataSheet(text.str(), "velk_io.eds");
    return o;
}

class NodeStates : public ::testing::Test {
protected:
    // Ends with both nodes' states retained by the broker, so each test starts from known values.
    void SetUp() override {
        if (!fs::exists(velk::test::brokerProgram) || !fs::exists(subscriberProgram))
            GTEST_SKIP() << "Debian's mosquitto and mosquitto-clients are not installed: no broker to test with";
        // Process id and test name keep runs side by side apart. A folder left over from an
        // earlier process with the same id is removed before use.
        dir_ = fs::temp_directory_path() / ("velkgate-state-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        broker_ = std::make_unique<velk::test::MosquittoBroker>(dir_);
        bridge_ = velk::sim::startOnFreeLoopback(rigOptions());
        ASSERT_TRUE(bridge_);
        // Node 1 operational, as the stale state showed it.
        ASSERT_EQ(CAN_Connect(velk::sim::addressInteger(bridge_->options().address)), VELK_OK);
        // Only node 1 is started. Node 2 stays pre-operational, so the two topics hold different
        // states before the test turns both to unknown.
        EXPECT_EQ(CAN_SetNodeState(1, VELK_NMT_START), VELK_OK);
        CAN_Disconnect();
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELKGATE_PATH, "--rig", "st", "--bridge", bridge_->options().address, "--broker",
                                     broker_->endpoint(), "--poll-ms", "1000"},
            true);
        // Waiting here proves that the daemon has reached both the bridge and the broker before a
        // test takes one of them away.
        ASSERT_TRUE(retainedOnce(*broker_, "velk/st/node/1/state", state("operational")).is_object());
        ASSERT_TRUE(retainedOnce(*broker_, "velk/st/node/2/state", state("pre-operational")).is_object());
    }
    // GoogleTest calls this after a skipped SetUp too, so the pointers may be null and dir_ empty.
    // The daemon goes before its broker, and the folder goes last because the broker was given it.
    void TearDown() override {
        daemon_.reset();
        broker_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<velk::test::MosquittoBroker> broker_;
    std::unique_ptr<velk::sim::BridgeSimulator> bridge_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Unknown while the link is lost, the presence as last seen; the states
// come back with the bridge.
TEST_F(NodeStates, ALostLinkLeavesTheNodeStatesUnknownUntilTheBridgeReturns) {
    // Copied, because the options belong to the simulator that the next line destroys.
    const std::string address = bridge_->options().address;
    bridge_.reset();
    EXPECT_TRUE(retainedOnce(*broker_, "velk/st/link", state("lost")).is_object());
    for (const char *topic : {"velk/st/node/1/state", "velk/st/node/2/state"}) {
        const json node = retainedOnce(*broker_, topic, state("unknown"));
        EXPECT_EQ(node.value("presence", ""), "present") << node.dump();
    }
    // The same address as before, or the daemon would not find the bridge again.
    bridge_ = std::make_unique<velk::sim::BridgeSimulator>(rigOptions(address));
    std::string error;
    ASSERT_TRUE(bridge_->start(&error)) << error;
    // A bridge started afresh: its nodes in pre-operational.
    EXPECT_TRUE(retainedOnce(*broker_, "velk/st/node/1/state", state("pre-operational")).is_object());
}

// Differs from a lost link in the words: here the link is "closed" and the daemon "offline".
TEST_F(NodeStates, ACleanStopLeavesTheNodeStatesUnknown) {
    daemon_->interrupt();
    // Once the daemon has exited nothing more can be published, so the topics below are read once,
    // without the retries of retainedOnce.
    EXPECT_EQ(daemon_->wait(), 0);
    EXPECT_EQ(retained(*broker_, "velk/st/status").value("state", ""), "offline");
    EXPECT_EQ(retained(*broker_, "velk/st/link").value("state", ""), "closed");
    for (const char *topic : {"velk/st/node/1/state", "velk/st/node/2/state"}) {
        const json node = retained(*broker_, topic);
        EXPECT_EQ(node.value("state", ""), "unknown") << node.dump();
        EXPECT_EQ(node.value("presence", ""), "present") << node.dump();
    }
}

}  // namespace
