// SPDX-License-Identifier: MIT
// Home Assistant's discovery configs: which entities a rig's mappings and
// nodes give, that each value's template finds its value in what velkgate
// publishes, ids that are safe and distinct, what an update sends; and the
// daemon publishing them retained, only when asked to.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "home_assistant.h"
#include "loopback.h"
#include "payloads.h"
#include "settings.h"
#include "support/child_process.h"
#include "support/mosquitto_broker.h"

namespace velk::gateway {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A node of another maker with a sub-index, a name no template may take
// at its word, a boolean, and a number the sheet does not describe.
const char *const drive = R"([DeviceInfo]
VendorName=Acme Motion
ProductName=Drive X

[2100]
ParameterName=Uptime counter
ObjectType=0x7
DataType=0x0007
AccessType=ro
PDOMapping=1

[2002]
ParameterName=It's a "q" \ }} {{ x
ObjectType=0x7
DataType=0x0005
AccessType=ro
PDOMapping=1

[2003]
ParameterName=Flag
ObjectType=0x7
DataType=0x0001
AccessType=ro
PDOMapping=1

[6401]
ParameterName=Analog input
ObjectType=0x8
SubNumber=2

[6401sub0]
ParameterName=Highest sub-index supported
ObjectType=0x7
DataType=0x0005
AccessType=ro
DefaultValue=1

[6401sub1]
ParameterName=Input 1
ObjectType=0x7
DataType=0x0003
AccessType=ro
PDOMapping=1
)";

const std::string rig = "press 3.b_\xC3\xBC";
const std::string rigId = "velk_press_203_2eb_5f_c3_bc";
const HaSource source{"homeassistant", rig, "9.8.7"};

canopen::Pdo tpdo(int number, std::uint32_t cobId, std::vector<canopen::MappedEntry> entries) {
    canopen::Pdo p;
    p.number = number;
    p.communication.cobId = cobId;
    p.mapping = canopen::PdoMapping{std::move(entries)};
    return p;
}

struct Rig {
    std::map<int, canopen::DataSheet> sheets;
    BridgeState::Mappings mappings;
    BridgeState::Nodes nodes{{3, {VELK_NODE_PRESENT, VELK_STATE_OPERATIONAL}},
                             {7, {VELK_NODE_PRESENT, VELK_STATE_PRE_OPERATIONAL}}};
    Rig() {
        sheets.emplace(3, canopen::readDataSheet(drive, "drive.eds"));
        // TPDO 1: a gap between the values; TPDO 2: an entry of TPDO 1
        // again, one the sheet lacks, and one entry mapped twice.
        mappings[0x183] = {3, tpdo(1, 0x183, {{0x2100, 0, 32}, {0x0005, 0, 8}, {0x6401, 1, 16}, {0x2002, 0, 8}}),
                           &sheets.at(3)};
        mappings[0x283] = {3, tpdo(2, 0x283, {{0x3000, 0, 8}, {0x2100, 0, 32}, {0x2003, 0, 8}, {0x2003, 0, 8}}),
                           &sheets.at(3)};
    }
};

std::map<std::string, json> byObject(const std::vector<HaConfig> &configs) {
    std::map<std::string, json> out;
    const std::string head = "homeassistant/sensor/" + rigId + "/";
    for (const auto &c : configs) {
        EXPECT_EQ(c.topic.rfind(head, 0), 0u) << c.topic;
        EXPECT_EQ(c.topic.substr(c.topic.size() - 7), "/config") << c.topic;
        const std::string object = c.topic.substr(head.size(), c.topic.size() - head.size() - 7);
        out[object] = json::parse(c.payload);
    }
    return out;
}

