// SPDX-License-Identifier: MIT
#include "settings.h"

#include <arpa/inet.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "canopen/text.h"

namespace velk::gateway {

namespace {

using nlohmann::json;

// Builds one checked Settings from the command line, an optional JSON config file, a credentials
// file and two environment variables. parseSettings drives it: CLI11 fills plain locals,
// applyConfig writes the config file's values, and then the options given are laid over them, so
// that order decides which source wins. Config values are turned to text so that both sources go
// through the same converters, such as cobIdOf, rateOf and setHttp. Credentials and the client id
// follow, and check judges the merged result last. Wrong values leave as SettingsError; help and
// CLI11's own parse errors return nullopt with an exit code.
std::string readFile(const std::string &path, const std::string &what) {
    auto text = fileText(path);
    if (!text) throw SettingsError("cannot read the " + what + " " + path);
    // Moved explicitly: `*text` is not a local's name, so a plain return would copy the whole
    // file.
    return std::move(*text);
}

// `where` opens the error, so the caller passes the option or config key the text came from. The
// limit 0x7FF is the highest 11-bit CAN identifier, which also makes the cast to int32 lossless.
std::int32_t cobIdOf(const std::string &text, const std::string &where) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(canopen::trim(text), 0x7FF, &value))
        throw SettingsError(where + ": '" + text + "' is not a COB-ID (0..0x7FF, such as 0x181)");
    return static_cast<std::int32_t>(value);
}

int nodeOf(const std::string &text, const std::string &where) {
    unsigned long long value = 0;
    // The limit passed to parseNumber bounds only the top, so 0 is refused by a test of its own.
    if (!canopen::parseNumber(canopen::trim(text), 127, &value) || value == 0)
        throw SettingsError(where + ": '" + text + "' is not a node id (1..127)");
    return static_cast<int>(value);
}

// "NODE:FILE" or "COBID:HZ" split at the first ':'.
std::pair<std::string, std::string> pairOf(const std::string &text, const std::string &option,
                                           const std::string &form) {
    // Only the first ':' splits, so a file name may hold more of them: "5:a:b.eds" gives "5" and
    // "a:b.eds". A ':' at the very start or end would leave one half empty and is refused.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw SettingsError(option + " '" + text + "' is not " + form);
    return {text.substr(0, colon), text.substr(colon + 1)};
}

double rateOf(const std::string &text, const std::string &where) {
    char *end = nullptr;
    const double hz = std::strtod(text.c_str(), &end);
    // `*end` must be the terminator, so "20Hz" is refused for its tail. `!(hz > 0)` rather than
    // `hz <= 0` also catches the NaN that strtod reads from "nan", and the upper bound catches
    // "inf".
    if (text.empty() || *end != '\0' || !(hz > 0) || hz > 100000)
        throw SettingsError(where + ": '" + text + "' is not a rate in Hz (above 0, at most 100000)");
    return hz;
}

void setBroker(Settings *s, const std::string &text) {
    const auto colon = text.rfind(':');
    // Without a ':' colon is npos, and substr then takes the whole text as the host; the port
    // keeps the value it had. "broker.local:8883" gives host "broker.local" and port 8883, while
    // ":1883" is refused for its empty host.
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
    // inet_pton returns 1 only for a full dotted address, so "localhost:8080" is refused here.
    // `parsed` merely receives the result and is not used further. Unlike in setBroker, the port
    // is not optional.
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1)
        throw SettingsError("--http '" + text + "' must be ADDRESS:PORT with a dotted IPv4 address");
    unsigned long long port = 0;
    if (!canopen::parseNumber(text.substr(colon + 1), 65535, &port) || port == 0)
        throw SettingsError("--http '" + text + "': the port must be a number 1..65535");
    // Written only once both halves have passed. A non-empty httpHost is what parseSettings and
    // check later take to mean that HTTP is asked for.
    s->httpHost = text.substr(0, colon);
    s->httpPort = static_cast<int>(port);
}

