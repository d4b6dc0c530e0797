// SPDX-License-Identifier: MIT
#include "client/records.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "canopen/emergency_code.h"
#include "canopen/text.h"
#include "client/mappings.h"
#include "client/words.h"

namespace velk::client {
namespace {

// JSON text must be UTF-8; a device's string or a quote of a broken
// request need not be.
bool isUtf8(const std::string &text) {
    // The JSON library accepts any bytes in a string and checks them only when writing, so a trial
    // dump does the test.
    try {
        (void)Record(text).dump();
        return true;
    } catch (const Record::type_error &) {
        return false;
    }
}

bool isNumeric(canopen::TypeKind kind) {
    using canopen::TypeKind;
    // The kinds whose bytes canopen::numberOf is asked to read; typedValue takes booleans out
    // before that.
    return kind == TypeKind::boolean || kind == TypeKind::signedInteger || kind == TypeKind::unsignedInteger ||
           kind == TypeKind::real || kind == TypeKind::time;
}

// Integers of 56 and 64 bits go as decimal text: JavaScript and many other
// JSON readers hold numbers as doubles, exact only up to 2^53. By type, not
// by value, so that a reader knows the form before it sees one.
bool asDecimalText(const canopen::DataTypeInfo &type) {
    // A 6-byte integer has 48 bits and stays a number, while a 7-byte one has 56 and becomes text,
    // even when its value is small.
    return (type.kind == canopen::TypeKind::signedInteger || type.kind == canopen::TypeKind::unsignedInteger) &&
           type.size * 8 > 53;
}

// Nullopt where the bytes are no value of the type.
std::optional<Record> typedValue(const canopen::DataTypeInfo &type, std::span<const std::uint8_t> bytes) {
    if (type.kind == canopen::TypeKind::boolean) {
        // Only a single byte of 0 or 1 is a boolean. A 2 gives nullopt, so callers show the byte
        // itself as hex.
        if (bytes.size() == 1 && bytes[0] <= 1) return Record(bytes[0] == 1);
        return std::nullopt;
    }
    if (isNumeric(type.kind)) {
        const auto number = canopen::numberOf(type.type, bytes);
        if (!number) return std::nullopt;
        using Kind = canopen::Number::Kind;
        if (number->kind == Kind::signedInteger)
            return asDecimalText(type) ? Record(std::to_string(number->i)) : Record(number->i);
        if (number->kind == Kind::unsignedInteger)
            return asDecimalText(type) ? Record(std::to_string(number->u)) : Record(number->u);
        // JSON has no NaN or infinity: those go as the codec's text.
        return std::isfinite(number->d) ? Record(number->d) : Record(canopen::formatValue(type.type, bytes));
    }
    std::string text = canopen::formatValue(type.type, bytes);
    // A device string that is not UTF-8 would make the later dump of the whole record throw.
    if (!isUtf8(text)) return std::nullopt;
    // UTF-16 that does not decode comes out of formatValue as hex text,
    // which is no value of the type: only text that stands for the bytes is.
    if (type.kind == canopen::TypeKind::unicodeString) {
        // Encoding the text again must give back the same bytes. Hex text standing in for broken
        // UTF-16 does not, and is refused.
        std::vector<std::uint8_t> again;
        if (!canopen::encodeValue(type.type, text, &again, nullptr) || !std::ranges::equal(again, bytes))
            return std::nullopt;
    }
    return Record(std::move(text));
}

}  // namespace

// The record can always be written as JSON: if the message is not valid UTF-8, each byte from 0x80
// up becomes a question mark and the ASCII part stays readable. Valid UTF-8 is left alone.
Record failureRecord(std::string error, int code) {
    if (!isUtf8(error))
        for (char &c : error)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return {{"ok", false}, {"error", std::move(error)}, {"code", code}};
}

Record sdoFailureRecord(std::string error, const SdoResult &r) {
    // Made unsigned so that a code with its top bit set does not appear as a negative number.
    // 0x06020000 goes out as 100794368.
    const auto code = static_cast<std::uint32_t>(r.abortCode);
    // The code field tells a refusal by the node from a failure of the bridge. The fields added
    // below are the same for both.
    Record body = failureRecord(std::move(error), r.status == VELK_SDO_ABORTED ? sdoAbortedCode : sdoBridgeFailureCode);
    body["abortCode"] = code;
    body["meaning"] = abortMeaning(code);
    return body;
}

Record entryRecord(const EntryTarget &t, const std::string &type) {
    Record j = {{"node", t.node}, {"index", t.index}, {"sub", t.sub}};
    // An entry without a name gets no name field at all, rather than an empty one.
    if (!t.name.empty()) j["name"] = t.name;
    j["type"] = type;
    return j;
}

// Always yields something to show: bytes that are no value of the type come back as hex text. The
// reader is not told which of the two it got; putValue is for records that must say so.
Record valueOf(const canopen::DataTypeInfo &type, std::span<const std::uint8_t> bytes) {
    if (auto value = typedValue(type, bytes)) return std::move(*value);
    return canopen::hexText(bytes);
}

void putValue(Record *record, const canopen::DataTypeInfo &type, std::span<const std::uint8_t> bytes) {
    if (auto value = typedValue(type, bytes)) {
        (*record)["value"] = std::move(*value);
        return;
    }
    // The type written by entryRecord would no longer fit the hex text below, so it is replaced. A
    // record without a type field does not gain one.
    if (record->contains("type")) (*record)["type"] = "hex";
    (*record)["value"] = canopen::hexText(bytes);
}

Record nodeRecord(int node, std::uint8_t presence, std::uint8_t state) {
    return {{"node", node}, {"presence", presenceName(presence)}, {"state", nodeStateName(state)}};
}

Record emergencyRecord(int node, const EmergencyInfo &e) {
    // Keeps the code in 0..65535 whatever the sign of the field it comes from.
    const auto code = static_cast<std::uint16_t>(e.errorCode);
    return {{"node", node},
            {"errorCode", code},
            {"errorRegister", e.errorRegister},
            {"meaning", canopen::emergencyCodeText(code)},
            {"data", canopen::hexText({e.manufacturerData, 5})}};
}

// Which arguments count depends on `kind`: `code` is used for bridge and unknown events, `node`
// for node events and emergencies, and `emergency` for emergencies alone.
Record eventRecord(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, int node) {
    switch (kind) {
    case BridgeEvent: return {{"kind", "bridge"}, {"code", code}};
    case NodeEvent: return {{"kind", "node"}, {"node", node}};
    case LinkLostEvent: return {{"kind", "link-lost"}};
    case EmergencyEvent: {
        Record j = {{"kind", "emergency"}};
        // Adds the emergency's fields beside "kind", which emergencyRecord does not set and so
        // does not overwrite.
        j.update(emergencyRecord(node, emergency));
        return j;
    }
    default: return {{"kind", "unknown"}, {"code", code}};
    }
}

Record pdoRecord(std::int32_t cobId, std::span<const std::uint8_t> data) {
    return {{"cobId", cobId}, {"data", canopen::hexText(data)}};
}

Record frameRecord(const PdoRecord &frame) {
    // A remote frame asks for data and carries none, so only the requested length is given.
    if (frame.remote != 0) return {{"cobId", frame.cobId}, {"remote", true}, {"length", frame.length}};
    // Clamped before the cast, because a negative length would turn into a huge size: -1 gives no
    // bytes, 12 gives 8.
    return pdoRecord(frame.cobId, {frame.data, static_cast<std::size_t>(std::clamp(frame.length, 0, 8))});
}

// Adds to a record the caller has begun. "node" and "pdo" are always set, followed by either
// "values" or "error", or by neither if the PDO has no mapping.
void putDecoded(Record *record, int node, const canopen::Pdo &pdo, const canopen::DataSheet *sheet,
                std::span<const std::uint8_t> data) {
    Record &j = *record;
    j["node"] = node;
    j["pdo"] = pdoName(pdo);
    if (!pdo.mapping) return;
    std::vector<canopen::DecodedEntry> entries;
    std::string error;
    if (!canopen::decodePdo(*pdo.mapping, data, sheet, &entries, &error)) {
        j["error"] = error;
        return;
    }
    Record values = Record::object();
    for (const auto &e : entries) {
        // Values are keyed by name, so an entry the sheet does not name goes under its address,
        // such as "0x1018:04".
        const std::string name = e.name.empty() ? entryText(e.entry.index, e.entry.subIndex) : e.name;
        // Without a known type there is nothing to convert by, so the decoder's own text is used.
        values[name] = e.type ? valueOf(canopen::dataTypeInfo(*e.type), e.bytes) : Record(e.text);
    }
    j["values"] = std::move(values);
}

Record mappingRecord(const canopen::Pdo &p, const canopen::DataSheet *sheet) {
    const auto &c = p.communication;
    Record j;
    j["pdo"] = pdoName(p);
    j["number"] = p.number;
    // The COB-ID also carries flag bits. The id goes out without them, and the flags follow as
    // fields of their own.
    j["cobId"] = canopen::canIdOf(c.cobId);
    j["valid"] = canopen::cobIdValid(c.cobId);
    // The bit means that remote requests are not allowed, hence the inverted test.
    j["rtr"] = (c.cobId & canopen::cobIdNoRtrBit) == 0;
    j["extended"] = (c.cobId & canopen::cobIdExtendedBit) != 0;
    j["transmissionType"] = c.transmissionType;
    j["transmission"] = canopen::transmissionTypeText(c.transmissionType);
    // Times the node does not have are left out, while a time of 0 that was read is shown.
    if (c.inhibitTime) j["inhibitTime"] = *c.inhibitTime;
    if (c.eventTimer) j["eventTimer"] = *c.eventTimer;
    if (c.syncStart) j["syncStart"] = *c.syncStart;
    // "mapping" and "bits" appear together or not at all. An empty list is a mapping with no
    // entries, which differs from no mapping.
    if (p.mapping) {
        Record entries = Record::array();
        for (const auto &e : p.mapping->entries)
            entries.push_back(
                {{"index", e.index}, {"sub", e.subIndex}, {"bits", e.bitLength}, {"name", mappedEntryName(sheet, e)}});
        j["mapping"] = std::move(entries);
        j["bits"] = p.mapping->bitLength();
    }
    return j;
}

// `refused` is null for a write that was accepted. Otherwise it is the answer whose abort code
// explains the refusal.
Record downloadRecord(const canopen::SdoDownload &w, const SdoResult *refused) {
    Record j{{"index", w.index},
             {"sub", w.subIndex},
             {"data", canopen::hexText(w.value)},
             {"step", w.step},
             {"ok", refused == nullptr}};
    if (refused) {
        const auto code = static_cast<std::uint32_t>(refused->abortCode);
        j["abortCode"] = code;
        j["meaning"] = abortMeaning(code);
    }
    return j;
}

namespace {

bool refersToNodeId(const std::optional<std::string> &text) {
    if (!text) return false;
    // Works on a lower-case copy, so "$NodeID" and "$NODEID" are both found and the sheet's own
    // text is untouched.
    std::string lower(*text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("$nodeid") != std::string::npos;
}

}  // namespace

// `node` 0 means that no node is known. Values and limits that depend on the node id are then left
// out.
Record sheetEntryRecord(const canopen::DataSheet &sheet, const canopen::Entry &entry, std::uint8_t node) {
    Record j{{"index", entry.index},
             {"sub", entry.subIndex},
             {"name", canopen::qualifiedName(sheet, entry)},
             {"type", canopen::dataTypeInfo(entry.basicType).shortName},
             {"access", canopen::accessTypeName(entry.access)}};
    const canopen::DataTypeInfo &type = canopen::dataTypeInfo(entry.basicType);
    // Without the node, a value the sheet gives as "$NODEID+…" is no value;
    // nor is the zero that stands for a value the sheet leaves out.
    const auto known = [&](const std::optional<std::string> &text) {
        return text && !text->empty() && (node != 0 || !refersToNodeId(text));
    };
    std::vector<std::uint8_t> bytes;
    std::string error;
    // A parameter value takes precedence over the default. If it is there but not usable, the
    // default is not tried instead.
    if (known(entry.parameterValue ? entry.parameterValue : std::optional<std::string>(entry.defaultValue)) &&
        canopen::entryValue(entry, node, &bytes, &error))
        j["value"] = valueOf(type, bytes);
    // Limits follow the same rule as the value, each on its own, so a record may have one without
    // the other.
    if (known(entry.lowLimit) && canopen::entryLimitValue(entry, canopen::Limit::low, node, &bytes))
        j["low"] = valueOf(type, bytes);
    if (known(entry.highLimit) && canopen::entryLimitValue(entry, canopen::Limit::high, node, &bytes))
        j["high"] = valueOf(type, bytes);
    return j;
}

namespace {

// Called once "kind" and "node" are set and before the rest. A field of `when` that shares a name
// with a later one is therefore overwritten by it.
void placeAfterNode(Record &j, const Record &when) {
    for (const auto &[key, value] : when.items()) j[key] = value;
}

}  // namespace

Record supervisionEventRecord(const canopen::SupervisionEvent &e, const Record &when) {
    using canopen::EventKind;
    Record j{{"kind", canopen::eventKindName(e.kind)}, {"node", e.node}};
    placeAfterNode(j, when);
    j["source"] = canopen::sourceName(e.source);
    // Each kind adds only the fields that mean something for it; "kind" tells a reader which to
    // expect.
    switch (e.kind) {
    case EventKind::lost:
    case EventKind::back: j["silentMs"] = e.silent.count(); break;
    case EventKind::bootUp:
        j["boot"] = canopen::bootKindName(e.boot);
        j["from"] = canopen::supervisedStateName(e.from);
        break;
    case EventKind::stateChanged:
        j["from"] = canopen::supervisedStateName(e.from);
        j["to"] = canopen::supervisedStateName(e.to);
        break;
    case EventKind::emergency: {
        // Goes through EmergencyInfo so that emergencyRecord gives these events the same fields as
        // those of eventRecord.
        EmergencyInfo info{};
        info.errorCode = e.errorCode;
        info.errorRegister = e.errorRegister;
        std::copy(e.manufacturer.begin(), e.manufacturer.end(), info.manufacturerData);
        // Held here: the loop's range would outlive a temporary record.
        const auto record = emergencyRecord(e.node, info);
        // "node" is among these fields and is written again with the same value.
        for (auto &[key, value] : record.items()) j[key] = value;
        break;
    }
    case EventKind::sourceChanged: break;
    }
    j["words"] = e.words;
    return j;
}

// Every field is present in every record, so the form stays the same from one to the next. A
// figure not yet measured is null, unlike in mappingRecord, where it would be missing.
Record figuresRecord(const canopen::NodeFigures &f, canopen::TimePoint now, const Record &when) {
    auto optional = [](const std::optional<double> &v) { return v ? Record(*v) : Record(); };
    Record j{{"kind", "figures"}, {"node", f.node}};
    placeAfterNode(j, when);
    j["state"] = canopen::supervisedStateName(f.state);
    j["source"] = canopen::sourceName(f.source);
    j["sourceWords"] = f.sourceWords();
    j["health"] = f.health();
    // Age at `now` in milliseconds, with fractions: a node last heard 1.5 s ago gives 1500. It is
    // null for a node never heard.
    j["lastHeardMs"] =
        f.lastHeard ? Record(std::chrono::duration<double, std::milli>(now - *f.lastHeard).count()) : Record();
    j["heartbeats"] = f.heartbeats;
    j["periodMeanMs"] = optional(f.periodMeanMs);
    j["periodWorstMs"] = optional(f.periodWorstMs);
    j["consumerMs"] = f.consumerMs;
    j["bootUps"] = f.bootUps;
    j["emergencies"] = f.emergencies;
    j["sdoLastMs"] = optional(f.sdoLastMs);
    j["sdoWorstMs"] = optional(f.sdoWorstMs);
    return j;
}

}  // namespace velk::client
