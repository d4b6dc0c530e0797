#include "gateway.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "canopen/pdo_mapping.h"
#include "http.h"
#include "outbox.h"
#include "payloads.h"
#include "velkcanopen.h"

namespace velk::gateway {

namespace {

using std::chrono::milliseconds;

void log(const std::string &line) { std::fprintf(stderr, "velkgate: %s\n", line.c_str()); }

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
// library has one set of callbacks per process, hence one inbox.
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

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::int32_t, double> everyCobIdAt(double rate) {
    std::map<std::int32_t, double> rates;
    for (std::int32_t cob = 0; cob <= 0x7FF; ++cob) rates[cob] = rate;
    return rates;
}

class Gateway {
public:
    Gateway(const Settings &settings, const std::atomic<bool> &stop)
        : s_(settings),
          stop_(stop),
          outbox_(settings.rates),
          stream_(everyCobIdAt(streamRate)),
          prefix_("velk/" + settings.rig + "/") {}

    int run();

private:
    // ---- MQTT (callbacks on libmosquitto's network thread) ----
    static void onConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *);
    static void onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
    static void onPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *, const mosquitto_property *);
    bool startMqtt();
    void publishNow(const Message &m, int *mid = nullptr);

    // ---- the bridge (its own thread) ----
    void bridgeLoop();
    bool connectBridge();
    // False when a read failed for want of an answer (not an abort): what
    // it could not read is read again at the next poll.
    bool readMappings();
    void retryMappings();
    bool readFirmware();
    bool firmwareMissing() {
        std::lock_guard<std::mutex> hold(bridgeStateLock_);
        return firmware_.empty();
    }
    void handleEvents();
    void pollNodes();
    void publishLink(std::int32_t state);
    void publishNodeState(int node, std::uint8_t presence, std::uint8_t state);
    void putRetained(const std::string &topic, const ordered_json &payload);
    ordered_json statusPayload() const;

    // ---- publishing (the run thread) ----
    void publishLoop();
    void republishRetained();

    // ---- commands (their own thread) ----
    struct Request {
        std::string verb, body, responseTopic;
        std::vector<std::uint8_t> correlation;
    };
    void commandLoop();
    CommandReply runCommand(std::string_view verb, std::string_view body);

    // ---- HTTP (cpp-httplib's threads) ----
    bool startHttp();
    ordered_json linkView() const;
    ordered_json nodesView();
    ordered_json sheetsView() const;
    void toStream(const char *event, const ordered_json &data);
    void streamLoop();
    std::unique_ptr<HttpApi> http_;

    const Settings &s_;
    const std::atomic<bool> &stop_;
    Outbox outbox_;
    // What the HTTP API streams: every PDO at most streamRate times a
    // second, the newest winning, which a browser can still draw.
    static constexpr double streamRate = 20;
    Outbox stream_;
    const std::string prefix_;
    std::map<int, canopen::DataSheet> sheets_;

    mosquitto *mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> republish_{false};
    std::mutex publishedLock_;
    std::condition_variable publishedChanged_;
    std::set<int> unacknowledged_;

    // The latest retained payload of every retained topic, published again
    // whenever the broker connection returns. Guarded by retainedLock_.
    std::mutex retainedLock_;
    std::map<std::string, std::string> retained_;

    // Bridge state, owned by the bridge thread; firmware_ and linkState_
    // are read by others for the status and commands.
    std::mutex bridgeStateLock_;
    std::string firmware_;
    std::atomic<std::int32_t> linkState_{VELK_LINK_CLOSED};
    std::map<std::int32_t, MappedTpdo> mapped_;  // by COB-ID
    bool mappingsComplete_ = true;               // on the bridge thread, with apiLock_
    std::mutex mappedLock_;
    // id -> presence, state; written by the bridge thread, read by HTTP's.
    std::mutex nodesLock_;
    std::map<int, std::pair<std::uint8_t, std::uint8_t>> nodes_;

    // Commands run one at a time, and never while the bridge thread is
    // connecting or registering (those calls run outside "api_mutex").
    std::mutex apiLock_;
    std::mutex requestsLock_;
    std::condition_variable requestsChanged_;
    std::deque<Request> requests_;
    static constexpr std::size_t maxRequests = 64;
};

// ---------------------------------------------------------------- MQTT