// The key of "{{ value_json['values'][<literal>] }}", the literal read as
// Jinja reads it (Python's escapes).
std::optional<std::string> keyOf(const std::string &valueTemplate) {
    const std::string head = "{{ value_json['values']['", tail = "'] }}";
    if (valueTemplate.rfind(head, 0) != 0 || valueTemplate.size() < head.size() + tail.size() ||
        valueTemplate.substr(valueTemplate.size() - tail.size()) != tail)
        return std::nullopt;
    const std::string literal = valueTemplate.substr(head.size(), valueTemplate.size() - head.size() - tail.size());
    std::string key;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\'') return std::nullopt;  // the literal would end here
        if (literal[i] != '\\') {
            key += literal[i];
            continue;
        }
        if (++i == literal.size()) return std::nullopt;
        if (literal[i] == 'x' && i + 2 < literal.size()) {
            key += static_cast<char>(std::stoi(literal.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            key += literal[i];
        }
    }
    return key;
}

TEST(HomeAssistant, IdsKeepLettersDigitsAndDashesAndAreDistinct) {
    const struct {
        std::string rig, id;
    } cases[] = {
        {"press-3", "press-3"},  {"Press3", "Press3"},          {"line 2", "line_202"}, {"a_b", "a_5fb"},
        {"a.b", "a_2eb"},        {"a_2eb", "a_5f2eb"},          {"\xC3\xBC", "_c3_bc"}, {"{{x}}", "_7b_7bx_7d_7d"},
        {"a'b\"c", "a_27b_22c"}, {std::string("\0", 1), "_00"},
    };
    const std::regex safe("[A-Za-z0-9_-]+");
    std::set<std::string> ids;
    for (const auto &c : cases) {
        const std::string id = haIdOf(c.rig);
        EXPECT_EQ(id, c.id) << c.rig;
        EXPECT_TRUE(std::regex_match(id, safe)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(cases));
}

TEST(HomeAssistant, EachMappedValueAndEachNodeIsASensorOfItsNodesDevice) {
    const Rig r;
    const auto configs = byObject(haConfigs(source, r.mappings, r.sheets, r.nodes));
    const std::string topics = "velk/" + rig + "/";
    const struct {
        std::string object, name, stateTopic;
        const char *stateClass;  // null: none
        std::string device;
        std::size_t availabilities;
    } cases[] = {
        {"link", "Link", "link", nullptr, rigId, 1},
        {"node3_state", "NMT state", "node/3/state", nullptr, rigId + "_node3", 1},
        {"node7_state", "NMT state", "node/7/state", nullptr, rigId + "_node7", 1},
        {"node3_tpdo1_2100_00", "Uptime counter", "pdo/0x183", "measurement", rigId + "_node3", 2},
        {"node3_tpdo1_6401_01", "Analog input.Input 1", "pdo/0x183", "measurement", rigId + "_node3", 2},
        {"node3_tpdo1_2002_00", R"(It's a "q" \ }} {{ x)", "pdo/0x183", "measurement", rigId + "_node3", 2},
        {"node3_tpdo2_3000_00", "0x3000:00", "pdo/0x283", nullptr, rigId + "_node3", 2},
        {"node3_tpdo2_2100_00", "Uptime counter", "pdo/0x283", "measurement", rigId + "_node3", 2},
        {"node3_tpdo2_2003_00", "Flag", "pdo/0x283", nullptr, rigId + "_node3", 2},
    };
    // Nothing else: no gap, no entity twice.
    EXPECT_EQ(configs.size(), std::size(cases));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.object);
        ASSERT_TRUE(configs.count(c.object));
        const json &j = configs.at(c.object);
        EXPECT_EQ(j.value("name", ""), c.name);
        EXPECT_EQ(j.value("unique_id", ""), rigId + "_" + c.object);
        EXPECT_EQ(j.value("state_topic", ""), topics + c.stateTopic);
        EXPECT_EQ(j.contains("state_class"), c.stateClass != nullptr);
        if (c.stateClass) {
            EXPECT_EQ(j.value("state_class", ""), c.stateClass);
        }
        EXPECT_EQ(j["device"]["identifiers"], json::array({c.device}));
        EXPECT_EQ(j["origin"].value("sw_version", ""), "9.8.7");
        ASSERT_EQ(j["availability"].size(), c.availabilities);
        EXPECT_EQ(j.value("availability_mode", ""), "all");
        const json &status = j["availability"][0];
        EXPECT_EQ(status.value("topic", ""), topics + "status");
        EXPECT_EQ(status.value("value_template", ""), "{{ value_json.state }}");
        EXPECT_EQ(status.value("payload_available", ""), "online");
        EXPECT_EQ(status.value("payload_not_available", ""), "offline");
        if (c.availabilities == 2) {
            EXPECT_EQ(j["availability"][1].value("topic", ""), topics + "link");
        }
    }
    const json &rigDevice = configs.at("link")["device"];
    EXPECT_EQ(rigDevice.value("name", ""), rig);
    EXPECT_EQ(rigDevice.value("sw_version", ""), "9.8.7");
    const json &node3 = configs.at("node3_state")["device"];
    EXPECT_EQ(node3.value("manufacturer", ""), "Acme Motion");
    EXPECT_EQ(node3.value("model", ""), "Drive X");
    EXPECT_EQ(node3.value("via_device", ""), rigId);
    EXPECT_FALSE(configs.at("node7_state")["device"].contains("manufacturer"));
}

