// SPDX-License-Identifier: MIT
// PDO commands: their exact bytes against a scripted bridge, and received
// PDOs and events against the simulator through the exports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "console.h"
#include "services/pdo.h"
#include "support/core_fixture.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using PdoCommandTest = CoreTest;

// Keeps `length` apart from the number of data bytes, so that a test can make the two disagree, as
// in record(0x181, 2, {0x11, 0x22, 0x33}). Data past the eighth byte is dropped, and bytes not
// given stay 0.
PdoRecord record(std::int32_t cobId, std::int32_t length, Bytes data = {}, std::int32_t remote = 0) {
    PdoRecord r{};
    r.cobId = cobId;
    r.length = length;
    r.remote = remote;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) r.data[i] = data[i];
    return r;
}

TEST_F(PdoCommandTest, RequestsCarryExactlyTheirBytes) {
    struct Case {
        const char *name;
        std::function<Result(Core &)> call;
        Bytes sent;
    };
    const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
    // After the five header bytes a transmit carries the COB-ID high byte first, a flag, the
    // length and the data. For 0x181 with two bytes that is 01 81 00 02 11 22, six bytes, hence
    // the leading 00 06. A remote request uses the same command byte 07 but ends after the length,
    // and its COB-ID 0x281 has flag 1 folded in as its own byte position: 02 81 01 08.
    const Case cases[] = {
        {"transmit two bytes",
         [](Core &c) {
             // The length decides what is sent: 0x33 is in the record but must not appear in the
             // frame.
             return services::transmitPdo(c, record(0x181, 2, {0x11, 0x22, 0x33}));
         },
         {0x00, 0x06, 0x00, 0x07, 0x00, 0x01, 0x81, 0x00, 0x02, 0x11, 0x22}},
        {"transmit nothing",
         [](Core &c) { return services::transmitPdo(c, record(0x181, 0, {0x11})); },
         {0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x81, 0x00, 0x00}},
        {"transmit eight, flag 0 even for a remote record",
         [&](Core &c) { return services::transmitPdo(c, record(0x181, 8, eight, 1)); },
         {0x00, 0x0C, 0x00, 0x07, 0x00, 0x01, 0x81, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"transmit drops COB-ID bits 16..31",
         [](Core &c) { return services::transmitPdo(c, record(0x7FFF0181, 1, {0x44})); },
         {0x00, 0x05, 0x00, 0x07, 0x00, 0x01, 0x81, 0x00, 0x01, 0x44}},
        {"remote request carries no data",
         [&](Core &c) { return services::requestPdo(c, record(0x281, 8, eight, 0)); },
         {0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x81, 0x01, 0x08}},
        {"remote request sends the low byte of the length",
         [](Core &c) { return services::requestPdo(c, record(0x281, 0x104, {})); },
         {0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x81, 0x01, 0x04}},
        {"register reads only the COB-ID",
         [&](Core &c) { return services::registerPdo(c, record(0x10181, 8, eight, 1)); },
         {0x00, 0x02, 0x00, 0x05, 0x00, 0x01, 0x81}},
        {"unregister", [](Core &c) { return services::unregisterPdos(c); }, {0x00, 0x00, 0x00, 0x06, 0x00}},
    };
    // The acknowledgement repeats the request's id, since one with another id would turn the
    // result into noResponse.
    peer.onRequest([](const sim::Frame &request, PeerConnection &link) { link.send(responseFrame(request.id, {})); });
    connect();
    std::size_t before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(core), Result::ok);
        const Bytes all = peer.received();
        // `received` grows over the whole test, so only the part after `before` belongs to this
        // case.
        EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent);
        before = all.size();
    }
}

