// SPDX-License-Identifier: MIT
// The simulated bus through the public API: frames the host puts on it
// reach every node as on a real network, what the nodes send back reaches
// the host where it registered the COB-ID, and the bridge's own services
// agree with both.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "console.h"
#include "loopback.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// A frame in candump's short form: "123#11223344", "701#R".
struct Frame {
    std::uint16_t cobId = 0;
    bool remote = false;
    std::vector<std::uint8_t> data;
    bool operator==(const Frame &) const = default;
};

Frame frame(const std::string &text) {
    Frame f;
    const auto hash = text.find('#');
    f.cobId = static_cast<std::uint16_t>(std::stoul(text.substr(0, hash), nullptr, 16));
    const std::string rest = text.substr(hash + 1);
    if (rest == "R") {
        f.remote = true;
        return f;
    }
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2)
        f.data.push_back(static_cast<std::uint8_t>(std::stoul(rest.substr(i, 2), nullptr, 16)));
    return f;
}

std::string text(const Frame &f) {
    char head[8];
    std::snprintf(head, sizeof head, "%03X#", f.cobId);
    std::string out = head;
    if (f.remote) return out + "R";
    for (auto b : f.data) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", b);
        out += byte;
    }
    return out;
}

PdoRecord record(const Frame &f) {
    PdoRecord r{};
    r.cobId = f.cobId;
    r.length = f.remote ? 0 : static_cast<std::int32_t>(f.data.size());
    std::copy(f.data.begin(), f.data.end(), r.data);
    return r;
}

class OneBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        options.bootTime = 5ms;
        options.trace = [this](std::string_view line) {
            std::lock_guard<std::mutex> hold(traceLock);
            traced.emplace_back(line);
        };
        bridge = sim::startOnFreeLoopback(options);
        ASSERT_TRUE(bridge);
        ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
        ASSERT_EQ(CAN_Connect(sim::addressInteger(bridge->options().address)), VELK_OK);
        ASSERT_TRUE(bridge->waitForClient(5s));
        EventRecord e{};
        while (CAN_GetEvent(&e) == VELK_OK) {}
    }
    void TearDown() override { CAN_Disconnect(); }

    static void listen(std::initializer_list<std::uint16_t> cobIds) {
        for (auto id : cobIds) ASSERT_EQ(CAN_RegisterPDO(record(Frame{id, false, {}})), VELK_OK);
    }
    // A frame in candump's form, or "read NODE INDEX SUB" (hex) for the
    // bridge's own SDO read.
    static void send(const std::string &candump) {
        unsigned node = 0, index = 0, sub = 0;
        if (std::sscanf(candump.c_str(), "read %u %x %x", &node, &index, &sub) == 3) {
            std::uint8_t value[64] = {};
            SdoResult r{};
            ASSERT_EQ(CAN_SDORead(node, index, sub, value, sizeof value, &r), VELK_OK);
            ASSERT_EQ(r.status, VELK_SDO_SUCCESS);
            return;
        }
        const Frame f = frame(candump);
        if (f.remote)
            ASSERT_EQ(CAN_RequestPDO(record(f)), VELK_OK) << candump;
        else
            ASSERT_EQ(CAN_TransmitPDO(record(f)), VELK_OK) << candump;
    }
    static void writeU16(std::uint8_t node, std::uint16_t index, std::uint16_t value) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
        SdoResult r{};
        ASSERT_EQ(CAN_SDOWrite(node, index, 0, bytes, 2, &r), VELK_OK);
        ASSERT_EQ(r.status, VELK_SDO_SUCCESS);
    }
    // `count` frames in candump's form, or those that came within a wide
    // bound.
    static std::vector<std::string> await(std::size_t count, std::chrono::milliseconds bound = 10s) {
        std::vector<std::string> frames;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (frames.size() < count && std::chrono::steady_clock::now() < until) {
            PdoRecord r{};
            if (CAN_GetPDO(&r) != VELK_OK) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            Frame f{static_cast<std::uint16_t>(r.cobId), r.remote != 0,
                    std::vector<std::uint8_t>(r.data, r.data + r.length)};
            frames.push_back(text(f));
        }
        return frames;
    }
    // What came in beyond: a command's answer comes only once what the
    // bridge sent before it is stored.
    static std::vector<std::string> more() {
        std::uint8_t major = 0, minor = 0;
        EXPECT_EQ(CAN_GetFirmwareVersion(&major, &minor), VELK_OK);
        return await(1, 0ms);
    }
    static std::uint8_t state(std::uint8_t node) {
        std::uint8_t s = 0xEE;
        EXPECT_EQ(CAN_GetNodeState(node, &s), VELK_OK);
        return s;
    }
    // The node of the next node event, 0 for none within a wide bound.
    static int nodeEvent() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            EventRecord e{};
            if (CAN_GetEvent(&e) == VELK_OK) {
                if (e.kind == NodeEvent) return e.node;
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        return 0;
    }
    std::vector<std::string> trace() {
        std::lock_guard<std::mutex> hold(traceLock);
        return traced;
    }

    std::mutex traceLock;
    std::vector<std::string> traced;
    // Last, so that it stops before what its trace writes to is gone.
    std::unique_ptr<sim::BridgeSimulator> bridge;
};

