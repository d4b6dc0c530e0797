// SPDX-License-Identifier: MIT
#include "payloads.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <span>

#include "canopen/emergency_code.h"
#include "canopen/text.h"
#include "settings.h"
#include "velkcanopen.h"

namespace velk::gateway {

std::int64_t wallMicrosNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(std::int64_t wallMicros) {
    const std::time_t seconds = static_cast<std::time_t>(wallMicros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(wallMicros % 1000000));
    return text;
}

const char *linkStateName(std::int32_t state) {
    switch (state) {
    case VELK_LINK_OPEN: return "open";
    case VELK_LINK_SILENT: return "silent";
    case VELK_LINK_LOST: return "lost";
    default: return "closed";
    }
}

const char *nodeStateName(std::uint8_t state) {
    switch (state) {
#define VELK_STATE_CASE(name, value, text) \
    case name: return text;
        VELK_NODE_STATES(VELK_STATE_CASE)
#undef VELK_STATE_CASE
    default: return "unknown";
    }
}

const char *presenceName(std::uint8_t presence) {
    switch (presence) {
    case VELK_NODE_PRESENT: return "present";
    case VELK_NODE_SILENT: return "silent";
    default: return "absent";
    }
}

namespace {

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// A value that reads whole as a number goes out as a JSON number, so that
// consumers such as Telegraf take it as a field without a conversion.
ordered_json valueJson(const canopen::DecodedEntry &e) {
    if (e.type && !e.text.empty()) {
        char *end = nullptr;
        const double number = std::strtod(e.text.c_str(), &end);
        if (*end == '\0' && e.text.find_first_of("xX") == std::string::npos) {
            if (e.text.find_first_of(".eE") == std::string::npos) {
                if (e.text.front() == '-') return std::strtoll(e.text.c_str(), nullptr, 10);
                return std::strtoull(e.text.c_str(), nullptr, 10);
            }
            return number;
        }
    }
    return e.text;
}

}  // namespace

ordered_json pdoPayload(const DuePdo &due, const MappedTpdo *mapped, std::uint64_t dropped) {
    const PdoFrame &f = due.frame;
    ordered_json j;
    j["cobId"] = cobIdText(f.cobId);
    j["time"] = isoTime(f.wallMicros);
    j["timeUs"] = f.wallMicros;
    j["data"] = canopen::hexText({f.data, f.length});
    j["skipped"] = due.skipped;
    j["dropped"] = dropped;
    if (!mapped || !mapped->pdo.mapping) return j;
    j["node"] = mapped->node;
    j["pdo"] = std::string(canopen::pdoDirectionName(mapped->pdo.direction)) + " " + std::to_string(mapped->pdo.number);
    std::vector<canopen::DecodedEntry> entries;
    std::string error;
    if (!canopen::decodePdo(*mapped->pdo.mapping, std::span<const std::uint8_t>(f.data, f.length), mapped->sheet,
                            &entries, &error)) {
        j["error"] = error;
        return j;
    }
    ordered_json values = ordered_json::object();
    for (const auto &e : entries) {
        const std::string name =
            e.name.empty() ? hex(e.entry.index, 4) + ":" + std::to_string(e.entry.subIndex) : e.name;
        values[name] = valueJson(e);
    }
    j["values"] = std::move(values);
    return j;
}

ordered_json emergencyPayload(int node, std::uint32_t code, std::uint8_t errorRegister, const std::uint8_t data[5]) {
    ordered_json j;
    j["node"] = node;
    j["code"] = hex(code & 0xFFFF, 4);
    j["meaning"] = canopen::emergencyCodeText(static_cast<std::uint16_t>(code));
    j["register"] = hex(errorRegister, 2);
    j["data"] = canopen::hexText({data, 5});
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

ordered_json eventPayload(std::int32_t kind, std::int32_t code, int node) {
    ordered_json j;
    switch (kind) {
    case BridgeEvent:
        j["kind"] = "bridge";
        j["code"] = code;
        break;
    case EmergencyEvent:
        j["kind"] = "emergency";
        j["node"] = node;
        break;
    case NodeEvent:
        j["kind"] = "node";
        j["node"] = node;
        break;
    case LinkLostEvent: j["kind"] = "link-lost"; break;
    default:
        j["kind"] = "unknown";
        j["code"] = code;
        break;
    }
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

}  // namespace velk::gateway
