// SPDX-License-Identifier: MIT
// A node's PDO parameters read from the node by SDO over the open link.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "velkcanopen.h"

namespace velk::client {

// Called when the library could not make a read at all (the link, not the
// node): it may throw to end the whole read, or note it and let the entry
// read as missing.
using ReadFailure = std::function<void(ApiResult, std::uint16_t index, std::uint8_t sub)>;

// The node's entries by SDO, eight bytes at most as PDO parameters are; an
// abort reads as an entry that is not there. A read the library could not
// make is tried `attempts` times in all ("api_mutex" is shared with the
// user's other programs) before `failed` hears of it.
canopen::EntryReader sdoReader(int node, ReadFailure failed, int attempts = 1);

// The node's TPDOs that are valid and have a mapping, by CAN-ID: those of
// its data sheet, read through `read`.
std::map<std::int32_t, canopen::Pdo> mappedTpdos(const canopen::EntryReader &read, const canopen::DataSheet &sheet,
                                                 std::vector<std::string> *problems);

// "TPDO 1".
std::string pdoName(const canopen::Pdo &pdo);

// A mapped entry's name in the data sheet, "(gap, UNSIGNED8)" for a dummy
// entry, empty where the sheet has none.
std::string mappedEntryName(const canopen::DataSheet *sheet, const canopen::MappedEntry &entry);
// "0x6000:01".
std::string entryText(std::uint16_t index, std::uint8_t sub);

}  // namespace velk::client
