// SPDX-License-Identifier: MIT
// The words a client shows for what the library reports: results, SDO
// aborts, node and link states, NMT commands.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velkcanopen.h"

namespace velk::client {

// "no answer from the bridge within 10000 ms (-3)": what went wrong in
// words, the time-out where it matters, and the code.
std::string resultWords(ApiResult result, int timeoutMs);
// "VELK_NO_RESPONSE"; "an unknown result" for a code the header does not
// list.
const char *resultName(ApiResult result);

// The meaning of an SDO abort code, or "a code CANopen does not define".
std::string abortMeaning(std::uint32_t code);
// "the node aborted the transfer with code 0x06020000 (Object does not
// exist in the object dictionary)", or the bridge's failure likewise.
std::string sdoFailure(const SdoResult &result);

// "operational", "pre-operational", "stopped", "initialising", "unknown".
const char *nodeStateName(std::uint8_t state);
// "present", "silent", "absent".
const char *presenceName(std::uint8_t presence);
// "open", "silent", "lost", "closed".
const char *linkStateName(std::int32_t state);

struct NmtCommand {
    const char *name;  // "start", "stop", "preop", "reset", "reset-comm"
    std::int32_t code;
};
std::span<const NmtCommand> nmtCommands();
// Null for a name that is none of them.
const NmtCommand *nmtCommandNamed(std::string_view name);
// "start, stop, preop, reset, reset-comm".
std::string nmtCommandNames();

// "0x1018" for (0x1018, 4).
std::string hexNumber(unsigned long long value, int digits);

}  // namespace velk::client
