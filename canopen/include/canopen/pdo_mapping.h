// SPDX-License-Identifier: MIT
// Process data objects as CiA 301 lays out their parameters in the object
// dictionary, without any I/O: the communication parameters (how and when a
// PDO goes on the bus), the mapping parameters (which entries its bytes
// carry), the SDO writes that change a mapping, the order in which a DCF's
// values are safe to write, and the decoding of a PDO's bytes into its
// entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canopen/data_type.h"
#include "canopen/eds.h"

namespace velk::canopen {

enum class PdoDirection : std::uint8_t { receive, transmit };

// "RPDO", "TPDO".
const char *pdoDirectionName(PdoDirection direction);

// 512 PDOs of each direction, numbered 1..512 as people count them.
inline constexpr int maxPdoNumber = 512;
inline constexpr std::uint16_t rpdoCommunicationBase = 0x1400, rpdoMappingBase = 0x1600;
inline constexpr std::uint16_t tpdoCommunicationBase = 0x1800, tpdoMappingBase = 0x1A00;

std::uint16_t communicationIndex(PdoDirection direction, int number);
std::uint16_t mappingIndex(PdoDirection direction, int number);

// What an index in 0x1400..0x1BFF is; nullopt for any other index.
struct PdoParameter {
    PdoDirection direction;
    int number;
    bool mapping;  // else the communication parameter
};
std::optional<PdoParameter> pdoParameterOf(std::uint16_t index);

// The communication parameter's sub-indices. Sub-index 4 is reserved (a
// compatibility entry) and carries nothing.
inline constexpr std::uint8_t cobIdSub = 1, transmissionTypeSub = 2, inhibitTimeSub = 3, eventTimerSub = 5,
                              syncStartSub = 6;

// The COB-ID entry: the CAN identifier and three flags above it.
inline constexpr std::uint32_t cobIdInvalidBit = 1u << 31;   // set: the PDO does not exist
inline constexpr std::uint32_t cobIdNoRtrBit = 1u << 30;     // set: no remote request answered
inline constexpr std::uint32_t cobIdExtendedBit = 1u << 29;  // set: a 29-bit identifier
inline constexpr bool cobIdValid(std::uint32_t cobId) { return (cobId & cobIdInvalidBit) == 0; }
inline constexpr std::uint32_t canIdOf(std::uint32_t cobId) {
    return cobId & ((cobId & cobIdExtendedBit) ? 0x1FFFFFFFu : 0x7FFu);
}

// Transmission types: 0 synchronous after an event, 1..240 every n-th SYNC,
// 241..251 reserved, 252 synchronous on remote request only, 253 event-driven
// on remote request only, 254 and 255 event-driven.
inline constexpr bool isCyclicSynchronous(std::uint8_t type) { return type >= 1 && type <= 240; }
inline constexpr bool isEventDriven(std::uint8_t type) { return type >= 254; }
// "synchronous every 4th SYNC", "event-driven (device profile)", …
std::string transmissionTypeText(std::uint8_t type);

struct PdoCommunication {
    std::uint8_t highestSubIndex = 0;
    std::uint32_t cobId = cobIdInvalidBit;
    std::uint8_t transmissionType = 0xFF;
    std::optional<std::uint16_t> inhibitTime;  // in 100 µs
    std::optional<std::uint16_t> eventTimer;   // in ms; 0 is none
    std::optional<std::uint8_t> syncStart;
};

// One mapping entry as sub-indices 1..64 hold it: 0xIIIISSLL.
struct MappedEntry {
    std::uint16_t index = 0;
    std::uint8_t subIndex = 0;
    std::uint8_t bitLength = 0;

    static MappedEntry fromRaw(std::uint32_t raw) {
        return {static_cast<std::uint16_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 8),
                static_cast<std::uint8_t>(raw)};
    }
    std::uint32_t raw() const { return static_cast<std::uint32_t>(index) << 16 | subIndex << 8 | bitLength; }
    // A gap: the static data type objects 0x0001..0x001F stand for bits a
    // receiver skips.
    bool isDummy() const { return index >= 0x0001 && index <= 0x001F; }
    bool operator==(const MappedEntry &) const = default;
};

// A CAN frame carries eight bytes; a PDO maps at most 64 entries.
inline constexpr unsigned maxPdoBits = 64;
inline constexpr std::uint8_t maxMappedEntries = 64;

struct PdoMapping {
    std::vector<MappedEntry> entries;  // the first `count` sub-indices
    unsigned bitLength() const;
};

struct Pdo {
    PdoDirection direction = PdoDirection::transmit;
    int number = 1;
    PdoCommunication communication;
    std::optional<PdoMapping> mapping;  // none when the device has no mapping parameter for it
};

