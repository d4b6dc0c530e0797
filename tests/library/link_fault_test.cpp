// SPDX-License-Identifier: MIT
// What the link does when the system fails it (through the fault seam) and
// when the bridge misbehaves (through the scripted peer).
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "services/bridge_admin.h"
#include "services/nodes.h"
#include "services/pdo.h"
#include "services/sdo.h"
#include "support/core_fixture.h"

namespace velk::test {
namespace {

using platform::faults::Site;
using Clock = std::chrono::steady_clock;

class FaultTest : public CoreTest {
protected:
    // Faults are armed through free functions rather than on the fixture, so one left unspent by a
    // test that ended early would strike the next test. Disarming here clears it on every way out.
    ~FaultTest() override { platform::faults::disarmAll(); }
    // Gives each request an answer its command accepts. Most take what they need from the 128
    // bytes of 0x01, as many as enumerateNodes has room for. The replies to 8, 10 and 11 carry a
    // zero byte and a four-byte big-endian count, here 4; the reply to 8 adds the four data bytes.
    void answerEverything() {
        peer.onRequest([](const sim::Frame &request, PeerConnection &link) {
            Bytes data(128, 0x01);
            if (request.id == 8) data = {0x00, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4};
            if (request.id == 10 || request.id == 11) data = {0x00, 0x00, 0x00, 0x00, 0x04};
            link.send(responseFrame(request.id, data));
        });
    }
};

// Every command of the library, as one table.
std::vector<std::pair<const char *, std::function<Result(Core &)>>> everyCommand() {
    // Static because the returned functions run after this one has ended and still write through
    // these addresses. The PDO is a plain local, so the functions that need it capture it by
    // value.
    static std::uint8_t a, b, nodes[128], buffer[16];
    static std::int32_t value;
    static SdoResult result;
    const PdoRecord pdo{0x181, 0, 1, {7}};
    return {
        {"firmware", [](Core &c) { return services::getFirmwareVersion(c, &a, &b); }},
        {"configuration", [](Core &c) { return services::getBridgeConfiguration(c, &a, &value); }},
        {"last error", [](Core &c) { return services::getLastBridgeError(c, &value); }},
        {"reset code", [](Core &c) { return services::getBridgeResetCode(c, &value); }},
        {"enumerate", [](Core &c) { return services::enumerateNodes(c, nodes); }},
        {"find node", [](Core &c) { return services::findNode(c, 1, &a); }},
        {"node state", [](Core &c) { return services::getNodeState(c, 1, &a); }},
        {"nmt", [](Core &c) { return services::setNodeState(c, 1, 2); }},
        {"sdo read",
         [](Core &c) {
             return services::sdoRead(c, {1, 0x1000, 0}, buffer, 16, &result);
         }},
        {"sdo write",
         [](Core &c) {
             return services::sdoWrite(c, {1, 0x2000, 0}, buffer, 4, &result);
         }},
        {"transmit pdo", [pdo](Core &c) { return services::transmitPdo(c, pdo); }},
        {"request pdo", [pdo](Core &c) { return services::requestPdo(c, pdo); }},
        {"register pdo", [pdo](Core &c) { return services::registerPdo(c, pdo); }},
        {"unregister pdos", [](Core &c) { return services::unregisterPdos(c); }},
    };
}

TEST_F(FaultTest, ConnectAndThreadFailuresLeaveNothingOpen) {
    // Each round arms its own failure, one before there is a connection and one when the receive
    // thread is to start. Both must give back the socket layer, so the count is 0 again before the
    // next round.
    for (Site site : {Site::connect, Site::thread}) {
        platform::faults::arm(site, 1);
        EXPECT_EQ(core.connect(peer.address()), Result::failed);
        EXPECT_FALSE(core.connected());
        EXPECT_EQ(platform::socketLayerCount(), 0);
    }
    connect();  // nothing armed any more
    EXPECT_TRUE(core.connected());
}

TEST_F(FaultTest, EveryCommandReportsASendThatFailsAndTheLinkGoesOn) {
    answerEverything();
    connect();
    for (const auto &[name, command] : everyCommand()) {
        SCOPED_TRACE(name);
        // Armed anew for each command, because one failure is used up by the first call. The
        // second call then runs without a fault and shows that the failed one left nothing behind
        // that would spoil the next answer.
        platform::faults::arm(Site::send, 1);
        EXPECT_EQ(command(core), Result::sendFailed);
        EXPECT_EQ(command(core), Result::ok);  // the next one goes through
    }
}

TEST_F(FaultTest, AShortSendIsReportedAndNotCompleted) {
    answerEverything();
    connect();
    platform::faults::arm(Site::shortSend, 1);
    std::uint8_t nodes[128];
    EXPECT_EQ(services::enumerateNodes(core, nodes), Result::sendFailed);
    // The bridge got two of the five bytes; nothing sends the rest.
    ASSERT_TRUE(peer.waitForReceived(2));
    // Time for a late remainder to arrive. Without the pause the comparison below could pass
    // before the missing three bytes came in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x00}));
    EXPECT_TRUE(core.connected());
}

TEST_F(FaultTest, AReceiveThatFailsEndsTheReceiveThread) {
    answerEverything();
    connect();
    // The peer needs its accepted connection before it can send the packet that wakes the receive
    // thread.
    ASSERT_TRUE(peer.waitForConnections(1));
    platform::faults::arm(Site::receive, 1);
    peer.send(frame(0, 0x10, {}));  // the next thing the link receives
    // Polls for about a second at most, 200 times 5 ms, because the thread ends on its own some
    // time after the peer's send returns.
    for (int i = 0; i < 200 && core.receiving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(core.receiving());
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::noResponse);
    // The dead receive thread does not close the link. The host still has to disconnect, and that
    // is what gives the socket layer back.
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

TEST_F(FaultTest, ARingThatCannotBeAllocated) {
    platform::faults::arm(Site::allocation, 1);
    connect();  // the connection stands without a ring
    EXPECT_FALSE(session.events.ring().exists());
    PdoRecord r{};
    EXPECT_EQ(session.events.ring().fetch(&r), Result::noPdo);
    // The armed failure went into the connect, so this one comes from the missing ring: resize
    // does not create one.
    EXPECT_EQ(session.events.ring().resize(10), Result::failed);
    core.disconnect();
    connect();  // the next connect makes one again
    ASSERT_TRUE(session.events.ring().exists());
    platform::faults::arm(Site::allocation, 1);
    EXPECT_EQ(session.events.ring().resize(10), Result::failed);
    // A resize that cannot get its memory keeps the old ring, with its capacity of 1000, instead
    // of leaving none.
    EXPECT_EQ(session.events.ring().capacity(), 1000);
}

// ---- The bridge misbehaves --------------------------------------------

TEST_F(FaultTest, BridgeClosesInTheMiddleOfAnAnswer) {
    peer.onRequest([](const sim::Frame &, PeerConnection &link) {
        // Four bytes of a five-byte header that announces two data bytes. The packet can't be
        // completed, so the command must fail and leave its outputs at 0xEE.
        link.send({0x00, 0x02, 0x01, 0x00});
        link.close();
    });
    connect();
    std::uint8_t a = 0xEE, b = 0xEE;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::noResponse);
    EXPECT_EQ(a, 0xEE);
    EXPECT_EQ(core.disconnect(), Result::ok);
}

TEST_F(FaultTest, BridgeClosesInTheMiddleOfAnSdoReadAndWrite) {
    const Bytes entry(5000, 0x42);
    peer.onRequest([entry](const sim::Frame &request, PeerConnection &link) {
        if (request.id == 8) {
            // The count 0x1388 is 5000, but only 1440 bytes come with it, so the read has to ask
            // for more. That request has another id and runs into the close below.
            Bytes start{0x00, 0x00, 0x00, 0x13, 0x88};
            start.insert(start.end(), entry.begin(), entry.begin() + 1440);
            link.send(responseFrame(8, start));
        } else if (request.id == 10) {
            // The count 0x059D is 1437, short of the 5000 bytes to write, so the command goes on
            // to a further request and meets the close as well.
            link.send(responseFrame(10, {0x00, 0x00, 0x00, 0x05, 0x9D}));
        } else {
            link.close();  // at the first block
        }
    });
    connect();
    Bytes buffer(5000, 0x00);
    SdoResult result{};
    const Result read = services::sdoRead(core, {1, 0x2F00, 0}, buffer.data(), 5000, &result);
    // Which result comes depends on timing: the next request may still be sent and get no answer,
    // or its send may already fail on the closed connection.
    EXPECT_TRUE(read == Result::noResponse || read == Result::sendFailed) << static_cast<int>(read);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1440), Bytes(1440, 0x42));  // what came stays
    EXPECT_EQ(buffer[1440], 0x00);
    core.disconnect();

