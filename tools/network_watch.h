// SPDX-License-Identifier: MIT
// velkcan network watch: node supervision as a live table, as lines, or as
// JSON lines.
#pragma once

#include <string>

namespace velk::tool {

struct WatchRequest {
    std::string file;     // a network description; empty: `nodes`
    std::string nodes;    // "1,2,3"
    std::string guard;    // "MS:FACTOR": node guarding for nodes without a heartbeat period
    double seconds = 0;   // 0: until Ctrl-C
    double interval = 1;  // seconds between two refreshes of the table or figures lines
};

void networkWatch(const WatchRequest &request);

}  // namespace velk::tool
