// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "services/bridge_admin.h"
#include "services/pdo.h"
#include "support/core_fixture.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using TransactionTest = CoreTest;

// The command under test almost throughout. Tests that expect a failure often preload both outputs
// with 0xEE, a value no scripted answer carries for them, so an unwanted write shows up.
Result firmware(Core &core, std::uint8_t &a, std::uint8_t &b) { return services::getFirmwareVersion(core, &a, &b); }

TEST_F(TransactionTest, FirmwareVersionRequestAndAnswer) {
    // Raw bytes instead of responseFrame(), so the wire layout itself is pinned: five header bytes
    // starting with the id, then the data bytes 2 and 7, which land in a and b in that order.
    peer.answer(0, {0x00, 0x02, 0x01, 0x00, 0x00, 0x02, 0x07});
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(firmware(core, a, b), Result::ok);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 7);
    // A request without data is still a full five-byte header; the size check in
    // SecondCommandWaitsForTheFirst counts on the same length.
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(faults.faults().empty());
}

// An answer with another id is reported in words and fails the command.
TEST_F(TransactionTest, AnswerWithAnotherIdIsReported) {
    // More data than the report prints. Byte i has value i, so the expected dump runs from 00 to
    // 63 hex (99) and a wrong cut-off or offset changes the text.
    Bytes many(150);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i);
    std::string first100;
    for (int i = 0; i < 100; ++i) {
        // Two hex digits, the blank and the terminating zero fill the four bytes exactly; i stays
        // below 100, so a third digit can't occur.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", i);
        first100 += hex;
    }
    struct Case {
        const char *name;
        Bytes answer;
        std::string report;
    };
    // The cases cover the two forms of the data line, "data (hex)" with a blank after every byte
    // and "data    : (none)", plus the cut after 100 bytes. The length line still gives the full
    // 150, and ids and response codes are printed as two lower-case hex digits.
    const Case cases[] = {
        {"two bytes", responseFrame(3, {0x02, 0x07}),
         "VelkCANopen: Synchronous message response error [MSGID_GETFIRMWAREVERSION]\n\n"
         "length  : 2\n"
         "id      : 0x03\n"
         "response: 0x00\n"
         "data (hex): 02 07 \n"},
        {"no data", responseFrame(0x8A, {}, 0xC4),
         "VelkCANopen: Synchronous message response error [MSGID_GETFIRMWAREVERSION]\n\n"
         "length  : 0\n"
         "id      : 0x8a\n"
         "response: 0xc4\n"
         "data    : (none)\n"},
        {"150 bytes show the first 100", responseFrame(15, many),
         "VelkCANopen: Synchronous message response error [MSGID_GETFIRMWAREVERSION]\n\n"
         "length  : 150\n"
         "id      : 0x0f\n"
         "response: 0x00\n"
         "data (hex): " +
             first100 + "\n"},
    };
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.answer(0, c.answer);
        // The fault list keeps growing over the loop, so each case is judged by the one entry it
        // adds.
        const auto before = faults.faults().size();
        std::uint8_t a = 0xEE, b = 0xEE;
        EXPECT_EQ(firmware(core, a, b), Result::noResponse);
        EXPECT_EQ(a, 0xEE);
        EXPECT_EQ(b, 0xEE);
        const auto after = faults.faults();
        // Has to be an ASSERT: back() on an empty list would be undefined.
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), c.report);
    }
}

