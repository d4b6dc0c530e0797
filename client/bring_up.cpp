// SPDX-License-Identifier: MIT
#include "client/bring_up.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "canopen/text.h"
#include "client/mappings.h"
#include "client/words.h"

namespace velk::client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t heartbeatCobBase = 0x700;
constexpr std::uint16_t storeIndex = 0x1010, restoreIndex = 0x1011, heartbeatIndex = 0x1017, identityIndex = 0x1018,
                        verifyIndex = 0x1020;
constexpr std::uint32_t saveSignature = 0x65766173;  // "save", as the node reads the four bytes
constexpr const char *identityParts[4] = {"vendor", "product", "revision", "serial"};

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

std::vector<std::uint8_t> littleEndian(std::uint32_t value, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

std::optional<std::uint32_t> numberOf(const std::vector<std::uint8_t> &bytes) {
    if (bytes.empty() || bytes.size() > 4) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

std::string hex8(std::uint32_t value) { return hexNumber(value, 8); }

std::string secondsText(milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

SdoOutcome sdoOutcome(ApiResult result, const SdoResult &sdo) {
    if (result != VELK_OK) return {false, std::nullopt, resultWords(result, 0)};
    if (sdo.status != VELK_SDO_SUCCESS) return {false, sdo, sdoFailure(sdo)};
    return {true, std::nullopt, ""};
}

std::string refusalText(const Refusal &refusal) {
    return refusal.step.empty() ? refusal.why : refusal.step + ": " + refusal.why;
}

// What one node's bring-up needs besides its report.
class NodeRun {
public:
    NodeRun(NetworkIo &io, const NetworkDescription &network, const NodeDescription &node, const SheetSource &sheets,
            NodeReport *report)
        : io_(io), network_(network), node_(node), sheets_(sheets), r_(*report) {}

    // False once the node is stopped, with r_.failure set.
    bool identity();
    bool configuration();
    bool store();
    bool heartbeat();
    bool start() {
        if (const std::string why = io_.nmt(node_.id, VELK_NMT_START); !why.empty()) return fail("NMT start: " + why);
        r_.started = true;
        return true;
    }

private:
    bool fail(std::string why) {
        r_.failure = std::move(why);
        return false;
    }
    void refuse(const std::string &step, const SdoOutcome &outcome) {
        r_.refusals.push_back({step, outcome.refused, outcome.why});
    }
    // Writes and records it; false when refused.
    bool write(const canopen::SdoDownload &w) {
        const SdoOutcome outcome = io_.write(node_.id, w);
        r_.writes.push_back(downloadRecord(w, outcome.refused ? &*outcome.refused : nullptr));
        if (!outcome.ok && !outcome.refused) r_.writes.back()["error"] = outcome.why;
        if (!outcome.ok) refuse("SDO write of " + entryText(w.index, w.subIndex) + " (" + w.step + ")", outcome);
        return outcome.ok;
    }
    // Where the DCF and the node agree on 0x1020, in words; none where they
    // do not or it cannot be told.
    std::optional<std::string> alreadyConfigured(const canopen::DataSheet &sheet, std::string *why);

    NetworkIo &io_;
    const NetworkDescription &network_;
    const NodeDescription &node_;
    const SheetSource &sheets_;
    NodeReport &r_;
};

bool NodeRun::identity() {
    const ExpectedIdentity &want = node_.identity;
    const std::optional<std::uint32_t> expected[4] = {want.vendor, want.product, want.revision, want.serial};
    for (std::uint8_t sub = 1; sub <= 4; ++sub) {
        std::vector<std::uint8_t> bytes;
        const SdoOutcome outcome = io_.read(node_.id, identityIndex, sub, &bytes);
        const std::string step = "SDO read of " + entryText(identityIndex, sub) + " (" + identityParts[sub - 1] + ")";
        if (outcome.ok) r_.identity[sub - 1] = numberOf(bytes);
        if (!expected[sub - 1]) continue;
        if (io_.dry()) {
            r_.identity[sub - 1] = expected[sub - 1];
            continue;
        }
        if (!outcome.ok) {
            refuse(step, outcome);
            return fail("identity: " + step + ": " + outcome.why);
        }
        if (!r_.identity[sub - 1])
            return fail("identity: " + step + " gave " + std::to_string(bytes.size()) + " bytes, not 1..4");
        if (*r_.identity[sub - 1] != *expected[sub - 1])
            r_.identityMismatch.push_back(std::string(identityParts[sub - 1]) + " " + hex8(*r_.identity[sub - 1]) +
                                          ", expected " + hex8(*expected[sub - 1]));
    }
    if (r_.identityMismatch.empty()) return true;
    std::string words;
    for (const auto &m : r_.identityMismatch) words += (words.empty() ? "" : "; ") + m;
    return fail("identity: " + words);
}

std::optional<std::string> NodeRun::alreadyConfigured(const canopen::DataSheet &sheet, std::string *why) {
    std::string said;
    for (std::uint8_t sub = 1; sub <= 2; ++sub) {
        const canopen::Entry *entry = sheet.find(verifyIndex, sub);
        std::vector<std::uint8_t> want, have;
        std::string error;
        if (entry == nullptr || !canopen::entryValue(*entry, static_cast<std::uint8_t>(node_.id), &want, &error)) {
            *why = "the DCF gives no configuration date and time (0x1020) to compare";
            return std::nullopt;
        }
        if (io_.dry()) {
            *why = "the dry run reads nothing and assumes the node's 0x1020 differs from the DCF's";
            return std::nullopt;
        }
        const SdoOutcome outcome = io_.read(node_.id, verifyIndex, sub, &have);
        if (!outcome.ok) {
            *why = "its 0x1020 does not read (" + outcome.why + ")";
            return std::nullopt;
        }
        const char *part = sub == 1 ? "date" : "time";
        const auto shown = [](const std::vector<std::uint8_t> &b) {
            const auto n = numberOf(b);
            return n ? hex8(*n) : canopen::hexText(b);
        };
        if (have != want) {
            *why =
                std::string("its configuration ") + part + " (0x1020) is " + shown(have) + ", the DCF's " + shown(want);
            return std::nullopt;
        }
        said += (said.empty() ? "" : ", ") + std::string(part) + " " + shown(want);
    }
    return "its 0x1020 holds the DCF's configuration date and time (" + said + ")";
}

bool NodeRun::configuration() {
    std::string error;
    if (node_.dcf.empty()) {
        // An EDS only names entries; one that does not read is still a
        // mistake of the description, said here rather than later.
        if (!node_.eds.empty() && sheets_(node_.eds, &error) == nullptr) return fail(node_.field + ".eds: " + error);
        r_.configurationWhy = "no DCF";
        return true;
    }
    const canopen::DataSheet *sheet = sheets_(node_.dcf, &error);
    if (sheet == nullptr) {
        r_.configuration = Configuration::failed;
        return fail(node_.field + ".dcf: " + error);
    }
    std::string why;
    if (auto same = alreadyConfigured(*sheet, &why)) {
        r_.configuration = Configuration::skipped;
        r_.configurationWhy = *same;
        return true;
    }
    r_.configurationWhy = why;
    std::vector<std::string> problems;
    auto writes = canopen::dcfWrites(*sheet, static_cast<std::uint8_t>(node_.id), &problems);
    // Store and restore are commands, not values to set; the date and time
    // go last, so that they say "configured" only of a whole configuration.
    std::erase_if(writes,
                  [](const canopen::SdoDownload &w) { return w.index == storeIndex || w.index == restoreIndex; });
    std::stable_partition(writes.begin(), writes.end(),
                          [](const canopen::SdoDownload &w) { return w.index != verifyIndex; });
    for (const auto &problem : problems) r_.refusals.push_back({node_.dcf, std::nullopt, problem + "; not written"});
    if (writes.empty() && problems.empty()) {
        r_.configuration = Configuration::failed;
        return fail(node_.dcf + " has no value to write");
    }
    std::size_t refused = 0;
    const std::size_t before = r_.writes.size();
    for (const auto &w : writes) {
        if (w.index == verifyIndex && (refused > 0 || !problems.empty())) break;
        if (!write(w)) ++refused;
    }
    r_.dcfWrites = r_.writes.size() - before;
    if (refused > 0 || !problems.empty()) {
        r_.configuration = Configuration::failed;
        return fail("configuration: " + std::to_string(refused) + " of the " + std::to_string(writes.size()) +
                    " values of " + node_.dcf + " refused" +
                    (problems.empty() ? "" : " and " + std::to_string(problems.size()) + " that do not read") +
                    "; its configuration date and time are not written");
    }
    r_.configuration = Configuration::configured;
    return true;
}

bool NodeRun::store() {
    // What was written is kept across a power cycle; a node skipped with
    // its heartbeat as asked has nothing new to keep.
    if (!network_.store || r_.writes.empty()) return true;
    if (!write({storeIndex, 1, littleEndian(saveSignature, 4), "save all parameters"}))
        return fail("store: " + refusalText(r_.refusals.back()));
    if (const std::string why = io_.nmt(node_.id, VELK_NMT_RESET_COMMUNICATION); !why.empty())
        return fail("NMT reset communication: " + why);
    if (!io_.waitForBootUp(node_.id, network_.bootTimeout))
        return fail("no boot-up within " + secondsText(network_.bootTimeout) + " of its reset communication");
    r_.stored = true;
    return true;
}

bool NodeRun::heartbeat() {
    if (!node_.heartbeatMs) return true;
    const std::uint16_t want = *node_.heartbeatMs;
    std::vector<std::uint8_t> have;
    if (io_.read(node_.id, heartbeatIndex, 0, &have).ok && numberOf(have) == want) {
        r_.heartbeat = "already " + std::to_string(want) + " ms";
        return true;
    }
    if (!write({heartbeatIndex, 0, littleEndian(want, 2), "producer heartbeat time"}))
        return fail("heartbeat: " + refusalText(r_.refusals.back()));
    r_.heartbeat = "set to " + std::to_string(want) + " ms";
    return true;
}

}  // namespace

LibraryNetworkIo::LibraryNetworkIo(const NetworkDescription &network, std::function<bool()> stopAsked, BusAccess access)
    : access_(access), stopAsked_(std::move(stopAsked)) {
    if (access_.feed) return;
    for (const auto &node : network.nodes) {
        PdoRecord pdo{};
        pdo.cobId = heartbeatCobBase + node.id;
        CAN_RegisterPDO(pdo);
    }
}

SdoOutcome LibraryNetworkIo::read(int node, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> *bytes) {
    // The entries a bring-up reads are numbers: a few bytes.
    std::uint8_t buffer[64];
    SdoResult result{};
    const auto hold = access_.hold();
    const ApiResult api = CAN_SDORead(node, index, sub, buffer, sizeof buffer, &result);
    const SdoOutcome outcome = sdoOutcome(api, result);
    if (outcome.ok) bytes->assign(buffer, buffer + std::clamp<std::int32_t>(result.size, 0, sizeof buffer));
    return outcome;
}

SdoOutcome LibraryNetworkIo::write(int node, const canopen::SdoDownload &w) {
    SdoResult result{};
    const auto hold = access_.hold();
    const ApiResult api =
        CAN_SDOWrite(node, w.index, w.subIndex, w.value.data(), static_cast<std::int32_t>(w.value.size()), &result);
    return sdoOutcome(api, result);
}

std::string LibraryNetworkIo::nmt(int node, std::int32_t command) {
    if (command == VELK_NMT_RESET_NODE || command == VELK_NMT_RESET_COMMUNICATION) {
        drain(milliseconds(0));
        for (int id = node == 0 ? 1 : node; id <= (node == 0 ? 127 : node); ++id) bootUp_[id] = false;
    }
    const auto hold = access_.hold();
    const ApiResult result = CAN_SetNodeState(node, command);
    return result == VELK_OK ? "" : resultWords(result, 0);
}

void LibraryNetworkIo::drain(milliseconds wait) {
    std::vector<BusFrame> frames;
    (access_.feed ? *access_.feed : static_cast<FrameFeed &>(ring_)).take(wait, &frames);
    for (const BusFrame &f : frames) {
        const int id = f.cobId - heartbeatCobBase;
        if (f.remote || id < 1 || id > 127 || f.length < 1) continue;
        // A boot-up carries state 0; a heartbeat the node's state.
        (f.data[0] == 0 ? bootUp_ : heartbeat_)[id] = true;
    }
    // An event wakes the wait early; the events are the supervisor's.
}

std::string LibraryNetworkIo::stopped() const {
    if (stopAsked_ && stopAsked_()) return "stopped before it was done";
    std::int32_t state = VELK_LINK_CLOSED;
    if (CAN_GetLinkState(&state) == VELK_OK && state != VELK_LINK_OPEN && state != VELK_LINK_SILENT)
        return std::string("the link to the bridge is ") + linkStateName(state);
    return "";
}

std::optional<std::string> LibraryNetworkIo::waitFor(milliseconds timeout,
                                                     const std::function<std::optional<std::string>()> &heard) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        drain(milliseconds(0));
        if (auto how = heard()) return how;
        if (Clock::now() >= until || !stopped().empty()) return std::nullopt;
        // Frames end the wait at once, and so does an event already queued
        // (which is not ours to take): then a pause, not a spin.
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        const auto woke = Clock::now();
        drain(std::clamp(left, milliseconds(1), milliseconds(100)));
        if (since(woke) < milliseconds(5)) std::this_thread::sleep_for(milliseconds(20));
    }
}

