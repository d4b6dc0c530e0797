// SPDX-License-Identifier: MIT
#include "commands.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "canopen/abort_code.h"
#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "canopen/text.h"
#include "values.h"

namespace velk::tool {

Options options;
std::unique_ptr<sim::BridgeSimulator> simulated;
Inbox inbox;

void check(ApiResult result, const std::string &what) {
    if (result != VELK_OK) throw Failure{what + ": " + describe(result, options.timeout)};
}

namespace {

// Data sheets run to a few hundred kilobytes; a file past this is none, or
// a device that never ends (a FIFO, /dev/zero).
constexpr std::size_t maxDataSheetBytes = 256u << 20;

std::string dataSheetText(const std::string &path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw Failure{path + " is a directory, not a data sheet"};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{path + ": cannot be read"};
    std::string text;
    char block[64 * 1024];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxDataSheetBytes)
            throw Failure{path + " is larger than " + std::to_string(maxDataSheetBytes >> 20) +
                          " MiB; no data sheet is that large"};
    }
    if (in.bad()) throw Failure{path + ": cannot be read"};
    return text;
}

}  // namespace

// Data sheets as the user names them, read once; what the reader could not
// understand is said once, on standard error.
const canopen::DataSheet &dataSheet(const std::string &path) {
    static std::map<std::string, canopen::DataSheet> read;
    if (auto found = read.find(path); found != read.end()) return found->second;
    auto sheet = canopen::readDataSheet(dataSheetText(path), path);
    for (const auto &warning : sheet.warnings) showWarning(warning.text);
    return read.emplace(path, std::move(sheet)).first->second;
}

unsigned long long number(const std::string &text, unsigned long long max, const std::string &what) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(text, max, &value))
        throw Failure{what + " '" + text + "' is not a number 0.." + std::to_string(max)};
    return value;
}

// CANopen numbers nodes 1..127; 0 addresses none of them.
int nodeId(const std::string &text) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(text, 127, &value) || value == 0)
        throw Failure{"node '" + text + "' is not a node id 1..127"};
    return static_cast<int>(value);
}

namespace {

// An ARRAY's or RECORD's own name is no entry, but the user meant one of
// its sub-indices.
std::string noEntryNamed(const canopen::DataSheet &sheet, const std::string &name) {
    const canopen::CaseInsensitiveLess less;
    for (const auto &[index, object] : sheet.objects) {
        const bool ofSubIndices =
            object.objectType == canopen::ObjectCode::array || object.objectType == canopen::ObjectCode::record;
        if (!ofSubIndices || object.entries.empty() || less(object.name, name) || less(name, object.name)) continue;
        return sheet.fileName + " names an object of sub-indices '" + name + "': name one as Object.Sub, e.g. '" +
               canopen::qualifiedName(sheet, object.entries.begin()->second) + "'";
    }
    return sheet.fileName + " has no entry named '" + name + "'";
}

}  // namespace

std::string sdoStatus(const SdoResult &r) {
    const auto code = static_cast<std::uint32_t>(r.abortCode);
    const char *meaning = canopen::abortCodeText(code);
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", code);
    if (r.status == VELK_SDO_ABORTED)
        return std::string("the node aborted the transfer with code ") + number + " (" +
               (meaning ? meaning : "a code CANopen does not define") + ")";
    return std::string("the bridge reported failure ") + number + (meaning ? std::string(" (") + meaning + ")" : "");
}

Connection::Connection() {
    CAN_SetTCPTimeout(options.timeout);
    const ApiResult r = CAN_Connect(resolve(options.bridge));
    if (r == VELK_FAILED) throw Failure{"cannot connect to " + options.bridge + ": the connection failed (-1)"};
    check(r, "cannot connect to " + options.bridge);
    if (simulated) simulated->waitForClient(std::chrono::seconds(5));
}

Connection::~Connection() { CAN_Disconnect(); }

// The library says that the bridge went away only through the link's state:
// a wait loop that did not ask would sit out its whole duration on a dead
// connection.
bool linkLost() {
    std::int32_t state = VELK_LINK_CLOSED;
    return CAN_GetLinkState(&state) == VELK_OK && state == VELK_LINK_LOST;
}

