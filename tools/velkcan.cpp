// velkcan: the library's command-line tool. Uses the public C API only; the
// simulator is linked in solely to serve --sim.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bridge_simulator.h"
#include "canopen/abort_code.h"
#include "canopen/eds.h"
#include "canopen/emergency_code.h"
#include "canopen/text.h"
#include "values.h"
#include "velkcanopen.h"

namespace {

using velk::tool::jsonString;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string bridge = "127.0.0.1";
    int timeout = 10000;
    bool sim = false;
    bool json = false;
};

Options options;
std::unique_ptr<velk::sim::BridgeSimulator> simulated;

// A failure the user reads: what was being done, and why in words.
struct Failure {
    std::string text;
};

std::string describe(ApiResult result) {
    char text[200];
    switch (result) {
    case VELK_FAILED: std::snprintf(text, sizeof text, "failed (-1)"); break;
    case VELK_NOT_CONNECTED: std::snprintf(text, sizeof text, "not connected to a bridge (-2)"); break;
    case VELK_NO_RESPONSE:
        std::snprintf(text, sizeof text, "no answer from the bridge within %d ms (-3)", options.timeout);
        break;
    case VELK_SEND_FAILED: std::snprintf(text, sizeof text, "the request could not be sent whole (-4)"); break;
    case VELK_BUFFER_TOO_SMALL: std::snprintf(text, sizeof text, "the entry is larger than the buffer (-5)"); break;
    case VELK_NO_PDO: std::snprintf(text, sizeof text, "no received PDO is waiting (-6)"); break;
    case VELK_MUTEX_TIMEOUT:
        std::snprintf(text, sizeof text, "another program's command held the bridge for %d ms (-7)", options.timeout);
        break;
    case VELK_SOCKET_LAYER: std::snprintf(text, sizeof text, "the socket layer did not start (-100)"); break;
    case VELK_CONNECT_TIMEOUT:
        std::snprintf(text, sizeof text, "the bridge did not accept the connection within %d ms (-101)",
                      options.timeout);
        break;
    default: std::snprintf(text, sizeof text, "failed (%d)", static_cast<int>(result)); break;
    }
    return text;
}

void check(ApiResult result, const std::string &what) {
    if (result != VELK_OK) throw Failure{what + ": " + describe(result)};
}

std::string dotted(const std::uint8_t *octets) {
    return velk::canopen::ipv4Text(static_cast<std::uint32_t>(octets[0]) << 24 | octets[1] << 16 | octets[2] << 8 |
                                   octets[3]);
}

std::string macText(const std::uint8_t *mac) {
    std::array<std::uint8_t, 6> bytes;
    std::copy_n(mac, 6, bytes.begin());
    return velk::canopen::macText(bytes);
}

std::string hexBytes(const std::uint8_t *bytes, std::size_t count) { return velk::canopen::hexText({bytes, count}); }

// Data sheets as the user names them, read once; what the reader could not
// understand is said once, on standard error.
const velk::canopen::DataSheet &dataSheet(const std::string &path) {
    static std::map<std::string, velk::canopen::DataSheet> read;
    if (auto found = read.find(path); found != read.end()) return found->second;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{path + ": cannot be read"};
    std::ostringstream text;
    text << in.rdbuf();
    auto sheet = velk::canopen::readDataSheet(text.str(), path);
    for (const auto &warning : sheet.warnings) std::fprintf(stderr, "velkcan: warning: %s\n", warning.text.c_str());
    return read.emplace(path, std::move(sheet)).first->second;
}

// The library's integer form: the first octet in the lowest byte.
std::uint32_t resolve(const std::string &host) {
    in_addr found{};
    if (inet_pton(AF_INET, host.c_str(), &found) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
            throw Failure{"cannot resolve bridge address '" + host + "'"};
        found = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    const auto *o = reinterpret_cast<const std::uint8_t *>(&found.s_addr);
    return o[0] | o[1] << 8 | o[2] << 16 | static_cast<std::uint32_t>(o[3]) << 24;
}

unsigned long long number(const std::string &text, unsigned long long max, const std::string &what) {
    unsigned long long value = 0;
    if (!velk::canopen::parseNumber(text, max, &value))
        throw Failure{what + " '" + text + "' is not a number 0.." + std::to_string(max)};
    return value;
}

// CANopen numbers nodes 1..127; 0 addresses none of them.
int nodeId(const std::string &text) {
    unsigned long long value = 0;
    if (!velk::canopen::parseNumber(text, 127, &value) || value == 0)
        throw Failure{"node '" + text + "' is not a node id 1..127"};
    return static_cast<int>(value);
}

const char *stateName(std::uint8_t state) {
    switch (state) {
    case VELK_STATE_STOPPED: return "stopped";
    case VELK_STATE_OPERATIONAL: return "operational";
    case VELK_STATE_PRE_OPERATIONAL: return "pre-operational";
    case VELK_STATE_BOOT_UP: return "boot-up";
    default: return "unknown";
    }
}

// ---- The connection ---------------------------------------------------------

void startSimulator() {
    velk::sim::SimulatorOptions sim;
    sim.firmware = {2, 7};
    sim.configByte = 7;
    sim.configValue = 500;
    sim.producers.push_back({0x181, 8, velk::sim::PdoProducer::Content::counter, {}, 10});
    sim.producers.push_back({0x281, 2, velk::sim::PdoProducer::Content::fixed, {0xAA, 0xBB}, 0});
    simulated = velk::sim::startOnFreeLoopback(sim);
    if (!simulated) throw Failure{"could not start the simulated bridge on a loopback address"};
    options.bridge = simulated->options().address;
}

struct Connection {
    Connection() {
        CAN_SetTCPTimeout(options.timeout);
        const ApiResult r = CAN_Connect(resolve(options.bridge));
        if (r == VELK_FAILED) throw Failure{"cannot connect to " + options.bridge + ": the connection failed (-1)"};
        check(r, "cannot connect to " + options.bridge);
        if (simulated) simulated->waitForClient(std::chrono::seconds(5));
    }
    ~Connection() { CAN_Disconnect(); }
};

// ---- Events from the receive thread ------------------------------------------

// What the callbacks saw, handed to the main thread.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::uint64_t stored = 0;
    bool overflow = false;
    struct Event {
        std::int32_t kind, code;
        EmergencyInfo emergency;
        std::uint8_t node;
    };
    std::vector<Event> events;
} inbox;

