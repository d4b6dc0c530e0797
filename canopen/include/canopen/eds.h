// SPDX-License-Identifier: MIT
// Electronic data sheets (EDS) and device configuration files (DCF): the
// INI-style text that describes a CANopen device's object dictionary.
//
// The reader is tolerant. What it cannot understand becomes a warning and
// is left out; the rest serves. It reads:
//  - a UTF-8 byte-order mark; CRLF, LF or CR line ends; white space around
//    names and values; ';' comment lines;
//  - section and key names in any case (kept as written);
//  - C suffixes on integers (0x10UL, 5LL);
//  - $NODEID in values and limits, added to numbers: "$NODEID+0x180",
//    "0x180+$NODEID";
//  - TIME_OF_DAY and TIME_DIFFERENCE values as one number or as days and
//    milliseconds ("365 43200000"); a DOMAIN's "0" as no bytes;
//  - CompactSubObj on a PDO mapping record, as some DCFs write it;
//  - a comment after a value. In a number, anything from a ';' on is a
//    comment, since a number has no ';'. In text (names, VISIBLE_STRING and
//    UNICODE_STRING values, [FileInfo] and [DeviceInfo] entries) a ';' is
//    kept unless white space stands before it: "a;b" is the value a;b,
//    "a ; note" is the value a.
// A key or section given twice keeps its first appearance, with a warning;
// so does a number of an object list given twice ("1" and "0x01").
// Reading takes time and memory in proportion to the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canopen/data_type.h"
#include "canopen/warning.h"

namespace velk::canopen {

enum class ObjectCode : std::uint8_t {
    null = 0,
    domain = 2,
    defType = 5,
    defStruct = 6,
    var = 7,
    array = 8,
    record = 9,
};

enum class AccessType : std::uint8_t { ro, wo, rw, rwr, rww, constant };

// "ro", "const", …
const char *accessTypeName(AccessType access);
bool isWritable(AccessType access);

struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
// Keys as the file writes them, found in any case.
using KeyValues = std::map<std::string, std::string, CaseInsensitiveLess>;

// One value of the dictionary: a VAR object, or one sub-index of an ARRAY,
// RECORD or DEFSTRUCT.
struct Entry {
    std::uint16_t index = 0;
    std::uint8_t subIndex = 0;
    std::string name;
    ObjectCode objectType = ObjectCode::var;
    std::uint16_t dataType = 0;  // as written
    // How values are read: dataType itself for a basic type; for 0x20 and up
    // the basic type the file's DEFTYPE object of that number names, else
    // DOMAIN.
    DataType basicType = DataType::domain;
    AccessType access = AccessType::ro;
    std::string defaultValue;  // as written, without its comment; may be empty
    std::optional<std::string> parameterValue;
    std::optional<std::string> lowLimit;
    std::optional<std::string> highLimit;
    bool pdoMapping = false;
    std::uint32_t objFlags = 0;
    // What some data sheets add for showing the value: a physical value is
    // the raw one times `factor`, in `unit` (both absent where not given).
    std::optional<double> factor;
    std::optional<std::string> unit;
    std::uint64_t line = 0;  // of its section
};

struct Object {
    std::uint16_t index = 0;
    std::string name;
    ObjectCode objectType = ObjectCode::var;
    std::uint8_t subNumber = 0;      // as written; 0 when absent
    std::uint8_t compactSubObj = 0;  // 0 when the sub-indices have sections
    std::uint32_t objFlags = 0;
    // A VAR, DOMAIN or DEFTYPE object is its own entry at sub-index 0.
    std::map<std::uint8_t, Entry> entries;
    std::uint64_t line = 0;
};

// What findByName found: the entry, or null with `ambiguous` set when more
// than one entry has the name.
struct NameMatch {
    const Entry *entry = nullptr;
    bool ambiguous = false;
};

struct DataSheet {
    std::string fileName;
    KeyValues fileInfo;
    KeyValues deviceInfo;
    KeyValues deviceCommissioning;       // [DeviceComissioning] of a DCF
    std::set<std::uint16_t> dummyUsage;  // the Dummy000X types the device can map
    std::vector<std::uint16_t> mandatoryObjects, optionalObjects, manufacturerObjects;
    std::map<std::uint16_t, Object> objects;
    // The first WarningLog::maxKept whole, then one that says how many
    // more there were.
    std::vector<Warning> warnings;
    // How many objects and sub-indices of the file are left out, each for a
    // warning: their values are not in the sheet.
    std::size_t entriesLeftOut = 0;
    // The node a DCF configures ([DeviceComissioning] NodeID, read as the
    // file's other numbers are); 0 when it names none that reads.
    std::uint8_t dcfNodeId = 0;

    // True for a configuration of one node: the file has a
    // [DeviceComissioning] section or a ParameterValue.
    bool isDcf() const;
    const Object *findObject(std::uint16_t index) const;
    const Entry *find(std::uint16_t index, std::uint8_t subIndex) const;
    // As python-canopen names things, in any case: a VAR object's name, or
    // "Object name.Sub name" for a sub-index; a sub-index's own name also
    // finds it where no other entry of the file has that name.
    NameMatch findByName(std::string_view name) const;
};

// Never fails; see the top of this file for what it reads and Warning for
// what it says about the rest. A file with no objects gives a DataSheet with
// no objects and a warning.
DataSheet readDataSheet(std::string_view text, std::string_view fileName);

// "$NODEID+0x180" with `nodeId` put in, summed, as a decimal number; text
// without $NODEID comes back as it is. False for a sum of anything but
// numbers and $NODEID.
bool resolveNodeId(std::string_view text, std::uint8_t nodeId, std::string *resolved, std::string *error);

// The bytes of a value written in a data sheet for `type`: $NODEID
// resolved and C suffixes dropped, then encodeValue. Empty text is the
// type's zero (no bytes for strings and DOMAIN).
bool dataSheetValue(DataType type, std::string_view text, std::uint8_t nodeId, std::vector<std::uint8_t> *bytes,
                    std::string *error);

// The entry's value on node `nodeId`: its ParameterValue, else its
// DefaultValue. False with `error` when it does not read as the entry's type.
bool entryValue(const Entry &entry, std::uint8_t nodeId, std::vector<std::uint8_t> *bytes, std::string *error);

enum class Limit { low, high };

// The entry's LowLimit or HighLimit as a value of its type, as a node holds
// one ($NODEID resolved); false when it has none or the limit does not read.
bool entryLimitValue(const Entry &entry, Limit limit, std::uint8_t nodeId, std::vector<std::uint8_t> *bytes);

// The entry's LowLimit and HighLimit as numbers; nullopt when the entry has
// none, or the type is not a number, or the limit does not read.
std::optional<Number> entryLowLimit(const Entry &entry, std::uint8_t nodeId);
std::optional<Number> entryHighLimit(const Entry &entry, std::uint8_t nodeId);

}  // namespace velk::canopen
