// SPDX-License-Identifier: MIT
#include "services/received.h"

#include "platform/faults.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velk::services {

namespace {

// Zero-filled and without touching the pages up front: a large ring costs
// memory only as it fills. Null when it cannot be had; never throws.
PdoRecord *allocateRecords(std::int32_t count) {
    if (platform::faults::hit(platform::faults::Site::allocation)) return nullptr;
    return static_cast<PdoRecord *>(std::calloc(static_cast<std::size_t>(count), sizeof(PdoRecord)));
}

// Exactly `length` (0..8) bytes, without a library call for a size the
// compiler cannot see.
void copyData(std::uint8_t *to, const std::uint8_t *from, std::int32_t length) {
    if (length == 8) {
        std::memcpy(to, from, 8);
        return;
    }
    std::size_t at = 0;
    if (length & 4) {
        std::memcpy(to, from, 4);
        at = 4;
    }
    if (length & 2) {
        std::memcpy(to + at, from + at, 2);
        at += 2;
    }
    if (length & 1) to[at] = from[at];
}

// A ring slot is only ever read back for its first `length` data bytes, so
// all eight are copied.
void putRecord(PdoRecord &slot, const PdoRecord &record) {
    slot.cobId = record.cobId;
    slot.remote = record.remote;
    slot.length = record.length;
    std::memcpy(slot.data, record.data, sizeof slot.data);
}

}  // namespace

void PdoRing::create() {
    release();
    std::int32_t capacity = 0;
    {
        std::lock_guard<ShortLock> hold(storeLock_);
        capacity = storeCapacity_;
    }
    PdoRecord *records = allocateRecords(capacity);
    if (records == nullptr) return;
    PdoRecord *old = nullptr;
    {
        std::scoped_lock hold(storeLock_, fetchLock_);
        old = setRing(records, capacity);
    }
    std::free(old);
}

void PdoRing::release() {
    PdoRecord *old = nullptr;
    {
        std::scoped_lock hold(storeLock_, fetchLock_);
        old = setRing(nullptr, storeCapacity_);
    }
    std::free(old);
}

PdoRecord *PdoRing::setRing(PdoRecord *records, std::int32_t capacity) {
    PdoRecord *old = storeRecords_;
    storeRecords_ = fetchRecords_ = records;
    storeCapacity_ = fetchCapacity_ = capacity;
    writeSlot_ = 0;
    readSlot_ = 0;
    written_.store(0, std::memory_order_relaxed);
    taken_.store(0, std::memory_order_relaxed);
    return old;
}

bool PdoRing::store(const PdoRecord *records, std::size_t n) {
    std::lock_guard<ShortLock> hold(storeLock_);
    if (storeRecords_ == nullptr) return false;
    storeLocked(records, n);
    return true;
}

bool PdoRing::store(const PdoRecord &record, std::int32_t *count, std::int32_t *overflow, PdoCallback *callback) {
    std::lock_guard<ShortLock> hold(storeLock_);
    if (storeRecords_ == nullptr) return false;
    const Stored stored = storeLocked(&record, 1);
    *count = stored.count;
    *overflow = stored.overflow;
    *callback = callback_.load(std::memory_order_relaxed);
    return true;
}

PdoRing::Stored PdoRing::storeLocked(const PdoRecord *records, std::size_t n) {
    // Acquire: the slots a fetch gave back are read before they are reused.
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    // Every slot written lies outside what a fetch may be reading.
    if (written_.load(std::memory_order_relaxed) - (taken >> 1) + n <= static_cast<std::uint64_t>(storeCapacity_))
        return put(records, n, taken);
    std::lock_guard<ShortLock> fetchSide(fetchLock_);
    return put(records, n, taken_.load(std::memory_order_relaxed));
}

