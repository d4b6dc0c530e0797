// Commands from MQTT run through the C API. A stand-in until the command
// handling lands: it answers every verb as not handled.
#pragma once

#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "canopen/eds.h"

namespace velk::gateway {
enum class CommandPermission { off, readOnly, readWrite };
struct CommandReply {
    nlohmann::ordered_json body;
};  // {"ok":true,...} or {"ok":false,"error":"...","code":N,...}
// `verb` is the topic after "velk/<rig>/cmd/": "sdo/read", "sdo/write", "nmt", "pdo/send".
// Runs the command through the C API (the link is open) and never throws.
CommandReply handleCommand(std::string_view verb, std::string_view body, CommandPermission permission,
                           const std::map<int, canopen::DataSheet> &sheets);
}  // namespace velk::gateway
