// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "log.h"

namespace velk::gateway {

namespace {

// libmosquitto reads the TLS files only when it connects, and then says no
// more than "a TLS error" at each retry: read as it will read them, they are
// found wrong at start and said in words.
void checkTlsFiles(const Settings &s) {
    using Context = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)>;
    const Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const Context keyAlone(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || !keyAlone) return;  // out of memory: libmosquitto will say so
    SSL_CTX *ctx = context.get();
    const auto failed = [](const std::string &what) {
        ERR_clear_error();
        throw SettingsError(what);
    };
    if (SSL_CTX_load_verify_locations(ctx, s.cafile.c_str(), nullptr) != 1)
        failed("--cafile " + s.cafile + " holds no certificate in PEM");
    if (s.cert.empty()) return;
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert.c_str()) != 1)
        failed("--cert " + s.cert + " is not a certificate in PEM");
    // No passphrase is asked for: a daemon has no terminal to ask on.
    SSL_CTX_set_default_passwd_cb(keyAlone.get(), [](char *, int, int, void *) { return 0; });
    if (SSL_CTX_use_PrivateKey_file(keyAlone.get(), s.key.c_str(), SSL_FILETYPE_PEM) != 1)
        failed("--key " + s.key + " is not a private key in PEM without a passphrase");
    SSL_CTX_set_default_passwd_cb(ctx, [](char *, int, int, void *) { return 0; });
    if (SSL_CTX_use_PrivateKey_file(ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        failed("--key " + s.key + " is not the key of --cert " + s.cert);
}

}  // namespace

MqttLibrary::MqttLibrary() { mosquitto_lib_init(); }
MqttLibrary::~MqttLibrary() { mosquitto_lib_cleanup(); }

MqttClient::MqttClient(const Settings &settings, std::string willTopic, std::string subscription, Handlers handlers)
    : s_(settings),
      willTopic_(std::move(willTopic)),
      subscription_(std::move(subscription)),
      handlers_(std::move(handlers)) {}

MqttClient::~MqttClient() {
    if (mosq_ != nullptr) close();
}

void MqttClient::onConnect(mosquitto *mosq, void *self, int rc, int, const mosquitto_property *) {
    auto *c = static_cast<MqttClient *>(self);
    if (rc != 0) {
        log(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
        return;
    }
    log("connected to the broker " + c->s_.brokerHost + ":" + std::to_string(c->s_.brokerPort));
    // Retained as published: a command kept by the broker says so whenever
    // it arrives, at once and at every later subscription.
    if (!c->subscription_.empty())
        mosquitto_subscribe_v5(mosq, nullptr, c->subscription_.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    c->connected_ = true;
    c->handlers_.connected();
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    auto *c = static_cast<MqttClient *>(self);
    c->connected_ = false;
    if (rc != 0) log(std::string("lost the broker: ") + mosquitto_strerror(rc) + "; reconnecting");
    c->publishedChanged_.notify_all();
}

void MqttClient::onPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    auto *c = static_cast<MqttClient *>(self);
    {
        std::lock_guard<std::mutex> hold(c->publishedLock_);
        c->unacknowledged_.erase(mid);
    }
    c->publishedChanged_.notify_all();
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props) {
    auto *c = static_cast<MqttClient *>(self);
    Incoming m;
    m.topic = message->topic;
    m.payload.assign(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
    m.retained = message->retain;
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        m.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void *correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
        const auto *bytes = static_cast<const std::uint8_t *>(correlation);
        m.correlation.assign(bytes, bytes + length);
        std::free(correlation);
    }
    c->handlers_.message(std::move(m));
}

bool MqttClient::start() {
    mosq_ = mosquitto_new(s_.clientId.c_str(), true, this);
    if (!mosq_) {
        log("cannot make the MQTT client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, onPublish);
    mosquitto_message_v5_callback_set(mosq_, onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 10, true);
    const std::string will = nlohmann::ordered_json{{"state", "offline"}}.dump();
    if (mosquitto_will_set_v5(mosq_, willTopic_.c_str(), static_cast<int>(will.size()), will.data(), 1, true,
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
        checkTlsFiles(s_);
        const int rc = mosquitto_tls_set(mosq_, s_.cafile.c_str(), nullptr, s_.cert.empty() ? nullptr : s_.cert.c_str(),
                                         s_.key.empty() ? nullptr : s_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw SettingsError("cannot use the TLS files (--cafile " + s_.cafile +
                                (s_.cert.empty() ? "" : ", --cert " + s_.cert) + "): " + mosquitto_strerror(rc));
    }
    connecting_ = std::thread([this] { firstConnect(); });
    return true;
}

void MqttClient::firstConnect() {
    auto wait = std::chrono::milliseconds(500);
    for (bool said = false;; said = true) {
        const int rc = mosquitto_connect_async(mosq_, s_.brokerHost.c_str(), s_.brokerPort, 30);
        if (rc == MOSQ_ERR_SUCCESS) break;
        if (!said)
            log("cannot reach the broker " + s_.brokerHost + ":" + std::to_string(s_.brokerPort) + " yet (" +
                (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) + "); retrying");
        std::unique_lock<std::mutex> hold(publishedLock_);
        if (publishedChanged_.wait_for(hold, wait, [&] { return closing_; })) return;
        wait = std::min(wait * 2, std::chrono::milliseconds(10000));
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) log("cannot start the MQTT network thread");
}

void MqttClient::publish(const Message &m, int *mid) {
    int id = 0;
    const int rc = mosquitto_publish_v5(mosq_, &id, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                        m.payload.data(), m.qos, m.retain, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && mid) {
        std::lock_guard<std::mutex> hold(publishedLock_);
        unacknowledged_.insert(id);
        *mid = id;
    }
}

void MqttClient::publishPdo(const std::string &topic, const std::string &payload) {
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false,
                         nullptr);
}

void MqttClient::reply(const std::string &topic, const std::vector<std::uint8_t> &correlation,
                       const std::string &body) {
    mosquitto_property *props = nullptr;
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<std::uint16_t>(correlation.size()));
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, false, props);
    mosquitto_property_free_all(&props);
}

void MqttClient::waitForBroker(std::chrono::milliseconds wait, const std::atomic<bool> &stop) {
    std::unique_lock<std::mutex> hold(publishedLock_);
    publishedChanged_.wait_for(hold, wait, [&] { return connected_.load() || stop.load(); });
}

void MqttClient::waitAcknowledged(int mid, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(publishedLock_);
    publishedChanged_.wait_for(hold, wait, [&] { return !unacknowledged_.count(mid) || !connected_.load(); });
}

void MqttClient::close() {
    {
        std::lock_guard<std::mutex> hold(publishedLock_);
        closing_ = true;
    }
    publishedChanged_.notify_all();
    if (connecting_.joinable()) connecting_.join();
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

}  // namespace velk::gateway
