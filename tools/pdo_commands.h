// SPDX-License-Identifier: MIT
// velkcan's PDO configuration commands: mappings shown and written, a DCF
// applied, received PDOs decoded by their mapping, and SYNC sent.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"

namespace velk::tool {

// `pdo map NODE [tpdo|rpdo N ENTRY...]`: without a PDO, every RPDO and
// TPDO parameter of the node (read by SDO, or with `offline` from the data
// sheet); with one, its new mapping written in the order CiA 301 requires.
void pdoMap(const std::vector<std::string> &words, const std::string &sheetPath, bool offline);
// `dcf apply NODE FILE`.
void dcfApply(const std::string &nodeText, const std::string &path);
// `pdo monitor --eds FILE --node N`: the node's TPDOs, mapping read by SDO,
// each shown as its entries named and typed by the data sheet.
void pdoMonitorDecoded(const std::string &sheetPath, const std::string &nodeText, double seconds);
// The node's valid TPDOs that have a mapping, by CAN-ID, read by SDO over
// the open link; what could not be read is shown as a warning.
std::map<std::int32_t, canopen::Pdo> mappedTpdos(const canopen::DataSheet &sheet, int node);

// A column for every entry the TPDOs map (gaps left out), in CAN-ID and
// mapping order, for a recording that shows values beside the frames.
class MappedColumns {
public:
    MappedColumns(const canopen::DataSheet &sheet, std::map<std::int32_t, canopen::Pdo> tpdos);
    const std::vector<std::string> &names() const { return names_; }
    std::vector<std::int32_t> cobIds() const;
    // One text a column: the values of the frame's own PDO, empty elsewhere
    // (and for a frame shorter than its mapping).
    std::vector<std::string> values(std::uint32_t cobId, std::span<const std::uint8_t> data) const;

private:
    const canopen::DataSheet &sheet_;
    std::map<std::int32_t, canopen::Pdo> tpdos_;
    std::map<std::int32_t, std::size_t> firstColumn_;
    std::vector<std::string> names_;
};

// `sync --period MS [--duration S]`.
void sync(int periodMs, double seconds);

}  // namespace velk::tool
