// SPDX-License-Identifier: MIT
// Everything velkcan prints. Each command hands over one record, and it is
// printed either as text for a person or, with --json, as one line of JSON
// for a script to parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/entries.h"
#include "client/inbox.h"
#include "velkcanopen.h"

namespace velk::tool {

// A failure the user reads: what was being done, and why in words.
struct Failure {
    std::string text;
};

// Chosen once, before the command runs.
void printJson(bool json);
bool printsJson();

// The tool's words for a result code, e.g. "no answer from the bridge within
// 10000 ms (-3)".
std::string describe(ApiResult result, int timeoutMs);

// How many digits after the point a fractional number shows, by the name of
// the member it is the value of; one not named shows as nlohmann/json writes
// it.
using FractionDigits = std::map<std::string, int, std::less<>>;

// `value` as one line: `{"a": 1, "b": [2, 3]}`, members in their order,
// strings in UTF-8 with each byte that is not UTF-8 as U+FFFD.
std::string jsonText(const nlohmann::ordered_json &value, const FractionDigits &digits = {});

// Notations the commands and the tour share.
std::string hexBytes(const std::uint8_t *bytes, std::size_t count);
std::string dotted(const std::uint8_t *octets);
std::string macText(const std::uint8_t *mac);

using client::BusEvent;
std::string describeEvent(const BusEvent &e);

// ---- The records ---------------------------------------------------------------

struct BridgeFound {
    std::string address, mac;
};
void showBridges(const std::vector<BridgeFound> &bridges);
void showAddressSent(const std::string &mac, const std::string &address);

struct BridgeInfo {
    std::string bridge;
    std::uint8_t major = 0, minor = 0, configByte = 0;
    std::int32_t configValue = 0, lastError = 0, resetCode = 0;
    std::int32_t library[3] = {};  // major, minor, patch
};
void showInfo(const BridgeInfo &info);
void showConfiguration(std::uint8_t byte, std::int32_t value);
void showConfigurationSet(std::uint8_t byte, std::int32_t value);
void showReset();

struct NodeState {
    int node;
    std::uint8_t presence, state;
};
void showNodes(const std::vector<NodeState> &nodes);
// `node` 0 is every node.
void showNmtSent(int node, const std::string &nodeText, const std::string &command);

// An entry and the type its value is read or written as ("u32", "file").
struct SdoEntry {
    client::EntryTarget target;
    std::string type;
};
// A value of a file type was written to `outPath` (none: not kept).
void showSdoRead(const SdoEntry &entry, std::int32_t size, const std::vector<std::uint8_t> &bytes,
                 const std::string &outPath);
void showSdoWritten(const SdoEntry &entry, std::size_t written);

struct SheetRow {
    const canopen::Entry *entry = nullptr;
    // As text and as JSON; null JSON where the sheet gives no limit.
    std::string value, low, high;
    nlohmann::ordered_json valueJson, lowJson, highJson;
};
struct SheetListing {
    const canopen::DataSheet *sheet = nullptr;
    std::string path, product;  // product empty when the sheet names none
    int node = 0;
    bool dcf = false;
    std::vector<SheetRow> rows;
    std::vector<std::string> warnings;
};
void showDataSheet(const SheetListing &sheet);
void showWarning(const std::string &text);

void showPdoSent();
void showPdoRequested();
void showPdosRegistered(std::size_t count);
void showPdosCleared();
// cansend's frame: nothing in text, as can-utils' cansend prints nothing.
void showCanSent(const PdoRecord &frame);

struct PdoCount {
    std::int32_t cobId;
    std::uint64_t count;
    std::string last;  // the last one's data
};
// Text shows every interim count; JSON only the `final` one.
void showPdoCounts(double seconds, bool overflow, const std::vector<PdoCount> &counts, bool final);

// Events as they arrive: text a line each at once, JSON one record at the end.
class EventsShown {
public:
    void add(const BusEvent &e);
    void finish();

private:
    nlohmann::ordered_json events_ = nlohmann::ordered_json::array();
};

// What `velkcan record` wrote to `path`.
void showRecorded(const std::string &path, double seconds, std::uint64_t frames, std::uint64_t comments, bool overflow);

// Where velkgate serves the dashboard of `bridge`; `everywhere`: on all of
// the host's addresses, `url` being loopback's.
void showDashboard(const std::string &url, const std::string &bridge, bool everywhere);

void showFailure(const Failure &failure);

}  // namespace velk::tool
