#include "object_dictionary.h"

#include <cstring>

namespace velk::sim {
namespace {

template <class T>
OdEntry number(T value, Access access = Access::readWrite) {
    OdEntry entry;
    entry.value.resize(sizeof(T));
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) entry.value[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    entry.access = access;
    return entry;
}

OdEntry text(const std::string &value, Access access) {
    OdEntry entry;
    entry.value.assign(value.begin(), value.end());
    entry.access = access;
    entry.fixedSize = false;
    return entry;
}

}  // namespace

ObjectDictionary ObjectDictionary::standard(std::uint8_t nodeId) {
    ObjectDictionary od;
    // Communication profile.
    od.set(0x1000, 0, number<std::uint32_t>(0x00000191, Access::readOnly));  // device type: generic I/O
    od.set(0x1001, 0, number<std::uint8_t>(0, Access::readOnly));            // error register
    od.set(0x1008, 0, text("VelkSim node " + std::to_string(nodeId), Access::readOnly));
    od.set(0x1009, 0, text("1.0", Access::readOnly));  // hardware version
    od.set(0x100A, 0, text("1.2", Access::readOnly));  // software version
    od.set(0x1017, 0, number<std::uint16_t>(1000));    // producer heartbeat time, ms
    od.set(0x1018, 0, number<std::uint8_t>(4, Access::readOnly));
    od.set(0x1018, 1, number<std::uint32_t>(0x000005A7, Access::readOnly));  // vendor id
    od.set(0x1018, 2, number<std::uint32_t>(0x00001001, Access::readOnly));  // product code
    od.set(0x1018, 3, number<std::uint32_t>(0x00010002, Access::readOnly));  // revision
    od.set(0x1018, 4, number<std::uint32_t>(0x10000000u + nodeId, Access::readOnly));  // serial number
    // Manufacturer area: one entry of each type.
    od.set(0x2000, 0, number<std::uint8_t>(0x12));
    od.set(0x2001, 0, number<std::uint16_t>(0x1234));
    od.set(0x2002, 0, number<std::uint32_t>(0x12345678));
    od.set(0x2003, 0, number<std::int32_t>(-42));
    od.set(0x2004, 0, number<std::uint64_t>(0x0123456789ABCDEFull));
    od.set(0x2005, 0, number<float>(1.5f));
    od.set(0x2006, 0, number<double>(-2.25));
    od.set(0x2007, 0, text("hello", Access::readWrite));
    od.set(0x2008, 0, number<std::uint8_t>(3, Access::readOnly));  // an array of three
    for (std::uint8_t sub = 1; sub <= 3; ++sub) od.set(0x2008, sub, number<std::uint16_t>(sub * 100u));
    od.set(0x2100, 0, number<std::uint32_t>(12345678, Access::readOnly));
    od.set(0x2101, 0, number<std::uint32_t>(0, Access::writeOnly));
    od.set(0x2F00, 0, text("", Access::readWrite));  // a domain of any size
    return od;
}

void ObjectDictionary::set(std::uint16_t index, std::uint8_t subindex, OdEntry entry) {
    entries_[{index, subindex}] = std::move(entry);
}

SdoAbort ObjectDictionary::find(std::uint16_t index, std::uint8_t subindex, const OdEntry **entry) const {
    auto found = entries_.find({index, subindex});
    if (found != entries_.end()) {
        *entry = &found->second;
        return abortNone;
    }
    auto object = entries_.lower_bound({index, 0});
    return object != entries_.end() && object->first.first == index ? abortNoSubindex : abortNoObject;
}

SdoAbort ObjectDictionary::read(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> *value) const {
    const OdEntry *entry = nullptr;
    if (SdoAbort why = find(index, subindex, &entry)) return why;
    if (entry->access == Access::writeOnly) return abortWriteOnly;
    *value = entry->value;
    return abortNone;
}

SdoAbort ObjectDictionary::checkWrite(std::uint16_t index, std::uint8_t subindex, std::size_t length) const {
    const OdEntry *entry = nullptr;
    if (SdoAbort why = find(index, subindex, &entry)) return why;
    if (entry->access == Access::readOnly) return abortReadOnly;
    if (entry->fixedSize && length != entry->value.size()) return abortLengthMismatch;
    if (length > maxEntrySize) return abortTooLong;
    return abortNone;
}

SdoAbort ObjectDictionary::write(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> value) {
    if (SdoAbort why = checkWrite(index, subindex, value.size())) return why;
    entries_[{index, subindex}].value = std::move(value);
    return abortNone;
}

}  // namespace velk::sim
