// SPDX-License-Identifier: MIT
#include "canopen/pdo_mapping.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "canopen/text.h"

namespace velk::canopen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes past the eighth are ignored and missing ones count as zero, so an empty vector gives 0 and
// {0x34, 0x12} gives 0x1234. Callers cast the result down to the width of the field they fill,
// which drops any higher bytes.
std::uint64_t littleEndian(const Bytes &bytes) {
    std::uint64_t value = 0;
    // The cast comes before the shift because a byte would otherwise be promoted to int, where a
    // shift by 32 or more is undefined.
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// The reverse of littleEndian, cut to `size` bytes: 0x1234 in 4 bytes is {0x34, 0x12, 0, 0}.
// Callers pass 4; a size above 8 would shift the 64-bit value by 64 or more, which is undefined.
Bytes bytesOf(std::uint64_t value, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

std::string pdoName(PdoDirection direction, int number) {
    return std::string(pdoDirectionName(direction)) + " " + std::to_string(number);
}

}  // namespace

const char *pdoDirectionName(PdoDirection direction) { return direction == PdoDirection::receive ? "RPDO" : "TPDO"; }

// PDO numbers count from 1 while the object indices count from the base, hence the - 1: RPDO 1
// sits on the base itself. The number is not checked here, so a caller has to keep it within
// 1..maxPdoNumber or the index lands in another block.
std::uint16_t communicationIndex(PdoDirection direction, int number) {
    const std::uint16_t base = direction == PdoDirection::receive ? rpdoCommunicationBase : tpdoCommunicationBase;
    return static_cast<std::uint16_t>(base + number - 1);
}

std::uint16_t mappingIndex(PdoDirection direction, int number) {
    const std::uint16_t base = direction == PdoDirection::receive ? rpdoMappingBase : tpdoMappingBase;
    return static_cast<std::uint16_t>(base + number - 1);
}

// The inverse of communicationIndex and mappingIndex together. The four parameter blocks follow
// one another without a hole, so one division finds the block and its remainder the PDO. Index
// 0x1A02 is 0x602 = 1538 past the start: block 1538 / 512 = 3, number 1538 % 512 + 1 = 3, so it is
// the mapping of TPDO 3.
std::optional<PdoParameter> pdoParameterOf(std::uint16_t index) {
    if (index < rpdoCommunicationBase || index >= tpdoMappingBase + maxPdoNumber) return std::nullopt;
    const int block = (index - rpdoCommunicationBase) / maxPdoNumber;  // 0x1400, 0x1600, 0x1800, 0x1A00
    const int number = (index - rpdoCommunicationBase) % maxPdoNumber + 1;
    // Blocks 0 and 1 belong to the receive PDOs, 2 and 3 to the transmit PDOs; the odd one of each
    // pair holds the mapping.
    return PdoParameter{block < 2 ? PdoDirection::receive : PdoDirection::transmit, number, block % 2 == 1};
}

std::string transmissionTypeText(std::uint8_t type) {
    if (type == 0) return "synchronous, acyclic";
    if (type == 1) return "synchronous, every SYNC";
    if (isCyclicSynchronous(type)) {
        // The last digit picks the ordinal ending, except that 11, 12 and 13 take "th" in each
        // hundred: 22 gives "22nd", 112 gives "112th".
        const char *suffix = type % 10 == 2 && type % 100 != 12   ? "nd"
                             : type % 10 == 3 && type % 100 != 13 ? "rd"
                             : type % 10 == 1 && type % 100 != 11 ? "st"
                                                                  : "th";
        return "synchronous, every " + std::to_string(type) + suffix + " SYNC";
    }
    if (type == 252) return "synchronous, on remote request only";
    if (type == 253) return "event-driven, on remote request only";
    if (type == 254) return "event-driven (manufacturer)";
    if (type == 255) return "event-driven (device profile)";
    return "reserved";
}

// The sum counts dummy entries too, as they take up room in the frame although they carry no
// value.
unsigned PdoMapping::bitLength() const {
    unsigned bits = 0;
    for (const auto &e : entries) bits += e.bitLength;
    return bits;
}

// Reads one PDO through `read`, which may stand for a data sheet or any other source of entries.
// The COB-ID decides whether the PDO exists at all; each other communication value that cannot be
// read keeps the default of its field. `problem` may be null and is written only when the mapping
// is wrong, while the PDO is still returned with what could be read.
std::optional<Pdo> readPdo(PdoDirection direction, int number, const EntryReader &read, std::string *problem) {
    const std::uint16_t comm = communicationIndex(direction, number);
    const auto cobId = read(comm, cobIdSub);
    if (!cobId) return std::nullopt;
    Pdo pdo;
    pdo.direction = direction;
    pdo.number = number;
    PdoCommunication &c = pdo.communication;
    c.cobId = static_cast<std::uint32_t>(littleEndian(*cobId));
    if (auto v = read(comm, 0)) c.highestSubIndex = static_cast<std::uint8_t>(littleEndian(*v));
    if (auto v = read(comm, transmissionTypeSub)) c.transmissionType = static_cast<std::uint8_t>(littleEndian(*v));
    if (auto v = read(comm, inhibitTimeSub)) c.inhibitTime = static_cast<std::uint16_t>(littleEndian(*v));
    if (auto v = read(comm, eventTimerSub)) c.eventTimer = static_cast<std::uint16_t>(littleEndian(*v));
    if (auto v = read(comm, syncStartSub)) c.syncStart = static_cast<std::uint8_t>(littleEndian(*v));

    const std::uint16_t map = mappingIndex(direction, number);
    const auto count = read(map, 0);
    // No count means no mapping is known, which differs from a count of 0: here `mapping` stays
    // unset, there it is set and empty.
    if (!count) return pdo;
    pdo.mapping.emplace();
    const auto n = static_cast<unsigned>(littleEndian(*count));
    // A count that is too high is reported but not fatal: the loop below still reads the first
    // maxMappedEntries entries.
    if (n > maxMappedEntries && problem)
        *problem = pdoName(direction, number) + " maps " + std::to_string(n) + " entries; at most 64 can be";
    // The upper limit also keeps the sub-index within the byte it is cast to.
    for (unsigned sub = 1; sub <= std::min<unsigned>(n, maxMappedEntries); ++sub) {
        const auto raw = read(map, static_cast<std::uint8_t>(sub));
        // Stops at the first gap, since the position of a later entry in the frame depends on the
        // lengths of those before it. This text replaces the one about too many entries if both
        // apply.
        if (!raw) {
            if (problem)
                *problem = pdoName(direction, number) + " maps " + std::to_string(n) + " entries but sub-index " +
                           std::to_string(sub) + " cannot be read";
            break;
        }
        pdo.mapping->entries.push_back(MappedEntry::fromRaw(static_cast<std::uint32_t>(littleEndian(*raw))));
    }
    return pdo;
}

// The reader keeps a reference to the sheet, not a copy, so the sheet must outlive it. The node id
// is held by value and handed to entryValue on each read. An entry the sheet lacks and an entry
// without a usable value look the same to the caller: both give no value.
EntryReader dataSheetReader(const DataSheet &sheet, std::uint8_t nodeId) {
    return [&sheet, nodeId](std::uint16_t index, std::uint8_t sub) -> std::optional<Bytes> {
        const Entry *entry = sheet.find(index, sub);
        Bytes bytes;
        if (entry == nullptr || !entryValue(*entry, nodeId, &bytes, nullptr)) return std::nullopt;
        return bytes;
    };
}

// Tries each PDO number in turn and collects those whose COB-ID can be read, receive PDOs first,
// each direction in rising order. One faulty PDO does not end the search: its problem is added to
// `problems`, if given, and the next number follows.
std::vector<Pdo> pdosOf(const EntryReader &read, const DataSheet *sheet, std::vector<std::string> *problems,
                        PdoDirections which) {
    std::vector<Pdo> pdos;
    for (auto direction : {PdoDirection::receive, PdoDirection::transmit}) {
        if (which == PdoDirections::transmitOnly && direction != PdoDirection::transmit) continue;
        for (int number = 1; number <= maxPdoNumber; ++number) {
            // With a sheet at hand, numbers it does not describe are skipped without a read.
            // Without one, each number costs at least one read, which adds up if `read` asks a
            // device.
            if (sheet && !sheet->findObject(communicationIndex(direction, number))) continue;
            std::string problem;
            // The PDO is kept even when a problem was noted for it, with the part of the mapping
            // read so far.
            if (auto pdo = readPdo(direction, number, read, &problem)) pdos.push_back(std::move(*pdo));
            if (!problem.empty() && problems) problems->push_back(problem);
        }
    }
    return pdos;
}

std::vector<Pdo> pdosOf(const DataSheet &sheet, std::uint8_t nodeId, std::vector<std::string> *problems) {
    return pdosOf(dataSheetReader(sheet, nodeId), &sheet, problems);
}

// Takes INDEX:SUB:BITS, with spaces allowed around the parts. On failure `entry` is left untouched
// and `error`, which may be null, explains the form, so mappedEntryOf can use it as a silent first
// try.
bool parseMappedEntry(std::string_view text, MappedEntry *entry, std::string *error) {
    const auto first = text.find(':');
    // Without a first colon there is nothing to search after, so the npos is carried on and caught
    // by the check below.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    unsigned long long index = 0, sub = 0, bits = 0;
    if (first == std::string_view::npos || second == std::string_view::npos ||
        !parseNumber(trim(text.substr(0, first)), 0xFFFF, &index) ||
        !parseNumber(trim(text.substr(first + 1, second - first - 1)), 0xFF, &sub) ||
        !parseNumber(trim(text.substr(second + 1)), 64, &bits) || bits == 0) {
        if (error)
            *error =
                "'" + std::string(text) + "' is not a mapping entry INDEX:SUB:BITS such as 0x6000:0:16 (1..64 bits)";
        return false;
    }
    *entry = {static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub), static_cast<std::uint8_t>(bits)};
    return true;
}

