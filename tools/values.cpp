#include "values.h"

#include <fstream>
#include <iterator>

#include "canopen/data_type.h"

namespace velk::tool {

bool isFileType(const std::string &type) { return type == "file" || type == "domain"; }

bool isValueType(const std::string &type) { return isFileType(type) || canopen::dataTypeByShortName(type) != nullptr; }

bool encodeValue(const std::string &type, const std::string &text, std::vector<std::uint8_t> *bytes,
                 std::string *error) {
    if (isFileType(type)) {
        std::ifstream in(text, std::ios::binary);
        if (!in) {
            *error = "'" + text + "' cannot be read";
            return false;
        }
        bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    const canopen::DataTypeInfo *info = canopen::dataTypeByShortName(type);
    if (info == nullptr) {
        *error = "'" + type + "' is not a value type";
        return false;
    }
    return canopen::encodeValue(info->type, text, bytes, error);
}

std::string formatValue(const std::string &type, const std::vector<std::uint8_t> &bytes) {
    const canopen::DataTypeInfo *info = canopen::dataTypeByShortName(type);
    return canopen::formatValue(info ? info->type : canopen::DataType::octetString, bytes);
}

}  // namespace velk::tool
