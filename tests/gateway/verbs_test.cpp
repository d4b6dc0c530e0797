// SPDX-License-Identifier: MIT
// velkgate's commands against the simulator's nodes, through the library's C
// API as the daemon runs them: the replies' bodies whole, and what reached
// the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge_simulator.h"
#include "canopen/text.h"
#include "node_sheets.h"
#include "verbs.h"
#include "loopback.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using gateway::CommandPermission;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A default simulator: nodes 1..3 serve velk_io.eds. Nodes 1 and 2 have the
// data sheet in the gateway's settings, node 3 none.
class GatewayCommands : public testing::Test {
protected:
    // Each test gets a simulator of its own, so values written by one test are not seen by the
    // next. The library's connection, in contrast, belongs to the whole process, which is why
    // TearDown has to drop it.
    void SetUp() override {
        bridge = sim::startOnFreeLoopback({});
        ASSERT_TRUE(bridge);
        // The library's own time-out: "api_mutex" is the user's, and other
        // tests' processes (the load test's, say) hold it in turn meanwhile.
        ASSERT_EQ(CAN_SetTCPTimeout(10000), VELK_OK);
        ASSERT_EQ(CAN_Connect(sim::addressInteger(bridge->options().address)), VELK_OK);
        // Returns once the simulator has seen the connection, before a test takes its first count
        // of served requests.
        ASSERT_TRUE(bridge->waitForClient(std::chrono::seconds(5)));
        // Node 3 is left out on purpose: the refusals for a node without a data sheet, and its
        // replies in bare hex, depend on that.
        sheets = {{1, sim::defaultNodeSheet()}, {2, sim::defaultNodeSheet()}};
    }
    void TearDown() override { CAN_Disconnect(); }

    // Calls the command handler directly, with no broker or daemon between. The permission
    // defaults to read-write, so a test that says nothing about it gets past that check.
    Json run(const std::string &verb, const std::string &body,
             CommandPermission permission = CommandPermission::readWrite) {
        // A successful reply has no "code", and value() then gives 0, so the retry loop below is
        // left alone. Only a mutex time-out repeats the command, at most three times; any other
        // error comes back as it is.
        Json reply = gateway::handleCommand(verb, body, permission, sheets, 10000).body;
        // "api_mutex" is the user's: other tests' processes may hold it for
        // a whole time-out meanwhile, as other programs of a user may.
        for (int retry = 0; retry < 3 && reply.value("code", 0) == VELK_MUTEX_TIMEOUT; ++retry)
            reply = gateway::handleCommand(verb, body, permission, sheets, 10000).body;
        // The daemon publishes the reply as text: it must always make some.
        EXPECT_NO_THROW((void)reply.dump());
        return reply;
    }

    // Destroyed after TearDown has disconnected the library, so the simulator is still there when
    // the client leaves.
    std::unique_ptr<sim::BridgeSimulator> bridge;
    // Data sheets by node id, handed to the handler with every command. They are this fixture's
    // own, so a test may change them.
    std::map<int, canopen::DataSheet> sheets;
};

// One refused command: what is sent, and the error and code that must come back. The last two
// members have defaults, so most rows stop after the error text.
struct Refusal {
    // Not owned. A row that uses the characters of a std::string needs that string to live as long
    // as the table.
    const char *verb;
    std::string body;
    // The whole error; one ending in "..." is compared up to there, for the
    // JSON parser's own words.
    std::string error;
    // Read-write unless a row says otherwise, so that the body is to blame for a refusal and not
    // the setting.
    CommandPermission permission = CommandPermission::readWrite;
    int code = gateway::badRequestCode;
};

// Compares the whole reply, so a field too many fails as well. Json is nlohmann's ordered_json,
// whose objects compare in order of insertion: "ok", "error" and "code" must also come in this
// sequence.
void expectRefusal(const Json &reply, const Refusal &c) {
    // Ends only this helper, not the calling test. The macro needs a function that returns void.
    ASSERT_TRUE(reply.is_object());
    const std::string error = reply.value("error", "");
    // Three ASCII dots at the end mark an open end. The single character "…" is something else: it
    // is part of the expected text and shows where a quoted value was cut.
    if (c.error.ends_with("...")) {
        // Takes the dots off both lengths: for "the body is not JSON: ..." the first 22 characters
        // have to agree.
        EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3));
        // The reply's own error is put into the expected object, since its beginning was checked
        // above. What is left to compare is that "ok", the code and the set of fields are right.
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", error}, {"code", c.code}}));
    } else {
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}, {"code", c.code}}));
    }
}