// The template of every value names a key of "values" in the payload
// velkgate publishes for that PDO, and the one it is the entity of.
TEST(HomeAssistant, EveryValueTemplateFindsItsValueInThePublishedPdo) {
    const Rig r;
    const auto configs = byObject(haConfigs(source, r.mappings, r.sheets, r.nodes));
    std::map<std::string, json> published;
    for (const auto &[cob, m] : r.mappings) {
        DuePdo due;
        due.frame.cobId = cob;
        due.frame.length = 8;
        for (std::uint8_t i = 0; i < 8; ++i) due.frame.data[i] = static_cast<std::uint8_t>(i + 1);
        published["velk/" + rig + "/pdo/" + cobIdText(cob)] = pdoPayload(due, &m, 0);
    }
    std::size_t values = 0;
    for (const auto &[object, j] : configs) {
        if (object.find("_tpdo") == std::string::npos) continue;
        SCOPED_TRACE(object);
        ++values;
        const auto key = keyOf(j.value("value_template", ""));
        ASSERT_TRUE(key) << j.value("value_template", "");
        EXPECT_EQ(*key, j.value("name", ""));
        const json &payload = published.at(j.value("state_topic", ""));
        EXPECT_TRUE(payload["values"].contains(*key)) << payload.dump();
    }
    EXPECT_EQ(values, 6u);
}

// A data sheet's name need not be UTF-8: the config is still JSON.
TEST(HomeAssistant, ANameThatIsNotUtf8StillGivesJson) {
    Rig r;
    r.sheets.clear();
    r.sheets.emplace(3, canopen::readDataSheet("[2100]\nParameterName=Temp \xB0"
                                               "C\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\nPDOMapping=1\n",
                                               "latin1.eds"));
    r.mappings.clear();
    r.mappings[0x183] = {3, tpdo(1, 0x183, {{0x2100, 0, 32}}), &r.sheets.at(3)};
    const auto configs = byObject(haConfigs(source, r.mappings, r.sheets, r.nodes));
    EXPECT_TRUE(configs.count("node3_tpdo1_2100_00"));
}

// A node that maps everything it may does not make a config per value.
TEST(HomeAssistant, ValuesBeyondTheLimitAreNotDescribed) {
    Rig r;
    r.mappings.clear();
    std::vector<canopen::MappedEntry> bits;
    for (std::uint8_t sub = 1; sub <= canopen::maxMappedEntries; ++sub) bits.push_back({0x4000, sub, 1});
    for (int number = 1; number <= canopen::maxPdoNumber; ++number) {
        const auto cob = static_cast<std::uint32_t>(0x100 + number);
        r.mappings[static_cast<std::int32_t>(cob)] = {3, tpdo(number, cob, bits), &r.sheets.at(3)};
    }
    std::size_t values = 0;
    for (const auto &c : haConfigs(source, r.mappings, r.sheets, r.nodes))
        values += c.topic.find("_tpdo") != std::string::npos;
    EXPECT_EQ(values, maxHaValues);
}