// Accepts three spellings, tried from the most to the least explicit: INDEX:SUB:BITS, INDEX:SUB
// and an entry name. The first is taken as written, without a look at the sheet; the other two
// take the length from the entry's data type.
bool mappedEntryOf(const DataSheet &sheet, std::string_view nameOrNumber, MappedEntry *entry, std::string *error) {
    if (parseMappedEntry(nameOrNumber, entry, nullptr)) return true;
    const Entry *found = nullptr;
    // "0x2001:0", the length taken from the data sheet.
    if (const auto colon = nameOrNumber.find(':'); colon != std::string_view::npos) {
        unsigned long long index = 0, sub = 0;
        // If either part is no number, the text is not an address, and it goes on to the search by
        // name, as a name may itself contain a colon.
        if (parseNumber(trim(nameOrNumber.substr(0, colon)), 0xFFFF, &index) &&
            parseNumber(trim(nameOrNumber.substr(colon + 1)), 0xFF, &sub)) {
            found = sheet.find(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub));
            // Two valid numbers are meant as an address, so a miss is an error here and not a
            // reason to try the text as a name.
            if (!found) {
                if (error) *error = sheet.fileName + " has no entry " + std::string(nameOrNumber);
                return false;
            }
        }
    }
    if (!found) {
        const NameMatch match = sheet.findByName(nameOrNumber);
        if (match.ambiguous) {
            if (error)
                *error = sheet.fileName + " has more than one entry named '" + std::string(nameOrNumber) +
                         "': name it as Object.Sub";
            return false;
        }
        if (!match.entry) {
            if (error) *error = sheet.fileName + " has no entry named '" + std::string(nameOrNumber) + "'";
            return false;
        }
        found = match.entry;
    }
    const DataTypeInfo &type = dataTypeInfo(found->basicType);
    // A PDO holds at most 8 bytes, so a type without a fixed size or with a larger one cannot be
    // mapped from its type alone.
    if (type.size == 0 || type.size > 8) {
        if (error) *error = qualifiedName(sheet, *found) + " is a " + type.name + ", which no PDO carries";
        return false;
    }
    // CiA 301 maps a BOOLEAN as one bit.
    const auto bits = found->basicType == DataType::boolean ? 1u : static_cast<unsigned>(type.size * 8);
    *entry = {found->index, found->subIndex, static_cast<std::uint8_t>(bits)};
    return true;
}

