// SPDX-License-Identifier: MIT
#include "node_pdos.h"

namespace velk::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using canopen::MappedEntry;
using canopen::PdoDirection;

// Checks writes to PDO parameters against an object dictionary, and moves values between that
// dictionary and the bytes of a PDO. Stored parameter values are read as little-endian integers
// and decoded into mapped entries, which the write check tests one by one and then as a total.
// Building a TPDO and applying an RPDO both walk a decoded mapping in order with a running bit
// offset, so the order of entries fixes where each value lies in the frame.
std::uint32_t u32Of(const Bytes &bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

// An absent entry and a stored 0 look the same here; a caller that must tell them apart asks the
// dictionary itself.
std::uint32_t valueAt(const ObjectDictionary &od, std::uint16_t index, std::uint8_t sub) {
    const OdEntry *entry = od.entry(index, sub);
    return entry ? u32Of(entry->value) : 0;
}

// The bits a value of the type is mapped with; 0 for a type no PDO carries.
unsigned mappedBits(std::uint16_t dataType) {
    const canopen::DataTypeInfo *info = canopen::dataTypeInfo(dataType);
    if (info == nullptr || info->size == 0 || info->size > 8) return 0;
    return dataType == static_cast<std::uint16_t>(canopen::DataType::boolean) ? 1
                                                                              : static_cast<unsigned>(info->size * 8);
}

SdoAbort checkMappable(const ObjectDictionary &od, PdoDirection direction, MappedEntry e) {
    if (e.isDummy()) {
        // A dummy entry carries a data type in its index, so its length is looked up from that.
        // Testing for 0 keeps a type no PDO carries from matching a length of 0.
        const unsigned bits = e.subIndex == 0 ? mappedBits(e.index) : 0;
        return bits != 0 && e.bitLength == bits ? abortNone : abortCannotMap;
    }
    const OdEntry *entry = od.entry(e.index, e.subIndex);
    if (entry == nullptr) return abortNoObject;
    const bool readable = entry->access != Access::writeOnly;
    const bool writable = entry->access != Access::readOnly && entry->access != Access::constant;
    // A TPDO sends the value, so it must be readable; an RPDO stores it, so it must be writable.
    if (!entry->pdoMapping || !(direction == PdoDirection::transmit ? readable : writable)) return abortCannotMap;
    return e.bitLength == mappedBits(entry->dataType) ? abortNone : abortCannotMap;
}

SdoAbort checkCount(const ObjectDictionary &od, PdoDirection direction, std::uint16_t map, unsigned count) {
    // More entries than the node has room for, before what they hold.
    if (count > 0 && od.entry(map, static_cast<std::uint8_t>(count)) == nullptr) return abortPdoTooLong;
    unsigned bits = 0;
    for (unsigned sub = 1; sub <= count; ++sub) {
        const auto e = MappedEntry::fromRaw(valueAt(od, map, static_cast<std::uint8_t>(sub)));
        if (SdoAbort why = checkMappable(od, direction, e)) return why;
        bits += e.bitLength;
    }
    // Tested after the loop, so an unmappable entry is reported before an excess length. Nine
    // 8-bit entries make 72 bits and are refused.
    return bits > canopen::maxPdoBits ? abortPdoTooLong : abortNone;
}

}  // namespace

