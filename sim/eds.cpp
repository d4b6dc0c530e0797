#include "eds.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace velk::sim {
namespace {

std::string trim(std::string_view text) {
    std::size_t from = 0, to = text.size();
    while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
    return std::string(text.substr(from, to - from));
}

std::string lower(std::string text) {
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool parseUnsigned(const std::string &text, unsigned long long max, unsigned long long *out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

bool isHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

struct Key {
    std::string value;
    int line;
};

struct Section {
    std::string name;
    int line;
    std::map<std::string, Key> keys;  // lower-case names
};

bool accessOf(const std::string &text, Access *access) {
    const std::string a = lower(text);
    static const std::pair<const char *, Access> names[] = {
        {"ro", Access::readOnly},       {"wo", Access::writeOnly},          {"rw", Access::readWrite},
        {"rwr", Access::readWriteRead}, {"rww", Access::readWriteWrite}, {"const", Access::constant},
    };
    for (const auto &[name, value] : names) {
        if (a != name) continue;
        *access = value;
        return true;
    }
    return false;
}

// "$NODEID+0x100", "0x100+$NODEID", "$NODEID", or a plain number.
bool integerValue(const std::string &text, std::uint8_t nodeId, bool isSigned, long long *out) {
    std::string t = trim(text);
    long long offset = 0;
    const auto at = lower(t).find("$nodeid");
    if (at != std::string::npos) {
        offset = nodeId;
        t = trim(t.substr(0, at) + t.substr(at + 7));
        if (!t.empty() && t.front() == '+') t = trim(t.substr(1));
        if (!t.empty() && t.back() == '+') t = trim(t.substr(0, t.size() - 1));
        if (t.empty()) {
            *out = offset;
            return true;
        }
    }
    if (t.empty()) return false;
    errno = 0;
    char *end = nullptr;
    if (isSigned && t[0] == '-') {
        const long long v = std::strtoll(t.c_str(), &end, 0);
        if (errno != 0 || *end != '\0') return false;
        *out = v + offset;
        return true;
    }
    unsigned long long v = 0;
    if (!parseUnsigned(t, ~0ull, &v)) return false;
    *out = static_cast<long long>(v + static_cast<unsigned long long>(offset));
    return true;
}

}  // namespace

const EdsEntry *EdsFile::find(std::uint16_t index, std::uint8_t subindex) const {
    for (const auto &e : entries)
        if (e.index == index && e.subindex == subindex) return &e;
    return nullptr;
}

std::size_t edsTypeSize(std::uint16_t dataType) { return edsTypeName(dataType) ? dataTypeSize(dataType) : 0; }

const char *edsTypeName(std::uint16_t dataType) {
    switch (dataType) {
    case edsBoolean: return "bool";
    case edsInteger8: return "i8";
    case edsInteger16: return "i16";
    case edsInteger32: return "i32";
    case edsInteger64: return "i64";
    case edsUnsigned8: return "u8";
    case edsUnsigned16: return "u16";
    case edsUnsigned32: return "u32";
    case edsUnsigned64: return "u64";
    case edsReal32: return "f32";
    case edsReal64: return "f64";
    case edsVisibleString: return "string";
    case edsOctetString: return "hex";
    case edsDomain: return "domain";
    default: return nullptr;
    }
}

bool encodeEdsValue(const EdsEntry &entry, std::uint8_t nodeId, std::vector<std::uint8_t> *value) {
    const std::string text = trim(entry.defaultValue);
    const std::size_t size = edsTypeSize(entry.dataType);
    value->clear();
    switch (entry.dataType) {
    case edsVisibleString: value->assign(text.begin(), text.end()); return true;
    case edsDomain: return text.empty();
    case edsOctetString: {
        std::string hex;
        for (char c : text)
            if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
        if (hex.size() % 2 != 0 || (!hex.empty() && !isHex(hex))) return false;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            value->push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        return true;
    }
    case edsReal32:
    case edsReal64: {
        double number = 0;
        if (!text.empty()) {
            char *end = nullptr;
            number = std::strtod(text.c_str(), &end);
            if (*end != '\0' || !std::isfinite(number)) return false;
        }
        std::uint64_t bits = 0;
        if (entry.dataType == edsReal32) {
            const float f = static_cast<float>(number);
            std::uint32_t b;
            std::memcpy(&b, &f, 4);
            bits = b;
        } else {
            std::memcpy(&bits, &number, 8);
        }
        for (std::size_t i = 0; i < size; ++i) value->push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return true;
    }
    default: break;
    }
    if (size == 0) return false;
    long long number = 0;
    const bool isSigned = entry.dataType == edsInteger8 || entry.dataType == edsInteger16 ||
                          entry.dataType == edsInteger32 || entry.dataType == edsInteger64;
    if (!text.empty() && !integerValue(text, nodeId, isSigned, &number)) return false;
    if (size < 8) {
        const long long bits = static_cast<long long>(size * 8);
        const long long low = isSigned ? -(1ll << (bits - 1)) : 0;
        const long long high = isSigned ? (1ll << (bits - 1)) - 1 : (1ll << bits) - 1;
        if (entry.dataType == edsBoolean ? (number < 0 || number > 1) : (number < low || number > high)) return false;
    }
    for (std::size_t i = 0; i < size; ++i)
        value->push_back(static_cast<std::uint8_t>(static_cast<unsigned long long>(number) >> (8 * i)));
    return true;
}

bool parseEds(std::string_view text, const std::string &fileName, EdsFile *eds, std::string *error) {
    auto fail = [&](int line, const std::string &why) {
        if (error) *error = fileName + ":" + std::to_string(line) + ": " + why;
        return false;
    };
    std::vector<Section> sections;
    std::istringstream in{std::string(text)};
    int lineNumber = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++lineNumber;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) return fail(lineNumber, "section name without its closing ]");
            const std::string name = lower(trim(line.substr(1, line.size() - 2)));
            for (const auto &s : sections)
                if (s.name == name) return fail(lineNumber, "section [" + name + "] appears twice");
            sections.push_back({name, lineNumber, {}});
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) return fail(lineNumber, "expected [section] or key=value");
        if (sections.empty()) return fail(lineNumber, "key=value before any [section]");
        const std::string key = lower(trim(line.substr(0, equals)));
        if (key.empty()) return fail(lineNumber, "key=value without a key");
        if (sections.back().keys.count(key)) return fail(lineNumber, "key '" + key + "' appears twice in its section");
        sections.back().keys[key] = {trim(line.substr(equals + 1)), lineNumber};
    }

    EdsFile file;
    std::map<std::uint16_t, const Section *> objects;
    for (const auto &s : sections) {
        if (s.name == "deviceinfo" && s.keys.count("productname")) file.productName = s.keys.at("productname").value;
        if (s.name.size() == 4 && isHex(s.name)) objects[static_cast<std::uint16_t>(std::stoul(s.name, nullptr, 16))] = &s;
    }
    auto parseEntry = [&](const Section &s, std::uint16_t index, std::uint8_t subindex, EdsEntry *entry) {
        entry->index = index;
        entry->subindex = subindex;
        if (!s.keys.count("parametername")) return fail(s.line, "[" + s.name + "] has no ParameterName");
        entry->name = s.keys.at("parametername").value;
        if (!s.keys.count("datatype")) return fail(s.line, "[" + s.name + "] has no DataType");
        const Key &type = s.keys.at("datatype");
        unsigned long long typeNumber = 0;
        if (!parseUnsigned(type.value, 0xFFFF, &typeNumber) || !edsTypeName(static_cast<std::uint16_t>(typeNumber)))
            return fail(type.line, "DataType '" + type.value + "' is not one this simulator supports");
        entry->dataType = static_cast<std::uint16_t>(typeNumber);
        if (!s.keys.count("accesstype")) return fail(s.line, "[" + s.name + "] has no AccessType");
        const Key &access = s.keys.at("accesstype");
        if (!accessOf(access.value, &entry->access)) return fail(access.line, "AccessType '" + access.value + "' is unknown");
        if (s.keys.count("defaultvalue")) {
            const Key &value = s.keys.at("defaultvalue");
            entry->defaultValue = value.value;
            std::vector<std::uint8_t> bytes;
            if (!encodeEdsValue(*entry, 1, &bytes))
                return fail(value.line, "DefaultValue '" + value.value + "' does not fit DataType " + type.value);
        }
        return true;
    };
    for (const auto &s : sections) {
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        if (s.name.size() == 4 && isHex(s.name)) {
            index = static_cast<std::uint16_t>(std::stoul(s.name, nullptr, 16));
            unsigned long long objectType = 7;
            if (s.keys.count("objecttype") && !parseUnsigned(s.keys.at("objecttype").value, 0xFF, &objectType))
                return fail(s.keys.at("objecttype").line, "ObjectType is not a number");
            if (objectType == 8 || objectType == 9) continue;  // its sub-indices are the entries
            if (objectType != 7 && objectType != 2)
                return fail(s.keys.count("objecttype") ? s.keys.at("objecttype").line : s.line, "ObjectType must be 0x7, 0x8 or 0x9");
        } else if (s.name.size() > 7 && isHex(s.name.substr(0, 4)) && s.name.compare(4, 3, "sub") == 0) {
            unsigned long long sub = 0;
            const std::string subText = s.name.substr(7);
            if (!isHex(subText) || (sub = std::stoull(subText, nullptr, 16)) > 0xFF)
                return fail(s.line, "[" + s.name + "] has no sub-index 0..FF");
            index = static_cast<std::uint16_t>(std::stoul(s.name.substr(0, 4), nullptr, 16));
            subindex = static_cast<std::uint8_t>(sub);
            if (!objects.count(index)) return fail(s.line, "[" + s.name + "] has no object section [" + s.name.substr(0, 4) + "]");
        } else {
            continue;  // FileInfo, DeviceInfo, object lists, comments
        }
        EdsEntry entry;
        if (!parseEntry(s, index, subindex, &entry)) return false;
        file.entries.push_back(entry);
    }
    if (file.entries.empty()) return fail(lineNumber, "no object entries");
    *eds = std::move(file);
    return true;
}

bool loadEds(const std::string &path, EdsFile *eds, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseEds(text.str(), path, eds, error);
}

ObjectDictionary dictionaryFromEds(const EdsFile &eds, std::uint8_t nodeId) {
    ObjectDictionary od;
    for (const auto &e : eds.entries) {
        OdEntry entry;
        encodeEdsValue(e, nodeId, &entry.value);
        entry.access = e.access;
        entry.dataType = e.dataType;
        entry.fixedSize = edsTypeSize(e.dataType) != 0;
        od.set(e.index, e.subindex, std::move(entry));
    }
    return od;
}

}  // namespace velk::sim
