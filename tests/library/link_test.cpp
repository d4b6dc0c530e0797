// SPDX-License-Identifier: MIT
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "services/bridge_admin.h"
#include "support/core_fixture.h"
#include "loopback.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the process holds open: its descriptors, or its handles on Windows.
int openDescriptors() {
#ifdef _WIN32
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<int>(count);
#else
    int count = 0;
    // The count includes the entries "." and ".." and the descriptor opendir itself uses, and it
    // is 0 where /proc is missing. Only the difference between two calls means something.
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
#endif
}

// Records what the link hands on from the bridge's unasked messages.
struct AsyncLog final : AsyncHandler {
    struct Entry {
        std::string kind;
        Bytes data;
    };
    // The ring's creation and release are logged like messages, so a log starts with "create" when
    // the link connects and gets "release" when it disconnects. Tests that count entries have to
    // include them.
    void createPdoRing() override { add("create", {}); }
    void releasePdoRing() override { add("release", {}); }
    void onPdoMessage(std::span<const std::uint8_t> d) override { add("pdo", d); }
    void onEmergencyMessage(std::span<const std::uint8_t> d) override { add("emergency", d); }
    void onNodeEventMessage(std::span<const std::uint8_t> d) override { add("node", d); }
    void onBridgeEvent(std::span<const std::uint8_t> d) override { add("bridge", d); }

    // Runs on the receive thread. The bytes are copied into the entry, so it doesn't depend on the
    // caller's buffer. The lock ends with the inner block, before the notification, so a woken
    // waiter can take it at once.
    void add(const char *kind, std::span<const std::uint8_t> d) {
        {
            std::lock_guard<std::mutex> hold(lock);
            entries.push_back({kind, Bytes(d.begin(), d.end())});
            times.push_back(Clock::now());
        }
        changed.notify_all();
    }
    // The count is the total since the log was made, not the number still to come. Entries that
    // arrived before the call count too, and false means the time ran out.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, timeout, [&] { return entries.size() >= count; });
    }
    // Returns a copy, so a test can look through it while the receive thread goes on adding.
    std::vector<Entry> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return entries;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    // Filled under the same lock as entries, so times[i] belongs to entries[i]. Tests read it
    // directly, without the lock, once the link is disconnected.
    std::vector<Clock::time_point> times;
};

TEST(Ipv4Text, LeastSignificantByteIsTheFirstOctet) {
    // The bytes of 0x1401A8C0 from the lowest up are C0, A8, 01 and 14, which is 192, 168, 1 and
    // 20.
    EXPECT_EQ(ipv4TextFirstOctetLow(0x1401A8C0u), "192.168.1.20");
    EXPECT_EQ(ipv4TextFirstOctetLow(0x0100007Fu), "127.0.0.1");
    EXPECT_EQ(ipv4TextFirstOctetLow(0u), "0.0.0.0");
    EXPECT_EQ(ipv4TextFirstOctetLow(0xFFFFFFFFu), "255.255.255.255");
}

