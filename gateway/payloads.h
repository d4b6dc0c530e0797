// SPDX-License-Identifier: MIT
// The JSON velkgate publishes, made from what the library reports: the
// client layer's records with velkgate's times and counts. No I/O.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "outbox.h"
#include "velkcanopen.h"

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

// A payload's text. Names and strings come from data sheets and devices,
// which may hold bytes that are not UTF-8 (a Latin-1 sheet from a Windows
// tool): each such byte becomes U+FFFD rather than failing the message.
std::string payloadText(const ordered_json &payload);
std::int64_t wallMicrosNow();

ordered_json pdoPayload(const DuePdo &due, const MappedTpdo *mapped, std::uint64_t dropped);

// The text of pdoPayload(due, mapped, dropped), byte for byte, written into
// a buffer kept from call to call: at a full bus the publishing loop makes
// 9,000 of them a second, and the JSON library's objects cost most of it.
// A mapped TPDO's values still go through the JSON library.
class PdoPayloadWriter {
public:
    const std::string &write(const DuePdo &due, const MappedTpdo *mapped, std::uint64_t dropped);

private:
    std::string text_;
    std::int64_t second_ = -1;  // of secondText_
    std::string secondText_;    // "2024-05-01T12:00:00"
};
// The client layer's records with the time they were made.
ordered_json emergencyPayload(int node, const EmergencyInfo &emergency);
// A bus event (BridgeEvent, EmergencyEvent, NodeEvent, LinkLostEvent).
ordered_json eventPayload(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, int node);
ordered_json nodeStatePayload(int node, std::uint8_t presence, std::uint8_t state);

}  // namespace velk::gateway