// Where a PDO's parameters are read from: the bytes of (index, sub-index),
// or nullopt where the entry is not there (or, for an SDO read, aborted).
using EntryReader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint16_t, std::uint8_t)>;

// The PDO's parameters as `read` gives them; nullopt when it has no
// communication parameter (no COB-ID). A mapping count above 64, or a count
// naming a sub-index that cannot be read, is reported in `problem` and the
// mapping holds what could be read.
std::optional<Pdo> readPdo(PdoDirection direction, int number, const EntryReader &read, std::string *problem);

// Reads entries of the data sheet as node `nodeId` holds them ($NODEID
// resolved; ParameterValue over DefaultValue).
EntryReader dataSheetReader(const DataSheet &sheet, std::uint8_t nodeId);

// Which PDOs pdosOf reads.
enum class PdoDirections { both, transmitOnly };

// Every PDO `read` gives, receive PDOs first, by number: those the data
// sheet describes, or without one any of the 512 of each direction that
// answers. What could not be read whole goes to `problems` (may be null).
std::vector<Pdo> pdosOf(const EntryReader &read, const DataSheet *sheet, std::vector<std::string> *problems,
                        PdoDirections which = PdoDirections::both);
// Every PDO the data sheet describes, as node `nodeId` holds it by the sheet.
std::vector<Pdo> pdosOf(const DataSheet &sheet, std::uint8_t nodeId, std::vector<std::string> *problems);

// One SDO download and the step of its sequence it is.
struct SdoDownload {
    std::uint16_t index = 0;
    std::uint8_t subIndex = 0;
    std::vector<std::uint8_t> value;
    std::string step;  // "disable TPDO 1", "Setting U16", …
};

// "0x6000:0:16" as a mapping entry; false with `error` in words.
bool parseMappedEntry(std::string_view text, MappedEntry *entry, std::string *error);
// The entry for the data sheet's entry of that name (or "0xIIII:SS" /
// "0xIIII:SS:LL" as parseMappedEntry reads it), its length that of its type;
// false with `error` for a name the sheet lacks, or an entry of no fixed
// size.
bool mappedEntryOf(const DataSheet &sheet, std::string_view nameOrNumber, MappedEntry *entry, std::string *error);

// The writes that give PDO `number` the new mapping, in the order CiA 301
// requires: the COB-ID with its invalid bit set, mapping sub-index 0 to 0,
// the entries, the count, and, when the mapping has entries, the COB-ID
// valid again. `cobId` is the PDO's COB-ID now. False with `error` when the
// entries are more than 64 or more than 64 bits.
bool mappingWrites(PdoDirection direction, int number, std::uint32_t cobId, const std::vector<MappedEntry> &entries,
                   std::vector<SdoDownload> *writes, std::string *error);

// A DCF's values for node `nodeId` (ParameterValue, else DefaultValue) of
// its writable entries, in an order a device takes them: everything but the
// PDO parameters in index order, then each PDO's parameters as the mapping
// procedure has them: the COB-ID with its invalid bit set, the other
// communication parameters, mapping sub-index 0 to 0, the entries, the
// count, and last the COB-ID as the DCF gives it. A value that does not read
// as its type is left out and said in `problems`.
std::vector<SdoDownload> dcfWrites(const DataSheet &sheet, std::uint8_t nodeId, std::vector<std::string> *problems);

// Bits `offset`..`offset + length - 1` of `data`, packed as CiA 301 packs
// a PDO (little-endian: bit 0 is the lowest bit of byte 0), into
// `(length + 7) / 8` bytes; false when `data` is too short.
bool extractBits(std::span<const std::uint8_t> data, unsigned offset, unsigned length, std::vector<std::uint8_t> *out);
// The low `length` bits of `value` into `frame` at `offset`; `frame` grows
// to hold them.
void insertBits(std::vector<std::uint8_t> *frame, unsigned offset, unsigned length,
                std::span<const std::uint8_t> value);

// A PDO's bytes as the values of its mapped entries.
struct DecodedEntry {
    MappedEntry entry;
    std::string name;                 // the data sheet's, "Object.Sub" for a sub-index; empty without one
    std::optional<DataType> type;     // the data sheet's; none without one
    std::vector<std::uint8_t> bytes;  // as the node holds the value; a signed one shorter than its type sign-extended
    std::string text;                 // the value as formatValue writes it; hex bytes without a type
};
// Dummy entries are skipped. False with `error` when `data` is shorter than
// the mapping.
bool decodePdo(const PdoMapping &mapping, std::span<const std::uint8_t> data, const DataSheet *sheet,
               std::vector<DecodedEntry> *decoded, std::string *error);

// How the data sheet names an entry: "Object.Sub" for a sub-index of an
// ARRAY or RECORD, the entry's own name otherwise.
std::string qualifiedName(const DataSheet &sheet, const Entry &entry);

}  // namespace velk::canopen