// The id matches but the decoder needs two data bytes. With one byte, 0x05, even the first output
// must stay untouched, so nothing is written before the length is known to suffice. Unlike a wrong
// id, this adds no fault report.
TEST_F(TransactionTest, AnswerTooShortForItsDecoderIsNoAnswer) {
    connect();
    for (const Bytes &data : {Bytes{}, Bytes{0x05}}) {
        peer.answer(0, responseFrame(0, data));
        std::uint8_t a = 0xEE, b = 0xEE;
        EXPECT_EQ(firmware(core, a, b), Result::noResponse);
        EXPECT_EQ(a, 0xEE);
        EXPECT_EQ(b, 0xEE);
    }
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(TransactionTest, NoAnswerInTimeAndALateAnswerIsNotTakenByTheNextCommand) {
    auto requests = std::make_shared<std::atomic<int>>(0);  // outlives the test body with the responder
    // The first request is answered after about 1300 ms with {1, 1}, later ones at once with {2,
    // 2}, so the value in a tells which answer a command took.
    peer.onRequest([requests](const sim::Frame &, PeerConnection &link) {
        if ((*requests)++ == 0) {
            link.pause(1300ms);  // past the command's 1000 ms
            link.send(responseFrame(0, {1, 1}));
        } else {
            link.send(responseFrame(0, {2, 2}));
        }
    });
    connect();
    std::uint8_t a = 0xEE, b = 0xEE;
    const auto start = Clock::now();
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);
    // The lower bound leaves 50 ms of slack below the 1000 ms timeout; it proves the command
    // really waited instead of failing early.
    EXPECT_GE(Clock::now() - start, 950ms);
    EXPECT_EQ(a, 0xEE);
    // The command gives up at about 1000 ms and the answer leaves at about 1300 ms, so waiting
    // until about 1600 ms puts it before the next request.
    std::this_thread::sleep_for(600ms);  // the late answer is in by now

    EXPECT_EQ(firmware(core, a, b), Result::ok);
    EXPECT_EQ(a, 2);
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(TransactionTest, LateAnswerIsNotTakenByACommandOfAnotherKind) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    // The answers echo the id of the request, so the late one carries the firmware id while the
    // next command waits for getCanConfig.
    peer.onRequest([requests](const sim::Frame &request, PeerConnection &link) {
        if ((*requests)++ == 0) {
            link.pause(1300ms);
            link.send(responseFrame(request.id, {1, 1}));
        } else {
            link.send(responseFrame(request.id, {7, 1, 0xF4}));
        }
    });
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);
    std::this_thread::sleep_for(600ms);
    std::uint8_t got = 0;
    // Calls core.command() directly to see the raw answer: the first lambda adds no request data,
    // the second reads the response and returns true to accept it.
    const auto r = core.command(
        CommandFrame::withMutex, MsgId::getCanConfig, [](std::uint8_t *) { return std::size_t{0}; },
        [&](const Response &answer) {
            got = answer.data[0];
            return true;
        });
    EXPECT_EQ(r, Result::ok);
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(faults.faults().empty());
}

// A bridge that answers every request once and in order on its connection,
// but the first one too late: when, relative to the next command, that
// answer comes, and of which id the next command is. The next command must
// get its own answer, whatever the timing, and never the late one.
enum class Late { beforeTheNextRequest, justAfterIt, longAfterIt, never };

struct LateCase {
    const char *name;
    Late when;
    MsgId next;
};

// A separate fixture is needed because TEST_P takes its cases from WithParamInterface; CoreTest
// still supplies core, peer and faults.
class LateAnswer : public CoreTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswer, IsNeverTakenAsTheNextCommandsAndCostsOnlyItsOwnCommand) {
    const LateCase c = GetParam();
    // Shared between the responder and the test body, which may both touch the held answer; the
    // lock guards all of its fields. The responder's shared_ptr keeps it alive.
    struct Script {
        std::mutex lock;
        int requests = 0;
        int heldOn = 0;  // the connection the late answer belongs to
        Bytes held;
    };
    auto script = std::make_shared<Script>();
    ScriptedPeer *bridge = &peer;
    const Late when = c.when;
    peer.onRequest([script, bridge, when](const sim::Frame &request, PeerConnection &link) {
        std::unique_lock<std::mutex> hold(script->lock);
        // The first request gets no reply here. Its answer {1, 1} is put aside, except for
        // Late::never, together with the number of connections so far, which later tells whether
        // the core has reconnected.
        if (script->requests++ == 0) {
            if (when != Late::never) script->held = responseFrame(request.id, {1, 1});
            script->heldOn = bridge->connections();
            return;
        }
        // A new connection carries no answer owed on the old one.
        const Bytes late = bridge->connections() == script->heldOn ? std::exchange(script->held, {}) : Bytes{};
        // Released before the pause and the sends, so the lock isn't held for 600 ms while the
        // test body might want it.
        hold.unlock();
        // 600 ms is well inside the command's 1000 ms, so the next command is still waiting when
        // the late answer and then its own arrive.
        if (when == Late::longAfterIt) link.pause(600ms);
        if (!late.empty()) link.send(late);
        link.send(responseFrame(request.id, {2, 2}));
    });
    core.setTcpTimeout(2000);
    connect();
    std::uint8_t a = 0xEE, b = 0xEE;
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);
    EXPECT_EQ(a, 0xEE);
    if (c.when == Late::beforeTheNextRequest) {
        std::lock_guard<std::mutex> hold(script->lock);
        // Taking the answer out of the script leaves it empty, so the responder can't send it a
        // second time with the next request.
        peer.send(std::exchange(script->held, {}));
    }
    // Gives the answer time to reach the core before the next request goes out; otherwise this
    // case would blur into justAfterIt.
    if (c.when == Late::beforeTheNextRequest) std::this_thread::sleep_for(200ms);

    Bytes got;
    const Result r = core.command(
        CommandFrame::withMutex, c.next, [](std::uint8_t *) { return std::size_t{0}; },
        [&](const Response &answer) {
            // Copies just the length bytes that belong to the answer, so the comparison with {2,
            // 2} also checks its size.
            got.assign(answer.data.begin(), answer.data.begin() + answer.length);
            return true;
        });
    EXPECT_EQ(r, Result::ok);
    EXPECT_EQ(got, (Bytes{2, 2}));
    EXPECT_TRUE(faults.faults().empty());
    // An answer of another id tells the late one from its own: no new
    // connection is needed for it.
    if (c.next != MsgId::getFirmwareVersion) {
        EXPECT_EQ(peer.connections(), 1);
    } else if (c.when != Late::beforeTheNextRequest) {
        // With the same id and nothing received yet, the late answer could not be told from the
        // right one, so the core has to move to a second connection. This holds for Late::never
        // too, since the core can't know that nothing will come. If the answer came before the
        // next request, the count is left open.
        EXPECT_EQ(peer.connections(), 2);
    }

    // And the link goes on in step.
    EXPECT_EQ(firmware(core, a, b), Result::ok);
    EXPECT_EQ(a, 2);
}