TEST_F(PdoCommandTest, TransmitWithALengthOutsideZeroToEightSendsNothing) {
    connect();
    // 9 and -1 are the nearest values outside the range. They are refused, not clamped or cut to a
    // byte, in contrast to the remote request above, where 0x104 goes out as 0x04.
    for (std::int32_t length : {9, -1, 1000})
        EXPECT_EQ(services::transmitPdo(core, record(0x181, length)), Result::failed);
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(PdoCommandTest, AcknowledgementWithAnotherIdIsReportedUnderTheRightName) {
    // The register request has id 5 and gets an answer with id 7, which is the id of transmit. The
    // fault has to name the request that was sent, not the one the answer seems to belong to.
    peer.answer(5, responseFrame(7, {}));
    connect();
    EXPECT_EQ(services::registerPdo(core, record(0x181, 0)), Result::noResponse);
    // Fatal on purpose: the next line indexes the first entry.
    ASSERT_EQ(faults.faults().size(), 1u);
    EXPECT_NE(faults.faults()[0].find("[MSGID_ADDRECEIVEPDO]"), std::string::npos);
}

TEST_F(PdoCommandTest, RegisterAndUnregisterDoNotWaitForTheMutex) {
    peer.onRequest([](const sim::Frame &request, PeerConnection &link) { link.send(responseFrame(request.id, {})); });
    connect();
    std::mutex gate;
    std::condition_variable changed;
    bool held = false, done = false;
    // Holds the API mutex from another thread for the whole middle of the test. `held` tells the
    // test that the mutex is taken, and `done` tells the holder to let go.
    std::thread holder([&] {
        ApiMutexHold other;
        ASSERT_TRUE(other.acquire(mutex, 1000));
        std::unique_lock<std::mutex> hold(gate);
        held = true;
        changed.notify_all();
        // The wait releases `gate` but not `other`, so the API mutex stays held until `done` is
        // set.
        changed.wait(hold, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> hold(gate);
        // Without this wait the calls below could run before the mutex is taken and prove nothing.
        changed.wait(hold, [&] { return held; });
    }
    EXPECT_EQ(services::registerPdo(core, record(0x181, 0)), Result::ok);
    EXPECT_EQ(services::unregisterPdos(core), Result::ok);
    // The counter-check: transmit does need the mutex, so its timeout shows that the mutex really
    // was held during the two calls above.
    EXPECT_EQ(services::transmitPdo(core, record(0x181, 0)), Result::mutexTimeout);
    {
        // Set under `gate`, so that the change cannot fall between the holder's test of `done` and
        // its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> hold(gate);
        done = true;
    }
    changed.notify_all();
    holder.join();
}

TEST(PdoExports, AllReturnNotConnectedWithoutALinkAndChangeNothing) {
    PdoRecord r = record(0x181, 1);
    EXPECT_EQ(CAN_TransmitPDO(r), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_RequestPDO(r), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_RegisterPDO(r), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_UnregisterPDOs(), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_SetPDOBufferSize(10), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_GetPDO(&r), VELK_NOT_CONNECTED);
    // A failing CAN_GetPDO leaves the caller's record as it was.
    EXPECT_EQ(r.cobId, 0x181);
    EXPECT_EQ(CAN_RegisterEvents(nullptr, nullptr), VELK_NOT_CONNECTED);
}

// ---- Against the simulator, through the exports -----------------------

struct Host {
    // Guards the fields below: the callbacks write them while the test's own thread reads them.
    std::mutex lock;
    std::condition_variable changed;
    // Callbacks since SetUp, not records in the ring. It goes on counting when records are
    // overwritten, so a test can wait for the end of a burst larger than the ring.
    std::int64_t stored = 0;
    // The count given to the latest callback. It stops at the capacity: after 100000 PDOs into a
    // ring of 100 it is 100.
    std::int32_t lastCount = 0;
    // Stays true once an overflow was reported, even if later callbacks report none.
    bool sawOverflow = false;
    // Kind, code, node and emergency error code, in this order, which differs from the order of
    // the callback's parameters.
    std::vector<std::tuple<std::int32_t, std::int32_t, std::uint8_t, std::uint32_t>> events;
} host;

void VELK_CALL hostPdo(std::int32_t count, std::int32_t overflow) {
    {
        std::lock_guard<std::mutex> hold(host.lock);
        ++host.stored;
        host.lastCount = count;
        host.sawOverflow = host.sawOverflow || overflow == 1;
    }
    // Notified after the lock is released, so that the woken thread does not run straight into a
    // lock still held.
    host.changed.notify_all();
}

void VELK_CALL hostEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node) {
    {
        std::lock_guard<std::mutex> hold(host.lock);
        host.events.emplace_back(kind, code, node, emergency.errorCode);
    }
    host.changed.notify_all();
}

// The predicate runs with host.lock held, so it may read the fields of `host` directly and must
// not lock again. Gives false if the condition still fails when the time is up.
template <class Predicate>
bool waitForHost(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(host.lock);
    return host.changed.wait_for(hold, timeout, done);
}

class SimulatedBus : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // `host` outlives each test, so the counts of the one before are cleared here, before
            // the new link can deliver anything.
            std::lock_guard<std::mutex> hold(host.lock);
            host.stored = 0;
            host.lastCount = 0;
            host.sawOverflow = false;
            host.events.clear();
        }
        sim::SimulatorOptions options;
        // The counter producer numbers its frames, which is what `intact` checks. The second has
        // fixed data, so that its PDOs are easy to tell from the first one's.
        options.producers.push_back({0x181, 8, sim::PdoProducer::Content::counter, {}, 0});
        options.producers.push_back({0x281, 2, sim::PdoProducer::Content::fixed, {0xAA, 0xBB}, 0});
        bridge = sim::startOnFreeLoopback(options);
        ASSERT_TRUE(bridge);
        ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
        connect();
    }
    // The result is ignored because a test may have closed the link itself. This runs before the
    // `bridge` member is destroyed and leaves the process without a link, as the not-connected
    // tests need.
    void TearDown() override { CAN_Disconnect(); }
    void connect() {
        ASSERT_EQ(CAN_Connect(addressInteger(bridge->options().address)), VELK_OK);
        // Registration needs the link, so it follows the connect. The wait after it makes sure
        // that the simulator has taken the client before a test tells it to send.
        ASSERT_EQ(CAN_RegisterEvents(hostPdo, hostEvent), VELK_OK);
        ASSERT_TRUE(bridge->waitForClient(std::chrono::seconds(5)));
    }
    std::unique_ptr<sim::BridgeSimulator> bridge;
};

