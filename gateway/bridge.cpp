// SPDX-License-Identifier: MIT
#include "bridge.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>

#include "canopen/pdo_mapping.h"
#include "log.h"
#include "velkcanopen.h"

namespace velk::gateway {

namespace {

using std::chrono::milliseconds;

// The library's integer form of an address: the first octet in the lowest
// byte. Resolved again at every connection, so that a name that moves is
// followed.
bool resolveBridge(const std::string &host, std::uint32_t *address) {
    in_addr found{};
    if (inet_pton(AF_INET, host.c_str(), &found) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
        found = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    const auto *o = reinterpret_cast<const std::uint8_t *>(&found.s_addr);
    *address = o[0] | o[1] << 8 | o[2] << 16 | static_cast<std::uint32_t>(o[3]) << 24;
    return true;
}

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

// What the callbacks on the library's receive thread hand over. The
// outboxes are set before the first connection; the events are guarded by
// lock, which `arrived` signals with (and the bridge thread's waits use).
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    struct Event {
        std::int32_t kind, code;
        EmergencyInfo emergency;
        std::uint8_t node;
    };
    std::deque<Event> events;
    Outbox *outbox = nullptr;
    Outbox *stream = nullptr;  // the HTTP API's, when it is served
};
Inbox inbox;

void VELK_CALL onPdo(std::int32_t, std::int32_t overflow) {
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
        inbox.outbox->putPdo(f);
        if (inbox.stream) inbox.stream->putPdo(f);
    }
    // The ring overwrote at least one frame; how many the library does not
    // say.
    if (overflow != 0) inbox.outbox->countLost(1);
}

void VELK_CALL onEvent(std::int32_t kind, std::int32_t code, EmergencyInfo emergency, std::uint8_t node) {
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        inbox.events.push_back({kind, code, emergency, node});
    }
    inbox.arrived.notify_one();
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
               Publisher &publisher, const std::atomic<bool> &stop)
    : s_(settings), sheets_(sheets), state_(state), publisher_(publisher), stop_(stop) {}

void Bridge::deliverPdosTo(Outbox *outbox, Outbox *stream) {
    inbox.outbox = outbox;
    inbox.stream = stream;
}

void Bridge::wake() { inbox.arrived.notify_all(); }

void Bridge::releaseCallbacks() { CAN_RegisterEvents(nullptr, nullptr); }

void Bridge::publishLink(std::int32_t state) {
    state_.setLink(state);
    publisher_.publishLink(state);
}

void Bridge::publishNodeState(int node, std::uint8_t presence, std::uint8_t state) {
    if (state_.setNode(node, presence, state)) publisher_.publishNodeState(node, presence, state);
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
        const canopen::EntryReader read = [node = node, &complete](
                                              std::uint16_t index,
                                              std::uint8_t sub) -> std::optional<std::vector<std::uint8_t>> {
            std::uint8_t bytes[8] = {};
            SdoResult r{};
            // "api_mutex" is shared with every program of the user: a read
            // that waited it out is tried again, and failing still, later.
            ApiResult result = VELK_FAILED;
            for (int attempt = 0; attempt < 3 && result != VELK_OK; ++attempt)
                result = CAN_SDORead(node, index, sub, bytes, sizeof bytes, &r);
            if (result != VELK_OK) complete = false;
            if (result != VELK_OK || r.status != VELK_SDO_SUCCESS) return std::nullopt;
            return std::vector<std::uint8_t>(bytes, bytes + r.size);
        };
        for (int number = 1; number <= canopen::maxPdoNumber; ++number) {
            if (!sheet.findObject(canopen::communicationIndex(canopen::PdoDirection::transmit, number))) continue;
            std::string problem;
            auto pdo = canopen::readPdo(canopen::PdoDirection::transmit, number, read, &problem);
            if (!problem.empty()) log("node " + std::to_string(node) + ": " + problem);
            if (!pdo || !canopen::cobIdValid(pdo->communication.cobId) || !pdo->mapping) continue;
            const auto cob = static_cast<std::int32_t>(canopen::canIdOf(pdo->communication.cobId));
            found[cob] = MappedTpdo{node, std::move(*pdo), &sheet};
        }
        if (std::none_of(found.begin(), found.end(), [node = node](const auto &f) { return f.second.node == node; }))
            log("node " + std::to_string(node) + " has no valid mapped TPDO (or did not answer)");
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
    std::uint32_t address = 0;
    if (!resolveBridge(s_.bridge, &address)) {
        log("cannot resolve the bridge address '" + s_.bridge + "'");
        return false;
    }
    std::lock_guard<std::mutex> api(apiLock_);
    CAN_SetTCPTimeout(s_.tcpTimeoutMs);
    const ApiResult r = CAN_Connect(address);
    if (r != VELK_OK) return false;
    // Taken only with a link open; they stay set across reconnects.
    if (CAN_RegisterEvents(onPdo, onEvent) != VELK_OK) {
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
    std::deque<Inbox::Event> events;
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        events.swap(inbox.events);
    }
    for (const auto &e : events) {
        publisher_.publishEvent(e.kind, e.code, e.emergency, e.node);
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
            std::unique_lock<std::mutex> hold(inbox.lock);
            inbox.arrived.wait_for(hold, wait, [&] { return stop_.load(); });
            continue;
        }
        everConnected = true;
        backoff.reset();
        log("connected to the bridge " + s_.bridge);
        state_.forgetNodes();
        publisher_.publishStatus();
        publishLink(VELK_LINK_OPEN);
        pollNodes();
        auto nextPoll = Clock::now() + milliseconds(s_.pollMs);
        while (!stop_) {
            {
                std::unique_lock<std::mutex> hold(inbox.lock);
                inbox.arrived.wait_for(hold, milliseconds(200), [&] { return stop_ || !inbox.events.empty(); });
            }
            handleEvents();
            std::int32_t state = VELK_LINK_CLOSED;
            CAN_GetLinkState(&state);
            if (state != state_.link()) publishLink(state);
            if (state == VELK_LINK_LOST || state == VELK_LINK_CLOSED) break;
            if (Clock::now() >= nextPoll) {
                pollNodes();
                if (!mappingsComplete_) retryMappings();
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
        std::lock_guard<std::mutex> api(apiLock_);
        CAN_Disconnect();
        if (!stop_) log("lost the bridge " + s_.bridge + "; reconnecting");
    }
}

CommandReply Bridge::command(std::string_view verb, std::string_view body) {
    const std::int32_t link = state_.link();
    if (link != VELK_LINK_OPEN && link != VELK_LINK_SILENT)
        return {{{"ok", false}, {"error", "the link to the bridge " + s_.bridge + " is not open"}}};
    std::lock_guard<std::mutex> api(apiLock_);
    return handleCommand(verb, body, s_.commands, sheets_);
}

}  // namespace velk::gateway
