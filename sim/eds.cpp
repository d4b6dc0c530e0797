#include "eds.h"

#include <fstream>
#include <sstream>

namespace velk::sim {
namespace {

Access accessOf(canopen::AccessType access) {
    switch (access) {
    case canopen::AccessType::ro: return Access::readOnly;
    case canopen::AccessType::wo: return Access::writeOnly;
    case canopen::AccessType::rw: return Access::readWrite;
    case canopen::AccessType::rwr: return Access::readWriteRead;
    case canopen::AccessType::rww: return Access::readWriteWrite;
    case canopen::AccessType::constant: return Access::constant;
    }
    return Access::readOnly;
}

// A limit as a value of the entry's type; none when it has none or it does
// not read (the entry is then served without that limit).
std::vector<std::uint8_t> limitOf(const canopen::Entry &entry, canopen::Limit limit, std::uint8_t nodeId) {
    std::vector<std::uint8_t> bytes;
    if (!canopen::entryLimitValue(entry, limit, nodeId, &bytes)) bytes.clear();
    return bytes;
}

}  // namespace

ObjectDictionary dictionaryFromDataSheet(const canopen::DataSheet &sheet, std::uint8_t nodeId) {
    ObjectDictionary od;
    for (const auto &[index, object] : sheet.objects) {
        // Type definitions describe values; they are not values a node holds.
        if (object.objectType == canopen::ObjectCode::defType || object.objectType == canopen::ObjectCode::defStruct)
            continue;
        for (const auto &[sub, e] : object.entries) {
            OdEntry entry;
            std::string ignored;
            if (!canopen::entryValue(e, nodeId, &entry.value, &ignored)) entry.value.clear();
            entry.access = accessOf(e.access);
            entry.dataType = static_cast<std::uint16_t>(e.basicType);
            entry.fixedSize = canopen::dataTypeInfo(e.basicType).size != 0;
            entry.lowLimit = limitOf(e, canopen::Limit::low, nodeId);
            entry.highLimit = limitOf(e, canopen::Limit::high, nodeId);
            entry.pdoMapping = e.pdoMapping;
            od.set(index, sub, std::move(entry));
        }
    }
    return od;
}

bool loadDataSheet(const std::string &path, canopen::DataSheet *sheet, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *sheet = canopen::readDataSheet(text.str(), path);
    return true;
}

}  // namespace velk::sim