void Gateway::onConnect(mosquitto *mosq, void *self, int rc, int, const mosquitto_property *) {
    auto *g = static_cast<Gateway *>(self);
    if (rc != 0) {
        log(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
        return;
    }
    log("connected to the broker " + g->s_.brokerHost + ":" + std::to_string(g->s_.brokerPort));
    if (g->s_.commands != CommandPermission::off)
        mosquitto_subscribe_v5(mosq, nullptr, (g->prefix_ + "cmd/#").c_str(), 1, 0, nullptr);
    g->connected_ = true;
    g->republish_ = true;
    g->outbox_.wake();
}

void Gateway::onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    auto *g = static_cast<Gateway *>(self);
    g->connected_ = false;
    if (rc != 0) log(std::string("lost the broker: ") + mosquitto_strerror(rc) + "; reconnecting");
    g->publishedChanged_.notify_all();
}

void Gateway::onPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    auto *g = static_cast<Gateway *>(self);
    {
        std::lock_guard<std::mutex> hold(g->publishedLock_);
        g->unacknowledged_.erase(mid);
    }
    g->publishedChanged_.notify_all();
}

void Gateway::onMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props) {
    auto *g = static_cast<Gateway *>(self);
    const std::string topic = message->topic;
    const std::string commandPrefix = g->prefix_ + "cmd/";
    if (topic.compare(0, commandPrefix.size(), commandPrefix) != 0) return;
    Request r;
    r.verb = topic.substr(commandPrefix.size());
    r.body.assign(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        r.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void *correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
        const auto *bytes = static_cast<const std::uint8_t *>(correlation);
        r.correlation.assign(bytes, bytes + length);
        std::free(correlation);
    }
    {
        std::lock_guard<std::mutex> hold(g->requestsLock_);
        if (g->requests_.size() < maxRequests) {
            g->requests_.push_back(std::move(r));
            g->requestsChanged_.notify_one();
            return;
        }
    }
    log("command " + r.verb + " refused: " + std::to_string(maxRequests) + " commands are waiting");
    if (!r.responseTopic.empty()) {
        mosquitto_property *reply = nullptr;
        if (!r.correlation.empty())
            mosquitto_property_add_binary(&reply, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                          static_cast<std::uint16_t>(r.correlation.size()));
        const std::string body = ordered_json{{"ok", false}, {"error", "too many commands are waiting"}}.dump();
        mosquitto_publish_v5(g->mosq_, nullptr, r.responseTopic.c_str(), static_cast<int>(body.size()), body.data(), 1,
                             false, reply);
        mosquitto_property_free_all(&reply);
    }
}