std::optional<std::string> LibraryNetworkIo::waitForNode(int node, milliseconds timeout) {
    return waitFor(timeout, [&]() -> std::optional<std::string> {
        if (bootUp_[node]) return "boot-up";
        if (heartbeat_[node]) return "heartbeat";
        std::uint8_t presence = VELK_NODE_ABSENT;
        const auto hold = access_.hold();
        if (CAN_FindNode(node, &presence) == VELK_OK && presence == VELK_NODE_PRESENT) return "present";
        return std::nullopt;
    });
}

bool LibraryNetworkIo::waitForBootUp(int node, milliseconds timeout) {
    return waitFor(timeout,
                   [&]() -> std::optional<std::string> {
                       if (bootUp_[node]) return "boot-up";
                       return std::nullopt;
                   })
        .has_value();
}

SdoOutcome DryRunNetworkIo::read(int, std::uint16_t index, std::uint8_t sub, std::vector<std::uint8_t> *) {
    return {false, std::nullopt, "the dry run reads nothing of " + entryText(index, sub)};
}

SdoOutcome DryRunNetworkIo::write(int node, const canopen::SdoDownload &w) {
    show_("node " + std::to_string(node) + ": would write " + entryText(w.index, w.subIndex) + " = " +
          canopen::hexText(w.value) + "  (" + w.step + ")");
    return {true, std::nullopt, ""};
}

