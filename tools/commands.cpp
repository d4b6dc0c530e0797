// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "canopen/text.h"
#include "client/address.h"
#include "client/entries.h"
#include "client/inbox.h"
#include "client/records.h"
#include "client/words.h"
#include "values.h"

namespace velk::tool {

namespace {

// Shared by the functions below: check takes its timeout from here, Connection the bridge and the
// timeout. startSimulator changes the bridge in place.
Options chosen;
// Null until startSimulator succeeds, and tested as the sign that a simulator runs. It owns the
// simulator; simulated() lends out a bare pointer.
std::unique_ptr<sim::BridgeSimulator> simulator;
// Atomic because a signal handler may set it while a command reads it. Nothing sets it back, so
// once asked, later wait loops end at once too.
std::atomic<bool> stopAsked{false};

}  // namespace

// Replaces the whole struct, so a call after startSimulator would lose the simulator's address.
void setOptions(const Options &options) { chosen = options; }
const Options &options() { return chosen; }
sim::BridgeSimulator *simulated() { return simulator.get(); }
// Stores the flag and wakes nobody; the monitoring loops see it after their current wait, which
// waitForInbox holds to about 200 ms.
void interrupt() { stopAsked = true; }
bool interrupted() { return stopAsked; }

// The timeout goes along so that the words for a failed call can mention it. Commands lean on the
// throw: a line after check runs only when the call succeeded.
void check(ApiResult result, const std::string &what) {
    if (result != VELK_OK) throw Failure{what + ": " + describe(result, chosen.timeout)};
}

namespace {

// Data sheets run to a few hundred kilobytes; a file past this is none, or
// a device that never ends (a FIFO, /dev/zero).
constexpr std::size_t maxDataSheetBytes = 256u << 20;

// A directory is asked about first, since on some platforms it opens like a file and fails only
// when read. The error_code form does not throw; a path that is missing falls through to the open
// below, which reports it.
std::string dataSheetText(const std::string &path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw Failure{path + " is a directory, not a data sheet"};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{path + ": cannot be read"};
    std::string text;
    char block[64 * 1024];
    // The last, short block makes read fail but still counts in gcount. A file of 100,000 bytes
    // comes as 65,536 and then 34,464; the next read brings 0 and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        // Tested after each block, so an endless source is given up at most one block past the
        // limit.
        if (text.size() > maxDataSheetBytes)
            throw Failure{path + " is larger than " + std::to_string(maxDataSheetBytes >> 20) +
                          " MiB; no data sheet is that large"};
    }
    // The end of the file sets eof and fail but not bad, so this catches only a real read error,
    // which would otherwise pass for a shorter file.
    if (in.bad()) throw Failure{path + ": cannot be read"};
    return text;
}

}  // namespace

// Data sheets as the user names them, read once; what the reader could not
// understand is said once, on standard error.
const canopen::DataSheet &dataSheet(const std::string &path) {
    // References into a std::map stay valid as others are added, so callers may keep what they get
    // until the program ends. The key is the path as typed: two spellings of one file are read
    // twice.
    static std::map<std::string, canopen::DataSheet> read;
    if (auto found = read.find(path); found != read.end()) return found->second;
    // A Failure while reading leaves before anything is stored, so the next call for that path
    // tries again.
    auto sheet = canopen::readDataSheet(dataSheetText(path), path);
    for (const auto &warning : sheet.warnings) showWarning(warning.text);
    return read.emplace(path, std::move(sheet)).first->second;
}

// The bound is inclusive and the result never exceeds `max`, which is what lets callers narrow it
// with a plain cast.
unsigned long long number(const std::string &text, unsigned long long max, const std::string &what) {
    unsigned long long value = 0;
    if (!canopen::parseNumber(canopen::decimalUnlessHex(text), max, &value))
        throw Failure{what + " '" + text + "' is not a number 0.." + std::to_string(max)};
    return value;
}

// CANopen numbers nodes 1..127; 0 addresses none of them.
int nodeId(const std::string &text) {
    // 0 passes the range test of parseNumber and so needs a test of its own.
    unsigned long long value = 0;
    if (!canopen::parseNumber(canopen::decimalUnlessHex(text), 127, &value) || value == 0)
        throw Failure{"node '" + text + "' is not a node id 1..127"};
    return static_cast<int>(value);
}

