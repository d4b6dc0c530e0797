// SPDX-License-Identifier: MIT
#include "pdo_commands.h"

#include <cstdio>
#include <map>
#include <optional>

#include "canopen/pdo_mapping.h"
#include "canopen/text.h"
#include "client/inbox.h"
#include "client/mappings.h"
#include "client/records.h"
#include "client/words.h"
#include "commands.h"
#include "sync_schedule.h"

namespace velk::tool {
namespace {

using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using canopen::PdoDirection;

using client::entryText;

// Shows, writes and applies PDO mappings and DCF values over SDO, decodes a node's PDOs as they
// arrive, and sends SYNC on a schedule. Arguments and data sheets are checked before a Connection
// is opened, and the SDO and PDO calls are made while it is held. A node that refuses a write is
// recorded in a Download and reported by the caller, while a call that fails in the library goes
// through check. Commands that can stop early print what they have before they throw.
std::string hex(unsigned value, int digits) { return client::hexNumber(value, digits); }

// A node's entries by SDO; an abort reads as an entry that is not there, a
// read the library could not make ends the command.
canopen::EntryReader sdoReader(int node) {
    return client::sdoReader(node, [](ApiResult result, std::uint16_t index, std::uint8_t sub) {
        check(result, "SDO read of " + entryText(index, sub));
    });
}

// The sheet may be null, as it is handed on as a pointer. Problems become part of the record in
// JSON, and warnings on stderr after the listing in text.
void showPdos(int node, const std::vector<canopen::Pdo> &pdos, const canopen::DataSheet *sheet,
              const std::vector<std::string> &problems) {
    if (printsJson()) {
        ordered_json all = ordered_json::array();
        for (const auto &p : pdos) all.push_back(client::mappingRecord(p, sheet));
        std::printf("%s\n", jsonText({{"node", node}, {"pdos", all}, {"problems", problems}}).c_str());
        return;
    }
    for (const auto &p : pdos) {
        // The COB-ID holds flags above the CAN identifier, and canIdOf takes them off. In CANopen
        // 0x40000181 is identifier 0x181, valid, without RTR and with 11 bits.
        const auto &c = p.communication;
        std::printf("%s %d  COB-ID %s %s, %s, %s\n", canopen::pdoDirectionName(p.direction), p.number,
                    hex(canopen::canIdOf(c.cobId), 3).c_str(), canopen::cobIdValid(c.cobId) ? "valid" : "invalid",
                    (c.cobId & canopen::cobIdNoRtrBit) ? "no RTR" : "RTR allowed",
                    (c.cobId & canopen::cobIdExtendedBit) ? "29-bit" : "11-bit");
        std::printf("  transmission type %u (%s)", c.transmissionType,
                    canopen::transmissionTypeText(c.transmissionType).c_str());
        // The optional parameters are printed only where they have a value. The inhibit time stays
        // in the unit it is stored in, so 50 means 5 ms.
        if (c.inhibitTime) std::printf(", inhibit time %u x 100 us", *c.inhibitTime);
        if (c.eventTimer) std::printf(", event timer %u ms", *c.eventTimer);
        if (c.syncStart) std::printf(", SYNC start %u", *c.syncStart);
        std::printf("\n");
        // A PDO can have communication parameters and no mapping, which is dereferenced further
        // down.
        if (!p.mapping) {
            std::printf("  no mapping parameter\n");
            continue;
        }
        std::printf("  mapping: %zu entries, %u bits\n", p.mapping->entries.size(), p.mapping->bitLength());
        for (const auto &e : p.mapping->entries)
            std::printf("    %s  %2u bits  %s\n", entryText(e.index, e.subIndex).c_str(), e.bitLength,
                        client::mappedEntryName(sheet, e).c_str());
    }
    if (pdos.empty()) std::printf("node %d has no PDO parameters\n", node);
    for (const auto &problem : problems) showWarning(problem);
}

// One SDO write with its outcome. `why` decides whether it counts as refused, and `result` is
// passed to the record only in that case.
struct Download {
    canopen::SdoDownload write;
    SdoResult result{};
    std::string why;  // empty: taken
};

// Tells two failures apart. An error of the call itself goes to check, under the name of the
// entry; an answer from the node other than success comes back as words in `why`, so the caller
// chooses whether to go on.
Download download(int node, const canopen::SdoDownload &w) {
    Download d{w, {}, ""};
    check(CAN_SDOWrite(node, w.index, w.subIndex, w.value.data(), static_cast<std::int32_t>(w.value.size()), &d.result),
          "SDO write of " + entryText(w.index, w.subIndex));
    if (d.result.status != VELK_SDO_SUCCESS) d.why = client::sdoFailure(d.result);
    return d;
}

ordered_json downloadJson(const Download &d) {
    return client::downloadRecord(d.write, d.why.empty() ? nullptr : &d.result);
}

// Text shows each write as it is done. JSON stays silent here because the writes are gathered into
// one record at the end.
void showDownload(const Download &d) {
    if (printsJson()) return;
    std::printf("%s  %-12s  %s%s\n", entryText(d.write.index, d.write.subIndex).c_str(),
                canopen::hexText(d.write.value).c_str(), d.write.step.c_str(),
                d.why.empty() ? "" : (": " + d.why).c_str());
}

// Reads the direction, the number and the entries from the words, then fetches the PDO's present
// COB-ID, has the list of writes worked out from it, and sends them in order. Everything that can
// be judged from the words alone fails before the link is opened.
void writeMapping(int node, const std::vector<std::string> &words, const canopen::DataSheet *sheet) {
    const std::string &kind = words[1];
    PdoDirection direction;
    if (canopen::equalsIgnoringCase(kind, "tpdo"))
        direction = PdoDirection::transmit;
    else if (canopen::equalsIgnoringCase(kind, "rpdo"))
        direction = PdoDirection::receive;
    else
        throw Failure{"'" + kind + "' is neither tpdo nor rpdo"};
    if (words.size() < 3) throw Failure{"give the PDO's number 1..512 after " + kind};
    // The prefix is needed: the variable being declared is already in scope here and hides the
    // function of the same name. Zero is within the function's limit, hence the test of its own
    // below.
    const auto number = static_cast<int>(tool::number(words[2], canopen::maxPdoNumber, "PDO number"));
    if (number == 0) throw Failure{"PDO number 0 is none: PDOs are numbered 1..512"};
    std::vector<canopen::MappedEntry> entries;
    // The entries start after NODE, the direction and the number. Without any, the list stays
    // empty and is passed on like that.
    for (std::size_t i = 3; i < words.size(); ++i) {
        canopen::MappedEntry e;
        std::string error;
        // With a sheet an entry can be given by its name; without one it has to parse by itself,
        // so the failure text then points to --eds.
        const bool ok = sheet ? canopen::mappedEntryOf(*sheet, words[i], &e, &error)
                              : canopen::parseMappedEntry(words[i], &e, &error);
        if (!ok) throw Failure{error + (sheet ? "" : "; name entries with --eds FILE")};
        entries.push_back(e);
    }
    Connection link;
    const std::string name = std::string(canopen::pdoDirectionName(direction)) + " " + std::to_string(number);
    const auto cobId = sdoReader(node)(canopen::communicationIndex(direction, number), canopen::cobIdSub);
    // The length is tested before the four bytes are put together below. A PDO the node does not
    // have ends here, before any write.
    if (!cobId || cobId->size() != 4)
        throw Failure{"node " + std::to_string(node) + " has no " + name + ": its COB-ID " +
                      entryText(canopen::communicationIndex(direction, number), canopen::cobIdSub) + " cannot be read"};
    // The lowest byte comes first, as CANopen sends it: 81 01 00 40 gives 0x40000181. The last
    // byte is cast before the shift so that it cannot run into the sign bit of an int.
    const auto current = static_cast<std::uint32_t>((*cobId)[0] | (*cobId)[1] << 8 | (*cobId)[2] << 16 |
                                                    static_cast<std::uint32_t>((*cobId)[3]) << 24);
    std::vector<canopen::SdoDownload> writes;
    std::string error;
    // A mapping that is turned down here has not changed the node, as no write has been sent.
    if (!canopen::mappingWrites(direction, number, current, entries, &writes, &error)) throw Failure{error};
    ordered_json done = ordered_json::array();
    // The order given by mappingWrites matters, and each write builds on those before it, so the
    // first refusal ends the loop.
    for (const auto &w : writes) {
        const Download d = download(node, w);
        showDownload(d);
        done.push_back(downloadJson(d));
        if (!d.why.empty()) {
            // The record is printed before the throw and includes the refused write as its last,
            // so a script can tell how far it got.
            if (printsJson()) std::printf("%s\n", jsonText({{"node", node}, {"pdo", name}, {"writes", done}}).c_str());
            // What was written stays: the PDO is left disabled, as the
            // first step made it.
            throw Failure{name + " of node " + std::to_string(node) + ": " + w.step + " (" +
                          entryText(w.index, w.subIndex) + "): " + d.why};
        }
    }
    if (printsJson())
        std::printf("%s\n", jsonText({{"node", node}, {"pdo", name}, {"writes", done}}).c_str());
    else
        std::printf("%s of node %d now maps %zu entries\n", name.c_str(), node, entries.size());
}

}  // namespace

// With NODE alone it shows the mapping, from the sheet if offline and otherwise from the node. Any
// further word makes it a write, which needs the node, so --offline is refused there.
void pdoMap(const std::vector<std::string> &words, const std::string &sheetPath, bool offline) {
    if (words.empty()) throw Failure{"give NODE, or NODE tpdo|rpdo N ENTRY..."};
    const int node = nodeId(words[0]);
    const canopen::DataSheet *sheet = sheetPath.empty() ? nullptr : &dataSheet(sheetPath);
    if (words.size() > 1) {
        if (offline) throw Failure{"--offline shows the data sheet's mapping; a new one is written to the node"};
        writeMapping(node, words, sheet);
        return;
    }
    std::vector<std::string> problems;
    if (offline) {
        // Offline the sheet is the only source; online it is optional and can be null.
        if (!sheet) throw Failure{"--offline reads the mapping from the data sheet: give it with --eds FILE"};
        showPdos(node, canopen::pdosOf(*sheet, static_cast<std::uint8_t>(node), &problems), sheet, problems);
        return;
    }
    Connection link;
    showPdos(node, canopen::pdosOf(sdoReader(node), sheet, &problems), sheet, problems);
}

// Unlike a new mapping, the values of a DCF are all tried: a refusal is counted and the next write
// still goes out. The command then fails at the end if anything did not reach the node.
void dcfApply(const std::string &nodeText, const std::string &path) {
    const int node = nodeId(nodeText);
    const canopen::DataSheet &sheet = dataSheet(path);
    std::vector<std::string> problems;
    const auto writes = canopen::dcfWrites(sheet, static_cast<std::uint8_t>(node), &problems);
    for (const auto &problem : problems) showWarning(path + ": " + problem + "; not written");
    // What the reader left out was said as it read; it reaches the node no
    // more than a value that does not read.
    const std::size_t leftOut = problems.size() + sheet.entriesLeftOut;
    ordered_json done = ordered_json::array();
    std::size_t refused = 0;
    // With nothing to write the link is not opened, and the summary and the failure below still
    // follow.
    if (!writes.empty()) {
        Connection link;
        for (const auto &w : writes) {
            const Download d = download(node, w);
            showDownload(d);
            done.push_back(downloadJson(d));
            if (!d.why.empty()) ++refused;
        }
    }
    // With 10 writes, 2 of them refused, and 3 values left out, this is 8. The failure at the end
    // then speaks of 5 of 13 values.
    const std::size_t written = writes.size() - refused;
    if (printsJson())
        std::printf("%s\n", jsonText({{"node", node},
                                      {"file", path},
                                      {"writes", done},
                                      {"written", written},
                                      {"refused", refused},
                                      {"leftOut", leftOut}})
                                .c_str());
    else
        std::printf("%zu written, %zu refused, %zu left out\n", written, refused, leftOut);
    // A file that gives nothing to write is no configuration of the node:
    // empty, not a data sheet at all, or of read-only entries only.
    if (writes.empty())
        throw Failure{"dcf apply: " +
                      (leftOut > 0 ? "none of the " + std::to_string(leftOut) + " values of " + path + " could be read"
                                   : path + " has no value to write") +
                      "; nothing was written to node " + std::to_string(node)};
    // Values left out count as much as refused ones, so the command succeeds only if the whole
    // file reached the node.
    if (refused > 0 || leftOut > 0)
        throw Failure{"dcf apply: " + std::to_string(refused + leftOut) + " of " +
                      std::to_string(writes.size() + leftOut) + " values of " + path + " did not reach node " +
                      std::to_string(node)};
}

// Reads the node by SDO, so a Connection has to be open already. Problems are only warnings as
// long as one usable TPDO remains.
std::map<std::int32_t, canopen::Pdo> mappedTpdos(const canopen::DataSheet &sheet, int node) {
    std::vector<std::string> problems;
    auto byCobId = client::mappedTpdos(sdoReader(node), sheet, &problems);
    for (const auto &problem : problems) showWarning(problem);
    if (byCobId.empty()) throw Failure{"node " + std::to_string(node) + " has no valid mapped TPDO"};
    return byCobId;
}

// Lays the mapped entries of all TPDOs side by side as columns, in the order of their COB-IDs. It
// reads tpdos_, because the parameter has been moved from. Each PDO must have a mapping.
MappedColumns::MappedColumns(const canopen::DataSheet &sheet, std::map<std::int32_t, canopen::Pdo> tpdos)
    : sheet_(sheet), tpdos_(std::move(tpdos)) {
    for (const auto &[cob, pdo] : tpdos_) {
        // Taken before this PDO's names are added, so it is the index of its first one: if the
        // first PDO has two columns, the second starts at 2.
        firstColumn_[cob] = names_.size();
        for (const auto &e : pdo.mapping->entries) {
            // A dummy entry only fills space in the PDO and gets no column. values() fills the
            // columns one after another, so the decoded entries must leave dummies out as well.
            if (e.isDummy()) continue;
            const std::string name = client::mappedEntryName(&sheet_, e);
            names_.push_back(name.empty() ? entryText(e.index, e.subIndex) : name);
        }
    }
}

// In ascending order, as the map is sorted by COB-ID.
std::vector<std::int32_t> MappedColumns::cobIds() const {
    std::vector<std::int32_t> ids;
    for (const auto &[cob, pdo] : tpdos_) ids.push_back(cob);
    return ids;
}

// The row has as many cells as there are names, whatever comes in. Only the cells of the PDO
// received are filled; an unknown COB-ID or data that does not decode gives a row of empty cells.
std::vector<std::string> MappedColumns::values(std::uint32_t cobId, std::span<const std::uint8_t> data) const {
    std::vector<std::string> row(names_.size());
    const auto pdo = tpdos_.find(static_cast<std::int32_t>(cobId));
    if (pdo == tpdos_.end()) return row;
    std::vector<canopen::DecodedEntry> entries;
    std::string error;
    if (!canopen::decodePdo(*pdo->second.mapping, data, &sheet_, &entries, &error)) return row;
    // Writing begins at this PDO's own first column. The test against the size of the row keeps
    // extra entries from writing past its end.
    std::size_t column = firstColumn_.at(pdo->first);
    for (const auto &e : entries)
        if (column < row.size()) row[column++] = e.text;
    return row;
}

// The TPDOs' mappings are read from the node itself and the sheet supplies names and types.
// Without a node given it takes node 1. The link must be open before the mappings are read, and
// their COB-IDs are what gets registered.
void pdoMonitorDecoded(const std::string &sheetPath, const std::string &nodeText, double seconds) {
    const canopen::DataSheet &sheet = dataSheet(sheetPath);
    const int node = nodeText.empty() ? 1 : nodeId(nodeText);
    Connection link;
    std::map<std::int32_t, canopen::Pdo> byCobId = mappedTpdos(sheet, node);
    check(client::Inbox::instance().listen(true, false), "register callbacks");
    for (const auto &[cob, pdo] : byCobId) {
        PdoRecord r{};
        r.cobId = cob;
        check(CAN_RegisterPDO(r), "register PDO " + hex(static_cast<unsigned>(cob), 3));
    }
    struct Seen {
        std::uint64_t count = 0;
        ordered_json last;
    };
    // Sorted by COB-ID, so the JSON lists the PDOs in that order and not in the order they
    // arrived.
    std::map<std::int32_t, Seen> seen;
    const auto start = Clock::now();
    const auto until =
        seconds > 0 ? start + std::chrono::milliseconds(static_cast<long>(seconds * 1000)) : Clock::time_point::max();
    bool lost = false;
    // Empties the queue, taking PDOs until the library no longer returns VELK_OK. One wait may
    // cover several PDOs, so taking a single one would let the rest pile up.
    auto fetch = [&] {
        PdoRecord r{};
        while (CAN_GetPDO(&r) == VELK_OK) {
            const auto pdo = byCobId.find(r.cobId);
            if (pdo == byCobId.end()) continue;
            std::vector<canopen::DecodedEntry> entries;
            std::string error;
            const std::string name = client::pdoName(pdo->second);
            std::string line = hex(static_cast<unsigned>(r.cobId), 3) + " " + name + ":";
            // A view into r, valid until the next CAN_GetPDO writes over it; what is kept has to
            // be built from it in this turn.
            const std::span<const std::uint8_t> data(r.data, static_cast<std::size_t>(r.length));
            if (!canopen::decodePdo(*pdo->second.mapping, data, &sheet, &entries, &error)) {
                // Data that does not fit the mapping gives the error in place of the values, and
                // the PDO still counts.
                line += " " + error;
            } else {
                for (const auto &e : entries)
                    line += " " + (e.name.empty() ? entryText(e.entry.index, e.entry.subIndex) : e.name) + "=" + e.text;
            }
            auto &s = seen[r.cobId];
            ++s.count;
            // Built anew for each PDO, so the count has to be put in again afterwards. JSON shows
            // just the latest data of each COB-ID.
            s.last = client::pdoRecord(r.cobId, data);
            client::putDecoded(&s.last, node, pdo->second, &sheet, data);
            s.last["count"] = s.count;
            if (!printsJson()) std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    };
    while (!interrupted() && Clock::now() < until) {
        waitForInbox(until);
        // Asked before fetching, so the PDOs that were waiting when the link went are still taken
        // out and shown before the loop ends.
        lost = linkLost();
        fetch();
        if (lost) break;
    }
    // Takes in what arrived between the last fetch and the end of the loop.
    fetch();
    if (printsJson()) {
        ordered_json all = ordered_json::array();
        for (const auto &[cob, s] : seen) all.push_back(s.last);
        std::printf("%s\n", jsonText({{"node", node},
                                      {"seconds", std::chrono::duration<double>(Clock::now() - start).count()},
                                      {"pdos", all}},
                                     {{"seconds", 3}})
                                .c_str());
    }
    // After the record, so what was received up to the loss is not withheld.
    if (lost) throw linkLostFailure();
}

// Sends SYNC at the period given until the time is up or the user interrupts, then prints how
// regular the sending was. With 0 seconds the end is the largest time point.
void sync(int periodMs, double seconds) {
    Connection link;
    const auto period = std::chrono::milliseconds(periodMs);
    const auto until = seconds > 0 ? Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000))
                                   : Clock::time_point::max();
    std::vector<Clock::time_point> sent;
    Clock::time_point start;
    ApiResult failure = VELK_OK;
    PdoRecord syncFrame{};
    syncFrame.cobId = 0x80;  // no data
    runSyncSchedule(
        period, until, [] { return interrupted(); },
        [&] {
            // Kept in a variable outside the lambda, since the schedule is told only whether the
            // send failed and the code is needed at the end.
            failure = CAN_TransmitPDO(syncFrame);
            return failure != VELK_OK;
        },
        &sent, &start);
    // The last time noted belongs to the send that failed; with it the figures would count a SYNC
    // that did not go out. Five times with the fifth failing leave four.
    if (failure != VELK_OK && !sent.empty()) sent.pop_back();
    const SyncFigures f = syncFigures(sent, start, period);
    if (printsJson())
        std::printf("%s\n", jsonText({{"period", periodMs},
                                      {"sent", f.sent},
                                      {"meanPeriod", f.meanPeriodMs},
                                      {"jitter", f.jitterMs},
                                      {"maxDeviation", f.maxDeviationMs}},
                                     {{"meanPeriod", 3}, {"jitter", 3}, {"maxDeviation", 3}})
                                .c_str());
    else
        std::printf(
            "%zu SYNCs at %d ms: mean period %.3f ms, jitter %.3f ms (standard deviation), "
            "max deviation %.3f ms\n",
            f.sent, periodMs, f.meanPeriodMs, f.jitterMs, f.maxDeviationMs);
    // Checked after the figures are printed, so the SYNCs sent before a failure are still
    // reported.
    check(failure, "send SYNC");
}

}  // namespace velk::tool
