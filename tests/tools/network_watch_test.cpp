// SPDX-License-Identifier: MIT
// velkcan network watch as a script reads it: JSON lines of events and
// figures while a node of the simulated bridge leaves the bus and comes
// back, and the end when the bridge goes away.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "support/child_process.h"

namespace velk::test {
namespace {

// Reads JSON lines until one that `match` takes; false at the end of the
// output (the run's own --duration bounds the wait).
bool readUntil(ChildProcess &child, std::vector<nlohmann::json> *lines,
               const std::function<bool(const nlohmann::json &)> &match) {
    std::string line;
    while (child.readLine(&line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (j.is_discarded()) continue;
        lines->push_back(j);
        if (match(j)) return true;
    }
    return false;
}

std::function<bool(const nlohmann::json &)> event(const std::string &kind, int node) {
    return [=](const nlohmann::json &j) { return j["kind"] == kind && j["node"] == node; };
}

TEST(NetworkWatch, JsonLinesOfALossAReturnAndTheLinksEnd) {
    sim::SimulatorOptions options;
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    // Node 1 beats slowly, so that a busy machine (32-bit Wine) holding up
    // its frames for a second or two does not make it lost.
    ASSERT_TRUE(bridge->setObject(1, 0x1017, 0, {{0x88, 0x13}, sim::Access::readWrite, true, 0x0006}));
    ChildProcess child({VELKCAN_PATH, "--json", "--bridge", bridge->options().address, "network", "watch", "--nodes",
                        "1,2", "--interval", "0.5", "--duration", "60"});
    std::vector<nlohmann::json> lines;
    // The period read from 0x1017 (the built-in sheet's 1000 ms).
    ASSERT_TRUE(readUntil(child, &lines, [](const nlohmann::json &j) {
        return j["kind"] == "note" && j["words"] == "node 2: heartbeat period 1000 ms (0x1017)";
    }));
    ASSERT_TRUE(readUntil(child, &lines, event("state", 2)));
    EXPECT_EQ(lines.back()["to"], "pre-operational");
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    ASSERT_TRUE(readUntil(child, &lines, event("lost", 2)));
    EXPECT_GE(lines.back()["silentMs"].get<int>(), 1500);
    EXPECT_EQ(lines.back()["source"], "heartbeat");
    ASSERT_TRUE(readUntil(child, &lines, [](const nlohmann::json &j) {
        return j["kind"] == "figures" && j["node"] == 2 && j["health"] == "lost";
    }));
    EXPECT_EQ(lines.back()["consumerMs"], 1500);
    EXPECT_EQ(lines.back()["state"], "pre-operational");
    ASSERT_TRUE(bridge->setNodeSilent(2, false));
    ASSERT_TRUE(readUntil(child, &lines, event("back", 2)));
    ASSERT_TRUE(readUntil(child, &lines, [](const nlohmann::json &j) {
        return j["kind"] == "figures" && j["node"] == 2 && j["health"] == "ok";
    }));
    // Node 1 stayed: never lost.
    for (const auto &j : lines) EXPECT_FALSE(j["kind"] == "lost" && j["node"] == 1) << j.dump();
    bridge->stop();
    std::string rest;
    std::string line;
    while (child.readLine(&line)) rest += line + "\n";
    EXPECT_EQ(child.wait(), 1) << rest;
}

// A description's period is taken as it stands; a node without one has its
// 0x1017 read. Without a terminal, lines and the table once at the end.
TEST(NetworkWatch, TakesThePeriodsOfADescription) {
    sim::SimulatorOptions options;
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    const auto dir = std::filesystem::temp_directory_path() / ("velk_watch_" + bridge->options().address);
    std::filesystem::create_directories(dir);
    const auto file = (dir / "rig.json").string();
    std::ofstream(file) << R"({"nodes": [{"id": 2, "heartbeatMs": 1000}, {"id": 3, "mandatory": false}]})";
    ChildProcess child(
        {VELKCAN_PATH, "--bridge", bridge->options().address, "network", "watch", file, "--duration", "1"});
    const std::string output = child.readAll();
    EXPECT_EQ(child.wait(), 0) << output;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(output.find("node 2: heartbeat period"), std::string::npos) << output;
    EXPECT_NE(output.find("node 3: heartbeat period 1000 ms (0x1017)\n"), std::string::npos) << output;
    const auto table = output.find("node  state ");
    ASSERT_NE(table, std::string::npos) << output;
    EXPECT_NE(output.find("\n   2  ", table), std::string::npos) << output;
    EXPECT_NE(output.find("\n   3  ", table), std::string::npos) << output;
    EXPECT_EQ(output.find("\x1b["), std::string::npos) << output;
}

// A description's node guarding and consumer time: a guarded node that
// sends no heartbeat is lost when it stops answering the remote frames.
TEST(NetworkWatch, GuardsANodeAndTakesTheConsumerTimeOfADescription) {
    sim::SimulatorOptions options;
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->setObject(2, 0x1017, 0, {{0x00, 0x00}, sim::Access::readWrite, true, 0x0006}));
    const auto dir = std::filesystem::temp_directory_path() / ("velk_guard_" + bridge->options().address);
    std::filesystem::create_directories(dir);
    const auto file = (dir / "rig.json").string();
    // A wide life time (2 s) so that a busy machine's late answer is no loss.
    std::ofstream(file) << R"({"nodes": [{"id": 2, "guardTimeMs": 500, "lifeTimeFactor": 4},
                                         {"id": 3, "heartbeatMs": 1000, "consumerMs": 4000}]})";
    ChildProcess child({VELKCAN_PATH, "--json", "--bridge", bridge->options().address, "network", "watch", file,
                        "--interval", "0.5", "--duration", "60"});
    std::vector<nlohmann::json> lines;
    ASSERT_TRUE(readUntil(child, &lines, [](const nlohmann::json &j) {
        return j["kind"] == "figures" && j["node"] == 2 && j["source"] == "guarding" && j["state"] != "unknown";
    }));
    EXPECT_EQ(lines.back()["consumerMs"], 2000);
    ASSERT_TRUE(
        readUntil(child, &lines, [](const nlohmann::json &j) { return j["kind"] == "figures" && j["node"] == 3; }));
    EXPECT_EQ(lines.back()["consumerMs"], 4000);
    EXPECT_EQ(lines.back()["source"], "heartbeat");
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    ASSERT_TRUE(readUntil(child, &lines, event("lost", 2)));
    EXPECT_EQ(lines.back()["source"], "guarding");
    EXPECT_GE(lines.back()["silentMs"].get<int>(), 2000);
    ASSERT_TRUE(bridge->setNodeSilent(2, false));
    ASSERT_TRUE(readUntil(child, &lines, event("back", 2)));
    child.kill();
    child.wait();
    std::filesystem::remove_all(dir);
}

