// SPDX-License-Identifier: MIT
// What velkgate publishes to which topic under "velk/<rig>/", and the
// threads that publish it: the run thread to the broker, one more to the
// HTTP API's streams. Others only put messages in the outboxes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge_state.h"
#include "home_assistant.h"
#include "outbox.h"
#include "payloads.h"
#include "settings.h"
#include "velkcanopen.h"

namespace velk::gateway {

class HttpApi;
class Metrics;
class MqttClient;

// How long frames gather in the library before its receive thread takes
// them in, and between two passes of the publishing loop: bounds on the
// latency each adds. With the passes as far apart as the receive thread's
// wake-ups, the two fall out of step and a frame often waits for both
// (a median of 3.3 ms instead of 1.8 in bench_velkgate's full bus).
inline constexpr std::chrono::milliseconds receiveGatherTime{2};
inline constexpr std::chrono::milliseconds gatherTime{1};

class Publisher {
public:
    // `sheets` are read before any thread starts, then only read.
    Publisher(const Settings &settings, const BridgeState &bridge, const std::map<int, canopen::DataSheet> &sheets);

    // Both set, if at all, before any thread starts; null: no broker, no
    // HTTP API.
    void publishTo(MqttClient *mqtt);
    void streamTo(HttpApi *http) { http_ = http; }
    // Set, if at all, before any thread starts: what is published is
    // counted there.
    void countIn(Metrics *metrics) { metrics_ = metrics; }
    // Where the library's receive thread puts PDOs: for the broker, and for
    // the HTTP API's streams.
    Outbox &outbox() { return outbox_; }
    Outbox &stream() { return stream_; }

    // "status": online, the library's and the bridge's versions, the
    // settings that matter to a consumer.
    ordered_json status() const;

    // From MQTT's network thread: the retained state goes out again.
    void brokerConnected();

    // From the bridge thread.
    void publishStatus();
    void publishLink(std::int32_t state);
    void publishNodeState(int node, std::uint8_t presence, std::uint8_t state);
    void publishEvent(std::int32_t kind, std::int32_t code, const EmergencyInfo &emergency, std::uint8_t node);
    // With --network, from the bridge thread: "network", the last
    // bring-up's report (retained); "supervision", each supervision event;
    // "node/<id>/health", the node's figures (retained). Each goes to the
    // HTTP API's streams too.
    void publishNetwork(const ordered_json &report);
    void publishSupervision(const ordered_json &event);
    void publishHealth(int node, const ordered_json &figures);
    // With --ha-discovery: Home Assistant's configs, where the mappings or
    // the nodes changed (done with each status and each new node).
    void publishDiscovery();

    // The run thread's loop until `stop`: the outbox to the broker.
    void publishLoop(const std::atomic<bool> &stop);
    // A thread of its own until stopStream, so that the decoding waits
    // neither for the receive thread nor for the broker.
    void streamLoop(const std::atomic<bool> &stop);
    void stopStream() { stream_.stop(); }
    // The last word on the broker, as the will would say it: the link
    // closed, "offline". Waited for (briefly) so that it arrives before the
    // disconnect that drops the will.
    void publishLastWord();

private:
    void putRetained(const std::string &topic, const ordered_json &payload);
    // An empty payload clears the topic, and is not published again.
    void putRetainedAt(std::string topic, std::string payload);
    void toStream(const char *event, const ordered_json &data);
    void republishRetained();

    const Settings &s_;
    const BridgeState &bridge_;
    const std::map<int, canopen::DataSheet> &sheets_;
    const std::string prefix_;
    std::unique_ptr<HaDiscovery> discovery_;  // on the bridge thread; null without --ha-discovery
    MqttClient *mqtt_ = nullptr;
    HttpApi *http_ = nullptr;
    Metrics *metrics_ = nullptr;
    Outbox outbox_;
    // What the HTTP API streams: every PDO at most streamRate times a
    // second, the newest winning, which a browser can still draw.
    static constexpr double streamRate = 20;
    Outbox stream_;
    std::atomic<bool> republish_{false};
    // The latest payload of every retained topic, published again whenever
    // the broker connection returns. Guarded by retainedLock_.
    std::mutex retainedLock_;
    std::map<std::string, std::string> retained_;
};

}  // namespace velk::gateway
