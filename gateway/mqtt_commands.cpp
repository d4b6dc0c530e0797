// SPDX-License-Identifier: MIT
#include "mqtt_commands.h"

#include "log.h"
#include "payloads.h"

namespace velk::gateway {

// Screens commands that come in over MQTT, queues those it accepts and runs them one at a time on
// the thread in loop(). take() strips the topic to the verb and refuses what must not run; the
// bounded queue and its condition variable are the only way from there to loop(), so a slow
// command does not hold up the network thread. Answers from both threads go back through
// MqttClient::reply(). Log lines share one limiter: of seven in a second five are written, and the
// other two are counted and reported later.
void RateLimitedLog::operator()(const std::string &line) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        written_ = 0;
    }
    if (written_ == linesPerSecond) {
        ++unsaid_;
        return;
    }
    ++written_;
    if (unsaid_ != 0) {
        log(std::to_string(unsaid_) + " more such lines were left out");
        unsaid_ = 0;
    }
    log(line);
}

// Without `now` the count is held until its window is a second old, so that one flood is not
// reported in many small pieces.
void RateLimitedLog::flush(bool now) {
    std::lock_guard<std::mutex> hold(lock_);
    if (unsaid_ == 0 || (!now && std::chrono::steady_clock::now() - windowStart_ < std::chrono::seconds(1))) return;
    log(std::to_string(unsaid_) + " more such lines were left out");
    unsaid_ = 0;
}

// commandPrefix_ is built from the member, as the parameter has been moved from by then;
// topicPrefix_ must therefore stay declared first. `stop` is kept by reference and must outlive
// this object.
MqttCommands::MqttCommands(std::string topicPrefix, Runner run, const std::atomic<bool> &stop)
    : topicPrefix_(std::move(topicPrefix)), commandPrefix_(topicPrefix_ + "cmd/"), run_(std::move(run)), stop_(stop) {}

// The topic in `message` must already be cut to the verb, as the log and the metrics take it as
// such. Without a response topic the refusal is only logged and counted.
void MqttCommands::refuse(const MqttClient::Incoming &message, MqttClient &mqtt, const std::string &why, int code) {
    log_("command " + message.topic + " refused: " + why);
    const auto reply = client::failureRecord(why, code);
    if (metrics_) metrics_->commandAnswered(message.topic, reply);
    if (!message.responseTopic.empty()) mqtt.reply(message.responseTopic, message.correlation, payloadText(reply));
}

void MqttCommands::take(MqttClient::Incoming message, MqttClient &mqtt) {
    // Topics outside the command prefix are dropped without a word or an answer.
    if (message.topic.compare(0, commandPrefix_.size(), commandPrefix_) != 0) return;
    // From here on `topic` holds the verb only.
    message.topic.erase(0, commandPrefix_.size());
    // A reply elsewhere would let whoever may command publish where they
    // may not: such a request gets nothing, not even its refusal.
    if (!message.responseTopic.empty() && !replyTopicAllowed(message.responseTopic, topicPrefix_)) {
        log_("command " + message.topic + " refused and not answered: its response topic is not below " + topicPrefix_ +
             "reply/");
        if (metrics_) metrics_->commandAnswered(message.topic, client::failureRecord({}, client::refusedCode));
        return;
    }
    // Kept by the broker, it would run again at every reconnect.
    if (message.retained)
        return refuse(message, mqtt, "a retained command is not run: publish commands without the retain flag",
                      client::badRequestCode);
    // The limit itself still passes: 16384 bytes are taken, 16385 refused.
    if (message.payload.size() > maxBody)
        return refuse(message, mqtt,
                      "the body is " + std::to_string(message.payload.size()) + " bytes; at most " +
                          std::to_string(maxBody) + " are taken",
                      client::badRequestCode);
    {
        // The lock ends with this block, so the refusal below logs and replies without it. The
        // message is moved only when there is room, and is still whole for that refusal.
        std::lock_guard<std::mutex> hold(requestsLock_);
        if (requests_.size() < maxRequests) {
            requests_.push_back(std::move(message));
            requestsChanged_.notify_one();
            return;
        }
    }
    refuse(message, mqtt, "too many commands are waiting (" + std::to_string(maxRequests) + ")", client::busyCode);
}

void MqttCommands::loop(MqttClient &mqtt) {
    for (;;) {
        MqttClient::Incoming r;
        {
            std::unique_lock<std::mutex> hold(requestsLock_);
            // The 200 ms limit lets loop() flush the log when no command comes, and notice `stop_`
            // even if its wake-up was missed, as the flag is not set under this lock.
            requestsChanged_.wait_for(hold, std::chrono::milliseconds(200),
                                      [&] { return stop_ || !requests_.empty(); });
            // Stop goes before the queue: commands still waiting are neither run nor answered.
            if (stop_) {
                log_.flush(true);
                return;
            }
            if (requests_.empty()) {
                log_.flush();
                continue;
            }
            r = std::move(requests_.front());
            // Taken out before it runs, so its place is free again and take() can queue more while
            // the command works.
            requests_.pop_front();
        }
        const std::string &verb = r.topic;
        const CommandReply reply = run_(verb, r.payload);
        // The command has run all the same: a missing response topic costs the sender only the
        // answer.
        if (r.responseTopic.empty()) {
            log_("command " + verb + " came without a response topic: no reply sent");
            continue;
        }
        mqtt.reply(r.responseTopic, r.correlation, payloadText(reply.body));
    }
}

}  // namespace velk::gateway
