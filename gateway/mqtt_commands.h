// SPDX-License-Identifier: MIT
// Commands that arrive over MQTT on "velk/<rig>/cmd/<verb>": queued by the
// MQTT network thread, run one at a time on a thread of their own, and
// answered on the request's response topic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "verbs.h"
#include "metrics.h"
#include "mqtt.h"

namespace velk::gateway {

// A few lines a second at most, the count of the rest said with the next
// line written or by `flush` (a second on, or at once when `now`): a flood
// of refused commands must not flood the journal.
class RateLimitedLog {
public:
    void operator()(const std::string &line);
    void flush(bool now = false);

private:
    static constexpr int linesPerSecond = 5;
    std::mutex lock_;
    std::chrono::steady_clock::time_point windowStart_{};
    int written_ = 0;
    std::uint64_t unsaid_ = 0;
};

// Whether `topic` may take a reply: only the rig's own reply topics,
// "velk/<rig>/reply/<anything>", so that a client allowed to publish
// commands cannot have velkgate publish on topics it may not.
// `topicPrefix` is "velk/<rig>/".
inline bool replyTopicAllowed(std::string_view topic, std::string_view topicPrefix) {
    constexpr std::string_view reply = "reply/";
    if (topic.size() <= topicPrefix.size() + reply.size() || !topic.starts_with(topicPrefix) ||
        topic.substr(topicPrefix.size(), reply.size()) != reply)
        return false;
    // Wildcards name no topic a message can go to.
    return topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

class MqttCommands {
public:
    using Runner = std::function<CommandReply(std::string_view verb, std::string_view body)>;
    // `topicPrefix`: "velk/<rig>/".
    MqttCommands(std::string topicPrefix, Runner run, const std::atomic<bool> &stop);

    // On the network thread: a message on a command topic is queued, or
    // refused (and answered so where its response topic allows) when it is
    // retained, too large or maxRequests are waiting.
    void take(MqttClient::Incoming message, MqttClient &mqtt);
    // Until `stop` (and wake).
    void loop(MqttClient &mqtt);
    void wake() { requestsChanged_.notify_all(); }
    // Set, if at all, before messages arrive: the commands refused here,
    // before they are run, are counted there.
    void countIn(Metrics *metrics) { metrics_ = metrics; }

    // The largest body taken, as the HTTP API takes.
    static constexpr std::size_t maxBody = 16 * 1024;

private:
    static constexpr std::size_t maxRequests = 64;
    void refuse(const MqttClient::Incoming &message, MqttClient &mqtt, const std::string &why, int code);
    const std::string topicPrefix_;    // "velk/<rig>/"
    const std::string commandPrefix_;  // "velk/<rig>/cmd/"
    const Runner run_;
    const std::atomic<bool> &stop_;
    RateLimitedLog log_;
    Metrics *metrics_ = nullptr;
    // Guarded by requestsLock_, which requestsChanged_ signals with.
    std::mutex requestsLock_;
    std::condition_variable requestsChanged_;
    std::deque<MqttClient::Incoming> requests_;
};

}  // namespace velk::gateway
