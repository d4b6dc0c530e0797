// SPDX-License-Identifier: MIT
// The JSON records velkcan and velkgate print, in one vocabulary: each
// field has one name and one form wherever it appears. Numbers are JSON
// numbers (node, index, sub, cobId, errorCode, abortCode, …); text in hex
// only where a person reads bytes ("data"); a value is a JSON number or
// boolean where its type is one, text otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "canopen/data_type.h"
#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "canopen/supervision.h"
#include "client/entries.h"
#include "velkcanopen.h"

namespace velk::client {

using Record = nlohmann::ordered_json;

// The reply codes of a failure found before or after the library was
// asked; the library's own failures carry its ApiResult (1 and -1..-101),
// so these lie apart from them.
enum FailureCode : int {
    badRequestCode = -400,        // the command or its fields are wrong; nothing was sent
    refusedCode = -403,           // not allowed here; nothing was sent
    sdoAbortedCode = -410,        // the node aborted the SDO transfer ("abortCode", "meaning")
    sdoBridgeFailureCode = -411,  // the bridge reported the SDO transfer failed ("abortCode", "meaning")
    sdoTooLargeCode = -413,       // the entry is larger than a reply carries
    busyCode = -429,              // too many commands are waiting; nothing was sent
    linkClosedCode = -503,        // the link to the bridge is not open; nothing was sent
};

// {"ok": false, "error": "...", "code": N}; text that is not UTF-8 has its
// other bytes as '?'.
Record failureRecord(std::string error, int code);
// With "abortCode" and "meaning" of a transfer the node or the bridge
// failed.
Record sdoFailureRecord(std::string error, const SdoResult &result);

// {"node", "index", "sub", "name" (where the data sheet has one), "type"}.
Record entryRecord(const EntryTarget &target, const std::string &type);
// `bytes` as the record's "value" of `type`: numbers and booleans as JSON
// ones, strings as text, anything else as hex bytes. Bytes that are no
// value of the type (a wrong size, a string that is not UTF-8) come out as
// hex, and a "type" member of the record, if there is one, says "hex".
void putValue(Record *record, const canopen::DataTypeInfo &type, std::span<const std::uint8_t> bytes);
Record valueOf(const canopen::DataTypeInfo &type, std::span<const std::uint8_t> bytes);

// {"node", "presence", "state"}.
Record nodeRecord(int node, std::uint8_t presence, std::uint8_t state);
// {"node", "errorCode", "errorRegister", "meaning", "data"}.
Record emergencyRecord(int node, const EmergencyInfo &emergency);
// {"kind": "emergency"|"node"|"bridge"|"link-lost"|"unknown", then "node"
// or "code" as the kind has them, an emergency's fields with it}.
Record eventRecord(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, int node);

// A received PDO: {"cobId", "data"}, and where its mapping is known
// {"node", "pdo": "TPDO 1", "values": {name: value}} or "error".
Record pdoRecord(std::int32_t cobId, std::span<const std::uint8_t> data);
void putDecoded(Record *record, int node, const canopen::Pdo &pdo, const canopen::DataSheet *sheet,
                std::span<const std::uint8_t> data);
// A CAN frame sent: a data frame as a PDO, {"cobId", "data"}; a remote
// frame {"cobId", "remote": true, "length"}, the length it asks for.
Record frameRecord(const PdoRecord &frame);

// A PDO's parameters: {"pdo": "TPDO 1", "number", "cobId", "valid", …,
// "mapping": [{"index", "sub", "bits", "name"}], "bits"}.
Record mappingRecord(const canopen::Pdo &pdo, const canopen::DataSheet *sheet);
// One write of a configuration: {"index", "sub", "data", "step", "ok"},
// with "abortCode" and "meaning" when it was refused.
Record downloadRecord(const canopen::SdoDownload &write, const SdoResult *refused);

// An entry of a data sheet: {"index", "sub", "name", "type", "access"},
// and where the sheet gives them and they read as the entry's type its
// "value" (ParameterValue, else DefaultValue) and its "low" and "high"
// limits, as on node `node`. Node 0 is a node not known: values the sheet
// gives as a sum with $NODEID are then left out.
Record sheetEntryRecord(const canopen::DataSheet &sheet, const canopen::Entry &entry, std::uint8_t node = 0);

// A supervision event: {"kind", "node", <when>, "source", …, "words"}, with
// "silentMs" of a loss or return, "boot" and "from" of a boot-up, "from"
// and "to" of a state change, the emergency's fields of an emergency.
// `when` holds the program's own time fields ("seconds" from its start,
// "time"), placed after "node".
Record supervisionEventRecord(const canopen::SupervisionEvent &event, const Record &when);
// A node's figures at `now`: {"kind": "figures", "node", <when>, "state",
// "source", "sourceWords", "health", "lastHeardMs", "heartbeats",
// "periodMeanMs", "periodWorstMs", "consumerMs", "bootUps", "emergencies",
// "sdoLastMs", "sdoWorstMs"}; null where not known yet.
Record figuresRecord(const canopen::NodeFigures &figures, canopen::TimePoint now, const Record &when);

}  // namespace velk::client
