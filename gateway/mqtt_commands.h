// SPDX-License-Identifier: MIT
// Commands that arrive over MQTT on "velk/<rig>/cmd/<verb>": queued by the
// MQTT network thread, run one at a time on a thread of their own, and
// answered on the request's response topic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "verbs.h"
#include "mqtt.h"

namespace velk::gateway {

class MqttCommands {
public:
    using Runner = std::function<CommandReply(std::string_view verb, std::string_view body)>;
    MqttCommands(std::string topicPrefix, Runner run, const std::atomic<bool> &stop);

    // On the network thread: a message on a command topic is queued, or
    // refused (and answered so) when maxRequests are waiting.
    void take(MqttClient::Incoming message, MqttClient &mqtt);
    // Until `stop` (and wake).
    void loop(MqttClient &mqtt);
    void wake() { requestsChanged_.notify_all(); }

private:
    static constexpr std::size_t maxRequests = 64;
    const std::string commandPrefix_;  // "velk/<rig>/cmd/"
    const Runner run_;
    const std::atomic<bool> &stop_;
    // Guarded by requestsLock_, which requestsChanged_ signals with.
    std::mutex requestsLock_;
    std::condition_variable requestsChanged_;
    std::deque<MqttClient::Incoming> requests_;
};

}  // namespace velk::gateway