// Checks one frame of the counter producer: its number in bytes 0 to 3, high byte first, and the
// complement of each in bytes 4 to 7. Frame 258 is 00 00 01 02 FF FF FE FD. A lost, repeated or
// reordered frame shows as a wrong number, a damaged one as a wrong complement.
bool intact(const PdoRecord &r, std::uint32_t expected) {
    // The cast matters for the first byte only: as a promoted int, 0x80 or more shifted by 24
    // would reach the sign bit.
    const std::uint32_t n = static_cast<std::uint32_t>(r.data[0]) << 24 | r.data[1] << 16 | r.data[2] << 8 | r.data[3];
    bool ok = r.cobId == 0x181 && r.remote == 0 && r.length == 8 && n == expected;
    // `~` works on the promoted int, so ~0x01 is negative. The cast brings it back to the byte
    // 0xFE before the comparison.
    for (int i = 0; i < 4; ++i) ok = ok && r.data[4 + i] == static_cast<std::uint8_t>(~r.data[i]);
    return ok;
}

TEST_F(SimulatedBus, HundredThousandPdosFetchedWhileTheyStreamAreAllThereAndIntact) {
    constexpr std::uint32_t total = 100000;
    // Room for the whole burst: however slowly the fetcher runs, no record can be overwritten, so
    // an overflow would be an error.
    ASSERT_EQ(CAN_SetPDOBufferSize(static_cast<std::int32_t>(total)), VELK_OK);
    ASSERT_EQ(CAN_RegisterPDO(record(0x181, 0)), VELK_OK);
    // Plain integers suffice: only the fetcher touches them until the join.
    std::uint32_t fetched = 0, broken = 0;
    std::thread fetcher([&] {
        while (fetched < total) {
            PdoRecord r{};
            const ApiResult got = CAN_GetPDO(&r);
            if (got == VELK_NO_PDO) {
                // Sleep until the receive thread stores the next one.
                std::unique_lock<std::mutex> hold(host.lock);
                // A PDO may be stored and notified between the empty fetch and this wait, and that
                // notification is lost. The 50 ms limit makes the loop look again instead of
                // sleeping on.
                host.changed.wait_for(hold, std::chrono::milliseconds(50));
                continue;
            }
            // A failed assertion leaves only this lambda. The join still returns, and the check of
            // `fetched` fails in the test itself.
            ASSERT_EQ(got, VELK_OK);
            // The records fetched so far are also the number the next frame must carry.
            if (!intact(r, fetched)) ++broken;
            ++fetched;
        }
    });
    ASSERT_TRUE(bridge->burst(0x181, total));
    fetcher.join();
    EXPECT_EQ(fetched, total);
    EXPECT_EQ(broken, 0u);
    std::lock_guard<std::mutex> hold(host.lock);
    EXPECT_FALSE(host.sawOverflow);
}