TEST_F(GatewayCommands, BadRequestsAreRefusedInWordsAndNothingIsSent) {
    // The list as the messages print it, in their order. A type added to the gateway has to be
    // added here at the same place.
    const std::string types =
        "bool, i8, i16, i32, u8, u16, u32, f32, string, hex, unicode, time, timediff, domain, "
        "i24, f64, i40, i48, i56, i64, u24, u40, u48, u56, u64";
    const std::string nmtCommands = "start, stop, preop, reset, reset-comm";
    // Messages quote a value as it was written, so "0x10000" keeps its quotes and its hex. The
    // column in the first JSON error follows from the body: {"node":1, has ten characters, and the
    // parser stops at the eleventh, where the text ends. Limits are tried just beyond their edge:
    // node 0 and 128, sub 256, cobId 2048, nine data bytes.
    const Refusal cases[] = {
        {"sdo/reed", "{}", "unknown command 'sdo/reed': velkgate takes sdo/read, sdo/write, nmt, pdo/send"},
        {"", "{}", "unknown command '': velkgate takes sdo/read, sdo/write, nmt, pdo/send"},
        {"sdo/read", R"({"node":1,)", "the body is not JSON: parse error at line 1, column 11: ..."},
        {"sdo/read", "", "the body is not JSON: ..."},
        {"sdo/read", "{\"name\":\"\xFF\"}", "the body is not JSON: ..."},
        {"sdo/read", "[1,2]", "the body must be a JSON object, not array"},
        {"sdo/read", R"({"node":1,"index":4120,"value":5})",
         "unknown field 'value' for sdo/read: it takes node, index, name, sub, type"},
        {"sdo/read", R"({"index":4120})", "missing field 'node' (1..127)"},
        {"sdo/read", R"({"node":0,"index":4120})", "'node' must be a whole number 1..127, not 0"},
        {"sdo/read", R"({"node":128,"index":4120})", "'node' must be a whole number 1..127, not 128"},
        {"sdo/read", R"({"node":"five","index":4120})", "'node' must be a whole number 1..127, not \"five\""},
        {"sdo/read", R"({"node":1.5,"index":4120})", "'node' must be a whole number 1..127, not 1.5"},
        {"sdo/read", R"({"node":true,"index":4120})", "'node' must be a whole number 1..127, not true"},
        {"sdo/read", R"({"node":1})", "missing field 'index' or 'name'"},
        {"sdo/read", R"({"node":1,"index":"0x10000"})", "'index' must be a whole number 0..0xFFFF, not \"0x10000\""},
        {"sdo/read", R"({"node":1,"index":-1})", "'index' must be a whole number 0..0xFFFF, not -1"},
        {"sdo/read", R"({"node":1,"index":4120,"sub":256})", "'sub' must be a whole number 0..255, not 256"},
        // A leading zero is no octal mark: 09 is nine, 0400 four hundred.
        {"sdo/read", R"({"node":1,"index":4120,"sub":"0400"})", "'sub' must be a whole number 0..255, not \"0400\""},
        {"sdo/read", R"({"node":"0128","index":4120})", "'node' must be a whole number 1..127, not \"0128\""},
        {"sdo/read", R"({"node":1e400,"index":4120})", "the body is not JSON: number overflow parsing '1e400'"},
        {"sdo/read", R"({"node":1,"index":4120,"node":2})", "field 'node' is given twice"},
        {"sdo/read", R"({"node":1,"name":"Label","name":"Gain F32"})", "field 'name' is given twice"},
        {"sdo/read", R"({"node":1,"index":4120,"name":"Label"})", "give 'index' or 'name', not both"},
        {"sdo/read", R"({"node":1,"name":"Label","sub":1})",
         "'sub' goes with 'index': a name names the sub-index too (\"Object.Sub\")"},
        {"sdo/read", R"({"node":3,"name":"Label"})", "node 3 has no data sheet: give 'index' and 'sub'"},
        {"sdo/read", R"({"node":1,"name":"Lable"})", "velk_io.eds has no entry named 'Lable'"},
        {"sdo/read", R"({"node":1,"name":"Highest sub-index supported"})",
         "velk_io.eds has more than one entry named 'Highest sub-index supported': name it as Object.Sub"},
        {"sdo/read", R"({"node":1,"name":5})", "'name' must be text, not 5"},
        {"sdo/read", R"({"node":1,"index":4120,"type":"u33"})", "'type' \"u33\" is none of " + types},
        {"sdo/read", R"({"node":1,"index":4120,"type":32})", "'type' must be text, not 32"},
        {"sdo/write", R"({"node":1,"name":"Setting U8"})", "missing field 'value' (u8)"},
        {"sdo/write", R"({"node":1,"value":256,"name":"Setting U8"})", "'value' '256' does not fit UNSIGNED8 (0..255)"},
        {"sdo/write", R"({"node":1,"value":"abc","name":"Offset I32"})", "'value' 'abc' is not a number for INTEGER32"},
        {"sdo/write", R"({"node":1,"name":"Gain F32","value":1e300})",
         "'value' '1e+300' does not fit REAL32 (finite numbers only)"},
        {"sdo/write", R"({"node":1,"value":5,"name":"Label"})", "'value' must be text for string, not 5"},
        {"sdo/write", R"({"node":1,"name":"Setting U16","value":12.5})",
         "'value' 12.5 is not a whole number for UNSIGNED16"},
        {"sdo/write", R"({"node":1,"name":"Setting U16","value":1e19})",
         "'value' '10000000000000000000' does not fit UNSIGNED16 (0..65535)"},
        {"sdo/write", R"({"node":1,"name":"Setting U8","value":"0400"})",
         "'value' '0400' does not fit UNSIGNED8 (0..255)"},
        {"sdo/write", R"({"node":1,"name":"Gain F32","value":1e-50})",
         "'value' '1e-50' is too small for REAL32 (it would be stored as 0)"},
        {"sdo/write", R"({"node":1,"name":"Bias F64","value":"-1e-400"})",
         "'value' '-1e-400' is too small for REAL64 (it would be stored as 0)"},
        {"sdo/write", R"({"node":1,"name":"Setting U8","value":[1]})",
         "'value' must be a number or text for u8, not [1]"},
        {"sdo/write", R"({"node":1,"name":"Setting U8","value":true})",
         "'value' must be a number or text for u8, not true"},
        {"sdo/write", R"({"node":1,"value":"1","name":"Data store"})",
         "'value' '1' is not hex bytes for DOMAIN (such as '01 AB FF')"},
        {"sdo/write", R"({"node":3,"index":"0x2000","value":12})",
         "missing field 'type': node 3 has no data sheet entry 0x2000/0 to take it from"},
        {"nmt", R"({"node":1,"command":"go"})", "'command' \"go\" is none of " + nmtCommands},
        {"nmt", R"({"node":1})", "missing field 'command' (" + nmtCommands + ")"},
        {"nmt", R"({"node":128,"command":"start"})", "'node' must be a whole number 0..127, 0 for every node, not 128"},
        {"nmt", R"({"node":1,"command":"start","index":1})", "unknown field 'index' for nmt: it takes node, command"},
        {"pdo/send", R"({"cobId":2048,"data":""})", "'cobId' must be a whole number 0..0x7FF, not 2048"},
        {"pdo/send", R"({"cobId":"02048","data":""})", "'cobId' must be a whole number 0..0x7FF, not \"02048\""},
        {"pdo/send", R"({"cobId":513,"data":"01 02 03 04 05 06 07 08 09"})",
         "'data' holds 9 bytes; a PDO carries at most 8"},
        {"pdo/send", R"({"cobId":513,"data":"1"})",
         "'data' '1' is not hex bytes for OCTET_STRING (such as '01 AB FF')"},
        {"pdo/send", R"({"cobId":513,"data":[1,2]})", "'data' must be text, not [1,2]"},
        {"pdo/send", R"({"cobId":513})", "missing field 'data' (hex bytes such as \"11 22\", at most 8)"},
    };
    // Taken after SetUp, so only requests made by the commands below could raise it.
    const std::uint64_t served = bridge->requestsServed();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.body);
        expectRefusal(run(c.verb, c.body, c.permission), c);
        // Checked after each row, so that the trace names the command which reached the bridge.
        EXPECT_EQ(bridge->requestsServed(), served);
    }
}

