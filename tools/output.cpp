// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "canopen/emergency_code.h"
#include "canopen/text.h"
#include "client/records.h"
#include "client/words.h"
#include "values.h"

namespace velk::tool {

using nlohmann::ordered_json;

namespace {

// Turns the results of commands into output, as text for a person or as JSON, by one flag that the
// show functions read. In JSON mode a function builds an ordered record, which jsonText writes
// through the recursive append; in text mode it prints directly with printf. The flag has to be
// set before the first result is shown, or the output would mix both forms. Results go to stdout,
// while warnings and failures go to stderr, which keeps the JSON parsable.
bool asJson = false;

// The newline ends the record, so a script can read stdout line by line.
void printRecord(const ordered_json &record, const FractionDigits &digits = {}) {
    std::printf("%s\n", jsonText(record, digits).c_str());
}

// Through the JSON library, so that UTF-8 comes out as the characters it
// spells. Names and strings come from data sheets and nodes, which may hold
// bytes that are not UTF-8: each of those becomes U+FFFD rather than
// failing the whole record.
void appendString(std::string *out, const std::string &text) {
    *out += ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// `fraction` is the digits after the point for a fractional number here,
// negative for nlohmann/json's own form.
void append(std::string *out, const ordered_json &value, const FractionDigits &digits, int fraction) {
    // Objects and arrays call this function again for their members, so the depth of the recursion
    // is the depth of the value. Only the spacing and the fractions are done here; other values
    // are left to the JSON library.
    switch (value.type()) {
    case ordered_json::value_t::object: {
        *out += '{';
        // Empty before the first member and ", " after it, which leaves no comma at either end; an
        // empty object comes out as {}.
        const char *separator = "";
        for (const auto &member : value.items()) {
            *out += separator;
            appendString(out, member.key());
            *out += ": ";
            // Looked up anew for each member, so digits set for an outer name do not reach the
            // members of an object inside it. A name that is not listed goes on with -1.
            const auto named = digits.find(member.key());
            append(out, member.value(), digits, named == digits.end() ? -1 : named->second);
            separator = ", ";
        }
        *out += '}';
        break;
    }
    case ordered_json::value_t::array: {
        *out += '[';
        const char *separator = "";
        for (const auto &item : value) {
            *out += separator;
            // Items have no name of their own and take the digits of the member that holds the
            // array: with "rate" at 1, [1.26, 2.0] under it prints as [1.3, 2.0].
            append(out, item, digits, fraction);
            separator = ", ";
        }
        *out += ']';
        break;
    }
    case ordered_json::value_t::string: appendString(out, value.get_ref<const std::string &>()); break;
    // Only values stored as floating point come here. An integer under a name with digits set
    // stays an integer, so 2 does not become 2.0.
    case ordered_json::value_t::number_float:
        if (fraction >= 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%.*f", fraction, value.get<double>());
            *out += text;
            break;
        }
        *out += value.dump();
        break;
    // Integers, booleans and null, which the library already writes in one piece.
    default: *out += value.dump(); break;
    }
}

}  // namespace

void printJson(bool json) { asJson = json; }
bool printsJson() { return asJson; }

std::string describe(ApiResult result, int timeoutMs) { return client::resultWords(result, timeoutMs); }

// Starts with -1, as the outermost value has no member name to look digits up by; a bare fraction
// or a list at the top shows in the library's own form.
std::string jsonText(const ordered_json &value, const FractionDigits &digits) {
    std::string out;
    append(&out, value, digits, -1);
    return out;
}

std::string hexBytes(const std::uint8_t *bytes, std::size_t count) { return canopen::hexText({bytes, count}); }

// Needs four readable octets, the first being the highest: 192, 168, 0, 10 gives 0xC0A8000A. The
// first is cast before the shift because it would otherwise be an int, and 192 << 24 does not fit
// one.
std::string dotted(const std::uint8_t *octets) {
    return canopen::ipv4TextFirstOctetHigh(static_cast<std::uint32_t>(octets[0]) << 24 | octets[1] << 16 |
                                           octets[2] << 8 | octets[3]);
}

// Reads exactly six bytes from the pointer, so the caller must have that many.
std::string macText(const std::uint8_t *mac) {
    std::array<std::uint8_t, 6> bytes;
    std::copy_n(mac, 6, bytes.begin());
    return canopen::macText(bytes);
}

// Builds the line in a fixed buffer; snprintf cuts a longer text and still ends it with a zero. A
// kind without a case of its own gets a line with its number, so no event goes unmentioned.
std::string describeEvent(const BusEvent &e) {
    char text[320];
    switch (e.kind) {
    case EmergencyEvent:
        // The strings made for the error code's text and the data bytes are temporaries. They live
        // until the whole call has ended, which is why their c_str() can be passed here.
        std::snprintf(text, sizeof text,
                      "emergency from node %u: error code 0x%04X (%s), error register 0x%02X, data %s", e.node,
                      e.emergency.errorCode,
                      canopen::emergencyCodeText(static_cast<std::uint16_t>(e.emergency.errorCode)).c_str(),
                      e.emergency.errorRegister, hexBytes(e.emergency.manufacturerData, 5).c_str());
        break;
    case NodeEvent: std::snprintf(text, sizeof text, "node event from node %u", e.node); break;
    case BridgeEvent:
        // The code picks the format string. The one for code 3 has no conversion, and printf
        // functions ignore an argument left over.
        std::snprintf(text, sizeof text, e.code == 3 ? "bridge event 3 (or a silent link)" : "bridge event %d", e.code);
        break;
    default: std::snprintf(text, sizeof text, "event of kind %d", e.kind); break;
    }
    return text;
}

// Finding none is a result and not a failure: text says so in words, JSON gives an empty "bridges"
// list.
void showBridges(const std::vector<BridgeFound> &bridges) {
    if (asJson) {
        ordered_json list = ordered_json::array();
        for (const auto &b : bridges) list.push_back({{"address", b.address}, {"mac", b.mac}});
        printRecord({{"bridges", list}});
        return;
    }
    if (bridges.empty()) std::printf("no bridge answered\n");
    for (const auto &b : bridges) std::printf("%-15s  %s\n", b.address.c_str(), b.mac.c_str());
}

void showAddressSent(const std::string &mac, const std::string &address) {
    if (asJson)
        printRecord({{"mac", mac}, {"address", address}, {"sent", true}});
    else
        std::printf("sent %s to the bridge %s\n", address.c_str(), mac.c_str());
}

void showInfo(const BridgeInfo &i) {
    // Put together once for both forms: 1, 2 and 3 become "1.2.3".
    const std::string library =
        std::to_string(i.library[0]) + "." + std::to_string(i.library[1]) + "." + std::to_string(i.library[2]);
    if (asJson) {
        // The firmware version goes out as a list of two numbers, the library's as one string; a
        // script has to treat them differently.
        printRecord({{"bridge", i.bridge},
                     {"firmware", ordered_json::array({i.major, i.minor})},
                     {"config", {{"byte", i.configByte}, {"value", i.configValue}}},
                     {"lastError", i.lastError},
                     {"resetCode", i.resetCode},
                     {"library", library}});
        return;
    }
    std::printf(
        "bridge         %s\nfirmware       %u.%u\nconfiguration  byte %u, value %d\nlast error     %d\n"
        "reset code     %d\nlibrary        %s\n",
        i.bridge.c_str(), i.major, i.minor, i.configByte, i.configValue, i.lastError, i.resetCode, library.c_str());
}

void showConfiguration(std::uint8_t byte, std::int32_t value) {
    if (asJson)
        printRecord({{"byte", byte}, {"value", value}});
    else
        std::printf("configuration  byte %u, value %d\n", byte, value);
}

void showConfigurationSet(std::uint8_t byte, std::int32_t value) {
    if (asJson)
        printRecord({{"byte", byte}, {"value", value}, {"restarted", true}});
    else
        std::printf("configuration set to byte %u, value %d; the bridge restarts\n", byte, value);
}

void showReset() {
    if (asJson)
        printRecord({{"reset", true}});
    else
        std::printf("the bridge resets\n");
}

// JSON passes presence and state on to the record for each node. Text has a single column for
// both, and prints the heading only if there is a node to list.
void showNodes(const std::vector<NodeState> &nodes) {
    if (asJson) {
        ordered_json list = ordered_json::array();
        for (const auto &n : nodes) list.push_back(client::nodeRecord(n.node, n.presence, n.state));
        printRecord({{"nodes", list}});
        return;
    }
    if (nodes.empty())
        std::printf("no node present\n");
    else
        std::printf("node  state\n");
    // The state is shown just for a node that is present; for any other the word for its presence
    // takes the column.
    for (const auto &n : nodes)
        std::printf(
            "%4d  %s\n", n.node,
            n.presence == VELK_NODE_PRESENT ? client::nodeStateName(n.state) : client::presenceName(n.presence));
}

void showNmtSent(int node, const std::string &nodeText, const std::string &command) {
    if (asJson) {
        printRecord({{"node", node}, {"command", command}});
        return;
    }
    // Node 0 is tested first, so nodeText does not show for it. The joined string is a temporary
    // that lasts until printf returns.
    std::printf("%s sent to %s\n", command.c_str(), node == 0 ? "all nodes" : ("node " + nodeText).c_str());
}

// Bytes of a file type are not printed; their count stands in for the value, as in "12 bytes to
// out.bin", or "12 bytes" without a path. Other types are shown as values.
void showSdoRead(const SdoEntry &t, std::int32_t size, const std::vector<std::uint8_t> &bytes,
                 const std::string &outPath) {
    const client::EntryTarget &e = t.target;
    // Null when the short name is not known. JSON then gives the byte count, as for a file type,
    // since putValue needs the type.
    const canopen::DataTypeInfo *type = canopen::dataTypeByShortName(t.type);
    if (asJson) {
        ordered_json record = client::entryRecord(e, t.type);
        if (isFileType(t.type) || !type)
            record["value"] = std::to_string(bytes.size()) + " bytes" + (outPath.empty() ? "" : " to " + outPath);
        else
            client::putValue(&record, *type, bytes);
        // Set after the value so that it comes last: an ordered record keeps its members in the
        // order they were added. Scripts should still go by the name.
        record["size"] = size;
        printRecord(record);
        return;
    }
    const std::string shown = isFileType(t.type)
                                  ? std::to_string(bytes.size()) + " bytes" + (outPath.empty() ? "" : " to " + outPath)
                                  : formatValue(t.type, bytes);
    std::printf("0x%04X/%d%s%s = %s\n", e.index, e.sub, e.name.empty() ? "" : " ", e.name.c_str(), shown.c_str());
}

void showSdoWritten(const SdoEntry &t, std::size_t written) {
    const client::EntryTarget &e = t.target;
    if (asJson) {
        ordered_json record = client::entryRecord(e, t.type);
        // The number of bytes, not the value that was written.
        record["size"] = written;
        printRecord(record);
        return;
    }
    std::printf("0x%04X/%d%s%s: %zu byte%s written\n", e.index, e.sub, e.name.empty() ? "" : " ", e.name.c_str(),
                written, written == 1 ? "" : "s");
}

// The sheet and the entry of each row are dereferenced without a test in both forms, so the caller
// must have set them. They are pointers to data owned elsewhere, which has to last through the
// call.
void showDataSheet(const SheetListing &sheet) {
    if (asJson) {
        ordered_json entries = ordered_json::array();
        for (const auto &r : sheet.rows) {
            ordered_json entry = client::sheetEntryRecord(*sheet.sheet, *r.entry);
            entry["dataType"] = r.entry->dataType;
            entry["pdoMapping"] = r.entry->pdoMapping;
            entry["value"] = r.valueJson;
            // A limit the sheet does not give is left out of the record instead of being written
            // as null; factor and unit below follow the same rule, while "value" is present in
            // every entry.
            if (!r.lowJson.is_null()) entry["low"] = r.lowJson;
            if (!r.highJson.is_null()) entry["high"] = r.highJson;
            if (r.entry->factor) entry["factor"] = *r.entry->factor;
            if (r.entry->unit) entry["unit"] = *r.entry->unit;
            // Moved, as the record is not used again and copying each one would be wasted work on
            // a large sheet.
            entries.push_back(std::move(entry));
        }
        printRecord({{"file", sheet.path},
                     {"node", sheet.node},
                     {"dcf", sheet.dcf},
                     {"entries", std::move(entries)},
                     {"warnings", sheet.warnings}});
        return;
    }
    std::printf("%s%s%s, node %d: %zu entries\n", sheet.path.c_str(), sheet.product.empty() ? "" : ", ",
                sheet.product.c_str(), sheet.node, sheet.rows.size());
    std::printf("index   sub  type      access  name = value\n");
    for (const auto &r : sheet.rows) {
        std::string limits;
        // One limit is enough to show the brackets, and the other side stays blank: a low of 0
        // with no high gives "[0..]".
        if (!r.low.empty() || !r.high.empty()) limits = "  [" + r.low + ".." + r.high + "]";
        std::printf("0x%04X  %3d  %-8s  %-6s  %s = %s%s\n", r.entry->index, r.entry->subIndex,
                    canopen::dataTypeInfo(r.entry->basicType).shortName, canopen::accessTypeName(r.entry->access),
                    canopen::qualifiedName(*sheet.sheet, *r.entry).c_str(), r.value.c_str(), limits.c_str());
    }
}

// Goes to stderr in both forms, so that it cannot land in the middle of the JSON.
void showWarning(const std::string &text) { std::fprintf(stderr, "velkcan: warning: %s\n", text.c_str()); }

void showPdoSent() {
    if (asJson)
        printRecord({{"sent", true}});
    else
        std::printf("PDO sent\n");
}

void showPdoRequested() {
    if (asJson)
        printRecord({{"requested", true}});
    else
        std::printf("remote request sent\n");
}

void showPdosRegistered(std::size_t count) {
    if (asJson)
        printRecord({{"registered", count}});
    else
        std::printf("%zu COB-IDs registered\n", count);
}

void showCanSent(const PdoRecord &frame) {
    if (asJson) printRecord(client::frameRecord(frame));
}

void showPdosCleared() {
    if (asJson)
        printRecord({{"cleared", true}});
    else
        std::printf("no PDO forwarded any more\n");
}

// The rate is the count over the whole time so far, not since the last display: 50 PDOs in 4
// seconds give 12.5. The seconds divide the counts and so must be above 0.
void showPdoCounts(double seconds, bool overflow, const std::vector<PdoCount> &counts, bool final) {
    if (asJson) {
        // Interim counts would each be a record of their own, and a script expects one.
        if (!final) return;
        ordered_json pdos = ordered_json::array();
        for (const auto &c : counts)
            pdos.push_back({{"cobId", c.cobId},
                            {"count", c.count},
                            {"rate", static_cast<double>(c.count) / seconds},
                            {"last", c.last}});
        // The digits also hold inside the list, because each object in it looks up its own
        // members; that is how "rate" gets its one digit.
        printRecord({{"seconds", seconds}, {"overflow", overflow}, {"pdos", std::move(pdos)}},
                    {{"seconds", 2}, {"rate", 1}});
        return;
    }
    std::printf("after %.1f s%s\n  COB-ID   count    rate/s  last data\n", seconds,
                overflow ? " (overflow: some were lost)" : "");
    for (const auto &c : counts)
        std::printf("  0x%03X  %7llu  %8.1f  %s\n", c.cobId, static_cast<unsigned long long>(c.count),
                    static_cast<double>(c.count) / seconds, c.last.c_str());
    // Lets an interim count appear at once when stdout is a pipe or a file.
    std::fflush(stdout);
}

// In JSON mode nothing is printed here. The events gather in memory, and the caller must call
// finish() for them to come out.
void EventsShown::add(const BusEvent &e) {
    if (!asJson) {
        std::printf("%s\n", describeEvent(e).c_str());
        std::fflush(stdout);
        return;
    }
    events_.push_back(client::eventRecord(e.kind, e.code, e.emergency, e.node));
}

// Does nothing for text, whose lines are already out. Without a single event JSON still prints a
// record, with an empty list.
void EventsShown::finish() {
    if (asJson) printRecord({{"events", events_}});
}

void showRecorded(const std::string &path, double seconds, std::uint64_t frames, std::uint64_t comments,
                  bool overflow) {
    if (asJson) {
        printRecord(
            {{"file", path}, {"seconds", seconds}, {"frames", frames}, {"comments", comments}, {"overflow", overflow}},
            {{"seconds", 2}});
        return;
    }
    // The casts are for printf: std::uint64_t is a different type from one platform to the next,
    // and %llu takes unsigned long long.
    std::printf("recorded %llu frames and %llu comments in %.1f s to %s%s\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(comments), seconds, path.c_str(),
                overflow ? " (overflow: some PDOs were lost)" : "");
    std::fflush(stdout);
}

void showDashboard(const std::string &url, const std::string &bridge, bool everywhere) {
    if (asJson)
        printRecord({{"url", url}, {"bridge", bridge}, {"allAddresses", everywhere}});
    else
        std::printf("open %s for the dashboard of the bridge %s%s (Ctrl-C stops it)\n", url.c_str(), bridge.c_str(),
                    everywhere ? "; velkgate listens on all addresses" : "");
    // A pipe would hold the line back until velkgate stops.
    std::fflush(stdout);
}

void showFailure(const Failure &failure) {
    // stdout is buffered and stderr is not, so without this the failure could appear above the
    // output that came before it.
    std::fflush(stdout);
    std::fprintf(stderr, "velkcan: %s\n", failure.text.c_str());
}

}  // namespace velk::tool