bool Gateway::startMqtt() {
    mosq_ = mosquitto_new(s_.clientId.c_str(), true, this);
    if (!mosq_) {
        log("cannot make the MQTT client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, onPublish);
    mosquitto_message_v5_callback_set(mosq_, onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 10, true);
    const std::string will = ordered_json{{"state", "offline"}}.dump();
    if (mosquitto_will_set_v5(mosq_, (prefix_ + "status").c_str(), static_cast<int>(will.size()), will.data(), 1, true,
                              nullptr) != MOSQ_ERR_SUCCESS) {
        log("cannot set the last will");
        return false;
    }
    if (!s_.user.empty() &&
        mosquitto_username_pw_set(mosq_, s_.user.c_str(), s_.password.empty() ? nullptr : s_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        log("cannot set the broker user");
        return false;
    }
    if (!s_.cafile.empty()) {
        const int rc = mosquitto_tls_set(mosq_, s_.cafile.c_str(), nullptr, s_.cert.empty() ? nullptr : s_.cert.c_str(),
                                         s_.key.empty() ? nullptr : s_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            log("cannot use the TLS files (--cafile " + s_.cafile + (s_.cert.empty() ? "" : ", --cert " + s_.cert) +
                "): " + mosquitto_strerror(rc));
            return false;
        }
    }
    const int rc = mosquitto_connect_async(mosq_, s_.brokerHost.c_str(), s_.brokerPort, 30);
    if (rc != MOSQ_ERR_SUCCESS)
        log("cannot reach the broker " + s_.brokerHost + ":" + std::to_string(s_.brokerPort) + " yet (" +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) + "); retrying");
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        log("cannot start the MQTT network thread");
        return false;
    }
    return true;
}

void Gateway::publishNow(const Message &m, int *mid) {
    int id = 0;
    const int rc = mosquitto_publish_v5(mosq_, &id, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                        m.payload.data(), m.qos, m.retain, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && mid) {
        std::lock_guard<std::mutex> hold(publishedLock_);
        unacknowledged_.insert(id);
        *mid = id;
    }
}

// ---------------------------------------------------------------- bridge

ordered_json Gateway::statusPayload() const {
    std::int32_t major = 0, minor = 0, patch = 0;
    CAN_GetLibraryVersion(&major, &minor, &patch);
    ordered_json j;
    j["state"] = "online";
    j["library"] = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    {
        std::lock_guard<std::mutex> hold(const_cast<std::mutex &>(bridgeStateLock_));
        if (!firmware_.empty()) j["firmware"] = firmware_;
    }
    j["bridge"] = s_.bridge;
    j["rig"] = s_.rig;
    j["commands"] = s_.commands == CommandPermission::off        ? "off"
                    : s_.commands == CommandPermission::readOnly ? "read-only"
                                                                 : "read-write";
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

void Gateway::putRetained(const std::string &topic, const ordered_json &payload) {
    Message m{prefix_ + topic, payload.dump(), 1, true, false};
    {
        std::lock_guard<std::mutex> hold(retainedLock_);
        retained_[m.topic] = m.payload;
    }
    outbox_.put(std::move(m));
}

void Gateway::publishLink(std::int32_t state) {
    linkState_ = state;
    const ordered_json link{{"state", linkStateName(state)}, {"bridge", s_.bridge}, {"time", isoTime(wallMicrosNow())}};
    putRetained("link", link);
    toStream("link", link);
}

void Gateway::publishNodeState(int node, std::uint8_t presence, std::uint8_t state) {
    {
        std::lock_guard<std::mutex> hold(nodesLock_);
        const auto known = nodes_.find(node);
        if (known != nodes_.end() && known->second == std::make_pair(presence, state)) return;
        nodes_[node] = {presence, state};
    }
    const ordered_json payload{{"node", node},
                               {"state", nodeStateName(state)},
                               {"presence", presenceName(presence)},
                               {"time", isoTime(wallMicrosNow())}};
    putRetained("node/" + std::to_string(node) + "/state", payload);
    toStream("node", payload);
}

// The TPDOs of every node with a data sheet, as the node holds them now.
// With apiLock_ held. False when the bridge did not answer in time; the
// status then goes without the firmware until a later poll gets it.
bool Gateway::readFirmware() {
    std::uint8_t b0 = 0, b1 = 0;
    if (CAN_GetFirmwareVersion(&b0, &b1) != VELK_OK) return false;
    std::lock_guard<std::mutex> hold(bridgeStateLock_);
    firmware_ = std::to_string(b0) + "." + std::to_string(b1);
    return true;
}

bool Gateway::readMappings() {
    std::map<std::int32_t, MappedTpdo> found;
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
    std::lock_guard<std::mutex> hold(mappedLock_);
    mapped_ = std::move(found);
    return complete;
}

void Gateway::retryMappings() {
    std::lock_guard<std::mutex> api(apiLock_);
    std::set<std::int32_t> registered(s_.pdos.begin(), s_.pdos.end());
    {
        std::lock_guard<std::mutex> hold(mappedLock_);
        for (const auto &[cob, m] : mapped_) registered.insert(cob);
    }
    mappingsComplete_ = readMappings();
    std::lock_guard<std::mutex> hold(mappedLock_);
    for (const auto &[cob, m] : mapped_) {
        if (registered.count(cob)) continue;
        PdoRecord p{};
        p.cobId = cob;
        if (CAN_RegisterPDO(p) != VELK_OK) log("cannot register PDO " + cobIdText(cob) + " with the bridge");
    }
}

bool Gateway::connectBridge() {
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
    {
        std::lock_guard<std::mutex> hold(bridgeStateLock_);
        firmware_.clear();
    }
    readFirmware();
    mappingsComplete_ = readMappings();
    std::set<std::int32_t> cobIds(s_.pdos.begin(), s_.pdos.end());
    {
        std::lock_guard<std::mutex> hold(mappedLock_);
        for (const auto &[cob, m] : mapped_) cobIds.insert(cob);
    }
    for (const auto cob : cobIds) {
        PdoRecord p{};
        p.cobId = cob;
        if (CAN_RegisterPDO(p) != VELK_OK) {
            log("cannot register PDO " + cobIdText(cob) + " with the bridge");
            CAN_Disconnect();
            return false;
        }
    }
    return true;
}

void Gateway::pollNodes() {
    std::uint8_t presence[128] = {};
    std::unique_lock<std::mutex> api(apiLock_);
    if (CAN_EnumerateNodes(presence) != VELK_OK) return;
    std::map<int, std::pair<std::uint8_t, std::uint8_t>> seen;
    for (int node = 1; node < 128; ++node) {
        std::uint8_t state = VELK_STATE_UNKNOWN;
        if (presence[node] == VELK_NODE_ABSENT) {
            std::lock_guard<std::mutex> hold(nodesLock_);
            if (nodes_.count(node)) seen[node] = {VELK_NODE_ABSENT, VELK_STATE_UNKNOWN};
            continue;
        }
        if (CAN_GetNodeState(node, &state) != VELK_OK) return;
        seen[node] = {presence[node], state};
    }
    api.unlock();
    for (const auto &[node, ps] : seen) publishNodeState(node, ps.first, ps.second);
}

void Gateway::handleEvents() {
    std::deque<Inbox::Event> events;
    {
        std::lock_guard<std::mutex> hold(inbox.lock);
        events.swap(inbox.events);
    }
    for (const auto &e : events) {
        Message event{prefix_ + "event", eventPayload(e.kind, e.code, e.node).dump(), 1, false, true};
        outbox_.put(std::move(event));
        if (e.kind == EmergencyEvent) {
            const ordered_json emergency = emergencyPayload(e.node, e.emergency.errorCode, e.emergency.errorRegister,
                                                            e.emergency.manufacturerData);
            outbox_.put({prefix_ + "emcy/" + std::to_string(e.node), emergency.dump(), 1, false, false});
            toStream("emcy", emergency);
        } else if (e.kind == NodeEvent) {
            std::uint8_t state = VELK_STATE_UNKNOWN;
            std::uint8_t presence = VELK_NODE_PRESENT;
            std::lock_guard<std::mutex> api(apiLock_);
            if (CAN_GetNodeState(e.node, &state) == VELK_OK && CAN_FindNode(e.node, &presence) == VELK_OK)
                publishNodeState(e.node, presence, state);
        }
    }
}

void Gateway::bridgeLoop() {
    Backoff backoff;
    bool everConnected = false;
    while (!stop_) {
        if (!connectBridge()) {
            if (everConnected && linkState_ != VELK_LINK_LOST) publishLink(VELK_LINK_LOST);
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
        {
            std::lock_guard<std::mutex> hold(nodesLock_);
            nodes_.clear();
        }
        putRetained("status", statusPayload());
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
            if (state != linkState_) publishLink(state);
            if (state == VELK_LINK_LOST || state == VELK_LINK_CLOSED) break;
            if (Clock::now() >= nextPoll) {
                pollNodes();
                if (!mappingsComplete_) retryMappings();
                if (firmwareMissing()) {
                    bool read = false;
                    {
                        std::lock_guard<std::mutex> api(apiLock_);
                        read = readFirmware();
                    }
                    if (read) putRetained("status", statusPayload());
                }
                nextPoll = Clock::now() + milliseconds(s_.pollMs);
            }
        }
        std::lock_guard<std::mutex> api(apiLock_);
        CAN_Disconnect();
        if (!stop_) log("lost the bridge " + s_.bridge + "; reconnecting");
    }
}

// ---------------------------------------------------------------- publishing

void Gateway::republishRetained() {
    std::map<std::string, std::string> all;
    {
        std::lock_guard<std::mutex> hold(retainedLock_);
        all = retained_;
    }
    // The status first: "online" again replaces the last will the broker
    // published while this client was away.
    all[prefix_ + "status"] = statusPayload().dump();
    publishNow({prefix_ + "status", all[prefix_ + "status"], 1, true, false});
    for (const auto &[topic, payload] : all)
        if (topic != prefix_ + "status") publishNow({topic, payload, 1, true, false});
}

void Gateway::publishLoop() {
    auto lastDropped = outbox_.dropped();
    auto nextDropReport = Clock::now() + std::chrono::seconds(1);
    while (!stop_) {
        if (connected_ && republish_.exchange(false)) republishRetained();
        Outbox::Batch batch = outbox_.take(Clock::now() + milliseconds(200));
        if (mosq_ == nullptr) continue;  // HTTP only: nothing is published
        if (!connected_) {
            // State waits for the broker (retained state is published
            // again from retained_ anyway); PDOs of the gap are given up.
            std::vector<Message> keep;
            for (auto &m : batch.messages)
                if (!m.retain) keep.push_back(std::move(m));
            outbox_.putBack(std::move(keep));
            outbox_.countLost(batch.pdos.size());
            std::unique_lock<std::mutex> hold(publishedLock_);
            publishedChanged_.wait_for(hold, milliseconds(200), [&] { return connected_.load() || stop_.load(); });
            continue;
        }
        for (const auto &m : batch.messages) publishNow(m);
        if (!batch.pdos.empty()) {
            const auto dropped = outbox_.dropped();
            std::lock_guard<std::mutex> hold(mappedLock_);
            for (const auto &p : batch.pdos) {
                const auto mapped = mapped_.find(p.frame.cobId);
                const std::string payload =
                    pdoPayload(p, mapped == mapped_.end() ? nullptr : &mapped->second, dropped).dump();
                publishNow({prefix_ + "pdo/" + cobIdText(p.frame.cobId), payload, 0, false, false});
            }
        }
        if (Clock::now() >= nextDropReport) {
            const auto dropped = outbox_.dropped();
            if (dropped != lastDropped)
                publishNow({prefix_ + "event",
                            ordered_json{{"kind", "pdos-dropped"},
                                         {"dropped", dropped},
                                         {"since", dropped - lastDropped},
                                         {"time", isoTime(wallMicrosNow())}}
                                .dump(),
                            1, false, false});
            lastDropped = dropped;
            nextDropReport = Clock::now() + std::chrono::seconds(1);
        }
    }
}

// ---------------------------------------------------------------- commands

void Gateway::commandLoop() {
    for (;;) {
        Request r;
        {
            std::unique_lock<std::mutex> hold(requestsLock_);
            requestsChanged_.wait_for(hold, milliseconds(200), [&] { return stop_ || !requests_.empty(); });
            if (stop_) return;
            if (requests_.empty()) continue;
            r = std::move(requests_.front());
            requests_.pop_front();
        }
        const CommandReply reply = runCommand(r.verb, r.body);
        if (r.responseTopic.empty()) {
            log("command " + r.verb + " came without a response topic: no reply sent");
            continue;
        }
        mosquitto_property *props = nullptr;
        if (!r.correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                          static_cast<std::uint16_t>(r.correlation.size()));
        const std::string body = reply.body.dump();
        mosquitto_publish_v5(mosq_, nullptr, r.responseTopic.c_str(), static_cast<int>(body.size()), body.data(), 1,
                             false, props);
        mosquitto_property_free_all(&props);
    }
}

CommandReply Gateway::runCommand(std::string_view verb, std::string_view body) {
    if (linkState_ != VELK_LINK_OPEN && linkState_ != VELK_LINK_SILENT)
        return {{{"ok", false}, {"error", "the link to the bridge " + s_.bridge + " is not open"}}};
    std::lock_guard<std::mutex> api(apiLock_);
    return handleCommand(verb, body, s_.commands, sheets_);
}

// ---------------------------------------------------------------- HTTP

ordered_json Gateway::linkView() const {
    ordered_json j = statusPayload();
    j.erase("state");
    j["link"] = linkStateName(linkState_);
    return j;
}

ordered_json Gateway::nodesView() {
    ordered_json list = ordered_json::array();
    std::lock_guard<std::mutex> hold(nodesLock_);
    for (const auto &[node, ps] : nodes_)
        list.push_back({{"node", node}, {"presence", presenceName(ps.first)}, {"state", nodeStateName(ps.second)}});
    return {{"nodes", list}};
}

ordered_json Gateway::sheetsView() const {
    ordered_json bySheet = ordered_json::object();
    for (const auto &[node, sheet] : sheets_) {
        ordered_json entries = ordered_json::array();
        for (const auto &[index, object] : sheet.objects)
            for (const auto &[sub, entry] : object.entries) {
                char indexText[8];
                std::snprintf(indexText, sizeof indexText, "0x%04X", static_cast<unsigned>(index));
                ordered_json e = {{"index", indexText},
                                  {"sub", sub},
                                  {"name", entry.name},
                                  {"type", canopen::dataTypeInfo(entry.basicType).shortName},
                                  {"access", canopen::accessTypeName(entry.access)}};
                // A sub-index's own name ("Vendor-ID") says little without
                // its object's ("Identity object").
                if (object.objectType != canopen::ObjectCode::var && object.objectType != canopen::ObjectCode::domain)
                    e["object"] = object.name;
                entries.push_back(std::move(e));
            }
        bySheet[std::to_string(node)] = std::move(entries);
    }
    return {{"sheets", bySheet}};
}

void Gateway::toStream(const char *event, const ordered_json &data) {
    if (http_) http_->broadcast(event, data);
}

// PDOs for the streams, decoded as for MQTT; its own thread, so that the
// decoding waits neither for the receive thread nor for the broker.
void Gateway::streamLoop() {
    while (!stop_) {
        const Outbox::Batch batch = stream_.take(Clock::now() + milliseconds(200));
        const auto dropped = stream_.dropped();
        std::lock_guard<std::mutex> hold(mappedLock_);
        for (const auto &p : batch.pdos) {
            const auto mapped = mapped_.find(p.frame.cobId);
            toStream("pdo", pdoPayload(p, mapped == mapped_.end() ? nullptr : &mapped->second, dropped));
        }
    }
}

bool Gateway::startHttp() {
    if (s_.httpHost.empty()) return true;
    in_addr address{};
    inet_pton(AF_INET, s_.httpHost.c_str(), &address);
    const bool loopback = (ntohl(address.s_addr) >> 24) == 127;
    std::string token;
    if (!loopback || s_.httpTokenRequired) {
        token = makeToken();
        // Standard output only, once: never the log on standard error.
        std::printf("velkgate: HTTP token %s\n", token.c_str());
        std::fflush(stdout);
    }
    HttpSource source{[this] { return linkView(); }, [this] { return nodesView(); }, [this] { return sheetsView(); },
                      [this](std::string_view verb, std::string_view body) { return runCommand(verb, body); }};
    http_ = std::make_unique<HttpApi>(std::move(source), std::move(token));
    inbox.stream = &stream_;
    std::string error;
    if (!http_->start(s_.httpHost, s_.httpPort, &error)) {
        log(error);
        return false;
    }
    log("serving the dashboard and the HTTP API on http://" + s_.httpHost + ":" + std::to_string(s_.httpPort) + "/" +
        (loopback && !s_.httpTokenRequired ? "" : " (POSTs need the token)"));
    return true;
}

// ---------------------------------------------------------------- run

int Gateway::run() {
    for (const auto &[node, path] : s_.eds) {
        const std::string text = readText(path);
        if (text.empty()) {
            log("cannot read the data sheet " + path + " of node " + std::to_string(node));
            return 1;
        }
        sheets_.emplace(node, canopen::readDataSheet(text, path));
    }
    inbox.outbox = &outbox_;
    if (s_.useBroker && !startMqtt()) return 1;
    if (!startHttp()) return 1;
    std::thread bridge([this] { bridgeLoop(); });
    std::thread commands([this] { commandLoop(); });
    std::thread stream;
    if (http_) stream = std::thread([this] { streamLoop(); });
    publishLoop();
    inbox.arrived.notify_all();
    stream_.stop();
    if (stream.joinable()) stream.join();
    bridge.join();
    requestsChanged_.notify_all();
    commands.join();
    CAN_RegisterEvents(nullptr, nullptr);
    if (http_) http_->stop();
    if (mosq_ == nullptr) {
        log("stopped");
        return 0;
    }
    // The last word: "offline", as the will would say, and the link closed.
    // Waited for (briefly) so that it reaches the broker before the
    // disconnect that drops the will.
    if (connected_) {
        int mid = -1;
        const std::string offline = ordered_json{{"state", "offline"}}.dump();
        publishNow({prefix_ + "link",
                    ordered_json{{"state", "closed"}, {"bridge", s_.bridge}, {"time", isoTime(wallMicrosNow())}}.dump(),
                    1, true, false});
        publishNow({prefix_ + "status", offline, 1, true, false}, &mid);
        std::unique_lock<std::mutex> hold(publishedLock_);
        publishedChanged_.wait_for(hold, std::chrono::seconds(3),
                                   [&] { return !unacknowledged_.count(mid) || !connected_.load(); });
    }
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    log("stopped");
    return 0;
}

}  // namespace

int runGateway(const Settings &settings, const std::atomic<bool> &stop) {
    mosquitto_lib_init();
    int status = 1;
    {
        Gateway g(settings, stop);
        status = g.run();
    }
    mosquitto_lib_cleanup();
    return status;
}

}  // namespace velk::gateway