TEST_F(SimulatedBus, SmallRingNotFetchedKeepsTheNewestAndReportsOverflow) {
    constexpr std::uint32_t total = 100000, capacity = 100;
    ASSERT_EQ(CAN_SetPDOBufferSize(capacity), VELK_OK);
    ASSERT_EQ(CAN_RegisterPDO(record(0x181, 0)), VELK_OK);
    ASSERT_TRUE(bridge->burst(0x181, total));
    // Fetching starts only when the last PDO is stored. Earlier, the ring would still be moving on
    // and its oldest record would not be known.
    ASSERT_TRUE(waitForHost([] { return host.stored == total; }));
    EXPECT_TRUE(host.sawOverflow);
    EXPECT_EQ(host.lastCount, static_cast<std::int32_t>(capacity));
    for (std::uint32_t i = 0; i < capacity; ++i) {
        PdoRecord r{};
        ASSERT_EQ(CAN_GetPDO(&r), VELK_OK);
        // Oldest first: of frames 0 to 99999 the ring keeps the last 100, so i = 0 must be frame
        // 99900 and i = 99 frame 99999.
        EXPECT_TRUE(intact(r, total - capacity + i)) << i;
    }
    PdoRecord r{};
    EXPECT_EQ(CAN_GetPDO(&r), VELK_NO_PDO);
}

TEST_F(SimulatedBus, OnlyRegisteredPdosAreForwardedAndARemoteRequestMakesItsProducerSend) {
    ASSERT_EQ(CAN_RegisterPDO(record(0x281, 0)), VELK_OK);
    ASSERT_TRUE(bridge->burst(0x181, 5));  // not registered: stays on the bus
    // The simulated producer of 0x281 answers the request, so a record arrives without a burst.
    ASSERT_EQ(CAN_RequestPDO(record(0x281, 2)), VELK_OK);
    ASSERT_TRUE(waitForHost([] { return host.stored >= 1; }));
    PdoRecord r{};
    ASSERT_EQ(CAN_GetPDO(&r), VELK_OK);
    EXPECT_EQ(r.cobId, 0x281);
    EXPECT_EQ(r.length, 2);
    EXPECT_EQ(r.data[0], 0xAA);
    // Had any of the five 0x181 frames been forwarded, the ring would hold more than the one
    // record.
    EXPECT_EQ(CAN_GetPDO(&r), VELK_NO_PDO);

    ASSERT_EQ(CAN_UnregisterPDOs(), VELK_OK);
    EXPECT_TRUE(bridge->receivePdos().empty());
    const auto sent = bridge->transmitted();
    // The list has what the client put on the bus, the remote request. The producers' own frames
    // are not in it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].remote);
    EXPECT_EQ(sent[0].cobId, 0x281);
}

TEST_F(SimulatedBus, TransmittedPdosReachTheBus) {
    ASSERT_EQ(CAN_TransmitPDO(record(0x201, 3, {7, 8, 9})), VELK_OK);
    const auto sent = bridge->transmitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cobId, 0x201);
    EXPECT_FALSE(sent[0].remote);
    // Only the first `length` bytes count, so the comparison stops there.
    EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + sent[0].length), (Bytes{7, 8, 9}));
}

