#include "services/received.h"

#include "platform/faults.h"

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

}  // namespace

void PdoRing::create() {
    release();
    std::lock_guard<std::mutex> hold(lock_);
    PdoRecord *records = allocateRecords(capacity_);
    if (records == nullptr) return;
    records_ = records;
    writeIndex_ = 0;
    count_ = 0;
    overflow_ = false;
}

void PdoRing::release() {
    std::lock_guard<std::mutex> hold(lock_);
    std::free(records_);
    records_ = nullptr;
    writeIndex_ = 0;
    count_ = 0;
    overflow_ = false;
}

bool PdoRing::store(const PdoRecord *records, std::size_t n, std::int32_t *count, std::int32_t *overflow,
                    PdoCallback *callback) {
    std::lock_guard<std::mutex> hold(lock_);
    if (records_ == nullptr) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const PdoRecord &record = records[i];
        PdoRecord &slot = records_[writeIndex_];
        slot.cobId = record.cobId;
        slot.remote = record.remote;
        slot.length = record.length;
        // The slot's other data bytes keep what they held.
        std::memcpy(slot.data, record.data, static_cast<std::size_t>(record.length));
        if (++writeIndex_ == capacity_) writeIndex_ = 0;
        if (++count_ > capacity_) {
            count_ = capacity_;
            overflow_ = true;
        }
        count[i] = count_;
        overflow[i] = overflow_ ? 1 : 0;
    }
    *callback = callback_;
    return true;
}

Result PdoRing::fetch(PdoRecord *out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (records_ == nullptr || count_ == 0) return Result::noPdo;
    const PdoRecord &oldest = records_[(writeIndex_ - count_ + capacity_) % capacity_];
    out->cobId = oldest.cobId;
    out->remote = oldest.remote;
    out->length = oldest.length;
    std::memcpy(out->data, oldest.data, static_cast<std::size_t>(oldest.length));
    --count_;
    overflow_ = false;
    return Result::ok;
}

Result PdoRing::resize(std::int32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (records_ == nullptr || size < 1) return Result::failed;
    PdoRecord *records = allocateRecords(size);
    if (records == nullptr) return Result::failed;
    std::free(records_);
    records_ = records;
    capacity_ = size;
    writeIndex_ = 0;
    count_ = 0;
    overflow_ = false;
    return Result::ok;
}

void PdoRing::setCallback(PdoCallback callback) {
    std::lock_guard<std::mutex> hold(lock_);
    if (records_ != nullptr) callback_ = callback;
}

bool PdoRing::exists() const {
    std::lock_guard<std::mutex> hold(lock_);
    return records_ != nullptr;
}

std::int32_t PdoRing::capacity() const {
    std::lock_guard<std::mutex> hold(lock_);
    return capacity_;
}

void EventHub::setCallbacks(PdoCallback pdoCallback, EventCallback eventCallback) {
    ring_.setCallback(pdoCallback);
    eventCallback_.store(eventCallback);
}

void EventHub::onPdoMessage(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return;
    const std::size_t length = data[3];
    if (length > 8 || data.size() < 4 + length) return;
    PdoRecord &record = pending_[pendingCount_++];
    record.cobId = data[0] << 8 | data[1];
    record.remote = data[2] & 0x01;
    record.length = static_cast<std::int32_t>(length);
    std::memcpy(record.data, data.data() + 4, length);
    if (pendingCount_ == batch) flushPdos();
}

void EventHub::flushPdos() {
    if (pendingCount_ == 0) return;
    const std::size_t n = pendingCount_;
    pendingCount_ = 0;
    std::int32_t count[batch], overflow[batch];
    PdoCallback callback = nullptr;
    if (!ring_.store(pending_, n, count, overflow, &callback) || callback == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) callback(count[i], overflow[i]);
}

void EventHub::onEmergencyMessage(std::span<const std::uint8_t> data) {
    flushPdos();
    if (data.size() < 9) return;
    const EventCallback callback = eventCallback_.load();
    if (callback == nullptr) return;
    EmergencyInfo emergency{};
    emergency.errorCode = static_cast<std::uint32_t>(data[1] << 8 | data[2]);
    emergency.errorRegister = data[3];
    std::memcpy(emergency.manufacturerData, data.data() + 4, sizeof emergency.manufacturerData);
    callback(EmergencyEvent, 0, emergency, data[0]);
}

void EventHub::onNodeEventMessage(std::span<const std::uint8_t> data) {
    flushPdos();
    if (data.empty()) return;
    const EventCallback callback = eventCallback_.load();
    if (callback != nullptr) callback(NodeEvent, 0, EmergencyInfo{}, data[0]);
}

void EventHub::onBridgeEvent(std::span<const std::uint8_t> data) {
    flushPdos();
    if (data.empty() || data[0] < 1 || data[0] > 3) return;
    const EventCallback callback = eventCallback_.load();
    if (callback != nullptr) callback(BridgeEvent, data[0], EmergencyInfo{}, 0);
}

}  // namespace velk::services
