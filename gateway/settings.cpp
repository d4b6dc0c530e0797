// SPDX-License-Identifier: MIT
#include "settings.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "canopen/text.h"

namespace velk::gateway {

namespace {

using nlohmann::json;

std::string readFile(const std::string &path, const std::string &what) {
    auto text = fileText(path);
    if (!text) throw SettingsError("cannot read the " + what + " " + path);
    return std::move(*text);
}

std::int32_t cobIdOf(const std::string &text, const std::string &where) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(canopen::trim(text), 0x7FF, &value))
        throw SettingsError(where + ": '" + text + "' is not a COB-ID (0..0x7FF, such as 0x181)");
    return static_cast<std::int32_t>(value);
}

int nodeOf(const std::string &text, const std::string &where) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(canopen::trim(text), 127, &value) || value == 0)
        throw SettingsError(where + ": '" + text + "' is not a node id (1..127)");
    return static_cast<int>(value);
}

// "NODE:FILE" or "COBID:HZ" split at the first ':'.
std::pair<std::string, std::string> pairOf(const std::string &text, const std::string &option,
                                           const std::string &form) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw SettingsError(option + " '" + text + "' is not " + form);
    return {text.substr(0, colon), text.substr(colon + 1)};
}

double rateOf(const std::string &text, const std::string &where) {
    char *end = nullptr;
    const double hz = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(hz > 0) || hz > 100000)
        throw SettingsError(where + ": '" + text + "' is not a rate in Hz (above 0, at most 100000)");
    return hz;
}

void setBroker(Settings *s, const std::string &text) {
    const auto colon = text.rfind(':');
    s->brokerHost = text.substr(0, colon);
    if (s->brokerHost.empty()) throw SettingsError("--broker '" + text + "' names no host");
    if (colon == std::string::npos) return;
    unsigned long long port = 0;
    if (!canopen::parseNumber(text.substr(colon + 1), 65535, &port) || port == 0)
        throw SettingsError("--broker '" + text + "': the port must be a number 1..65535");
    s->brokerPort = static_cast<int>(port);
}

// "127.0.0.1:8080": a dotted IPv4 address, since the token rule depends on
// whether it is loopback, which a host name does not say.
void setHttp(Settings *s, const std::string &text) {
    const auto colon = text.rfind(':');
    in_addr parsed{};
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1)
        throw SettingsError("--http '" + text + "' must be ADDRESS:PORT with a dotted IPv4 address");
    unsigned long long port = 0;
    if (!canopen::parseNumber(text.substr(colon + 1), 65535, &port) || port == 0)
        throw SettingsError("--http '" + text + "': the port must be a number 1..65535");
    s->httpHost = text.substr(0, colon);
    s->httpPort = static_cast<int>(port);
}

CommandPermission permissionOf(const std::string &text) {
    if (text == "read-only") return CommandPermission::readOnly;
    if (text == "read-write") return CommandPermission::readWrite;
    if (text == "off") return CommandPermission::off;
    throw SettingsError("--commands '" + text + "' must be read-only, read-write or off");
}

std::string text(const json &value, const std::string &key) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned() || value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number()) return value.dump();
    throw SettingsError("config: \"" + key + "\" must be a string or a number");
}

// The config file's keys are the options' names; a key it does not know is
// refused, since a misspelt one would otherwise be ignored in silence.
void applyConfig(Settings *s, const std::string &path, std::string *credentials, bool *brokerGiven) {
    json j;
    try {
        j = json::parse(readFile(path, "config file"));
    } catch (const json::parse_error &e) {
        throw SettingsError("config file " + path + " is not JSON: " + e.what());
    }
    if (!j.is_object()) throw SettingsError("config file " + path + " must hold a JSON object");
    for (const auto &[key, value] : j.items()) {
        const std::string where = "config \"" + key + "\"";
        if (key == "bridge")
            s->bridge = text(value, key);
        else if (key == "rig")
            s->rig = text(value, key);
        else if (key == "broker") {
            setBroker(s, text(value, key));
            *brokerGiven = true;
        } else if (key == "clientId")
            s->clientId = text(value, key);
        else if (key == "pdo") {
            if (!value.is_array()) throw SettingsError(where + " must be a list of COB-IDs");
            for (const auto &c : value) s->pdos.push_back(cobIdOf(text(c, key), where));
        } else if (key == "eds") {
            if (!value.is_object()) throw SettingsError(where + " must map node ids to data sheet files");
            for (const auto &[node, file] : value.items()) s->eds[nodeOf(node, where)] = text(file, key);
        } else if (key == "rate") {
            if (!value.is_object()) throw SettingsError(where + " must map COB-IDs to rates in Hz");
            for (const auto &[cob, hz] : value.items()) s->rates[cobIdOf(cob, where)] = rateOf(text(hz, key), where);
        } else if (key == "pollMs") {
            if (!value.is_number_integer() || value.get<long long>() < 100 || value.get<long long>() > 3600000)
                throw SettingsError(where + " must be a whole number of milliseconds, 100..3600000");
            s->pollMs = value.get<int>();
        } else if (key == "commands")
            s->commands = permissionOf(text(value, key));
        else if (key == "cafile")
            s->cafile = text(value, key);
        else if (key == "cert")
            s->cert = text(value, key);
        else if (key == "key")
            s->key = text(value, key);
        else if (key == "http")
            setHttp(s, text(value, key));
        else if (key == "httpTokenRequired") {
            if (!value.is_boolean()) throw SettingsError(where + " must be true or false");
            s->httpTokenRequired = value.get<bool>();
        } else if (key == "httpCert")
            s->httpCert = text(value, key);
        else if (key == "httpKey")
            s->httpKey = text(value, key);
        else if (key == "httpTokenFile")
            s->httpTokenFile = text(value, key);
        else if (key == "httpReadTokenFile")
            s->httpReadTokenFile = text(value, key);
        else if (key == "haDiscovery")
            s->haDiscovery = text(value, key);
        else if (key == "credentials")
            *credentials = text(value, key);
        else if (key == "user" || key == "password")
            throw SettingsError(where +
                                ": give the broker's user and password in a --credentials file or in "
                                "VELKGATE_USER and VELKGATE_PASSWORD");
        else
            throw SettingsError("config file " + path + " has an unknown key \"" + key + "\"");
    }
}