// Matches the exact lower-case words. permissionName gives the same words back, so a change to one
// needs the other changed too.
CommandPermission permissionOf(const std::string &text) {
    if (text == "read-only") return CommandPermission::readOnly;
    if (text == "read-write") return CommandPermission::readWrite;
    if (text == "off") return CommandPermission::off;
    throw SettingsError("--commands '" + text + "' must be read-only, read-write or off");
}

// A key as an error quotes it: a wrong file's key may be of any length.
std::string keyText(const std::string &key) {
    constexpr std::size_t longest = 60;
    if (key.size() <= longest) return "\"" + key + "\"";
    // Here key is longer than 60 bytes, so key[cut] exists. UTF-8 continuation bytes look like
    // 10xxxxxx: with a two-byte character at bytes 59 and 60, key[60] is one, cut steps back to
    // 59, and the character is left out whole.
    std::size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return "\"" + key.substr(0, cut) + "…\"";
}

// Brings a config value to the text an option would have carried, so that one converter serves
// both: the string "20" and the number 20 both come out as "20", and 0.5 goes through dump.
// Booleans, null, lists and objects are refused.
std::string text(const json &value, const std::string &key) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned() || value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number()) return value.dump();
    throw SettingsError("config " + keyText(key) + " must be a string or a number");
}

// A config file is a person's few lines: anything larger or deeper is a
// wrong file.
constexpr std::size_t largestConfig = 1 << 20;
// Counted in nested objects and lists, the outermost being the first.
constexpr int deepestConfig = 8;

// One of the config file's keys: the option's name without its "--", which
// the file may also spell in camelCase or snake_case.
struct ConfigKey {
    const char *option;  // "poll-ms"
    const char *shown;   // "pollMs": as the docs and errors spell it
};

// The first spelling must equal the literal applyConfig compares with: an entry here without its
// branch there ends in the unknown key error, and a branch without an entry is never reached. Keys
// are matched by the first spelling alone, so the second must come to the same normalKey, as
// "client-id" and "clientId" both come to "clientid".
constexpr ConfigKey configKeys[] = {
    {"bridge", "bridge"},
    {"rig", "rig"},
    {"broker", "broker"},
    {"client-id", "clientId"},
    {"pdo", "pdo"},
    {"eds", "eds"},
    {"rate", "rate"},
    {"poll-ms", "pollMs"},
    {"commands", "commands"},
    {"cafile", "cafile"},
    {"cert", "cert"},
    {"key", "key"},
    {"http", "http"},
    {"http-token-required", "httpTokenRequired"},
    {"http-cert", "httpCert"},
    {"http-key", "httpKey"},
    {"http-token-file", "httpTokenFile"},
    {"http-read-token-file", "httpReadTokenFile"},
    {"ha-discovery", "haDiscovery"},
    {"network", "network"},
    {"credentials", "credentials"},
};

// "poll-ms", "pollMs", "poll_ms" and "POLL_MS" all come to "pollms".
std::string normalKey(std::string_view key) {
    std::string normal;
    for (const char c : key)
        if (c != '-' && c != '_') normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return normal;
}

// The option a key of the config file names; nullptr for none.
const char *optionOfKey(std::string_view key) {
    // Both sides are normalised before they are compared. What comes back points into the static
    // table, not into `key`, so it outlives the caller's string.
    const std::string normal = normalKey(key);
    for (const auto &k : configKeys)
        if (normalKey(k.option) == normal) return k.option;
    return nullptr;
}

// Lists the camelCase spellings in table order for the unknown key error.
std::string knownKeys() {
    std::string list;
    for (const auto &k : configKeys) list += std::string(list.empty() ? "" : ", ") + k.shown;
    return list;
}