// The timeout is handed over before the connection is tried. When this throws, the destructor does
// not run, so CAN_Disconnect is called only for a link that was made.
Connection::Connection() {
    CAN_SetTCPTimeout(chosen.timeout);
    const ApiResult r = CAN_Connect(resolve(chosen.bridge));
    if (r == VELK_FAILED) throw Failure{"cannot connect to " + chosen.bridge + ": the connection failed (-1)"};
    check(r, "cannot connect to " + chosen.bridge);
    // Given up to 5 seconds to see the new client, which matters to events(): it raises its
    // simulated events soon after this.
    if (simulator) simulator->waitForClient(std::chrono::seconds(5));
}

// Runs on a thrown Failure as well as on a normal return. The call names no link, so two
// Connections must not live at the same time.
Connection::~Connection() { CAN_Disconnect(); }

// The library says that the bridge went away only through the link's state:
// a wait loop that did not ask would sit out its whole duration on a dead
// connection.
bool linkLost() {
    // A query that itself fails counts as not lost, and the wait loops go on.
    std::int32_t state = VELK_LINK_CLOSED;
    return CAN_GetLinkState(&state) == VELK_OK && state == VELK_LINK_LOST;
}

// Returned and not thrown, so that the monitoring commands can show their last output before they
// throw it.
Failure linkLostFailure() {
    return Failure{"the link to " + chosen.bridge + " was lost: the bridge closed the connection or a receive failed"};
}

std::uint32_t resolve(const std::string &host) {
    const auto address = client::bridgeAddress(host);
    if (!address) throw Failure{"cannot resolve bridge address '" + host + "'"};
    return *address;
}

// Must run after setOptions and before the first Connection, which reads chosen.bridge. The
// producer on 0x181 is the one pdoMonitor listens to when --sim is given without COB-IDs.
void startSimulator() {
    velk::sim::SimulatorOptions sim;
    sim.firmware = {2, 7};
    sim.configByte = 7;
    sim.configValue = 500;
    sim.producers.push_back({0x181, 8, velk::sim::PdoProducer::Content::counter, {}, 10});
    sim.producers.push_back({0x281, 2, velk::sim::PdoProducer::Content::fixed, {0xAA, 0xBB}, 0});
    simulator = velk::sim::startOnFreeLoopback(sim);
    if (!simulator) throw Failure{"could not start the simulated bridge on a loopback address"};
    chosen.bridge = simulator->options().address;
}

// Waits in slices of at most 200 ms: with 50 ms left it waits 50, with no end set it waits 200.
// The caller then looks again at Ctrl-C, the link and the clock.
void waitForInbox(Clock::time_point until) {
    client::Inbox::instance().waitForArrival(std::min(until, Clock::now() + std::chrono::milliseconds(200)));
}

// Fetches what arrived into per-COB-ID statistics.
void drain(std::map<std::int32_t, PdoStats> *stats) {
    // Ends at the first result that is not VELK_OK, be it an empty queue or an error; callers
    // learn of a lost link from linkLost.
    PdoRecord r{};
    while (CAN_GetPDO(&r) == VELK_OK) {
        // A COB-ID seen for the first time starts at count 0. The map keeps them sorted, so counts
        // are shown in COB-ID order; of the frames themselves just the latest is kept.
        auto &s = (*stats)[r.cobId];
        ++s.count;
        s.last = r;
    }
}

// `length` is stored as given and need not match `data`: a request has a length without bytes, a
// registration neither. Callers keep it in 0..8; the copy stops at 8 bytes by itself.
PdoRecord pdoRecord(const std::string &cobText, int length, const std::vector<std::uint8_t> &data) {
    PdoRecord r{};
    r.cobId = static_cast<std::int32_t>(number(cobText, 0x7FF, "COB-ID"));
    r.length = length;
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), r.data);
    return r;
}

// ---- Commands -----------------------------------------------------------------

void scan(int capacity) {
    if (chosen.sim) throw Failure{"scan broadcasts on the local network; there is nothing to scan with --sim"};
    // At least one element, so that a capacity of 0 or below makes a valid vector; a negative one
    // cast to size_t would ask for a huge size.
    std::vector<BridgeAddress> found(static_cast<std::size_t>(std::max(capacity, 1)));
    const std::int32_t n = CAN_EnumerateBridges(found.data(), capacity);
    // One number carries both results: below 0 it is an error code, otherwise the count of bridges
    // found.
    if (n < 0) throw Failure{"scan: " + describe(n, chosen.timeout)};
    std::vector<BridgeFound> bridges;
    for (std::int32_t i = 0; i < n; ++i)
        bridges.push_back({dotted(found[i].ipAddress), macText(found[i].macAddress.bytes)});
    showBridges(bridges);
}