// "user:password" on the first line, or {"user":…,"password":…}.
void readCredentials(Settings *s, const std::string &path) {
    std::string content = readFile(path, "credentials file");
    const std::string_view trimmed = canopen::trim(content);
    if (!trimmed.empty() && trimmed.front() == '{') {
        json j = json::parse(trimmed, nullptr, false);
        if (!j.is_object() || !j.contains("user") || !j["user"].is_string() ||
            (j.contains("password") && !j["password"].is_string()))
            throw SettingsError("credentials file " + path + ": JSON must be {\"user\":\"…\",\"password\":\"…\"}");
        s->user = j["user"].get<std::string>();
        s->password = j.value("password", "");
        return;
    }
    std::string line(trimmed.substr(0, trimmed.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        throw SettingsError("credentials file " + path + " must hold user:password or JSON");
    s->user = line.substr(0, colon);
    s->password = line.substr(colon + 1);
}

void check(const Settings &s) {
    if (s.bridge.empty()) throw SettingsError("no bridge: give --bridge ADDRESS (or \"bridge\" in the config)");
    if (s.rig.empty()) throw SettingsError("no rig name: give --rig NAME (or \"rig\" in the config)");
    if (s.rig.find_first_of("/+#") != std::string::npos)
        throw SettingsError("rig name '" + s.rig + "' must not hold '/', '+' or '#': it is one topic level");
    if (s.cert.empty() != s.key.empty()) throw SettingsError("--cert and --key go together");
    if (!s.cert.empty() && s.cafile.empty()) throw SettingsError("--cert needs --cafile");
    if (s.httpHost.empty()) {
        const std::pair<bool, const char *> needsHttp[] = {{s.httpTokenRequired, "--http-token-required"},
                                                           {!s.httpCert.empty(), "--http-cert"},
                                                           {!s.httpKey.empty(), "--http-key"},
                                                           {!s.httpTokenFile.empty(), "--http-token-file"},
                                                           {!s.httpReadTokenFile.empty(), "--http-read-token-file"}};
        for (const auto &[given, option] : needsHttp)
            if (given) throw SettingsError(std::string(option) + " goes with --http");
    }
    if (s.httpCert.empty() != s.httpKey.empty()) throw SettingsError("--http-cert and --http-key go together");
    if (!s.httpTokenFile.empty() && s.httpTokenFile == s.httpReadTokenFile)
        throw SettingsError("--http-token-file and --http-read-token-file must be two files");
    if (!s.haDiscovery.empty() && (s.haDiscovery.find_first_of("+#") != std::string::npos ||
                                   s.haDiscovery.front() == '/' || s.haDiscovery.back() == '/'))
        throw SettingsError("--ha-discovery '" + s.haDiscovery +
                            "' must be a topic prefix such as homeassistant: no '+', '#' nor a '/' at either end");
    if (!s.haDiscovery.empty() && !s.useBroker) throw SettingsError("--ha-discovery needs a broker");
}

}  // namespace

const char *permissionName(CommandPermission permission) {
    return permission == CommandPermission::off        ? "off"
           : permission == CommandPermission::readOnly ? "read-only"
                                                       : "read-write";
}

std::optional<std::string> fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string cobIdText(std::int32_t cobId) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%03X", static_cast<unsigned>(cobId));
    return text;
}

