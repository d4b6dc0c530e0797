// SPDX-License-Identifier: MIT
#include "payloads.h"

#include <chrono>
#include <ctime>
#include <span>

#include "client/records.h"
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

std::string payloadText(const ordered_json &payload) {
    return payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json pdoPayload(const DuePdo &due, const MappedTpdo *mapped, std::uint64_t dropped) {
    const PdoFrame &f = due.frame;
    const std::span<const std::uint8_t> data(f.data, f.length);
    ordered_json j = client::pdoRecord(f.cobId, data);
    j["time"] = isoTime(f.wallMicros);
    j["timeUs"] = f.wallMicros;
    j["skipped"] = due.skipped;
    j["dropped"] = dropped;
    if (mapped && mapped->pdo.mapping) client::putDecoded(&j, mapped->node, mapped->pdo, mapped->sheet, data);
    return j;
}

ordered_json emergencyPayload(int node, const EmergencyInfo &emergency) {
    ordered_json j = client::emergencyRecord(node, emergency);
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

ordered_json eventPayload(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, int node) {
    ordered_json j = client::eventRecord(kind, code, emergency, node);
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

ordered_json nodeStatePayload(int node, std::uint8_t presence, std::uint8_t state) {
    ordered_json j = client::nodeRecord(node, presence, state);
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

}  // namespace velk::gateway
