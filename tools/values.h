// Typed object-dictionary values as the user types and reads them. CANopen
// carries numbers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::tool {

// u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 bool string hex file domain.
bool isValueType(const std::string &type);

// The bytes for `text` read as `type` ("file" and "domain" read the file
// `text` names). False with `error` set when it does not fit.
bool encodeValue(const std::string &type, const std::string &text, std::vector<std::uint8_t> *bytes,
                 std::string *error);

// `bytes` shown as `type`; hex when they do not fit it.
std::string formatValue(const std::string &type, const std::vector<std::uint8_t> &bytes);

std::string hexBytes(const std::uint8_t *bytes, std::size_t count);

// Parses "0x1018", "4120", "0x7FF" up to `max`.
bool parseNumber(const std::string &text, unsigned long long max, unsigned long long *value);

// A JSON string literal.
std::string jsonString(const std::string &text);

}  // namespace velk::tool