// What a body can hold that a command never does: nesting that would take
// the stack, and text or arrays too large to quote back.
TEST_F(GatewayCommands, HostileBodiesAreRefusedInFewWords) {
    // 60000 arrays, one inside the other, with nothing in them. A parser or printer that calls
    // itself once per level could run out of stack on them.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    // The same depth built from objects, {"a":{"a":...1}}, so that both kinds of nesting are
    // covered.
    std::string deepObject;
    for (int i = 0; i < 60000; ++i) deepObject += R"({"a":)";
    deepObject += "1" + std::string(60000, '}');
    // 10 << 20 is 10485760 characters, far more than an error should repeat.
    const std::string huge(10 << 20, 'a');
    // How a cut value must appear: its first 60 characters and the ellipsis.
    const std::string quoted = std::string(60, 'a') + "…";
    // Flat but long, 200001 ones, so the limit on depth does not catch it and the shortening has
    // to.
    std::string longArray = "[";
    for (int i = 0; i < 200000; ++i) longArray += "1,";
    longArray += "1]";
    // With the opening bracket these ones and commas make up the 60 characters that are quoted of
    // longArray.
    const std::string ones = "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1";
    const std::string tooDeep = "the body nests deeper than 16 levels";
    const std::string nmtCommands = "start, stop, preop, reset, reset-comm";
    // The deep value is put into one field after another, so no field may be looked at before the
    // depth of the whole body is checked. For a long "index" only 59 letters are expected, because
    // there the value is cut as JSON and its opening quote counts as the first of the 60
    // characters. The last row borrows the characters of huge as its verb, so huge must outlive
    // the table.
    const Refusal cases[] = {
        {"sdo/read", R"({"node":)" + deep + "}", tooDeep},
        {"sdo/read", R"({"node":1,"index":)" + deep + "}", tooDeep},
        {"sdo/read", R"({"node":1,"index":1,"sub":)" + deep + "}", tooDeep},
        {"sdo/read", R"({"node":1,"index":1,"type":)" + deep + "}", tooDeep},
        {"sdo/read", R"({"node":1,"name":)" + deep + "}", tooDeep},
        {"sdo/write", R"({"node":1,"name":"Setting U8","value":)" + deep + "}", tooDeep},
        {"pdo/send", R"({"cobId":)" + deep + "}", tooDeep},
        {"pdo/send", R"({"cobId":1,"data":)" + deep + "}", tooDeep},
        {"nmt", R"({"node":1,"command":)" + deep + "}", tooDeep},
        {"nmt", R"({"node":)" + deepObject + "}", tooDeep},
        {"nmt", deep, tooDeep},
        // Nested up to the limit: the value is quoted, short.
        {"sdo/read", R"({"node":[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]})",
         "'node' must be a whole number 1..127, not [[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]"},
        {"sdo/read", R"({"node":)" + longArray + "}", "'node' must be a whole number 1..127, not [" + ones + "…"},
        {"sdo/read", R"({"node":1,"name":")" + huge + R"("})", "velk_io.eds has no entry named '" + quoted + "'"},
        {"sdo/read", R"({"node":1,"index":")" + huge + R"("})",
         "'index' must be a whole number 0..0xFFFF, not \"" + std::string(59, 'a') + "…"},
        {"sdo/read", R"({"node":1,"index":1,"type":")" + huge + R"("})", "'type' \"" + quoted + "\" is none of ..."},
        {"sdo/read", R"({")" + huge + R"(":1})",
         "unknown field '" + quoted + "' for sdo/read: it takes node, index, name, sub, type"},
        {"sdo/write", R"({"node":1,"name":"Setting U8","value":")" + huge + R"("})",
         "'value' '" + quoted + "' is not a number for UNSIGNED8"},
        {"sdo/write", R"({"node":1,"name":"Setting U8","value":")" + std::string(100000, '9') + R"("})",
         "'value' '" + std::string(60, '9') + "…' does not fit UNSIGNED8 (0..255)"},
        {"sdo/read", R"({"node":)" + std::string(100000, '9') + "}",
         "the body is not JSON: number overflow parsing '" + std::string(100, '9') + "..."},
        {"pdo/send", R"({"cobId":1,"data":")" + std::string(10 << 20, 'z') + R"("})",
         "'data' '" + std::string(60, 'z') + "…' is not hex bytes for OCTET_STRING (such as '01 AB FF')"},
        {"nmt", R"({"node":1,"command":")" + huge + R"("})", "'command' \"" + quoted + "\" is none of " + nmtCommands},
        {huge.c_str(), "{}", "unknown command '" + quoted + "': velkgate takes sdo/read, sdo/write, nmt, pdo/send"},
    };
    const std::uint64_t served = bridge->requestsServed();
    for (const auto &c : cases) {
        // Cut on both sides, since a trace is printed with each failure and some rows hold ten
        // million characters.
        SCOPED_TRACE(std::string(c.verb).substr(0, 20) + " " + c.body.substr(0, 80));
        const Json reply = run(c.verb, c.body, c.permission);
        expectRefusal(reply, c);
        // Holds for every row, including those whose expected text ends in dots and is compared
        // only in part.
        EXPECT_LT(reply.value("error", "").size(), 400u);
        EXPECT_EQ(bridge->requestsServed(), served);
    }
}

