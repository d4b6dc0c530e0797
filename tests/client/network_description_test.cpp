// SPDX-License-Identifier: MIT
// The network description: what a file gives, in JSON and in YAML alike,
// and every way a file is refused, with the field in words.
#include <gtest/gtest.h>

#include <string>

#include "client/network_description.h"

namespace velk::test {
namespace {

using client::DescriptionFormat;
using client::NetworkDescription;

// The format argument decides how the text is read, not the name, which stays rig/net.json even
// for YAML. Its directory is what relative paths in the text are joined to. A refusal is not
// caught here, so it fails the calling test.
NetworkDescription parsed(const std::string &text, DescriptionFormat format = DescriptionFormat::json) {
    return client::parseNetworkDescription(text, format, "rig/net.json");
}

// The message of the refusal, or "" when the text reads.
std::string refusal(const std::string &text, DescriptionFormat format = DescriptionFormat::json) {
    try {
        client::parseNetworkDescription(text, format, format == DescriptionFormat::json ? "net.json" : "net.yaml");
    } catch (const client::DescriptionError &e) {
        return e.what();
    }
    // None of the expected messages is empty, so text that is wrongly accepted fails the callers'
    // checks, whether they look for a beginning or a part.
    return "";
}

// Both fixture files go through this one list of checks, which holds the two formats to the same
// result. ASSERT_EQ returns from this function only, before nodes are indexed that are not there;
// the test that called it goes on.
void expectFixture(const NetworkDescription &net) {
    ASSERT_EQ(net.nodes.size(), 3u);
    EXPECT_EQ(net.bootTimeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(net.retries, 1);
    EXPECT_EQ(net.start, client::StartMode::all);
    EXPECT_FALSE(net.store);
    const auto &wrong = net.nodes[0];
    EXPECT_EQ(wrong.id, 1);
    EXPECT_FALSE(wrong.mandatory);
    EXPECT_EQ(wrong.identity.vendor, 0x123u);
    EXPECT_EQ(wrong.identity.product, 0x1001u);
    EXPECT_FALSE(wrong.identity.revision);
    EXPECT_TRUE(wrong.dcf.empty());
    const auto &third = net.nodes[2];
    EXPECT_EQ(third.id, 3);
    EXPECT_TRUE(third.mandatory);
    EXPECT_EQ(third.dcf, std::string(NETWORK_DATA_DIR "/io_node.dcf"));
    EXPECT_EQ(third.identity.serial, 0x20000003u);
    EXPECT_EQ(third.heartbeatMs, 200);
    EXPECT_TRUE(third.configureOnBoot);
    EXPECT_FALSE(net.nodes[1].configureOnBoot);
    EXPECT_EQ(third.field, "nodes[2]");
}

TEST(NetworkDescription, TheFixtureReadsTheSameFromJsonAndYaml) {
    expectFixture(client::readNetworkDescription(NETWORK_DATA_DIR "/three_nodes.json"));
    // YAML support depends on the build. Without it the text must be refused in words that say so,
    // and the skip then ends the test with the JSON half already checked.
    if (!client::readsYaml()) {
        EXPECT_NE(refusal("nodes: [{id: 1}]", DescriptionFormat::yaml).find("built without yaml-cpp"),
                  std::string::npos);
        GTEST_SKIP() << "this build reads no YAML";
    }
    expectFixture(client::readNetworkDescription(NETWORK_DATA_DIR "/three_nodes.yaml"));
}

TEST(NetworkDescription, DefaultsAndPathsRelativeToTheFile) {
    // The relative path gains the directory of rig/net.json; the absolute one is kept as it is.
    // What this text leaves out shows the defaults.
    const auto net = parsed(R"({"nodes": [{"id": 5, "eds": "sheets/a.eds"}, {"id": 6, "dcf": "/abs/b.dcf"}]})");
    EXPECT_EQ(net.fileName, "rig/net.json");
    EXPECT_EQ(net.bootTimeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(net.retries, 1);
    EXPECT_EQ(net.start, client::StartMode::all);
    EXPECT_FALSE(net.store);
    EXPECT_EQ(net.nodes[0].eds, "rig/sheets/a.eds");
    EXPECT_EQ(net.nodes[1].dcf, "/abs/b.dcf");
    EXPECT_TRUE(net.nodes[0].mandatory);
    EXPECT_FALSE(net.nodes[0].heartbeatMs);
    EXPECT_FALSE(net.nodes[0].identity.any());
    // findNode goes by the node id, not the position, and gives a pointer to the element inside
    // net, so the pointer is good only as long as net is there and its list is unchanged.
    EXPECT_EQ(client::findNode(net, 6), &net.nodes[1]);
    EXPECT_EQ(client::findNode(net, 7), nullptr);
    // The four network settings here all differ from their defaults, so none can pass by being
    // ignored. The time is given in seconds and kept in milliseconds: 0.25 becomes 250. The id 127
    // is the highest allowed.
    const auto each = parsed(R"({"start": "each", "store": true, "bootTimeout": 0.25, "retries": 0,
                                 "nodes": [{"id": 127, "heartbeatMs": 0, "identity": {"vendor": 1447}}]})");
    EXPECT_EQ(each.start, client::StartMode::each);
    EXPECT_TRUE(each.store);
    EXPECT_EQ(each.bootTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(each.retries, 0);
    EXPECT_EQ(each.nodes[0].heartbeatMs, 0);
    EXPECT_EQ(each.nodes[0].identity.vendor, 1447u);
    EXPECT_FALSE(each.nodes[0].consumerMs);
    EXPECT_EQ(each.nodes[0].guardTimeMs, 0);
    EXPECT_EQ(each.nodes[0].lifeTimeFactor, 0);
    // A consumerMs must be above a heartbeatMs given beside it, as 250 is above 100, but may also
    // stand alone. Guard time and life time factor come as a pair, and a number in quotes, here
    // "3", is read as the number.
    const auto watched = parsed(R"({"nodes": [{"id": 1, "heartbeatMs": 100, "consumerMs": 250},
                                              {"id": 2, "consumerMs": 3000},
                                              {"id": 3, "guardTimeMs": 200, "lifeTimeFactor": "3"}]})");
    EXPECT_EQ(watched.nodes[0].consumerMs, 250);
    EXPECT_EQ(watched.nodes[1].consumerMs, 3000);
    EXPECT_EQ(watched.nodes[2].guardTimeMs, 200);
    EXPECT_EQ(watched.nodes[2].lifeTimeFactor, 3);
}

TEST(NetworkDescription, EveryRefusalNamesTheFileAndTheField) {
    // The expected words give the path to the field: list positions in brackets from 0, then
    // fields after a dot. A repeated field is named without its path, even inside a node. Several
    // ranges are tried from just outside, such as id 0, lifeTimeFactor 256 and 0x100000000, one
    // above the 32-bit maximum.
    const struct {
        const char *text;
        const char *said;
    } cases[] = {
        {R"({"nodes": [{"id": 300}]})", "net.json: nodes[0].id: 300 is not 1..127"},
        {R"({"nodes": [{"id": 0}]})", "net.json: nodes[0].id: 0 is not 1..127"},
        {R"({"nodes": [{"id": -4}]})", "net.json: nodes[0].id: -4 is not 1..127"},
        {R"({"nodes": [{"id": 2.5}]})", "net.json: nodes[0].id: is the number 2.5, not a whole number"},
        {R"({"nodes": [{"id": "two"}]})", "net.json: nodes[0].id: \"two\" is not a number"},
        {R"({"nodes": [{"dcf": "a.dcf"}]})", "net.json: nodes[0]: has no \"id\""},
        {R"({"nodes": [{"id": 1}, {"id": 2}, {"id": 1}]})",
         "net.json: nodes[2].id: node 1 is described twice (also nodes[0])"},
        {R"({"nodes": [{"id": 1, "heartbeat": 100}]})",
         "net.json: nodes[0].heartbeat: unknown field (known here: id, eds, dcf, identity, mandatory, heartbeatMs, "
         "consumerMs, guardTimeMs, lifeTimeFactor, configureOnBoot)"},
        {R"({"nodes": [{"id": 1, "heartbeatMs": 200, "consumerMs": 200}]})",
         "net.json: nodes[0].consumerMs: 200 is not above heartbeatMs 200"},
        {R"({"nodes": [{"id": 1, "heartbeatMs": 0, "consumerMs": 300}]})",
         "net.json: nodes[0].consumerMs: is given, but heartbeatMs 0 switches the heartbeat off"},
        {R"({"nodes": [{"id": 1, "consumerMs": 0}]})", "net.json: nodes[0].consumerMs: 0 is not 1..65535"},
        {R"({"nodes": [{"id": 1, "guardTimeMs": 100}]})",
         "net.json: nodes[0]: gives only one of \"guardTimeMs\" and \"lifeTimeFactor\"; node guarding needs both"},
        {R"({"nodes": [{"id": 1, "lifeTimeFactor": 3}]})", "net.json: nodes[0]: gives only one of"},
        {R"({"nodes": [{"id": 1, "guardTimeMs": 0, "lifeTimeFactor": 3}]})",
         "net.json: nodes[0].guardTimeMs: 0 is not 1..65535"},
        {R"({"nodes": [{"id": 1, "guardTimeMs": 100, "lifeTimeFactor": 256}]})",
         "net.json: nodes[0].lifeTimeFactor: 256 is not 1..255"},
        {R"({"nodes": [{"id": 1}], "bootTimeOut": 3})", "net.json: bootTimeOut: unknown field"},
        {R"({"nodes": [{"id": 1, "identity": {"vendor": 1, "serialNumber": 2}}]})",
         "net.json: nodes[0].identity.serialNumber: unknown field"},
        {R"({"nodes": [{"id": 1, "identity": {"vendor": "0x100000000"}}]})",
         "net.json: nodes[0].identity.vendor: 0x100000000 is not 0x00000000..0xFFFFFFFF"},
        {R"({"nodes": [{"id": 1, "identity": {"product": "0x12G"}}]})",
         "net.json: nodes[0].identity.product: \"0x12G\" is not a number (decimal, or hex with 0x)"},
        {R"({"nodes": [{"id": 1, "identity": [1, 2]}]})", "net.json: nodes[0].identity: is a list, not an object"},
        {R"({"nodes": [{"id": 1, "heartbeatMs": 70000}]})", "net.json: nodes[0].heartbeatMs: 70000 is not 0..65535"},
        {R"({"nodes": [{"id": 1, "mandatory": "yes"}]})",
         "net.json: nodes[0].mandatory: is the text \"yes\", not true or false"},
        {R"({"nodes": [{"id": 1, "eds": "a.eds", "dcf": "a.dcf"}]})",
         "net.json: nodes[0]: gives both \"eds\" and \"dcf\""},
        {R"({"nodes": [{"id": 1, "dcf": ""}]})", "net.json: nodes[0].dcf: is empty"},
        {R"({"nodes": [{"id": 1, "dcf": 5}]})", "net.json: nodes[0].dcf: is the number 5, not text"},
        {R"({"nodes": [{"id": 1}], "start": "first"})",
         "net.json: start: \"first\" is neither \"all\" (at once) nor \"each\" (one by one)"},
        {R"({"nodes": [{"id": 1}], "bootTimeout": 0})", "net.json: bootTimeout: 0 is not a time in seconds above 0"},
        {R"({"nodes": [{"id": 1}], "bootTimeout": 86400})", "net.json: bootTimeout: 86400 is not a time"},
        {R"({"nodes": [{"id": 1}], "retries": 1000})", "net.json: retries: 1000 is not 0..100"},
        {R"({"nodes": [{"id": 1}], "store": 1})", "net.json: store: is the number 1, not true or false"},
        {R"({"nodes": []})", "net.json: nodes: is empty"},
        {R"({"nodes": {"id": 1}})", "net.json: nodes: is an object, not a list of nodes"},
        {R"({"retries": 1})", "net.json: has no \"nodes\""},
        {R"([1, 2])", "net.json: is a list, not an object of fields"},
        {R"({"nodes": [{"id": 1}], "retries": 1, "retries": 2})", "net.json: the field \"retries\" is given twice"},
        {R"({"nodes": [{"id": 1, "id": 2}]})", "net.json: the field \"id\" is given twice"},
        {R"({"nodes": [{"id": 1}], )", "net.json: not JSON: parse error at line 1, column"},
        {"", "net.json: not JSON"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string said = refusal(c.text);
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
}

TEST(NetworkDescription, HostileFilesAreRefusedWithinTheirLimits) {
    // Nesting past the limit, a string past its length, a file past its
    // size and more nodes than a network has.
    const std::string deep =
        R"({"nodes": [{"id": 1}], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The field x is also unknown, but the depth is what gets refused. A reader that calls itself
    // for each level would need 100000 nested calls for this text, so the limit has to act during
    // reading, not after.
    EXPECT_NE(refusal(deep).find("nested deeper than 16 levels"), std::string::npos);
    const std::string longPath = R"({"nodes": [{"id": 1, "dcf": ")" + std::string(5000, 'a') + R"("}]})";
    EXPECT_NE(refusal(longPath).find("nodes[0].dcf: is 5000 characters long; at most 4096"), std::string::npos);
    // One byte over the limit. Blanks alone are not JSON either, so these words show that the size
    // is checked before the text is parsed.
    EXPECT_NE(refusal(std::string(client::maxDescriptionBytes + 1, ' ')).find("is longer than 1048576 bytes"),
              std::string::npos);
    std::string many = R"({"nodes": [)";
    // All 130 entries have the same id, yet the refusal is about their number, so the count is
    // checked before the ids are compared. The empty string before the first entry keeps a leading
    // comma out.
    for (int i = 0; i < 130; ++i) many += (i ? "," : "") + std::string(R"({"id": 1})");
    EXPECT_NE(refusal(many + "]}").find("nodes: has 130 nodes; a network has at most 127"), std::string::npos);
    EXPECT_NE(refusal("\xff\xfe{}").find("not JSON"), std::string::npos);
}

TEST(NetworkDescription, YamlRefusalsAndHostileYaml) {
    if (!client::readsYaml()) GTEST_SKIP() << "this build reads no YAML";
    const auto yaml = DescriptionFormat::yaml;
    // YAML types a bare word by its look, so 300 is a number and 1.5.2 is text. It also permits
    // what JSON cannot write, a field with nothing after it or a list as a field's name, and these
    // need refusals of their own.
    const struct {
        std::string text;
        const char *said;
    } cases[] = {
        {"nodes:\n  - id: 300\n", "net.yaml: nodes[0].id: 300 is not 1..127"},
        // Quoted, a number is text, as it would be in JSON.
        {"nodes:\n  - id: '1'\n    mandatory: 'true'\n",
         "net.yaml: nodes[0].mandatory: is the text \"true\", not true or false"},
        {"nodes:\n  - id: 1\n    dcf:\n", "net.yaml: nodes[0].dcf: is empty, not text"},
        {"nodes:\n  - id: 1\n    heartbeatMS: 5\n", "net.yaml: nodes[0].heartbeatMS: unknown field"},
        {"nodes:\n  - id: 1\nretries: 1\nretries: 2\n", "net.yaml: the field \"retries\" is given twice"},
        {"nodes:\n  - id: 1\n  - id: 1\n", "net.yaml: nodes[1].id: node 1 is described twice"},
        {"nodes: [{id: 1}\n", "net.yaml: not YAML: line "},
        {"just text\n", "net.yaml: is the text \"just text\", not an object of fields"},
        {"nodes:\n  - id: 1\nbootTimeout: 1.5.2\n", "net.yaml: bootTimeout: is the text \"1.5.2\", not a number"},
        {"? [1, 2]\n: 3\n", "net.yaml: a field's name is not text"},
        {"nodes:\n  - {id: 1, guardTimeMs: 100, lifeTimeFactor: -1}\n",
         "net.yaml: nodes[0].lifeTimeFactor: -1 is not 1..255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string said = refusal(c.text, yaml);
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
    // Aliases of aliases: a few lines that would expand to 10^9 values.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each line lists the one before it ten times, once ahead of the inner loop and nine times in
    // it: b is [*a, *a, ...]. With ten values in a, b stands for 100, c for 1000 and i for 10^9,
    // from about ninety items written out.
    for (char name = 'b'; name <= 'i'; ++name) {
        const std::string prev(1, static_cast<char>(name - 1));
        laughs += std::string(1, name) + ": &" + name + " [*" + prev;
        for (int i = 0; i < 9; ++i) laughs += ", *" + prev;
        laughs += "]\n";
    }
    // More than 20000 values appear only when aliases are followed, so the limit has to count them
    // at each use, not once where they are anchored.
    EXPECT_NE(refusal(laughs, yaml).find("holds more than 20000 values"), std::string::npos);
    EXPECT_EQ(refusal(std::string(50000, '[') + std::string(50000, ']'), yaml),
              "net.yaml: nested deeper than 16 levels");
    EXPECT_EQ(
        parsed("nodes:\n  - {id: 4, identity: {vendor: 0x5A7}}\nbootTimeout: 2.5\n", yaml).nodes[0].identity.vendor,
        0x5A7u);
    // 0x64 is 100. consumerMs is accepted next to node guarding with no heartbeatMs given.
    const auto guarded = parsed("nodes:\n  - {id: 4, guardTimeMs: 0x64, lifeTimeFactor: 2, consumerMs: 900}\n", yaml);
    EXPECT_EQ(guarded.nodes[0].guardTimeMs, 100);
    EXPECT_EQ(guarded.nodes[0].lifeTimeFactor, 2);
    EXPECT_EQ(guarded.nodes[0].consumerMs, 900);
}

TEST(NetworkDescription, SuffixesGiveTheFormat) {
    // The suffix counts whatever its case, and an unknown one gives nullopt, not an error.
    EXPECT_EQ(client::descriptionFormatOf("a/net.JSON"), DescriptionFormat::json);
    EXPECT_EQ(client::descriptionFormatOf("net.yml"), DescriptionFormat::yaml);
    EXPECT_EQ(client::descriptionFormatOf("net.yaml"), DescriptionFormat::yaml);
    EXPECT_EQ(client::descriptionFormatOf("net.txt"), std::nullopt);
    // Here the unknown suffix is an error, and its words show that the name is judged before the
    // file is opened.
    try {
        client::readNetworkDescription("net.txt");
        ADD_FAILURE();
    } catch (const client::DescriptionError &e) {
        EXPECT_STREQ(e.what(), "net.txt: a network description ends in .json, .yaml or .yml");
    }
    // A known suffix gets as far as the open, and the failure names the path just as it was given.
    try {
        client::readNetworkDescription(NETWORK_DATA_DIR "/no_such.json");
        ADD_FAILURE();
    } catch (const client::DescriptionError &e) {
        EXPECT_STREQ(e.what(), NETWORK_DATA_DIR "/no_such.json: cannot be opened");
    }
}

}  // namespace
}  // namespace velk::test
