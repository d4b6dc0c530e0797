// SPDX-License-Identifier: MIT
// The commands velkgate takes from MQTT and HTTP: one request body in, one reply
// body out, run through the library's C API on the link the daemon holds
// open. Every field is checked before anything is sent to the bridge.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canopen/eds.h"
#include "client/records.h"

namespace velk::gateway {

// What velkgate's --commands allows: nothing, sdo/read, or every verb.
enum class CommandPermission { off, readOnly, readWrite };

// The "code" of a reply that failed before or after the library was asked:
// the client layer's, shared with velkcan.
using client::badRequestCode;
using client::FailureCode;
using client::refusedCode;
using client::sdoAbortedCode;
using client::sdoBridgeFailureCode;
using client::sdoTooLargeCode;

struct CommandReply {
    nlohmann::ordered_json body;  // {"ok":true,...} or {"ok":false,"error":"...","code":N,...}
};

// `verb` is the topic after "velk/<rig>/cmd/": "sdo/read", "sdo/write", "nmt",
// "pdo/send". `sheets` holds the data sheet of each node that has one, by
// node id, for entries named rather than numbered and for their types.
// Runs the command through the C API (the link is open, its time-out
// `timeoutMs`, which the failures' words name) and never throws.
CommandReply handleCommand(std::string_view verb, std::string_view body, CommandPermission permission,
                           const std::map<int, canopen::DataSheet> &sheets, int timeoutMs);

// The verbs handleCommand takes: "sdo/read", "sdo/write", "nmt", "pdo/send".
std::vector<std::string_view> commandVerbs();

}  // namespace velk::gateway
