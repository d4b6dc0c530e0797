// Electronic data sheets (EDS): the INI-style files that describe a CANopen
// device's object dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_type.h"
#include "object_dictionary.h"

namespace velk::sim {

// A sheet may use those of them that edsTypeName names.
using EdsDataType = DataType;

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