    connect();
    const Result write = services::sdoWrite(core, {1, 0x2F00, 0}, buffer.data(), 5000, &result);
    EXPECT_TRUE(write == Result::noResponse || write == Result::sendFailed) << static_cast<int>(write);
}

TEST_F(FaultTest, ABridgeThatTricklesOneByteAtATime) {
    peer.onRequest([](const sim::Frame &request, PeerConnection &link) {
        // Seven bytes, 3 ms apart, take some 20 ms in all. Each gap is far shorter than a quiet
        // period, so the pieces must be joined into one packet.
        const Bytes answer = responseFrame(request.id, {2, 7});
        for (std::uint8_t byte : answer) {
            link.send({byte});
            link.pause(std::chrono::milliseconds(3));
        }
    });
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
    EXPECT_EQ(b, 7);
}

// Atomic because the callback runs on the receive thread while the test reads them. Counting
// starts and ends apart shows whether one is still under way.
std::atomic<int> callbacksRunning{0}, callbacksDone{0};
void VELK_CALL slowPdo(std::int32_t, std::int32_t) {
    ++callbacksRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++callbacksDone;
}

TEST_F(FaultTest, AFloodWhileCommandsRunAndADisconnectDuringSlowCallbacks) {
    session.events.setCallbacks(nullptr, nullptr);
    answerEverything();
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes pdo = frame(0, 0x80, {0x01, 0x81, 0x00, 0x01, 0x55});
        Bytes burst;
        // Two hundred packets in one send make the receive thread split a long run of PDOs while
        // the answers lie somewhere between them.
        for (int i = 0; i < 200; ++i) burst.insert(burst.end(), pdo.begin(), pdo.end());
        while (flooding) {
            peer.send(burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for the peer to answer
        }
    });
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        std::uint8_t a = 0, b = 0;
        // Counts the successes instead of asserting in the loop. Leaving the test early, before
        // the join, would destroy a running std::thread, which ends the whole process.
        answered += services::getFirmwareVersion(core, &a, &b) == Result::ok;
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, 200);
    PdoRecord r{};
    EXPECT_EQ(session.events.ring().fetch(&r), Result::ok);
    EXPECT_EQ(r.cobId, 0x181);

    // Slow host callbacks hold up the receive thread; disconnecting waits
    // for the one running and then stops.
    callbacksRunning = 0;
    session.events.setCallbacks(slowPdo, nullptr);
    peer.send(frame(0, 0x80, {0x01, 0x81, 0x00, 0x00}));
    // Waits until a callback has started, so that the disconnect falls into its 50 ms sleep.
    for (int i = 0; i < 200 && callbacksRunning == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_EQ(callbacksRunning.load(), callbacksDone.load());
}

}  // namespace
}  // namespace velk::test
