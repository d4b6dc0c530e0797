// SPDX-License-Identifier: MIT
// velkcan cansend and candump: CAN frames and identifier filters written as
// can-utils writes them, for the 11-bit frames the bridge carries.
#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <vector>

#include "velkcanopen.h"

namespace velk::tool {

// One flag for every 11-bit identifier, 0..0x7FF.
inline constexpr std::size_t canIdCount = 0x800;
using CanIds = std::bitset<canIdCount>;

// `ID#DATA` (3 hex digits, 0..8 bytes of two hex digits, '.' between bytes
// allowed), `ID#R` or `ID#R0`..`ID#R8` for a remote frame. A Failure in
// words for anything else: a 29-bit identifier, CAN FD, more than 8 bytes.
PdoRecord parseCanFrame(const std::string &text);

// The identifiers that at least one of `filters` matches: `ID` alone,
// `ID:MASK` (the identifiers whose bits under MASK are ID's) and `ID~MASK`
// (those whose bits under MASK are not), in hex; an argument may hold
// several, separated by commas. No filter matches every identifier. A
// Failure in words for a filter that is none, and for filters that match
// nothing.
CanIds filteredIds(const std::vector<std::string> &filters);

// `cansend ID#DATA`.
void cansend(const std::string &frame);

}  // namespace velk::tool
