// SPDX-License-Identifier: MIT
// The ring of received PDOs and the events, fed as the receive thread feeds
// them.
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/received.h"
#include "services/short_lock.h"
#include "support/scripted_peer.h"

namespace velk::test {
namespace {

using services::EventHub;

// Plain functions, as a host registers them.
struct Calls {
    std::vector<std::pair<std::int32_t, std::int32_t>> pdo;
    struct Event {
        std::int32_t kind, code;
        EmergencyInfo emergency;
        std::uint8_t node;
    };
    std::vector<Event> events;
} calls;

void VELK_CALL onPdo(std::int32_t count, std::int32_t overflow) { calls.pdo.emplace_back(count, overflow); }
void VELK_CALL onEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node) {
    calls.events.push_back({kind, code, emergency, node});
}

Bytes pdoMessage(std::uint16_t cobId, const Bytes &data, std::uint8_t flags = 0) {
    Bytes m(4 + data.size());
    m[0] = static_cast<std::uint8_t>(cobId >> 8);
    m[1] = static_cast<std::uint8_t>(cobId);
    m[2] = flags;
    m[3] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), m.begin() + 4);
    return m;
}

class ReceivedTest : public ::testing::Test {
protected:
    ReceivedTest() {
        calls = {};
        hub.createPdoRing();
        hub.setCallbacks(onPdo, onEvent);
    }
    // One PDO message as one receive of its own.
    void deliver(const Bytes &message) {
        hub.onPdoMessage(message);
        hub.settle();
    }
    PdoRecord fetch() {
        PdoRecord r{};
        EXPECT_EQ(hub.ring().fetch(&r), Result::ok);
        return r;
    }
    EventHub hub;
};

TEST_F(ReceivedTest, OldestFirstWithOverflowReportedUntilTheNextFetch) {
    ASSERT_EQ(hub.ring().resize(3), Result::ok);
    for (std::uint8_t i = 1; i <= 5; ++i) deliver(pdoMessage(0x180 + i, {i}));
    const std::vector<std::pair<std::int32_t, std::int32_t>> stored = {{1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 1}};
    EXPECT_EQ(calls.pdo, stored);
    EXPECT_EQ(fetch().cobId, 0x183);
    deliver(pdoMessage(0x186, {6}));
    EXPECT_EQ(calls.pdo.back(), std::make_pair(3, 0));
    for (int cobId : {0x184, 0x185, 0x186}) EXPECT_EQ(fetch().cobId, cobId);
    PdoRecord untouched{};
    untouched.cobId = 77;
    EXPECT_EQ(hub.ring().fetch(&untouched), Result::noPdo);
    EXPECT_EQ(untouched.cobId, 77);
}

// A callback that fetches every record it is told of, as hosts without a
// thread of their own do.
EventHub *fetchingHub = nullptr;
std::vector<std::int32_t> fetchedInCallbacks;
void VELK_CALL fetchOnPdo(std::int32_t count, std::int32_t overflow) {
    onPdo(count, overflow);
    PdoRecord r{};
    while (fetchingHub->ring().fetch(&r) == Result::ok) fetchedInCallbacks.push_back(r.cobId);
}