Failure linkLostFailure() {
    return Failure{"the link to " + options.bridge + " was lost: the bridge closed the connection or a receive failed"};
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

// Waits until `until`, Ctrl-C or something arriving.
void waitForInbox(Clock::time_point until) {
    std::unique_lock<std::mutex> hold(inbox.lock);
    inbox.arrived.wait_until(hold, std::min(until, Clock::now() + std::chrono::milliseconds(200)));
}

// Fetches what arrived into per-COB-ID statistics.
void drain(std::map<std::int32_t, PdoStats> *stats) {
    PdoRecord r{};
    while (CAN_GetPDO(&r) == VELK_OK) {
        auto &s = (*stats)[r.cobId];
        ++s.count;
        s.last = r;
    }
}

PdoRecord pdoRecord(const std::string &cobText, int length, const std::vector<std::uint8_t> &data) {
    PdoRecord r{};
    r.cobId = static_cast<std::int32_t>(number(cobText, 0x7FF, "COB-ID"));
    r.length = length;
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), r.data);
    return r;
}

// ---- Commands -----------------------------------------------------------------

void scan(int capacity) {
    if (options.sim) throw Failure{"scan broadcasts on the local network; there is nothing to scan with --sim"};
    std::vector<BridgeAddress> found(static_cast<std::size_t>(std::max(capacity, 1)));
    const std::int32_t n = CAN_EnumerateBridges(found.data(), capacity);
    if (n < 0) throw Failure{"scan: " + describe(n, options.timeout)};
    std::vector<BridgeFound> bridges;
    for (std::int32_t i = 0; i < n; ++i)
        bridges.push_back({dotted(found[i].ipAddress), macText(found[i].macAddress.bytes)});
    showBridges(bridges);
}

void setIp(const std::string &mac, const std::string &address) {
    if (options.sim) throw Failure{"set-ip broadcasts on the local network; it cannot run with --sim"};
    std::array<std::uint8_t, 6> bytes{};
    if (!canopen::parseMac(mac, &bytes)) throw Failure{"'" + mac + "' is not a MAC address like 02:56:4B:00:00:01"};
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        throw Failure{"'" + address + "' is not a dotted IPv4 address"};
    MacAddress m;
    std::memcpy(m.bytes, bytes.data(), 6);
    const ApiResult r = CAN_SetIPAddress(resolve(address), m);
    if (r == VELK_NO_RESPONSE) throw Failure{"set-ip: no bridge with MAC " + mac + " answered within 2000 ms (-3)"};
    check(r, "set-ip");
    showAddressSent(mac, address);
}

void info() {
    Connection link;
    BridgeInfo i;
    i.bridge = options.bridge;
    check(CAN_GetFirmwareVersion(&i.major, &i.minor), "firmware version");
    check(CAN_GetBridgeConfiguration(&i.configByte, &i.configValue), "CAN configuration");
    check(CAN_GetLastBridgeError(&i.lastError), "last bridge error");
    check(CAN_GetBridgeResetCode(&i.resetCode), "reset code");
    check(CAN_GetLibraryVersion(&i.library[0], &i.library[1], &i.library[2]), "library version");
    showInfo(i);
}

void configGet() {
    Connection link;
    std::uint8_t byte = 0;
    std::int32_t value = 0;
    check(CAN_GetBridgeConfiguration(&byte, &value), "CAN configuration");
    showConfiguration(byte, value);
}

void configSet(const std::string &byteText, const std::string &valueText) {
    const auto byte = static_cast<std::uint8_t>(number(byteText, 0xFF, "configuration byte"));
    const auto value = static_cast<std::int32_t>(number(valueText, 0xFFFF, "configuration value"));
    Connection link;
    check(CAN_SetBridgeConfiguration(byte, value), "set configuration");
    showConfigurationSet(byte, value);
}

void reset() {
    Connection link;
    check(CAN_ResetBridge(), "reset");
    showReset();
}

void nodes() {
    Connection link;
    std::uint8_t presence[128];
    check(CAN_EnumerateNodes(presence), "node list");
    std::vector<NodeState> rows;
    for (int n = 1; n < 128; ++n) {
        if (presence[n] == VELK_NODE_ABSENT) continue;
        std::string state = "silent";
        if (presence[n] == VELK_NODE_PRESENT) {
            std::uint8_t code = 0;
            check(CAN_GetNodeState(n, &code), "state of node " + std::to_string(n));
            state = stateName(code);
        }
        rows.push_back({n, state});
    }
    showNodes(rows);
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
    showNmtSent(node, nodeText, command);
}

