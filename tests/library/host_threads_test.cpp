// SPDX-License-Identifier: MIT
// Host threads that meet at the link: the order in which what the bridge
// sent reaches them, connecting and disconnecting from several threads and
// from inside a callback, and commands that find their link gone.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/bridge_admin.h"
#include "services/sdo.h"
#include "support/core_fixture.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;

Bytes pdoFrame(std::uint16_t cobId, std::uint8_t value) {
    return frame(0, 0x80, {static_cast<std::uint8_t>(cobId >> 8), static_cast<std::uint8_t>(cobId), 0x00, 0x01, value});
}

Bytes joined(std::initializer_list<Bytes> frames) {
    Bytes all;
    for (const auto &f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// What the callbacks below see; one test at a time per process.
struct CallbackState {
    Core *core = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::atomic<int> disconnectResult{0};
    std::atomic<int> connectResult{0};
};
CallbackState state;

void VELK_CALL slowPdo(std::int32_t, std::int32_t) {
    state.returned = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    state.returned = true;
}

class DispatchOrder : public CoreTest {};

// The answer follows a PDO in the same receive: when the command has its
// answer, the PDO is in the ring and its callback has returned.
TEST_F(DispatchOrder, AnAnswerAfterAPdoComesOnlyOnceThatPdoIsStoredAndCalledBack) {
    peer.onRequest([](const sim::Frame &request, PeerConnection &link) {
        link.send(joined({pdoFrame(0x181, 1), pdoFrame(0x182, 2), responseFrame(request.id, {2, 7})}));
    });
    connect();
    for (const PdoCallback callback : {PdoCallback{nullptr}, PdoCallback{slowPdo}}) {
        session.events.setCallbacks(callback, nullptr);
        // Without a callback only a race shows the fault, so it is run often.
        const int rounds = callback ? 5 : 300;
        for (int i = 0; i < rounds; ++i) {
            std::uint8_t a = 0, b = 0;
            ASSERT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
            if (callback) {
                EXPECT_TRUE(state.returned) << i;
            }
            for (const std::int32_t cobId : {0x181, 0x182}) {
                PdoRecord r{};
                ASSERT_EQ(session.events.ring().fetch(&r), Result::ok) << i;
                EXPECT_EQ(r.cobId, cobId);
            }
        }
    }
}

// What comes after a command's answer, in the answer's receive or later,
// is handed on all the same and in order, whoever took the answer.
TEST_F(DispatchOrder, WhatComesBesideOrAfterAnAnswerIsHandedOnInOrder) {
    struct Case {
        const char *name;
        std::vector<Bytes> writes;  // each one send, 5 ms apart; the answer is {2, 7}
        std::vector<std::int32_t> cobIds;
    };
    const Bytes answer = responseFrame(0, {2, 7});
    const Case cases[] = {
        {"a PDO behind the answer", {joined({answer, pdoFrame(0x181, 1)})}, {0x181}},
        {"a PDO after the answer", {answer, pdoFrame(0x182, 2)}, {0x182}},
        {"PDOs on both sides", {joined({pdoFrame(0x181, 1), answer, pdoFrame(0x182, 2)})}, {0x181, 0x182}},
    };
    connect();
    for (const PdoCallback callback : {PdoCallback{nullptr}, PdoCallback{slowPdo}}) {
        session.events.setCallbacks(callback, nullptr);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Its own copy: the peer may still be sending when the case ends.
            peer.onRequest([writes = c.writes](const sim::Frame &, PeerConnection &link) {
                for (std::size_t i = 0; i < writes.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    link.send(writes[i]);
                }
            });
            std::uint8_t a = 0, b = 0;
            ASSERT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
            EXPECT_EQ(a, 2);
            for (const std::int32_t cobId : c.cobIds) {
                PdoRecord r{};
                const auto until = Clock::now() + std::chrono::seconds(2);
                while (session.events.ring().fetch(&r) != Result::ok && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(r.cobId, cobId);
            }
        }
    }
}

class HostThreads : public CoreTest {
protected:
    void answerEverything() {
        peer.onRequest([](const sim::Frame &request, PeerConnection &link) {
            Bytes data(16, 0x01);
            if (request.id == 8) data = {0x00, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4};
            link.send(responseFrame(request.id, data));
        });
    }
};

// Hosts are told not to, and some do all the same: it must never take the
// process down, and what is left is one open link.
TEST_F(HostThreads, ConnectingFromManyThreadsAtOnceEndsWithOneLink) {
    answerEverything();
    // The peer takes one connection at a time from a short queue: on a busy
    // machine a connection may wait for its second SYN.
    core.setTcpTimeout(5000);
    constexpr int threads = 8, rounds = 10;
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> connecting;
    for (int t = 0; t < threads; ++t) {
        connecting.emplace_back([&] {
            ++ready;
            while (ready < threads) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) failed += core.connect(peer.address()) != Result::ok;
        });
    }
    for (auto &t : connecting) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(core.connected());
    EXPECT_EQ(platform::socketLayerCount(), 1);
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
    EXPECT_EQ(core.disconnect(), Result::ok);
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

// Commands on several threads while another closes and opens the link: each
// ends with its answer or with a result that says the link went away.
TEST_F(HostThreads, DisconnectingWhileCommandsRunEndsThemCleanly) {
    answerEverything();
    connect();
    std::atomic<bool> running{true};
    std::atomic<int> unexpected{0}, answered{0};
    std::vector<std::thread> commands;
    for (int t = 0; t < 3; ++t) {
        commands.emplace_back([&, t] {
            std::uint8_t buffer[16];
            SdoResult result{};
            while (running) {
                std::uint8_t a = 0, b = 0;
                const Result r = t == 0 ? services::sdoRead(core, {1, 0x1000, 0}, buffer, 16, &result)
                                        : services::getFirmwareVersion(core, &a, &b);
                switch (r) {
                case Result::ok: ++answered; break;
                case Result::notConnected:
                case Result::sendFailed:
                case Result::noResponse: break;
                default: ++unexpected;
                }
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(core.disconnect(), Result::ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(core.connect(peer.address()), Result::ok);
    }
    running = false;
    for (auto &t : commands) t.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(faults.faults().empty());
}

// A command that began on one connection and got "api_mutex" only after the
// link was opened anew sends nothing on the new connection.
TEST_F(HostThreads, ACommandBegunOnOneConnectionSendsNothingOnTheNext) {
    answerEverything();
    // The command waits for the mutex, as long as this, through the link's
    // closing and opening: a busy machine must not make it give up first.
    core.setTcpTimeout(30000);
    connect();
    ApiMutexHold other;
    ASSERT_TRUE(other.acquire(mutex, 1000));
    auto command = std::async(std::launch::async, [&] {
        std::uint8_t a = 0, b = 0;
        return services::getFirmwareVersion(core, &a, &b);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for the mutex
    EXPECT_EQ(core.disconnect(), Result::ok);
    connect();
    ASSERT_TRUE(peer.waitForConnections(2));
    const std::size_t before = peer.received().size();
    other.release();
    ASSERT_EQ(command.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(command.get(), Result::notConnected);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.received().size(), before);
}

// An answer that cannot come any more is not waited for.
TEST_F(HostThreads, ACommandWaitingForItsAnswerGivesUpWhenTheLinkCloses) {
    core.setTcpTimeout(30000);
    connect();
    auto command = std::async(std::launch::async, [&] {
        std::uint8_t a = 0, b = 0;
        return services::getFirmwareVersion(core, &a, &b);
    });
    ASSERT_TRUE(peer.waitForReceived(5));
    const auto start = Clock::now();
    EXPECT_EQ(core.disconnect(), Result::ok);
    ASSERT_EQ(command.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(command.get(), Result::noResponse);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// `calls` goes up last: the test reads the results once it has.
void VELK_CALL disconnectOnPdo(std::int32_t, std::int32_t) {
    state.disconnectResult = static_cast<int>(state.core->disconnect());
    // Still inside the callback: the link is no longer there for commands.
    state.returned = !state.core->connected();
    ++state.calls;
}
void VELK_CALL disconnectOnEvent(std::int32_t, std::int32_t, EmergencyInfo, std::uint8_t) { disconnectOnPdo(0, 0); }
void VELK_CALL connectOnPdo(std::int32_t, std::int32_t) {
    state.connectResult = static_cast<int>(state.core->connect("127.0.0.1"));
    ++state.calls;
}

// Disconnecting from inside a callback returns at once; the link closes once
// the callback has returned, and nothing after it in the receive is handed
// on. Connecting from inside one fails and leaves the link as it is.
TEST_F(HostThreads, DisconnectFromInsideACallbackClosesTheLinkOnceItReturns) {
    struct Case {
        const char *name;
        PdoCallback pdo;
        EventCallback event;
        Bytes sent;
    };
    const Case cases[] = {
        {"pdo", disconnectOnPdo, nullptr, joined({pdoFrame(0x181, 1), pdoFrame(0x182, 2), pdoFrame(0x183, 3)})},
        {"event", nullptr, disconnectOnEvent, joined({frame(0, 0x82, {5}), frame(0, 0x82, {6}), pdoFrame(0x181, 1)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.core = &core;
        state.calls = 0;
        state.returned = false;
        state.disconnectResult = 0;
        const int connections = peer.connections();
        connect();
        ASSERT_TRUE(peer.waitForConnections(connections + 1));
        session.events.setCallbacks(c.pdo, c.event);
        peer.send(c.sent);
        ASSERT_TRUE(peer.waitForDisconnect());
        EXPECT_EQ(state.disconnectResult, static_cast<int>(Result::ok));
        EXPECT_TRUE(state.returned);
        EXPECT_EQ(state.calls, 1);
        EXPECT_FALSE(core.connected());
        for (int i = 0; i < 200 && platform::socketLayerCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(platform::socketLayerCount(), 0);
        EXPECT_FALSE(session.events.ring().exists());
        std::uint8_t a = 0, b = 0;
        EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::notConnected);
        EXPECT_EQ(core.disconnect(), Result::ok);
        // And the link can be opened again.
        peer.answer(0, responseFrame(0, {2, 7}));
        session.events.setCallbacks(nullptr, nullptr);
        connect();
        EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
        EXPECT_EQ(core.disconnect(), Result::ok);
    }

    state.calls = 0;
    state.connectResult = 0;
    const int connections = peer.connections();
    connect();
    ASSERT_TRUE(peer.waitForConnections(connections + 1));
    session.events.setCallbacks(connectOnPdo, nullptr);
    peer.send(pdoFrame(0x181, 1));
    for (int i = 0; i < 200 && state.calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state.connectResult, static_cast<int>(Result::failed));
    EXPECT_TRUE(core.connected());
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(services::getFirmwareVersion(core, &a, &b), Result::ok);
}

}  // namespace
}  // namespace velk::test