void VELK_CALL onPdo(std::int32_t, std::int32_t overflow) {
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        ++inbox.stored;
        inbox.overflow = inbox.overflow || overflow != 0;
    }
    inbox.arrived.notify_all();
}

void VELK_CALL onEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node) {
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        inbox.events.push_back({kind, code, emergency, node});
    }
    inbox.arrived.notify_all();
}

std::atomic<bool> interrupted{false};
void onInterrupt(int) { interrupted = true; }

// Waits until `until`, Ctrl-C or something arriving.
void waitForInbox(Clock::time_point until) {
    std::unique_lock<std::mutex> hold(inbox.lock);
    inbox.arrived.wait_until(hold, std::min(until, Clock::now() + std::chrono::milliseconds(200)));
}

std::string describeEvent(const Inbox::Event &e) {
    char text[320];
    switch (e.kind) {
    case EmergencyEvent:
        std::snprintf(text, sizeof text,
                      "emergency from node %u: error code 0x%04X (%s), error register 0x%02X, data %s", e.node,
                      e.emergency.errorCode,
                      velk::canopen::emergencyCodeText(static_cast<std::uint16_t>(e.emergency.errorCode)).c_str(),
                      e.emergency.errorRegister, hexBytes(e.emergency.manufacturerData, 5).c_str());
        break;
    case NodeEvent: std::snprintf(text, sizeof text, "node event from node %u", e.node); break;
    case BridgeEvent:
        std::snprintf(text, sizeof text, e.code == 3 ? "bridge event 3 (or a silent link)" : "bridge event %d", e.code);
        break;
    default: std::snprintf(text, sizeof text, "event of kind %d", e.kind); break;
    }
    return text;
}

std::string eventJson(const Inbox::Event &e) {
    std::ostringstream out;
    const char *kind = e.kind == EmergencyEvent ? "emergency" : e.kind == NodeEvent ? "node" : "bridge";
    out << "{\"kind\": \"" << kind << "\", \"code\": " << e.code << ", \"node\": " << int(e.node);
    if (e.kind == EmergencyEvent)
        out << ", \"errorCode\": " << e.emergency.errorCode << ", \"meaning\": "
            << jsonString(velk::canopen::emergencyCodeText(static_cast<std::uint16_t>(e.emergency.errorCode)))
            << ", \"errorRegister\": " << int(e.emergency.errorRegister)
            << ", \"data\": " << jsonString(hexBytes(e.emergency.manufacturerData, 5));
    out << "}";
    return out.str();
}

// ---- Commands -----------------------------------------------------------------

void scan(int capacity) {
    if (options.sim) throw Failure{"scan broadcasts on the local network; there is nothing to scan with --sim"};
    std::vector<BridgeAddress> found(static_cast<std::size_t>(std::max(capacity, 1)));
    const std::int32_t n = CAN_EnumerateBridges(found.data(), capacity);
    if (n < 0) throw Failure{"scan: " + describe(n)};
    if (options.json) {
        std::printf("{\"bridges\": [");
        for (std::int32_t i = 0; i < n; ++i)
            std::printf("%s{\"address\": \"%s\", \"mac\": \"%s\"}", i ? ", " : "", dotted(found[i].ipAddress).c_str(),
                        macText(found[i].macAddress.bytes).c_str());
        std::printf("]}\n");
        return;
    }
    if (n == 0) std::printf("no bridge answered\n");
    for (std::int32_t i = 0; i < n; ++i)
        std::printf("%-15s  %s\n", dotted(found[i].ipAddress).c_str(), macText(found[i].macAddress.bytes).c_str());
}

void setIp(const std::string &mac, const std::string &address) {
    if (options.sim) throw Failure{"set-ip broadcasts on the local network; it cannot run with --sim"};
    std::array<std::uint8_t, 6> bytes{};
    if (!velk::canopen::parseMac(mac, &bytes)) throw Failure{"'" + mac + "' is not a MAC address like 02:56:4B:00:00:01"};
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) throw Failure{"'" + address + "' is not a dotted IPv4 address"};
    MacAddress m;
    std::memcpy(m.bytes, bytes.data(), 6);
    const ApiResult r = CAN_SetIPAddress(resolve(address), m);
    if (r == VELK_NO_RESPONSE) throw Failure{"set-ip: no bridge with MAC " + mac + " answered within 2000 ms (-3)"};
    check(r, "set-ip");
    if (options.json)
        std::printf("{\"mac\": \"%s\", \"address\": \"%s\", \"sent\": true}\n", mac.c_str(), address.c_str());
    else
        std::printf("sent %s to the bridge %s\n", address.c_str(), mac.c_str());
}

