// SPDX-License-Identifier: MIT
// velkgate's MQTT 5 client on libmosquitto. Until the broker is first
// reached a thread of the client's own tries it (0.5 s, doubled up to 10 s);
// from then on the library's network thread reconnects (1 s, doubled up to
// 10 s) and calls back; every other thread only publishes through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
    // Called on the network thread: they must not wait for the broker.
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

    // Makes the client and starts connecting; false, said in the log, when
    // the client cannot be made or configured. A broker not there yet is
    // not a failure: it is tried until it is reached.
    bool start();
    bool connected() const { return connected_; }
    // `mid` set: the publication is tracked until the broker acknowledges it.
    void publish(const Message &m, int *mid = nullptr);
    // A PDO: QoS 0, not retained, nothing copied on the way.
    void publishPdo(const std::string &topic, const std::string &payload);
    // A command's reply on its response topic, with its correlation data.
    void reply(const std::string &topic, const std::vector<std::uint8_t> &correlation, const std::string &body);
    // Until connected, `stop`, or `wait` has passed.
    void waitForBroker(std::chrono::milliseconds wait, const std::atomic<bool> &stop);
    // Until the broker acknowledged `mid`, the connection is lost, or `wait`.
    void waitAcknowledged(int mid, std::chrono::milliseconds wait);
    // Disconnects (the will is dropped) and stops the network thread.
    void close();

private:
    static void onConnect(mosquitto *, void *self, int rc, int, const mqtt5__property *);
    static void onDisconnect(mosquitto *, void *self, int rc, const mqtt5__property *);
    static void onPublish(mosquitto *, void *self, int mid, int, const mqtt5__property *);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *, const mqtt5__property *);
    // The first connection: libmosquitto does not try again when its first
    // attempt fails at once (a broker not listening yet).
    void firstConnect();

    const Settings &s_;
    const std::string willTopic_, subscription_;
    const Handlers handlers_;
    mosquitto *mosq_ = nullptr;  // made by start, before the network thread runs
    std::atomic<bool> connected_{false};
    // The tracked publications the broker has not acknowledged; the network
    // thread erases, publishers insert. Guarded by publishedLock_, which
    // publishedChanged_ signals with, as it does for connected_ falling.
    std::mutex publishedLock_;
    std::condition_variable publishedChanged_;
    std::set<int> unacknowledged_;
    // firstConnect's thread; closing_ (guarded by publishedLock_) ends it.
    std::thread connecting_;
    bool closing_ = false;
};

}  // namespace velk::gateway
