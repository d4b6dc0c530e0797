#include "values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velk::tool {
namespace {

std::size_t sizeOf(const std::string &type) {
    if (type == "u8" || type == "i8" || type == "bool") return 1;
    if (type == "u16" || type == "i16") return 2;
    if (type == "u32" || type == "i32" || type == "f32") return 4;
    if (type == "u64" || type == "i64" || type == "f64") return 8;
    return 0;
}

void littleEndian(std::uint64_t bits, std::size_t size, std::vector<std::uint8_t> *bytes) {
    bytes->clear();
    for (std::size_t i = 0; i < size; ++i) bytes->push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::uint64_t fromLittleEndian(const std::vector<std::uint8_t> &bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) bits = bits << 8 | bytes[i];
    return bits;
}

}  // namespace

bool isValueType(const std::string &type) {
    return sizeOf(type) != 0 || type == "string" || type == "hex" || type == "file" || type == "domain";
}

bool parseNumber(const std::string &text, unsigned long long max, unsigned long long *value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

bool encodeValue(const std::string &type, const std::string &text, std::vector<std::uint8_t> *bytes,
                 std::string *error) {
    auto fail = [&](const std::string &why) {
        *error = "'" + text + "' " + why;
        return false;
    };
    const std::size_t size = sizeOf(type);
    if (type == "string") {
        bytes->assign(text.begin(), text.end());
        return true;
    }
    if (type == "hex") {
        std::string digits;
        for (char c : text)
            if (c != ' ' && c != ':' && c != '-') digits += c;
        if (digits.size() % 2 != 0) return fail("is not whole hex bytes");
        bytes->clear();
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            unsigned long long b = 0;
            if (!parseNumber("0x" + digits.substr(i, 2), 0xFF, &b)) return fail("is not hex bytes");
            bytes->push_back(static_cast<std::uint8_t>(b));
        }
        return true;
    }
    if (type == "file" || type == "domain") {
        std::ifstream in(text, std::ios::binary);
        if (!in) return fail("cannot be read");
        bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    if (type == "f32" || type == "f64") {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(v)) return fail("is not a number");
        std::uint64_t bits = 0;
        if (type == "f32") {
            const float f = static_cast<float>(v);
            std::uint32_t b;
            std::memcpy(&b, &f, 4);
            bits = b;
        } else {
            std::memcpy(&bits, &v, 8);
        }
        littleEndian(bits, size, bytes);
        return true;
    }
    if (size == 0) return fail("has no type " + type);
    const unsigned bitsWide = static_cast<unsigned>(size * 8);
    if (type[0] == 'i') {
        errno = 0;
        char *end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 0);
        const long long low = bitsWide == 64 ? INT64_MIN : -(1ll << (bitsWide - 1));
        const long long high = bitsWide == 64 ? INT64_MAX : (1ll << (bitsWide - 1)) - 1;
        if (text.empty() || errno != 0 || *end != '\0' || v < low || v > high)
            return fail("is not an integer that fits " + type);
        littleEndian(static_cast<std::uint64_t>(v), size, bytes);
        return true;
    }
    unsigned long long v = 0;
    const unsigned long long max = type == "bool" ? 1 : bitsWide == 64 ? ~0ull : (1ull << bitsWide) - 1;
    if (!parseNumber(text, max, &v)) return fail("is not an integer that fits " + type);
    littleEndian(v, size, bytes);
    return true;
}

std::string hexBytes(const std::uint8_t *bytes, std::size_t count) {
    std::string text;
    char piece[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        text += piece;
    }
    return text;
}

std::string formatValue(const std::string &type, const std::vector<std::uint8_t> &bytes) {
    const std::size_t size = sizeOf(type);
    if (type == "string") return std::string(bytes.begin(), bytes.end());
    if (size == 0 || bytes.size() != size) return hexBytes(bytes.data(), bytes.size());
    const std::uint64_t bits = fromLittleEndian(bytes);
    char text[64];
    if (type == "f32") {
        const auto b = static_cast<std::uint32_t>(bits);
        float f;
        std::memcpy(&f, &b, 4);
        std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
    } else if (type == "f64") {
        double d;
        std::memcpy(&d, &bits, 8);
        std::snprintf(text, sizeof text, "%.17g", d);
    } else if (type[0] == 'i') {
        const unsigned shift = static_cast<unsigned>(64 - size * 8);
        const auto v = static_cast<long long>(bits << shift) >> shift;  // sign-extend
        std::snprintf(text, sizeof text, "%lld", v);
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bits));
    }
    return text;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace velk::tool
