// SPDX-License-Identifier: MIT
// An entry of a node's object dictionary, as a user names it: by index and
// sub-index, or by its name in the node's data sheet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "canopen/eds.h"

namespace velk::client {

struct EntryTarget {
    int node = 0;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    // The data sheet's entry, null without a sheet or where it has none.
    const canopen::Entry *entry = nullptr;
    std::string name;  // qualified ("Identity.VendorId"), empty without an entry
};

// Why a name or number names no entry, in words.
struct NoSuchEntry {
    std::string text;
};

// The entry named `name` ("Object.Sub" for a sub-index) in `sheet`; throws
// NoSuchEntry when none is, or more than one.
EntryTarget entryNamed(const canopen::DataSheet &sheet, int node, std::string_view name);
// The entry at `index`/`sub`, with the sheet's entry there if it has one.
EntryTarget entryAt(const canopen::DataSheet *sheet, int node, std::uint16_t index, std::uint8_t sub);

// The short name of the entry's type ("u32"), or `otherwise` without one.
std::string typeOf(const EntryTarget &target, std::string otherwise);

}  // namespace velk::client