// The operator's directories stay the operator's: the sheet by its file name.
TEST_F(GatewayCommands, TheDataSheetIsNamedByItsFileNameOnly) {
    // Gives the sheet a whole path; the errors below must show its last part only.
    sheets.at(1).fileName = "/etc/velkgate/sheets/velk_io.eds";
    // Three different messages name the sheet: no entry, several entries, and an object that needs
    // a sub-index. Each could leak the path by itself.
    const Refusal cases[] = {
        {"sdo/read", R"({"node":1,"name":"Lable"})", "velk_io.eds has no entry named 'Lable'"},
        {"sdo/read", R"({"node":1,"name":"Highest sub-index supported"})",
         "velk_io.eds has more than one entry named 'Highest sub-index supported': name it as Object.Sub"},
        {"sdo/read", R"({"node":1,"name":"Thresholds"})",
         "velk_io.eds names an object of sub-indices 'Thresholds': name one as Object.Sub, e.g. ..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        expectRefusal(run(c.verb, c.body), c);
    }
}

// Covers both settings that refuse: "off" takes no command at all, "read-only" takes reads. The
// words name the setting that would be enough, which for sdo/read is either of two.
TEST_F(GatewayCommands, PermissionRefusalsNameTheSettingAndSendNothing) {
    const std::string readWriteOnly =
        " changes the devices: velkgate takes it with --commands read-write (it runs "
        "read-only)";
    // The bodies other than "not JSON" are well formed, so nothing but the permission can be the
    // reason for the refusal.
    const Refusal cases[] = {
        {"sdo/read", R"({"node":1,"index":4120})",
         "commands are off: velkgate takes sdo/read with --commands read-only or read-write", CommandPermission::off},
        {"sdo/write", R"({"node":1,"value":1,"name":"Setting U8"})",
         "commands are off: velkgate takes sdo/write with --commands read-write", CommandPermission::off},
        // Refused before the body is read: a bad body says nothing more.
        {"nmt", "not JSON", "commands are off: velkgate takes nmt with --commands read-write", CommandPermission::off},
        {"sdo/write", R"({"node":1,"value":1,"name":"Setting U8"})", "sdo/write" + readWriteOnly,
         CommandPermission::readOnly},
        {"nmt", R"({"node":0,"command":"stop"})", "nmt" + readWriteOnly, CommandPermission::readOnly},
        {"pdo/send", R"({"cobId":513,"data":"11"})", "pdo/send" + readWriteOnly, CommandPermission::readOnly},
    };
    const std::uint64_t served = bridge->requestsServed();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.body);
        // The rows leave the code at its default for bad requests. The expectation is built anew
        // with refusedCode, as a refusal by permission has a code of its own.
        expectRefusal(run(c.verb, c.body, c.permission),
                      Refusal{c.verb, c.body, c.error, c.permission, gateway::refusedCode});
        EXPECT_EQ(bridge->requestsServed(), served);
    }
}