void info() {
    Connection link;
    std::uint8_t major = 0, minor = 0, configByte = 0;
    std::int32_t configValue = 0, error = 0, resetCode = 0;
    check(CAN_GetFirmwareVersion(&major, &minor), "firmware version");
    check(CAN_GetBridgeConfiguration(&configByte, &configValue), "CAN configuration");
    check(CAN_GetLastBridgeError(&error), "last bridge error");
    check(CAN_GetBridgeResetCode(&resetCode), "reset code");
    if (options.json) {
        std::printf("{\"bridge\": %s, \"firmware\": [%u, %u], \"config\": {\"byte\": %u, \"value\": %d}, "
                    "\"lastError\": %d, \"resetCode\": %d}\n",
                    jsonString(options.bridge).c_str(), major, minor, configByte, configValue, error, resetCode);
        return;
    }
    std::printf("bridge         %s\nfirmware       %u.%u\nconfiguration  byte %u, value %d\nlast error     %d\n"
                "reset code     %d\n",
                options.bridge.c_str(), major, minor, configByte, configValue, error, resetCode);
}

void configGet() {
    Connection link;
    std::uint8_t byte = 0;
    std::int32_t value = 0;
    check(CAN_GetBridgeConfiguration(&byte, &value), "CAN configuration");
    if (options.json)
        std::printf("{\"byte\": %u, \"value\": %d}\n", byte, value);
    else
        std::printf("configuration  byte %u, value %d\n", byte, value);
}

void configSet(const std::string &byteText, const std::string &valueText) {
    const auto byte = static_cast<std::uint8_t>(number(byteText, 0xFF, "configuration byte"));
    const auto value = static_cast<std::int32_t>(number(valueText, 0xFFFF, "configuration value"));
    Connection link;
    check(CAN_SetBridgeConfiguration(byte, value), "set configuration");
    if (options.json)
        std::printf("{\"byte\": %u, \"value\": %d, \"restarted\": true}\n", byte, value);
    else
        std::printf("configuration set to byte %u, value %d; the bridge restarts\n", byte, value);
}

void reset() {
    Connection link;
    check(CAN_ResetBridge(), "reset");
    std::printf(options.json ? "{\"reset\": true}\n" : "the bridge resets\n");
}

void nodes() {
    Connection link;
    std::uint8_t presence[128];
    check(CAN_EnumerateNodes(presence), "node list");
    std::vector<std::pair<int, std::string>> rows;
    for (int n = 1; n < 128; ++n) {
        if (presence[n] == VELK_NODE_ABSENT) continue;
        std::string state = "silent";
        if (presence[n] == VELK_NODE_PRESENT) {
            std::uint8_t code = 0;
            check(CAN_GetNodeState(n, &code), "state of node " + std::to_string(n));
            state = stateName(code);
        }
        rows.emplace_back(n, state);
    }
    if (options.json) {
        std::printf("{\"nodes\": [");
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::printf("%s{\"node\": %d, \"state\": \"%s\"}", i ? ", " : "", rows[i].first, rows[i].second.c_str());
        std::printf("]}\n");
        return;
    }
    if (rows.empty()) std::printf("no node present\n");
    else std::printf("node  state\n");
    for (const auto &[n, state] : rows) std::printf("%4d  %s\n", n, state.c_str());
}

void nmt(const std::string &nodeText, const std::string &command) {
    static const std::map<std::string, int> codes = {{"start", VELK_NMT_START},
                                                     {"stop", VELK_NMT_STOP},
                                                     {"preop", VELK_NMT_PRE_OPERATIONAL},
                                                     {"reset", VELK_NMT_RESET_NODE},
                                                     {"reset-comm", VELK_NMT_RESET_COMMUNICATION}};
    const auto code = codes.find(command);
    if (code == codes.end()) throw Failure{"'" + command + "' is none of start, stop, preop, reset, reset-comm"};
    // Node 0 addresses every node.
    const int node = nodeText == "all" ? 0 : static_cast<int>(number(nodeText, 127, "node"));
    Connection link;
    check(CAN_SetNodeState(node, code->second), "NMT " + command);
    if (options.json)
        std::printf("{\"node\": %s, \"command\": \"%s\"}\n", nodeText == "all" ? "\"all\"" : nodeText.c_str(),
                    command.c_str());
    else
        std::printf("%s sent to %s\n", command.c_str(), nodeText == "all" ? "all nodes" : ("node " + nodeText).c_str());
}

struct SdoTarget {
    int node = 0, index = 0, subindex = 0;
    std::string type;  // a value type: --type, else the data sheet's, else hex
    std::string name;  // from the data sheet, when one was given
};

// How the data sheet names an entry: a sub-index of an ARRAY or RECORD as
// "Object.Sub", the way a name is looked up.
std::string entryName(const velk::canopen::DataSheet &sheet, const velk::canopen::Entry &entry) {
    const velk::canopen::Object *object = sheet.findObject(entry.index);
    if (object == nullptr || object->objectType == velk::canopen::ObjectCode::var ||
        object->objectType == velk::canopen::ObjectCode::domain)
        return entry.name;
    return object->name + "." + entry.name;
}

// An ARRAY's or RECORD's own name is no entry, but the user meant one of
// its sub-indices.
std::string noEntryNamed(const velk::canopen::DataSheet &sheet, const std::string &name) {
    const velk::canopen::CaseInsensitiveLess less;
    for (const auto &[index, object] : sheet.objects) {
        const bool ofSubIndices = object.objectType == velk::canopen::ObjectCode::array ||
                                  object.objectType == velk::canopen::ObjectCode::record;
        if (!ofSubIndices || object.entries.empty() || less(object.name, name) || less(name, object.name)) continue;
        return sheet.fileName + " names an object of sub-indices '" + name + "': name one as Object.Sub, e.g. '" +
               entryName(sheet, object.entries.begin()->second) + "'";
    }
    return sheet.fileName + " has no entry named '" + name + "'";
}

