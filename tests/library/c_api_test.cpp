// SPDX-License-Identifier: MIT
// The exports against the simulator and a scripted peer: the library as a
// host application uses it.
#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "support/scripted_peer.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

// Connects the exported C functions to a peer on this machine, asks for the firmware version and
// checks both the results and what reached the other end. The exports take no handle, so the link
// belongs to the process, and each test that connects also disconnects before it ends. The last
// test needs no link: it captures what a fault report prints.
TEST(CApi, FirmwareVersionFromTheSimulatedBridge) {
    sim::SimulatorOptions options;
    options.firmware = {3, 14};
    auto bridge = sim::startOnFreeLoopback(options);
    ASSERT_TRUE(bridge);
    ASSERT_EQ(CAN_SetTCPTimeout(2000), VELK_OK);
    ASSERT_EQ(CAN_Connect(addressInteger(bridge->options().address)), VELK_OK);
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(CAN_GetFirmwareVersion(&a, &b), VELK_OK);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 14);
    EXPECT_EQ(CAN_Disconnect(), VELK_OK);
    EXPECT_EQ(CAN_GetFirmwareVersion(&a, &b), VELK_NOT_CONNECTED);
    // One request, not two: the call after the disconnect failed without reaching the bridge.
    EXPECT_EQ(bridge->requestsServed(), 1u);
}

TEST(CApi, ConnectTakesTheAddressAsAnInteger) {
    ScriptedPeer peer;
    peer.answer(0, responseFrame(0, {1, 2}));
    ASSERT_EQ(CAN_Connect(peer.addressInteger()), VELK_OK);
    EXPECT_TRUE(peer.waitForConnections(1));
    // A second connect replaces the first.
    ASSERT_EQ(CAN_Connect(peer.addressInteger()), VELK_OK);
    // The second connection seen by the peer shows that the link was opened anew, not kept.
    EXPECT_TRUE(peer.waitForConnections(2));
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(CAN_GetFirmwareVersion(&a, &b), VELK_OK);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(CAN_Disconnect(), VELK_OK);
}

TEST(CApi, NullOutputsAreRefused) {
    ScriptedPeer peer;
    peer.answer(0, responseFrame(0, {1, 2}));
    ASSERT_EQ(CAN_Connect(peer.addressInteger()), VELK_OK);
    std::uint8_t a = 0;
    EXPECT_EQ(CAN_GetFirmwareVersion(nullptr, &a), VELK_FAILED);
    EXPECT_EQ(CAN_GetFirmwareVersion(&a, nullptr), VELK_FAILED);
    // The peer has an answer ready, so the failures come from the null check, made before anything
    // is sent.
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(CAN_Disconnect(), VELK_OK);
}

TEST(FaultReport, GoesToStandardErrorWithOneNewline) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the report is a message box; win32_tests checks what it is asked to show";
#endif
    testing::internal::CaptureStderr();
    platform::showFaultReport("VelkCANopen: Invalid packet type");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VelkCANopen: Invalid packet type\n");
}

}  // namespace
}  // namespace velk::test
