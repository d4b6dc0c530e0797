// SPDX-License-Identifier: MIT
// What the bridge sends unasked: received PDOs kept in a ring for the host to
// fetch, and events handed to the host's callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "link/async_handler.h"
#include "link/result.h"
#include "services/short_lock.h"
#include "velkcanopen.h"

namespace velk::services {

inline constexpr std::int32_t defaultPdoCapacity = 1000;

// One receive thread stores while host threads fetch, so the two sides keep
// to their own locks and meet only at two positions: the receive thread
// publishes how many records it has written, a fetch publishes how many it
// has taken. A store that finds the ring full also takes the fetch side's
// lock, since it moves the oldest record. Creating, releasing and resizing
// take both, but allocate and free outside them: the locks are held for a
// few dozen instructions only. No lock is held while a callback runs.
class PdoRing {
public:
    PdoRing() = default;
    ~PdoRing() { release(); }
    PdoRing(const PdoRing &) = delete;
    PdoRing &operator=(const PdoRing &) = delete;

    // At connect: a new empty ring of the remembered capacity. When it cannot
    // be allocated there is no ring and the capacity is not changed.
    void create();
    // At disconnect: no ring; the capacity and the callback stay.
    void release();

    // Receive thread only; both false when there is no ring (nothing
    // stored). Stores `n` records as one, for which nothing is called back.
    bool store(const PdoRecord *records, std::size_t n);
    // Stores one record: `count` and `overflow` are as its store left them,
    // `callback` is the one registered then.
    bool store(const PdoRecord &record, std::int32_t *count, std::int32_t *overflow, PdoCallback *callback);
    // Whether a callback is registered, without the lock: the receive
    // thread's cue to store each PDO on its own.
    bool callsBack() const { return callback_.load(std::memory_order_relaxed) != nullptr; }

    Result fetch(PdoRecord *out);
    // Up to `capacity` records in order, their number in `count`, and
    // whether one was overwritten since the last fetch; noPdo when there
    // are none.
    Result fetch(PdoRecord *out, std::int32_t capacity, std::int32_t *count, std::int32_t *overflow);
    Result resize(std::int32_t size);
    // Ignored while there is no ring.
    void setCallback(PdoCallback callback);

    bool exists() const;
    std::int32_t capacity() const;

private:
    // storeLock_ held: stores, and gives the count and overflow the last
    // record left. A record that finds the ring full drops the oldest, which
    // happens only with both locks held.
    struct Stored {
        std::int32_t count;
        std::int32_t overflow;
    };
    Stored storeLocked(const PdoRecord *records, std::size_t n);
    // Stores with `taken` as last read.
    Stored put(const PdoRecord *records, std::size_t n, std::uint64_t taken);
    // Both locks held: an empty ring of these records (or none). Returns the
    // records it replaces, to be freed once the locks are given back.
    PdoRecord *setRing(PdoRecord *records, std::int32_t capacity);

    // Taken before fetchLock_ where both are needed. Guards callback_ and
    // the store side's view of the ring.
    mutable ShortLock storeLock_;
    PdoRecord *storeRecords_ = nullptr;
    std::int32_t storeCapacity_ = defaultPdoCapacity;
    std::int32_t writeSlot_ = 0;
    std::atomic<PdoCallback> callback_{nullptr};  // written under storeLock_