// Four timings times two ids give eight cases. The names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachTiming, LateAnswer,
    ::testing::Values(LateCase{"SameIdBeforeTheNextRequest", Late::beforeTheNextRequest, MsgId::getFirmwareVersion},
                      LateCase{"SameIdJustAfterIt", Late::justAfterIt, MsgId::getFirmwareVersion},
                      LateCase{"SameIdLongAfterIt", Late::longAfterIt, MsgId::getFirmwareVersion},
                      LateCase{"SameIdNever", Late::never, MsgId::getFirmwareVersion},
                      LateCase{"OtherIdBeforeTheNextRequest", Late::beforeTheNextRequest, MsgId::getCanConfig},
                      LateCase{"OtherIdJustAfterIt", Late::justAfterIt, MsgId::getCanConfig},
                      LateCase{"OtherIdLongAfterIt", Late::longAfterIt, MsgId::getCanConfig},
                      LateCase{"OtherIdNever", Late::never, MsgId::getCanConfig}),
    [](const ::testing::TestParamInfo<LateCase> &param) { return std::string(param.param.name); });

TEST_F(TransactionTest, TwoTimeOutsInARowCostTheirOwnCommandsOnly) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    peer.onRequest([requests](const sim::Frame &request, PeerConnection &link) {
        // The counter yields 0 and 1 for the first two requests, which stay unanswered; the third
        // is the first to get a reply. Recovery must therefore work again straight after a failed
        // recovery attempt.
        if ((*requests)++ >= 2) link.send(responseFrame(request.id, {2, 2}));
    });
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);
    EXPECT_EQ(firmware(core, a, b), Result::ok);
    EXPECT_EQ(a, 2);
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(TransactionTest, ANewConnectionRegistersTheAcknowledgedReceivePdosAgain) {
    struct Script {
        std::mutex lock;
        std::vector<std::pair<int, Bytes>> requests;  // connection, id and data
        // One-shot: the next firmware request clears it and goes unanswered. Registrations have
        // another id and are answered regardless.
        bool silent = false;
    };
    auto script = std::make_shared<Script>();
    ScriptedPeer *bridge = &peer;
    peer.onRequest([script, bridge](const sim::Frame &request, PeerConnection &link) {
        std::lock_guard<std::mutex> hold(script->lock);
        Bytes seen{request.id};
        seen.insert(seen.end(), request.data.begin(), request.data.end());
        // Recorded before the silent check, so unanswered requests are in the list as well.
        script->requests.emplace_back(bridge->connections(), seen);
        if (request.id == 0 && std::exchange(script->silent, false)) return;
        link.send(responseFrame(request.id, {2, 2}));
    });
    connect();
    auto pdo = [](std::int32_t cobId) {
        PdoRecord record{};
        record.cobId = cobId;
        return record;
    };
    // 0x181 is registered and then cleared by unregisterPdos(), so it must not come back on the
    // new connection; 0x282 and 0x383 must.
    ASSERT_EQ(services::registerPdo(core, pdo(0x181)), Result::ok);
    ASSERT_EQ(services::unregisterPdos(core), Result::ok);  // the host cleared these
    ASSERT_EQ(services::registerPdo(core, pdo(0x282)), Result::ok);
    ASSERT_EQ(services::registerPdo(core, pdo(0x383)), Result::ok);
    {
        std::lock_guard<std::mutex> hold(script->lock);
        script->silent = true;
    }
    std::uint8_t a = 0, b = 0;
    // The timeout makes the next command, which has the same id, open connection 2, and the
    // registrations are repeated there.
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);
    EXPECT_EQ(firmware(core, a, b), Result::ok);

    std::vector<Bytes> onTheSecond;
    {
        std::lock_guard<std::mutex> hold(script->lock);
        for (const auto &[connection, request] : script->requests)
            if (connection == 2) onTheSecond.push_back(request);
    }
    // Registrations come back in their original order and ahead of the command's own request {0}.
    // Each is id 5 with the cobId high byte first: 0x282 becomes 0x02, 0x82.
    EXPECT_EQ(onTheSecond, (std::vector<Bytes>{{5, 0x02, 0x82}, {5, 0x03, 0x83}, {0}}));
}

