// SPDX-License-Identifier: MIT
// Node presence, NMT commands and states: the translation tables and exact
// bytes against a scripted bridge, and a walk over the simulated network.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "services/nodes.h"
#include "support/core_fixture.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using NodesTest = CoreTest;

// Answers every request with `reply` and its own id.
void answerAll(ScriptedPeer &peer, const Bytes &reply) {
    // The lambda keeps its own copy of `reply`, because callers pass temporaries that are gone
    // before the first request arrives.
    peer.onRequest(
        [reply](const sim::Frame &request, PeerConnection &link) { link.send(responseFrame(request.id, reply)); });
}

// Gives the bytes received after the first `seen` and moves `seen` to the end, so each pass of a
// loop compares one request alone. `seen` has to start at 0 and stay with the same peer, or the
// start iterator could lie past the end.
Bytes sinceLast(ScriptedPeer &peer, std::size_t &seen) {
    const Bytes all = peer.received();
    Bytes fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
}

TEST(NodeTables, PresenceStateAndCommandCodes) {
    const std::pair<std::uint8_t, std::uint8_t> presence[] = {{0x01, 1}, {0xFF, 2}, {0x00, 0}, {0x02, 0}, {0x80, 0}};
    for (auto [byte, code] : presence) EXPECT_EQ(services::presenceCode(byte), code) << int(byte);
    // The byte is compared whole, not masked: 0x85 is 0x05 with the top bit set and must give 0,
    // not 2. A zero byte is a state of its own, code 4, while code 0 stands for bytes without a
    // translation.
    const std::pair<std::uint8_t, std::uint8_t> states[] = {{0x04, 1}, {0x05, 2}, {0x7F, 3}, {0x00, 4}, {0x01, 0},
                                                            {0x85, 0}, {0x80, 0}, {0xFF, 0}, {0x7E, 0}};
    for (auto [byte, code] : states) EXPECT_EQ(services::nodeStateCode(byte), code) << int(byte);
    const std::pair<std::uint8_t, std::uint8_t> commands[] = {{1, 0x01}, {2, 0x02}, {3, 0x80}, {4, 0x81}, {5, 0x82}};
    for (auto [code, specifier] : commands) EXPECT_EQ(services::nmtCommandSpecifier(code), specifier) << int(code);
    // Codes just outside 1 to 5, and two far above, have no specifier: the result must test false.
    for (int code : {0, 6, 0x7F, 0xFF})
        EXPECT_FALSE(services::nmtCommandSpecifier(static_cast<std::uint8_t>(code))) << code;
}

TEST_F(NodesTest, FindAndStateTranslateTheBridgesByte) {
    connect();
    std::size_t seen = 0;
    const std::pair<std::uint8_t, std::uint8_t> presence[] = {{0x01, 1}, {0xFF, 2}, {0x00, 0}, {0x02, 0}};
    for (auto [byte, code] : presence) {
        answerAll(peer, {byte});
        // No table yields 0xEE, so a call that returned ok without writing would show here.
        std::uint8_t got = 0xEE;
        EXPECT_EQ(services::findNode(core, 5, &got), Result::ok);
        EXPECT_EQ(got, code) << int(byte);
        // Five header bytes come before the payload. The first two hold the payload length, here
        // 1, the fourth tells the commands apart (2 for find, 4 for state), and the payload is the
        // node number.
        EXPECT_EQ(sinceLast(peer, seen), (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0x05}));
    }
    const std::pair<std::uint8_t, std::uint8_t> states[] = {{0x7F, 3}, {0x05, 2}, {0x04, 1},
                                                            {0x00, 4}, {0x01, 0}, {0x85, 0}};
    for (auto [byte, code] : states) {
        answerAll(peer, {byte});
        std::uint8_t got = 0xEE;
        EXPECT_EQ(services::getNodeState(core, 5, &got), Result::ok);
        EXPECT_EQ(got, code) << int(byte);
        EXPECT_EQ(sinceLast(peer, seen), (Bytes{0x00, 0x01, 0x00, 0x04, 0x00, 0x05}));
    }
}