// A request and the whole reply to it, both as JSON text.
struct Exchange {
    std::string body;
    std::string reply;
};

// The type comes from the request if it names one, else from the node's data sheet, else it is
// hex. "type" in the reply tells which one was used for "value".
TEST_F(GatewayCommands, ReadsAreTypedByTheDataSheetOrTheRequest) {
    // Bytes on the bus come lowest first: "34 12" is 0x1234. The counter is expected as text,
    // since 81985529216486895 lies above 2^53, beyond which a reader that keeps numbers as doubles
    // loses digits. Replies give the index in decimal, so 0x1018 comes back as 4120. Node 3 has no
    // sheet and its reply therefore no "name".
    const Exchange cases[] = {
        {R"({"node":1,"name":"Manufacturer device name"})",
         R"({"ok":true,"node":1,"index":4104,"sub":0,"name":"Manufacturer device name","type":"string","value":"VelkSim I/O","size":11})"},
        {R"({"node":2,"index":"0x1018","sub":4})",
         R"({"ok":true,"node":2,"index":4120,"sub":4,"name":"Identity object.Serial number","type":"u32","value":268435458,"size":4})"},
        {R"({"node":1,"name":"Offset I32"})",
         R"({"ok":true,"node":1,"index":8195,"sub":0,"name":"Offset I32","type":"i32","value":-42,"size":4})"},
        {R"({"node":1,"name":"Counter U64"})",
         R"({"ok":true,"node":1,"index":8196,"sub":0,"name":"Counter U64","type":"u64","value":"81985529216486895","size":8})"},
        {R"({"node":1,"index":8197})",
         R"({"ok":true,"node":1,"index":8197,"sub":0,"name":"Gain F32","type":"f32","value":1.5,"size":4})"},
        {R"({"node":1,"name":"Bias F64"})",
         R"({"ok":true,"node":1,"index":8198,"sub":0,"name":"Bias F64","type":"f64","value":-2.25,"size":8})"},
        {R"({"node":1,"name":"Thresholds.Threshold 2"})",
         R"({"ok":true,"node":1,"index":8200,"sub":2,"name":"Thresholds.Threshold 2","type":"u16","value":200,"size":2})"},
        {R"({"node":1,"name":"Setting U16","type":"hex"})",
         R"({"ok":true,"node":1,"index":8193,"sub":0,"name":"Setting U16","type":"hex","value":"34 12","size":2})"},
        // Without a data sheet the bytes as they are.
        {R"({"node":3,"index":"0x2001"})",
         R"({"ok":true,"node":3,"index":8193,"sub":0,"type":"hex","value":"34 12","size":2})"},
        // One byte is no u16: the reply says it shows hex instead.
        {R"({"node":1,"index":"0x2000","type":"u16"})",
         R"({"ok":true,"node":1,"index":8192,"sub":0,"name":"Setting U8","type":"hex","value":"12","size":1})"},
        {R"({"node":1,"name":"Data store"})",
         R"({"ok":true,"node":1,"index":12032,"sub":0,"name":"Data store","type":"domain","value":"","size":0})"},
        // Decimal: as octal 0008197 would be no number at all.
        {R"({"node":"01","index":"0008197","sub":"00"})",
         R"({"ok":true,"node":1,"index":8197,"sub":0,"name":"Gain F32","type":"f32","value":1.5,"size":4})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // Runs with read-only permission, which shows that this setting is enough for each kind of
        // read.
        EXPECT_EQ(run("sdo/read", c.body, CommandPermission::readOnly), Json::parse(c.reply));
    }
}

// Checks both ends of a write: the reply, which repeats node, object, type and size but not the
// value, and the bytes the simulated node then holds.
TEST_F(GatewayCommands, WritesReachTheNodeAsTheTypeEncodesThem) {
    struct Case {
        std::string body;
        std::string reply;
        // The object's content after the write, lowest byte first for numbers.
        Bytes held;
    };
    // Worked through: 4661 is 0x1235 and is held as 35 12; -7 as an i32 is FFFFFFF9; 0.25 as an
    // f32 is 3E800000; -10 is FFFFFFF6. The second row gives index and type itself, yet its reply
    // has the name from node 2's sheet. Rows that write the same object build on each other only
    // in that the later value replaces the earlier one, since each is checked before the next is
    // sent.
    const Case cases[] = {
        {R"({"node":1,"value":4661,"name":"Setting U16"})",
         R"({"ok":true,"node":1,"index":8193,"sub":0,"name":"Setting U16","type":"u16","size":2})",
         {0x35, 0x12}},
        {R"({"node":2,"index":"0x2003","type":"i32","value":-7})",
         R"({"ok":true,"node":2,"index":8195,"sub":0,"name":"Offset I32","type":"i32","size":4})",
         {0xF9, 0xFF, 0xFF, 0xFF}},
        {R"({"node":1,"value":0.25,"name":"Gain F32"})",
         R"({"ok":true,"node":1,"index":8197,"sub":0,"name":"Gain F32","type":"f32","size":4})",
         {0x00, 0x00, 0x80, 0x3E}},
        {R"({"node":1,"value":"0xFFFFFFFFFFFFFFFE","name":"Counter U64"})",
         R"({"ok":true,"node":1,"index":8196,"sub":0,"name":"Counter U64","type":"u64","size":8})",
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {R"({"node":1,"value":"world","name":"Label"})",
         R"({"ok":true,"node":1,"index":8199,"sub":0,"name":"Label","type":"string","size":5})",
         {'w', 'o', 'r', 'l', 'd'}},
        {R"({"node":1,"value":"0xFFFF","name":"Thresholds.Threshold 1"})",
         R"({"ok":true,"node":1,"index":8200,"sub":1,"name":"Thresholds.Threshold 1","type":"u16","size":2})",
         {0xFF, 0xFF}},
        {R"({"node":3,"index":8192,"sub":0,"type":"hex","value":"7f"})",
         R"({"ok":true,"node":3,"index":8192,"sub":0,"type":"hex","size":1})",
         {0x7F}},
        // Decimal unless 0x: a leading zero is no octal mark.
        {R"({"node":1,"value":"0100","name":"Setting U16"})",
         R"({"ok":true,"node":1,"index":8193,"sub":0,"name":"Setting U16","type":"u16","size":2})",
         {100, 0}},
        {R"({"node":1,"value":"-010","name":"Offset I32"})",
         R"({"ok":true,"node":1,"index":8195,"sub":0,"name":"Offset I32","type":"i32","size":4})",
         {0xF6, 0xFF, 0xFF, 0xFF}},
        {R"({"node":1,"value":"09","name":"Setting U8"})",
         R"({"ok":true,"node":1,"index":8192,"sub":0,"name":"Setting U8","type":"u8","size":1})",
         {9}},
        {R"({"node":1,"value":"0x010","name":"Setting U8"})",
         R"({"ok":true,"node":1,"index":8192,"sub":0,"name":"Setting U8","type":"u8","size":1})",
         {16}},
        // A whole number written as a JSON writer writes a double.
        {R"({"node":1,"value":12.0,"name":"Setting U16"})",
         R"({"ok":true,"node":1,"index":8193,"sub":0,"name":"Setting U16","type":"u16","size":2})",
         {12, 0}},
        {R"({"node":1,"value":-1e1,"name":"Offset I32"})",
         R"({"ok":true,"node":1,"index":8195,"sub":0,"name":"Offset I32","type":"i32","size":4})",
         {0xF6, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const Json reply = run("sdo/write", c.body);
        EXPECT_EQ(reply, Json::parse(c.reply));
        // The object is looked up where the reply says it was written, so rows that give a name
        // need not repeat its index. The types of the defaults decide what value() returns.
        const auto node = reply.value("node", 0);
        const auto index = reply.value("index", std::uint16_t{0});
        EXPECT_EQ(bridge->objectValue(static_cast<std::uint8_t>(node), index, reply.value("sub", std::uint8_t{0})),
                  c.held);
    }
}

// Larger than the first read's buffer and than 16 bits count: read again at
// the size the bridge reported.
TEST_F(GatewayCommands, ALargeDomainGoesBothWaysWhole) {
    // 70000 bytes are more than a 16-bit length can express (65535).
    Bytes data(70000);
    // i * 7 alone repeats every 256 bytes as a byte value. Adding i / 251 shifts the pattern as it
    // goes on, so that a block lost, doubled or put in the wrong place shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const std::string hex = canopen::hexText(data);
    // The body is built as JSON and dumped, which leaves the quoting of the long text to the
    // library.
    const Json write = run("sdo/write", Json{{"node", 1}, {"name", "Data store"}, {"value", hex}}.dump());
    EXPECT_EQ(write.value("size", 0u), data.size()) << write.dump();
    // Looks into the simulator before anything is read back, so an error in writing is told apart
    // from one in reading. 0x2F00 is the index of "Data store".
    EXPECT_EQ(bridge->objectValue(1, 0x2F00, 0), data);
    // Goes by index; the type "domain" in the reply still comes from the node's data sheet.
    const Json read = run("sdo/read", R"({"node":1,"index":"0x2F00"})", CommandPermission::readOnly);
    EXPECT_EQ(read.value("type", ""), "domain");
    EXPECT_EQ(read.value("value", ""), hex);
}

// An abort is the node's own answer, reported with a separate code, with the abort code as a
// number and with its meaning as text, so a consumer need not take the sentence apart.
TEST_F(GatewayCommands, AbortsCarryTheCodeAndItsMeaning) {
    struct Case {
        const char *verb;
        std::string body;
        // The object as the error names it, by index and sub-index, even when the request used a
        // name.
        const char *what;
        std::uint32_t abortCode;
        const char *meaning;
    };
    // The requests are sound as far as the gateway can tell, and the node turns them down. The
    // last row sends one byte, as its "type" says u8, to an object of two bytes, hence "length of
    // service parameter too low".
    const Case cases[] = {
        {"sdo/write", R"({"node":1,"value":1,"name":"Uptime counter"})", "sdo/write of node 1 0x2100/0", 0x06010002,
         "Attempt to write a read only object"},
        {"sdo/write", R"({"node":1,"value":"x","name":"Manufacturer device name"})", "sdo/write of node 1 0x1008/0",
         0x06010002, "Attempt to write a read only object"},
        {"sdo/read", R"({"node":1,"name":"Command"})", "sdo/read of node 1 0x2101/0", 0x06010001,
         "Attempt to read a write only object"},
        {"sdo/read", R"({"node":1,"index":"0x3000"})", "sdo/read of node 1 0x3000/0", 0x06020000,
         "Object does not exist in the object dictionary"},
        {"sdo/read", R"({"node":2,"index":"0x1018","sub":9})", "sdo/read of node 2 0x1018/9", 0x06090011,
         "Sub-index does not exist"},
        {"sdo/write", R"({"node":1,"name":"Setting U16","type":"u8","value":1})", "sdo/write of node 1 0x2001/0",
         0x06070013, "Data type does not match, length of service parameter too low"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // "0x" and eight digits need ten characters and the terminating zero, so 16 are enough.
        char code[16];
        // Eight digits with leading zeros, as the error prints them: 0x06010002, not 0x6010002.
        std::snprintf(code, sizeof code, "0x%08X", c.abortCode);
        EXPECT_EQ(run(c.verb, c.body),
                  (Json{{"ok", false},
                        {"error", std::string(c.what) + ": the node aborted the transfer with code " + code + " (" +
                                      c.meaning + ")"},
                        {"code", gateway::sdoAbortedCode},
                        {"abortCode", c.abortCode},
                        {"meaning", c.meaning}}));
    }
    // The write that was aborted for its length must not have changed a byte: Setting U16 still
    // holds its 0x1234.
    EXPECT_EQ(bridge->objectValue(1, 0x2001, 0), (Bytes{0x34, 0x12}));
}

// Silence is told apart from an abort by its code: here the node said nothing and the failure is
// the bridge's word. The reply carries the number and the meaning in the same two fields as an
// abort does.
TEST_F(GatewayCommands, ANodeThatDoesNotAnswerIsTheBridgesFailure) {
    // Only node 2 falls silent; the bridge itself goes on answering, so the library call gets a
    // result.
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    EXPECT_EQ(
        run("sdo/read", R"({"node":2,"name":"Label"})"),
        (Json{{"ok", false},
              {"error", "sdo/read of node 2 0x2007/0: the bridge reported failure 0x05040000 (SDO protocol timed out)"},
              {"code", gateway::sdoBridgeFailureCode},
              {"abortCode", 0x05040000},
              {"meaning", "SDO protocol timed out"}}));
}

// For each command it checks the reply first and then, with some patience, the state of the nodes
// it was meant for.
TEST_F(GatewayCommands, NmtChangesTheNodesState) {
    struct Case {
        int node;
        const char *command;
        std::vector<std::uint8_t> states;  // any of them
    };
    // A node reset boots up in 20 ms and waits pre-operational.
    const std::vector<std::uint8_t> booted{sim::nmtBootUp, sim::nmtPreOperational};
    // The rows build on each other and their order matters: a command proves something only if the
    // nodes were in another state before it. "start" to node 0 therefore stands before each reset,
    // so that leaving the operational state can be seen.
    const Case cases[] = {
        {2, "start", {sim::nmtOperational}},
        {2, "stop", {sim::nmtStopped}},
        {2, "preop", {sim::nmtPreOperational}},
        {0, "start", {sim::nmtOperational}},
        {2, "reset", booted},
        {0, "start", {sim::nmtOperational}},
        {3, "reset-comm", booted},
        {0, "preop", {sim::nmtPreOperational}},
    };
    // The bridge answers an NMT command before the nodes hear it, as the
    // simulator does: the states follow the answer, shortly.
    auto unsettled = [&](const Case &c) {
        // The steady clock is used because a change of the system time must not shorten or stretch
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            // Made anew in each round, so it describes the nodes as they are now and not as they
            // were in an earlier round.
            std::string wrong;
            // Node 0 in a row means every node, so all of them are looked at; otherwise the one
            // with the row's id.
            for (const auto &n : bridge->nodes())
                if ((c.node == 0 || n.id == c.node) &&
                    std::find(c.states.begin(), c.states.end(), n.state) == c.states.end())
                    wrong += "node " + std::to_string(n.id) + " is in state " + std::to_string(n.state) + "; ";
            // Empty means that all addressed nodes have arrived. After the deadline the text names
            // those that have not, and it becomes the failure message. The nodes are looked at
            // before the clock, so there is at least one check.
            if (wrong.empty() || std::chrono::steady_clock::now() > deadline) return wrong;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.node) + " " + c.command);
        // The braces make a JSON object of the two pairs, and the reply must repeat both after
        // "ok".
        const Json body{{"node", c.node}, {"command", c.command}};
        EXPECT_EQ(run("nmt", body.dump()), (Json{{"ok", true}, {"node", c.node}, {"command", c.command}}));
        EXPECT_EQ(unsettled(c), "");
    }
}

// Follows a PDO through to the frame the simulator saw, as the reply alone would not show that
// anything was sent.
TEST_F(GatewayCommands, PdosReachTheBus) {
    struct Case {
        std::string body;
        std::string reply;
        std::uint16_t cobId;
        Bytes data;
    };
    // The reply gives the data in one form, two digits and a space, however it was written in the
    // request. No data is valid and makes a frame of length 0. "0513" is read as decimal 513,
    // which is 0x201; as octal it would be 331.
    const Case cases[] = {
        {R"({"cobId":"0x201","data":"11 22 33"})",
         R"({"ok":true,"cobId":513,"data":"11 22 33"})",
         0x201,
         {0x11, 0x22, 0x33}},
        {R"({"cobId":1535,"data":"0102030405060708"})",
         R"({"ok":true,"cobId":1535,"data":"01 02 03 04 05 06 07 08"})",
         0x5FF,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {R"({"cobId":"0x300","data":""})", R"({"ok":true,"cobId":768,"data":""})", 0x300, {}},
        {R"({"cobId":"0513","data":"01"})", R"({"ok":true,"cobId":513,"data":"01"})", 0x201, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(run("pdo/send", c.body), Json::parse(c.reply));
        // Frames pile up over the rows, so the latest, at the back, is the one to compare.
        const auto sent = bridge->transmitted();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().cobId, c.cobId);
        // A PDO with data must go out as a data frame, not as a remote request for one.
        EXPECT_FALSE(sent.back().remote);
        // The comparison covers only the first "length" bytes of the frame's data, so the row with
        // no data compares two empty lists.
        EXPECT_EQ(Bytes(sent.back().data.begin(), sent.back().data.begin() + sent.back().length), c.data);
    }
}

// Takes the library's connection away after SetUp has made it, so a command passes every check of
// the gateway and fails in the library call. TearDown then disconnects a second time.
TEST_F(GatewayCommands, LibraryFailuresCarryTheResultAndItsWords) {
    CAN_Disconnect();
    struct Case {
        const char *verb;
        std::string body;
        std::string what;
    };
    // The requests are valid and one of each command. "Label" is turned into 0x2007/0 without a
    // connection, as the name is looked up in the data sheet and not asked of the node.
    const Case cases[] = {
        {"sdo/read", R"({"node":1,"name":"Label"})", "sdo/read of node 1 0x2007/0"},
        {"sdo/write", R"({"node":1,"value":"x","name":"Label"})", "sdo/write of node 1 0x2007/0"},
        {"nmt", R"({"node":0,"command":"start"})", "nmt start to node 0"},
        {"pdo/send", R"({"cobId":513,"data":"11"})", "pdo/send of 0x201"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The library's own result becomes the code, with its name beside it in "result", unlike
        // the refusals above, which carry codes of the gateway. The -2 in the text is the same
        // result as a number.
        EXPECT_EQ(run(c.verb, c.body), (Json{{"ok", false},
                                             {"error", c.what + ": not connected to a bridge (-2)"},
                                             {"code", VELK_NOT_CONNECTED},
                                             {"result", "VELK_NOT_CONNECTED"}}));
    }
}

}  // namespace
}  // namespace velk::test