// Six PDOs in one receive: each is stored and called back before the next is
// handed on, so every callback sees the ring as its own store left it.
TEST_F(ReceivedTest, EachPdoOfOneReceiveIsCalledBackBeforeTheNextIsStored) {
    using Args = std::vector<std::pair<std::int32_t, std::int32_t>>;
    struct Case {
        std::int32_t capacity;
        PdoCallback callback;
        Args args;
        std::vector<std::int32_t> fetchedInCallbacks;
    };
    const std::vector<std::int32_t> all = {0x181, 0x182, 0x183, 0x184, 0x185, 0x186};
    const Case cases[] = {
        {2, fetchOnPdo, Args(6, {1, 0}), all},
        {3, onPdo, {{1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 1}, {3, 1}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        calls = {};
        fetchedInCallbacks.clear();
        fetchingHub = &hub;
        ASSERT_EQ(hub.ring().resize(c.capacity), Result::ok);
        hub.setCallbacks(c.callback, onEvent);
        for (std::uint8_t i = 1; i <= 6; ++i) hub.onPdoMessage(pdoMessage(0x180 + i, {i}));
        // All of it before the receive is over.
        EXPECT_EQ(calls.pdo, c.args);
        EXPECT_EQ(fetchedInCallbacks, c.fetchedInCallbacks);
        hub.settle();
        EXPECT_EQ(calls.pdo.size(), 6u);
    }
}

// Without a PdoCallback nothing can tell when a PDO was stored, so the PDOs of
// one receive may be stored together; but an event that comes after them on
// the wire finds them all stored, however many there were.
EventHub *eventHub = nullptr;
std::vector<std::int32_t> heldWhenTheEventCame;
void VELK_CALL fetchOnEvent(std::int32_t, std::int32_t, EmergencyInfo, std::uint8_t) {
    PdoRecord r{};
    while (eventHub->ring().fetch(&r) == Result::ok) heldWhenTheEventCame.push_back(r.data[0]);
}

TEST_F(ReceivedTest, WithoutAPdoCallbackAnEventFindsEveryPdoBeforeItStored) {
    hub.setCallbacks(nullptr, fetchOnEvent);
    eventHub = &hub;
    for (const std::size_t n : {std::size_t{5}, std::size_t{300}}) {  // within one batch, and across several
        SCOPED_TRACE(n);
        heldWhenTheEventCame.clear();
        for (std::size_t i = 0; i < n; ++i) hub.onPdoMessage(pdoMessage(0x200, {static_cast<std::uint8_t>(i)}));
        hub.onNodeEventMessage(Bytes{9});
        ASSERT_EQ(heldWhenTheEventCame.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(heldWhenTheEventCame[i], static_cast<std::uint8_t>(i)) << i;
    }
    hub.onPdoMessage(pdoMessage(0x201, {1}));
    hub.settle();  // the end of the receive
    EXPECT_EQ(fetch().cobId, 0x201);
    EXPECT_TRUE(calls.pdo.empty());
}

TEST_F(ReceivedTest, FieldsAreDecodedAndTrailingDataBytesLeftAlone) {
    struct Case {
        Bytes message;
        std::int32_t cobId, remote, length;
        Bytes data;  // the caller's 8 bytes after the fetch, from all 0xFF
    };
    const Case cases[] = {
        {{0x01, 0x81, 0x00, 0x02, 0xAA, 0xBB}, 0x181, 0, 2, {0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x07, 0xFF, 0x03, 0x00}, 0x7FF, 1, 0, Bytes(8, 0xFF)},
        {{0xFF, 0xFF, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, 0xFFFF, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Bytes past the announced length (the packet may carry more) are not taken.
        {{0x02, 0x01, 0xFE, 0x01, 0x11, 0x22, 0x33}, 0x201, 0, 1, {0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        deliver(c.message);
        PdoRecord r;
        std::memset(&r, 0xFF, sizeof r);
        ASSERT_EQ(hub.ring().fetch(&r), Result::ok);
        EXPECT_EQ(r.cobId, c.cobId);
        EXPECT_EQ(r.remote, c.remote);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(Bytes(r.data, r.data + 8), c.data);
    }
}

TEST_F(ReceivedTest, MalformedMessagesAreDropped) {
    const std::pair<const char *, Bytes> pdos[] = {
        {"length 9", {0x01, 0x81, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"no length byte", {0x01, 0x81, 0x00}},
        {"fewer data bytes than announced", {0x01, 0x81, 0x00, 0x02, 0xAA}},
        {"empty", {}},
    };
    for (const auto &[name, message] : pdos) deliver(message);
    hub.onEmergencyMessage(Bytes{0x05, 0x02, 0x31, 0x11, 1, 2, 3, 4});  // one byte short
    hub.onNodeEventMessage(Bytes{});
    hub.onBridgeEvent(Bytes{});
    EXPECT_TRUE(calls.pdo.empty());
    EXPECT_TRUE(calls.events.empty());
    PdoRecord r{};
    EXPECT_EQ(hub.ring().fetch(&r), Result::noPdo);
}

TEST_F(ReceivedTest, EventsCarryWhatTheirMessagesSay) {
    hub.onEmergencyMessage(Bytes{0x05, 0x02, 0x31, 0x11, 1, 2, 3, 4, 5});
    hub.onNodeEventMessage(Bytes{0x7F});
    for (int code : {0, 1, 2, 3, 4, 255}) hub.onBridgeEvent(Bytes{static_cast<std::uint8_t>(code)});
    ASSERT_EQ(calls.events.size(), 5u);
    const auto &emcy = calls.events[0];
    EXPECT_EQ(emcy.kind, EmergencyEvent);
    EXPECT_EQ(emcy.code, 0);
    EXPECT_EQ(emcy.emergency.errorCode, 0x231u);
    EXPECT_EQ(emcy.emergency.errorRegister, 0x11);
    EXPECT_EQ(Bytes(emcy.emergency.manufacturerData, emcy.emergency.manufacturerData + 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(emcy.node, 5);
    const EmergencyInfo zero{};
    const std::tuple<std::int32_t, std::int32_t, std::uint8_t> rest[] = {
        {NodeEvent, 0, 127}, {BridgeEvent, 1, 0}, {BridgeEvent, 2, 0}, {BridgeEvent, 3, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto &e = calls.events[i + 1];
        EXPECT_EQ(std::tie(e.kind, e.code, e.node), rest[i]) << i;
        EXPECT_EQ(std::memcmp(&e.emergency, &zero, 10), 0) << i;
    }
}

TEST_F(ReceivedTest, EmptiedSlotsCallNothingButPdosAreStillStored) {
    hub.setCallbacks(nullptr, nullptr);
    deliver(pdoMessage(0x181, {1}));
    hub.onNodeEventMessage(Bytes{1});
    EXPECT_TRUE(calls.pdo.empty());
    EXPECT_TRUE(calls.events.empty());
    EXPECT_EQ(fetch().cobId, 0x181);
}

TEST_F(ReceivedTest, ResizingDiscardsUnreadRecordsAndRefusesBadSizes) {
    deliver(pdoMessage(0x181, {1}));
    EXPECT_EQ(hub.ring().resize(1000), Result::ok);  // the same capacity
    PdoRecord r{};
    EXPECT_EQ(hub.ring().fetch(&r), Result::noPdo);

    deliver(pdoMessage(0x182, {2}));
    for (std::int32_t bad : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_EQ(hub.ring().resize(bad), Result::failed) << bad;
    }
    EXPECT_EQ(hub.ring().capacity(), 1000);
    EXPECT_EQ(fetch().cobId, 0x182);  // the ring is as it was
}

TEST_F(ReceivedTest, RingThatCannotBeAllocatedLeavesTheOldOne) {
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = 0;
    mode >> overcommit;
    if (overcommit == 1) GTEST_SKIP() << "the kernel promises any allocation (vm.overcommit_memory=1)";
    deliver(pdoMessage(0x181, {1}));
    EXPECT_EQ(hub.ring().resize(std::numeric_limits<std::int32_t>::max()), Result::failed);
    EXPECT_EQ(hub.ring().capacity(), 1000);
    EXPECT_EQ(fetch().cobId, 0x181);
}

TEST_F(ReceivedTest, WithoutARingNothingIsStoredAndTheCallbackIsNotTaken) {
    hub.releasePdoRing();
    deliver(pdoMessage(0x181, {1}));
    EXPECT_TRUE(calls.pdo.empty());
    PdoRecord r{};
    EXPECT_EQ(hub.ring().fetch(&r), Result::noPdo);
    EXPECT_EQ(hub.ring().resize(10), Result::failed);
    hub.setCallbacks(nullptr, onEvent);  // the PDO slot is left as it was
    hub.onNodeEventMessage(Bytes{9});
    EXPECT_EQ(calls.events.size(), 1u);
    hub.createPdoRing();
    deliver(pdoMessage(0x181, {1}));
    EXPECT_EQ(calls.pdo.size(), 1u);
}

TEST_F(ReceivedTest, CapacityAndCallbacksOutliveTheRing) {
    ASSERT_EQ(hub.ring().resize(50), Result::ok);
    deliver(pdoMessage(0x181, {1}));
    hub.releasePdoRing();
    hub.createPdoRing();
    EXPECT_EQ(hub.ring().capacity(), 50);
    PdoRecord r{};
    EXPECT_EQ(hub.ring().fetch(&r), Result::noPdo);
    for (int i = 0; i < 51; ++i) deliver(pdoMessage(0x181, {1}));
    EXPECT_EQ(calls.pdo.back(), std::make_pair(50, 1));
}

// The receive thread stores while a host thread fetches and another resizes:
// every record fetched is whole and newer than the one before, and with room
// for all of them none is lost.
TEST(PdoRingAcrossThreads, FetchesSeeWholeRecordsInOrderWhileStoresOverflowAndResize) {
    struct Case {
        std::int32_t capacity;
        bool resizing;
    };
    constexpr std::uint64_t total = 300000;
    for (const Case c : {Case{1, false}, Case{7, false}, Case{300000, false}, Case{64, true}}) {
        SCOPED_TRACE(c.capacity);
        services::PdoRing ring;
        ring.create();
        ASSERT_EQ(ring.resize(c.capacity), Result::ok);
        std::atomic<bool> done{false};
        std::uint64_t stored = 0;
        bool countsInRange = true;
        std::thread producer([&] {
            std::minstd_rand random(c.capacity);
            PdoRecord batch[128];
            std::int32_t count = 0, overflow = 0;
            PdoCallback callback;
            while (stored < total) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1 + random() % 128, total - stored));
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint64_t seq = stored + i;
                    batch[i] =
                        PdoRecord{static_cast<std::int32_t>(seq & 0x7FF), static_cast<std::int32_t>(seq & 1), 8, {}};
                    std::memcpy(batch[i].data, &seq, 8);
                }
                // Stored together as without a callback, or one by one as with one.
                if (random() % 2 == 0) {
                    ring.store(batch, n);
                } else {
                    for (std::size_t i = 0; i < n; ++i) {
                        ring.store(batch[i], &count, &overflow, &callback);
                        countsInRange &= count >= 1 && count <= c.capacity && (overflow == 0 || overflow == 1);
                    }
                }
                stored += n;
            }
            done = true;
        });
        std::thread resizer([&] {
            while (c.resizing && !done) {
                ring.resize(c.capacity);
                std::this_thread::yield();
            }
        });
        std::uint64_t fetched = 0, last = 0;
        bool whole = true, ordered = true;
        for (;;) {
            const bool finished = done;
            PdoRecord r{};
            if (ring.fetch(&r) != Result::ok) {
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            std::uint64_t seq;
            std::memcpy(&seq, r.data, 8);
            whole &= r.length == 8 && r.cobId == static_cast<std::int32_t>(seq & 0x7FF) &&
                     r.remote == static_cast<std::int32_t>(seq & 1);
            ordered &= fetched == 0 || seq > last;
            last = seq;
            ++fetched;
        }
        producer.join();
        resizer.join();
        EXPECT_TRUE(whole);
        EXPECT_TRUE(ordered);
        EXPECT_TRUE(countsInRange);
        if (!c.resizing) {
            EXPECT_EQ(last, total - 1);  // the newest is never the one dropped
        }
        if (c.capacity >= static_cast<std::int32_t>(total)) {
            EXPECT_EQ(fetched, total);
        }
    }
}

// The ring's locks: no two threads inside at once, however they contend,
// and a thread kept out gets in once the holder, even a slow one, is done.
TEST(ShortLock, AdmitsOneThreadAtATime) {
    services::ShortLock lock;
    constexpr int threads = 4, rounds = 100000;
    std::uint64_t plain = 0;  // a lost update shows as a short total (and to ThreadSanitizer)
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<services::ShortLock> hold(lock);
                ++plain;
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(plain, std::uint64_t{threads} * rounds);

    lock.lock();
    std::atomic<bool> inside{false};
    std::thread waiter([&] {
        EXPECT_FALSE(lock.try_lock());
        lock.lock();
        inside = true;
        lock.unlock();
    });
    // Long enough for the waiter to be past spinning and asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(inside);
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(inside);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace velk::test
