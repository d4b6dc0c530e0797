// SPDX-License-Identifier: MIT
// The JSON velkgate publishes, made from what the library reports. No I/O.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "outbox.h"

namespace velk::gateway {

using nlohmann::ordered_json;

// A TPDO of a node with a data sheet: its mapping read from the node.
struct MappedTpdo {
    int node = 0;
    canopen::Pdo pdo;
    const canopen::DataSheet *sheet = nullptr;
};

// "2024-05-01T12:00:00.123456Z".
std::string isoTime(std::int64_t wallMicros);
std::int64_t wallMicrosNow();

// "open", "silent", "lost", "closed".
const char *linkStateName(std::int32_t state);
// "operational", "pre-operational", …
const char *nodeStateName(std::uint8_t state);
const char *presenceName(std::uint8_t presence);

ordered_json pdoPayload(const DuePdo &due, const MappedTpdo *mapped, std::uint64_t dropped);
ordered_json emergencyPayload(int node, std::uint32_t code, std::uint8_t errorRegister, const std::uint8_t data[5]);
// A bus event (BridgeEvent, EmergencyEvent, NodeEvent, LinkLostEvent).
ordered_json eventPayload(std::int32_t kind, std::int32_t code, int node);

}  // namespace velk::gateway
