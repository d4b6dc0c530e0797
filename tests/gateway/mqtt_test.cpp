// SPDX-License-Identifier: MIT
// velkgate against Debian's mosquitto broker and simulated bridges: what a
// subscriber sees, through kills, bridge and broker restarts, and TLS.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "loopback.h"
#include "mqtt_commands.h"
#include "support/child_process.h"
#include "support/mosquitto_broker.h"
#include "velkcanopen.h"

namespace {

using nlohmann::json;
using velk::test::brokerProgram;
using velk::test::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path scratchDirectory() {
    const fs::path dir = fs::temp_directory_path() / ("velkgate-test-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

using Broker = velk::test::MosquittoBroker;

// "velk/<rig>/reply/test": the reply topic velkgate allows for a command
// on "velk/<rig>/cmd/…".
std::string replyTopicOf(const std::string &commandTopic) {
    const auto rigEnd = commandTopic.find('/', commandTopic.find('/') + 1);
    return commandTopic.substr(0, rigEnd) + "/reply/test";
}

// A subscriber to every topic, keeping every message by topic and the
// replies by their correlation data.
class Subscriber {
public:
    Subscriber(const Broker &broker) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto *m, void *, int rc, int, const mosquitto_property *) {
            if (rc == 0) mosquitto_subscribe_v5(m, nullptr, "#", 1, 0, nullptr);
        });
        mosquitto_message_v5_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m,
                                                    const mosquitto_property *properties) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard<std::mutex> hold(s->lock_);
            std::string payload(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
            void *correlation = nullptr;
            std::uint16_t length = 0;
            // Requests carry correlation data too: only those off the
            // command topics are answers.
            if (std::string_view(m->topic).find("/cmd/") == std::string_view::npos &&
                mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
                s->replies_[std::string(static_cast<const char *>(correlation), length)].push_back(payload);
                std::free(correlation);
            }
            s->messages_[m->topic].push_back(std::move(payload));
            s->arrived_.notify_all();
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, broker.address().c_str(), Broker::port, 10);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        // Not forced: a cancelled network thread could leave the client's
        // mutexes locked as it is destroyed. Once disconnected it ends.
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // The first message on `topic` from the `from`-th on that satisfies
    // `wanted`, within `timeout`: generous, as the daemons share "api_mutex"
    // with every other test process of the user while ctest runs many.
    std::optional<json> waitFor(const std::string &topic, const std::function<bool(const json &)> &wanted,
                                std::chrono::milliseconds timeout = 30s, std::size_t from = 0) {
        std::unique_lock<std::mutex> hold(lock_);
        std::optional<json> found;
        arrived_.wait_for(hold, timeout, [&] {
            const auto &list = messages_[topic];
            for (std::size_t i = from; i < list.size(); ++i) {
                const json j = json::parse(list[i], nullptr, false);
                if (wanted(j)) {
                    found = j;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Publishes `body` to `topic` as an MQTT 5 request, as mosquitto_rr
    // does, and waits for the reply that carries its correlation data.
    std::optional<json> request(const std::string &topic, const std::string &body,
                                std::chrono::milliseconds timeout = 30s) {
        // "api_mutex" is the user's: other tests' processes may hold it for
        // a whole time-out meanwhile, as other programs of a user may.
        auto reply = requestOnce(topic, body, timeout);
        for (int retry = 0; retry < 3 && reply && reply->value("code", 0) == VELK_MUTEX_TIMEOUT; ++retry)
            reply = requestOnce(topic, body, timeout);
        return reply;
    }
    std::optional<json> requestOnce(const std::string &topic, const std::string &body,
                                    std::chrono::milliseconds timeout) {
        const std::string correlation = "c" + std::to_string(++requests_);
        if (!publish(topic, body, replyTopicOf(topic), correlation)) return std::nullopt;
        return reply(correlation, 1, timeout);
    }
    // A request with the response topic and correlation data given (none
    // when empty).
    bool publish(const std::string &topic, const std::string &body, const std::string &responseTopic,
                 const std::string &correlation, bool retain = false) {
        mosquitto_property *properties = nullptr;
        if (!responseTopic.empty())
            mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        if (!correlation.empty())
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<std::uint16_t>(correlation.size()));
        const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(),
                                            1, retain, properties);
        mosquitto_property_free_all(&properties);
        return rc == MOSQ_ERR_SUCCESS;
    }
    // The `nth` (from 1) reply that carries `correlation`.
    std::optional<json> reply(const std::string &correlation, std::size_t nth = 1,
                              std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!arrived_.wait_for(hold, timeout, [&] { return replies_[correlation].size() >= nth; })) return std::nullopt;
        return json::parse(replies_[correlation][nth - 1], nullptr, false);
    }
    std::size_t replies(const std::string &correlation) {
        std::lock_guard<std::mutex> hold(lock_);
        return replies_[correlation].size();
    }
    std::size_t count(const std::string &topic) {
        std::lock_guard<std::mutex> hold(lock_);
        return messages_[topic].size();
    }
    std::vector<json> all(const std::string &topic) {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<json> out;
        for (const auto &p : messages_[topic]) out.push_back(json::parse(p, nullptr, false));
        return out;
    }

private:
    mosquitto *mosq_ = nullptr;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::map<std::string, std::vector<std::string>> messages_;
    std::map<std::string, std::vector<std::string>> replies_;  // by correlation data
    int requests_ = 0;
};

const velk::canopen::DataSheet &ioSheet() {
    static const velk::canopen::DataSheet sheet = [] {
        std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds");
        std::stringstream text;
        text << in.rdbuf();
        return velk::canopen::readDataSheet(text.str(), "velk_io.eds");
    }();
    return sheet;
}

velk::sim::SimulatorOptions rigOptions(const std::string &address = "127.0.0.1") {
    velk::sim::SimulatorOptions o;
    o.address = address;
    o.nodeSheets[1] = ioSheet();
    o.producers.push_back({0x301, 8, velk::sim::PdoProducer::Content::counter, {}, 20});
    return o;
}

// Node 1 started, so that its mapped TPDO1 (event timer) goes on the bus;
// done over a link of the test's own before the daemon connects.
void startNode(const velk::sim::BridgeSimulator &bridge) {
    ASSERT_EQ(CAN_Connect(velk::sim::addressInteger(bridge.options().address)), VELK_OK);
    EXPECT_EQ(CAN_SetNodeState(1, VELK_NMT_START), VELK_OK);
    CAN_Disconnect();
}

std::unique_ptr<ChildProcess> startGateway(const std::string &rig, const velk::sim::BridgeSimulator &bridge,
                                           const Broker &broker, std::vector<std::string> extra = {}) {
    std::vector<std::string> command{VELKGATE_PATH,
                                     "--rig",
                                     rig,
                                     "--bridge",
                                     bridge.options().address,
                                     "--broker",
                                     broker.endpoint(),
                                     "--eds",
                                     "1:" + std::string(EDS_DIR) + "/velk_io.eds",
                                     "--pdo",
                                     "0x301",
                                     "--poll-ms",
                                     "1000"};
    command.insert(command.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(command, true);
}

// Three rigs, "rig0" to "rig2": a simulator and a daemon each, the daemon
// given extra(i); with `started`, node 1 of each is started first.
void startRigs(const Broker &broker, std::vector<std::unique_ptr<velk::sim::BridgeSimulator>> *bridges,
               std::vector<std::unique_ptr<ChildProcess>> *daemons,
               const std::function<std::vector<std::string>(int)> &extra, bool started) {
    for (int i = 0; i < 3; ++i) {
        bridges->push_back(velk::sim::startOnFreeLoopback(rigOptions()));
        ASSERT_TRUE(bridges->back());
        if (started) startNode(*bridges->back());
        daemons->push_back(startGateway("rig" + std::to_string(i), *bridges->back(), broker, extra(i)));
    }
}

auto state(const std::string &s) {
    return [s](const json &j) { return j.is_object() && j.value("state", "") == s; };
}
auto any = [](const json &j) { return j.is_object(); };

class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(brokerProgram))
            GTEST_SKIP() << brokerProgram << " is not installed (Debian package mosquitto): no broker to test with";
        dir_ = scratchDirectory();
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(Gateway, ThreeRigsPublishStateAndDecodedPdosAndTheWillSaysOffline) {
    Broker broker(dir_);
    std::vector<std::unique_ptr<velk::sim::BridgeSimulator>> bridges;
    std::vector<std::unique_ptr<ChildProcess>> daemons;
    ASSERT_NO_FATAL_FAILURE(startRigs(
        broker, &bridges, &daemons, [](int) { return std::vector<std::string>{}; }, true));
    Subscriber sub(broker);
    for (int i = 0; i < 3; ++i) {
        const std::string rig = "velk/rig" + std::to_string(i) + "/";
        // Online comes before the bridge is reached; the firmware once it is.
        const auto status =
            sub.waitFor(rig + "status", [](const json &j) { return state("online")(j) && j.contains("firmware"); });
        ASSERT_TRUE(status) << rig;
        EXPECT_EQ(status->value("library", ""), VELK_VERSION) << status->dump();
        EXPECT_EQ(status->value("firmware", ""), "1.0") << status->dump();
        EXPECT_TRUE(sub.waitFor(rig + "link", state("open"))) << rig;
        EXPECT_TRUE(sub.waitFor(rig + "node/1/state", state("operational"))) << rig;
        EXPECT_TRUE(sub.waitFor(rig + "node/2/state", state("pre-operational"))) << rig;
        const auto tpdo = sub.waitFor(rig + "pdo/0x181", [](const json &j) { return j.contains("values"); });
        ASSERT_TRUE(tpdo) << rig;
        EXPECT_EQ(tpdo->value("node", 0), 1) << tpdo->dump();
        EXPECT_EQ(tpdo->value("pdo", ""), "TPDO 1");
        EXPECT_EQ((*tpdo)["values"].size(), 3u) << tpdo->dump();
        for (const auto &[name, value] : (*tpdo)["values"].items()) EXPECT_TRUE(value.is_number()) << name;
        const auto plain = sub.waitFor(rig + "pdo/0x301", any);
        ASSERT_TRUE(plain) << rig;
        EXPECT_EQ(plain->value("data", "").size(), 8u * 3 - 1) << plain->dump();
        EXPECT_FALSE(plain->contains("values"));
    }

    // An emergency on one rig reaches its topic with its meaning.
    ASSERT_TRUE(bridges[0]->raiseEmergency(1, 0x4210, 0x09, {1, 2, 3, 4, 5}));
    const auto emcy = sub.waitFor("velk/rig0/emcy/1", any);
    ASSERT_TRUE(emcy);
    EXPECT_EQ(emcy->value("errorCode", 0), 0x4210);
    EXPECT_EQ(emcy->value("errorRegister", 0), 0x09);
    EXPECT_EQ(emcy->value("data", ""), "01 02 03 04 05");
    EXPECT_NE(emcy->value("meaning", "").find("emperature"), std::string::npos) << emcy->dump();

    // Killed: the broker publishes the will. Interrupted: the daemon says
    // it itself and ends with 0.
    daemons[1]->kill();
    EXPECT_TRUE(sub.waitFor("velk/rig1/status", state("offline"), 60s));
    daemons[2]->interrupt();
    EXPECT_EQ(daemons[2]->wait(), 0);
    EXPECT_TRUE(sub.waitFor("velk/rig2/status", state("offline")));
    EXPECT_TRUE(sub.waitFor("velk/rig0/status", state("online")));
}

// Each rig answers its own commands, correlated, through the daemon; the
// one left read-only refuses a write, and a bad body is refused unsent.
TEST_F(Gateway, CommandsToEachRigGetCorrelatedAnswersAndRefusals) {
    Broker broker(dir_);
    std::vector<std::unique_ptr<velk::sim::BridgeSimulator>> bridges;
    std::vector<std::unique_ptr<ChildProcess>> daemons;
    ASSERT_NO_FATAL_FAILURE(startRigs(
        broker, &bridges, &daemons,
        [](int i) {
            return std::vector<std::string>{"--commands", i < 2 ? "read-write" : "read-only"};
        },
        false));
    Subscriber sub(broker);
    for (int i = 0; i < 3; ++i) {
        const std::string rig = "velk/rig" + std::to_string(i) + "/";
        ASSERT_TRUE(sub.waitFor(rig + "link", state("open"))) << rig;
        const auto read = sub.request(rig + "cmd/sdo/read", R"({"node":1,"name":"Manufacturer device name"})");
        ASSERT_TRUE(read) << rig;
        EXPECT_EQ(read->value("value", json()), "VelkSim I/O") << read->dump();
        const std::string value = std::to_string(1000 + i);
        const auto write =
            sub.request(rig + "cmd/sdo/write", R"({"node":1,"name":"Setting U16","value":)" + value + "}");
        ASSERT_TRUE(write) << rig;
        const auto nmt = sub.request(rig + "cmd/nmt", R"({"node":2,"command":"start"})");
        ASSERT_TRUE(nmt) << rig;
        if (i < 2) {
            EXPECT_EQ(write->value("ok", json()), true) << write->dump();
            EXPECT_EQ(nmt->value("ok", json()), true) << nmt->dump();
            const auto back = sub.request(rig + "cmd/sdo/read", R"({"node":1,"index":"0x2001"})");
            ASSERT_TRUE(back);
            EXPECT_EQ(back->value("value", json()), 1000 + i) << back->dump();
            EXPECT_TRUE(sub.waitFor(rig + "node/2/state", state("operational"))) << rig;
        } else {
            EXPECT_EQ(write->value("ok", json()), false);
            EXPECT_EQ(write->value("code", json()), -403) << write->dump();
            EXPECT_NE(write->value("error", std::string()).find("read-write"), std::string::npos) << write->dump();
            EXPECT_EQ(nmt->value("code", json()), -403) << nmt->dump();
        }
        // The daemon polls the nodes meanwhile: what shows that nothing was
        // sent is the node's log of SDO writes.
        const std::size_t writes = bridges[i]->sdoWrites().size();
        const auto bad =
            sub.request(rig + "cmd/sdo/write", R"({"node":1,"index":"0x2001","type":"u16","value":70000})");
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->value("code", json()), i < 2 ? -400 : -403) << bad->dump();
        EXPECT_EQ(bridges[i]->sdoWrites().size(), writes) << "a bad request reached the bridge";
    }
}

TEST_F(Gateway, ABridgeThatReturnsIsFollowedWithItsPdosRegisteredAgain) {
    Broker broker(dir_);
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    const std::string address = bridge->options().address;
    auto daemon = startGateway("back", *bridge, broker);
    Subscriber sub(broker);
    ASSERT_TRUE(sub.waitFor("velk/back/link", state("open")));
    ASSERT_TRUE(sub.waitFor("velk/back/pdo/0x301", any));

    bridge.reset();
    ASSERT_TRUE(sub.waitFor("velk/back/link", state("lost")));
    const std::size_t before = sub.count("velk/back/pdo/0x301");
    bridge = std::make_unique<velk::sim::BridgeSimulator>(rigOptions(address));
    std::string error;
    ASSERT_TRUE(bridge->start(&error)) << error;
    EXPECT_TRUE(sub.waitFor("velk/back/link", state("open"), 30s, 1));
    EXPECT_TRUE(sub.waitFor("velk/back/pdo/0x301", any, 10s, before));
}

TEST_F(Gateway, ARestartedBrokerGetsTheRetainedStateAgain) {
    Broker broker(dir_);
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    auto daemon = startGateway("again", *bridge, broker);
    {
        Subscriber sub(broker);
        ASSERT_TRUE(sub.waitFor("velk/again/status", state("online")));
    }
    // Without persistence the new broker knows nothing retained: all it
    // holds comes from the daemon again.
    broker.stop();
    broker.start();
    Subscriber sub(broker);
    EXPECT_TRUE(sub.waitFor("velk/again/status", state("online"), 30s));
    EXPECT_TRUE(sub.waitFor("velk/again/link", state("open")));
    EXPECT_TRUE(sub.waitFor("velk/again/node/3/state", state("pre-operational")));
    EXPECT_TRUE(sub.waitFor("velk/again/pdo/0x301", any));
}

std::uint32_t counterOf(const json &pdo) {
    std::vector<std::uint8_t> bytes;
    std::stringstream text(pdo["data"].get<std::string>());
    for (std::string b; text >> b;) bytes.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    return static_cast<std::uint32_t>(bytes.at(0)) << 24 | bytes.at(1) << 16 | bytes.at(2) << 8 | bytes.at(3);
}

TEST_F(Gateway, DecimationKeepsTheNewestFrameAndCountsTheOthers) {
    Broker broker(dir_);
    auto options = rigOptions();
    options.producers = {{0x302, 8, velk::sim::PdoProducer::Content::counter, {}, 0}};
    auto bridge = velk::sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    Subscriber sub(broker);
    auto daemon = startGateway("slow", *bridge, broker, {"--pdo", "0x302", "--rate", "0x302:1"});
    ASSERT_TRUE(sub.waitFor("velk/slow/link", state("open")));
    // One burst goes to the bridge at once: the first frame is published
    // at once, the rest wait for the next second and only the last of them
    // goes.
    constexpr std::uint64_t frames = 200;
    ASSERT_TRUE(bridge->burst(0x302, frames));
    std::uint64_t seen = 0;
    std::vector<json> published;
    for (int i = 0; i < 200 && seen < frames; ++i) {
        std::this_thread::sleep_for(50ms);
        published = sub.all("velk/slow/pdo/0x302");
        seen = 0;
        for (const auto &p : published) seen += p["skipped"].get<std::uint64_t>() + 1;
    }
    EXPECT_EQ(seen, frames);
    EXPECT_LT(published.size(), 5u);
    // What the first publication replaced came before it; every later
    // publication is the newest of the frames it stands for.
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(counterOf(published.back()) - counterOf(published.front()),
              frames - 1 - published.front()["skipped"].get<std::uint64_t>());
}

TEST_F(Gateway, TlsToTheBrokerWithTheCaGiven) {
    const std::string d = dir_.string();
    // The address is known only once the broker's is claimed: a plain
    // listener first, then the TLS one on the same address, whose
    // certificate names it.
    Broker plain(dir_);
    const std::string address = plain.address();
    plain.stop();
    std::ofstream script(dir_ / "make-certificates.sh");
    script << "set -e\ncd " << d << "\n"
           << "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=velk-test-ca\n"
           << "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=velk-test-broker\n"
           << "echo subjectAltName=IP:" << address << " > san.ext\n"
           << "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
              "-extfile san.ext\n"
           // Run as root, the broker reads its key as the user it drops to.
           << "chmod 644 server.key\n";
    script.close();
    ASSERT_EQ(std::system(("sh " + d + "/make-certificates.sh >/dev/null 2>&1").c_str()), 0);
    const int tlsPort = 8883;
    std::ofstream conf(dir_ / "tls.conf");
    conf << "listener " << tlsPort << " " << address << "\nallow_anonymous true\npersistence false\n"
         << "cafile " << d << "/ca.crt\ncertfile " << d << "/server.crt\nkeyfile " << d << "/server.key\n";
    conf.close();
    ChildProcess tlsBroker({brokerProgram, "-c", (dir_ / "tls.conf").string()}, true);
    velk::test::waitUntilAccepting(address, tlsPort);
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    ChildProcess daemon({VELKGATE_PATH, "--rig", "secure", "--bridge", bridge->options().address, "--broker",
                         address + ":" + std::to_string(tlsPort), "--cafile", d + "/ca.crt"},
                        true);
    const auto seen =
        velk::test::runToEnd({"/usr/bin/mosquitto_sub", "-h", address, "-p", std::to_string(tlsPort), "--cafile",
                              d + "/ca.crt", "-t", "velk/secure/status", "-C", "1", "-W", "20", "-V", "mqttv5"});
    EXPECT_NE(seen.output.find("\"online\""), std::string::npos) << seen.output;
}

// A broker that takes only a user with a password: the daemon logs in with
// the one from its credentials file, one without gets nowhere, and neither
// says the password in anything it prints.
TEST_F(Gateway, ABrokerThatWantsAPasswordGetsTheOneFromTheFileAndNothingShowsIt) {
    if (!fs::exists("/usr/bin/mosquitto_passwd")) GTEST_SKIP() << "mosquitto_passwd is not installed";
    const std::string d = dir_.string();
    Broker plain(dir_);
    const std::string address = plain.address();
    plain.stop();
    const std::string password = "pa55-for-the-test";
    ASSERT_EQ(std::system(("/usr/bin/mosquitto_passwd -c -b " + d + "/passwd rig1 " + password +
                           " >/dev/null 2>&1 && chmod 644 " + d + "/passwd")
                              .c_str()),
              0);
    std::ofstream conf(dir_ / "auth.conf");
    conf << "listener " << Broker::port << " " << address << "\nallow_anonymous false\npersistence false\n"
         << "password_file " << d << "/passwd\n";
    conf.close();
    ChildProcess broker({brokerProgram, "-c", (dir_ / "auth.conf").string()}, true);
    for (int i = 0; i < 100 && !velk::test::accepts(address, Broker::port); ++i) std::this_thread::sleep_for(50ms);
    std::ofstream(dir_ / "credentials") << "rig1:" << password << "\n";
    fs::permissions(dir_ / "credentials", fs::perms::owner_read | fs::perms::owner_write);

    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    const std::string endpoint = address + ":" + std::to_string(Broker::port);
    ChildProcess withPassword({VELKGATE_PATH, "--rig", "rig1", "--bridge", bridge->options().address, "--broker",
                               endpoint, "--credentials", d + "/credentials"},
                              true);
    ChildProcess without({VELKGATE_PATH, "--rig", "anon", "--bridge", bridge->options().address, "--broker", endpoint},
                         true);
    const auto status = [&](const std::string &rig, const std::string &wait) {
        return velk::test::runToEnd({"/usr/bin/mosquitto_sub", "-h", address, "-p", std::to_string(Broker::port), "-u",
                                     "rig1", "-P", password, "-t", "velk/" + rig + "/status", "-C", "1", "-W", wait,
                                     "-V", "mqttv5"})
            .output;
    };
    EXPECT_NE(status("rig1", "20").find("\"online\""), std::string::npos);
    EXPECT_EQ(status("anon", "3").find("online"), std::string::npos);
    withPassword.interrupt();
    without.interrupt();
    const std::string said = withPassword.readAll() + without.readAll();
    withPassword.wait();
    without.wait();
    EXPECT_EQ(said.find(password), std::string::npos) << said;
}

std::uint8_t nodeState(const velk::sim::BridgeSimulator &bridge, std::uint8_t node) {
    for (const auto &n : bridge.nodes())
        if (n.id == node) return n.state;
    return 0;
}

// What the daemon said on standard error once stopped.
std::string outputOnStop(ChildProcess &daemon) {
    daemon.interrupt();
    std::string said = daemon.readAll();
    daemon.wait();
    return said;
}

// At boot the daemon may start before its broker: it keeps trying until
// the broker listens.
TEST_F(Gateway, ABrokerAbsentAtStartIsReachedOnceItListens) {
    Broker broker(dir_);
    broker.stop();
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    auto daemon = startGateway("late", *bridge, broker);
    // The first attempt has failed before the broker starts.
    std::string line;
    while (daemon->readLine(&line) && line.find("cannot reach the broker") == std::string::npos) {}
    ASSERT_NE(line.find("cannot reach the broker"), std::string::npos) << line;
    broker.start();
    Subscriber sub(broker);
    EXPECT_TRUE(sub.waitFor("velk/late/status", state("online"), 60s));
    EXPECT_TRUE(sub.waitFor("velk/late/link", state("open")));
}

// A retained command would run again whenever the daemon subscribes: it is
// answered as refused and never run, live or kept by the broker.
TEST_F(Gateway, ARetainedCommandIsRefusedAndNotRunNorAtTheNextSubscription) {
    Broker broker(dir_);
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    startNode(*bridge);
    const std::vector<std::string> readWrite{"--commands", "read-write"};
    auto daemon = startGateway("kept", *bridge, broker, readWrite);
    Subscriber sub(broker);
    ASSERT_TRUE(sub.waitFor("velk/kept/node/1/state", state("operational")));
    ASSERT_TRUE(
        sub.publish("velk/kept/cmd/nmt", R"({"node":1,"command":"stop"})", "velk/kept/reply/test", "kept", true));
    for (std::size_t subscription = 1; subscription <= 2; ++subscription) {
        const auto refused = sub.reply("kept", subscription);
        ASSERT_TRUE(refused) << "subscription " << subscription;
        EXPECT_EQ(refused->value("code", json()), -400) << refused->dump();
        EXPECT_NE(refused->value("error", "").find("retain"), std::string::npos) << refused->dump();
        // Commands run in their order: one answered after it shows that
        // the retained one was not queued before it.
        // A daemon just started may answer before its link is open (-503):
        // asked again until the bridge answers.
        auto later = sub.request("velk/kept/cmd/sdo/read", R"({"node":1,"index":"0x1000"})");
        for (int attempt = 0; attempt < 100 && later && later->value("code", 0) == -503; ++attempt) {
            std::this_thread::sleep_for(100ms);
            later = sub.request("velk/kept/cmd/sdo/read", R"({"node":1,"index":"0x1000"})");
        }
        ASSERT_TRUE(later);
        EXPECT_EQ(later->value("ok", json()), true) << later->dump();
        EXPECT_EQ(nodeState(*bridge, 1), velk::sim::nmtOperational) << "subscription " << subscription;
        if (subscription == 1) {
            // A new daemon subscribes again: the broker hands it the
            // retained command.
            const std::string said = outputOnStop(*daemon);
            EXPECT_NE(said.find("retained"), std::string::npos) << said;
            daemon = startGateway("kept", *bridge, broker, readWrite);
        }
    }
    // The command is cleared from the broker for the tests after.
    sub.publish("velk/kept/cmd/nmt", "", "", "", true);
}

// The client id has a random part unless given: two daemons of one rig
// (a spare beside its twin) do not take each other's session over.
TEST_F(Gateway, TwoDaemonsOfOneRigOnOneBrokerBothStayConnected) {
    Broker broker(dir_);
    auto first = velk::sim::startOnFreeLoopback(rigOptions());
    auto second = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(first && second);
    auto one = startGateway("twin", *first, broker);
    auto other = startGateway("twin", *second, broker);
    Subscriber sub(broker);
    ASSERT_TRUE(sub.waitFor("velk/twin/link", state("open")));
    // Both take the command, so both answer it. The link's retained state
    // may come from one daemon before the other subscribes: asked again
    // until both have answered one request.
    bool both = false;
    for (int attempt = 0; attempt < 12 && !both; ++attempt) {
        const std::string id = "both-" + std::to_string(attempt);
        ASSERT_TRUE(
            sub.publish("velk/twin/cmd/sdo/read", R"({"node":1,"index":"0x1000"})", "velk/twin/reply/test", id));
        both = sub.reply(id, 2, 5s).has_value();
    }
    EXPECT_TRUE(both);
    for (auto *daemon : {one.get(), other.get()}) {
        const std::string said = outputOnStop(*daemon);
        EXPECT_EQ(said.find("lost the broker"), std::string::npos) << said;
    }
}

// Data sheets from Windows tools often name entries in Latin-1: such a
// name is published with its bad bytes as U+FFFD, the daemon unharmed.
TEST_F(Gateway, ANameThatIsNotUtf8IsPublishedWithItsBadBytesReplaced) {
    Broker broker(dir_);
    std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds", std::ios::binary);
    std::string sheet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = "ParameterName=Uptime counter";
    ASSERT_NE(sheet.find(name), std::string::npos);
    sheet.replace(sheet.find(name), name.size(), "ParameterName=Uptime \xB0 counter");
    const fs::path latin1 = dir_ / "latin1.eds";
    std::ofstream(latin1, std::ios::binary) << sheet;
    const auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    startNode(*bridge);
    Subscriber sub(broker);
    // The later --eds of node 1 wins.
    const auto daemon = startGateway("latin", *bridge, broker, {"--eds", "1:" + latin1.string()});
    const auto tpdo = sub.waitFor("velk/latin/pdo/0x181", [](const json &j) { return j.contains("values"); });
    ASSERT_TRUE(tpdo);
    EXPECT_TRUE((*tpdo)["values"].contains("Uptime \xEF\xBF\xBD counter")) << tpdo->dump();
    // Alive still: it ends as told, not killed by a name.
    daemon->interrupt();
    EXPECT_EQ(daemon->wait(), 0);
}

TEST(ReplyTopics, OnlyTheRigsOwnReplyTopicsAreAllowed) {
    struct Case {
        std::string topic;
        bool allowed;
    };
    const std::string prefix = "velk/rig1/";
    for (const auto &[topic, allowed] : std::vector<Case>{
             {"velk/rig1/reply/alice", true},
             {"velk/rig1/reply/alice/42", true},
             {"velk/rig1/reply/x", true},
             {"velk/rig1/reply", false},
             {"velk/rig1/reply/", false},
             {"velk/rig1/replies/alice", false},
             {"velk/rig1/status", false},
             {"velk/rig1/cmd/nmt", false},
             {"velk/rig1/node/1/state", false},
             {"velk/rig2/reply/alice", false},
             {"velk/rig10/reply/alice", false},
             {"velk/rig/reply/alice", false},
             {"velk/+/reply/alice", false},
             {"velk/rig1/reply/+", false},
             {"velk/rig1/reply/#", false},
             {std::string("velk/rig1/reply/a\0b", 19), false},
             {"/velk/rig1/reply/alice", false},
             {"alice/inbox", false},
             {"", false},
         })
        EXPECT_EQ(velk::gateway::replyTopicAllowed(topic, prefix), allowed) << topic;
}

// A client allowed to publish commands must not have the daemon publish
// where it may not: a command naming such a response topic is neither run
// nor answered, and a flood of them writes a few lines, not one each.
TEST_F(Gateway, ACommandWithAResponseTopicElsewhereIsNotRunNorAnswered) {
    Broker broker(dir_);
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    startNode(*bridge);
    auto daemon = startGateway("deputy", *bridge, broker, {"--commands", "read-write"});
    Subscriber sub(broker);
    ASSERT_TRUE(sub.waitFor("velk/deputy/node/1/state", state("operational")));
    const std::vector<std::string> elsewhere{"velk/deputy/status",       "velk/deputy/link",  "velk/deputy/cmd/nmt",
                                             "velk/other/reply/alice",   "velk/deputy/reply", "velk/deputy/replies/x",
                                             "velk/deputyx/reply/alice", "alice/inbox"};
    constexpr int flood = 100;
    for (const auto &topic : elsewhere)
        for (int i = 0; i < flood; ++i)
            ASSERT_TRUE(sub.publish("velk/deputy/cmd/nmt", R"({"node":1,"command":"stop"})", topic, "elsewhere"));
    // Commands are taken in their order: one answered after them shows
    // they have all been seen.
    const auto later = sub.request("velk/deputy/cmd/sdo/read", R"({"node":1,"index":"0x1000"})");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->value("ok", json()), true) << later->dump();
    for (const std::string allowed : {"velk/deputy/reply/alice", "velk/deputy/reply/alice/1/2"}) {
        ASSERT_TRUE(sub.publish("velk/deputy/cmd/sdo/read", R"({"node":1,"index":"0x1000"})", allowed, allowed));
        const auto answer = sub.reply(allowed);
        ASSERT_TRUE(answer) << allowed;
        EXPECT_EQ(answer->value("ok", json()), true) << answer->dump();
        EXPECT_EQ(sub.count(allowed), 1u);
    }
    EXPECT_EQ(sub.replies("elsewhere"), 0u);
    EXPECT_EQ(nodeState(*bridge, 1), velk::sim::nmtOperational);
    const std::string said = outputOnStop(*daemon);
    std::size_t lines = 0;
    for (std::size_t at = said.find("not answered"); at != std::string::npos; at = said.find("not answered", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u) << said;
    EXPECT_LT(lines, elsewhere.size() * flood / 4) << said;
    EXPECT_NE(said.find("more such lines were left out"), std::string::npos) << said;
}

// Hostile or unlucky commands get a reply in words with a code: too large
// for a body the HTTP API would take, too many at once, or the link closed.
TEST_F(Gateway, CommandsRefusedBeforeTheyRunAreAnsweredWithCodes) {
    Broker broker(dir_);
    auto bridge = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge);
    const std::string address = bridge->options().address;
    auto daemon = startGateway("refuse", *bridge, broker, {"--commands", "read-write"});
    Subscriber sub(broker);
    ASSERT_TRUE(sub.waitFor("velk/refuse/link", state("open")));
    const std::string padded = R"({"node":1,"index":"0x1000","name":")";
    const auto bodyOf = [&](std::size_t size) { return padded + std::string(size - padded.size() - 2, 'x') + "\"}"; };
    struct Case {
        std::string name;
        std::string body;
        int code;
        std::string said;
    };
    for (const auto &c : std::vector<Case>{
             {"just too large", bodyOf(16 * 1024 + 1), -400, "at most 16384"},
             {"4 MiB", bodyOf(4u << 20), -400, "at most 16384"},
             {"at the limit", bodyOf(16 * 1024), -400, "name"},
         }) {
        const auto reply = sub.request("velk/refuse/cmd/sdo/read", c.body, 60s);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->value("code", json()), c.code) << c.name << ": " << reply->dump().substr(0, 300);
        EXPECT_NE(reply->value("error", "").find(c.said), std::string::npos)
            << c.name << ": " << reply->dump().substr(0, 300);
    }
    // A burst beyond what may wait: the ones refused say so with a code.
    // NMT starts, since each holds its command thread for the library's
    // pause after a start: reads the simulator answers at once could drain
    // the queue as fast as the broker fills it.
    constexpr int burst = 400;
    for (int i = 0; i < burst; ++i)
        ASSERT_TRUE(
            sub.publish("velk/refuse/cmd/nmt", R"({"node":1,"command":"start"})", "velk/refuse/reply/test", "burst"));
    ASSERT_TRUE(sub.reply("burst", burst, 120s));
    int busy = 0;
    for (std::size_t i = 1; i <= burst; ++i) {
        const auto r = sub.reply("burst", i);
        ASSERT_TRUE(r);
        if (r->value("ok", false)) continue;
        ++busy;
        EXPECT_EQ(r->value("code", json()), -429) << r->dump();
        EXPECT_NE(r->value("error", "").find("too many commands are waiting"), std::string::npos) << r->dump();
    }
    EXPECT_GT(busy, 0);
    // The bridge gone: the link is not open, and the reply says so.
    bridge.reset();
    ASSERT_TRUE(sub.waitFor("velk/refuse/link", state("lost")));
    const auto closed = sub.request("velk/refuse/cmd/sdo/read", R"({"node":1,"index":"0x1000"})");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value("code", json()), -503) << closed->dump();
    EXPECT_NE(closed->value("error", "").find("is not open"), std::string::npos) << closed->dump();
}

