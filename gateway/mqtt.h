// SPDX-License-Identifier: MIT
// velkgate's MQTT 5 client on libmosquitto, its network work done by one
// thread of velkgate's own, the publishing loop, through pump(): it
// connects (until the broker is first reached every 0.5 s, doubled up to
// 10 s; after a loss every 1 s, doubled up to 10 s), reads, writes and
// keeps the connection alive there, and the callbacks run there. So a
// publication is written at once by the thread that publishes, with no
// hand-over to a thread of the library's: at a full bus that hand-over
// cost a wake-up and a select() per message. Other threads only wake the
// pump and hand it the commands' replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "outbox.h"
#include "settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace velk::gateway {

// libmosquitto's process-wide set-up, for as long as a client may live.
struct MqttLibrary {
    MqttLibrary();
    ~MqttLibrary();
    MqttLibrary(const MqttLibrary &) = delete;
    MqttLibrary &operator=(const MqttLibrary &) = delete;
};

class MqttClient {
public:
    // A message on a subscribed topic, with its MQTT 5 request properties.
    struct Incoming {
        std::string topic, payload, responseTopic;
        std::vector<std::uint8_t> correlation;
        bool retained = false;  // kept by the broker, or published to be
    };
    // Called on the pumping thread: they must not wait for the broker.
    struct Handlers {
        std::function<void()> connected;  // after the subscription is asked for
        std::function<void(Incoming)> message;
    };

    // `willTopic` gets {"state":"offline"} (retained) when the broker loses
    // this client; `subscription` empty: none.
    MqttClient(const Settings &settings, std::string willTopic, std::string subscription, Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Makes the client; false, said in the log, when the client cannot be
    // made or configured. The first pump() starts connecting: a broker not
    // there yet is not a failure, it is tried until it is reached.
    bool start();
    bool connected() const { return connected_; }

    // On the pumping thread only, as is everything below but wake() and
    // reply(). `mid` set: the publication is tracked until the broker
    // acknowledges it.
    void publish(const Message &m, int *mid = nullptr);
    // A PDO: QoS 0, not retained, nothing copied on the way.
    void publishPdo(const std::string &topic, const std::string &payload);
    // Between gather(true) and gather(false) what is published goes to the
    // broker in as few TCP segments as it fills, when gathering ends.
    void gather(bool on);
    // Waits up to `wait` for the broker's socket, or with `wakes` for
    // wake() and reply() too, then does the client's network work.
    void pump(std::chrono::milliseconds wait, bool wakes = true);
    // Pumps until the broker acknowledged `mid`, the connection is lost, or
    // `wait` has passed.
    void waitAcknowledged(int mid, std::chrono::milliseconds wait);
    // Disconnects (the will is dropped).
    void close();

    // From any thread: the pump's wait ends.
    void wake();
    // From any thread: a command's reply on its response topic, with its
    // correlation data, sent by the pump.
    void reply(const std::string &topic, const std::vector<std::uint8_t> &correlation, const std::string &body);

private:
    static void onConnect(mosquitto *, void *self, int rc, int, const mqtt5__property *);
    static void onDisconnect(mosquitto *, void *self, int rc, const mqtt5__property *);
    static void onPublish(mosquitto *, void *self, int mid, int, const mqtt5__property *);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *, const mqtt5__property *);
    // Connects when it is time to try; with no socket, waits for that
    // time or a wake, at most `wait`.
    void connectOrWait(std::chrono::milliseconds wait, bool wakes);
    void sendReplies();
    void drainWakes();

    const Settings &s_;
    const std::string willTopic_, subscription_;
    const Handlers handlers_;
    mosquitto *mosq_ = nullptr;  // made by start, before the network thread runs
    std::atomic<bool> connected_{false};
    // The tracked publications the broker has not acknowledged.
    std::set<int> unacknowledged_;
    // Connecting, on the pumping thread.
    bool everConnected_ = false, saidUnreachable_ = false;
    std::chrono::milliseconds backoff_{500};
    std::chrono::steady_clock::time_point nextAttempt_{};
    // An eventfd: wake() and reply() end the pump's wait.
    int wakeFd_ = -1;
    struct Reply {
        std::string topic, body;
        std::vector<std::uint8_t> correlation;
    };
    std::mutex repliesLock_;
    std::vector<Reply> replies_;
};

}  // namespace velk::gateway
