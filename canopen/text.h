// Small text helpers the library, the simulator and the tool share: numbers,
// hex bytes, MAC and IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::canopen {

// `text` without white space at either end.
std::string_view trim(std::string_view text);
// ASCII letters compared without case; other bytes as they are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string lowerCase(std::string_view text);

// A whole unsigned number as C's strtoull reads it with base 0: decimal,
// 0x hex, or octal after a leading 0. No sign, no white space. False when
// the text is not such a number or it is above `max`.
bool parseNumber(std::string_view text, unsigned long long max, unsigned long long *value);
// As parseNumber, after an optional '+' or '-'; false outside min..max.
bool parseSignedNumber(std::string_view text, long long min, long long max, long long *value);

// "01 AB FF"; empty for no bytes.
std::string hexText(std::span<const std::uint8_t> bytes);
// Two hex digits a byte; between bytes, spaces, tabs, ':' or '-' may stand.
// False (and `bytes` untouched) for anything else, such as a lone digit.
bool parseHexBytes(std::string_view text, std::vector<std::uint8_t> *bytes);

// "00:11:22:AA:BB:CC", as the tool has always printed them.
std::string macText(const std::array<std::uint8_t, 6> &mac);
// Six bytes of two hex digits each, separated by ':' (or '-', as Windows
// writes them).
bool parseMac(std::string_view text, std::array<std::uint8_t, 6> *mac);

// Addresses are host-order numbers with the first byte of the dotted text
// in the high byte: 192.168.0.1 is 0xC0A80001.
std::string ipv4Text(std::uint32_t address);
// Exactly four decimal parts 0..255. Leading zeros are refused, since other
// readers take "010" as octal.
bool parseIpv4(std::string_view text, std::uint32_t *address);

}  // namespace velk::canopen