TEST(SocketLayer, CountsHoldersAndIgnoresAReleaseAtZero) {
    // The count belongs to the whole process. The test can only go on from zero, so it stops here
    // if something still holds the layer.
    ASSERT_EQ(platform::socketLayerCount(), 0);
    platform::releaseSocketLayer();
    EXPECT_EQ(platform::socketLayerCount(), 0);
    ASSERT_TRUE(platform::acquireSocketLayer());
    ASSERT_TRUE(platform::acquireSocketLayer());
    EXPECT_EQ(platform::socketLayerCount(), 2);
    platform::releaseSocketLayer();
    platform::releaseSocketLayer();
    // One release more than there were acquires. It must not take the count below zero, or the
    // next acquire would end at 0 while the layer is in use.
    platform::releaseSocketLayer();
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

using LinkTest = CoreTest;

TEST_F(LinkTest, TcpTimeoutIsRaisedToOneSecondWithOrWithoutALink) {
    // Values on both sides of the limit: 1000 and 1001 stay as given, while smaller ones, negative
    // ones too, become 1000.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {500, 1000}, {10000, 10000}, {1000, 1000}, {-5, 1000}, {1001, 1001}};
    for (auto [given, stored] : cases) {
        core.setTcpTimeout(given);
        EXPECT_EQ(core.tcpTimeout(), stored) << given;
    }
    connect();
    core.setTcpTimeout(500);
    EXPECT_EQ(core.tcpTimeout(), 1000);
}

TEST_F(LinkTest, DisconnectWithoutALinkDoesNothing) {
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_EQ(platform::socketLayerCount(), 0);
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(LinkTest, ConnectAndDisconnectHoldTheSocketLayerOnce) {
    connect();
    EXPECT_TRUE(core.connected());
    EXPECT_TRUE(peer.waitForConnections(1));
    EXPECT_EQ(platform::socketLayerCount(), 1);
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_FALSE(core.connected());
    EXPECT_EQ(platform::socketLayerCount(), 0);
    // The close reaches the peer some time after disconnect returns, so this waits for it.
    EXPECT_TRUE(peer.waitForDisconnect());
}

TEST_F(LinkTest, RefusedConnectionFailsAndGivesBackTheSocketLayer) {
    // Outside the range that test peers take, so nobody listens there.
    const std::string unused = "127.254.254.254";
    const int before = openDescriptors();
    EXPECT_EQ(core.connect(unused), Result::failed);
    EXPECT_FALSE(core.connected());
    EXPECT_EQ(platform::socketLayerCount(), 0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LinkTest, ConnectionNotMadeWithinTheTimeoutFailsWithTheTimeoutResult) {
    // A listener whose queue is full leaves every further connection pending.
    platform::TcpListener full;
    const std::string address =
        claimLoopbackAddress([&](const std::string &a) { return full.listen(a, bridgePort, 0, nullptr); });
    platform::TcpSocket filler;
    // This connection takes up the listener's queue, and nothing accepts it. It has to stand
    // before the test goes on, or the link's own connect could get the free place and succeed.
    ASSERT_EQ(filler.connect(address, bridgePort, 1000), platform::ConnectOutcome::connected);

    // Taken after the listener and the filler are open, so that only what the failed connect
    // leaves behind would change the count.
    const int before = openDescriptors();
    const auto start = Clock::now();
    EXPECT_EQ(core.connect(address), Result::connectTimeout);
    // Shows that the time-out was really waited for and the attempt not refused early. The 50 ms
    // below a second allow for coarse timers.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_FALSE(core.connected());
    EXPECT_EQ(platform::socketLayerCount(), 0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LinkTest, ConnectClosesTheOpenLinkFirstEvenWhenTheNewOneFails) {
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    // A name with spaces under the reserved .invalid domain does not resolve. The old link is
    // closed before the new one is tried, so afterwards there is neither.
    EXPECT_EQ(core.connect(std::string("no such host.invalid")), Result::failed);
    EXPECT_TRUE(peer.waitForDisconnect());
    EXPECT_FALSE(core.connected());
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

TEST_F(LinkTest, ReconnectingToTheSameBridgeWorks) {
    peer.answer(0, responseFrame(0, {4, 2}));
    for (int round = 0; round < 3; ++round) {
        connect();
        std::uint8_t a = 0, b = 0;
        EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
        EXPECT_EQ(a, 4);
        EXPECT_EQ(core.disconnect(), Result::ok);
    }
    EXPECT_EQ(peer.connections(), 3);
}

// A packet may be spread over several receives, but a pause of more than
// one quiet period in the middle drops it.
TEST_F(LinkTest, PausesInsideAPacket) {
    struct Case {
        const char *name;
        std::chrono::milliseconds pause;
        Bytes sent;
        std::size_t cut;
        Result result;
        std::uint8_t version;
    };
    const Bytes answer{0x00, 0x02, 0x01, 0x00, 0x00, 0x02, 0x07};
    // Three bytes of a packet that is never finished, then a whole answer with 9 and 8. If the
    // remnant were kept, the header would be read as 00 02 01 00 02 and the version would come out
    // as 1, not 9.
    const Bytes partThenWhole{0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x09, 0x08};
    const Case cases[] = {
        {"short pause joins the pieces", 20ms, answer, 3, Result::ok, 2},
        {"long pause drops the piece before it", 350ms, partThenWhole, 3, Result::ok, 9},
    };
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case is captured by value because the peer keeps the handler beyond this round of
        // the loop.
        peer.onRequest([c](const sim::Frame &, PeerConnection &link) { link.sendSplit(c.sent, {c.cut}, c.pause); });
        std::uint8_t a = 0, b = 0;
        EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), c.result);
        EXPECT_EQ(a, c.version);
    }
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(LinkTest, APacketCutOffByTheLastConnectionDoesNotSpoilTheNext) {
    // The first connection ends in the middle of a packet; the next bridge
    // answers at once, before any quiet period could drop the remnant.
    ScriptedPeer other;
    other.answer(0, responseFrame(0, {3, 1}));
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    // Announces 0x0010, or 16, data bytes and stops within the header. If these four bytes were
    // kept, the next bridge's seven-byte answer would complete the header and count as 6 of the
    // 16, and the command would wait in vain.
    peer.send({0x00, 0x10, 0x01, 0x00});
    peer.closeConnection();
    for (int i = 0; i < 100 && core.receiving(); ++i) std::this_thread::sleep_for(5ms);
    // The receive thread must have taken in the remnant and seen the close, otherwise the next
    // connect would not be tested against it.
    ASSERT_FALSE(core.receiving());

    ASSERT_EQ(core.connect(other.address()), Result::ok);
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 1);
}

TEST_F(LinkTest, BridgeThatClosesLeavesTheLinkMarkedConnected) {
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.closeConnection();
    for (int i = 0; i < 200 && core.receiving(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(core.receiving());
    // connected() tells whether the host still holds its side of the link, not whether the bridge
    // is there. It stays true until disconnect, which also gives back the socket layer.
    EXPECT_TRUE(core.connected());
    std::uint8_t a = 0xEE, b = 0xEE;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::noResponse);
    EXPECT_EQ(a, 0xEE);
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_FALSE(core.connected());
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

TEST_F(LinkTest, UnaskedMessagesGoToTheirHandlers) {
    AsyncLog log;
    core.setAsyncHandler(&log);
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    ASSERT_TRUE(log.waitFor(1, 1s));  // the ring is created at connect
    // All packets go out in one send, so the link has to find their borders by itself and go on
    // after those it drops.
    Bytes stream;
    const std::pair<std::uint8_t, Bytes> messages[] = {
        {0x80, {0x01, 0x81, 0x00, 0x02, 0xAA, 0xBB}},
        {0x10, {0x01}},  // unknown: dropped
        {0x81, {0x05, 0x02, 0x31, 0x11, 1, 2, 3, 4, 5}},
        {0x84, {}},  // unknown: dropped
        {0x82, {0x7F}},
        {0x83, {0x02}},
    };
    for (const auto &[id, data] : messages) {
        const Bytes f = frame(0, id, data);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const Bytes invalid = frame(2, 0, {0x01});
    stream.insert(stream.end(), invalid.begin(), invalid.end());
    peer.send(stream);
    // Five entries: the ring's creation and the four messages with a known id. The disconnect adds
    // the sixth, "release", before the snapshot is taken.
    ASSERT_TRUE(log.waitFor(5, 2s));
    core.disconnect();
    const auto entries = log.snapshot();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].kind, "create");
    EXPECT_EQ(entries[1].kind, "pdo");
    EXPECT_EQ(entries[1].data, (Bytes{0x01, 0x81, 0x00, 0x02, 0xAA, 0xBB}));
    EXPECT_EQ(entries[2].kind, "emergency");
    EXPECT_EQ(entries[2].data.size(), 9u);
    EXPECT_EQ(entries[3].kind, "node");
    EXPECT_EQ(entries[4].kind, "bridge");
    EXPECT_EQ(entries[4].data, Bytes{0x02});
    EXPECT_EQ(entries[5].kind, "release");
    EXPECT_EQ(faults.faults(), std::vector<std::string>{"VelkCANopen: Invalid packet type"});
}

TEST_F(LinkTest, SilenceLongerThanTheTimeoutRaisesTheBridgeEventAgainAndAgain) {
    AsyncLog log;
    core.setAsyncHandler(&log);
    // Taken before the connect, so the first interval also includes the time to connect and can
    // only come out longer than the silence itself.
    const auto start = Clock::now();
    connect();
    // With 1000 ms: every floor(1000 / 100) + 2 = 12 quiet periods.
    ASSERT_TRUE(log.waitFor(3, 5s));
    core.disconnect();
    const auto entries = log.snapshot();
    EXPECT_EQ(entries[1].kind, "bridge");
    EXPECT_EQ(entries[1].data, Bytes{3});
    EXPECT_EQ(entries[2].kind, "bridge");
    // Twelve quiet periods of 100 ms make 1200 ms; the bound leaves 50 ms for timer tolerance. The
    // second interval shows that the count starts over after each event.
    EXPECT_GE(log.times[1] - start, 1150ms);
    EXPECT_GE(log.times[2] - log.times[1], 1150ms);
}

TEST_F(LinkTest, ReceivedDataRestartsTheSilenceCount) {
    AsyncLog log;
    core.setAsyncHandler(&log);
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    // Something every 600 ms keeps the link from ever counting as silent.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(600ms);
        // An unknown id, which is dropped without reaching a handler, but its bytes still restart
        // the count. The four rounds last 2400 ms, twice the silence that would raise the event.
        peer.send(frame(0, 0x10, {}));
    }
    core.disconnect();
    const auto entries = log.snapshot();
    for (const auto &e : entries) EXPECT_NE(e.kind, "bridge");
}

// Closes the link before the logs its receive thread writes to go, also
// when an assertion ends the test early.
struct DisconnectFirst {
    Core &core;
    ~DisconnectFirst() { core.disconnect(); }
};

// The receive thread sleeps between wake-ups while what comes unasked
// gathers; a command's answer must never wait for the end of that sleep,
// whoever reads the socket. The sleep here outlasts the command's time-out.
TEST_F(LinkTest, GatheringHoldsBackNoAnswer) {
    struct Case {
        const char *name;
        Bytes before;      // unasked, sent ahead of the request
        Bytes withAnswer;  // sent on the request, ahead of the answer
    };
    const Bytes pdo = frame(0, 0x80, {0x01, 0x81, 0x00, 0x01, 0x11});
    const Bytes other = frame(0, 0x80, {0x01, 0x82, 0x00, 0x01, 0x22});
    Bytes pdoAndCut = pdo;
    // A whole PDO followed by the first three bytes of the next. The rest of that packet comes
    // only with the answer.
    pdoAndCut.insert(pdoAndCut.end(), other.begin(), other.begin() + 3);
    const Case cases[] = {
        // The receive thread holds a packet's start: the command cannot
        // take the socket and waits for the receive thread.
        {"a packet cut off before the request", pdoAndCut, Bytes(other.begin() + 3, other.end())},
        // The command reads its own answer.
        {"the receive thread idle", pdo, {}},
        // The command reads an unasked packet too and hands all back.
        {"an unasked packet ahead of the answer", pdo, other},
    };
    // A minute, far beyond the 50 ms that setGatherMs accepts, so an answer that waited for the
    // end of the sleep would miss the command's time-out.
    core.setGatherMsForTesting(60000);
    // Each on a connection of its own: what comes unasked while the receive
    // thread sleeps waits for its next wake-up.
    AsyncLog logs[std::size(cases)];
    // Declared after the logs and so destroyed before them: the receive thread has stopped by the
    // time they go.
    const DisconnectFirst closing{core};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        AsyncLog &log = logs[i];
        SCOPED_TRACE(c.name);
        // Set before the connect, so that the creation of this connection's ring goes into this
        // log.
        core.setAsyncHandler(&log);
        connect();
        ASSERT_TRUE(peer.waitForConnections(static_cast<int>(i + 1)));
        peer.send(c.before);
        // Once the PDO is logged, the receive thread has had its wake-up and the request below
        // falls into the sleep that follows.
        ASSERT_TRUE(log.waitFor(2, 5s));  // the ring's creation, then the PDO
        const Bytes tail = c.withAnswer;
        peer.onRequest([tail](const sim::Frame &, PeerConnection &link) {
            Bytes out = tail;
            const Bytes answer = responseFrame(0, {5, 6});
            out.insert(out.end(), answer.begin(), answer.end());
            link.send(out);
        });
        std::uint8_t a = 0, b = 0;
        EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
        EXPECT_EQ(a, 5);
        if (!c.withAnswer.empty()) {
            // Five seconds are far less than the sleep, so the PDO that came with the answer must
            // be delivered without waiting for the regular wake-up.
            EXPECT_TRUE(log.waitFor(3, 5s));
            EXPECT_EQ(log.snapshot().back().data, (Bytes{0x01, 0x82, 0x00, 0x01, 0x22}));
        }
        // Stopping ends the sleep too.
        const auto stopping = Clock::now();
        core.disconnect();
        // Half the length of the sleep: a disconnect that sat it out would take longer than this.
        EXPECT_LT(Clock::now() - stopping, 30s);
    }
}

TEST_F(LinkTest, GatheredPacketsAllComeInTheirOrder) {
    AsyncLog log;
    const DisconnectFirst closing{core};
    core.setAsyncHandler(&log);
    ASSERT_TRUE(core.setGatherMs(2));
    connect();
    ASSERT_TRUE(peer.waitForConnections(1));
    // More than 256, so the number takes two data bytes, low one first: 300 is sent as 0x2C and
    // 0x01 and put together again below.
    constexpr int count = 600;
    Bytes stream;
    for (int i = 0; i < count; ++i) {
        const Bytes f =
            frame(0, 0x80, {0x01, 0x81, 0x00, 0x02, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Pieces that end inside packets, some while the receive thread sleeps.
    for (std::size_t from = 0; from < stream.size(); from += 97) {
        peer.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(from + 97, stream.size()))));
        // True for every fifth piece, as 97 is no multiple of 5. The pauses vary whether a piece
        // meets the receive thread awake or asleep.
        if (from % 5 == 0) std::this_thread::sleep_for(1ms);
    }
    // Must hold before the loop below, which indexes the entries up to number 600; entry 0 is the
    // ring's creation.
    ASSERT_TRUE(log.waitFor(1 + count, 10s));
    const auto entries = log.snapshot();
    for (int i = 0; i < count; ++i) {
        const auto &data = entries[static_cast<std::size_t>(1 + i)].data;
        ASSERT_EQ(data.size(), 6u);
        EXPECT_EQ(data[4] | data[5] << 8, i);
    }
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(LinkTest, GatheringIsRefusedOutsideItsRange) {
    // Both ends of the range, 0 and 50, are accepted and their neighbours outside refused. The
    // last case shows that a refusal does not stand in the way of a later valid value.
    const std::pair<std::int32_t, bool> cases[] = {{0, true}, {50, true}, {51, false}, {-1, false}, {1, true}};
    for (auto [ms, taken] : cases) EXPECT_EQ(core.setGatherMs(ms), taken) << ms;
}

}  // namespace
}  // namespace velk::test