// Parsed with its keys seen one by one, since JSON keeps only the last of
// a key given twice, and a key spelt two ways would otherwise take the
// later one in silence.
json parseConfig(const std::string &path) {
    const std::string content = readFile(path, "config file");
    // Measured after the read but before the parse, so an oversized file costs memory for its text
    // but none for a JSON tree. The limit shifted right by 10 reads as 1024 KiB.
    if (content.size() > largestConfig)
        throw SettingsError("config file " + path + " is larger than " + std::to_string(largestConfig >> 10) +
                            " KiB: is it the right file?");
    std::map<std::string, std::string> seen;  // normal key -> the key as the file spells it
    const auto watch = [&](int depth, json::parse_event_t event, json &parsed) {
        using Event = json::parse_event_t;
        // The outermost value opens at depth 0, so eight levels have depths 0 to 7 and the ninth,
        // opening at depth 8, is refused while parsing, before the tree grows deeper.
        if ((event == Event::object_start || event == Event::array_start) && depth >= deepestConfig)
            throw SettingsError("config file " + path + " nests deeper than " + std::to_string(deepestConfig) +
                                " levels");
        // Depth 1 is the keys of the outermost object; the node ids and COB-IDs inside "eds" and
        // "rate" are not compared here.
        if (event == Event::key && depth == 1) {
            const auto &key = parsed.get_ref<const std::string &>();
            // emplace leaves an existing entry alone, so on a clash `earlier` still holds the
            // first spelling. "pollMs" followed by "poll_ms" meets at "pollms" and the error
            // quotes both; "rig" followed by "rig" is reported as given twice.
            const auto [earlier, first] = seen.emplace(normalKey(key), key);
            if (!first)
                throw SettingsError("config file " + path + " gives " +
                                    (earlier->second == key ? keyText(key) + " twice"
                                                            : keyText(earlier->second) + " and " + keyText(key) +
                                                                  ", one key spelt two ways") +
                                    ": give it once");
        }
        // True keeps the value; false would make the parser drop it from the result.
        return true;
    };
    try {
        return json::parse(content, watch);
    } catch (const json::exception &e) {
        // Only the library's own exceptions are reworded here; a SettingsError thrown inside
        // `watch` passes through with its own message.
        throw SettingsError("config file " + path + " is not JSON: " + e.what());
    }
}