PdoRing::Stored PdoRing::put(const PdoRecord *records, std::size_t n, std::uint64_t taken) {
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    auto held = static_cast<std::int32_t>(written - (taken >> 1));
    bool overflowed = (taken & 1) != 0, dropped = false;
    std::int32_t slot = writeSlot_;
    for (std::size_t i = 0; i < n; ++i) {
        putRecord(storeRecords_[slot], records[i]);
        if (++slot == storeCapacity_) slot = 0;
        if (held == storeCapacity_) {
            // The oldest record makes way.
            overflowed = dropped = true;
            readSlot_ = slot;
        } else {
            ++held;
        }
    }
    writeSlot_ = slot;
    const std::uint64_t total = written + n;
    if (dropped) taken_.store((total - static_cast<std::uint64_t>(held)) << 1 | 1, std::memory_order_relaxed);
    written_.store(total, std::memory_order_release);
    return {held, overflowed ? 1 : 0};
}

Result PdoRing::fetch(PdoRecord *out) {
    std::lock_guard<ShortLock> hold(fetchLock_);
    if (fetchRecords_ == nullptr) return Result::noPdo;
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    if ((taken >> 1) == written_.load(std::memory_order_acquire)) return Result::noPdo;
    const PdoRecord &oldest = fetchRecords_[readSlot_];
    out->cobId = oldest.cobId;
    out->remote = oldest.remote;
    out->length = oldest.length;
    copyData(out->data, oldest.data, oldest.length);
    if (++readSlot_ == fetchCapacity_) readSlot_ = 0;
    // Release: the slot is read before the receive thread may reuse it. A
    // fetch clears the overflow flag.
    taken_.store(((taken >> 1) + 1) << 1, std::memory_order_release);
    return Result::ok;
}

Result PdoRing::fetch(PdoRecord *out, std::int32_t capacity, std::int32_t *count, std::int32_t *overflow) {
    std::lock_guard<ShortLock> hold(fetchLock_);
    if (fetchRecords_ == nullptr) return Result::noPdo;
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    const std::uint64_t waiting = written_.load(std::memory_order_acquire) - (taken >> 1);
    if (waiting == 0) return Result::noPdo;
    const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(waiting, static_cast<std::uint64_t>(capacity)));
    for (std::int32_t i = 0; i < n; ++i) {
        const PdoRecord &oldest = fetchRecords_[readSlot_];
        out[i].cobId = oldest.cobId;
        out[i].remote = oldest.remote;
        out[i].length = oldest.length;
        copyData(out[i].data, oldest.data, oldest.length);
        if (++readSlot_ == fetchCapacity_) readSlot_ = 0;
    }
    // As for one record: the slots are read before they may be reused, and
    // the overflow flag is cleared.
    taken_.store(((taken >> 1) + static_cast<std::uint64_t>(n)) << 1, std::memory_order_release);
    *count = n;
    *overflow = static_cast<std::int32_t>(taken & 1);
    return Result::ok;
}

Result PdoRing::resize(std::int32_t size) {
    if (size < 1 || !exists()) return Result::failed;
    PdoRecord *records = allocateRecords(size);
    if (records == nullptr) return Result::failed;
    PdoRecord *old = nullptr;
    {
        std::scoped_lock hold(storeLock_, fetchLock_);
        // Released while the records were allocated: nothing to resize.
        if (storeRecords_ != nullptr) old = setRing(records, size);
    }
    if (old == nullptr) {
        std::free(records);
        return Result::failed;
    }
    std::free(old);
    return Result::ok;
}

void PdoRing::setCallback(PdoCallback callback) {
    std::lock_guard<ShortLock> hold(storeLock_);
    if (storeRecords_ != nullptr) callback_.store(callback, std::memory_order_relaxed);
}

bool PdoRing::exists() const {
    std::lock_guard<ShortLock> hold(fetchLock_);
    return fetchRecords_ != nullptr;
}

std::int32_t PdoRing::capacity() const {
    std::lock_guard<ShortLock> hold(fetchLock_);
    return fetchCapacity_;
}

void EventHub::setCallbacks(PdoCallback pdoCallback, EventCallback eventCallback) {
    ring_.setCallback(pdoCallback);
    eventCallback_.store(eventCallback);
}

