// SPDX-License-Identifier: MIT
#include "bridge.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <set>

#include "canopen/pdo_mapping.h"
#include "client/address.h"
#include "client/inbox.h"
#include "client/mappings.h"
#include "client/words.h"
#include "log.h"
#include "network.h"
#include "publishing.h"
#include "velkcanopen.h"

namespace velk::gateway {

namespace {

using std::chrono::milliseconds;

// Waits after a failed connection: 0.5 s, doubled each time up to 10 s.
struct Backoff {
    milliseconds next{500};
    milliseconds take() {
        const milliseconds now = next;
        next = std::min(next * 2, milliseconds(10000));
        return now;
    }
    void reset() { next = milliseconds(500); }
};

// Where the PDO callback hands what it fetches: set before the first
// connection.
struct PdoOutboxes {
    Outbox *outbox = nullptr;
    Outbox *stream = nullptr;  // the HTTP API's, when it is served
    Metrics *metrics = nullptr;
    NetworkMaster *master = nullptr;
    std::bitset<0x800> published;  // of the master's frames, those published as PDOs too
};
PdoOutboxes outboxes;

client::Inbox &inbox() { return client::Inbox::instance(); }

// On the library's receive thread: the ring is drained into the outboxes
// there, so that nothing waits for the bridge thread.
void fetchPdos(bool overflow) {
    PdoRecord r{};
    const auto received = Clock::now();
    const auto wall = wallMicrosNow();
    while (CAN_GetPDO(&r) == VELK_OK) {
        PdoFrame f;
        f.cobId = r.cobId;
        f.length = static_cast<std::uint8_t>(std::clamp(r.length, 0, 8));
        std::copy_n(r.data, f.length, f.data);
        f.received = received;
        f.wallMicros = wall;
        outboxes.metrics->frameReceived(f.cobId);
        if (outboxes.master && outboxes.master->offer(r) && !outboxes.published.test(static_cast<std::size_t>(r.cobId)))
            continue;
        if (outboxes.outbox) outboxes.outbox->putPdo(f);
        if (outboxes.stream) outboxes.stream->putPdo(f);
    }
    // The ring overwrote at least one frame; how many the library does not
    // say.
    if (overflow) {
        if (outboxes.outbox) outboxes.outbox->countLost(1);
        outboxes.metrics->ringOverflowed();
    }
}

// Waits `wait`, or until stop or wake().
template <class Done>
void waitFor(Clock::duration wait, Done done) {
    const auto until = Clock::now() + wait;
    while (!done() && Clock::now() < until) inbox().waitForArrival(until);
}

bool registerPdo(std::int32_t cob) {
    PdoRecord p{};
    p.cobId = cob;
    if (CAN_RegisterPDO(p) == VELK_OK) return true;
    log("cannot register PDO " + cobIdText(cob) + " with the bridge");
    return false;
}

}  // namespace

Bridge::Bridge(const Settings &settings, const std::map<int, canopen::DataSheet> &sheets, BridgeState &state,
               Publisher &publisher, Metrics &metrics, const std::atomic<bool> &stop)
    : s_(settings), sheets_(sheets), state_(state), publisher_(publisher), metrics_(metrics), stop_(stop) {}

void Bridge::deliverPdosTo(Outbox *outbox, Outbox *stream, Metrics *metrics, NetworkMaster *master,
                           const std::vector<std::int32_t> &pdos) {
    outboxes.outbox = outbox;
    outboxes.stream = stream;
    outboxes.metrics = metrics;
    outboxes.master = master;
    for (const auto cob : pdos)
        if (cob >= 0 && cob < 0x800) outboxes.published.set(static_cast<std::size_t>(cob));
    inbox().sendPdosTo(fetchPdos);
}

void Bridge::wake() { inbox().wake(); }

void Bridge::releaseCallbacks() { inbox().listen(false, false); }

void Bridge::publishLink(std::int32_t state) {
    state_.setLink(state);
    publisher_.publishLink(state);
}

void Bridge::publishNodeState(int node, std::uint8_t presence, std::uint8_t state) {
    if (state_.setNode(node, presence, state)) publisher_.publishNodeState(node, presence, state);
}

void Bridge::publishNodeStatesUnknown() {
    for (const auto &[node, ps] : state_.nodes()) publishNodeState(node, ps.first, VELK_STATE_UNKNOWN);
}

bool Bridge::readFirmware() {
    std::uint8_t b0 = 0, b1 = 0;
    if (CAN_GetFirmwareVersion(&b0, &b1) != VELK_OK) return false;
    state_.setFirmware(std::to_string(b0) + "." + std::to_string(b1));
    return true;
}

// The TPDOs of every node with a data sheet, as the node holds them now.
bool Bridge::readMappings() {
    BridgeState::Mappings found;
    bool complete = true;
    for (const auto &[node, sheet] : sheets_) {
        // "api_mutex" is shared with every program of the user: a read that
        // waited it out is tried again, and failing still, later.
        const canopen::EntryReader read = client::sdoReader(
            node, [&complete](ApiResult, std::uint16_t, std::uint8_t) { complete = false; }, 3);
        std::vector<std::string> problems;
        auto tpdos = client::mappedTpdos(read, sheet, &problems);
        for (const auto &problem : problems) log("node " + std::to_string(node) + ": " + problem);
        if (tpdos.empty()) log("node " + std::to_string(node) + " has no valid mapped TPDO (or did not answer)");
        for (auto &[cob, pdo] : tpdos) found[cob] = MappedTpdo{node, std::move(pdo), &sheet};
    }
    if (!complete) log("some PDO parameters could not be read; they are read again at the next poll");
    state_.setMappings(std::move(found));
    return complete;
}

void Bridge::retryMappings() {
    std::lock_guard<std::mutex> api(apiLock_);
    std::set<std::int32_t> registered(s_.pdos.begin(), s_.pdos.end());
    state_.withMappings([&](const BridgeState::Mappings &mapped) {
        for (const auto &[cob, m] : mapped) registered.insert(cob);
    });
    mappingsComplete_ = readMappings();
    state_.withMappings([&](const BridgeState::Mappings &mapped) {
        for (const auto &[cob, m] : mapped)
            if (!registered.count(cob)) registerPdo(cob);
    });
}

bool Bridge::connect() {
    const auto address = client::bridgeAddress(s_.bridge);
    if (!address) {
        log("cannot resolve the bridge address '" + s_.bridge + "'");
        return false;
    }
    std::lock_guard<std::mutex> api(apiLock_);
    CAN_SetTCPTimeout(s_.tcpTimeoutMs);
    // The receive thread then wakes about once per publishing pass rather
    // than once per frame.
    CAN_SetReceiveGathering(static_cast<std::int32_t>(receiveGatherTime.count()));
    const ApiResult r = CAN_Connect(*address);
    if (r != VELK_OK) return false;
    // Taken only with a link open; they stay set across reconnects.
    if (inbox().listen(true, true) != VELK_OK) {
        CAN_Disconnect();
        return false;
    }
    state_.setFirmware({});
    readFirmware();
    mappingsComplete_ = readMappings();
    std::set<std::int32_t> cobIds(s_.pdos.begin(), s_.pdos.end());
    state_.withMappings([&](const BridgeState::Mappings &mapped) {
        for (const auto &[cob, m] : mapped) cobIds.insert(cob);
    });
    if (master_)
        for (const auto cob : master_->cobIds()) cobIds.insert(cob);
    for (const auto cob : cobIds) {
        if (!registerPdo(cob)) {
            CAN_Disconnect();
            return false;
        }
    }
    return true;
}

void Bridge::pollNodes() {
    std::uint8_t presence[128] = {};
    std::unique_lock<std::mutex> api(apiLock_);
    if (CAN_EnumerateNodes(presence) != VELK_OK) return;
    BridgeState::Nodes seen;
    for (int node = 1; node < 128; ++node) {
        std::uint8_t state = VELK_STATE_UNKNOWN;
        if (presence[node] == VELK_NODE_ABSENT) {
            if (state_.knowsNode(node)) seen[node] = {VELK_NODE_ABSENT, VELK_STATE_UNKNOWN};
            continue;
        }
        if (CAN_GetNodeState(node, &state) != VELK_OK) return;
        seen[node] = {presence[node], state};
    }
    api.unlock();
    for (const auto &[node, ps] : seen) publishNodeState(node, ps.first, ps.second);
}

void Bridge::handleEvents() {
    const std::vector<client::BusEvent> events = inbox().takeEvents();
    for (const auto &e : events) {
        publisher_.publishEvent(e.kind, e.code, e.emergency, e.node);
        if (master_) master_->event(e);
        if (e.kind != NodeEvent) continue;
        std::uint8_t state = VELK_STATE_UNKNOWN;
        std::uint8_t presence = VELK_NODE_PRESENT;
        std::lock_guard<std::mutex> api(apiLock_);
        if (CAN_GetNodeState(e.node, &state) == VELK_OK && CAN_FindNode(e.node, &presence) == VELK_OK)
            publishNodeState(e.node, presence, state);
    }
}

void Bridge::loop() {
    Backoff backoff;
    bool everConnected = false;
    while (!stop_) {
        if (!connect()) {
            if (everConnected && state_.link() != VELK_LINK_LOST) publishLink(VELK_LINK_LOST);
            const auto wait = backoff.take();
            log("cannot connect to the bridge " + s_.bridge + "; trying again in " + std::to_string(wait.count()) +
                " ms");
            waitFor(wait, [&] { return stop_.load(); });
            continue;
        }
        everConnected = true;
        backoff.reset();
        log("connected to the bridge " + s_.bridge);
        state_.forgetNodes();
        publisher_.publishStatus();
        publishLink(VELK_LINK_OPEN);
        pollNodes();
        if (master_) master_->linkOpened();
        auto nextPoll = Clock::now() + milliseconds(s_.pollMs);
        while (!stop_) {
            auto wait = milliseconds(200);
            if (master_)
                wait = std::clamp(std::chrono::ceil<milliseconds>(master_->nextDue() - Clock::now()), milliseconds(0),
                                  wait);
            waitFor(wait, [&] { return stop_ || inbox().hasEvents() || (master_ && master_->hasFrames()); });
            handleEvents();
            if (master_) master_->step();
            std::int32_t state = VELK_LINK_CLOSED;
            CAN_GetLinkState(&state);
            if (state != state_.link()) publishLink(state);
            if (state == VELK_LINK_LOST || state == VELK_LINK_CLOSED) break;
            if (Clock::now() >= nextPoll) {
                pollNodes();
                if (!mappingsComplete_) {
                    retryMappings();
                    publisher_.publishDiscovery();
                }
                if (state_.firmware().empty()) {
                    bool read = false;
                    {
                        std::lock_guard<std::mutex> api(apiLock_);
                        read = readFirmware();
                    }
                    if (read) publisher_.publishStatus();
                }
                nextPoll = Clock::now() + milliseconds(s_.pollMs);
            }
        }
        {
            std::lock_guard<std::mutex> api(apiLock_);
            CAN_Disconnect();
        }
        if (master_) master_->linkClosed();
        publishNodeStatesUnknown();
        if (!stop_) log("lost the bridge " + s_.bridge + "; reconnecting");
    }
}

// Before the command is sent: the boot-up after a reset may come before
// the command's answer.
void Bridge::noteReset(std::string_view body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("node") || !j["node"].is_number_integer() || !j.contains("command") ||
        !j["command"].is_string())
        return;
    const client::NmtCommand *chosen = client::nmtCommandNamed(j["command"].get<std::string>());
    const auto node = j["node"].get<long long>();
    if (chosen && node >= 0 && node <= 127) master_->commanded(static_cast<int>(node), chosen->code);
}