// A node that boots unexpectedly is configured again where its description
// says so: its DCF's writes are seen again, and watch says it did; a node
// that fails is reported and watch goes on.
TEST(NetworkWatch, ConfiguresAgainANodeThatBootsUnexpectedly) {
    sim::SimulatorOptions options;
    std::ifstream in(NETWORK_DATA_DIR "/io_node.eds");
    std::stringstream text;
    text << in.rdbuf();
    options.nodeSheets[3] = canopen::readDataSheet(text.str(), "io_node.eds");
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    const auto dir = std::filesystem::temp_directory_path() / ("velk_reboot_" + bridge->options().address);
    std::filesystem::create_directories(dir);
    const auto file = (dir / "rig.json").string();
    std::ofstream(file) << R"({"nodes": [{"id": 3, "dcf": ")" NETWORK_DATA_DIR
                           R"(/io_node.dcf", "configureOnBoot": true},
                                         {"id": 1, "identity": {"vendor": "0x00000123"}, "configureOnBoot": true},
                                         {"id": 2}]})";
    ChildProcess child({VELKCAN_PATH, "--json", "--bridge", bridge->options().address, "network", "watch", file,
                        "--interval", "0.5", "--duration", "60"});
    std::vector<nlohmann::json> lines;
    ASSERT_TRUE(readUntil(child, &lines, event("state", 3)));
    EXPECT_TRUE(bridge->sdoWrites().empty());
    // Node 2 boots unexpectedly too, but its description does not ask;
    // node 1 is not the device described, and watch goes on.
    ASSERT_TRUE(bridge->reboot(2));
    ASSERT_TRUE(bridge->reboot(1));
    ASSERT_TRUE(readUntil(child, &lines, event("configured", 1)));
    EXPECT_FALSE(lines.back()["ok"].get<bool>());
    EXPECT_NE(lines.back()["words"].get<std::string>().find("failed: "), std::string::npos) << lines.back().dump();
    EXPECT_NE(lines.back()["words"].get<std::string>().find("0x00000123"), std::string::npos) << lines.back().dump();
    ASSERT_TRUE(bridge->reboot(3));
    ASSERT_TRUE(readUntil(child, &lines, event("configured", 3)));
    const auto configured = lines.back();
    EXPECT_TRUE(configured["ok"].get<bool>()) << configured.dump();
    EXPECT_GT(configured["dcfWrites"].get<int>(), 0);
    EXPECT_NE(configured["words"].get<std::string>().find("node 3 configured again after its unexpected boot-up: "),
              std::string::npos);
    const auto writes = bridge->sdoWrites();
    EXPECT_EQ(writes.size(), configured["dcfWrites"].get<std::size_t>());
    for (const auto &w : writes) {
        EXPECT_EQ(w.node, 3);
        EXPECT_FALSE(w.abort);
    }
    bool bootSeen = false;
    for (const auto &j : lines) {
        bootSeen = bootSeen || (j["kind"] == "boot-up" && j["node"] == 3 && j["boot"] == "unexpected");
        EXPECT_FALSE(j["kind"] == "configured" && j["node"] == 2) << j.dump();
    }
    EXPECT_TRUE(bootSeen);
    // Started by the configuration.
    ASSERT_TRUE(readUntil(child, &lines, [](const nlohmann::json &j) {
        return j["kind"] == "state" && j["node"] == 3 && j["to"] == "operational";
    }));
    child.kill();
    child.wait();
    std::filesystem::remove_all(dir);
}

TEST(NetworkWatch, RefusesWhatItCannotWatchInWords) {
    struct Case {
        std::vector<std::string> arguments;
        std::string words;
    };
    const Case cases[] = {
        {{}, "nothing to watch"},
        {{"--nodes", "0"}, "not a node id 1..127"},
        {{"--nodes", "1,200"}, "200"},
        {{"--nodes", "1", "--guard", "100"}, "--guard takes MS:FACTOR"},
        {{"--nodes", "1", "--guard", "0:3"}, "must be above 0"},
        {{"/nonexistent/net.json"}, "/nonexistent/net.json"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> command{VELKCAN_PATH, "--bridge", "127.0.0.1", "network", "watch"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess child(command, true);
        const std::string output = child.readAll();
        EXPECT_EQ(child.wait(), 1) << output;
        EXPECT_NE(output.find(c.words), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace velk::test
