// SPDX-License-Identifier: MIT
// Data sheets (EDS and DCF files) as the simulator serves them: the
// dictionary a node described by one starts with.
#pragma once

#include <cstddef>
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

// The whole of a file the simulator is given (a data sheet, a recording);
// false with `error`, in words that start with the path, when there is no
// such file, it is a directory, it cannot be read or it holds more than
// `maxBytes`.
bool readWholeFile(const std::string &path, std::size_t maxBytes, std::string *bytes, std::string *error);

// The most velkbridge reads of a file: far more than any device's data
// sheet holds, and hours of a busy bus in any recording format (the frames
// read from it are held as long as the bridge runs).
inline constexpr std::size_t maxDataSheetBytes = 16u << 20;
inline constexpr std::size_t maxRecordingBytes = 256u << 20;

// Reads the data sheet in the file `path`; false with `error` when the file
// cannot be read, as readWholeFile says. What the reader could not
// understand is in its warnings.
bool loadDataSheet(const std::string &path, canopen::DataSheet *sheet, std::string *error);

// The data sheet of velkbridge's default node, compiled in; its text too,
// for programs that take a data sheet only as a file.
const canopen::DataSheet &defaultNodeSheet();
std::string_view defaultNodeSheetText();

}  // namespace velk::sim
