// SPDX-License-Identifier: MIT
// velkcan's network commands: a network brought up from its description.
#pragma once

#include <string>

namespace velk::tool {

// `network up FILE [--dry-run]`: fails (exit status 1) when a mandatory
// node is missing or refused.
void networkUp(const std::string &path, bool dryRun);

}  // namespace velk::tool
