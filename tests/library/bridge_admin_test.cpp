// SPDX-License-Identifier: MIT
// The bridge's own commands against a scripted bridge and the simulator.
#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "services/bridge_admin.h"
#include "support/core_fixture.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using BridgeAdminTest = CoreTest;

// Answers each request, whatever its id, with the same payload under the request's own id. The
// payload is captured by value, so it stays valid after the caller's temporary is gone. A later
// call takes over from an earlier one, which lets a test change the reply on an open connection.
void answerAll(ScriptedPeer &peer, const Bytes &reply) {
    peer.onRequest(
        [reply](const sim::Frame &request, PeerConnection &link) { link.send(responseFrame(request.id, reply)); });
}

// The first reply byte is the configuration byte; the next two form the value, high byte first:
// 0x01, 0xF4 is 0x01 * 256 + 0xF4 = 500.
TEST_F(BridgeAdminTest, ConfigurationIsReadAsAByteAndABigEndianValue) {
    answerAll(peer, {0x07, 0x01, 0xF4});
    connect();
    std::uint8_t byte = 0;
    std::int32_t value = -1;
    ASSERT_EQ(services::getBridgeConfiguration(core, &byte, &value), Result::ok);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(value, 500);
    answerAll(peer, {0xFF, 0xFF, 0xFF});
    ASSERT_EQ(services::getBridgeConfiguration(core, &byte, &value), Result::ok);
    EXPECT_EQ(value, 0xFFFF);  // zero-extended
    // Two identical five-byte requests, one for each read: the message id 0x0F stands in the
    // fourth byte and no payload follows.
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00}));
}

TEST_F(BridgeAdminTest, ChangingTheConfigurationSendsSixteenBitsAndClosesTheLink) {
    // The negative case wraps the same way: -65036 + 65536 = 500, so all three must give the same
    // bytes on the wire.
    for (std::int32_t value : {500, 0x7A0001F4, -65036}) {  // all have 0x01F4 in their low 16 bits
        SCOPED_TRACE(value);
        // A successful change closes the link, so each round needs its own peer and connection;
        // received() then holds this round's frame alone.
        ScriptedPeer bridge;
        answerAll(bridge, {});
        ASSERT_EQ(core.connect(bridge.address()), Result::ok);
        EXPECT_EQ(services::setBridgeConfiguration(core, 7, value), Result::ok);
        // Payload length 3, message id 1, then after a zero byte the payload: configuration byte 7
        // and 500 with its high byte first.
        EXPECT_EQ(bridge.received(), (Bytes{0x00, 0x03, 0x00, 0x01, 0x00, 0x07, 0x01, 0xF4}));
        EXPECT_FALSE(core.connected());
        EXPECT_TRUE(bridge.waitForDisconnect());
        std::uint8_t a = 0, b = 0;
        EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::notConnected);
    }
}