// What the nodes answer on the bus to the frames the host sends. Heartbeats
// are switched off first where they would interleave with the answers.
struct Exchange {
    const char *what;
    std::vector<std::uint8_t> quiet;  // nodes whose heartbeat is switched off
    std::initializer_list<std::uint16_t> listen;
    std::vector<std::string> send;
    std::vector<std::string> answers;
};

TEST_F(OneBus, NodesAnswerTheFramesTheHostSends) {
    const Exchange cases[] = {
        {"node guarding: the state, with a bit that toggles on every answer",
         {3},
         {0x703},
         {"703#R", "703#R", "703#R", "000#0103", "703#R"},
         {"703#7F", "703#FF", "703#7F", "703#85"}},
        {"a boot-up message after a node reset", {2}, {0x702}, {"000#8102"}, {"702#00"}},
        {"a boot-up message from every node after a communication reset of all",
         {1, 2, 3},
         {0x701, 0x702, 0x703},
         {"000#8200"},
         {"701#00", "702#00", "703#00"}},
        {"a SYNC makes an operational node send its synchronous TPDO",
         {1},
         {0x281},
         {"080#", "000#0101", "080#"},
         {"281#3412D6FFFFFF"}},
        {"a stopped node ignores SYNC", {1}, {0x281}, {"000#0101", "000#0201", "080#"}, {}},
        {"an expedited SDO upload", {}, {0x581}, {"601#4018100100000000"}, {"581#43181001A7050000"}},
        {"a segmented SDO upload",
         {},
         {0x582},
         {"602#4008100000000000", "602#6000000000000000", "602#7000000000000000"},
         {"582#410810000B000000", "582#0056656C6B53696D", "582#1720492F4F000000"}},
        {"an expedited SDO download, read back",
         {},
         {0x583},
         {"603#2B012000EE0B0000", "603#4001200000000000"},
         {"583#6001200000000000", "583#4B012000EE0B0000"}},
        {"a segmented SDO download, read back",
         {},
         {0x581},
         {"601#2107200009000000", "601#0076656C6B63616E", "601#1B21210000000000", "601#4007200000000000",
          "601#6000000000000000", "601#7000000000000000"},
         {"581#6007200000000000", "581#2000000000000000", "581#3000000000000000", "581#4107200009000000",
          "581#0076656C6B63616E", "581#1B21210000000000"}},
        {"a wrong toggle bit ends the transfer with its abort code",
         {},
         {0x581},
         {"601#4008100000000000", "601#7000000000000000"},
         {"581#410810000B000000", "581#8008100000000305"}},
        {"an object the node lacks", {}, {0x581}, {"601#4000500000000000"}, {"581#8000500000000206"}},
        {"a request for a node that is not there", {}, {0x585}, {"605#4018100100000000"}, {}},
        {"the answers to the bridge's own SDO read",
         {},
         {0x581, 0x601},
         {"read 1 1008 0"},
         {"581#410810000B000000", "581#0056656C6B53696D", "581#1720492F4F000000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (auto node : c.quiet) writeU16(node, 0x1017, 0);
        listen(c.listen);
        for (const auto &f : c.send) send(f);
        EXPECT_EQ(await(c.answers.size()), c.answers);
        EXPECT_EQ(more(), std::vector<std::string>{});
        ASSERT_EQ(CAN_UnregisterPDOs(), VELK_OK);
        // Back to where every case starts.
        send("000#8200");
        std::this_thread::sleep_for(50ms);
        while (!more().empty()) {}
    }
}

TEST_F(OneBus, NmtFramesChangeTheStatesTheBridgeReports) {
    struct Row {
        const char *frame;
        std::uint8_t states[3];  // of nodes 1, 2, 3 afterwards
    } rows[] = {
        {"000#0102", {VELK_STATE_PRE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_PRE_OPERATIONAL}},
        {"000#0100", {VELK_STATE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_OPERATIONAL}},
        {"000#0203", {VELK_STATE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_STOPPED}},
        {"000#8001", {VELK_STATE_PRE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_STOPPED}},
        {"000#0109", {VELK_STATE_PRE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_STOPPED}},  // no node 9
        {"000#7700", {VELK_STATE_PRE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_STOPPED}},  // no such command
        {"000#01", {VELK_STATE_PRE_OPERATIONAL, VELK_STATE_OPERATIONAL, VELK_STATE_STOPPED}},    // too short
    };
    for (const auto &row : rows) {
        send(row.frame);
        for (std::uint8_t node = 1; node <= 3; ++node) EXPECT_EQ(state(node), row.states[node - 1]) << row.frame;
    }
    // The bridge's own command goes over the same bus.
    ASSERT_EQ(CAN_SetNodeState(3, VELK_NMT_START), VELK_OK);
    EXPECT_EQ(state(3), VELK_STATE_OPERATIONAL);
}

TEST_F(OneBus, HeartbeatsComeAtThePeriodOf0x1017) {
    constexpr int period = 40;
    writeU16(2, 0x1017, period);
    listen({0x702});
    const auto first = std::chrono::steady_clock::now();
    auto beats = await(6);
    const auto elapsed = std::chrono::steady_clock::now() - first;
    EXPECT_EQ(beats, std::vector<std::string>(6, "702#7F"));
    // Six beats are at least five periods apart, less the first one's lateness.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * period));
    ASSERT_EQ(CAN_SetNodeState(2, VELK_NMT_START), VELK_OK);
    // The state the beats carry from then on; one made just before may
    // still be on its way.
    std::string beat;
    for (int i = 0; i < 20 && beat != "702#05"; ++i) {
        beats = await(1);
        ASSERT_EQ(beats.size(), 1u);
        beat = beats[0];
    }
    EXPECT_EQ(beat, "702#05");
    EXPECT_EQ(await(2), std::vector<std::string>(2, "702#05"));
    writeU16(2, 0x1017, 0);
    // Past any beat made before the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * period));
    more();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * period));
    EXPECT_EQ(more(), std::vector<std::string>{}) << "switched off";
}