std::string DryRunNetworkIo::nmt(int node, std::int32_t command) {
    const char *name = "NMT command";
    for (const auto &c : nmtCommands())
        if (c.code == command) name = c.name;
    show_((node == 0 ? std::string("every node") : "node " + std::to_string(node)) + ": would send NMT " + name);
    return "";
}

std::optional<std::string> DryRunNetworkIo::waitForNode(int, milliseconds) { return "assumed by the dry run"; }

bool DryRunNetworkIo::waitForBootUp(int, milliseconds) { return true; }

NodeReport configureNode(NetworkIo &io, const NetworkDescription &network, const NodeDescription &node,
                         const SheetSource &sheets, bool start) {
    NodeReport report;
    report.node = node.id;
    report.mandatory = node.mandatory;
    const auto began = Clock::now();
    NodeRun run(io, network, node, sheets, &report);
    if (run.identity() && run.configuration() && run.heartbeat() && run.store() && start) run.start();
    report.took = since(began);
    return report;
}

BringUpReport bringUp(NetworkIo &io, const NetworkDescription &network, const SheetSource &sheets) {
    BringUpReport report;
    report.fileName = network.fileName;
    report.dryRun = io.dry();
    const auto began = Clock::now();
    for (const auto &node : network.nodes) {
        if (const std::string why = io.stopped(); !why.empty()) {
            report.failure = why + ", at node " + std::to_string(node.id);
            break;
        }
        const auto nodeBegan = Clock::now();
        std::optional<std::string> found;
        int tries = 0;
        while (!found && tries <= network.retries && io.stopped().empty()) {
            if (tries > 0) io.nmt(node.id, VELK_NMT_RESET_NODE);
            found = io.waitForNode(node.id, network.bootTimeout);
            ++tries;
        }
        NodeReport r;
        r.node = node.id;
        r.mandatory = node.mandatory;
        if (found) {
            r = configureNode(io, network, node, sheets, network.start == StartMode::each);
            r.found = *found;
        } else if (const std::string why = io.stopped(); !why.empty()) {
            r.failure = "not found: " + why;
        } else {
            r.failure = "not found: no boot-up, heartbeat or presence within " + secondsText(network.bootTimeout) +
                        (tries > 1 ? " on each of " + std::to_string(tries) + " tries, a reset node between them" : "");
        }
        r.tries = tries;
        r.took = since(nodeBegan);
        report.nodes.push_back(std::move(r));
    }
    std::string failures = report.failure;
    for (const auto &r : report.nodes)
        if (r.mandatory && !r.failure.empty())
            failures +=
                (failures.empty() ? "" : "; ") + ("node " + std::to_string(r.node) + " (mandatory): " + r.failure);
    if (!failures.empty()) {
        // A network without one of its mandatory nodes is not started.
        report.failure = failures;
    } else if (network.start == StartMode::all) {
        const bool everyNode = std::all_of(report.nodes.begin(), report.nodes.end(),
                                           [](const NodeReport &r) { return r.failure.empty(); });
        // One command for all, unless that would start a node refused.
        if (everyNode) {
            if (const std::string why = io.nmt(0, VELK_NMT_START); why.empty())
                for (auto &r : report.nodes) r.started = true;
            else
                report.failure = "NMT start of every node: " + why;
        } else {
            for (auto &r : report.nodes) {
                if (!r.failure.empty()) continue;
                if (const std::string why = io.nmt(r.node, VELK_NMT_START); why.empty())
                    r.started = true;
                else
                    report.failure += (report.failure.empty() ? "" : "; ") +
                                      ("NMT start of node " + std::to_string(r.node) + ": " + why);
            }
        }
    }
    report.took = since(began);
    return report;
}

