// SPDX-License-Identifier: MIT
#include "console.h"

#include "canopen/text.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace velk::sim {

namespace {

template <class T>
bool parseAs(const std::string &text, unsigned long long max, T *out) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(text, max, &value)) return false;
    *out = static_cast<T>(value);
    return true;
}

// Exactly `count` bytes of hex digits, without separators.
bool parseHex(const std::string &text, std::size_t count, std::uint8_t *out) {
    std::vector<std::uint8_t> bytes;
    if (text.size() != count * 2 || !canopen::parseHexBytes(text, &bytes) || bytes.size() != count) return false;
    std::copy(bytes.begin(), bytes.end(), out);
    return true;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

}  // namespace

bool parseProducer(const std::string &text, PdoProducer *producer, std::string *error) {
    const auto parts = split(text, ':');
    PdoProducer p;
    auto fail = [&](const std::string &why) {
        if (error) *error = why + " in PDO producer '" + text + "' (COBID:LENGTH[:PERIOD_MS[:HEXDATA]])";
        return false;
    };
    if (parts.size() < 2 || parts.size() > 4) return fail("wrong number of fields");
    if (!parseAs(parts[0], 0x7FF, &p.cobId)) return fail("COB-ID not 0..0x7FF");
    if (!parseAs(parts[1], 8, &p.length)) return fail("length not 0..8");
    if (parts.size() >= 3 && !parseAs(parts[2], 3600000, &p.periodMs)) return fail("period not 0..3600000 ms");
    if (parts.size() == 4) {
        if (!parseHex(parts[3], p.length, p.data.data())) return fail("data not LENGTH bytes of hex");
        p.content = PdoProducer::Content::fixed;
    }
    *producer = p;
    return true;
}

bool parseNodeList(const std::string &text, std::vector<std::uint8_t> *nodes, std::string *error) {
    std::vector<std::uint8_t> ids;
    const auto parts = split(text, ',');
    for (const auto &part : parts.empty() ? std::vector<std::string>{""} : parts) {
        std::uint8_t id = 0;
        if (!parseAs(part, 127, &id) || id == 0) {
            if (error) *error = "node list '" + text + "' wants ids 1..127 separated by commas";
            return false;
        }
        ids.push_back(id);
    }
    *nodes = ids;
    return true;
}

std::string runConsoleCommand(BridgeSimulator &bridge, const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "";
    const std::string &command = words[0];
    auto usage = [&](const char *form) { return std::string("usage: ") + form + "\n"; };
    auto sent = [](bool ok, const char *what) {
        return ok ? std::string(what) + " sent\n" : std::string("no client connected: ") + what + " not sent\n";
    };

    if (command == "help") return consoleHelp;
    if (command == "pdo") {
        PdoProducer producer;
        std::string error;
        if (words.size() != 2) return usage("pdo COBID:LENGTH[:PERIOD_MS[:HEXDATA]]");
        if (!parseProducer(words[1], &producer, &error)) return error + "\n";
        bridge.addProducer(producer);
        return "producer added\n";
    }
    if (command == "burst") {
        std::uint16_t cobId = 0;
        std::uint64_t count = 0;
        if (words.size() != 3 || !parseAs(words[1], 0x7FF, &cobId) || !parseAs(words[2], 100000000, &count))
            return usage("burst COBID COUNT");
        return bridge.burst(cobId, count) ? "burst done\n" : "no such producer, or no client connected\n";
    }
    if (command == "emcy") {
        std::uint8_t node = 0, reg = 0;
        std::uint16_t code = 0;
        std::array<std::uint8_t, 5> manufacturer{};
        if (words.size() < 4 || words.size() > 5 || !parseAs(words[1], 127, &node) ||
            !parseAs(words[2], 0xFFFF, &code) || !parseAs(words[3], 0xFF, &reg) ||
            (words.size() == 5 && !parseHex(words[4], 5, manufacturer.data())))
            return usage("emcy NODE CODE REGISTER [HEX5]");
        return sent(bridge.raiseEmergency(node, code, reg, manufacturer), "emergency");
    }
    if (command == "node-event") {
        std::uint8_t node = 0;
        if (words.size() != 2 || !parseAs(words[1], 0xFF, &node)) return usage("node-event NODE");
        return sent(bridge.raiseNodeEvent(node), "node event");
    }
    if (command == "bridge-event") {
        std::uint8_t code = 0;
        if (words.size() != 2 || !parseAs(words[1], 0xFF, &code)) return usage("bridge-event CODE");
        return sent(bridge.raiseBridgeEvent(code), "bridge event");
    }
    if (command == "silence" || command == "revive") {
        std::uint8_t node = 0;
        if (words.size() != 2 || !parseAs(words[1], 127, &node)) return usage("silence NODE / revive NODE");
        if (!bridge.setNodeSilent(node, command == "silence")) return "no node " + std::to_string(node) + "\n";
        return command == "silence" ? "node off the bus\n" : "node back on the bus\n";
    }
    if (command == "last-error" || command == "reset-code") {
        std::uint8_t code = 0;
        if (words.size() != 2 || !parseAs(words[1], 0xFF, &code)) return usage("last-error CODE / reset-code CODE");
        if (command == "last-error")
            bridge.setLastError(code);
        else
            bridge.setResetCode(code);
        return "set\n";
    }
    if (command == "heartbeat") {
        std::uint8_t node = 0;
        if (words.size() != 3 || !parseAs(words[1], 127, &node) || (words[2] != "on" && words[2] != "off"))
            return usage("heartbeat NODE on / heartbeat NODE off");
        if (!bridge.setHeartbeat(node, words[2] == "on")) return "no node " + std::to_string(node) + "\n";
        return words[2] == "on" ? "heartbeat on\n" : "heartbeat off\n";
    }
    if (command == "reboot") {
        std::uint8_t node = 0;
        if (words.size() != 2 || !parseAs(words[1], 127, &node)) return usage("reboot NODE");
        return bridge.reboot(node) ? "node rebooting\n" : "no node " + std::to_string(node) + "\n";
    }
    if (command == "identity") {
        std::uint8_t node = 0;
        std::array<std::uint32_t, 4> identity{};
        bool ok = words.size() == 6 && parseAs(words[1], 127, &node);
        for (std::size_t i = 0; ok && i < 4; ++i) ok = parseAs(words[2 + i], 0xFFFFFFFF, &identity[i]);
        if (!ok) return usage("identity NODE VENDOR PRODUCT REVISION SERIAL");
        return bridge.setIdentity(node, identity) ? "node rebooting with that identity\n"
                                                  : "no node " + std::to_string(node) + "\n";
    }
    if (command == "trace") {
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return usage("trace on / trace off");
        bridge.setTracing(words[1] == "on");
        return words[1] == "on" ? "tracing the bus\n" : "trace off\n";
    }
    if (command == "status") {
        std::ostringstream out;
        for (const auto &n : bridge.nodes()) {
            out << "node " << int(n.id) << " state 0x" << std::hex << int(n.state) << std::dec
                << (n.silent ? " off the bus" : "") << "\n";
        }
        for (const auto &p : bridge.producers()) {
            out << "producer 0x" << std::hex << p.cobId << std::dec << " length " << int(p.length) << " period "
                << p.periodMs << " ms\n";
        }
        out << "forwarded:";
        for (auto cobId : bridge.receivePdos()) out << " 0x" << std::hex << cobId << std::dec;
        out << "\ntransmitted: " << bridge.transmitted().size() << " PDOs\n";
        return out.str();
    }
    return "unknown command '" + command + "' (try help)\n";
}

}  // namespace velk::sim