// NODE, then INDEX SUB or the NAME of an entry of the data sheet, then for a
// write the VALUE.
SdoTarget sdoTarget(const std::vector<std::string> &words, bool write, const std::string &type,
                    const std::string &sheetPath, std::string *value) {
    const char *usage = write ? "give NODE INDEX SUB VALUE, or NODE NAME VALUE with --eds"
                              : "give NODE INDEX SUB, or NODE NAME with --eds";
    if (words.size() < 2) throw Failure{usage};
    SdoTarget t;
    t.node = nodeId(words[0]);
    const velk::canopen::DataSheet *sheet = sheetPath.empty() ? nullptr : &dataSheet(sheetPath);
    const velk::canopen::Entry *entry = nullptr;
    std::size_t next = 0;
    unsigned long long index = 0;
    if (velk::canopen::parseNumber(words[1], 0xFFFF, &index)) {
        if (words.size() < 3) throw Failure{usage};
        t.index = static_cast<int>(index);
        t.subindex = static_cast<int>(number(words[2], 0xFF, "sub-index"));
        next = 3;
        if (sheet && !(entry = sheet->find(static_cast<std::uint16_t>(t.index), static_cast<std::uint8_t>(t.subindex))))
            throw Failure{sheetPath + " has no entry " + words[1] + "/" + words[2]};
    } else {
        if (!sheet) throw Failure{"'" + words[1] + "' is not an index; name entries with --eds FILE"};
        const velk::canopen::NameMatch match = sheet->findByName(words[1]);
        if (match.ambiguous)
            throw Failure{sheetPath + " has more than one entry named '" + words[1] + "': name it as Object.Sub"};
        if (!match.entry) throw Failure{noEntryNamed(*sheet, words[1])};
        entry = match.entry;
        t.index = entry->index;
        t.subindex = entry->subIndex;
        next = 2;
    }
    if (words.size() != next + (write ? 1 : 0)) throw Failure{usage};
    if (write) *value = words[next];
    t.type = type;
    if (entry) {
        t.name = entryName(*sheet, *entry);
        if (t.type.empty()) t.type = velk::canopen::dataTypeInfo(entry->basicType).shortName;
    }
    if (t.type.empty()) t.type = "hex";
    if (!velk::tool::isValueType(t.type)) throw Failure{"'" + t.type + "' is not a value type"};
    return t;
}

std::string sdoStatus(const SdoResult &r) {
    const auto code = static_cast<std::uint32_t>(r.abortCode);
    const char *meaning = velk::canopen::abortCodeText(code);
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", code);
    if (r.status == VELK_SDO_ABORTED)
        return std::string("the node aborted the transfer with code ") + number + " (" +
               (meaning ? meaning : "a code CANopen does not define") + ")";
    return std::string("the bridge reported failure ") + number + (meaning ? std::string(" (") + meaning + ")" : "");
}

void sdoRead(const SdoTarget &t, const std::string &outPath) {
    Connection link;
    std::vector<std::uint8_t> buffer(16u << 20);
    SdoResult r{};
    check(CAN_SDORead(t.node, t.index, t.subindex, buffer.data(), static_cast<std::int32_t>(buffer.size()), &r),
          "SDO read");
    if (r.status != VELK_SDO_SUCCESS) throw Failure{"SDO read: " + sdoStatus(r)};
    buffer.resize(static_cast<std::size_t>(r.size));
    if (!outPath.empty()) {
        std::ofstream out(outPath, std::ios::binary);
        out.write(reinterpret_cast<const char *>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        if (!out) throw Failure{"cannot write " + outPath};
    }
    const std::string shown = velk::tool::isFileType(t.type)
                                  ? std::to_string(buffer.size()) + " bytes" + (outPath.empty() ? "" : " to " + outPath)
                                  : velk::tool::formatValue(t.type, buffer);
    if (options.json) {
        std::printf("{\"node\": %d, \"index\": %d, \"subindex\": %d, \"type\": \"%s\", \"size\": %d, \"value\": %s%s}\n",
                    t.node, t.index, t.subindex, t.type.c_str(), r.size, jsonString(shown).c_str(),
                    t.name.empty() ? "" : (", \"name\": " + jsonString(t.name)).c_str());
        return;
    }
    std::printf("0x%04X/%d%s%s = %s\n", t.index, t.subindex, t.name.empty() ? "" : " ", t.name.c_str(), shown.c_str());
}

void sdoWrite(const SdoTarget &t, const std::string &valueText) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!velk::tool::encodeValue(t.type, valueText, &bytes, &error)) throw Failure{error};
    Connection link;
    SdoResult r{};
    check(CAN_SDOWrite(t.node, t.index, t.subindex, bytes.data(), static_cast<std::int32_t>(bytes.size()), &r),
          "SDO write");
    if (r.status != VELK_SDO_SUCCESS) throw Failure{"SDO write: " + sdoStatus(r)};
    if (options.json)
        std::printf("{\"node\": %d, \"index\": %d, \"subindex\": %d, \"written\": %zu}\n", t.node, t.index, t.subindex,
                    bytes.size());
    else
        std::printf("0x%04X/%d%s%s: %zu byte%s written\n", t.index, t.subindex, t.name.empty() ? "" : " ",
                    t.name.c_str(), bytes.size(), bytes.size() == 1 ? "" : "s");
}

