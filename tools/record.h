// SPDX-License-Identifier: MIT
// velkcan record: what the bus brings, into a file other CAN tools read.
#pragma once

#include <string>
#include <vector>

namespace velk::tool {

// Registers `cobIds` (0x181 with --sim when none are given) and writes
// every PDO received, every emergency as the CAN frame it came as, and node
// and bridge events as comments (where the format of `path` has them)
// until `seconds` have passed (0: until Ctrl-C) or the link is lost. A
// write error ends it too; the file is closed properly either way, and the
// Failure says why. With a data sheet and a node (.csv only), the node's
// TPDO mappings are read by SDO first, their COB-IDs registered when none
// are given, and every row also has a column per mapped value.
void record(const std::string &path, std::vector<std::string> cobIds, double seconds, const std::string &channel,
            const std::string &sheetPath = "", const std::string &nodeText = "");

}  // namespace velk::tool
