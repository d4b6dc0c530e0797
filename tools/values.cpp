// SPDX-License-Identifier: MIT
#include "values.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "canopen/data_type.h"

namespace velk::tool {

// Turns what a user typed into the bytes of an object-dictionary value, and bytes back into text.
// A type is either a file type, whose text is a path to read whole up to a limit, or a short name
// looked up among the CANopen data types. encodeValue chooses between the two and reports failure
// as false with a message; formatValue has no failure and falls back to another type.
bool isFileType(const std::string &type) { return type == "file" || type == "domain"; }

namespace {

// An SDO carries at most what a signed 32-bit length says; a file past this
// is no value, or a device that never ends (a FIFO, /dev/zero).
constexpr std::size_t maxValueFileBytes = 1u << 30;

bool readValueFile(const std::string &path, std::vector<std::uint8_t> *bytes, std::string *error) {
    std::error_code ignored;
    // The error_code overload does not throw; when the check itself fails, the open below decides.
    if (std::filesystem::is_directory(path, ignored)) {
        *error = "'" + path + "' is a directory, not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "'" + path + "' cannot be read";
        return false;
    }
    bytes->clear();
    std::array<char, 64 * 1024> block;
    // The last, short block makes read fail with gcount still above 0, so it is kept; the next
    // read yields 0 and ends the loop.
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        bytes->insert(bytes->end(), block.data(), block.data() + in.gcount());
        // Checked after each block, so an endless source is stopped at most one block past the
        // limit.
        if (bytes->size() > maxValueFileBytes) {
            *error = "'" + path + "' holds more than " + std::to_string(maxValueFileBytes >> 20) +
                     " MiB; no SDO value is that large";
            return false;
        }
    }
    if (in.bad()) {
        *error = "'" + path + "' cannot be read";
        return false;
    }
    return true;
}

}  // namespace

bool isValueType(const std::string &type) { return isFileType(type) || canopen::dataTypeByShortName(type) != nullptr; }

bool encodeValue(const std::string &type, const std::string &text, std::vector<std::uint8_t> *bytes,
                 std::string *error) {
    if (isFileType(type)) return readValueFile(text, bytes, error);
    const canopen::DataTypeInfo *info = canopen::dataTypeByShortName(type);
    if (info == nullptr) {
        *error = "'" + type + "' is not a value type";
        return false;
    }
    return canopen::encodeEnteredValue(info->type, text, bytes, error);
}

std::string formatValue(const std::string &type, const std::vector<std::uint8_t> &bytes) {
    const canopen::DataTypeInfo *info = canopen::dataTypeByShortName(type);
    // A type without a table entry is shown as an octet string.
    return canopen::formatValue(info ? info->type : canopen::DataType::octetString, bytes);
}

}  // namespace velk::tool