TEST_F(TransactionTest, NotConnectedFailsAtOnceEvenWhileTheMutexIsHeld) {
    ApiMutexHold other;
    ASSERT_TRUE(other.acquire(mutex, 1000));
    // The command runs on a second thread so that it competes with the mutex held by this one.
    // connect() is left out on purpose: the missing connection must be noticed without waiting for
    // the mutex.
    std::thread([&] {
        std::uint8_t a = 0xEE, b = 0xEE;
        const auto start = Clock::now();
        EXPECT_EQ(firmware(core, a, b), Result::notConnected);
        EXPECT_LT(Clock::now() - start, 500ms);
        EXPECT_EQ(a, 0xEE);
    }).join();
}

TEST_F(TransactionTest, MutexHeldForTheWholeTimeoutGivesMutexTimeoutAndSendsNothing) {
    peer.answer(0, responseFrame(0, {2, 7}));
    connect();
    std::atomic<bool> held{false}, done{false};
    // The holder signals through held once it owns the mutex and keeps it until done is set, so
    // the command below can't slip in first.
    std::thread holder([&] {
        ApiMutexHold hold;
        ASSERT_TRUE(hold.acquire(mutex, 1000));
        held = true;
        while (!done) std::this_thread::sleep_for(10ms);
    });
    while (!held) std::this_thread::sleep_for(1ms);
    std::uint8_t a = 0xEE, b = 0xEE;
    const auto start = Clock::now();
    EXPECT_EQ(firmware(core, a, b), Result::mutexTimeout);
    EXPECT_GE(Clock::now() - start, 950ms);
    // Must come before join(), since the holder loops until it sees done.
    done = true;
    holder.join();
    EXPECT_EQ(a, 0xEE);
    // The mutex is taken before anything is written, so a command that fails to get it leaves no
    // bytes on the link.
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(TransactionTest, SecondCommandWaitsForTheFirst) {
    peer.onRequest([](const sim::Frame &, PeerConnection &link) {
        link.pause(300ms);
        link.send(responseFrame(0, {2, 7}));
    });
    connect();
    Result first{}, second{};
    std::uint8_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;
    const auto start = Clock::now();
    std::thread one([&] { first = firmware(core, a1, b1); });
    std::thread two([&] { second = firmware(core, a2, b2); });
    one.join();
    two.join();
    EXPECT_EQ(first, Result::ok);
    EXPECT_EQ(second, Result::ok);
    // Both outputs start at 0, so 4 means each command got its own answer with 2.
    EXPECT_EQ(a1 + a2, 4);
    // One after the other, never both requests before an answer.
    EXPECT_GE(Clock::now() - start, 550ms);
    // Two requests of five header bytes each.
    EXPECT_EQ(peer.received().size(), 10u);
}

TEST_F(TransactionTest, RequestThatCannotBeSentGivesSendFailed) {
    peer.onRequest([](const sim::Frame &, PeerConnection &link) { link.reset(); });
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);  // the reset is its answer
    // Polls for up to about one second (200 times 5 ms) until the core has noticed the reset; only
    // then is the second command sure to meet a dead link.
    for (int i = 0; i < 200 && core.receiving(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(core.receiving());
    EXPECT_EQ(firmware(core, a, b), Result::sendFailed);
}

}  // namespace
}  // namespace velk::test