CommandReply Bridge::command(std::string_view verb, std::string_view body) {
    const std::int32_t link = state_.link();
    if (link != VELK_LINK_OPEN && link != VELK_LINK_SILENT) {
        CommandReply closed{
            client::failureRecord("the link to the bridge " + s_.bridge + " is not open", client::linkClosedCode)};
        metrics_.commandAnswered(verb, closed.body);
        return closed;
    }
    if (master_ && verb == "nmt") noteReset(body);
    std::unique_lock<std::mutex> api(apiLock_);
    // Timed from the lock on: what the bridge and the node take, not the
    // wait for the commands before.
    const auto sent = Clock::now();
    CommandReply reply = handleCommand(verb, body, s_.commands, sheets_, s_.tcpTimeoutMs);
    const auto took = Clock::now() - sent;
    api.unlock();
    metrics_.commandAnswered(verb, reply.body);
    // A transfer answered, done or aborted; one refused before it was sent,
    // or not answered at all, took no round trip.
    const std::string result = Metrics::resultLabel(reply.body);
    if (verb.starts_with("sdo/") && (result == "ok" || result == "sdo_aborted" || result == "sdo_bridge_failure"))
        metrics_.sdoRoundTrip(verb, took);
    return reply;
}

}  // namespace velk::gateway