    // Guards the fetch side's view of the ring and every change to taken_.
    // The two views are the same ring and change only under both locks;
    // each side reads its own so that neither reads the other's cache line.
    alignas(64) mutable ShortLock fetchLock_;
    PdoRecord *fetchRecords_ = nullptr;
    std::int32_t fetchCapacity_ = defaultPdoCapacity;
    std::int32_t readSlot_ = 0;
    // The two positions share a line of their own, away from both locks.
    // Each side reads the other's position whenever it writes its own (a
    // store needs the count it hands its callback, a fetch whether there is
    // a record), so with a callback registered and a thread fetching, one
    // line crosses between the cores per PDO rather than two.
    //
    // Records taken or dropped since the ring was made, shifted left by one;
    // the low bit is the overflow flag, so both change in one store.
    alignas(64) std::atomic<std::uint64_t> taken_{0};
    // Records stored since the ring was made; only the receive thread adds.
    std::atomic<std::uint64_t> written_{0};
};

// Where a host thread waits for what the receive thread stores. A ring
// costs the receive thread two atomic operations while nobody waits, and
// the lock and a wake-up only while somebody does.
class Doorbell {
public:
    std::uint64_t rings() const { return rings_.load(); }
    void ring();
    // Until rings() differs from `seen` or `deadline` passes; false then.
    bool waitPast(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

private:
    std::atomic<std::uint64_t> rings_{0};
    std::atomic<std::int32_t> waiters_{0};
    std::mutex lock_;
    std::condition_variable rung_;
};

// Every event, kept for hosts that poll instead of taking callbacks: a fixed
// number of records, so that nothing is allocated per event; a full queue
// drops its oldest and counts them in the record that follows. The receive
// thread pushes while host threads pop, under one lock held for the copy of
// one record.
class EventQueue {
public:
    static constexpr std::size_t capacity = VELK_EVENT_QUEUE_CAPACITY;

    void push(const EventRecord &record);
    Result pop(EventRecord *out);
    void clear();

private:
    std::mutex lock_;
    EventRecord records_[capacity]{};
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
};

// Takes the bridge's unasked messages off the receive thread. Messages too
// short for the fields they must carry, and PDOs longer than 8 bytes, are
// dropped: nothing stored, no callback.
class EventHub final : public AsyncHandler {
public:
    PdoRing &ring() { return ring_; }

    void setCallbacks(PdoCallback pdoCallback, EventCallback eventCallback);

    void createPdoRing() override { ring_.create(); }
    void releasePdoRing() override {
        ring_.release();
        doorbell_.ring();
    }
    void onPdoMessage(std::span<const std::uint8_t> data) override;
    void onEmergencyMessage(std::span<const std::uint8_t> data) override;
    void onNodeEventMessage(std::span<const std::uint8_t> data) override;
    void onBridgeEvent(std::span<const std::uint8_t> data) override;
    void settle() override { flushPdos(); }
    void beginConnection() override { events_.clear(); }
    void onLinkLost() override;

    EventQueue &events() { return events_; }

    // Fetches up to `capacity` PDOs, waiting until `deadline` for the
    // first one while `linked()` holds; gives up at once, with none, when
    // an event is queued or the ring is released meanwhile.
    template <class Linked>
    Result takePdos(PdoRecord *out, std::int32_t capacity, std::int32_t *count, std::int32_t *overflow,
                    std::chrono::steady_clock::time_point deadline, Linked &&linked) {
        const std::uint64_t events = eventsQueued_.load();
        for (;;) {
            const std::uint64_t seen = doorbell_.rings();
            if (!linked()) return Result::notConnected;
            if (ring_.fetch(out, capacity, count, overflow) == Result::ok) return Result::ok;
            if (eventsQueued_.load() != events) return Result::noPdo;
            if (!doorbell_.waitPast(seen, deadline)) return Result::noPdo;
        }
    }

private:
    // With a PdoCallback registered, each PDO is stored and called back
    // before the next message is handed on: the callback may fetch, and must
    // see the ring as its own store left it. Without one nothing can tell,
    // so the PDOs of one receive are stored together, and whatever comes
    // next (an event, a response, the end of the receive, a callback turning
    // up) stores what is pending first: the order stays the order of
    // arrival. PDOs held back while no callback was registered call nothing.
    void flushPdos();
    static constexpr std::size_t batch = 128;
    PdoRecord pending_[batch]{};
    std::size_t pendingCount_ = 0;

    // Queues the event and wakes a host waiting for PDOs.
    void queue(const EventRecord &record);
    // Queues the event and hands it to the callback, if one is registered.
    void raise(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, std::uint8_t node);

    PdoRing ring_;
    EventQueue events_;
    // Rung for each store, event and the ring's end; events counted apart
    // so that a waiter knows when to stop for one.
    Doorbell doorbell_;
    std::atomic<std::uint64_t> eventsQueued_{0};
    // One pointer-sized value: an event calls either the old or the new one.
    std::atomic<EventCallback> eventCallback_{nullptr};
};

}  // namespace velk::services
