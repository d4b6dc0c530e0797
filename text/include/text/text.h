// SPDX-License-Identifier: MIT
// Small text helpers the CANopen knowledge, the recording formats, the
// simulator and the programs share: numbers, hex bytes, MAC and IPv4
// addresses. Nothing of CANopen in here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::text {

// `text` without white space at either end.
std::string_view trim(std::string_view text);
// ASCII letters compared without case; other bytes as they are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string lowerCase(std::string_view text);

// A whole unsigned number as C's strtoull reads it with base 0: decimal,
// 0x hex, or octal after a leading 0. No sign, no white space. False when
// the text is not such a number or it is above `max`.
bool parseNumber(std::string_view text, unsigned long long max, unsigned long long *value);
// A number as a person types it is decimal unless it starts with 0x: the
// text without the zeros in front of a decimal number (after a sign, if
// any), so that readers that take a leading 0 as octal, as C's and data
// sheets' do, read it as decimal. "0100" is "100", "-010" "-10", "0x010"
// stays; text that is no such number comes back as it is.
std::string decimalUnlessHex(std::string_view text);

// "01 AB FF"; empty for no bytes.
std::string hexText(std::span<const std::uint8_t> bytes);
// Two hex digits a byte; between bytes, spaces, tabs, ':' or '-' may stand.
// False (and `bytes` untouched) for anything else, such as a lone digit.
bool parseHexBytes(std::string_view text, std::vector<std::uint8_t> *bytes);

// "00:11:22:AA:BB:CC": upper-case hex digits, two a byte, between colons.
std::string macText(const std::array<std::uint8_t, 6> &mac);
// Six bytes of two hex digits each, separated by ':' (or '-', as Windows
// writes them).
bool parseMac(std::string_view text, std::array<std::uint8_t, 6> *mac);

// "192.168.0.1" from 0xC0A80001: the first part of the dotted text is the
// number's high byte. (The library's own connect takes the opposite order;
// it has its own formatter, named for that order.)
std::string ipv4TextFirstOctetHigh(std::uint32_t address);
// Exactly four decimal parts 0..255, the first in the high byte, as
// ipv4TextFirstOctetHigh writes them. Leading zeros are refused, since other
// readers take "010" as octal.
bool parseIpv4(std::string_view text, std::uint32_t *address);

}  // namespace velk::text