TEST_F(BridgeAdminTest, ResetClosesTheLinkOnlyOnceAnswered) {
    connect();
    // No answer: -3 and the link stays.
    EXPECT_EQ(services::resetBridge(core), Result::noResponse);
    EXPECT_TRUE(core.connected());
    EXPECT_EQ(services::setBridgeConfiguration(core, 1, 2), Result::noResponse);
    EXPECT_TRUE(core.connected());
    // A foreign answer is no answer either.
    answerAll(peer, {});
    // Set after answerAll, this takes over for id 14, the reset request. The reply carries id 15,
    // so it must not count as the answer to the reset.
    peer.answer(14, responseFrame(15, {}));
    EXPECT_EQ(services::resetBridge(core), Result::noResponse);
    EXPECT_TRUE(core.connected());
    // Only the foreign answer is recorded as a fault; the two commands that met plain silence
    // added none.
    ASSERT_EQ(faults.faults().size(), 1u);
    EXPECT_NE(faults.faults()[0].find("[MSGID_RESET]"), std::string::npos);

    answerAll(peer, {});
    EXPECT_EQ(services::resetBridge(core), Result::ok);
    EXPECT_FALSE(core.connected());
    const Bytes all = peer.received();
    // The peer has also kept the requests of the failed attempts, so only the last five bytes
    // belong to this reset.
    EXPECT_EQ(Bytes(all.end() - 5, all.end()), (Bytes{0x00, 0x00, 0x00, 0x0E, 0x00}));
    // Closing the link must also give back its use of the socket layer, not just mark the core as
    // disconnected.
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

TEST_F(BridgeAdminTest, LastErrorAndResetCode) {
    connect();
    // Bytes 0 to 2 come through unchanged and the larger ones tried here become 255, so 3 and 200
    // can't be told apart by the caller.
    const std::pair<std::uint8_t, std::int32_t> errors[] = {{0, 0}, {1, 1}, {2, 2}, {3, 255}, {200, 255}, {255, 255}};
    for (auto [byte, code] : errors) {
        answerAll(peer, {byte, 0x00});
        std::int32_t got = -1;
        ASSERT_EQ(services::getLastBridgeError(core, &got), Result::ok);
        EXPECT_EQ(got, code) << int(byte);
    }
    for (std::uint8_t byte : {std::uint8_t{0x00}, std::uint8_t{0x07}, std::uint8_t{0xFF}}) {
        // The reset code is the second byte of the reply. The 0x09 in front differs from every
        // code tried, so reading the wrong byte would show.
        answerAll(peer, {0x09, byte});
        std::int32_t got = -1;
        ASSERT_EQ(services::getBridgeResetCode(core, &got), Result::ok);
        EXPECT_EQ(got, byte);  // 0xFF is 255, not -1
    }
    const Bytes all = peer.received();
    EXPECT_EQ(Bytes(all.end() - 5, all.end()), (Bytes{0x00, 0x00, 0x00, 0x0C, 0x00}));
}

TEST_F(BridgeAdminTest, AnswersTooShortForTheirDecoderAreNoAnswer) {
    connect();
    // One byte short of the three that a configuration reply needs. The outputs start at values no
    // decoder would leave by chance, to show that a rejected reply writes to neither.
    answerAll(peer, {0x07, 0x01});
    std::uint8_t byte = 0xEE;
    std::int32_t value = -1;
    EXPECT_EQ(services::getBridgeConfiguration(core, &byte, &value), Result::noResponse);
    EXPECT_EQ(byte, 0xEE);
    // One byte is too short for both commands, even though the error code itself would fit in it.
    answerAll(peer, {0x01});
    EXPECT_EQ(services::getLastBridgeError(core, &value), Result::noResponse);
    EXPECT_EQ(services::getBridgeResetCode(core, &value), Result::noResponse);
    EXPECT_EQ(value, -1);
}

// The outputs must keep their starting values when a command is refused for want of a link.
TEST(BridgeAdminExports, WithoutALinkAllFiveReturnNotConnected) {
    std::uint8_t byte = 0xEE;
    std::int32_t value = -1;
    EXPECT_EQ(CAN_GetBridgeConfiguration(&byte, &value), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_SetBridgeConfiguration(1, 2), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_ResetBridge(), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_GetLastBridgeError(&value), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_GetBridgeResetCode(&value), VELK_NOT_CONNECTED);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(value, -1);
}

TEST(SimulatedBridgeAdmin, ConfigurationErrorAndReset) {
    sim::SimulatorOptions options;
    options.configByte = 3;
    options.configValue = 250;
    // Above 2, so the export is expected to report it as 255 below, while the reset code 0x42
    // comes back as it is.
    options.lastError = 7;
    options.resetCode = 0x42;
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    const auto address = addressInteger(bridge->options().address);
    ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
    ASSERT_EQ(CAN_Connect(address), VELK_OK);
    std::uint8_t byte = 0;
    std::int32_t value = 0;
    ASSERT_EQ(CAN_GetBridgeConfiguration(&byte, &value), VELK_OK);
    EXPECT_EQ(byte, 3);
    EXPECT_EQ(value, 250);
    ASSERT_EQ(CAN_GetLastBridgeError(&value), VELK_OK);
    EXPECT_EQ(value, 255);
    ASSERT_EQ(CAN_GetBridgeResetCode(&value), VELK_OK);
    EXPECT_EQ(value, 0x42);

    ASSERT_EQ(CAN_SetBridgeConfiguration(5, 1000), VELK_OK);
    // The accepted change has closed the link, so this read is refused until the next CAN_Connect.
    // The simulator is asked directly for what it stored.
    EXPECT_EQ(CAN_GetBridgeConfiguration(&byte, &value), VELK_NOT_CONNECTED);
    EXPECT_EQ(bridge->configuration(), std::make_pair(std::uint8_t{5}, std::uint16_t{1000}));
    ASSERT_EQ(CAN_Connect(address), VELK_OK);
    ASSERT_EQ(CAN_GetBridgeConfiguration(&byte, &value), VELK_OK);
    // The new value outlives the connection that set it.
    EXPECT_EQ(value, 1000);

    ASSERT_EQ(CAN_ResetBridge(), VELK_OK);
    EXPECT_EQ(CAN_GetLastBridgeError(&value), VELK_NOT_CONNECTED);
    // Counted on the simulator's side, which shows that the reset arrived there and the link
    // wasn't merely dropped locally.
    EXPECT_EQ(bridge->resets(), 1u);
    ASSERT_EQ(CAN_Connect(address), VELK_OK);  // the bridge takes the next connection
    ASSERT_EQ(CAN_GetBridgeResetCode(&value), VELK_OK);
    EXPECT_EQ(CAN_Disconnect(), VELK_OK);
}

}  // namespace
}  // namespace velk::test