// With a network description velkgate brings the network up as the link
// opens, publishes each node's health, says when a node is lost, back or
// booted unexpectedly, and configures such a node again where the
// description asks. The heartbeats it watches are not published as PDOs.
TEST_F(Gateway, ANetworkIsBroughtUpSupervisedAndARebootedNodeConfiguredAgain) {
    Broker broker(dir_);
    velk::sim::SimulatorOptions options = rigOptions();
    std::ifstream in(NETWORK_DATA_DIR "/io_node.eds");
    std::stringstream text;
    text << in.rdbuf();
    options.nodeSheets[3] = velk::canopen::readDataSheet(text.str(), "io_node.eds");
    auto bridge = velk::sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    const std::string file = (dir_ / "rig.json").string();
    std::ofstream(file) << R"({"nodes": [{"id": 1, "heartbeatMs": 500}, {"id": 2, "heartbeatMs": 500},
                                        {"id": 3, "dcf": ")" NETWORK_DATA_DIR R"(/io_node.dcf",
                                         "heartbeatMs": 500, "configureOnBoot": true}]})";
    Subscriber sub(broker);
    auto daemon = startGateway("net", *bridge, broker, {"--network", file});
    // What the daemon logged, for a failure's message.
    const auto said = [&] {
        daemon->interrupt();
        return daemon->readAll();
    };
    const auto report = sub.waitFor("velk/net/network", any);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->value("ok", false)) << report->dump();
    ASSERT_EQ((*report)["nodes"].size(), 3u) << report->dump();
    EXPECT_EQ((*report)["nodes"][2]["configuration"], "configured") << report->dump();
    for (const auto &n : (*report)["nodes"]) EXPECT_TRUE(n["started"].get<bool>()) << n.dump();
    const std::size_t writesAtBringUp = bridge->sdoWrites().size();
    EXPECT_GT(writesAtBringUp, 3u);

    const auto beating = [](const std::string &health) {
        return [health](const json &j) { return j.value("health", "") == health && j.value("heartbeats", 0) >= 2; };
    };
    const auto health = sub.waitFor("velk/net/node/2/health", beating("ok"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->value("source", ""), "heartbeat") << health->dump();
    EXPECT_EQ(health->value("consumerMs", 0), 750) << health->dump();
    EXPECT_EQ(health->value("state", ""), "operational") << health->dump();
    const auto event = [](const std::string &kind, int node) {
        return [kind, node](const json &j) { return j.value("kind", "") == kind && j.value("node", 0) == node; };
    };
    std::size_t from = sub.count("velk/net/supervision");
    ASSERT_TRUE(bridge->setHeartbeat(2, false));
    const auto lost = sub.waitFor("velk/net/supervision", event("lost", 2), 30s, from);
    ASSERT_TRUE(lost);
    EXPECT_GE(lost->value("silentMs", 0), 750) << lost->dump();
    EXPECT_TRUE(lost->contains("time")) << lost->dump();
    EXPECT_TRUE(sub.waitFor("velk/net/node/2/health", [](const json &j) { return j.value("health", "") == "lost"; }));
    ASSERT_TRUE(bridge->setHeartbeat(2, true));
    EXPECT_TRUE(sub.waitFor("velk/net/supervision", event("back", 2), 30s, from));

    from = sub.count("velk/net/supervision");
    ASSERT_TRUE(bridge->reboot(3));
    const auto boot = sub.waitFor("velk/net/supervision", event("boot-up", 3), 30s, from);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->value("boot", ""), "unexpected") << boot->dump();
    const auto configured = sub.waitFor("velk/net/supervision", event("configured", 3), 60s, from);
    ASSERT_TRUE(configured) << said();
    EXPECT_TRUE(configured->value("ok", false)) << configured->dump();
    const auto dcfWrites = configured->value("dcfWrites", std::size_t{0});
    EXPECT_GT(dcfWrites, 0u);
    // The DCF's writes again, and the heartbeat's.
    const auto writes = bridge->sdoWrites();
    ASSERT_GE(writes.size(), writesAtBringUp + dcfWrites);
    for (std::size_t i = writesAtBringUp; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].node, 3);
        EXPECT_FALSE(writes[i].abort);
    }
    EXPECT_TRUE(sub.waitFor("velk/net/node/3/health",
                            [](const json &j) { return j.value("health", "") == "unexpected boot"; }));
    EXPECT_EQ(sub.count("velk/net/pdo/0x702"), 0u);
    EXPECT_EQ(sub.count("velk/net/pdo/0x083"), 0u);
}