SdoEntry sdoTarget(const std::vector<std::string> &words, bool write, const std::string &type,
                   const std::string &sheetPath, std::string *value) {
    const char *usage = write ? "give NODE INDEX SUB VALUE, or NODE NAME VALUE with --eds"
                              : "give NODE INDEX SUB, or NODE NAME with --eds";
    if (words.size() < 2) throw Failure{usage};
    SdoEntry t;
    t.node = nodeId(words[0]);
    const canopen::DataSheet *sheet = sheetPath.empty() ? nullptr : &dataSheet(sheetPath);
    const canopen::Entry *entry = nullptr;
    std::size_t next = 0;
    unsigned long long index = 0;
    if (canopen::parseNumber(words[1], 0xFFFF, &index)) {
        if (words.size() < 3) throw Failure{usage};
        t.index = static_cast<int>(index);
        t.subindex = static_cast<int>(number(words[2], 0xFF, "sub-index"));
        next = 3;
        if (sheet && !(entry = sheet->find(static_cast<std::uint16_t>(t.index), static_cast<std::uint8_t>(t.subindex))))
            throw Failure{sheetPath + " has no entry " + words[1] + "/" + words[2]};
    } else {
        if (!sheet) throw Failure{"'" + words[1] + "' is not an index; name entries with --eds FILE"};
        const canopen::NameMatch match = sheet->findByName(words[1]);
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
        t.name = canopen::qualifiedName(*sheet, *entry);
        if (t.type.empty()) t.type = canopen::dataTypeInfo(entry->basicType).shortName;
    }
    if (t.type.empty()) t.type = "hex";
    if (!isValueType(t.type)) throw Failure{"'" + t.type + "' is not a value type"};
    return t;
}

void sdoRead(const SdoEntry &t, const std::string &outPath) {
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
    const std::string shown = isFileType(t.type)
                                  ? std::to_string(buffer.size()) + " bytes" + (outPath.empty() ? "" : " to " + outPath)
                                  : formatValue(t.type, buffer);
    showSdoRead(t, r.size, shown);
}

void sdoWrite(const SdoEntry &t, const std::string &valueText) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!encodeValue(t.type, valueText, &bytes, &error)) throw Failure{error};
    Connection link;
    SdoResult r{};
    check(CAN_SDOWrite(t.node, t.index, t.subindex, bytes.data(), static_cast<std::int32_t>(bytes.size()), &r),
          "SDO write");
    if (r.status != VELK_SDO_SUCCESS) throw Failure{"SDO write: " + sdoStatus(r)};
    showSdoWritten(t, bytes.size());
}

void listDataSheet(const std::string &path, const std::string &nodeText) {
    const canopen::DataSheet &sheet = dataSheet(path);
    int node = 1;
    if (!nodeText.empty()) {
        node = nodeId(nodeText);
    } else if (sheet.dcfNodeId != 0) {
        node = sheet.dcfNodeId;
    }
    SheetListing listing;
    listing.path = path;
    listing.node = node;
    listing.dcf = sheet.isDcf();
    if (const auto product = sheet.deviceInfo.find("ProductName"); product != sheet.deviceInfo.end())
        listing.product = product->second;
    for (const auto &[index, object] : sheet.objects) {
        for (const auto &numbered : object.entries) {
            // Named, not bound: clang 14 lets no lambda capture a structured binding.
            const canopen::Entry &entry = numbered.second;
            SheetRow row;
            row.index = entry.index;
            row.subindex = entry.subIndex;
            row.dataType = entry.dataType;
            row.name = canopen::qualifiedName(sheet, entry);
            row.type = canopen::dataTypeInfo(entry.basicType).shortName;
            row.access = canopen::accessTypeName(entry.access);
            row.pdoMapping = entry.pdoMapping;
            std::vector<std::uint8_t> bytes;
            std::string error;
            row.value = canopen::entryValue(entry, static_cast<std::uint8_t>(node), &bytes, &error)
                            ? canopen::formatValue(entry.basicType, bytes)
                            : "(" + error + ")";
            auto limit = [&](canopen::Limit which) {
                std::vector<std::uint8_t> limitBytes;
                if (!canopen::entryLimitValue(entry, which, static_cast<std::uint8_t>(node), &limitBytes))
                    return std::string();
                return canopen::formatValue(entry.basicType, limitBytes);
            };
            row.low = limit(canopen::Limit::low);
            row.high = limit(canopen::Limit::high);
            listing.rows.push_back(std::move(row));
        }
    }
    for (const auto &warning : sheet.warnings) listing.warnings.push_back(warning.text);
    showDataSheet(listing);
}