// Builds the downloads that remap one PDO, in the order they have to be sent: disable, count to 0,
// the entries, the count, enable. Both limits are checked before `writes` is cleared, so a failure
// leaves the caller's list as it was. `error` may be null, `writes` may not.
bool mappingWrites(PdoDirection direction, int number, std::uint32_t cobId, const std::vector<MappedEntry> &entries,
                   std::vector<SdoDownload> *writes, std::string *error) {
    const std::string name = pdoName(direction, number);
    if (entries.size() > maxMappedEntries) {
        if (error) *error = name + " can map at most 64 entries, not " + std::to_string(entries.size());
        return false;
    }
    PdoMapping mapping{entries};
    if (mapping.bitLength() > maxPdoBits) {
        if (error)
            *error = "the entries have " + std::to_string(mapping.bitLength()) + " bits; a PDO carries at most 64";
        return false;
    }
    const std::uint16_t comm = communicationIndex(direction, number), map = mappingIndex(direction, number);
    writes->clear();
    // The caller's COB-ID is kept and just the invalid bit is added, so the PDO is off while its
    // mapping changes.
    writes->push_back({comm, cobIdSub, bytesOf(cobId | cobIdInvalidBit, 4), "disable " + name});
    // CiA 301 has the count set to 0 before the entries are changed; the device takes the new
    // mapping into use when the real count is written after them.
    writes->push_back({map, 0, {0}, "clear the mapping"});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "entry %zu: 0x%04X:%u:%u", i + 1, entries[i].index, entries[i].subIndex,
                      entries[i].bitLength);
        // Entry i goes to sub-index i + 1, as sub-index 0 is the count. The limit of 64 entries
        // checked above keeps it within a byte.
        writes->push_back({map, static_cast<std::uint8_t>(i + 1), bytesOf(entries[i].raw(), 4), text});
    }
    writes->push_back({map, 0, {static_cast<std::uint8_t>(entries.size())}, "count"});
    // With no entries the PDO stays disabled. Otherwise the invalid bit is cleared even if the
    // caller's COB-ID carried it.
    if (!entries.empty()) writes->push_back({comm, cobIdSub, bytesOf(cobId & ~cobIdInvalidBit, 4), "enable " + name});
    return true;
}