void setIp(const std::string &mac, const std::string &address) {
    if (chosen.sim) throw Failure{"set-ip broadcasts on the local network; it cannot run with --sim"};
    std::array<std::uint8_t, 6> bytes{};
    if (!canopen::parseMac(mac, &bytes)) throw Failure{"'" + mac + "' is not a MAC address like 02:56:4B:00:00:01"};
    std::uint32_t parsed = 0;
    // `parsed` is not used further; the call is there to refuse host names, which resolve below
    // would look up.
    if (!canopen::parseIpv4(address, &parsed)) throw Failure{"'" + address + "' is not a dotted IPv4 address"};
    MacAddress m;
    std::memcpy(m.bytes, bytes.data(), 6);
    const ApiResult r = CAN_SetIPAddress(resolve(address), m);
    // Handled before check to name the MAC that stayed silent; the 2000 ms are fixed in the text
    // and do not follow the chosen timeout.
    if (r == VELK_NO_RESPONSE) throw Failure{"set-ip: no bridge with MAC " + mac + " answered within 2000 ms (-3)"};
    check(r, "set-ip");
    showAddressSent(mac, address);
}

// Gathers everything before it prints, so one failed query gives a Failure and no partial record.
void info() {
    Connection link;
    BridgeInfo i;
    i.bridge = chosen.bridge;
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
    // The bounds 0xFF and 0xFFFF make both casts lossless, and bad text fails before a link is
    // opened.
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
    // Indexed by node id, hence 128 places for 1..127; place 0 is not read.
    std::uint8_t presence[128];
    check(CAN_EnumerateNodes(presence), "node list");
    std::vector<NodeState> rows;
    for (int n = 1; n < 128; ++n) {
        if (presence[n] == VELK_NODE_ABSENT) continue;
        std::uint8_t state = VELK_STATE_UNKNOWN;
        // Only a node marked present is asked for its state; one with another mark is listed with
        // an unknown state. A single failed query ends the command before any row is shown.
        if (presence[n] == VELK_NODE_PRESENT) check(CAN_GetNodeState(n, &state), "state of node " + std::to_string(n));
        rows.push_back({n, presence[n], state});
    }
    showNodes(rows);
}

void nmt(const std::string &nodeText, const std::string &command) {
    // Looked up before connecting, so a mistyped command sends nothing. The node goes through
    // number and not nodeId because 0 is allowed here: "0" and "all" both reach every node.
    const client::NmtCommand *code = client::nmtCommandNamed(command);
    if (!code) throw Failure{"'" + command + "' is none of " + client::nmtCommandNames()};
    // Node 0 addresses every node.
    const int node = nodeText == "all" ? 0 : static_cast<int>(number(nodeText, 127, "node"));
    Connection link;
    check(CAN_SetNodeState(node, code->code), "NMT " + command);
    showNmtSent(node, nodeText, command);
}