TEST_F(SimulatedBus, EventsOfEveryKindReachTheHost) {
    ASSERT_TRUE(bridge->raiseEmergency(5, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(bridge->raiseNodeEvent(9));
    ASSERT_TRUE(bridge->raiseBridgeEvent(4));  // no such code: nothing
    ASSERT_TRUE(bridge->raiseBridgeEvent(2));
    // Waits for three events, although four were raised. If the bridge event with code 4 got
    // through, it would be third and fail the comparison with code 2 below.
    ASSERT_TRUE(waitForHost([] { return host.events.size() >= 3; }, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> hold(host.lock);
    ASSERT_EQ(host.events.size(), 3u);
    // An emergency's error code travels in the EmergencyInfo, and the code argument is 0. A bridge
    // event does the reverse: its code is in the argument and its node is 0.
    EXPECT_EQ(host.events[0], std::make_tuple(EmergencyEvent, 0, std::uint8_t{5}, 0x8130u));
    EXPECT_EQ(host.events[1], std::make_tuple(NodeEvent, 0, std::uint8_t{9}, 0u));
    EXPECT_EQ(host.events[2], std::make_tuple(BridgeEvent, 2, std::uint8_t{0}, 0u));
}

TEST_F(SimulatedBus, CapacityAndCallbacksSurviveAReconnect) {
    ASSERT_EQ(CAN_SetPDOBufferSize(50), VELK_OK);
    ASSERT_EQ(CAN_RegisterPDO(record(0x181, 0)), VELK_OK);
    ASSERT_TRUE(bridge->burst(0x181, 3));
    ASSERT_TRUE(waitForHost([] { return host.stored == 3; }));
    ASSERT_EQ(CAN_Disconnect(), VELK_OK);
    PdoRecord r{};
    ASSERT_EQ(CAN_Connect(addressInteger(bridge->options().address)), VELK_OK);  // no new registration
    // A full round trip over the new link. It borrows two bytes of `r` for the version, which is
    // why the record is cleared on the next line.
    ASSERT_EQ(CAN_GetFirmwareVersion(&r.data[0], &r.data[1]), VELK_OK);          // the bridge has the new client
    r = PdoRecord{};
    EXPECT_EQ(CAN_GetPDO(&r), VELK_NO_PDO);  // the old records are gone
    ASSERT_TRUE(bridge->burst(0x181, 60));   // the bridge still forwards 0x181
    // 3 from before the reconnect and 60 after it: the callback was not registered again, yet it
    // goes on counting.
    ASSERT_TRUE(waitForHost([] { return host.stored == 63; }));
    // The 60 new PDOs fill a ring of 50 and overwrite ten, which shows that the size set before
    // the reconnect still holds.
    EXPECT_EQ(host.lastCount, 50);
    EXPECT_TRUE(host.sawOverflow);
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

TEST_F(SimulatedBus, ConsoleRaisesEventsAndPeriodicProducersSendOnTheirOwn) {
    EXPECT_EQ(sim::runConsoleCommand(*bridge, "emcy 5 0x8130 0x11 0102030405"), "emergency sent\n");
    EXPECT_EQ(sim::runConsoleCommand(*bridge, "node-event 9"), "node event sent\n");
    EXPECT_EQ(sim::runConsoleCommand(*bridge, "bridge-event 1"), "bridge event sent\n");
    ASSERT_TRUE(waitForHost([] { return host.events.size() >= 3; }, std::chrono::seconds(5)));
    {
        std::lock_guard<std::mutex> hold(host.lock);
        EXPECT_EQ(std::get<0>(host.events[0]), EmergencyEvent);
        EXPECT_EQ(std::get<0>(host.events[1]), NodeEvent);
        EXPECT_EQ(host.events[2], std::make_tuple(BridgeEvent, 1, std::uint8_t{0}, 0u));
    }
    // Registered before the producer exists, so that its first PDO is already forwarded.
    ASSERT_EQ(CAN_RegisterPDO(record(0x301, 0)), VELK_OK);
    EXPECT_EQ(sim::runConsoleCommand(*bridge, "pdo 0x301:1:20:5A"), "producer added\n");
    // No burst here: three PDOs can come only from the producer's own period.
    ASSERT_TRUE(waitForHost([] { return host.stored >= 3; }, std::chrono::seconds(5)));
    PdoRecord r{};
    ASSERT_EQ(CAN_GetPDO(&r), VELK_OK);
    EXPECT_EQ(r.cobId, 0x301);
    EXPECT_EQ(r.data[0], 0x5A);
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

// ---- Batches waited for, with no callback --------------------------------

TEST(PdoExports, GetPdosRefusesWhatItCannotFillAndSaysNotConnectedWithoutALink) {
    PdoRecord records[4]{};
    std::int32_t count = 9;
    struct Case {
        PdoRecord *records;
        std::int32_t capacity;
        std::int32_t *count;
        std::int32_t timeoutMs;
        ApiResult expected;
    };
    // No link is open in any of these cases, yet bad arguments give VELK_FAILED: they are checked
    // ahead of the link. A timeout of 50 without a link must give the same result as 0.
    const Case cases[] = {
        {records, 4, &count, 0, VELK_NOT_CONNECTED}, {records, 4, &count, 50, VELK_NOT_CONNECTED},
        {records, 4, nullptr, 0, VELK_FAILED},       {nullptr, 4, &count, 0, VELK_FAILED},
        {records, 0, &count, 0, VELK_FAILED},        {records, -1, &count, 0, VELK_FAILED},
        {records, 4, &count, -1, VELK_FAILED},
    };
    for (const Case &c : cases) {
        // Set to a value the call has to overwrite: `count` becomes 0 on failure too, so a caller
        // that loops up to it reads no stale records.
        count = 9;
        EXPECT_EQ(CAN_GetPDOs(c.records, c.capacity, c.count, nullptr, c.timeoutMs), c.expected)
            << c.capacity << " " << c.timeoutMs;
        if (c.count != nullptr) {
            EXPECT_EQ(count, 0);
        }
    }
}

class BatchedBus : public SimulatedBus {
protected:
    void SetUp() override {
        SimulatedBus::SetUp();
        // Nothing of the host's on the receive thread.
        ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), VELK_OK);
    }
    // Far beyond the 20 s a test waits for a wait to end.
    static constexpr std::int32_t minute = 60000;
};

TEST_F(BatchedBus, HundredThousandPdosComeInBatchesInOrderAndIntact) {
    constexpr std::uint32_t total = 100000;
    ASSERT_EQ(CAN_SetPDOBufferSize(static_cast<std::int32_t>(total)), VELK_OK);
    ASSERT_EQ(CAN_RegisterPDO(record(0x181, 0)), VELK_OK);
    std::uint32_t fetched = 0, broken = 0, calls = 0;
    std::thread fetcher([&] {
        std::vector<PdoRecord> batch(256);
        while (fetched < total) {
            // `overflow` starts at 1, so the check for 0 below also proves that the call wrote it.
            std::int32_t count = 0, overflow = 1;
            // Returns as soon as there is something to give, up to 256 records. Two seconds
            // without a PDO would give VELK_NO_PDO and fail the next line.
            const ApiResult got = CAN_GetPDOs(batch.data(), 256, &count, &overflow, 2000);
            ASSERT_EQ(got, VELK_OK) << "after " << fetched;
            ASSERT_EQ(overflow, 0);
            ASSERT_TRUE(count >= 1 && count <= 256) << count;
            ++calls;
            // `fetched` moves on inside the call to `intact`, so one broken record does not shift
            // the numbers expected of those after it.
            for (std::int32_t i = 0; i < count; ++i)
                if (!intact(batch[static_cast<std::size_t>(i)], fetched++)) ++broken;
        }
    });
    ASSERT_TRUE(bridge->burst(0x181, total));
    fetcher.join();
    EXPECT_EQ(fetched, total);
    EXPECT_EQ(broken, 0u);
    EXPECT_LT(calls, total);  // batches, not one call a record
    std::int32_t count = 5;
    PdoRecord r{};
    // With a timeout of 0 an empty ring is reported at once.
    EXPECT_EQ(CAN_GetPDOs(&r, 1, &count, nullptr, 0), VELK_NO_PDO);
    EXPECT_EQ(count, 0);
}

TEST_F(BatchedBus, AnOverwrittenRecordIsReportedOnceWithTheNewest) {
    ASSERT_EQ(CAN_SetPDOBufferSize(10), VELK_OK);
    ASSERT_EQ(CAN_RegisterPDO(record(0x181, 0)), VELK_OK);
    ASSERT_TRUE(bridge->burst(0x181, 100));
    // Once the last one is stored the ring holds the ten newest.
    std::vector<PdoRecord> batch(16);
    std::int32_t count = 0, overflow = 0;
    const auto until = Clock::now() + std::chrono::seconds(20);
    // Fetches one record at a time until frame 90 comes, the oldest of the ten left from frames 0
    // to 99. A fetch made during the burst may get an earlier frame, and then the loop goes on.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(CAN_GetPDOs(batch.data(), 1, &count, &overflow, 20000), VELK_OK);
    } while (!intact(batch[0], 90) && Clock::now() < until);
    ASSERT_TRUE(intact(batch[0], 90));
    EXPECT_EQ(overflow, 1);
    ASSERT_EQ(CAN_GetPDOs(batch.data(), 16, &count, &overflow, 0), VELK_OK);
    EXPECT_EQ(count, 9);
    // The fetch of frame 90 already reported the overflow, and nothing has been overwritten since,
    // so the flag is back to 0.
    EXPECT_EQ(overflow, 0);
    // One of the ten was taken, so nine are left, frames 91 to 99, and the last is at index 8. The
    // call returns them without filling all 16 places.
    EXPECT_TRUE(intact(batch[8], 99));
}

TEST_F(BatchedBus, AWaitEndsWhenAPdoIsStored) {
    ASSERT_EQ(CAN_RegisterPDO(record(0x281, 0)), VELK_OK);
    auto waiting = std::async(std::launch::async, [] {
        PdoRecord records[8]{};
        std::int32_t count = 0;
        const ApiResult got = CAN_GetPDOs(records, 8, &count, nullptr, minute);
        return std::make_tuple(got, count, records[0].cobId, records[0].data[1]);
    });
    // It does not matter whether the wait has begun: a PDO stored earlier is found by the call at
    // once.
    ASSERT_TRUE(bridge->burst(0x281, 1));
    // The call itself would wait 60 s, so being ready within 20 s means that it was woken and did
    // not run out of time.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_tuple(ApiResult{VELK_OK}, 1, 0x281, std::uint8_t{0xBB}));
}

TEST_F(BatchedBus, AWaitEndsWithNoneWhenAnEventIsQueuedOrTheLinkCloses) {
    auto waitOnce = [] {
        PdoRecord records[8]{};
        // Starts at 7 so that the 0 expected below must have been written by the call.
        std::int32_t count = 7;
        const ApiResult got = CAN_GetPDOs(records, 8, &count, nullptr, minute);
        return std::make_pair(got, count);
    };
    auto waiting = std::async(std::launch::async, waitOnce);
    // Give it time to wait; a queue that the wait began after must wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(bridge->raiseEmergency(5, 0x8130, 0x11, {1, 2, 3, 4, 5}));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(ApiResult{VELK_NO_PDO}, 0));
    EventRecord event{};
    // With no event callback the emergency is kept for CAN_GetEvent. This is how a caller whose
    // wait ended with no PDO finds out why.
    ASSERT_EQ(CAN_GetEvent(&event), VELK_OK);
    EXPECT_EQ(event.kind, EmergencyEvent);

    waiting = std::async(std::launch::async, waitOnce);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(CAN_Disconnect(), VELK_OK);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Closing the link from this side gives VELK_NOT_CONNECTED, not VELK_NO_PDO, so a fetch loop
    // can tell that it should stop.
    EXPECT_EQ(waiting.get(), std::make_pair(ApiResult{VELK_NOT_CONNECTED}, 0));
}

TEST_F(BatchedBus, AWaitEndsWhenTheBridgeGoes) {
    auto waiting = std::async(std::launch::async, [] {
        PdoRecord records[8]{};
        std::int32_t count = 7;
        return CAN_GetPDOs(records, 8, &count, nullptr, minute);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Destroys the simulator while the call waits, so the link ends from the other side.
    bridge.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Unlike after CAN_Disconnect, the wait reports only that there is no PDO. The loss itself has
    // to be read from the link state.
    EXPECT_EQ(waiting.get(), VELK_NO_PDO);
    std::int32_t state = 0;
    ASSERT_EQ(CAN_GetLinkState(&state), VELK_OK);
    EXPECT_EQ(state, VELK_LINK_LOST);
}

// What a wait for PDOs gave inside the library's event callback. A
// function of the callback's calling convention, which a lambda does not
// take on 32-bit Windows.
std::atomic<ApiResult> got{0};
std::atomic<bool> called{false};
void VELK_CALL fetchInsideTheCallback(std::int32_t, std::int32_t, EmergencyInfo, std::uint8_t) {
    PdoRecord records[2]{};
    std::int32_t count = 0;
    // Far beyond the 20 s the test waits for it: only a wait refused ends.
    got = CAN_GetPDOs(records, 2, &count, nullptr, 60000);
    // Set after `got`, so a test that sees `called` true also sees the result.
    called = true;
}

TEST_F(BatchedBus, FromInsideACallbackItDoesNotWait) {
    got = 0;
    called = false;
    // Replaces the null callbacks from SetUp, so the event goes to the function above.
    ASSERT_EQ(CAN_RegisterEvents(nullptr, fetchInsideTheCallback), VELK_OK);
    ASSERT_TRUE(bridge->raiseNodeEvent(9));
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!called && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(called);
    // The callback runs on the thread that receives, so a wait there would hold up the very PDOs
    // it waits for. The call returns as if the timeout were 0.
    EXPECT_EQ(got.load(), VELK_NO_PDO);
    ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), VELK_OK);
}

}  // namespace
}  // namespace velk::test