// Turns the values of a data sheet into downloads for a node. Ordinary objects come first in the
// order of the sheet; PDO parameters are gathered per PDO and written afterwards, because their
// order matters and the sheet's order does not respect it. An entry whose value cannot be worked
// out is reported in `problems`, if given, and left out; the rest still goes ahead.
std::vector<SdoDownload> dcfWrites(const DataSheet &sheet, std::uint8_t nodeId, std::vector<std::string> *problems) {
    std::vector<SdoDownload> others;
    // Per PDO, by direction and number: its communication and mapping values.
    struct PdoValues {
        std::vector<SdoDownload> communication, mapping;
        std::optional<SdoDownload> cobId, count;
    };
    std::map<std::pair<PdoDirection, int>, PdoValues> pdos;
    for (const auto &[index, object] : sheet.objects) {
        // These objects describe data types and hold no values to download.
        if (object.objectType == ObjectCode::defType || object.objectType == ObjectCode::defStruct) continue;
        for (const auto &[sub, entry] : object.entries) {
            if (!isWritable(entry.access)) continue;
            SdoDownload write{entry.index, entry.subIndex, {}, qualifiedName(sheet, entry)};
            std::string error;
            if (!entryValue(entry, nodeId, &write.value, &error)) {
                if (problems) problems->push_back(write.step + ": " + error);
                continue;
            }
            const auto parameter = pdoParameterOf(index);
            if (!parameter) {
                others.push_back(std::move(write));
                continue;
            }
            // The first entry met for a PDO creates its record. The COB-ID and the count are held
            // apart from the other values because they have to come last in their groups.
            PdoValues &values = pdos[{parameter->direction, parameter->number}];
            if (!parameter->mapping && sub == cobIdSub)
                values.cobId = std::move(write);
            else if (parameter->mapping && sub == 0)
                values.count = std::move(write);
            else
                (parameter->mapping ? values.mapping : values.communication).push_back(std::move(write));
        }
    }
    std::vector<SdoDownload> writes = std::move(others);
    for (auto &[key, values] : pdos) {
        const auto [direction, number] = key;
        // Inhibit time and mapping are only taken while the PDO does not
        // exist, so it is disabled first and enabled last.
        if (values.cobId) {
            // A copy, since the original value is still needed for the last write of this PDO.
            SdoDownload disable = *values.cobId;
            disable.value = bytesOf(littleEndian(disable.value) | cobIdInvalidBit, 4);
            disable.step = "disable " + pdoName(direction, number);
            writes.push_back(std::move(disable));
        }
        for (auto &w : values.communication) writes.push_back(std::move(w));
        if (!values.mapping.empty() || values.count) {
            const std::uint16_t map = mappingIndex(direction, number);
            writes.push_back({map, 0, {0}, "clear the mapping of " + pdoName(direction, number)});
            for (auto &w : values.mapping) writes.push_back(std::move(w));
            if (values.count) writes.push_back(std::move(*values.count));
        }
        // Writes the sheet's own COB-ID. If that has the invalid bit set, the PDO stays disabled,
        // as the sheet wants it.
        if (values.cobId) writes.push_back(std::move(*values.cobId));
    }
    return writes;
}