// A data sheet's entries as a node of `nodeText` (default: the DCF's node
// id, else 1) holds them.
void listDataSheet(const std::string &path, const std::string &nodeText) {
    const velk::canopen::DataSheet &sheet = dataSheet(path);
    int node = 1;
    if (!nodeText.empty()) {
        node = nodeId(nodeText);
    } else if (auto id = sheet.deviceCommissioning.find("NodeID"); id != sheet.deviceCommissioning.end()) {
        unsigned long long dcfNode = 0;
        if (velk::canopen::parseNumber(velk::canopen::trim(id->second), 127, &dcfNode) && dcfNode > 0)
            node = static_cast<int>(dcfNode);
    }
    struct Row {
        const velk::canopen::Entry *entry;
        std::string name, value, low, high;
    };
    std::vector<Row> rows;
    for (const auto &[index, object] : sheet.objects) {
        for (const auto &[sub, entry] : object.entries) {
            Row row{&entry, entryName(sheet, entry), "", "", ""};
            std::vector<std::uint8_t> bytes;
            std::string error;
            row.value = velk::canopen::entryValue(entry, static_cast<std::uint8_t>(node), &bytes, &error)
                            ? velk::canopen::formatValue(entry.basicType, bytes)
                            : "(" + error + ")";
            auto limit = [&](const std::optional<std::string> &text) {
                std::vector<std::uint8_t> limitBytes;
                std::string ignored;
                if (!text || !velk::canopen::dataSheetValue(entry.basicType, *text, static_cast<std::uint8_t>(node),
                                                            &limitBytes, &ignored))
                    return std::string();
                return velk::canopen::formatValue(entry.basicType, limitBytes);
            };
            row.low = limit(entry.lowLimit);
            row.high = limit(entry.highLimit);
            rows.push_back(std::move(row));
        }
    }
    auto typeName = [](const velk::canopen::Entry &e) {
        return std::string(velk::canopen::dataTypeInfo(e.basicType).shortName);
    };
    if (options.json) {
        std::printf("{\"file\": %s, \"node\": %d, \"dcf\": %s, \"entries\": [", jsonString(path).c_str(), node,
                    sheet.isDcf() ? "true" : "false");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto &r = rows[i];
            std::printf("%s{\"index\": %d, \"subindex\": %d, \"name\": %s, \"type\": \"%s\", \"dataType\": %d, "
                        "\"access\": \"%s\", \"pdoMapping\": %s, \"value\": %s",
                        i ? ", " : "", r.entry->index, r.entry->subIndex, jsonString(r.name).c_str(),
                        typeName(*r.entry).c_str(), r.entry->dataType, velk::canopen::accessTypeName(r.entry->access),
                        r.entry->pdoMapping ? "true" : "false", jsonString(r.value).c_str());
            if (!r.low.empty()) std::printf(", \"low\": %s", jsonString(r.low).c_str());
            if (!r.high.empty()) std::printf(", \"high\": %s", jsonString(r.high).c_str());
            std::printf("}");
        }
        std::printf("], \"warnings\": [");
        for (std::size_t i = 0; i < sheet.warnings.size(); ++i)
            std::printf("%s%s", i ? ", " : "", jsonString(sheet.warnings[i].text).c_str());
        std::printf("]}\n");
        return;
    }
    const auto product = sheet.deviceInfo.find("ProductName");
    std::printf("%s%s%s, node %d: %zu entries\n", path.c_str(), product != sheet.deviceInfo.end() ? ", " : "",
                product != sheet.deviceInfo.end() ? product->second.c_str() : "", node, rows.size());
    std::printf("index   sub  type      access  name = value\n");
    for (const auto &r : rows) {
        std::string limits;
        if (!r.low.empty() || !r.high.empty()) limits = "  [" + r.low + ".." + r.high + "]";
        std::printf("0x%04X  %3d  %-8s  %-6s  %s = %s%s\n", r.entry->index, r.entry->subIndex,
                    typeName(*r.entry).c_str(), velk::canopen::accessTypeName(r.entry->access), r.name.c_str(),
                    r.value.c_str(), limits.c_str());
    }
}

PdoRecord pdoRecord(const std::string &cobText, int length, const std::vector<std::uint8_t> &data) {
    PdoRecord r{};
    r.cobId = static_cast<std::int32_t>(number(cobText, 0x7FF, "COB-ID"));
    r.length = length;
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), r.data);
    return r;
}

void pdoSend(const std::string &cobText, const std::string &hex) {
    std::vector<std::uint8_t> data;
    std::string error;
    if (!velk::tool::encodeValue("hex", hex, &data, &error)) throw Failure{error};
    if (data.size() > 8) throw Failure{"a PDO carries at most 8 data bytes"};
    Connection link;
    check(CAN_TransmitPDO(pdoRecord(cobText, static_cast<int>(data.size()), data)), "send PDO");
    std::printf(options.json ? "{\"sent\": true}\n" : "PDO sent\n");
}

void pdoRequest(const std::string &cobText, const std::string &lengthText) {
    const int length = static_cast<int>(number(lengthText, 8, "length"));
    Connection link;
    check(CAN_RequestPDO(pdoRecord(cobText, length, {})), "request PDO");
    std::printf(options.json ? "{\"requested\": true}\n" : "remote request sent\n");
}

void pdoRegister(const std::vector<std::string> &cobIds) {
    Connection link;
    for (const auto &c : cobIds) check(CAN_RegisterPDO(pdoRecord(c, 0, {})), "register PDO " + c);
    std::printf(options.json ? "{\"registered\": %zu}\n" : "%zu COB-IDs registered\n", cobIds.size());
}

void pdoClear() {
    Connection link;
    check(CAN_UnregisterPDOs(), "clear PDOs");
    std::printf(options.json ? "{\"cleared\": true}\n" : "no PDO forwarded any more\n");
}

struct PdoStats {
    std::uint64_t count = 0;
    PdoRecord last{};
};

// Fetches what arrived into per-COB-ID statistics.
void drain(std::map<std::int32_t, PdoStats> *stats) {
    PdoRecord r{};
    while (CAN_GetPDO(&r) == VELK_OK) {
        auto &s = (*stats)[r.cobId];
        ++s.count;
        s.last = r;
    }
}

