// SPDX-License-Identifier: MIT
#include "publishing.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "client/words.h"
#include "http.h"
#include "metrics.h"
#include "mqtt.h"

namespace velk::gateway {

namespace {

using std::chrono::milliseconds;

// Publishes the bus's state, events and PDOs to an MQTT broker and to HTTP streams. Most messages
// pass through outbox_, which publishLoop() empties into the MQTT client; PDOs for the streams
// wait in stream_, which streamLoop() empties, while other records are broadcast at once. Retained
// payloads are also kept in retained_, under retainedLock_, so that they can be sent again after a
// reconnection. publishTo() must come before the threads start, and publishLastWord() after
// publishLoop() has ended.
std::map<std::int32_t, double> everyCobIdAt(double rate) {
    std::map<std::int32_t, double> rates;
    for (std::int32_t cob = 0; cob <= 0x7FF; ++cob) rates[cob] = rate;
    return rates;
}

// The pointer leads into the map, so it is used only inside the withMappings() callback that
// supplied the map.
const MappedTpdo *mappingOf(const BridgeState::Mappings &mapped, std::int32_t cobId) {
    const auto found = mapped.find(cobId);
    return found == mapped.end() ? nullptr : &found->second;
}

}  // namespace

Publisher::Publisher(const Settings &settings, const BridgeState &bridge,
                     const std::map<int, canopen::DataSheet> &sheets)
    : s_(settings),
      bridge_(bridge),
      sheets_(sheets),
      prefix_("velk/" + settings.rig + "/"),
      outbox_(settings.rates),
      stream_(everyCobIdAt(streamRate)) {
    // status() reads s_ and bridge_, which the initialiser list has set by now. Without a
    // discovery setting discovery_ stays null and publishDiscovery() does nothing.
    if (!settings.haDiscovery.empty())
        discovery_ = std::make_unique<HaDiscovery>(
            HaSource{settings.haDiscovery, settings.rig, status()["library"].get<std::string>()});
}

// A null client means HTTP only. Otherwise the waker keeps the bare pointer, so the client must
// outlive every put.
void Publisher::publishTo(MqttClient *mqtt) {
    mqtt_ = mqtt;
    // The publishing loop waits in the MQTT client's pump.
    if (mqtt_) outbox_.wakeWith([mqtt] { mqtt->wake(); });
}

ordered_json Publisher::status() const {
    std::int32_t major = 0, minor = 0, patch = 0;
    CAN_GetLibraryVersion(&major, &minor, &patch);
    ordered_json j;
    j["state"] = "online";
    j["library"] = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    const std::string firmware = bridge_.firmware();
    // The member is left out until the bridge has given its firmware version.
    if (!firmware.empty()) j["firmware"] = firmware;
    j["bridge"] = s_.bridge;
    j["rig"] = s_.rig;
    j["commands"] = permissionName(s_.commands);
    j["time"] = isoTime(wallMicrosNow());
    return j;
}

// Sets a flag only; publishLoop() does the sending on its own thread. The flag is set before the
// wake, so the pass that follows finds it.
void Publisher::brokerConnected() {
    republish_ = true;
    outbox_.wake();
}

void Publisher::putRetained(const std::string &topic, const ordered_json &payload) {
    putRetainedAt(prefix_ + topic, payloadText(payload));
}

// Records the latest payload for the topic before queuing it. An empty payload is how MQTT clears
// a retained topic: it is forgotten here, so no reconnection brings it back, but still sent once
// to clear it at the broker.
void Publisher::putRetainedAt(std::string topic, std::string payload) {
    Message m{std::move(topic), std::move(payload), 1, true, false};
    {
        // Released before outbox_ takes its own lock, so the two are never held together.
        std::lock_guard<std::mutex> hold(retainedLock_);
        if (m.payload.empty())
            retained_.erase(m.topic);
        else
            retained_[m.topic] = m.payload;
    }
    outbox_.put(std::move(m));
}

// update() runs inside the callback because it reads the mappings; the configurations it returns
// are queued after the callback has ended.
void Publisher::publishDiscovery() {
    if (!discovery_) return;
    const BridgeState::Nodes nodes = bridge_.nodes();
    std::vector<HaConfig> changed;
    bridge_.withMappings(
        [&](const BridgeState::Mappings &mapped) { changed = discovery_->update(mapped, sheets_, nodes); });
    for (auto &c : changed) putRetainedAt(std::move(c.topic), std::move(c.payload));
}

void Publisher::toStream(const char *event, const ordered_json &data) {
    if (http_) http_->broadcast(event, data);
}

void Publisher::publishStatus() {
    putRetained("status", status());
    publishDiscovery();
}

void Publisher::publishLink(std::int32_t state) {
    const ordered_json link{
        {"state", client::linkStateName(state)}, {"bridge", s_.bridge}, {"time", isoTime(wallMicrosNow())}};
    putRetained("link", link);
    toStream("link", link);
}

void Publisher::publishNodeState(int node, std::uint8_t presence, std::uint8_t state) {
    const ordered_json payload = nodeStatePayload(node, presence, state);
    putRetained("node/" + std::to_string(node) + "/state", payload);
    toStream("node", payload);
    // Only a node that discovery does not describe yet sets off an update, so ordinary state
    // changes do not repeat that work.
    if (discovery_ && !discovery_->describes(node)) publishDiscovery();
}

// Every kind goes to the event topic as a droppable message. An emergency goes out a second time
// on its node's own topic, where it is not droppable, and to the streams; other kinds reach no
// stream from here.
void Publisher::publishEvent(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, std::uint8_t node) {
    outbox_.put({prefix_ + "event", payloadText(eventPayload(kind, code, emergency, node)), 1, false, true});
    if (kind != EmergencyEvent) return;
    const ordered_json payload = emergencyPayload(node, emergency);
    outbox_.put({prefix_ + "emcy/" + std::to_string(node), payloadText(payload), 1, false, false});
    toStream("emcy", payload);
}

void Publisher::publishNetwork(const ordered_json &report) {
    putRetained("network", report);
    toStream("network", report);
}

// Neither retained nor droppable: it waits in the outbox through a full queue, but a later
// subscriber does not get it.
void Publisher::publishSupervision(const ordered_json &event) {
    outbox_.put({prefix_ + "supervision", payloadText(event), 1, false, false});
    toStream("supervision", event);
}

void Publisher::publishHealth(int node, const ordered_json &figures) {
    putRetained("node/" + std::to_string(node) + "/health", figures);
    toStream("health", figures);
}

// Works on a copy, so putRetainedAt() is not held up while the client publishes. The messages go
// straight to the client rather than through the outbox.
void Publisher::republishRetained() {
    std::map<std::string, std::string> all;
    {
        std::lock_guard<std::mutex> hold(retainedLock_);
        all = retained_;
    }
    // The status first: "online" again replaces the last will the broker
    // published while this client was away.
    all[prefix_ + "status"] = payloadText(status());
    mqtt_->publish({prefix_ + "status", all[prefix_ + "status"], 1, true, false});
    for (const auto &[topic, payload] : all)
        if (topic != prefix_ + "status") mqtt_->publish({topic, payload, 1, true, false});
}

// One pass sends retained state again if asked, pumps the socket, takes what is due, publishes it
// and reports losses. The stop flag is looked at between passes, and the waits asked for here are
// 200 ms at most.
void Publisher::publishLoop(const std::atomic<bool> &stop) {
    PdoPayloadWriter payload;
    std::vector<std::string> pdoTopics(0x800);  // made once each
    auto lastDropped = outbox_.dropped();
    auto nextDropReport = Clock::now() + std::chrono::seconds(1);
    while (!stop) {
        if (mqtt_ == nullptr) {
            // HTTP only: nothing is published.
            outbox_.take(Clock::now() + milliseconds(200));
            continue;
        }
        // connected() is tested first, so a request made while disconnected stays set until there
        // is a connection to use it.
        if (mqtt_->connected() && republish_.exchange(false)) republishRetained();
        // The broker's socket and the outbox are waited for together: the
        // outbox wakes the pump. Every pass pumps, without waiting when
        // something is due already: a flood of messages must not starve the
        // socket (commands, acknowledgements, the keep-alive).
        const auto now = Clock::now();
        const auto due = outbox_.dueAt();
        milliseconds wait(0);
        if (due == Clock::time_point::max())
            wait = milliseconds(200);
        else if (due > now)
            wait = std::min(std::chrono::ceil<milliseconds>(due - now), milliseconds(200));
        mqtt_->pump(wait);
        // The deadline has passed already, so this take does not sleep; the waiting was done in
        // pump().
        Outbox::Batch batch = outbox_.take(Clock::now());
        if (!mqtt_->connected()) {
            // State waits for the broker (retained state is published
            // again from retained_ anyway); PDOs of the gap are given up.
            std::vector<Message> keep;
            for (auto &m : batch.messages)
                if (!m.retain) keep.push_back(std::move(m));
            outbox_.putBack(std::move(keep));
            outbox_.giveUp(batch.pdos);
            // Connecting, until the broker answers.
            if (!mqtt_->connected()) mqtt_->pump(milliseconds(200), false);
            continue;
        }
        mqtt_->gather(true);
        for (const auto &m : batch.messages) mqtt_->publish(m);
        const bool flowing = !batch.pdos.empty();
        if (!batch.pdos.empty()) {
            // Read once, so all PDOs of a batch carry the same count.
            const auto dropped = outbox_.dropped();
            bridge_.withMappings([&](const BridgeState::Mappings &mapped) {
                for (const auto &p : batch.pdos) {
                    // The mask keeps the index within the 0x800 entries; the topic is built at the
                    // COB-ID's first frame and reused.
                    std::string &topic = pdoTopics[static_cast<std::size_t>(p.frame.cobId) & 0x7FF];
                    if (topic.empty()) topic = prefix_ + "pdo/" + cobIdText(p.frame.cobId);
                    mqtt_->publishPdo(topic, payload.write(p, mappingOf(mapped, p.frame.cobId), dropped));
                    if (metrics_) metrics_->framePublished(p.frame.cobId, p.skipped);
                }
            });
        }
        mqtt_->gather(false);
        if (Clock::now() >= nextDropReport) {
            const auto dropped = outbox_.dropped();
            // Reported at most once a second, and only when the count has moved: from 40 to 55 it
            // gives dropped 55 and since 15.
            if (dropped != lastDropped)
                mqtt_->publish({prefix_ + "event",
                                ordered_json{{"kind", "pdos-dropped"},
                                             {"dropped", dropped},
                                             {"since", dropped - lastDropped},
                                             {"time", isoTime(wallMicrosNow())}}
                                    .dump(),
                                1, false, false});
            lastDropped = dropped;
            nextDropReport = Clock::now() + std::chrono::seconds(1);
        }
        // While frames flow, they are let gather before the next pass: one
        // wake-up for all of them rather than one each. The broker's socket
        // is served meanwhile; the outbox's wake-ups wait for the next pass.
        if (flowing) mqtt_->pump(gatherTime, false);
    }
}

// Every COB-ID has a rate in stream_, so a batch holds at most one frame for each, with the
// replaced ones in its skipped count. The 200 ms limit also keeps the stop flag and the
// open-streams figure looked at on a quiet bus.
void Publisher::streamLoop(const std::atomic<bool> &stop) {
    while (!stop) {
        const Outbox::Batch batch = stream_.take(Clock::now() + milliseconds(200));
        if (metrics_ && http_) metrics_->setOpenStreams(http_->openStreams());
        const auto dropped = stream_.dropped();
        bridge_.withMappings([&](const BridgeState::Mappings &mapped) {
            for (const auto &p : batch.pdos) toStream("pdo", pdoPayload(p, mappingOf(mapped, p.frame.cobId), dropped));
        });
    }
}

// Needs a client from publishTo(). It publishes directly, because nothing empties the outbox any
// more, and says nothing when the broker is already gone.
void Publisher::publishLastWord() {
    if (!mqtt_->connected()) return;
    int mid = -1;
    const std::string offline = ordered_json{{"state", "offline"}}.dump();
    // The bridge thread has said so already, but after the publishing
    // thread ended: the nodes' states are unknown from here on.
    for (const auto &[node, ps] : bridge_.nodes())
        mqtt_->publish({prefix_ + "node/" + std::to_string(node) + "/state",
                        payloadText(nodeStatePayload(node, ps.first, VELK_STATE_UNKNOWN)), 1, true, false});
    mqtt_->publish({prefix_ + "link",
                    ordered_json{{"state", "closed"}, {"bridge", s_.bridge}, {"time", isoTime(wallMicrosNow())}}.dump(),
                    1, true, false});
    // Sent last, after the nodes and the link, and the only one whose acknowledgement is waited
    // for, up to three seconds.
    mqtt_->publish({prefix_ + "status", offline, 1, true, false}, &mid);
    mqtt_->waitAcknowledged(mid, std::chrono::seconds(3));
}

}  // namespace velk::gateway
