// SPDX-License-Identifier: MIT
#include "client/mappings.h"

#include "canopen/data_type.h"
#include "client/words.h"

namespace velk::client {

// The reader outlives this call, so it owns its copy of `failed`. Only a call that brings no
// answer is tried again. A node's abort comes back as VELK_OK with another status, so it ends the
// loop and gives nullopt without calling `failed`.
canopen::EntryReader sdoReader(int node, ReadFailure failed, int attempts) {
    return [node, failed = std::move(failed), attempts](std::uint16_t index,
                                                        std::uint8_t sub) -> std::optional<std::vector<std::uint8_t>> {
        std::uint8_t bytes[8] = {};
        SdoResult r{};
        ApiResult result = VELK_FAILED;
        for (int attempt = 0; attempt < attempts && result != VELK_OK; ++attempt)
            result = CAN_SDORead(node, index, sub, bytes, sizeof bytes, &r);
        // With `attempts` 0 the loop never runs and the initial VELK_FAILED is reported here.
        if (result != VELK_OK) {
            if (failed) failed(result, index, sub);
            return std::nullopt;
        }
        if (r.status != VELK_SDO_SUCCESS) return std::nullopt;
        return std::vector<std::uint8_t>(bytes, bytes + r.size);
    };
}

std::map<std::int32_t, canopen::Pdo> mappedTpdos(const canopen::EntryReader &read, const canopen::DataSheet &sheet,
                                                 std::vector<std::string> *problems) {
    // Only valid PDOs with a mapping get in, as the others could not decode a frame. Where two
    // share a CAN id, emplace keeps the first.
    std::map<std::int32_t, canopen::Pdo> byCobId;
    for (auto &p : canopen::pdosOf(read, &sheet, problems, canopen::PdoDirections::transmitOnly))
        if (canopen::cobIdValid(p.communication.cobId) && p.mapping)
            byCobId.emplace(static_cast<std::int32_t>(canopen::canIdOf(p.communication.cobId)), std::move(p));
    return byCobId;
}

std::string pdoName(const canopen::Pdo &pdo) {
    return std::string(canopen::pdoDirectionName(pdo.direction)) + " " + std::to_string(pdo.number);
}

std::string mappedEntryName(const canopen::DataSheet *sheet, const canopen::MappedEntry &e) {
    // A dummy entry's index is itself a data type's index, so the gap is named by its type where
    // that is known.
    if (e.isDummy()) {
        const canopen::DataTypeInfo *type = canopen::dataTypeInfo(e.index);
        return std::string("(gap") + (type ? std::string(", ") + type->name : "") + ")";
    }
    // Without a sheet, or without the entry in it, the name is empty and the caller decides what
    // to show.
    const canopen::Entry *entry = sheet ? sheet->find(e.index, e.subIndex) : nullptr;
    return entry ? canopen::qualifiedName(*sheet, *entry) : "";
}

std::string entryText(std::uint16_t index, std::uint8_t sub) {
    // The sub-index drops its own "0x": (0x1018, 4) gives "0x1018:04".
    return hexNumber(index, 4) + ":" + hexNumber(sub, 2).substr(2);
}

}  // namespace velk::client