struct RefusedSettings {
    std::string name;
    std::vector<std::string> arguments;
    std::string said;
};

class GatewaySettings : public ::testing::TestWithParam<RefusedSettings> {};

TEST_P(GatewaySettings, AreRefusedInWordsWithStatus2) {
    std::vector<std::string> command{VELKGATE_PATH};
    for (const auto &a : GetParam().arguments) command.push_back(a);
    const auto run = velk::test::runToEnd(command, true);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(GetParam().said), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, GatewaySettings,
    ::testing::Values(
        RefusedSettings{"NoBridge", {"--rig", "a"}, "no bridge"},
        RefusedSettings{"NoRig", {"--bridge", "127.0.0.1"}, "no rig name"},
        RefusedSettings{"RigOfTwoLevels", {"--bridge", "127.0.0.1", "--rig", "a/b"}, "one topic level"},
        RefusedSettings{"CobIdTooHigh", {"--bridge", "127.0.0.1", "--rig", "a", "--pdo", "0x800"}, "not a COB-ID"},
        RefusedSettings{"RateWithoutHz", {"--bridge", "127.0.0.1", "--rig", "a", "--rate", "0x181"}, "COBID:HZ"},
        RefusedSettings{"RateZero", {"--bridge", "127.0.0.1", "--rig", "a", "--rate", "0x181:0"}, "rate in Hz"},
        RefusedSettings{"NodeZero", {"--bridge", "127.0.0.1", "--rig", "a", "--eds", "0:x.eds"}, "node id"},
        RefusedSettings{"PortTooHigh", {"--bridge", "127.0.0.1", "--rig", "a", "--broker", "h:99999"}, "port"},
        RefusedSettings{
            "UnknownPermission", {"--bridge", "127.0.0.1", "--rig", "a", "--commands", "all"}, "read-write"},
        RefusedSettings{"PasswordOption", {"--bridge", "127.0.0.1", "--rig", "a", "--password", "x"}, "password"},
        RefusedSettings{
            "HttpWithoutPort", {"--bridge", "127.0.0.1", "--rig", "a", "--http", "127.0.0.1"}, "ADDRESS:PORT"},
        RefusedSettings{
            "HttpHostName", {"--bridge", "127.0.0.1", "--rig", "a", "--http", "localhost:8080"}, "dotted IPv4"},
        RefusedSettings{"HttpPortZero", {"--bridge", "127.0.0.1", "--rig", "a", "--http", "127.0.0.1:0"}, "1..65535"},
        RefusedSettings{
            "TokenWithoutHttp", {"--bridge", "127.0.0.1", "--rig", "a", "--http-token-required"}, "goes with --http"},
        RefusedSettings{"NetworkMissing",
                        {"--bridge", "127.0.0.1", "--rig", "a", "--network", "/nonexistent.json"},
                        "--network: /nonexistent.json: cannot be opened"},
        RefusedSettings{"NetworkSheetMissing",
                        {"--bridge", "127.0.0.1", "--rig", "a", "--network", NETWORK_DATA_DIR "/missing_sheet.json"},
                        "cannot read the data sheet"},
        RefusedSettings{"ConfigMissing", {"--config", "/nonexistent.json"}, "cannot read the config file"},
        RefusedSettings{"CredentialsMissing",
                        {"--bridge", "127.0.0.1", "--rig", "a", "--credentials", "/nonexistent"},
                        "cannot read the credentials file"}),
    [](const ::testing::TestParamInfo<RefusedSettings> &param) { return param.param.name; });

}  // namespace
