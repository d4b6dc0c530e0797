// SPDX-License-Identifier: MIT
#include "object_dictionary.h"

#include "canopen/data_type.h"
#include "node_sheets.h"
#include "node_pdos.h"

#include <compare>
#include <cstring>
#include <optional>

namespace velk::sim {
namespace {

// How many bytes a write must have; none for any number.
std::optional<std::size_t> writeSize(const OdEntry &entry) {
    if (entry.dataType != 0) {
        const canopen::DataTypeInfo *type = canopen::dataTypeInfo(entry.dataType);
        // A type canopen/ does not know, or one of size 0, takes any length, whatever fixedSize
        // says.
        return type && type->size != 0 ? std::optional(type->size) : std::nullopt;
    }
    return entry.fixedSize ? std::optional(entry.value.size()) : std::nullopt;
}

// How `a` orders against `b` as values of the type; unordered for types
// without an order (strings, domains) and values that are none of the type.
std::partial_ordering compareAsType(std::uint16_t dataType, const std::vector<std::uint8_t> &a,
                                    const std::vector<std::uint8_t> &b) {
    const auto type = static_cast<canopen::DataType>(dataType);
    const canopen::DataTypeInfo *info = canopen::dataTypeInfo(dataType);
    // Time values count as unordered too, so a limit on one refuses nothing.
    if (info == nullptr || info->kind == canopen::TypeKind::time) return std::partial_ordering::unordered;
    const auto x = canopen::numberOf(type, a), y = canopen::numberOf(type, b);
    return x && y ? canopen::compare(*x, *y) : std::partial_ordering::unordered;
}

// Limits are inclusive: with a highLimit of 100 on a number, 100 passes and 101 gives
// abortValueTooHigh. An unordered comparison is neither above nor below 0, so a value that cannot
// be ordered against its limit passes.
SdoAbort checkValue(const OdEntry &entry, const std::vector<std::uint8_t> &value) {
    if (entry.dataType == static_cast<std::uint16_t>(canopen::DataType::boolean) && value.size() == 1 && value[0] > 1)
        return abortInvalidValue;
    if (!entry.highLimit.empty() && compareAsType(entry.dataType, value, entry.highLimit) > 0) return abortValueTooHigh;
    if (!entry.lowLimit.empty() && compareAsType(entry.dataType, value, entry.lowLimit) < 0) return abortValueTooLow;
    return abortNone;
}

}  // namespace

ObjectDictionary ObjectDictionary::standard(std::uint8_t nodeId) {
    return dictionaryFromDataSheet(defaultNodeSheet(), nodeId);
}

// Replaces the entry whole, type and limits included, and checks nothing: access, length and
// limits bind write, not set.
void ObjectDictionary::set(std::uint16_t index, std::uint8_t subindex, OdEntry entry) {
    entries_[{index, subindex}] = std::move(entry);
}

const OdEntry *ObjectDictionary::entry(std::uint16_t index, std::uint8_t subindex) const {
    const OdEntry *found = nullptr;
    return find(index, subindex, &found) == abortNone ? found : nullptr;
}

// `*entry` is set only on abortNone.
SdoAbort ObjectDictionary::find(std::uint16_t index, std::uint8_t subindex, const OdEntry **entry) const {
    auto found = entries_.find({index, subindex});
    if (found != entries_.end()) {
        *entry = &found->second;
        return abortNone;
    }
    // Keys sort by index, then subindex, so the first key from {index, 0} on tells the two
    // refusals apart. With 0x1018/1 as the only entry, 0x1018/5 lands on it and gives
    // abortNoSubindex; 0x1019/0 reaches the end and gives abortNoObject.
    auto object = entries_.lower_bound({index, 0});
    return object != entries_.end() && object->first.first == index ? abortNoSubindex : abortNoObject;
}

SdoAbort ObjectDictionary::read(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> *value) const {
    const OdEntry *entry = nullptr;
    // abortNone is 0, so any other code counts as true and ends the call; `*value` is then left as
    // it was.
    if (SdoAbort why = find(index, subindex, &entry)) return why;
    if (entry->access == Access::writeOnly) return abortWriteOnly;
    *value = entry->value;
    return abortNone;
}

SdoAbort ObjectDictionary::checkWrite(std::uint16_t index, std::uint8_t subindex, std::size_t length) const {
    const OdEntry *entry = nullptr;
    if (SdoAbort why = find(index, subindex, &entry)) return why;
    if (entry->access == Access::readOnly || entry->access == Access::constant) return abortReadOnly;
    const auto size = writeSize(*entry);
    // The cap on all entries holds even where writeSize sets no length.
    if (length > maxEntrySize || (size && length > *size)) return abortTooLong;
    if (size && length < *size) return abortTooShort;
    return abortNone;
}

SdoAbort ObjectDictionary::write(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> value) {
    if (SdoAbort why = checkWrite(index, subindex, value.size())) return why;
    // checkWrite has found the entry, so operator[] cannot add an empty one here.
    OdEntry &entry = entries_[{index, subindex}];
    if (SdoAbort why = checkValue(entry, value)) return why;
    // Runs while the entry still holds its old value; the new one is stored only once every check
    // has passed.
    if (SdoAbort why = checkPdoParameterWrite(*this, index, subindex, value)) return why;
    entry.value = std::move(value);
    return abortNone;
}

}  // namespace velk::sim