// The config file's keys are the options' names; a key it does not know is
// refused, since a misspelt one would otherwise be ignored in silence.
void applyConfig(Settings *s, const std::string &path, std::string *credentials, bool *brokerGiven) {
    // Writes straight into `s`, so it must run before the options are applied. The credentials
    // path is only handed back, not read, since --credentials may still replace it; `brokerGiven`
    // records that the file named a broker, which the broker's host alone would not tell.
    const json j = parseConfig(path);
    if (!j.is_object()) throw SettingsError("config file " + path + " must hold a JSON object");
    for (const auto &[key, value] : j.items()) {
        const std::string where = "config " + keyText(key);
        // A string_view must not be built from nullptr, so an unknown key becomes "". That matches
        // no option below and falls through to the last two branches, which word the refusal.
        const std::string_view option = optionOfKey(key) ? optionOfKey(key) : "";
        if (option == "bridge")
            s->bridge = text(value, key);
        else if (option == "rig")
            s->rig = text(value, key);
        else if (option == "broker") {
            setBroker(s, text(value, key));
            *brokerGiven = true;
        } else if (option == "client-id")
            s->clientId = text(value, key);
        else if (option == "pdo") {
            if (!value.is_array()) throw SettingsError(where + " must be a list of COB-IDs");
            // Each entry may be a string or a number; text turns 385 into "385" before cobIdOf
            // reads it.
            for (const auto &c : value) s->pdos.push_back(cobIdOf(text(c, key), where));
        } else if (option == "eds") {
            if (!value.is_object()) throw SettingsError(where + " must map node ids to data sheet files");
            for (const auto &[node, file] : value.items()) s->eds[nodeOf(node, where)] = text(file, key);
        } else if (option == "rate") {
            if (!value.is_object()) throw SettingsError(where + " must map COB-IDs to rates in Hz");
            for (const auto &[cob, hz] : value.items()) s->rates[cobIdOf(cob, where)] = rateOf(text(hz, key), where);
        } else if (option == "poll-ms") {
            // The type is tested first, so get<long long> meets only integers; "1000" as a string
            // and 1000.5 are both refused. The range is checked in long long before the value is
            // narrowed to int, and is the same as that of --poll-ms.
            if (!value.is_number_integer() || value.get<long long>() < 100 || value.get<long long>() > 3600000)
                throw SettingsError(where + " must be a whole number of milliseconds, 100..3600000");
            s->pollMs = value.get<int>();
        } else if (option == "commands")
            s->commands = permissionOf(text(value, key));
        else if (option == "cafile")
            s->cafile = text(value, key);
        else if (option == "cert")
            s->cert = text(value, key);
        else if (option == "key")
            s->key = text(value, key);
        else if (option == "http")
            setHttp(s, text(value, key));
        else if (option == "http-token-required") {
            // Only a JSON boolean will do, not "true" as a string.
            if (!value.is_boolean()) throw SettingsError(where + " must be true or false");
            s->httpTokenRequired = value.get<bool>();
        } else if (option == "http-cert")
            s->httpCert = text(value, key);
        else if (option == "http-key")
            s->httpKey = text(value, key);
        else if (option == "http-token-file")
            s->httpTokenFile = text(value, key);
        else if (option == "http-read-token-file")
            s->httpReadTokenFile = text(value, key);
        else if (option == "ha-discovery")
            s->haDiscovery = text(value, key);
        else if (option == "network")
            s->network = text(value, key);
        else if (option == "credentials")
            *credentials = text(value, key);
        else if (normalKey(key) == "user" || normalKey(key) == "password")
            throw SettingsError(where +
                                ": give the broker's user and password in a --credentials file or in "
                                "VELKGATE_USER and VELKGATE_PASSWORD");
        else
            throw SettingsError("config file " + path + " has an unknown key " + keyText(key) + "; it takes " +
                                knownKeys() + " (or each as its option is spelt, such as poll-ms, or poll_ms)");
    }
}

// "user:password" on the first line, or {"user":…,"password":…}.
void readCredentials(Settings *s, const std::string &path) {
    std::string content = readFile(path, "credentials file");
    // A view into `content`, which therefore must stay alive and unchanged until the function
    // returns.
    const std::string_view trimmed = canopen::trim(content);
    if (!trimmed.empty() && trimmed.front() == '{') {
        // With exceptions off, broken JSON yields a discarded value, for which is_object is false,
        // so it ends in the same error as a wrong shape. That message names the path and quotes
        // nothing of the file.
        json j = json::parse(trimmed, nullptr, false);
        // The types are checked before the reads below because get and value throw a json
        // exception on a mismatch, which nothing here would turn into a SettingsError. A missing
        // password is allowed and becomes empty.
        if (!j.is_object() || !j.contains("user") || !j["user"].is_string() ||
            (j.contains("password") && !j["password"].is_string()))
            throw SettingsError("credentials file " + path + ": JSON must be {\"user\":\"…\",\"password\":\"…\"}");
        s->user = j["user"].get<std::string>();
        s->password = j.value("password", "");
        return;
    }
    std::string line(trimmed.substr(0, trimmed.find('\n')));
    // A file with CRLF line ends would otherwise leave '\r' as the password's last character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first ':' splits, so a password may hold more: "rig:a:b" gives user "rig" and password
    // "a:b". "rig:" is accepted with an empty password; ":b" is refused for want of a user.
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        throw SettingsError("credentials file " + path + " must hold user:password or JSON");
    s->user = line.substr(0, colon);
    s->password = line.substr(colon + 1);
}