TEST(OneBusAlone, ANodeRevivedAloneOnTheBusSendsItsHeartbeatAgain) {
    // Nothing else on the bus wakes the simulator to send it.
    sim::SimulatorOptions options;
    options.nodes = {2};
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    ASSERT_EQ(CAN_Connect(sim::addressInteger(bridge->options().address)), VELK_OK);
    ASSERT_TRUE(bridge->setObject(2, 0x1017, 0, {{20, 0}, sim::Access::readWrite, true, 0x0006}));
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    ASSERT_EQ(CAN_RegisterPDO(record(frame("702#"))), VELK_OK);
    ASSERT_TRUE(bridge->setNodeSilent(2, false));
    const auto until = std::chrono::steady_clock::now() + 10s;
    PdoRecord r{};
    while (CAN_GetPDO(&r) != VELK_OK && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(r.cobId, 0x702);
    CAN_Disconnect();
}

TEST_F(OneBus, ABridgeThatStopsHearingAHeartbeatRaisesANodeEvent) {
    writeU16(3, 0x1017, 20);
    listen({0x703});
    ASSERT_EQ(await(2).size(), 2u);
    ASSERT_TRUE(bridge->setNodeSilent(3, true));
    EXPECT_EQ(nodeEvent(), 3) << "lost";
    ASSERT_TRUE(bridge->setNodeSilent(3, false));
    EXPECT_EQ(nodeEvent(), 3) << "back";
    EXPECT_EQ(await(1), std::vector<std::string>{"703#7F"});
}

TEST_F(OneBus, ANodeWhoseHeartbeatStopsStillAnswersAndIsMissedByTheBridge) {
    writeU16(2, 0x1017, 20);
    listen({0x702});
    ASSERT_EQ(await(2).size(), 2u);
    ASSERT_TRUE(bridge->setHeartbeat(2, false));
    EXPECT_EQ(nodeEvent(), 2) << "lost";
    while (!more().empty()) {}
    std::uint8_t value[4] = {};
    SdoResult r{};
    ASSERT_EQ(CAN_SDORead(2, 0x1018, 1, value, sizeof value, &r), VELK_OK);
    EXPECT_EQ(r.status, VELK_SDO_SUCCESS) << "it answers SDO";
    EXPECT_EQ(more(), std::vector<std::string>{});
    ASSERT_TRUE(bridge->setHeartbeat(2, true));
    EXPECT_EQ(nodeEvent(), 2) << "back";
    EXPECT_EQ(await(1), std::vector<std::string>{"702#7F"});
}

TEST(OneBusPowerCycle, ANodeBootsWithWhatItStoredAndAnotherIdentityWhenGivenOne) {
    // A node that stores: 0x1010:1 takes "save".
    const canopen::DataSheet sheet = canopen::readDataSheet(
        "[1010]\nParameterName=Store\nObjectType=0x8\nSubNumber=2\n"
        "[1010sub0]\nParameterName=Count\nDataType=0x0005\nAccessType=ro\nDefaultValue=1\n"
        "[1010sub1]\nParameterName=All\nDataType=0x0007\nAccessType=rw\nDefaultValue=1\n"
        "[1017]\nParameterName=Heartbeat\nDataType=0x0006\nAccessType=rw\nDefaultValue=0\n"
        "[1018]\nParameterName=Identity\nObjectType=0x9\nSubNumber=2\n"
        "[1018sub0]\nParameterName=Count\nDataType=0x0005\nAccessType=ro\nDefaultValue=1\n"
        "[1018sub1]\nParameterName=Vendor\nDataType=0x0007\nAccessType=ro\nDefaultValue=0x1234\n"
        "[2000]\nParameterName=Setting\nDataType=0x0006\nAccessType=rw\nDefaultValue=1\n",
        "store.eds");
    ASSERT_TRUE(sheet.warnings.empty()) << sheet.warnings[0].text;
    sim::SimulatorOptions options;
    options.nodes = {4};
    options.nodeSheets[4] = sheet;
    options.bootTime = 5ms;
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    ASSERT_EQ(CAN_Connect(sim::addressInteger(bridge->options().address)), VELK_OK);
    ASSERT_EQ(CAN_RegisterPDO(record(frame("704#"))), VELK_OK);
    auto write = [](std::uint16_t index, std::uint8_t sub, std::uint32_t value, int size) {
        std::uint8_t bytes[4];
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        SdoResult r{};
        EXPECT_EQ(CAN_SDOWrite(4, index, sub, bytes, size, &r), VELK_OK);
        EXPECT_EQ(r.status, VELK_SDO_SUCCESS) << std::hex << index;
    };
    auto read = [](std::uint16_t index, std::uint8_t sub) {
        std::uint8_t bytes[4] = {};
        SdoResult r{};
        EXPECT_EQ(CAN_SDORead(4, index, sub, bytes, sizeof bytes, &r), VELK_OK);
        return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
               static_cast<std::uint32_t>(bytes[3]) << 24;
    };
    auto bootUp = [] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        PdoRecord r{};
        while (std::chrono::steady_clock::now() < until) {
            if (CAN_GetPDO(&r) == VELK_OK) return r.cobId == 0x704 && r.length == 1 && r.data[0] == 0;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    write(0x2000, 0, 7, 2);
    ASSERT_TRUE(bridge->reboot(4));
    EXPECT_TRUE(bootUp());
    EXPECT_EQ(read(0x2000, 0), 1u) << "not stored: the data sheet's value";
    write(0x2000, 0, 8, 2);
    write(0x1010, 1, 0x65766173, 4);  // "save"
    write(0x2000, 0, 9, 2);
    ASSERT_TRUE(bridge->reboot(4));
    EXPECT_TRUE(bootUp());
    EXPECT_EQ(read(0x2000, 0), 8u) << "the stored value";
    ASSERT_TRUE(bridge->setIdentity(4, {0xAB, 2, 3, 4}));
    EXPECT_TRUE(bootUp());
    EXPECT_EQ(read(0x1018, 1), 0xABu);
    EXPECT_EQ(read(0x1018, 4), 4u);
    EXPECT_EQ(read(0x2000, 0), 8u) << "kept what it stored";
    CAN_Disconnect();
}

TEST_F(OneBus, AnEmergencyIsAlsoTheNodesEmcyFrame) {
    listen({0x082});
    ASSERT_TRUE(bridge->raiseEmergency(2, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    EXPECT_EQ(await(1), std::vector<std::string>{"082#3081110102030405"});
}

TEST_F(OneBus, TheTraceShowsEveryFrameInCandumpForm) {
    for (std::uint8_t node = 1; node <= 3; ++node) writeU16(node, 0x1017, 0);
    // Node 1's first TPDO runs on an event timer once started: on a busy
    // machine one would fall inside the traced window.
    const std::uint8_t noTimer[2] = {0, 0};
    SdoResult r{};
    ASSERT_EQ(CAN_SDOWrite(1, 0x1800, 5, noTimer, 2, &r), VELK_OK);
    ASSERT_EQ(r.status, VELK_SDO_SUCCESS);
    bridge->setTracing(true);
    send("000#0101");
    send("080#");
    more();  // the node's answer is on the bus before the next request is read
    bridge->setTracing(false);
    send("080#");
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 3u);
    // "(1767225600.000000) can0 000#0101 T": sent by the bridge, then the
    // node's answer.
    EXPECT_EQ(lines[0].front(), '(');
    EXPECT_NE(lines[0].find(") can0 000#0101 T"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(") can0 080# T"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(") can0 281#3412D6FFFFFF"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].find(" T"), std::string::npos) << lines[2];
    EXPECT_EQ(sim::runConsoleCommand(*bridge, "trace on"), "tracing the bus\n");
    EXPECT_TRUE(bridge->tracing());
    EXPECT_EQ(sim::runConsoleCommand(*bridge, "trace"), "usage: trace on / trace off\n");
}

}  // namespace
}  // namespace velk::test
