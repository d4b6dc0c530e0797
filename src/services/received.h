// What the bridge sends unasked: received PDOs kept in a ring for the host to
// fetch, and events handed to the host's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "link/async_handler.h"
#include "link/result.h"
#include "velkcanopen.h"

namespace velk::services {

inline constexpr std::int32_t defaultPdoCapacity = 1000;

// Lock rule: `lock_` guards the records, the three counters, the capacity
// and the PdoCallback slot. It is held for the copy of one record and never
// while a callback runs or while anything else is waited for.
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

    // Receive thread: stores `n` records under one hold of the lock. False
    // when there is no ring (nothing stored). Otherwise `count[i]` and
    // `overflow[i]` are as the store of record i left them, and `callback`
    // is the one to call for each once the lock is gone.
    bool store(const PdoRecord *records, std::size_t n, std::int32_t *count, std::int32_t *overflow,
               PdoCallback *callback);

    Result fetch(PdoRecord *out);
    Result resize(std::int32_t size);
    // Ignored while there is no ring.
    void setCallback(PdoCallback callback);

    bool exists() const;
    std::int32_t capacity() const;

private:
    mutable std::mutex lock_;
    PdoRecord *records_ = nullptr;
    std::int32_t capacity_ = defaultPdoCapacity;
    std::int32_t writeIndex_ = 0;
    std::int32_t count_ = 0;
    bool overflow_ = false;
    PdoCallback callback_ = nullptr;
};

// Takes the bridge's unasked messages off the receive thread. Messages too
// short for the fields they must carry, and PDOs longer than 8 bytes, are
// dropped: nothing stored, no callback.
class EventHub final : public AsyncHandler {
public:
    PdoRing &ring() { return ring_; }

    void setCallbacks(PdoCallback pdoCallback, EventCallback eventCallback);

    void createPdoRing() override { ring_.create(); }
    void releasePdoRing() override { ring_.release(); }
    void onPdoMessage(std::span<const std::uint8_t> data) override;
    void onEmergencyMessage(std::span<const std::uint8_t> data) override;
    void onNodeEventMessage(std::span<const std::uint8_t> data) override;
    void onBridgeEvent(std::span<const std::uint8_t> data) override;
    void onReceiveDone() override { flushPdos(); }

private:
    // PDOs of one receive are stored together; events and the end of the
    // receive store what is pending first, so the order stays the order of
    // arrival.
    void flushPdos();
    static constexpr std::size_t batch = 64;
    PdoRecord pending_[batch];
    std::size_t pendingCount_ = 0;

    PdoRing ring_;
    // One pointer-sized value: an event calls either the old or the new one.
    std::atomic<EventCallback> eventCallback_{nullptr};
};

}  // namespace velk::services