// Why a file cannot be read, in words; empty when it can.
std::string unreadable(const std::string &path) {
    // Not blocking, so that a FIFO without a writer is found empty rather
    // than holding the start up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    char byte = 0;
    // One byte is enough to tell a readable file from one that opens but cannot be read, such as a
    // directory, and from an empty one.
    const ssize_t got = ::read(fd, &byte, 1);
    // Saved at once, since close may overwrite errno before the message is made.
    const int error = errno;
    ::close(fd);
    if (got < 0) return std::strerror(error);
    return got == 0 ? "it is empty" : "";
}

// The files named are read only later (the data sheets before the bridge is
// reached, the TLS files at each connect): found wrong now, they stop the
// start with words rather than a retry that can never succeed.
void checkFiles(const Settings &s) {
    const auto readable = [](const std::string &path, const std::string &what) {
        if (const auto why = unreadable(path); !why.empty()) throw SettingsError("cannot read " + what + ": " + why);
    };
    for (const auto &[node, path] : s.eds)
        readable(path, "the data sheet " + path + " of node " + std::to_string(node) + " (--eds)");
    if (!s.cafile.empty()) readable(s.cafile, "--cafile " + s.cafile);
    if (!s.cert.empty()) readable(s.cert, "--cert " + s.cert);
    if (!s.key.empty()) readable(s.key, "--key " + s.key);
}

// Runs on the merged settings, so the two halves of a pair may come from different sources, such
// as a certificate from the config file and its key from an option.
void check(const Settings &s) {
    if (s.bridge.empty()) throw SettingsError("no bridge: give --bridge ADDRESS (or \"bridge\" in the config)");
    if (s.rig.empty()) throw SettingsError("no rig name: give --rig NAME (or \"rig\" in the config)");
    // '/' separates MQTT topic levels, and '+' and '#' are wildcards that a topic published to
    // must not contain.
    if (s.rig.find_first_of("/+#") != std::string::npos)
        throw SettingsError("rig name '" + s.rig + "' must not hold '/', '+' or '#': it is one topic level");
    // Unequal emptiness means exactly one of the two was given.
    if (s.cert.empty() != s.key.empty()) throw SettingsError("--cert and --key go together");
    if (!s.cert.empty() && s.cafile.empty()) throw SettingsError("--cert needs --cafile");
    if (s.httpHost.empty()) {
        // Settings that mean something only with an HTTP server. Each is refused by its option
        // name, even when the config file gave it, and the first one found is the one reported.
        const std::pair<bool, const char *> needsHttp[] = {{s.httpTokenRequired, "--http-token-required"},
                                                           {!s.httpCert.empty(), "--http-cert"},
                                                           {!s.httpKey.empty(), "--http-key"},
                                                           {!s.httpTokenFile.empty(), "--http-token-file"},
                                                           {!s.httpReadTokenFile.empty(), "--http-read-token-file"}};
        for (const auto &[given, option] : needsHttp)
            if (given) throw SettingsError(std::string(option) + " goes with --http");
    }
    if (s.httpCert.empty() != s.httpKey.empty()) throw SettingsError("--http-cert and --http-key go together");
    // Two paths left empty are equal as well, so the first test keeps the case where neither is
    // given from being refused.
    if (!s.httpTokenFile.empty() && s.httpTokenFile == s.httpReadTokenFile)
        throw SettingsError("--http-token-file and --http-read-token-file must be two files");
    // The emptiness test comes first because front and back are undefined on an empty string. A
    // '/' inside is accepted: "home/ha" passes, "/ha" and "ha/" do not.
    if (!s.haDiscovery.empty() && (s.haDiscovery.find_first_of("+#") != std::string::npos ||
                                   s.haDiscovery.front() == '/' || s.haDiscovery.back() == '/'))
        throw SettingsError("--ha-discovery '" + s.haDiscovery +
                            "' must be a topic prefix such as homeassistant: no '+', '#' nor a '/' at either end");
    if (!s.haDiscovery.empty() && !s.useBroker) throw SettingsError("--ha-discovery needs a broker");
    // Left to the end, so the disk is touched only once the settings agree with each other.
    checkFiles(s);
}

}  // namespace

