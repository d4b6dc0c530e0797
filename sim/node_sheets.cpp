// SPDX-License-Identifier: MIT
#include "node_sheets.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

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

bool readWholeFile(const std::string &path, std::size_t maxBytes, std::string *bytes, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    auto tooLarge = [&] { return fail("holds more than " + std::to_string(maxBytes >> 20) + " MiB"); };
    // A directory opens as a stream on some systems and fails only on the
    // first read, with an exception of the stream buffer: it is told apart
    // first, in words.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return fail("no such file");
    if (status.type() == std::filesystem::file_type::directory) return fail("is a directory, not a file");
    if (status.type() == std::filesystem::file_type::regular) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size > maxBytes) return tooLarge();
    }
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail(std::string("cannot be read (") + std::strerror(errno) + ")");
        std::string text;
        // In pieces, and never more than the limit: a pipe or a device has
        // no size to look at first.
        std::array<char, 1 << 16> piece;
        while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
            const auto count = static_cast<std::size_t>(in.gcount());
            if (text.size() + count > maxBytes) return tooLarge();
            text.append(piece.data(), count);
        }
        if (in.bad()) return fail(std::string("cannot be read (") + std::strerror(errno) + ")");
        *bytes = std::move(text);
        return true;
    } catch (const std::exception &e) {
        return fail(std::string("cannot be read (") + e.what() + ")");
    }
}

bool loadDataSheet(const std::string &path, canopen::DataSheet *sheet, std::string *error) {
    std::string text;
    if (!readWholeFile(path, maxDataSheetBytes, &text, error)) return false;
    try {
        *sheet = canopen::readDataSheet(text, path);
    } catch (const std::exception &e) {
        if (error) *error = path + ": cannot be read as a data sheet (" + e.what() + ")";
        return false;
    }
    return true;
}

}  // namespace velk::sim