void pdoSend(const std::string &cobText, const std::string &hex) {
    std::vector<std::uint8_t> data;
    std::string error;
    if (!encodeValue("hex", hex, &data, &error)) throw Failure{error};
    if (data.size() > 8) throw Failure{"a PDO carries at most 8 data bytes"};
    Connection link;
    check(CAN_TransmitPDO(pdoRecord(cobText, static_cast<int>(data.size()), data)), "send PDO");
    showPdoSent();
}

void pdoRequest(const std::string &cobText, const std::string &lengthText) {
    const int length = static_cast<int>(number(lengthText, 8, "length"));
    Connection link;
    check(CAN_RequestPDO(pdoRecord(cobText, length, {})), "request PDO");
    showPdoRequested();
}

void pdoRegister(const std::vector<std::string> &cobIds) {
    Connection link;
    for (const auto &c : cobIds) check(CAN_RegisterPDO(pdoRecord(c, 0, {})), "register PDO " + c);
    showPdosRegistered(cobIds.size());
}

void pdoClear() {
    Connection link;
    check(CAN_UnregisterPDOs(), "clear PDOs");
    showPdosCleared();
}

void pdoMonitor(std::vector<std::string> cobIds, double seconds, int bufferSize) {
    if (cobIds.empty() && options.sim) cobIds.push_back("0x181");
    Connection link;
    check(CAN_SetPDOBufferSize(bufferSize), "PDO buffer size");
    check(CAN_RegisterEvents(onPdo, nullptr), "register callbacks");
    for (const auto &c : cobIds) check(CAN_RegisterPDO(pdoRecord(c, 0, {})), "register PDO " + c);
    std::map<std::int32_t, PdoStats> stats;
    const auto start = Clock::now();
    const auto until =
        seconds > 0 ? start + std::chrono::milliseconds(static_cast<long>(seconds * 1000)) : Clock::time_point::max();
    auto nextShow = start + std::chrono::seconds(1);
    auto show = [&](bool final) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        bool overflow;
        {
            std::lock_guard<std::mutex> hold(inbox.lock);
            overflow = inbox.overflow;
        }
        std::vector<PdoCount> counts;
        for (const auto &[cob, s] : stats)
            counts.push_back({cob, s.count, hexBytes(s.last.data, static_cast<std::size_t>(s.last.length))});
        showPdoCounts(elapsed, overflow, counts, final);
    };
    bool lost = false;
    while (!interrupted && Clock::now() < until) {
        waitForInbox(until);
        // Asked before the drain: what came before the loss is stored by then.
        lost = linkLost();
        drain(&stats);
        if (lost) break;
        if (Clock::now() >= nextShow && Clock::now() < until) {
            show(false);
            nextShow += std::chrono::seconds(1);
        }
    }
    drain(&stats);
    show(true);
    if (lost) throw linkLostFailure();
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
    EventsShown output;
    bool lost = false;
    while (!interrupted && Clock::now() < until) {
        waitForInbox(until);
        // Asked before the inbox is read: what came before the loss is in it
        // by then.
        lost = linkLost();
        std::vector<BusEvent> fresh;
        {
            std::lock_guard<std::mutex> hold(inbox.lock);
            fresh.assign(inbox.events.begin() + static_cast<std::ptrdiff_t>(shown), inbox.events.end());
            shown = inbox.events.size();
        }
        for (const auto &e : fresh) output.add(e);
        if (lost) break;
    }
    output.finish();
    if (lost) throw linkLostFailure();
}

}  // namespace velk::tool