TEST_F(NodesTest, EnumerateWritesAllHundredTwentyEightCodes) {
    Bytes table(128, 0x00);
    table[0] = 0x01;  // not a node: not read
    table[1] = 0x01;
    table[2] = 0xFF;
    table[127] = 0x01;
    answerAll(peer, table);
    connect();
    std::uint8_t nodes[128];
    // Prefilled so that an entry the call skips stays 0xEE and fails the comparison of all 128.
    // Entry 0 has to become 0 although the bridge sent 0x01 for it.
    std::fill(std::begin(nodes), std::end(nodes), 0xEE);
    ASSERT_EQ(services::enumerateNodes(core, nodes), Result::ok);
    Bytes expected(128, 0);
    expected[1] = 1;
    expected[2] = 2;
    expected[127] = 1;
    EXPECT_EQ(Bytes(nodes, nodes + 128), expected);
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x00, 0x00, 0x03, 0x00}));
}

TEST_F(NodesTest, AnswersTooShortForTheirDecoderAreNoAnswer) {
    connect();
    // One byte short of the 128 the decoder needs. The answer is refused whole: entry 5 keeps its
    // 0xEE, so nothing is decoded in part.
    answerAll(peer, Bytes(127, 0x01));
    std::uint8_t nodes[128] = {};
    nodes[5] = 0xEE;
    EXPECT_EQ(services::enumerateNodes(core, nodes), Result::noResponse);
    EXPECT_EQ(nodes[5], 0xEE);
    answerAll(peer, {});
    std::uint8_t got = 0xEE;
    EXPECT_EQ(services::findNode(core, 1, &got), Result::noResponse);
    EXPECT_EQ(services::getNodeState(core, 1, &got), Result::noResponse);
    EXPECT_EQ(got, 0xEE);
    // A short answer ends in noResponse without a fault being recorded.
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(NodesTest, NmtCommandsAndThePauseAfterStart) {
    answerAll(peer, {});
    connect();
    struct Case {
        std::int32_t command;
        std::uint8_t specifier;
        bool pauses;
    };
    // Only the low byte of the command counts: 0x101 & 0xFF is 1, so it goes out as a start and
    // pauses like one.
    const Case cases[] = {{1, 0x01, true},  {0x101, 0x01, true}, {2, 0x02, false},
                          {3, 0x80, false}, {4, 0x81, false},    {5, 0x82, false}};
    std::size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const auto start = Clock::now();
        EXPECT_EQ(services::setNodeState(core, 5, c.command), Result::ok);
        // Taken right after the call, so that the checks below add nothing to it.
        const auto took = Clock::now() - start;
        EXPECT_EQ(sinceLast(peer, seen), (Bytes{0x00, 0x02, 0x00, 0x0D, 0x00, 0x05, c.specifier}));
        // Loosely: the pause is 100 ms, a loopback answer far less.
        if (c.pauses)
            EXPECT_GE(took, std::chrono::milliseconds(95));
        else
            EXPECT_LT(took, std::chrono::milliseconds(95));
    }
}

TEST_F(NodesTest, ThePauseRunsWithTheMutexReleased) {
    answerAll(peer, {0x05});
    connect();
    std::atomic<bool> returned{false};
    std::thread starter([&] {
        EXPECT_EQ(services::setNodeState(core, 5, 1), Result::ok);
        returned = true;
    });
    // The start command is 7 bytes long: five of header, the node and the specifier. Once they are
    // in, the starter has sent its command and the call below cannot overtake it.
    ASSERT_TRUE(peer.waitForReceived(7));
    // Another command gets through while the start command still pauses.
    std::uint8_t state = 0;
    EXPECT_EQ(services::getNodeState(core, 5, &state), Result::ok);
    // Relies on the round trip above being shorter than the 100 ms pause. Had the pause kept the
    // mutex, getNodeState would have had to wait for it.
    EXPECT_FALSE(returned.load());
    // The thread uses `returned` and the fixture's core by reference, so it has to end before they
    // do.
    starter.join();
}

TEST_F(NodesTest, UnknownCommandCodesAreRefusedWithoutSending) {
    answerAll(peer, {});
    connect();
    // By the low byte, 0x100 is 0 and -1 is 0xFF, so both are refused like 0 and 6.
    for (std::int32_t code : {0, 6, 0xFF, 0x100, -1})
        EXPECT_EQ(services::setNodeState(core, 5, code), Result::failed) << code;
    EXPECT_TRUE(peer.received().empty());
}