void pdoMonitor(std::vector<std::string> cobIds, double seconds, int bufferSize) {
    if (cobIds.empty() && options.sim) cobIds.push_back("0x181");
    Connection link;
    check(CAN_SetPDOBufferSize(bufferSize), "PDO buffer size");
    check(CAN_RegisterEvents(onPdo, nullptr), "register callbacks");
    for (const auto &c : cobIds) check(CAN_RegisterPDO(pdoRecord(c, 0, {})), "register PDO " + c);
    std::map<std::int32_t, PdoStats> stats;
    const auto start = Clock::now();
    const auto until = seconds > 0 ? start + std::chrono::milliseconds(static_cast<long>(seconds * 1000))
                                   : Clock::time_point::max();
    auto nextShow = start + std::chrono::seconds(1);
    auto show = [&](bool final) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        bool overflow;
        {
            std::lock_guard<std::mutex> hold(inbox.lock);
            overflow = inbox.overflow;
        }
        if (options.json) {
            if (!final) return;
            std::printf("{\"seconds\": %.2f, \"overflow\": %s, \"pdos\": [", elapsed, overflow ? "true" : "false");
            bool first = true;
            for (const auto &[cob, s] : stats) {
                std::printf("%s{\"cobId\": %d, \"count\": %llu, \"rate\": %.1f, \"last\": %s}", first ? "" : ", ", cob,
                            static_cast<unsigned long long>(s.count), static_cast<double>(s.count) / elapsed,
                            jsonString(hexBytes(s.last.data, static_cast<std::size_t>(s.last.length))).c_str());
                first = false;
            }
            std::printf("]}\n");
            return;
        }
        std::printf("after %.1f s%s\n  COB-ID   count    rate/s  last data\n", elapsed, overflow ? " (overflow: some were lost)" : "");
        for (const auto &[cob, s] : stats)
            std::printf("  0x%03X  %7llu  %8.1f  %s\n", cob, static_cast<unsigned long long>(s.count), static_cast<double>(s.count) / elapsed,
                        hexBytes(s.last.data, static_cast<std::size_t>(s.last.length)).c_str());
        std::fflush(stdout);
    };
    while (!interrupted && Clock::now() < until) {
        waitForInbox(until);
        drain(&stats);
        if (Clock::now() >= nextShow && Clock::now() < until) {
            show(false);
            nextShow += std::chrono::seconds(1);
        }
    }
    drain(&stats);
    show(true);
}

void events(double seconds) {
    Connection link;
    check(CAN_RegisterEvents(nullptr, onEvent), "register callbacks");
    if (simulated) {
        // Something to see on the simulated bridge.
        simulated->raiseEmergency(2, 0x8130, 0x11, {1, 2, 3, 4, 5});
        simulated->raiseNodeEvent(3);
        simulated->raiseBridgeEvent(1);
    }
    const auto until = seconds > 0 ? Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000))
                                   : Clock::time_point::max();
    std::size_t shown = 0;
    std::vector<std::string> all;
    while (!interrupted && Clock::now() < until) {
        waitForInbox(until);
        std::vector<Inbox::Event> fresh;
        {
            std::lock_guard<std::mutex> hold(inbox.lock);
            fresh.assign(inbox.events.begin() + static_cast<std::ptrdiff_t>(shown), inbox.events.end());
            shown = inbox.events.size();
        }
        for (const auto &e : fresh) {
            if (options.json)
                all.push_back(eventJson(e));
            else
                std::printf("%s\n", describeEvent(e).c_str());
        }
        std::fflush(stdout);
    }
    if (options.json) {
        std::printf("{\"events\": [");
        for (std::size_t i = 0; i < all.size(); ++i) std::printf("%s%s", i ? ", " : "", all[i].c_str());
        std::printf("]}\n");
    }
}

// ---- The tour -----------------------------------------------------------------