// Works out how many words name the entry, 3 with an index and 2 with a name, and keeps that in
// `next`. `5 0x1018 1` is complete for a read; a write needs a fourth word. It opens no link, so
// all of this is checked before the bridge is involved.
SdoEntry sdoTarget(const std::vector<std::string> &words, bool write, const std::string &type,
                   const std::string &sheetPath, std::string *value) {
    const char *usage = write ? "give NODE INDEX SUB VALUE, or NODE NAME VALUE with --eds"
                              : "give NODE INDEX SUB, or NODE NAME with --eds";
    if (words.size() < 2) throw Failure{usage};
    const int node = nodeId(words[0]);
    const canopen::DataSheet *sheet = sheetPath.empty() ? nullptr : &dataSheet(sheetPath);
    SdoEntry t;
    std::size_t next = 0;
    unsigned long long index = 0;
    // A number wins over a name, so an entry whose name reads as a number is reached by index
    // only. A number above 0xFFFF does not parse here and is tried as a name.
    if (canopen::parseNumber(canopen::decimalUnlessHex(words[1]), 0xFFFF, &index)) {
        if (words.size() < 3) throw Failure{usage};
        const auto sub = static_cast<std::uint8_t>(number(words[2], 0xFF, "sub-index"));
        t.target = client::entryAt(sheet, node, static_cast<std::uint16_t>(index), sub);
        next = 3;
        // Without a data sheet any index goes; with one, the entry must be in it.
        if (sheet && !t.target.entry) throw Failure{sheetPath + " has no entry " + words[1] + "/" + words[2]};
    } else {
        if (!sheet) throw Failure{"'" + words[1] + "' is not an index; name entries with --eds FILE"};
        try {
            t.target = client::entryNamed(*sheet, node, words[1]);
        } catch (const client::NoSuchEntry &e) {
            throw Failure{e.text};
        }
        next = 2;
    }
    // The count must match exactly, so surplus words are refused and words[next] below exists. A
    // read leaves `value` untouched.
    if (words.size() != next + (write ? 1 : 0)) throw Failure{usage};
    if (write) *value = words[next];
    // A type given by the user beats the one from the data sheet, with hex as the fallback;
    // whichever it is, it is tested below.
    t.type = type.empty() ? client::typeOf(t.target, "hex") : type;
    if (!isValueType(t.type)) throw Failure{"'" + t.type + "' is not a value type"};
    return t;
}

void sdoRead(const SdoEntry &t, const std::string &outPath) {
    Connection link;
    // 16 MiB, the most one read can bring; cut to the size received once the transfer has
    // succeeded.
    std::vector<std::uint8_t> buffer(16u << 20);
    SdoResult r{};
    check(CAN_SDORead(t.target.node, t.target.index, t.target.sub, buffer.data(),
                      static_cast<std::int32_t>(buffer.size()), &r),
          "SDO read");
    // Two results to test: check covers the call to the library, `status` the transfer itself.
    // Without this test a refused read would be shown as data.
    if (r.status != VELK_SDO_SUCCESS) throw Failure{"SDO read: " + client::sdoFailure(r)};
    buffer.resize(static_cast<std::size_t>(r.size));
    // Opened only after a successful read, so a failed one leaves an existing file as it was. If
    // the open fails, the write does nothing and the test after it reports both.
    if (!outPath.empty()) {
        std::ofstream out(outPath, std::ios::binary);
        out.write(reinterpret_cast<const char *>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        if (!out) throw Failure{"cannot write " + outPath};
    }
    showSdoRead(t, r.size, buffer, outPath);
}

void sdoWrite(const SdoEntry &t, const std::string &valueText) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    // Encoded before the link is opened, so a value that does not fit its type never reaches the
    // bridge.
    if (!encodeValue(t.type, valueText, &bytes, &error)) throw Failure{error};
    Connection link;
    SdoResult r{};
    check(CAN_SDOWrite(t.target.node, t.target.index, t.target.sub, bytes.data(),
                       static_cast<std::int32_t>(bytes.size()), &r),
          "SDO write");
    if (r.status != VELK_SDO_SUCCESS) throw Failure{"SDO write: " + client::sdoFailure(r)};
    showSdoWritten(t, bytes.size());
}

void listDataSheet(const std::string &path, const std::string &nodeText) {
    const canopen::DataSheet &sheet = dataSheet(path);
    // The node matters because entry values and limits are worked out for it. A node given by the
    // user beats the DCF's own, which beats 1.
    int node = 1;
    if (!nodeText.empty()) {
        node = nodeId(nodeText);
    } else if (sheet.dcfNodeId != 0) {
        node = sheet.dcfNodeId;
    }
    SheetListing listing;
    // A pointer into the cache of dataSheet, as is each row's entry; both stay valid because that
    // cache is never emptied.
    listing.sheet = &sheet;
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
            row.entry = &entry;
            const canopen::DataTypeInfo &type = canopen::dataTypeInfo(entry.basicType);
            std::vector<std::uint8_t> bytes;
            std::string error;
            // A value that cannot be worked out puts its reason in parentheses in the row, so one
            // bad entry does not end the listing.
            if (canopen::entryValue(entry, static_cast<std::uint8_t>(node), &bytes, &error)) {
                row.value = canopen::formatValue(entry.basicType, bytes);
                row.valueJson = client::valueOf(type, bytes);
            } else {
                row.value = "(" + error + ")";
                row.valueJson = row.value;
            }
            // Fills the text and the JSON form together or, when the entry has no such limit,
            // neither; the row then keeps its defaults.
            auto limit = [&](canopen::Limit which, std::string *text, nlohmann::ordered_json *json) {
                std::vector<std::uint8_t> limitBytes;
                if (!canopen::entryLimitValue(entry, which, static_cast<std::uint8_t>(node), &limitBytes)) return;
                *text = canopen::formatValue(entry.basicType, limitBytes);
                *json = client::valueOf(type, limitBytes);
            };
            limit(canopen::Limit::low, &row.low, &row.lowJson);
            limit(canopen::Limit::high, &row.high, &row.highJson);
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
    // Tested before the size goes into the record, since pdoRecord would copy just 8 bytes but
    // keep the larger length.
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
    // Stops at the first refusal and names that COB-ID; the ones before it have been registered by
    // then.
    for (const auto &c : cobIds) check(CAN_RegisterPDO(pdoRecord(c, 0, {})), "register PDO " + c);
    showPdosRegistered(cobIds.size());
}

