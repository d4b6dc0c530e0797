// SPDX-License-Identifier: MIT
#include "text/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velk::text {
namespace {

// These helpers take any char value and ignore the locale, whereas the <cctype> functions are
// undefined for negative values other than EOF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives -1 for anything that is no hex digit; callers must test for it before they shift or
// combine the result.
int hexDigit(char c) {
    if (isDigit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char hexDigits[] = "0123456789ABCDEF";

}  // namespace

// The result points into the caller's characters and is valid only as long as they are. Text of
// nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = lower(c);
    return out;
}

bool parseNumber(std::string_view text, unsigned long long max, unsigned long long *value) {
    // strtoull itself would take white space, a sign and wrap a negative
    // number around.
    if (text.empty() || !isDigit(text.front())) return false;
    const std::string copy(text);  // strtoull needs the terminator
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(copy.c_str(), &end, 0);
    // The end must be reached exactly: "12x" stops at the x, and "08" stops at the 8 because the
    // leading 0 selects octal.
    if (errno != 0 || end != copy.c_str() + copy.size() || v > max) return false;
    *value = v;
    return true;
}

std::string decimalUnlessHex(std::string_view text) {
    const std::size_t sign = !text.empty() && (text.front() == '-' || text.front() == '+') ? 1 : 0;
    const std::string_view digits = text.substr(sign);
    if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return std::string(text);
    // A zero is dropped only when another digit follows, so "000" becomes "0" and never an empty
    // string.
    std::size_t zeros = 0;
    while (zeros + 1 < digits.size() && digits[zeros] == '0' && isDigit(digits[zeros + 1])) ++zeros;
    return std::string(text.substr(0, sign)) + std::string(digits.substr(zeros));
}

std::string hexText(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ' ';
        text += hexDigits[bytes[i] >> 4];
        text += hexDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Bytes collect in a local vector, which replaces the caller's only on success. Empty text
// succeeds with no bytes.
bool parseHexBytes(std::string_view text, std::vector<std::uint8_t> *bytes) {
    auto isSeparator = [](char c) { return isSpace(c) || c == ':' || c == '-'; };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    std::size_t i = 0;
    while (i < text.size()) {
        // Separators are skipped only after the first byte, so " 01" fails on its space. "01 "
        // fails as well: once the space is skipped, no two characters are left for a byte.
        if (!out.empty())
            while (i < text.size() && isSeparator(text[i])) ++i;
        // A separator only stands between two bytes.
        if (i + 1 >= text.size()) return false;
        const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    *bytes = std::move(out);
    return true;
}

std::string macText(const std::array<std::uint8_t, 6> &mac) {
    // Six pairs of digits and five colons are 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool parseMac(std::string_view text, std::array<std::uint8_t, 6> *mac) {
    // With 17 characters the highest index read below is 3 * 5 + 1 = 16, so the loop needs no
    // other bounds check.
    if (text.size() != 17) return false;
    // The first separator sets the one for the whole address; a mix of ':' and '-' is refused.
    const char separator = text[2];
    if (separator != ':' && separator != '-') return false;
    std::array<std::uint8_t, 6> bytes{};
    for (std::size_t i = 0; i < 6; ++i) {
        const int high = hexDigit(text[3 * i]), low = hexDigit(text[3 * i + 1]);
        if (high < 0 || low < 0 || (i < 5 && text[3 * i + 2] != separator)) return false;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    *mac = bytes;
    return true;
}

std::string ipv4TextFirstOctetHigh(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool parseIpv4(std::string_view text, std::uint32_t *address) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        // Counts up to four digits, one more than allowed, so that "1234" is seen as too long.
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && isDigit(text[digits])) ++digits;
        // A lone "0" passes, while "01" is refused for its leading zero.
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return false;
        unsigned byte = 0;
        for (std::size_t i = 0; i < digits; ++i) byte = byte * 10 + static_cast<unsigned>(text[i] - '0');
        if (byte > 255) return false;
        value = value << 8 | byte;
        text.remove_prefix(digits);
    }
    // Anything after the fourth part, such as ".5" or a space, makes the whole text invalid.
    if (!text.empty()) return false;
    *address = value;
    return true;
}

}  // namespace velk::text
