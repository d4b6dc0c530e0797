// SPDX-License-Identifier: MIT
// What velkgate is told: a JSON file, options over it, and the broker's
// user and password from a file or the environment (never an option, so
// that they do not show in the process list).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "verbs.h"

namespace velk::gateway {

// A setting that cannot be used, said in words; velkgate exits with 2.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::string bridge;  // dotted IPv4 or host name
    std::string rig;     // the topic level after "velk/"
    std::string brokerHost = "127.0.0.1";
    int brokerPort = 1883;
    std::string clientId;  // "velkgate-<rig>-<8 random hex digits>" when not given
    std::vector<std::int32_t> pdos;
    std::map<int, std::string> eds;        // node -> data sheet path
    std::map<std::int32_t, double> rates;  // COB-ID -> publications a second at most
    int pollMs = 1000;
    CommandPermission commands = CommandPermission::readOnly;
    std::string cafile, cert, key;
    std::string user, password;  // secrets: never logged
    int tcpTimeoutMs = 2000;
    // MQTT is optional when the HTTP API is served: without --broker (or
    // "broker" in the config) and with --http, velkgate uses no broker.
    bool useBroker = true;
    std::string httpHost;  // dotted IPv4; empty: no HTTP API
    int httpPort = 0;
    // Loopback needs no token unless this is set (as a test does to see the
    // rule of a non-loopback listener on loopback).
    bool httpTokenRequired = false;
    // HTTPS with this certificate chain and key (PEM); both or neither.
    std::string httpCert, httpKey;
    // The command token kept in a file (made, mode 0600, when absent) so
    // that it outlives a restart; and a token that reads but commands
    // nothing, with which every GET of /api/ needs a token.
    std::string httpTokenFile, httpReadTokenFile;
    // Home Assistant's MQTT discovery under this topic prefix; empty: off.
    std::string haDiscovery;
    // A network description: brought up at each link opening, its nodes
    // supervised. Empty: none.
    std::string network;
};

// Settings from velkgate's arguments (and the --config file and
// --credentials file they name, and VELKGATE_USER/VELKGATE_PASSWORD).
// nullopt with `exitCode` set when the arguments asked for help (0) or were
// refused by the parser (2, the message printed). SettingsError for the
// rest.
std::optional<Settings> parseSettings(int argc, const char *const *argv, int *exitCode);

// "off", "read-only", "read-write": as --commands takes them.
const char *permissionName(CommandPermission permission);

// A whole file's bytes; nullopt when it cannot be opened.
std::optional<std::string> fileText(const std::string &path);

// "0x181": the topic level and the "cobId" text of a PDO.
std::string cobIdText(std::int32_t cobId);

}  // namespace velk::gateway