// What each update sends: everything once, then only what changed; a
// value no longer mapped removed by an empty config, but not the values
// of a node that gave no mapping at all (off, perhaps), nor node states.
TEST(HomeAssistant, AnUpdateSendsWhatChangedAndRemovesValuesNoLongerMapped) {
    Rig r;
    HaDiscovery discovery(source);
    const auto topic = [](const std::string &object) {
        return "homeassistant/sensor/" + rigId + "/" + object + "/config";
    };
    const auto first = discovery.update(r.mappings, r.sheets, r.nodes);
    EXPECT_EQ(first, haConfigs(source, r.mappings, r.sheets, r.nodes));
    EXPECT_TRUE(discovery.describes(3));
    EXPECT_TRUE(discovery.describes(7));
    EXPECT_FALSE(discovery.describes(9));
    EXPECT_TRUE(discovery.update(r.mappings, r.sheets, r.nodes).empty());

    // TPDO 2 unmapped, TPDO 1 moved to another COB-ID.
    BridgeState::Mappings moved;
    moved[0x383] = r.mappings.at(0x183);
    moved[0x383].pdo.communication.cobId = 0x383;
    auto sent = discovery.update(moved, r.sheets, r.nodes);
    std::map<std::string, std::string> byTopic;
    for (const auto &c : sent) byTopic[c.topic] = c.payload;
    EXPECT_EQ(byTopic.size(), 6u);
    for (const char *gone : {"node3_tpdo2_3000_00", "node3_tpdo2_2100_00", "node3_tpdo2_2003_00"})
        EXPECT_EQ(byTopic.at(topic(gone)), "") << gone;
    for (const char *kept : {"node3_tpdo1_2100_00", "node3_tpdo1_6401_01", "node3_tpdo1_2002_00"})
        EXPECT_EQ(json::parse(byTopic.at(topic(kept))).value("state_topic", ""), "velk/" + rig + "/pdo/0x383");

    // The node gave nothing, the nodes are forgotten (a new link): its
    // values and the node states stay; a new node gets its state.
    BridgeState::Nodes later{{9, {VELK_NODE_PRESENT, VELK_STATE_OPERATIONAL}}};
    sent = discovery.update({}, r.sheets, later);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, topic("node9_state"));
    EXPECT_TRUE(discovery.describes(9));
    // Back as it was: TPDO 2's values come again.
    sent = discovery.update(r.mappings, r.sheets, r.nodes);
    EXPECT_EQ(sent.size(), 6u);
}

// The daemon, against Debian's broker and the simulator: with
// --ha-discovery its configs are retained (read by a consumer subscribing
// afterwards, as Home Assistant does when it starts); without, none.
constexpr const char *subscriberProgram = "/usr/bin/mosquitto_sub";

