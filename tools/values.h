// SPDX-License-Identifier: MIT
// Typed object-dictionary values as the tool's users type and read them: the
// short names of the CANopen data types ("u32", "i16", "f32", "string",
// "hex", …), and "file", whose value names a file that holds the bytes.
// "domain" reads a file too, as a domain is usually a file's worth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::tool {

bool isValueType(const std::string &type);
// Whether a value of `type` is the path of a file rather than the value.
bool isFileType(const std::string &type);

// The bytes for `text` read as `type`. False with `error` set when it does
// not fit.
bool encodeValue(const std::string &type, const std::string &text, std::vector<std::uint8_t> *bytes,
                 std::string *error);

// `bytes` shown as `type`; hex when they do not fit it.
std::string formatValue(const std::string &type, const std::vector<std::uint8_t> &bytes);

}  // namespace velk::tool