// Copies `length` bits from bit `offset` on into `out`, starting at its bit 0. Bits count from the
// least significant bit of byte 0 upwards, as CANopen packs a PDO. From {0x34, 0x12}, offset 4 and
// length 8 give {0x23}: the high half of the first byte, then the low half of the second. If the
// range runs past the data, it returns false and leaves `out` alone.
bool extractBits(std::span<const std::uint8_t> data, unsigned offset, unsigned length, std::vector<std::uint8_t> *out) {
    if (offset + length > data.size() * 8) return false;
    // Rounds up to whole bytes and zeroes them, as the loop only sets bits: 12 bits take 2 bytes,
    // and the top 4 bits of the second stay 0.
    out->assign((length + 7) / 8, 0);
    for (unsigned i = 0; i < length; ++i) {
        const unsigned from = offset + i;
        if (data[from / 8] >> (from % 8) & 1u) (*out)[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return true;
}

// The counterpart of extractBits. Bits outside the range keep their value: writing 0x05 with
// offset 4 and length 4 into {0xFF} gives {0x5F}.
void insertBits(std::vector<std::uint8_t> *frame, unsigned offset, unsigned length,
                std::span<const std::uint8_t> value) {
    // Only ever grows the frame, with zero bytes, so entries can be inserted one after another
    // into a vector that starts empty.
    if (frame->size() * 8 < offset + length) frame->resize((offset + length + 7) / 8, 0);
    for (unsigned i = 0; i < length; ++i) {
        const unsigned to = offset + i;
        // A value shorter than `length` is filled up with zero bits; there is no sign extension
        // here.
        const bool bit = i / 8 < value.size() && (value[i / 8] >> (i % 8) & 1u);
        auto &byte = (*frame)[to / 8];
        // Clears as well as sets, so that an old value in the same place does not shine through.
        byte = static_cast<std::uint8_t>(bit ? byte | 1u << (to % 8) : byte & ~(1u << (to % 8)));
    }
}

std::string qualifiedName(const DataSheet &sheet, const Entry &entry) {
    const Object *object = sheet.findObject(entry.index);
    // Only the sub-indices of an ARRAY, a RECORD or a DEFSTRUCT are named
    // after their object, as findByName finds them.
    const auto type = object ? object->objectType : ObjectCode::var;
    // An unknown object was treated as a plain variable above and leaves here, so `object` is not
    // null on the next line.
    if (type != ObjectCode::array && type != ObjectCode::record && type != ObjectCode::defStruct) return entry.name;
    return object->name + "." + entry.name;
}

// Splits the data of one PDO into its mapped entries, each with its bytes and a text. `sheet` may
// be null; an entry it does not describe is shown as hex, without a name. Data longer than the
// mapping is accepted and the excess ignored; data that is too short fails before `decoded` is
// touched.
bool decodePdo(const PdoMapping &mapping, std::span<const std::uint8_t> data, const DataSheet *sheet,
               std::vector<DecodedEntry> *decoded, std::string *error) {
    if (mapping.bitLength() > data.size() * 8) {
        if (error)
            *error = "the PDO has " + std::to_string(data.size()) + " bytes but its mapping " +
                     std::to_string(mapping.bitLength()) + " bits";
        return false;
    }
    decoded->clear();
    unsigned offset = 0;
    for (const MappedEntry &e : mapping.entries) {
        // The offset moves on before the dummy check, so a dummy entry is left out of the result
        // but still shifts the entries after it.
        const unsigned at = offset;
        offset += e.bitLength;
        if (e.isDummy()) continue;
        DecodedEntry d;
        d.entry = e;
        // The result needs no check: the length test above covers the sum of all entries, hence
        // each single one.
        extractBits(data, at, e.bitLength, &d.bytes);
        const Entry *described = sheet ? sheet->find(e.index, e.subIndex) : nullptr;
        if (described) {
            d.name = qualifiedName(*sheet, *described);
            d.type = described->basicType;
            const DataTypeInfo &info = dataTypeInfo(described->basicType);
            if (info.size != 0 && d.bytes.size() <= info.size) {
                // Fewer bits than the type has: the rest is zero, or for a
                // signed type copies of the sign bit.
                const bool negative = info.kind == TypeKind::signedInteger && e.bitLength > 0 &&
                                      (d.bytes.back() >> ((e.bitLength - 1) % 8) & 1u);
                // Fills the unused high bits of the last byte. A 12-bit entry 0xF38 of a 16-bit
                // signed type arrives as {0x38, 0x0F}; its sign bit is bit 3 of 0x0F, so 0xF0 is
                // added and the bytes become {0x38, 0xFF}, which is -200.
                if (negative && e.bitLength % 8 != 0)
                    d.bytes.back() |= static_cast<std::uint8_t>(0xFFu << (e.bitLength % 8));
                // Whole bytes still missing up to the type's size follow the sign too, so
                // formatValue gets a value of full width.
                d.bytes.resize(info.size, negative ? 0xFF : 0x00);
            }
            d.text = formatValue(described->basicType, d.bytes);
        } else {
            d.text = hexText(d.bytes);
        }
        decoded->push_back(std::move(d));
    }
    return true;
}

}  // namespace velk::canopen
