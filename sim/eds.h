// Electronic data sheets (EDS): the INI-style files that describe a CANopen
// device's object dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "object_dictionary.h"

namespace velk::sim {

// CANopen data types, as DataType= numbers them.
enum EdsDataType : std::uint16_t {
    edsBoolean = 0x0001,
    edsInteger8 = 0x0002,
    edsInteger16 = 0x0003,
    edsInteger32 = 0x0004,
    edsUnsigned8 = 0x0005,
    edsUnsigned16 = 0x0006,
    edsUnsigned32 = 0x0007,
    edsReal32 = 0x0008,
    edsVisibleString = 0x0009,
    edsOctetString = 0x000A,
    edsDomain = 0x000F,
    edsReal64 = 0x0011,
    edsInteger64 = 0x0015,
    edsUnsigned64 = 0x001B,
};

struct EdsEntry {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::string name;
    std::uint16_t dataType = 0;
    Access access = Access::readWrite;
    std::string defaultValue;
};

struct EdsFile {
    std::string productName;
    std::vector<EdsEntry> entries;  // in file order

    const EdsEntry *find(std::uint16_t index, std::uint8_t subindex) const;
};

// Parses `text`; a malformed file is refused with "NAME:LINE: reason".
bool parseEds(std::string_view text, const std::string &fileName, EdsFile *eds, std::string *error);
bool loadEds(const std::string &path, EdsFile *eds, std::string *error);

// Bytes of a value of the type; 0 for strings and domains (any size).
std::size_t edsTypeSize(std::uint16_t dataType);
// "u8", "i16", "f32", "string", "domain", …; null for a type not supported.
const char *edsTypeName(std::uint16_t dataType);

// A default value as the node holds it (little-endian numbers); $NODEID in
// it stands for `nodeId`. False when it does not fit the type.
bool encodeEdsValue(const EdsEntry &entry, std::uint8_t nodeId, std::vector<std::uint8_t> *value);

ObjectDictionary dictionaryFromEds(const EdsFile &eds, std::uint8_t nodeId);

// The file that describes velkbridge's default node.
const EdsFile &defaultNodeEds();

}  // namespace velk::sim
