// SPDX-License-Identifier: MIT
// A simulated node's object dictionary: the communication-profile entries a
// real CANopen device has and a manufacturer area to try every kind of
// transfer on. Values are kept as CANopen carries them (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "canopen/abort_code.h"

namespace velk::sim {

// The SDO abort codes the simulated nodes give, by the numbers of canopen/'s
// table.
constexpr std::uint32_t abortCodeOf(canopen::AbortCode code) { return static_cast<std::uint32_t>(code); }
enum SdoAbort : std::uint32_t {
    abortNone = 0,
    abortSdoTimeout = abortCodeOf(canopen::AbortCode::protocolTimedOut),
    abortInvalidSequence = abortCodeOf(canopen::AbortCode::invalidSequenceNumber),
    abortWriteOnly = abortCodeOf(canopen::AbortCode::readWriteOnly),
    abortReadOnly = abortCodeOf(canopen::AbortCode::writeReadOnly),
    abortNoObject = abortCodeOf(canopen::AbortCode::objectDoesNotExist),
    abortLengthMismatch = abortCodeOf(canopen::AbortCode::lengthMismatch),
    abortTooLong = abortCodeOf(canopen::AbortCode::lengthTooHigh),
    abortTooShort = abortCodeOf(canopen::AbortCode::lengthTooLow),
    abortNoSubindex = abortCodeOf(canopen::AbortCode::subIndexDoesNotExist),
    abortInvalidValue = abortCodeOf(canopen::AbortCode::invalidValue),
    abortValueTooHigh = abortCodeOf(canopen::AbortCode::valueTooHigh),
    abortValueTooLow = abortCodeOf(canopen::AbortCode::valueTooLow),
    abortGeneral = abortCodeOf(canopen::AbortCode::generalError),
    abortUnsupportedAccess = abortCodeOf(canopen::AbortCode::unsupportedAccess),
    abortCannotMap = abortCodeOf(canopen::AbortCode::cannotBeMapped),
    abortPdoTooLong = abortCodeOf(canopen::AbortCode::pdoLengthExceeded),
};

// The access types a data sheet names: ro, wo, rw, rwr, rww and const. rwr
// and rww are read-write entries that PDOs map for reading or for writing.
enum class Access { readWrite, readOnly, writeOnly, readWriteRead, readWriteWrite, constant };

struct OdEntry {
    std::vector<std::uint8_t> value;
    Access access = Access::readWrite;
    // Without a data type: whether a write must be as long as the value is.
    bool fixedSize = true;
    // A DataType number; its size, not fixedSize, says how long a write
    // must be. 0 for an entry made without one.
    std::uint16_t dataType = 0;
    // Values of the type, as `value` holds one; empty for no limit. A data
    // sheet's LowLimit and HighLimit go here once the sheet reader reads them.
    std::vector<std::uint8_t> lowLimit{}, highLimit{};
    // Whether a PDO may map it (the data sheet's PDOMapping).
    bool pdoMapping = false;
};

// One SDO download a node took (abort abortNone) or refused, as the SDO
// server logs them. Only the start of what was sent is kept: a log of
// thousands of large domains would otherwise hold gigabytes.
struct SdoWriteRecord {
    static constexpr std::size_t maxHead = 64;
    std::uint8_t node = 0;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::vector<std::uint8_t> head;  // the first maxHead bytes of what was sent, as far as it came
    std::size_t size = 0;            // how many bytes came, all of them
    std::uint32_t abort = 0;
};

// Any size up to this; a larger write is refused before data is taken.
inline constexpr std::size_t maxEntrySize = 16u << 20;

class ObjectDictionary {
public:
    // The dictionary every simulated node starts with.
    static ObjectDictionary standard(std::uint8_t nodeId);

    // abortNone and the value, or why not.
    SdoAbort read(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> *value) const;
    // Whether `length` bytes may be written there: the entry is there, takes
    // writes and takes that many bytes, in that order.
    SdoAbort checkWrite(std::uint16_t index, std::uint8_t subindex, std::size_t length) const;
    // checkWrite, then whether the entry takes the value: a BOOLEAN only 0
    // or 1, a number none beyond its limits, a PDO parameter only as CiA 301
    // lets it change (see checkPdoParameterWrite).
    SdoAbort write(std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> value);

    void set(std::uint16_t index, std::uint8_t subindex, OdEntry entry);
    // The entry as the node holds it, whatever its access; null for none.
    const OdEntry *entry(std::uint16_t index, std::uint8_t subindex) const;

private:
    SdoAbort find(std::uint16_t index, std::uint8_t subindex, const OdEntry **entry) const;
    std::map<std::pair<std::uint16_t, std::uint8_t>, OdEntry> entries_;
};

}  // namespace velk::sim
