// SPDX-License-Identifier: MIT
#include "verbs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canopen/data_type.h"
#include "canopen/pdo_mapping.h"
#include "canopen/text.h"
#include "client/entries.h"
#include "client/words.h"
#include "velkcanopen.h"

namespace velk::gateway {
namespace {

using Json = nlohmann::ordered_json;
using Sheets = std::map<int, canopen::DataSheet>;

// A reply that ends the command early. The checks throw it, so that each
// check is one line; handleCommand catches it.
struct Failed {
    Json body;
};

using client::failureRecord;
using client::hexNumber;

// What a verb runs with besides its body.
struct Context {
    const Sheets &sheets;
    int timeoutMs;  // the link's, which a failure's words name
};

[[noreturn]] void badRequest(const std::string &error) { throw Failed{failureRecord(error, badRequestCode)}; }

// ---- Outside text in replies ----------------------------------------------------

// What of a sender's text a reply quotes back: enough to recognise it, not
// so much that a large body comes back whole.
constexpr std::size_t quotedLength = 60;
// Far deeper than any command body nests; the parser keeps no bound of its
// own and the reply's words recurse into what they quote.
constexpr int deepestNesting = 16;

// `text` cut to at most `length` bytes, at the start of a UTF-8 character so
// that the reply stays valid JSON text.
std::string_view cutAt(std::string_view text, std::size_t length) {
    if (text.size() <= length) return text;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

std::string shortened(std::string_view text) {
    const std::string_view kept = cutAt(text, quotedLength);
    return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

// A JSON value's text as far as `limit` bytes: it stops early rather than
// write out a large value whole.
void writeShort(const Json &value, std::size_t limit, std::string *out) {
    if (out->size() >= limit) return;
    if (value.is_string()) {
        *out += Json(std::string(cutAt(value.get_ref<const std::string &>(), limit - out->size()))).dump();
    } else if (value.is_object() || value.is_array()) {
        *out += value.is_object() ? '{' : '[';
        bool first = true;
        for (const auto &item : value.items()) {
            if (out->size() >= limit) break;
            if (!first) *out += ',';
            first = false;
            if (value.is_object()) {
                writeShort(Json(item.key()), limit, out);
                *out += ':';
            }
            writeShort(item.value(), limit, out);
        }
        *out += value.is_object() ? '}' : ']';
    } else {
        *out += value.dump();
    }
}

std::string shortValue(const Json &value) {
    std::string text;
    // One byte over the limit tells a cut value from one that fits.
    writeShort(value, quotedLength + 1, &text);
    return shortened(std::string_view(text));
}

// Words that quote `outside` (the codec's, the data sheet's), with the
// quote shortened.
std::string withShortQuote(std::string words, std::string_view outside) {
    if (outside.size() <= quotedLength) return words;
    if (const auto at = words.find(outside); at != std::string::npos)
        words.replace(at, outside.size(), shortened(outside));
    return words;
}

void check(ApiResult result, const std::string &what, const Context &c) {
    if (result == VELK_OK) return;
    Json body = failureRecord(what + ": " + client::resultWords(result, c.timeoutMs), result);
    body["result"] = client::resultName(result);
    throw Failed{std::move(body)};
}

// ---- Fields ------------------------------------------------------------------

const Json *field(const Json &body, const char *name) {
    const auto found = body.find(name);
    return found == body.end() ? nullptr : &*found;
}

// A whole number min..max, as a JSON number or as text the way the tool
// reads numbers ("0x1018"): JSON has no hex numbers.
std::optional<unsigned long long> wholeNumber(const Json &body, const char *name, unsigned long long min,
                                              unsigned long long max, const std::string &range) {
    const Json *value = field(body, name);
    if (!value) return std::nullopt;
    unsigned long long number = 0;
    bool read = false;
    if (value->is_number_unsigned()) {
        number = value->get<unsigned long long>();
        read = true;
    } else if (value->is_string()) {
        read = canopen::parseNumber(canopen::decimalUnlessHex(value->get_ref<const std::string &>()), max, &number);
    }
    if (!read || number < min || number > max)
        badRequest("'" + std::string(name) + "' must be a whole number " + range + ", not " + shortValue(*value));
    return number;
}

unsigned long long requiredNumber(const Json &body, const char *name, unsigned long long min, unsigned long long max,
                                  const std::string &range) {
    const auto number = wholeNumber(body, name, min, max, range);
    if (!number) badRequest("missing field '" + std::string(name) + "' (" + range + ")");
    return *number;
}

std::optional<std::string> text(const Json &body, const char *name) {
    const Json *value = field(body, name);
    if (!value) return std::nullopt;
    if (!value->is_string()) badRequest("'" + std::string(name) + "' must be text, not " + shortValue(*value));
    return value->get<std::string>();
}

std::string requiredText(const Json &body, const char *name, const std::string &what) {
    auto value = text(body, name);
    if (!value) badRequest("missing field '" + std::string(name) + "' (" + what + ")");
    return *value;
}

std::string joined(const std::vector<std::string_view> &names) {
    std::string all;
    for (const auto name : names) all += (all.empty() ? "" : ", ") + std::string(name);
    return all;
}

std::string typeNames() {
    std::vector<std::string_view> names;
    for (const auto &info : canopen::dataTypes()) names.push_back(info.shortName);
    return joined(names);
}

// ---- SDO ---------------------------------------------------------------------

// One entry of one node as the request names it, and the type its value
// is read or written as.
struct Target {
    client::EntryTarget entry;
    const canopen::DataTypeInfo *type = nullptr;

    std::string what(const char *verb) const {
        return std::string(verb) + " of node " + std::to_string(entry.node) + " " + hexNumber(entry.index, 4) + "/" +
               std::to_string(entry.sub);
    }
    Json reply() const {
        Json j = {{"ok", true}};
        j.update(client::entryRecord(entry, type->shortName));
        return j;
    }
};

Target sdoTarget(const Json &body, const Sheets &sheets, bool write) {
    Target t;
    const int node = static_cast<int>(requiredNumber(body, "node", 1, 127, "1..127"));
    const auto found = sheets.find(node);
    const canopen::DataSheet *sheet = found == sheets.end() ? nullptr : &found->second;
    const auto name = text(body, "name");
    const bool numbered = field(body, "index") != nullptr;
    if (name && numbered) badRequest("give 'index' or 'name', not both");
    if (name) {
        if (field(body, "sub")) badRequest("'sub' goes with 'index': a name names the sub-index too (\"Object.Sub\")");
        if (!sheet) badRequest("node " + std::to_string(node) + " has no data sheet: give 'index' and 'sub'");
        try {
            t.entry = client::entryNamed(*sheet, node, *name);
        } catch (const client::NoSuchEntry &e) {
            // The sheet by its file name: where it lies is the operator's.
            std::string words = e.text;
            if (words.starts_with(sheet->fileName))
                words.replace(0, sheet->fileName.size(), std::filesystem::path(sheet->fileName).filename().string());
            badRequest(withShortQuote(std::move(words), *name));
        }
    } else if (numbered) {
        const auto index = static_cast<std::uint16_t>(*wholeNumber(body, "index", 0, 0xFFFF, "0..0xFFFF"));
        const auto sub = static_cast<std::uint8_t>(wholeNumber(body, "sub", 0, 0xFF, "0..255").value_or(0));
        t.entry = client::entryAt(sheet, node, index, sub);
    } else {
        badRequest("missing field 'index' or 'name'");
    }
    if (const auto type = text(body, "type")) {
        t.type = canopen::dataTypeByShortName(*type);
        if (!t.type) badRequest("'type' \"" + shortened(*type) + "\" is none of " + typeNames());
    } else if (t.entry.entry) {
        t.type = &canopen::dataTypeInfo(t.entry.entry->basicType);
    } else if (write) {
        // Hex would take a bare number such as 12 as one byte: the type must
        // come from somewhere the writer chose.
        badRequest("missing field 'type': node " + std::to_string(node) + " has no data sheet entry " +
                   hexNumber(t.entry.index, 4) + "/" + std::to_string(t.entry.sub) + " to take it from");
    } else {
        t.type = canopen::dataTypeByShortName("hex");
    }
    return t;
}

bool isNumeric(canopen::TypeKind kind) {
    using canopen::TypeKind;
    return kind == TypeKind::boolean || kind == TypeKind::signedInteger || kind == TypeKind::unsignedInteger ||
           kind == TypeKind::real || kind == TypeKind::time;
}

std::vector<std::uint8_t> valueBytes(const Json &body, const canopen::DataTypeInfo &type) {
    const Json *value = field(body, "value");
    if (!value) badRequest(std::string("missing field 'value' (") + type.shortName + ")");
    const bool numeric = isNumeric(type.kind);
    const bool whole = type.kind == canopen::TypeKind::boolean || type.kind == canopen::TypeKind::signedInteger ||
                       type.kind == canopen::TypeKind::unsignedInteger;
    std::string text;
    if (value->is_string()) {
        text = value->get<std::string>();
    } else if (whole && value->is_number_float()) {
        // 12.0 is twelve, as JSON writers put a whole double; its digits in
        // full, so that the codec says what does not fit.
        const double v = value->get<double>();
        if (std::trunc(v) != v) badRequest("'value' " + shortValue(*value) + " is not a whole number for " + type.name);
        char digits[400];
        std::snprintf(digits, sizeof digits, "%.0f", v == 0 ? 0.0 : v);
        text = digits;
    } else if (numeric && (value->is_number() || (value->is_boolean() && type.kind == canopen::TypeKind::boolean))) {
        // A number's JSON text is what the codec reads: 1.5, -42, 1e-07.
        text = value->dump();
    } else {
        badRequest(std::string("'value' must be ") + (numeric ? "a number or text" : "text") + " for " +
                   type.shortName + ", not " + shortValue(*value));
    }
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!canopen::encodeEnteredValue(type.type, text, &bytes, &error))
        badRequest("'value' " + withShortQuote(error, text));
    return bytes;
}

Json sdoOutcome(const SdoResult &r, const Target &t, const char *verb) {
    return client::sdoFailureRecord(t.what(verb) + ": " + client::sdoFailure(r), r);
}

// Large enough for every entry but strings and domains in one go; a larger
// entry is read again at the size the bridge reported.
constexpr std::size_t firstReadSize = 256;
// A reply carries the entry as hex text in one MQTT message, three bytes of
// text a byte.
constexpr std::int32_t largestEntry = 16 << 20;

Json sdoRead(const Json &body, const Context &c) {
    const Target t = sdoTarget(body, c.sheets, false);
    std::vector<std::uint8_t> buffer(firstReadSize);
    SdoResult r{};
    ApiResult result = VELK_BUFFER_TOO_SMALL;
    // The entry may grow between two reads; a few tries and it is a failure.
    for (int attempt = 0; attempt < 3 && result == VELK_BUFFER_TOO_SMALL; ++attempt) {
        result = CAN_SDORead(t.entry.node, t.entry.index, t.entry.sub, buffer.data(),
                             static_cast<std::int32_t>(buffer.size()), &r);
        if (result != VELK_BUFFER_TOO_SMALL) break;
        if (r.size < 0 || r.size > largestEntry)
            throw Failed{failureRecord(t.what("sdo/read") + ": the entry holds " + std::to_string(r.size) +
                                           " bytes, more than the " + std::to_string(largestEntry) + " a reply carries",
                                       sdoTooLargeCode)};
        buffer.resize(static_cast<std::size_t>(r.size));
    }
    check(result, t.what("sdo/read"), c);
    if (r.status != VELK_SDO_SUCCESS) throw Failed{sdoOutcome(r, t, "sdo/read")};
    buffer.resize(std::min(buffer.size(), static_cast<std::size_t>(std::max(r.size, 0))));
    Json reply = t.reply();
    client::putValue(&reply, *t.type, buffer);
    reply["size"] = r.size;
    return reply;
}

Json sdoWrite(const Json &body, const Context &c) {
    const Target t = sdoTarget(body, c.sheets, true);
    const std::vector<std::uint8_t> bytes = valueBytes(body, *t.type);
    SdoResult r{};
    check(CAN_SDOWrite(t.entry.node, t.entry.index, t.entry.sub, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                       &r),
          t.what("sdo/write"), c);
    if (r.status != VELK_SDO_SUCCESS) throw Failed{sdoOutcome(r, t, "sdo/write")};
    Json reply = t.reply();
    reply["size"] = bytes.size();
    return reply;
}

// ---- NMT and PDOs ------------------------------------------------------------

Json nmt(const Json &body, const Context &c) {
    // Node 0 addresses every node at once.
    const auto node = static_cast<int>(requiredNumber(body, "node", 0, 127, "0..127, 0 for every node"));
    const std::string names = client::nmtCommandNames();
    const std::string command = requiredText(body, "command", names);
    const client::NmtCommand *chosen = client::nmtCommandNamed(command);
    if (!chosen) badRequest("'command' \"" + shortened(command) + "\" is none of " + names);
    check(CAN_SetNodeState(node, chosen->code), "nmt " + command + " to node " + std::to_string(node), c);
    return {{"ok", true}, {"node", node}, {"command", command}};
}

Json pdoSend(const Json &body, const Context &c) {
    const auto cobId = requiredNumber(body, "cobId", 0, 0x7FF, "0..0x7FF");
    const std::string hex = requiredText(body, "data", "hex bytes such as \"11 22\", at most 8");
    std::vector<std::uint8_t> data;
    std::string error;
    if (!canopen::encodeValue(canopen::DataType::octetString, hex, &data, &error))
        badRequest("'data' " + withShortQuote(error, hex));
    if (data.size() > 8) badRequest("'data' holds " + std::to_string(data.size()) + " bytes; a PDO carries at most 8");
    PdoRecord pdo{};
    pdo.cobId = static_cast<std::int32_t>(cobId);
    pdo.length = static_cast<std::int32_t>(data.size());
    std::copy(data.begin(), data.end(), pdo.data);
    check(CAN_TransmitPDO(pdo), "pdo/send of " + hexNumber(cobId, 3), c);
    return {{"ok", true}, {"cobId", cobId}, {"data", canopen::hexText(data)}};
}

// ---- Verbs -------------------------------------------------------------------

struct Verb {
    std::string_view name;
    CommandPermission needs;
    std::vector<std::string_view> fields;
    Json (*run)(const Json &body, const Context &c);
};

const std::vector<Verb> &verbs() {
    static const std::vector<Verb> table = {
        {"sdo/read", CommandPermission::readOnly, {"node", "index", "name", "sub", "type"}, sdoRead},
        {"sdo/write", CommandPermission::readWrite, {"node", "index", "name", "sub", "type", "value"}, sdoWrite},
        {"nmt", CommandPermission::readWrite, {"node", "command"}, nmt},
        {"pdo/send", CommandPermission::readWrite, {"cobId", "data"}, pdoSend},
    };
    return table;
}

void checkPermission(const Verb &verb, CommandPermission permission) {
    if (permission >= verb.needs) return;
    const std::string name(verb.name);
    const std::string error =
        permission == CommandPermission::off
            ? "commands are off: velkgate takes " + name + " with --commands " +
                  (verb.needs == CommandPermission::readOnly ? "read-only or read-write" : "read-write")
            : name + " changes the devices: velkgate takes it with --commands read-write (it runs read-only)";
    throw Failed{failureRecord(error, refusedCode)};
}

Json parseObject(std::string_view text, const Verb &verb) {
    Json body;
    // The body's own fields, for a key given twice: JSON leaves it open
    // which one counts.
    std::vector<std::string> keys;
    const auto refuse = [&](int depth, Json::parse_event_t event, Json &parsed) {
        using Event = Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= deepestNesting)
            badRequest("the body nests deeper than " + std::to_string(deepestNesting) + " levels");
        if (event == Event::key && depth == 1) {
            const auto &key = parsed.get_ref<const std::string &>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                badRequest("field '" + shortened(key) + "' is given twice");
            keys.push_back(key);
        }
        return true;
    };
    try {
        body = Json::parse(text, refuse);
    } catch (const Json::exception &e) {
        // "[json.exception.parse_error.101] parse error at line 1, ...": the
        // words after the bracket. A number beyond a double's range is the
        // parser's out_of_range, but as much the sender's fault.
        std::string why = e.what();
        if (const auto end = why.find("] "); end != std::string::npos) why.erase(0, end + 2);
        badRequest("the body is not JSON: " + std::string(cutAt(why, 4 * quotedLength)) +
                   (why.size() > 4 * quotedLength ? "…" : ""));
    }
    if (!body.is_object()) badRequest("the body must be a JSON object, not " + std::string(body.type_name()));
    for (const auto &item : body.items()) {
        bool known = false;
        for (const auto name : verb.fields) known = known || item.key() == name;
        if (!known)
            badRequest("unknown field '" + shortened(item.key()) + "' for " + std::string(verb.name) + ": it takes " +
                       joined(verb.fields));
    }
    return body;
}

}  // namespace

std::vector<std::string_view> commandVerbs() {
    std::vector<std::string_view> names;
    for (const auto &v : verbs()) names.push_back(v.name);
    return names;
}

CommandReply handleCommand(std::string_view verbName, std::string_view body, CommandPermission permission,
                           const Sheets &sheets, int timeoutMs) {
    try {
        const Verb *verb = nullptr;
        for (const auto &v : verbs())
            if (v.name == verbName) verb = &v;
        if (!verb)
            badRequest("unknown command '" + shortened(verbName) + "': velkgate takes " + joined(commandVerbs()));
        checkPermission(*verb, permission);
        return {verb->run(parseObject(body, *verb), Context{sheets, timeoutMs})};
    } catch (const Failed &failed) {
        return {failed.body};
    } catch (const std::exception &e) {
        // Out of memory, mostly: the daemon carries on with the next request.
        try {
            return {failureRecord(std::string("the command could not be run: ") + e.what(), VELK_FAILED)};
        } catch (...) {
            return {};
        }
    }
}

}  // namespace velk::gateway