void tour() {
    if (!options.sim) throw Failure{"the tour resets nodes and writes their dictionaries: run it with --sim"};
    auto step = [](const char *title) { std::printf("\n== %s\n", title); };
    std::printf("VelkCANopen tour on a simulated bridge at %s\n", options.bridge.c_str());

    step("Connect");
    CAN_SetTCPTimeout(options.timeout);
    check(CAN_Connect(resolve(options.bridge)), "connect to " + options.bridge);
    simulated->waitForClient(std::chrono::seconds(5));
    check(CAN_RegisterEvents(onPdo, onEvent), "register callbacks");
    std::printf("connected to %s:23129 (TCP time-out %d ms)\n", options.bridge.c_str(), options.timeout);

    step("Bridge");
    std::uint8_t major = 0, minor = 0, configByte = 0;
    std::int32_t configValue = 0;
    check(CAN_GetFirmwareVersion(&major, &minor), "firmware version");
    check(CAN_GetBridgeConfiguration(&configByte, &configValue), "CAN configuration");
    std::printf("firmware %u.%u, CAN configuration byte %u, value %d\n", major, minor, configByte, configValue);

    step("Nodes");
    std::uint8_t presence[128];
    check(CAN_EnumerateNodes(presence), "node list");
    std::vector<int> present;
    for (int n = 1; n < 128; ++n)
        if (presence[n] == VELK_NODE_PRESENT) present.push_back(n);
    for (int n : present) {
        std::uint8_t state = 0;
        check(CAN_GetNodeState(n, &state), "node state");
        std::printf("node %d  %s\n", n, stateName(state));
    }

    step("Start every node");
    for (int n : present) {
        check(CAN_SetNodeState(n, VELK_NMT_START), "start node");
        std::uint8_t state = 0;
        check(CAN_GetNodeState(n, &state), "node state");
        std::printf("node %d  %s\n", n, stateName(state));
    }

    step("Identity and device name by SDO");
    for (int n : present) {
        std::uint32_t identity[5] = {};
        for (int sub = 1; sub <= 4; ++sub) {
            std::uint8_t b[4] = {};
            SdoResult r{};
            check(CAN_SDORead(n, 0x1018, sub, b, 4, &r), "SDO read 0x1018");
            identity[sub] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
        char name[256] = {};
        SdoResult r{};
        check(CAN_SDORead(n, 0x1008, 0, reinterpret_cast<std::uint8_t *>(name), sizeof name - 1, &r), "SDO read 0x1008");
        std::printf("node %d  \"%s\"  vendor 0x%08X  product 0x%08X  revision 0x%08X  serial 0x%08X\n", n, name,
                    identity[1], identity[2], identity[3], identity[4]);
    }

    step("A 256 KiB domain written and read back");
    const int node = present.empty() ? 1 : present.front();
    std::vector<std::uint8_t> data(256 * 1024);
    std::uint32_t seed = 0x12345678;
    for (auto &b : data) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    auto checksum = [](const std::vector<std::uint8_t> &bytes) {
        std::uint32_t sum = 0xFFFFFFFFu;  // CRC-32
        for (std::uint8_t b : bytes) {
            sum ^= b;
            for (int i = 0; i < 8; ++i) sum = (sum >> 1) ^ (0xEDB88320u & (0u - (sum & 1u)));
        }
        return ~sum;
    };
    SdoResult r{};
    auto t0 = Clock::now();
    check(CAN_SDOWrite(node, 0x2F00, 0, data.data(), static_cast<std::int32_t>(data.size()), &r), "SDO write");
    const double writeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::vector<std::uint8_t> back(data.size());
    t0 = Clock::now();
    check(CAN_SDORead(node, 0x2F00, 0, back.data(), static_cast<std::int32_t>(back.size()), &r), "SDO read");
    const double readMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool same = checksum(data) == checksum(back) && data == back;
    std::printf("node %d, 0x2F00: wrote %zu bytes in %.1f ms, read %d back in %.1f ms, CRC-32 %08X %s %08X\n", node,
                data.size(), writeMs, r.size, readMs, checksum(data), same ? "=" : "!=", checksum(back));
    if (!same) throw Failure{"the domain read back differs from what was written"};

    step("PDOs for two seconds");
    check(CAN_RegisterPDO(pdoRecord("0x181", 0, {})), "register PDO");
    std::map<std::int32_t, PdoStats> stats;
    const auto start = Clock::now(), until = start + std::chrono::seconds(2);
    while (Clock::now() < until) {
        waitForInbox(until);
        drain(&stats);
    }
    check(CAN_UnregisterPDOs(), "clear PDOs");
    drain(&stats);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto &[cob, s] : stats)
        std::printf("COB-ID 0x%03X: %llu PDOs, %.1f a second, last %s\n", cob, static_cast<unsigned long long>(s.count),
                    static_cast<double>(s.count) / elapsed, hexBytes(s.last.data, static_cast<std::size_t>(s.last.length)).c_str());
    if (stats.empty()) throw Failure{"no PDO arrived"};

    step("An emergency");
    auto awaitEvent = [](std::int32_t kind) {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        std::unique_lock<std::mutex> hold(inbox.lock);
        const bool seen = inbox.arrived.wait_until(hold, deadline, [kind] {
            return std::any_of(inbox.events.begin(), inbox.events.end(), [kind](auto &e) { return e.kind == kind; });
        });
        if (!seen) throw Failure{"the event did not arrive"};
        for (const auto &e : inbox.events)
            if (e.kind == kind) return e;
        return inbox.events.back();
    };
    simulated->raiseEmergency(static_cast<std::uint8_t>(node), 0x8130, 0x11, {0xDE, 0xAD, 0x00, 0x00, 0x01});
    std::printf("%s\n", describeEvent(awaitEvent(EmergencyEvent)).c_str());

    step("A node reset");
    check(CAN_SetNodeState(node, VELK_NMT_RESET_NODE), "reset node");
    std::printf("%s\n", describeEvent(awaitEvent(NodeEvent)).c_str());
    std::uint8_t state = 0;
    check(CAN_GetNodeState(node, &state), "node state");
    std::printf("node %d is %s again\n", node, stateName(state));

    step("Disconnect");
    check(CAN_Disconnect(), "disconnect");
    std::printf("done\n");
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkcan: drive a CANopen network through an Ethernet-to-CAN bridge"};
    app.require_subcommand(1);
    app.fallthrough();
    // Options are written --like-this everywhere; a path such as /data/x.eds
    // given on Windows must stay a path, not become an option "/data".
    app.allow_windows_style_options(false);
    app.add_option("--bridge", options.bridge, "the bridge, dotted IPv4 or host name")->capture_default_str();
    app.add_option("--timeout", options.timeout, "TCP time-out in milliseconds (at least 1000)")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    app.add_flag("--json", options.json, "machine-readable output");
    app.add_flag("--sim", options.sim, "run against a simulated bridge started inside the tool");

    std::function<void()> run;
    int capacity = 64;
    auto *scanCmd = app.add_subcommand("scan", "find bridges on the local networks (UDP broadcast)");
    scanCmd->add_option("--capacity", capacity, "most bridges to list")->capture_default_str();
    scanCmd->callback([&] { run = [&] { scan(capacity); }; });

    std::string mac, address;
    auto *setIpCmd = app.add_subcommand("set-ip", "give the bridge with MAC a new IPv4 address (UDP broadcast)");
    setIpCmd->add_option("MAC", mac, "the bridge's MAC address")->required();
    setIpCmd->add_option("ADDRESS", address, "the new address, dotted")->required();
    setIpCmd->callback([&] { run = [&] { setIp(mac, address); }; });

    app.add_subcommand("info", "firmware, CAN configuration, last error, reset code")->callback([&] { run = info; });

    auto *configCmd = app.add_subcommand("config", "the bridge's CAN configuration");
    configCmd->require_subcommand(1);
    configCmd->add_subcommand("get", "read it")->callback([&] { run = configGet; });
    std::string byteText, valueText;
    auto *configSetCmd = configCmd->add_subcommand("set", "change it; the bridge restarts");
    configSetCmd->add_option("BYTE", byteText, "configuration byte")->required();
    configSetCmd->add_option("VALUE", valueText, "configuration value, 16 bits")->required();
    configSetCmd->callback([&] { run = [&] { configSet(byteText, valueText); }; });

    app.add_subcommand("reset", "reset the bridge")->callback([&] { run = reset; });
    app.add_subcommand("nodes", "the nodes present, with their NMT states")->callback([&] { run = nodes; });

    std::string nodeText, nmtCommand;
    auto *nmtCmd = app.add_subcommand("nmt", "send an NMT command");
    nmtCmd->add_option("NODE", nodeText, "node id 1..127, or all")->required();
    nmtCmd->add_option("COMMAND", nmtCommand, "start, stop, preop, reset or reset-comm")->required();
    nmtCmd->callback([&] { run = [&] { nmt(nodeText, nmtCommand); }; });

    auto *sdoCmd = app.add_subcommand("sdo", "read or write an object-dictionary entry");
    sdoCmd->require_subcommand(1);
    std::vector<std::string> sdoWords;
    std::string sdoValue, type, eds, outPath;
    auto addTarget = [&](CLI::App *cmd, const char *words) {
        cmd->add_option("ARGS", sdoWords, words)->required();
        cmd->add_option("--type", type, "u8 u16 u24 u32 u64 i8 … i64 f32 f64 bool string hex unicode time timediff file");
        cmd->add_option("--eds", eds, "EDS or DCF file that names the entries and gives their types");
    };
    auto *sdoReadCmd = sdoCmd->add_subcommand("read", "read an entry");
    addTarget(sdoReadCmd, "NODE INDEX SUB, or NODE NAME (with --eds)");
    sdoReadCmd->add_option("--out", outPath, "also write the data to this file");
    sdoReadCmd->callback([&] { run = [&] { sdoRead(sdoTarget(sdoWords, false, type, eds, nullptr), outPath); }; });
    auto *sdoWriteCmd = sdoCmd->add_subcommand("write", "write an entry");
    addTarget(sdoWriteCmd, "NODE INDEX SUB VALUE, or NODE NAME VALUE (with --eds); VALUE as --type says");
    sdoWriteCmd->callback([&] {
        run = [&] {
            const SdoTarget target = sdoTarget(sdoWords, true, type, eds, &sdoValue);
            sdoWrite(target, sdoValue);
        };
    });

    std::string sheetPath, odNode;
    auto *odCmd = app.add_subcommand("od", "list a data sheet's entries: types, access, values and limits");
    odCmd->add_option("FILE", sheetPath, "EDS or DCF file")->required();
    odCmd->add_option("--node", odNode, "node id that $NODEID stands for (default: the DCF's, else 1)");
    odCmd->callback([&] { run = [&] { listDataSheet(sheetPath, odNode); }; });

    auto *pdoCmd = app.add_subcommand("pdo", "send PDOs, choose and watch received ones");
    pdoCmd->require_subcommand(1);
    std::string cobText, hex, lengthText;
    std::vector<std::string> cobIds;
    double seconds = 0;
    int bufferSize = 10000;
    auto *pdoSendCmd = pdoCmd->add_subcommand("send", "send a PDO data frame");
    pdoSendCmd->add_option("COBID", cobText, "COB-ID")->required();
    pdoSendCmd->add_option("DATA", hex, "up to 8 data bytes in hex, e.g. 11:22");
    pdoSendCmd->callback([&] { run = [&] { pdoSend(cobText, hex); }; });
    auto *pdoRequestCmd = pdoCmd->add_subcommand("request", "send a remote request");
    pdoRequestCmd->add_option("COBID", cobText, "COB-ID")->required();
    pdoRequestCmd->add_option("LENGTH", lengthText, "data length asked for")->required();
    pdoRequestCmd->callback([&] { run = [&] { pdoRequest(cobText, lengthText); }; });
    auto *pdoRegisterCmd = pdoCmd->add_subcommand("register", "have the bridge forward these COB-IDs");
    pdoRegisterCmd->add_option("COBID", cobIds, "COB-IDs")->required();
    pdoRegisterCmd->callback([&] { run = [&] { pdoRegister(cobIds); }; });
    pdoCmd->add_subcommand("clear", "forward no PDO any more")->callback([&] { run = pdoClear; });
    auto *monitorCmd = pdoCmd->add_subcommand("monitor", "watch received PDOs per COB-ID");
    monitorCmd->add_option("COBID", cobIds, "COB-IDs to register first");
    monitorCmd->add_option("--duration", seconds, "seconds to watch (default: until Ctrl-C)");
    monitorCmd->add_option("--buffer", bufferSize, "PDO buffer size")->check(CLI::Range(1, 10000000))->capture_default_str();
    monitorCmd->callback([&] { run = [&] { pdoMonitor(cobIds, seconds, bufferSize); }; });

    auto *eventsCmd = app.add_subcommand("events", "watch emergencies, node and bridge events");
    eventsCmd->add_option("--duration", seconds, "seconds to watch (default: until Ctrl-C)");
    eventsCmd->callback([&] { run = [&] { events(seconds); }; });

    app.add_subcommand("tour", "the whole job on the simulated bridge (needs --sim)")->callback([&] { run = tour; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (options.timeout < 1000) options.timeout = 1000;
#ifdef _WIN32
    WSADATA winsock;  // for host-name lookups of the tool's own
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
    signal(SIGINT, onInterrupt);
    try {
        if (options.sim) startSimulator();
        run();
    } catch (const Failure &f) {
        std::fflush(stdout);
        std::fprintf(stderr, "velkcan: %s\n", f.text.c_str());
        return 1;
    }
    return 0;
}
