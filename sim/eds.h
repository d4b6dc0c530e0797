// Data sheets (EDS and DCF files) as the simulator serves them: the
// dictionary a node described by one starts with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "canopen/eds.h"
#include "object_dictionary.h"

namespace velk::sim {

// What node `nodeId` holds by the data sheet: each entry's ParameterValue,
// else its DefaultValue, its access type, data type and limits. An entry
// whose value does not read as its type starts empty (a warning of the
// reader has said why, where it could tell).
ObjectDictionary dictionaryFromDataSheet(const canopen::DataSheet &sheet, std::uint8_t nodeId);

// Reads the data sheet in the file `path`; false with `error` when the file
// cannot be read. What the reader could not understand is in its warnings.
bool loadDataSheet(const std::string &path, canopen::DataSheet *sheet, std::string *error);

// The data sheet of velkbridge's default node, compiled in; its text too,
// for programs that take a data sheet only as a file.
const canopen::DataSheet &defaultNodeSheet();
std::string_view defaultNodeSheetText();

}  // namespace velk::sim