namespace {

const char *configurationName(Configuration c) {
    switch (c) {
    case Configuration::skipped: return "skipped";
    case Configuration::configured: return "configured";
    case Configuration::failed: return "failed";
    default: return "none";
    }
}

std::string identityText(const NodeReport &r) {
    std::string text;
    for (int i = 0; i < 4; ++i)
        if (r.identity[i])
            text += (text.empty() ? "" : ", ") + std::string(identityParts[i]) + " " + hex8(*r.identity[i]);
    return text;
}

}  // namespace

std::vector<std::string> reportLines(const BringUpReport &report) {
    std::vector<std::string> lines;
    std::size_t started = 0;
    for (const auto &r : report.nodes) {
        const std::string who = "node " + std::to_string(r.node) + (r.mandatory ? "" : " (optional)") + ": ";
        if (r.found.empty()) {
            lines.push_back(who + r.failure);
            continue;
        }
        std::string line = who + "found (" + r.found + ")";
        if (const std::string id = identityText(r); !id.empty()) line += ", " + id;
        lines.push_back(line);
        if (r.configuration == Configuration::skipped)
            lines.push_back("  skipped: " + r.configurationWhy);
        else if (r.configuration == Configuration::configured || r.configuration == Configuration::failed)
            lines.push_back("  " + std::string(configurationName(r.configuration)) + ": " +
                            std::to_string(r.dcfWrites) +
                            (r.configuration == Configuration::configured ? " values of its DCF written"
                                                                          : " writes of its DCF tried") +
                            ", as " + r.configurationWhy);
        for (const auto &refusal : r.refusals) lines.push_back("  refused: " + refusalText(refusal));
        if (r.heartbeat) lines.push_back("  heartbeat " + *r.heartbeat);
        if (r.stored) lines.push_back("  stored, and its communication reset");
        if (!r.failure.empty()) lines.push_back("  stopped: " + r.failure + "; not started");
        if (r.started) ++started;
        lines.push_back(std::string("  ") + (r.started ? "started; " : "") + "took " + std::to_string(r.took.count()) +
                        " ms");
    }
    const std::string summary = std::to_string(started) + " of " + std::to_string(report.nodes.size()) +
                                " nodes started in " + std::to_string(report.took.count()) + " ms";
    if (report.dryRun)
        lines.push_back(
            "dry run: nothing was read or sent; every node assumed there with the identity expected and its 0x1020 "
            "differing from its DCF's");
    lines.push_back(report.ok() ? "network up: " + summary
                                : "network up failed: " + report.failure + " (" + summary + ")");
    return lines;
}

