// SPDX-License-Identifier: MIT
// The commands velkgate takes from MQTT: one request body in, one reply
// body out, run through the library's C API on the link the daemon holds
// open. Every field is checked before anything is sent to the bridge.
#pragma once

#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "canopen/eds.h"

namespace velk::gateway {

// What velkgate's --commands allows: nothing, sdo/read, or every verb.
enum class CommandPermission { off, readOnly, readWrite };

// The "code" of a reply that failed before or after the library was asked;
// the library's own failures carry its ApiResult (VELK_RESULT_CODES), which
// are 1 and -1..-101, so these lie apart from them.
enum ReplyCode : int {
    badRequestCode = -400,        // the verb or body is wrong; nothing was sent
    refusedCode = -403,           // --commands does not allow the verb; nothing was sent
    sdoAbortedCode = -410,        // the node aborted the SDO transfer ("abortCode", "meaning")
    sdoBridgeFailureCode = -411,  // the bridge reported the SDO transfer failed ("abortCode", "meaning")
    sdoTooLargeCode = -413,       // the entry is larger than a reply carries
};

struct CommandReply {
    nlohmann::ordered_json body;  // {"ok":true,...} or {"ok":false,"error":"...","code":N,...}
};

// `verb` is the topic after "velk/<rig>/cmd/": "sdo/read", "sdo/write", "nmt",
// "pdo/send". `sheets` holds the data sheet of each node that has one, by
// node id, for entries named rather than numbered and for their types.
// Runs the command through the C API (the link is open) and never throws.
CommandReply handleCommand(std::string_view verb, std::string_view body, CommandPermission permission,
                           const std::map<int, canopen::DataSheet> &sheets);

}  // namespace velk::gateway