SdoAbort checkPdoParameterWrite(const ObjectDictionary &od, std::uint16_t index, std::uint8_t subindex,
                                const Bytes &value) {
    const auto parameter = canopen::pdoParameterOf(index);
    if (!parameter) return abortNone;
    const std::uint16_t comm = canopen::communicationIndex(parameter->direction, parameter->number);
    const std::uint32_t cobId = valueAt(od, comm, canopen::cobIdSub);
    // Presence is tested separately because valueAt gives 0 for a missing COB-ID, and 0 has no
    // invalid bit set.
    const bool exists = od.entry(comm, canopen::cobIdSub) != nullptr && canopen::cobIdValid(cobId);
    if (!parameter->mapping) {
        if (subindex == canopen::cobIdSub) {
            const std::uint32_t next = u32Of(value);
            const std::uint32_t identity = ~(canopen::cobIdInvalidBit | canopen::cobIdNoRtrBit);
            // The flag bits are masked out, so a live PDO can still be disabled: 0x181 to
            // 0x80000181 passes, 0x181 to 0x182 does not.
            if (exists && canopen::cobIdValid(next) && (next & identity) != (cobId & identity))
                return abortInvalidValue;
        }
        if (subindex == canopen::transmissionTypeSub && !value.empty() && value[0] >= 241 && value[0] <= 251)
            return abortInvalidValue;
        return abortNone;
    }
    // Remapping therefore has an order: disable the PDO through its COB-ID, set the count to 0,
    // write the entries, write the count, enable it again.
    if (exists) return abortUnsupportedAccess;
    if (subindex == 0) return value.empty() ? abortNone : checkCount(od, parameter->direction, index, value[0]);
    if (valueAt(od, index, 0) != 0) return abortUnsupportedAccess;
    const std::uint32_t raw = u32Of(value);
    return raw == 0 ? abortNone : checkMappable(od, parameter->direction, MappedEntry::fromRaw(raw));
}

canopen::EntryReader dictionaryReader(const ObjectDictionary &od) {
    // Holds a reference, so the dictionary must outlive the reader; each call sees the values of
    // that moment.
    return [&od](std::uint16_t index, std::uint8_t sub) -> std::optional<Bytes> {
        const OdEntry *entry = od.entry(index, sub);
        if (entry == nullptr) return std::nullopt;
        return entry->value;
    };
}

std::vector<int> pdoNumbers(const ObjectDictionary &od, PdoDirection direction) {
    std::vector<int> numbers;
    for (int n = 1; n <= canopen::maxPdoNumber; ++n)
        if (od.entry(canopen::communicationIndex(direction, n), canopen::cobIdSub)) numbers.push_back(n);
    return numbers;
}

std::optional<Bytes> tpdoData(const ObjectDictionary &od, const canopen::Pdo &pdo) {
    if (!canopen::cobIdValid(pdo.communication.cobId) || !pdo.mapping || pdo.mapping->entries.empty())
        return std::nullopt;
    Bytes data;
    unsigned offset = 0;
    for (const MappedEntry &e : pdo.mapping->entries) {
        // A gap sends zeros.
        const OdEntry *entry = e.isDummy() ? nullptr : od.entry(e.index, e.subIndex);
        canopen::insertBits(&data, offset, e.bitLength,
                            entry ? std::span<const std::uint8_t>(entry->value) : std::span<const std::uint8_t>());
        offset += e.bitLength;
    }
    return data;
}

bool applyRpdo(ObjectDictionary &od, const canopen::Pdo &pdo, std::span<const std::uint8_t> data) {
    // Checked before the loop, so a short frame changes nothing. 20 mapped bits need 3 bytes;
    // surplus bytes are ignored.
    if (!canopen::cobIdValid(pdo.communication.cobId) || !pdo.mapping || pdo.mapping->bitLength() > data.size() * 8)
        return false;
    unsigned offset = 0;
    for (const MappedEntry &e : pdo.mapping->entries) {
        const unsigned at = offset;
        // Advanced before the skip below, so a dummy or absent entry still uses up its bits.
        offset += e.bitLength;
        const OdEntry *entry = e.isDummy() ? nullptr : od.entry(e.index, e.subIndex);
        if (entry == nullptr) continue;
        OdEntry changed = *entry;
        canopen::extractBits(data, at, e.bitLength, &changed.value);
        // Keeps the stored length, whatever length the extracted bits came to.
        changed.value.resize(entry->value.size(), 0);
        od.set(e.index, e.subIndex, std::move(changed));
    }
    return true;
}

}  // namespace velk::sim