void EventHub::onPdoMessage(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return;
    const std::size_t length = data[3];
    if (length > 8 || data.size() < 4 + length) return;
    const bool callsBack = ring_.callsBack();
    if (callsBack) flushPdos();
    PdoRecord &record = pending_[pendingCount_++];
    record.cobId = data[0] << 8 | data[1];
    record.remote = data[2] & 0x01;
    record.length = static_cast<std::int32_t>(length);
    if (data.size() >= 12)
        std::memcpy(record.data, data.data() + 4, sizeof record.data);  // bytes past the length are never read back
    else
        copyData(record.data, data.data() + 4, record.length);
    if (callsBack) {
        pendingCount_ = 0;
        std::int32_t count = 0, overflow = 0;
        PdoCallback callback = nullptr;
        const bool stored = ring_.store(record, &count, &overflow, &callback);
        doorbell_.ring();
        if (stored && callback != nullptr) callback(count, overflow);
    } else if (pendingCount_ == batch) {
        flushPdos();
    }
}

void EventHub::flushPdos() {
    if (pendingCount_ == 0) return;
    const std::size_t n = pendingCount_;
    pendingCount_ = 0;
    ring_.store(pending_, n);
    doorbell_.ring();
}

void Doorbell::ring() {
    rings_.fetch_add(1);
    if (waiters_.load() == 0) return;
    // Taken and given back so that a waiter between its check and its wait
    // is already waiting when told.
    { std::lock_guard<std::mutex> hold(lock_); }
    rung_.notify_all();
}

bool Doorbell::waitPast(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    // Counted before the ring is read: a ring that the check misses sees
    // the waiter, as both are sequentially consistent.
    waiters_.fetch_add(1);
    const bool rung = rung_.wait_until(hold, deadline, [&] { return rings_.load() != seen; });
    waiters_.fetch_sub(1);
    return rung;
}

void EventHub::queue(const EventRecord &record) {
    events_.push(record);
    eventsQueued_.fetch_add(1);
    doorbell_.ring();
}

void EventQueue::push(const EventRecord &record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (count_ == capacity) {
        // The oldest makes way; the next one says how many went before it.
        const std::int32_t gone = records_[oldest_].dropped + 1;
        oldest_ = (oldest_ + 1) % capacity;
        --count_;
        records_[oldest_].dropped += gone;
    }
    records_[(oldest_ + count_) % capacity] = record;
    ++count_;
}

Result EventQueue::pop(EventRecord *out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (count_ == 0) return Result::noPdo;
    *out = records_[oldest_];
    oldest_ = (oldest_ + 1) % capacity;
    --count_;
    return Result::ok;
}

void EventQueue::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    oldest_ = 0;
    count_ = 0;
}

void EventHub::raise(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, std::uint8_t node) {
    queue(EventRecord{kind, code, emergency, node, 0});
    const EventCallback callback = eventCallback_.load();
    if (callback != nullptr) callback(kind, code, emergency, node);
}

void EventHub::onEmergencyMessage(std::span<const std::uint8_t> data) {
    flushPdos();
    if (data.size() < 9) return;
    EmergencyInfo emergency{};
    emergency.errorCode = static_cast<std::uint32_t>(data[1] << 8 | data[2]);
    emergency.errorRegister = data[3];
    std::memcpy(emergency.manufacturerData, data.data() + 4, sizeof emergency.manufacturerData);
    raise(EmergencyEvent, 0, emergency, data[0]);
}

void EventHub::onNodeEventMessage(std::span<const std::uint8_t> data) {
    flushPdos();
    if (data.empty()) return;
    raise(NodeEvent, 0, EmergencyInfo{}, data[0]);
}

void EventHub::onBridgeEvent(std::span<const std::uint8_t> data) {
    flushPdos();
    if (data.empty() || data[0] < 1 || data[0] > 3) return;
    raise(BridgeEvent, data[0], EmergencyInfo{}, 0);
}

// The callback is not told: its kinds are the bridge's, and the loss is the
// link's own. Polling hosts learn of it here.
void EventHub::onLinkLost() {
    flushPdos();
    queue(EventRecord{LinkLostEvent, 0, EmergencyInfo{}, 0, 0});
}

}  // namespace velk::services
