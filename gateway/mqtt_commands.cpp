// SPDX-License-Identifier: MIT
#include "mqtt_commands.h"

#include <chrono>

#include "log.h"

namespace velk::gateway {

MqttCommands::MqttCommands(std::string topicPrefix, Runner run, const std::atomic<bool> &stop)
    : commandPrefix_(std::move(topicPrefix) + "cmd/"), run_(std::move(run)), stop_(stop) {}

void MqttCommands::take(MqttClient::Incoming message, MqttClient &mqtt) {
    if (message.topic.compare(0, commandPrefix_.size(), commandPrefix_) != 0) return;
    // From here on `topic` holds the verb only.
    message.topic.erase(0, commandPrefix_.size());
    {
        std::lock_guard<std::mutex> hold(requestsLock_);
        if (requests_.size() < maxRequests) {
            requests_.push_back(std::move(message));
            requestsChanged_.notify_one();
            return;
        }
    }
    log("command " + message.topic + " refused: " + std::to_string(maxRequests) + " commands are waiting");
    if (!message.responseTopic.empty())
        mqtt.reply(message.responseTopic, message.correlation,
                   nlohmann::ordered_json{{"ok", false}, {"error", "too many commands are waiting"}}.dump());
}

void MqttCommands::loop(MqttClient &mqtt) {
    for (;;) {
        MqttClient::Incoming r;
        {
            std::unique_lock<std::mutex> hold(requestsLock_);
            requestsChanged_.wait_for(hold, std::chrono::milliseconds(200),
                                      [&] { return stop_ || !requests_.empty(); });
            if (stop_) return;
            if (requests_.empty()) continue;
            r = std::move(requests_.front());
            requests_.pop_front();
        }
        const std::string &verb = r.topic;
        const CommandReply reply = run_(verb, r.payload);
        if (r.responseTopic.empty()) {
            log("command " + verb + " came without a response topic: no reply sent");
            continue;
        }
        mqtt.reply(r.responseTopic, r.correlation, reply.body.dump());
    }
}

}  // namespace velk::gateway