void pdoClear() {
    Connection link;
    check(CAN_UnregisterPDOs(), "clear PDOs");
    showPdosCleared();
}

void pdoMonitor(std::vector<std::string> cobIds, double seconds, int bufferSize) {
    if (cobIds.empty() && chosen.sim) cobIds.push_back("0x181");
    Connection link;
    // Buffer and callbacks are set up before the first registration, so that the first PDOs to
    // arrive find them in place.
    check(CAN_SetPDOBufferSize(bufferSize), "PDO buffer size");
    check(client::Inbox::instance().listen(true, false), "register callbacks");
    for (const auto &c : cobIds) check(CAN_RegisterPDO(pdoRecord(c, 0, {})), "register PDO " + c);
    std::map<std::int32_t, PdoStats> stats;
    const auto start = Clock::now();
    // 2.5 seconds become 2500 ms; 0 or less means no end but Ctrl-C or a lost link.
    const auto until =
        seconds > 0 ? start + std::chrono::milliseconds(static_cast<long>(seconds * 1000)) : Clock::time_point::max();
    auto nextShow = start + std::chrono::seconds(1);
    auto show = [&](bool final) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const bool overflow = client::Inbox::instance().overflowed();
        std::vector<PdoCount> counts;
        for (const auto &[cob, s] : stats)
            counts.push_back({cob, s.count, hexBytes(s.last.data, static_cast<std::size_t>(s.last.length))});
        showPdoCounts(elapsed, overflow, counts, final);
    };
    bool lost = false;
    while (!interrupted() && Clock::now() < until) {
        waitForInbox(until);
        // Asked before the drain: what came before the loss is stored by then.
        lost = linkLost();
        drain(&stats);
        if (lost) break;
        // The second test drops an interim table when time is up, since the final one follows at
        // once. Adding a second to nextShow, not to the present time, keeps late passes from
        // shifting the rhythm.
        if (Clock::now() >= nextShow && Clock::now() < until) {
            show(false);
            nextShow += std::chrono::seconds(1);
        }
    }
    // Takes in what arrived after the last pass, so the final counts include it. The loss is
    // thrown only after they are shown.
    drain(&stats);
    show(true);
    if (lost) throw linkLostFailure();
}

void events(double seconds) {
    Connection link;
    check(client::Inbox::instance().listen(false, true), "register callbacks");
    // Raised after listen, so the callbacks are there to receive them.
    if (simulator) {
        // Something to see on the simulated bridge.
        simulator->raiseEmergency(2, 0x8130, 0x11, {1, 2, 3, 4, 5});
        simulator->raiseNodeEvent(3);
        simulator->raiseBridgeEvent(1);
    }
    const auto until = seconds > 0 ? Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000))
                                   : Clock::time_point::max();
    // Lives across the passes and is finished before a loss is thrown, so the events seen until
    // then are still shown in full.
    EventsShown output;
    bool lost = false;
    while (!interrupted() && Clock::now() < until) {
        waitForInbox(until);
        // Asked before the inbox is read: what came before the loss is in it
        // by then.
        lost = linkLost();
        for (const auto &e : client::Inbox::instance().takeEvents()) output.add(e);
        if (lost) break;
    }
    output.finish();
    if (lost) throw linkLostFailure();
}

}  // namespace velk::tool
