/*
 * Checks how a core carries out one request and its answer against a scripted peer, mostly through
 * the firmware version command. A test tells the peer how to respond, runs the command in blocking
 * fashion and looks at the result code, the output bytes, the bytes the peer received and the list
 * of fault reports. The cases cover wrong, short, late and absent answers, a missing or reset
 * connection, and commands that compete for the same mutex. Timing checks rest on a command
 * timeout of 1000 ms and leave some slack around it.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "services/bridge_admin.h"
#include "support/core_fixture.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using TransactionTest = CoreTest;

Result firmware(Core &core, std::uint8_t &a, std::uint8_t &b) { return services::getFirmwareVersion(core, &a, &b); }

TEST_F(TransactionTest, FirmwareVersionRequestAndAnswer) {
    // The frame is spelled out here instead of built by responseFrame, so this test does not
    // depend on that helper. Its last two bytes are the data and come back as a = 2 and b = 7.
    peer.answer(0, {0x00, 0x02, 0x01, 0x00, 0x00, 0x02, 0x07});
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(firmware(core, a, b), Result::ok);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(faults.faults().empty());
}

// An answer with another id is reported in words and fails the command.
TEST_F(TransactionTest, AnswerWithAnotherIdIsReported) {
    Bytes many(150);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i);
    std::string first100;
    for (int i = 0; i < 100; ++i) {
        // "%02x " gives two digits and a space, which with the terminator fills the four bytes
        // exactly; i stays below 100, so a third digit cannot occur.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", i);
        first100 += hex;
    }
    struct Case {
        const char *name;
        Bytes answer;
        std::string report;
    };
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
    // All cases share one connection, so each also shows that a mismatched answer leaves the link
    // usable for the next command.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.answer(0, c.answer);
        // Reports pile up over the cases, so each case compares with the count before its own
        // command.
        const auto before = faults.faults().size();
        // 0xEE appears in none of the outputs a decoder could store here as a pair, so finding it
        // afterwards means that the failed command left the caller's variables alone.
        std::uint8_t a = 0xEE, b = 0xEE;
        EXPECT_EQ(firmware(core, a, b), Result::noResponse);
        EXPECT_EQ(a, 0xEE);
        EXPECT_EQ(b, 0xEE);
        const auto after = faults.faults();
        // Must stop the test on failure, since back() on an empty list is undefined.
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), c.report);
    }
}

TEST_F(TransactionTest, AnswerTooShortForItsDecoderIsNoAnswer) {
    connect();
    // The id matches, but the decoder needs two data bytes: zero and one are the lengths just
    // below that. Unlike a wrong id, this adds no fault report.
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
    peer.onRequest([requests](const sim::Frame &, PeerConnection &link) {
        // The counter yields its old value, so only the first request sees 0 and gets the slow
        // answer.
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
    EXPECT_GE(Clock::now() - start, 950ms);
    EXPECT_EQ(a, 0xEE);
    // The command gave up after about 1000 ms; 600 ms more makes 1600 ms, past the 1300 ms at
    // which the old answer is sent.
    std::this_thread::sleep_for(600ms);  // the late answer is in by now

    EXPECT_EQ(firmware(core, a, b), Result::ok);
    // The late answer carried 1 and the second one 2, so the value tells which of them was taken.
    EXPECT_EQ(a, 2);
    EXPECT_TRUE(faults.faults().empty());
}

TEST_F(TransactionTest, LateAnswerIsNotTakenByACommandOfAnotherKind) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    peer.onRequest([requests](const sim::Frame &request, PeerConnection &link) {
        if ((*requests)++ == 0) {
            link.pause(1300ms);
            // Echoing the request's id gives the late answer the id of the firmware command, which
            // differs from the one the next command waits for.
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
    // The request carries no data, hence the builder that returns 0. The handler keeps the first
    // byte: 7 from the proper answer, 1 if the stale one got through.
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

TEST_F(TransactionTest, NotConnectedFailsAtOnceEvenWhileTheMutexIsHeld) {
    ApiMutexHold other;
    ASSERT_TRUE(other.acquire(mutex, 1000));
    // The command runs in a thread of its own, so the mutex is held by a thread other than the one
    // asking.
    std::thread([&] {
        std::uint8_t a = 0xEE, b = 0xEE;
        const auto start = Clock::now();
        EXPECT_EQ(firmware(core, a, b), Result::notConnected);
        // Well under the 1000 ms timeout, so the command cannot have waited for the mutex first.
        EXPECT_LT(Clock::now() - start, 500ms);
        EXPECT_EQ(a, 0xEE);
    }).join();
}

TEST_F(TransactionTest, MutexHeldForTheWholeTimeoutGivesMutexTimeoutAndSendsNothing) {
    peer.answer(0, responseFrame(0, {2, 7}));
    connect();
    // The two flags order the threads: the command starts only once held is set, and the holder
    // keeps the mutex until done is set.
    std::atomic<bool> held{false}, done{false};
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
    // Has to come before join(), or the holder would loop on and join() would never return.
    done = true;
    holder.join();
    EXPECT_EQ(a, 0xEE);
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
    EXPECT_EQ(a1 + a2, 4);
    // One after the other, never both requests before an answer.
    EXPECT_GE(Clock::now() - start, 550ms);
    // Two requests of five bytes each, the length seen in the first test.
    EXPECT_EQ(peer.received().size(), 10u);
}

TEST_F(TransactionTest, RequestThatCannotBeSentGivesSendFailed) {
    peer.onRequest([](const sim::Frame &, PeerConnection &link) { link.reset(); });
    connect();
    std::uint8_t a = 0, b = 0;
    EXPECT_EQ(firmware(core, a, b), Result::noResponse);  // the reset is its answer
    // Waits up to 200 times 5 ms, about a second, for the core to stop receiving; the next command
    // must not start before that.
    for (int i = 0; i < 200 && core.receiving(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(core.receiving());
    EXPECT_EQ(firmware(core, a, b), Result::sendFailed);
}

}  // namespace
}  // namespace velk::test