const char *permissionName(CommandPermission permission) {
    // The last arm takes whatever is neither off nor readOnly, so a further CommandPermission
    // value would be named "read-write" until it gets an arm here.
    return permission == CommandPermission::off        ? "off"
           : permission == CommandPermission::readOnly ? "read-only"
                                                       : "read-write";
}

// nullopt means the file could not be opened; an empty file gives an empty string. Binary mode
// keeps the bytes as they are.
std::optional<std::string> fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string cobIdText(std::int32_t cobId) {
    char text[16];
    // At least three hex digits, padded with zeros: 0x80 becomes "0x080". The longest text, eight
    // digits with "0x" and the terminator, takes 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%03X", static_cast<unsigned>(cobId));
    return text;
}

std::optional<Settings> parseSettings(int argc, const char *const *argv, int *exitCode) {
    CLI::App app{"velkgate: one bridge's CANopen network on an MQTT broker"};
    // An empty string here, or 0 for pollMs, stands for an option not given and leaves the config
    // file's value or the default in place. 0 is free for this because --poll-ms starts at 100.
    std::string config, bridge, rig, broker, clientId, commands, cafile, cert, key, credentials, http;
    std::string httpCert, httpKey, httpTokenFile, httpReadTokenFile, haDiscovery, network;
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
    app.add_option("--network", network,
                   "a network description (JSON or YAML): brought up at each link opening and on a node's "
                   "unexpected boot-up where it says configureOnBoot; its nodes' health is published");
    app.add_option("--credentials", credentials, "file of user:password or {\"user\":…,\"password\":…}");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        *exitCode = app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints; CLI11's own code is dropped in favour of 2.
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
    // The flag can only switch the rule on; without it, a true from the config file stays.
    if (httpTokenRequired) s.httpTokenRequired = true;
    if (!httpCert.empty()) s.httpCert = httpCert;
    if (!httpKey.empty()) s.httpKey = httpKey;
    if (!httpTokenFile.empty()) s.httpTokenFile = httpTokenFile;
    if (!httpReadTokenFile.empty()) s.httpReadTokenFile = httpReadTokenFile;
    if (!haDiscovery.empty()) s.haDiscovery = haDiscovery;
    if (!network.empty()) s.network = network;
    s.useBroker = s.httpHost.empty() || !broker.empty() || brokerInConfig;
    if (!clientId.empty()) s.clientId = clientId;
    // COB-IDs from options are added to the config file's list. Data sheets and rates are merged
    // by key instead: --eds 5:b.eds replaces the file's entry for node 5 and leaves node 6 as it
    // was.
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
    // Only the path that wins is opened; a credentials file named in the config is not read when
    // --credentials names another.
    if (!credentials.empty()) credentialsFile = credentials;
    if (!credentialsFile.empty()) readCredentials(&s, credentialsFile);
    const char *user = std::getenv("VELKGATE_USER");
    const char *password = std::getenv("VELKGATE_PASSWORD");
    // A variable set to an empty string counts as not set.
    if (user && *user) {
        if (!credentialsFile.empty())
            throw SettingsError("both a credentials file and VELKGATE_USER are given: use one");
        s.user = user;
        // getenv gives null for an unset variable, from which a std::string must not be built; the
        // password is then empty.
        s.password = password ? password : "";
    } else if (password && *password && credentialsFile.empty()) {
        throw SettingsError("VELKGATE_PASSWORD is set without VELKGATE_USER");
    }
    // A client id others can guess lets any client take velkgate's session
    // over (the broker drops the older of two clients with one id).
    if (s.clientId.empty()) {
        std::random_device random;
        char suffix[16];
        // Eight hex digits, padded with zeros: for rig "north" and the number 0x1a2b the id is
        // "velkgate-north-00001a2b". It needs the final rig name, and it is drawn anew at each
        // start unless a client id is given.
        std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
        s.clientId = "velkgate-" + s.rig + suffix;
    }
    check(s);
    return s;
}

}  // namespace velk::gateway
