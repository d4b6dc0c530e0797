// SPDX-License-Identifier: MIT
// velkcan's network commands: a network brought up from its description.
#pragma once

#include <string>

#include "client/bring_up.h"

namespace velk::tool {

// The DCFs and EDSs a bring-up reads, through the tool's cache of sheets.
client::SheetSource toolSheets();

// `network up FILE [--dry-run]`: fails (exit status 1) when a mandatory
// node is missing or refused.
void networkUp(const std::string &path, bool dryRun);

}  // namespace velk::tool
