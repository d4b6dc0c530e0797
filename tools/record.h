// SPDX-License-Identifier: MIT
// velkcan record: what the bus brings, into a file other CAN tools read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "can_frames.h"

namespace velk::tool {

// How many received frames may wait to be written, unless told otherwise.
inline constexpr std::size_t defaultQueueLength = 1000000;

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

// `candump`: registers `ids` and prints every frame of them received as a
// line of candump -L, on `channel`, flushed as it comes, until `count`
// frames (0: no end), `seconds` (0: no end), Ctrl-C or a reader that goes
// away; then tells the bridge to forward nothing. A lost link is made
// again. The link falling silent and coming back, lost and made again,
// and frames lost, are said on standard error: up to `queueLength` frames
// wait for a reader that falls behind, those past it are left out and
// counted.
void candump(const CanIds &ids, std::uint64_t count, double seconds, const std::string &channel,
             std::size_t queueLength = defaultQueueLength);

}  // namespace velk::tool