// What the broker holds retained under `filter`: topic -> payload. Those
// come first on subscribing, so the first message not retained (or ten
// seconds without any) ends the list; with `one`, its first does.
std::map<std::string, std::string> retained(const test::MosquittoBroker &broker, const std::string &filter,
                                            bool one = false) {
    std::vector<std::string> command{subscriberProgram,
                                     "-h",
                                     broker.address(),
                                     "-p",
                                     std::to_string(test::MosquittoBroker::port),
                                     "-t",
                                     filter,
                                     "-v",
                                     "--retained-only",
                                     "-W",
                                     "10"};
    if (one) command.insert(command.end(), {"-C", "1"});
    const auto run = test::runToEnd(command);
    std::map<std::string, std::string> out;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // Every payload is a JSON object; a rig's topics may hold spaces.
        const auto space = line.find(" {");
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// The retained payload on `topic` once `wanted` holds of it; null if it
// never does within a margin far beyond the daemon's one-second poll.
json retainedOnce(const test::MosquittoBroker &broker, const std::string &topic,
                  const std::function<bool(const json &)> &wanted) {
    json last;
    for (int attempt = 0; attempt < 60; ++attempt) {
        const auto held = retained(broker, topic, true);
        last = held.count(topic) ? json::parse(held.at(topic), nullptr, false) : json();
        if (last.is_object() && wanted(last)) return last;
        std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << topic << " last held " << last.dump();
    return json();
}

sim::SimulatorOptions rigOptions() {
    sim::SimulatorOptions o;
    o.address = "127.0.0.1";
    std::ifstream in(std::string(EDS_DIR) + "/velk_io.eds");
    std::stringstream text;
    text << in.rdbuf();
    o.nodeSheets[1] = canopen::readDataSheet(text.str(), "velk_io.eds");
    return o;
}

// velkgate on `bridge` as rig `rigName`, node 1 with its data sheet.
std::unique_ptr<test::ChildProcess> startGateway(const std::string &rigName, const sim::BridgeSimulator &bridge,
                                                 const test::MosquittoBroker &broker, bool discovery) {
    std::vector<std::string> command{VELKGATE_PATH, "--rig", rigName, "--bridge", bridge.options().address};
    command.insert(command.end(), {"--broker", broker.endpoint(), "--poll-ms", "1000", "--eds",
                                   "1:" + std::string(EDS_DIR) + "/velk_io.eds"});
    if (discovery) command.insert(command.end(), {"--ha-discovery", "ha/disc"});
    return std::make_unique<test::ChildProcess>(command, true);
}

TEST(HomeAssistantDaemon, ConfigsAreRetainedWithTheOptionAndAbsentWithout) {
    if (!fs::exists(test::brokerProgram) || !fs::exists(subscriberProgram))
        GTEST_SKIP() << "Debian's mosquitto and mosquitto-clients are not installed: no broker to test with";
    const fs::path dir = fs::temp_directory_path() / ("velkgate-ha-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        test::MosquittoBroker broker(dir);
        auto described = sim::startOnFreeLoopback(rigOptions());
        auto plain = sim::startOnFreeLoopback(rigOptions());
        ASSERT_TRUE(described && plain);
        const std::string shown = "hall 1.a";
        const auto withOption = startGateway(shown, *described, broker, true);
        const auto without = startGateway("plain", *plain, broker, false);

        // velk_io maps three values on TPDO 1 (0x181).
        const std::string head = "ha/disc/sensor/velk_hall_201_2ea/";
        const json uptime = retainedOnce(broker, head + "node1_tpdo1_2100_00/config",
                                         [](const json &j) { return j.contains("unique_id"); });
        EXPECT_EQ(uptime.value("name", ""), "Uptime counter") << uptime.dump();
        EXPECT_EQ(uptime.value("state_topic", ""), "velk/" + shown + "/pdo/0x181");
        EXPECT_EQ(uptime.value("value_template", ""), "{{ value_json['values']['Uptime counter'] }}");
        EXPECT_EQ(uptime["device"].value("model", ""), "VelkSim I/O");
        const json state = retainedOnce(broker, head + "node1_state/config", [](const json &j) {
            return j.value("state_topic", "") == "velk/hall 1.a/node/1/state";
        });
        EXPECT_EQ(state["availability"][0].value("topic", ""), "velk/" + shown + "/status") << state.dump();

        // The other daemon's nodes are known: it would have described them
        // before it published their states. It has no config anywhere.
        EXPECT_TRUE(retainedOnce(broker, "velk/plain/node/1/state", [](const json &j) {
                        return j.contains("state");
                    }).is_object());
        std::size_t configs = 0;
        for (const auto &[topic, payload] : retained(broker, "#")) {
            if (topic.rfind("velk/", 0) == 0) continue;
            EXPECT_EQ(topic.rfind(head, 0), 0u) << topic;
            ++configs;
        }
        EXPECT_GE(configs, 5u);  // the link, node 1's state, three values
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::gateway
