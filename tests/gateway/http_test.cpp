// SPDX-License-Identifier: MIT
// velkgate's HTTP API against a simulated bridge, with no broker: the
// endpoints, their statuses, the token rule and the event stream.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "support/child_process.h"

namespace {

using nlohmann::json;
using velk::test::ChildProcess;
using namespace std::chrono_literals;

constexpr int httpPort = 18080;

velk::sim::SimulatorOptions rigOptions() {
    std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds");
    std::stringstream text;
    text << in.rdbuf();
    velk::sim::SimulatorOptions o;
    o.nodeSheets[1] = velk::canopen::readDataSheet(text.str(), "velk_io.eds");
    return o;
}

json bodyOf(const httplib::Result &r) { return r ? json::parse(r->body, nullptr, false) : json(); }

// A simulator and velkgate serving HTTP on the simulator's own loopback
// address (so tests in parallel do not meet), its link open.
class Http : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        bridge_ = velk::sim::startOnFreeLoopback(rigOptions());
        ASSERT_TRUE(bridge_);
        const std::string host = bridge_->options().address;
        std::vector<std::string> command{VELKGATE_PATH,
                                         "--rig",
                                         "http",
                                         "--bridge",
                                         host,
                                         "--http",
                                         host + ":" + std::to_string(httpPort),
                                         "--eds",
                                         "1:" + std::string(EDS_DIR) + "/velk_io.eds",
                                         "--commands",
                                         "read-write"};
        command.insert(command.end(), extra.begin(), extra.end());
        daemon_ = std::make_unique<ChildProcess>(command);
        client_ = std::make_unique<httplib::Client>(host, httpPort);
        client_->set_read_timeout(10s);
        ASSERT_TRUE(waitFor("/api/link", [](const json &j) { return j.value("link", "") == "open"; }));
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->interrupt();
            EXPECT_EQ(daemon_->wait(), 0);
        }
    }
    // Polls a GET endpoint until `wanted` holds of its body.
    bool waitFor(const std::string &path, const std::function<bool(const json &)> &wanted) {
        for (int i = 0; i < 200; ++i) {
            const json j = bodyOf(client_->Get(path));
            if (j.is_object() && wanted(j)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    httplib::Result post(const std::string &path, const std::string &body, httplib::Headers headers = {}) {
        return client_->Post(path, headers, body, "application/json");
    }

    std::unique_ptr<velk::sim::BridgeSimulator> bridge_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<httplib::Client> client_;
};

auto nodeState(int node, const std::string &state) {
    return [node, state](const json &j) {
        for (const auto &n : j.value("nodes", json::array()))
            if (n.value("node", 0) == node && n.value("state", "") == state) return true;
        return false;
    };
}

TEST_F(Http, EndpointsAnswerWithTheirStatusAndBody) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char *method, *path, *body, *contentType;
        int status;
        json expected;  // fields the reply holds
    };
    const Case cases[] = {
        {"POST",
         "/api/sdo/read",
         R"({"node":1,"name":"Manufacturer device name"})",
         "application/json",
         200,
         {{"ok", true}, {"value", "VelkSim I/O"}}},
        {"POST",
         "/api/sdo/write",
         R"({"node":1,"name":"Setting U16","value":4321})",
         "application/json",
         200,
         {{"ok", true}}},
        {"POST",
         "/api/sdo/read",
         R"({"node":1,"index":"0x2001"})",
         "application/json",
         200,
         {{"ok", true}, {"value", 4321}}},
        {"POST",
         "/api/sdo/write",
         R"({"node":1,"value":"x","name":"Manufacturer device name"})",
         "application/json",
         409,
         {{"ok", false}, {"abortCode", 0x06010002}, {"meaning", "Attempt to write a read only object"}}},
        {"POST",
         "/api/sdo/read",
         R"({"node":1,"index":"0x2001","sub":"first"})",
         "application/json",
         400,
         {{"ok", false}, {"code", -400}}},
        {"POST", "/api/nmt", R"({"node":2,"command":"sleep"})", "application/json", 400, {{"code", -400}}},
        {"POST", "/api/sdo/read", "not json", "application/json", 400, {{"code", -400}}},
        {"POST", "/api/pdo/send", R"({"cobId":513,"data":"01 02"})", "application/json", 200, {{"ok", true}}},
        {"POST", "/api/sdo/read", R"({"node":1,"index":"0x2001"})", "text/plain", 415, {{"ok", false}}},
        {"GET", "/api/sdo/read", "", "", 405, {{"ok", false}}},
        {"POST", "/api/nodes", "{}", "application/json", 405, {{"ok", false}}},
        {"GET", "/api/nowhere", "", "", 404, {{"ok", false}, {"error", "no such endpoint: /api/nowhere"}}},
        {"POST", "/api/sdo/read", nullptr, "application/json", 413, {{"ok", false}}},
    };
    // Without a token, only velkgate's own name is taken as Host, so that
    // a page whose site name was made to resolve to loopback is refused.
    const auto foreign = client_->Get("/api/nodes", {{"Host", "dashboard.example:" + std::to_string(httpPort)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << foreign->body;
    const std::string large(20000, ' ');
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : "(large)"));
        const auto r = std::string(c.method) == "GET" ? client_->Get(c.path)
                                                      : client_->Post(c.path, c.body ? c.body : large, c.contentType);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        const json j = bodyOf(r);
        for (const auto &[key, value] : c.expected.items()) EXPECT_EQ(j.value(key, json()), value) << r->body;
    }
}