Record reportRecord(const BringUpReport &report) {
    Record nodes = Record::array();
    for (const auto &r : report.nodes) {
        Record n{{"node", r.node},
                 {"mandatory", r.mandatory},
                 {"found", r.found.empty() ? Record(nullptr) : Record(r.found)},
                 {"tries", r.tries}};
        Record identity = Record::object();
        for (int i = 0; i < 4; ++i)
            if (r.identity[i]) identity[identityParts[i]] = *r.identity[i];
        n["identity"] = identity;
        n["identityMismatch"] = r.identityMismatch;
        n["configuration"] = configurationName(r.configuration);
        n["why"] = r.configurationWhy;
        n["writes"] = r.writes;
        n["dcfWrites"] = r.dcfWrites;
        n["stored"] = r.stored;
        n["heartbeat"] = r.heartbeat ? Record(*r.heartbeat) : Record(nullptr);
        n["started"] = r.started;
        n["tookMs"] = r.took.count();
        Record refusals = Record::array();
        for (const auto &refusal : r.refusals) {
            Record f{{"step", refusal.step}, {"error", refusalText(refusal)}};
            if (refusal.sdo) {
                const auto code = static_cast<std::uint32_t>(refusal.sdo->abortCode);
                f["abortCode"] = code;
                f["meaning"] = abortMeaning(code);
            }
            refusals.push_back(std::move(f));
        }
        n["refusals"] = refusals;
        if (!r.failure.empty()) n["error"] = r.failure;
        nodes.push_back(std::move(n));
    }
    Record record{{"ok", report.ok()},
                  {"file", report.fileName},
                  {"dryRun", report.dryRun},
                  {"nodes", nodes},
                  {"tookMs", report.took.count()}};
    if (!report.ok()) record["error"] = report.failure;
    return record;
}

}  // namespace velk::client
