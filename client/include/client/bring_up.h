// SPDX-License-Identifier: MIT
// A network brought up from its description, in the order a configuration
// manager takes: each node waited for, its identity checked, its DCF
// applied unless its configuration date and time say it already is, its
// heartbeat set, what was written optionally stored; then the nodes
// started. The bus is
// reached through NetworkIo, so that a dry run can say what it would write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canopen/eds.h"
#include "canopen/pdo_mapping.h"
#include "client/frame_feed.h"
#include "client/network_description.h"
#include "client/records.h"
#include "velkcanopen.h"

namespace velk::client {

// How an SDO transfer ended.
struct SdoOutcome {
    bool ok = false;
    // The node's or the bridge's refusal (status and abort code), where
    // there was one.
    std::optional<SdoResult> refused;
    std::string why;  // in words, empty when ok
};

class NetworkIo {
public:
    virtual ~NetworkIo() = default;
    virtual SdoOutcome read(int node, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> *bytes) = 0;
    virtual SdoOutcome write(int node, const canopen::SdoDownload &write) = 0;
    // An NMT command (VELK_NMT_...) to `node`, 0 for every node; "" once
    // sent, else why not.
    virtual std::string nmt(int node, std::int32_t command) = 0;
    // Waits up to `timeout` for `node` to be there; how it was heard
    // ("boot-up", "heartbeat", "present"), or none.
    virtual std::optional<std::string> waitForNode(int node, std::chrono::milliseconds timeout) = 0;
    // Waits up to `timeout` for the boot-up of `node` after a reset sent
    // with nmt().
    virtual bool waitForBootUp(int node, std::chrono::milliseconds timeout) = 0;
    // A dry run assumes what it cannot read; the report says so.
    virtual bool dry() const { return false; }
    // Why the bring-up must end now (asked to stop, the link lost), or "".
    virtual std::string stopped() const { return ""; }
};

// The bus through the library's public C API, on a link the caller opened.
// Without a feed in `access` it registers the heartbeat COB-ID 0x700 + id
// of each node to hear boot-ups and heartbeats, and owns the PDO ring while
// it lives; with one, the feed's owner registers them.
class LibraryNetworkIo : public NetworkIo {
public:
    // `stopAsked` (when given) ends the waits, and then the bring-up.
    explicit LibraryNetworkIo(const NetworkDescription &network, std::function<bool()> stopAsked = {},
                              BusAccess access = {});
    SdoOutcome read(int node, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> *bytes) override;
    SdoOutcome write(int node, const canopen::SdoDownload &write) override;
    std::string nmt(int node, std::int32_t command) override;
    std::optional<std::string> waitForNode(int node, std::chrono::milliseconds timeout) override;
    bool waitForBootUp(int node, std::chrono::milliseconds timeout) override;
    std::string stopped() const override;

protected:
    BusAccess access_;

private:
    RingFeed ring_;
    std::function<bool()> stopAsked_;
    // Takes what the ring holds, waiting up to `wait` for the first.
    void drain(std::chrono::milliseconds wait);
    // Until `heard` says how the node was heard, or `timeout`.
    std::optional<std::string> waitFor(std::chrono::milliseconds timeout,
                                       const std::function<std::optional<std::string>()> &heard);
    std::array<bool, 128> bootUp_{};     // a boot-up frame came since the last reset we sent
    std::array<bool, 128> heartbeat_{};  // a heartbeat came
};

// Reads nothing and sends nothing: each write it would make goes to
// `show`, and it assumes every node is there with the identity expected and
// not yet configured (so its DCF is applied and its heartbeat written).
class DryRunNetworkIo : public NetworkIo {
public:
    explicit DryRunNetworkIo(std::function<void(const std::string &line)> show) : show_(std::move(show)) {}
    SdoOutcome read(int node, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> *bytes) override;
    SdoOutcome write(int node, const canopen::SdoDownload &write) override;
    std::string nmt(int node, std::int32_t command) override;
    std::optional<std::string> waitForNode(int node, std::chrono::milliseconds timeout) override;
    bool waitForBootUp(int node, std::chrono::milliseconds timeout) override;
    bool dry() const override { return true; }

private:
    std::function<void(const std::string &)> show_;
};

// What was refused on the way: a transfer (with its abort code where the
// node or bridge gave one) or a value of the DCF that does not read.
struct Refusal {
    std::string step;  // "SDO write of 0x2000:00 (Output gain)", "0x1018:01 (vendor)"
    std::optional<SdoResult> sdo;
    std::string why;
};

enum class Configuration {
    none,        // no DCF, or the node stopped before
    skipped,     // its 0x1020 holds the DCF's date and time
    configured,  // the DCF was applied
    failed,      // some of it was refused
};

struct NodeReport {
    int node = 0;
    bool mandatory = true;
    std::string found;  // how it was heard; empty: not found
    int tries = 0;      // waits for it
    // 0x1018:1..4 as read; none where not read (the dry run reads none).
    std::array<std::optional<std::uint32_t>, 4> identity{};
    std::vector<std::string> identityMismatch;  // "vendor 0x000005A7, expected 0x00000123"
    Configuration configuration = Configuration::none;
    std::string configurationWhy;
    std::vector<Record> writes;  // downloadRecord of each write made
    std::size_t dcfWrites = 0;   // of them, the DCF's
    bool stored = false;
    std::optional<std::string> heartbeat;  // "set to 200 ms", "already 200 ms"; none when not asked for
    bool started = false;
    std::chrono::milliseconds took{0};
    std::vector<Refusal> refusals;
    std::string failure;  // why this node was stopped; empty when it was not
};

struct BringUpReport {
    std::string fileName;
    bool dryRun = false;
    std::vector<NodeReport> nodes;
    std::chrono::milliseconds took{0};
    std::string failure;  // why the bring-up failed (a mandatory node); empty when it did not
    bool ok() const { return failure.empty(); }
};

// A node's DCF, or null with `error` in words.
using SheetSource = std::function<const canopen::DataSheet *(const std::string &path, std::string *error)>;

// The whole network, node by node in the order of the description, then
// the start.
BringUpReport bringUp(NetworkIo &io, const NetworkDescription &network, const SheetSource &sheets);

// One node as bringUp configures it (identity, DCF, heartbeat, store), and
// started when `start` says so: for a node that boots again later and has
// configureOnBoot. Does not wait for it.
NodeReport configureNode(NetworkIo &io, const NetworkDescription &network, const NodeDescription &node,
                         const SheetSource &sheets, bool start);

// The report as lines for a person, and as a JSON record.
std::vector<std::string> reportLines(const BringUpReport &report);
Record reportRecord(const BringUpReport &report);

}  // namespace velk::client