TEST_F(Http, TheViewsShowTheLinkTheSheetsAndANodeStartedByNmt) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A bridge slow to say its firmware is asked again at the next poll.
    ASSERT_TRUE(waitFor("/api/link", [](const json &j) { return j.contains("firmware"); }));
    const json link = bodyOf(client_->Get("/api/link"));
    EXPECT_EQ(link.value("bridge", ""), bridge_->options().address) << link.dump();
    EXPECT_EQ(link.value("firmware", ""), "1.0") << link.dump();
    EXPECT_EQ(link.value("library", ""), VELK_VERSION) << link.dump();

    const json sheets = bodyOf(client_->Get("/api/sheets"));
    const json &entries = sheets["sheets"]["1"];
    ASSERT_TRUE(entries.is_array()) << sheets.dump();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        json{{"index", 0x1008},
                             {"sub", 0},
                             {"name", "Manufacturer device name"},
                             {"type", "string"},
                             {"access", "const"}}),
              entries.end())
        << entries.dump();

    // A sub-index is named with its object, which its own name needs.
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [](const json &e) {
                               return e.value("index", 0) == 0x1018 && e.value("sub", 0) == 1 &&
                                      e.value("name", "") == "Identity object.Vendor-ID" &&
                                      e.value("object", "") == "Identity object";
                           }),
              entries.end())
        << entries.dump();

    ASSERT_TRUE(waitFor("/api/nodes", nodeState(2, "pre-operational")));
    const auto started = post("/api/nmt", R"({"node":2,"command":"start"})");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_TRUE(waitFor("/api/nodes", nodeState(2, "operational")));
}

// The page and everything it loads come from velkgate, under a policy that
// lets it load nothing from anywhere else.
TEST_F(Http, ThePageAndAllItLoadsAreServedByVelkgateAlone) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto page = client_->Get("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = page->get_header_value("Content-Security-Policy");
    for (const char *rule : {"default-src 'none'", "script-src 'self'", "connect-src 'self'"})
        EXPECT_NE(policy.find(rule), std::string::npos) << policy;

    std::vector<std::string> loaded;
    for (const char *attribute : {"src=\"", "href=\""}) {
        for (auto at = page->body.find(attribute); at != std::string::npos; at = page->body.find(attribute, at + 1)) {
            const auto from = at + std::strlen(attribute);
            loaded.push_back(page->body.substr(from, page->body.find('"', from) - from));
        }
    }
    ASSERT_GE(loaded.size(), 4u) << page->body;
    for (const auto &path : loaded) {
        if (path.rfind("data:", 0) == 0) continue;
        EXPECT_EQ(path.find(':'), std::string::npos) << "the page loads from elsewhere: " << path;
        const auto r = client_->Get("/" + path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_FALSE(r->body.empty()) << path;
    }
    EXPECT_EQ(client_->Get("/vendor/uPlot.iife.min.js")->get_header_value("Content-Type"),
              "text/javascript; charset=utf-8");
}

// Server-Sent Events: "event: NAME" and "data: JSON" lines, a blank line
// after each; lines starting with ':' are comments.
std::map<std::string, std::vector<json>> eventsIn(const std::string &text) {
    std::map<std::string, std::vector<json>> events;
    std::istringstream lines(text);
    std::string line, name;
    while (std::getline(lines, line)) {
        if (line.rfind("event: ", 0) == 0) name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) events[name].push_back(json::parse(line.substr(6), nullptr, false));
    }
    return events;
}

TEST_F(Http, TheStreamCarriesADecodedPdoAndAnEmergencyWithItsMeaning) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::mutex lock;
    std::string received;
    std::atomic<bool> done{false};
    httplib::Client streamClient(bridge_->options().address, httpPort);
    streamClient.set_read_timeout(5s);
    std::thread reader([&] {
        streamClient.Get("/api/stream", [&](const char *data, std::size_t length) {
            std::lock_guard<std::mutex> hold(lock);
            received.append(data, length);
            return !done.load();
        });
    });
    const auto seen = [&](const std::function<bool(const std::map<std::string, std::vector<json>> &)> &wanted) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (wanted(eventsIn(received))) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    // Node 1 started sends its mapped TPDO1 on its event timer.
    const auto started = post("/api/nmt", R"({"node":1,"command":"start"})");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_TRUE(seen([](const auto &events) {
        if (!events.count("pdo")) return false;
        for (const auto &p : events.at("pdo"))
            if (p.value("cobId", 0) == 0x181 && p.value("pdo", "") == "TPDO 1" && p["values"].size() == 3) return true;
        return false;
    })) << received;
    EXPECT_TRUE(seen([](const auto &events) {
        return events.count("node") && events.at("node").back().value("state", "") == "operational";
    })) << received;

    ASSERT_TRUE(bridge_->raiseEmergency(1, 0x4210, 0x09, {1, 2, 3, 4, 5}));
    EXPECT_TRUE(seen([](const auto &events) {
        if (!events.count("emcy")) return false;
        const json &e = events.at("emcy").back();
        return e.value("errorCode", 0) == 0x4210 && e.value("meaning", "").find("emperature") != std::string::npos;
    })) << received;
    done = true;
    reader.join();
}

// On loopback the token is asked for only when told: the rule of any other
// address, seen without leaving loopback.
TEST_F(Http, WithATokenRequiredAPostWithoutItIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start({"--http-token-required"}));
    std::string line;
    ASSERT_TRUE(daemon_->readLine(&line));
    const std::string prefix = "velkgate: HTTP token ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string token = line.substr(prefix.size());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    const std::string read = R"({"node":1,"index":"0x1008"})";
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
        {{{"Authorization", token}}, 401},
        {{{"Cookie", "token=" + token}}, 401},
        {{{"Authorization", "Bearer " + token}}, 200},
    };
    for (const auto &c : cases) {
        const auto r = post("/api/sdo/read", read, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
    }
    // Reading the views needs no token.
    EXPECT_EQ(client_->Get("/api/nodes")->status, 200);
}

}  // namespace
