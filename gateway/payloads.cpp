// SPDX-License-Identifier: MIT
#include "payloads.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <span>

#include "client/records.h"
#include "settings.h"
#include "velkcanopen.h"

namespace velk::gateway {

// Turns frames, emergencies, bus events and node states into JSON, each with its time in UTC. The
// record makers start from a client-layer record and add the time; payloadText() turns such an
// object into text. PDOs have two routes to the same text: pdoPayload() builds an object, while
// PdoPayloadWriter appends to a string it keeps. A change to the members or their order in one
// must be made in the other.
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
    // The remainder is padded to six digits: 1500000 gives second 1 and ".500000Z".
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
    // Without a mapping the payload carries the raw bytes alone.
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

namespace {

template <class Number>
void appendNumber(std::string &text, Number n) {
    // The longest 64-bit number takes 20 characters, sign included, so to_chars always has room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
}

}  // namespace

// The returned reference is to text_, which the next call overwrites; one writer therefore serves
// one thread, and its text must be used before the next frame is written.
const std::string &PdoPayloadWriter::write(const DuePdo &due, const MappedTpdo *mapped, std::uint64_t dropped) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const PdoFrame &f = due.frame;
    std::string &t = text_;
    t.clear();
    t += "{\"cobId\":";
    appendNumber(t, f.cobId);
    t += ",\"data\":\"";
    for (std::uint8_t i = 0; i < f.length; ++i) {
        if (i) t += ' ';
        t += hex[f.data[i] >> 4];
        t += hex[f.data[i] & 0x0F];
    }
    t += "\",\"time\":\"";
    // The cached route needs a time from the epoch on: the digit loop relies on a remainder that
    // is not negative, and -1 marks second_ as not yet set.
    if (f.wallMicros < 0) {
        t += isoTime(f.wallMicros);
    } else {
        // The date and time of day change once a second, not once a frame.
        const std::int64_t second = f.wallMicros / 1000000;
        if (second != second_) {
            const std::string full = isoTime(f.wallMicros);
            secondText_.assign(full, 0, full.find('.'));
            second_ = second;
        }
        t += secondText_;
        char micros[] = ".000000Z";
        // Fills places 6 down to 1, leaving the dot and the Z: a remainder of 42 gives ".000042Z".
        for (std::int64_t rest = f.wallMicros % 1000000, at = 6; at >= 1; --at, rest /= 10)
            micros[at] = static_cast<char>('0' + rest % 10);
        t += micros;
    }
    t += "\",\"timeUs\":";
    appendNumber(t, f.wallMicros);
    t += ",\"skipped\":";
    appendNumber(t, due.skipped);
    t += ",\"dropped\":";
    appendNumber(t, dropped);
    if (mapped && mapped->pdo.mapping) {
        // Decoded into an empty object of its own, so that its text can be joined to what is
        // already written.
        ordered_json decoded = ordered_json::object();
        client::putDecoded(&decoded, mapped->node, mapped->pdo, mapped->sheet, std::span(f.data, f.length));
        const std::string rest = payloadText(decoded);
        // "{...}": its members follow the frame's.
        if (rest.size() > 2) {
            t += ',';
            // Skips the opening brace and keeps the closing one: {"a":1} is added as "a":1} after
            // the comma, which ends the whole object, hence the return.
            t.append(rest, 1, rest.size() - 1);
            return t;
        }
    }
    t += '}';
    return t;
}

}  // namespace velk::gateway
