// SPDX-License-Identifier: MIT
// The simulator's words: producer descriptions on the command line and
// the commands typed at a running velkbridge.
#pragma once

#include <string>
#include <vector>

#include "bridge_simulator.h"

namespace velk::sim {

// "COBID:LENGTH[:PERIOD_MS[:HEXDATA]]", e.g. "0x181:8:100" (a counter every
// 100 ms) or "0x281:2:0:AABB" (fixed bytes, sent on request or burst only).
bool parseProducer(const std::string &text, PdoProducer *producer, std::string *error);

// "1,2,3": node ids 1..127.
bool parseNodeList(const std::string &text, std::vector<std::uint8_t> *nodes, std::string *error);

// Runs one console line and returns what to print (ends with a newline).
std::string runConsoleCommand(BridgeSimulator &bridge, const std::string &line);

inline constexpr const char *consoleHelp =
    "commands:\n"
    "  pdo COBID:LENGTH[:PERIOD_MS[:HEXDATA]]   add or replace a PDO producer\n"
    "  burst COBID COUNT                        send COUNT frames of a producer at once\n"
    "  emcy NODE CODE REGISTER [HEX5]           raise an emergency of NODE\n"
    "  node-event NODE                          raise a node event\n"
    "  bridge-event CODE                        raise a bridge event\n"
    "  silence NODE / revive NODE               take a node off the bus, put it back\n"
    "  heartbeat NODE off / heartbeat NODE on   stop or resume a node's heartbeat\n"
    "  reboot NODE                              power-cycle a node: it boots with its power-on values\n"
    "  identity NODE VENDOR PRODUCT REV SERIAL  another device at NODE's id: its 0x1018, then a reboot\n"
    "  last-error CODE / reset-code CODE        what the bridge reports next\n"
    "  trace on / trace off                     print every frame on the bus in candump -L form\n"
    "                                           (\" T\" after a frame the bridge sent)\n"
    "  status                                   nodes, producers, forwarded and transmitted PDOs\n"
    "  help                                     this list\n"
    "numbers are decimal or 0x-prefixed hexadecimal\n";

}  // namespace velk::sim