// The exports take no link argument: the link belongs to the process. The test therefore needs any
// earlier test in the same process to have disconnected.
TEST(NodeExports, WithoutALinkAllFourReturnNotConnectedAndWriteNothing) {
    std::uint8_t nodes[128] = {0xEE};
    std::uint8_t byte = 0xEE;
    EXPECT_EQ(CAN_EnumerateNodes(nodes), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_FindNode(5, &byte), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_SetNodeState(5, 1), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_GetNodeState(5, &byte), VELK_NOT_CONNECTED);
    EXPECT_EQ(nodes[0], 0xEE);
    EXPECT_EQ(byte, 0xEE);
}

// ---- The simulated network through the exports --------------------------

std::mutex eventLock;
std::condition_variable eventArrived;
// Guarded by eventLock, since onEvent appends while the test waits and reads.
std::vector<std::pair<std::int32_t, std::uint8_t>> events;

void VELK_CALL onEvent(std::int32_t kind, std::int32_t, EmergencyInfo, std::uint8_t node) {
    {
        std::lock_guard<std::mutex> hold(eventLock);
        events.emplace_back(kind, node);
    }
    eventArrived.notify_all();
}

TEST(SimulatedNetwork, EnumerateStartResetAndSilence) {
    sim::SimulatorOptions options;
    options.nodes = {2, 5, 127};
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
    ASSERT_EQ(CAN_Connect(addressInteger(bridge->options().address)), VELK_OK);
    // Has to follow the connect, because without a link CAN_RegisterEvents returns
    // VELK_NOT_CONNECTED.
    ASSERT_EQ(CAN_RegisterEvents(nullptr, onEvent), VELK_OK);

    std::uint8_t nodes[128];
    ASSERT_EQ(CAN_EnumerateNodes(nodes), VELK_OK);
    for (int n = 0; n < 128; ++n)
        EXPECT_EQ(nodes[n], (n == 2 || n == 5 || n == 127) ? VELK_NODE_PRESENT : VELK_NODE_ABSENT) << n;

    for (int n : {2, 5, 127}) {
        std::uint8_t state = 0;
        ASSERT_EQ(CAN_GetNodeState(n, &state), VELK_OK);
        EXPECT_EQ(state, VELK_STATE_PRE_OPERATIONAL);
        ASSERT_EQ(CAN_SetNodeState(n, VELK_NMT_START), VELK_OK);
        ASSERT_EQ(CAN_GetNodeState(n, &state), VELK_OK);
        EXPECT_EQ(state, VELK_STATE_OPERATIONAL) << n;
    }

    ASSERT_EQ(CAN_SetNodeState(5, VELK_NMT_RESET_NODE), VELK_OK);
    {
        std::unique_lock<std::mutex> hold(eventLock);
        // The predicate is tested under the lock before sleeping, so an event that came before
        // this line is not missed.
        ASSERT_TRUE(eventArrived.wait_for(hold, std::chrono::seconds(5), [] { return !events.empty(); }));
        EXPECT_EQ(events[0], std::make_pair(std::int32_t{NodeEvent}, std::uint8_t{5}));
    }
    std::uint8_t state = 0;
    ASSERT_EQ(CAN_GetNodeState(5, &state), VELK_OK);
    EXPECT_EQ(state, VELK_STATE_PRE_OPERATIONAL);  // booted again
    ASSERT_EQ(CAN_GetNodeState(2, &state), VELK_OK);
    EXPECT_EQ(state, VELK_STATE_OPERATIONAL);  // the others were not reset

    // A silent node is still in the simulated network but does not answer. Its code differs from
    // that of node 3, which was never in `options.nodes`.
    ASSERT_TRUE(bridge->setNodeSilent(127, true));
    std::uint8_t presence = 0;
    ASSERT_EQ(CAN_FindNode(127, &presence), VELK_OK);
    EXPECT_EQ(presence, VELK_NODE_SILENT);
    ASSERT_EQ(CAN_FindNode(3, &presence), VELK_OK);
    EXPECT_EQ(presence, VELK_NODE_ABSENT);
    ASSERT_TRUE(bridge->setNodeSilent(127, false));
    ASSERT_EQ(CAN_FindNode(127, &presence), VELK_OK);
    EXPECT_EQ(presence, VELK_NODE_PRESENT);
    EXPECT_EQ(CAN_Disconnect(), VELK_OK);
}

}  // namespace
}  // namespace velk::test