std::optional<Settings> parseSettings(int argc, const char *const *argv, int *exitCode) {
    CLI::App app{"velkgate: one bridge's CANopen network on an MQTT broker"};
    std::string config, bridge, rig, broker, clientId, commands, cafile, cert, key, credentials, http;
    std::string httpCert, httpKey, httpTokenFile, httpReadTokenFile, haDiscovery;
    bool httpTokenRequired = false;
    std::vector<std::string> pdos, eds, rates;
    int pollMs = 0;
    app.add_option("--config", config, "JSON file of settings; options given as well win");
    app.add_option("--bridge", bridge, "the bridge's IPv4 address or host name");
    app.add_option("--rig", rig, "name of the rig: topics begin with velk/<rig>/");
    app.add_option("--broker", broker, "MQTT broker HOST[:PORT] (default 127.0.0.1:1883)");
    app.add_option("--client-id", clientId, "MQTT client id (default velkgate-<rig>-<8 random hex digits>)");
    app.add_option("--pdo", pdos, "a COB-ID to forward (repeatable)");
    app.add_option("--eds", eds, "NODE:FILE, the node's data sheet: its TPDOs are published by name (repeatable)");
    app.add_option("--rate", rates, "COBID:HZ, publish that PDO at most HZ times a second (repeatable)");
    app.add_option("--poll-ms", pollMs, "node state poll period in ms (default 1000)")->check(CLI::Range(100, 3600000));
    app.add_option("--commands", commands, "read-only (default), read-write or off");
    app.add_option("--cafile", cafile, "CA certificate: connect to the broker by TLS");
    app.add_option("--cert", cert, "client certificate for TLS");
    app.add_option("--key", key, "client key for TLS");
    app.add_option("--http", http,
                   "serve the dashboard and the HTTP API on ADDRESS:PORT (dotted IPv4; loopback needs no token)");
    app.add_flag("--http-token-required", httpTokenRequired, "require the token on loopback too");
    app.add_option("--http-cert", httpCert, "serve HTTPS with this certificate chain (PEM)");
    app.add_option("--http-key", httpKey, "the private key (PEM) of --http-cert");
    app.add_option("--http-token-file", httpTokenFile,
                   "keep the command token in FILE (made with mode 0600 when absent): it outlives restarts");
    app.add_option("--http-read-token-file", httpReadTokenFile,
                   "a token in FILE (made when absent) that reads but commands nothing; with it every GET of "
                   "/api/ needs a token");
    app.add_option("--ha-discovery", haDiscovery,
                   "publish Home Assistant MQTT discovery under PREFIX (such as homeassistant); off by default");
    app.add_option("--credentials", credentials, "file of user:password or {\"user\":…,\"password\":…}");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        *exitCode = app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        *exitCode = 2;
        return std::nullopt;
    }
    Settings s;
    std::string credentialsFile;
    bool brokerInConfig = false;
    if (!config.empty()) applyConfig(&s, config, &credentialsFile, &brokerInConfig);
    if (!bridge.empty()) s.bridge = bridge;
    if (!rig.empty()) s.rig = rig;
    if (!broker.empty()) setBroker(&s, broker);
    if (!http.empty()) setHttp(&s, http);
    if (httpTokenRequired) s.httpTokenRequired = true;
    if (!httpCert.empty()) s.httpCert = httpCert;
    if (!httpKey.empty()) s.httpKey = httpKey;
    if (!httpTokenFile.empty()) s.httpTokenFile = httpTokenFile;
    if (!httpReadTokenFile.empty()) s.httpReadTokenFile = httpReadTokenFile;
    if (!haDiscovery.empty()) s.haDiscovery = haDiscovery;
    s.useBroker = s.httpHost.empty() || !broker.empty() || brokerInConfig;
    if (!clientId.empty()) s.clientId = clientId;
    for (const auto &p : pdos) s.pdos.push_back(cobIdOf(p, "--pdo"));
    for (const auto &e : eds) {
        const auto [node, file] = pairOf(e, "--eds", "NODE:FILE");
        s.eds[nodeOf(node, "--eds")] = file;
    }
    for (const auto &r : rates) {
        const auto [cob, hz] = pairOf(r, "--rate", "COBID:HZ");
        s.rates[cobIdOf(cob, "--rate")] = rateOf(hz, "--rate");
    }
    if (pollMs != 0) s.pollMs = pollMs;
    if (!commands.empty()) s.commands = permissionOf(commands);
    if (!cafile.empty()) s.cafile = cafile;
    if (!cert.empty()) s.cert = cert;
    if (!key.empty()) s.key = key;
    if (!credentials.empty()) credentialsFile = credentials;
    if (!credentialsFile.empty()) readCredentials(&s, credentialsFile);
    const char *user = std::getenv("VELKGATE_USER");
    const char *password = std::getenv("VELKGATE_PASSWORD");
    if (user && *user) {
        if (!credentialsFile.empty())
            throw SettingsError("both a credentials file and VELKGATE_USER are given: use one");
        s.user = user;
        s.password = password ? password : "";
    } else if (password && *password && credentialsFile.empty()) {
        throw SettingsError("VELKGATE_PASSWORD is set without VELKGATE_USER");
    }
    // A client id others can guess lets any client take velkgate's session
    // over (the broker drops the older of two clients with one id).
    if (s.clientId.empty()) {
        std::random_device random;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
        s.clientId = "velkgate-" + s.rig + suffix;
    }
    check(s);
    return s;
}

}  // namespace velk::gateway
