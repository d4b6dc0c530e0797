// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
    // Two contexts keep the key's two possible faults apart. The key is first loaded into
    // keyAlone, where no certificate can clash with it, so a failure there means the file itself;
    // the load into ctx, beside the certificate, then shows whether the two belong together.
    const Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const Context keyAlone(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || !keyAlone) return;  // out of memory: libmosquitto will say so
    SSL_CTX *ctx = context.get();
    // OpenSSL queues its errors per thread: left there, they could be taken for the failure of a
    // later TLS call on this thread.
    const auto failed = [](const std::string &what) {
        ERR_clear_error();
        throw SettingsError(what);
    };
    if (SSL_CTX_load_verify_locations(ctx, s.cafile.c_str(), nullptr) != 1)
        failed("--cafile " + s.cafile + " holds no certificate in PEM");
    // With no client certificate only the CA file is checked; the key is not looked at.
    if (s.cert.empty()) return;
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert.c_str()) != 1)
        failed("--cert " + s.cert + " is not a certificate in PEM");
    // No passphrase is asked for: a daemon has no terminal to ask on.
    SSL_CTX_set_default_passwd_cb(keyAlone.get(), [](char *, int, int, void *) { return 0; });
    if (SSL_CTX_use_PrivateKey_file(keyAlone.get(), s.key.c_str(), SSL_FILETYPE_PEM) != 1)
        failed("--key " + s.key + " is not a private key in PEM without a passphrase");
    // ctx needs the callback as well: each context has its own, and OpenSSL's default would ask on
    // the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, [](char *, int, int, void *) { return 0; });
    if (SSL_CTX_use_PrivateKey_file(ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        failed("--key " + s.key + " is not the key of --cert " + s.cert);
}

}  // namespace

MqttLibrary::MqttLibrary() { mosquitto_lib_init(); }
MqttLibrary::~MqttLibrary() { mosquitto_lib_cleanup(); }

// The settings are kept by reference and must outlive the client. Nothing of the library is made
// here: mosq_ stays null until start().
MqttClient::MqttClient(const Settings &settings, std::string willTopic, std::string subscription, Handlers handlers)
    : s_(settings),
      willTopic_(std::move(willTopic)),
      subscription_(std::move(subscription)),
      handlers_(std::move(handlers)) {}

// A client that was closed has a null mosq_ and is left alone. One whose start() failed or threw
// after mosquitto_new still has it, and is released here.
MqttClient::~MqttClient() {
    if (mosq_ != nullptr) close();
}

// The callbacks are static because the C library takes plain functions; `self` is the client given
// to mosquitto_new.
void MqttClient::onConnect(mosquitto *mosq, void *self, int rc, int, const mosquitto_property *) {
    auto *c = static_cast<MqttClient *>(self);
    // A refusal leaves connected_ false and the back-off as it has grown, so a broker that goes on
    // refusing is tried ever more slowly, down to once in 10 s.
    if (rc != 0) {
        log(std::string("the broker refused the connection: ") + mosquitto_reason_string(rc));
        return;
    }
    log("connected to the broker " + c->s_.brokerHost + ":" + std::to_string(c->s_.brokerPort));
    c->everConnected_ = true;
    // From here on a loss is followed by a first retry after 1 s, whatever the back-off had grown
    // to before.
    c->backoff_ = std::chrono::milliseconds(1000);
    // Retained as published: a command kept by the broker says so whenever
    // it arrives, at once and at every later subscription.
    if (!c->subscription_.empty())
        mosquitto_subscribe_v5(mosq, nullptr, c->subscription_.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    // Set before the handler runs, so that connected() is already true for whatever the handler
    // does.
    c->connected_ = true;
    c->handlers_.connected();
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    auto *c = static_cast<MqttClient *>(self);
    // Read and cleared in one step: `was` tells a connection that was lost from an attempt that
    // never got through, which is not logged at each retry.
    const bool was = c->connected_.exchange(false);
    // Tried again from now, by the pump.
    c->nextAttempt_ = std::chrono::steady_clock::now() + c->backoff_;
    // An rc of 0 is the disconnect this client asked for itself.
    if (rc != 0 && was) log(std::string("lost the broker: ") + mosquitto_strerror(rc) + "; reconnecting");
}

// Ids that were not tracked are not in the set, and erasing them does nothing. The reason code is
// not looked at: any answer ends the tracking.
void MqttClient::onPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    static_cast<MqttClient *>(self)->unacknowledged_.erase(mid);
}

// Copies all it needs out of the message, which the library frees once the callback returns.
// Response topic and correlation data stay empty when the request has none.
void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props) {
    auto *c = static_cast<MqttClient *>(self);
    Incoming m;
    m.topic = message->topic;
    // Taken by length: an MQTT payload is plain bytes, may hold zeros and has no terminator.
    m.payload.assign(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
    m.retained = message->retain;
    char *responseTopic = nullptr;
    // The library hands out an allocated copy of the property, which the caller must free; the
    // same goes for the correlation data below.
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

// Everything is set before any connection is tried, as the protocol version, the will, the user
// and TLS all shape the connecting itself. Most failures return false, but TLS files that cannot
// be used throw SettingsError.
bool MqttClient::start() {
    // `true` asks for a clean session: the broker keeps no subscription over a loss, which is why
    // onConnect subscribes each time.
    mosq_ = mosquitto_new(s_.clientId.c_str(), true, this);
    if (!mosq_) {
        log("cannot make the MQTT client");
        return false;
    }
    // Response topic and correlation data exist only in MQTT 5, and the library speaks 3.1.1
    // unless told.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Small packets leave at once instead of waiting for earlier ones to be acknowledged; gather()
    // holds them back where that pays.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, onPublish);
    mosquitto_message_v5_callback_set(mosq_, onMessage);
    const std::string will = nlohmann::ordered_json{{"state", "offline"}}.dump();
    // The will travels in the connect packet, so it must be set before the first attempt. QoS 1
    // and retained: who subscribes later still learns that the client is offline.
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
        // Before mosquitto_tls_set, so that a bad file is named by its option and fault rather
        // than by the library's general error.
        checkTlsFiles(s_);
        const int rc = mosquitto_tls_set(mosq_, s_.cafile.c_str(), nullptr, s_.cert.empty() ? nullptr : s_.cert.c_str(),
                                         s_.key.empty() ? nullptr : s_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw SettingsError("cannot use the TLS files (--cafile " + s_.cafile +
                                (s_.cert.empty() ? "" : ", --cert " + s_.cert) + "): " + mosquitto_strerror(rc));
    }
    // Non-blocking, so that drainWakes() returns when there is nothing to read instead of stopping
    // the pumping thread.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        log(std::string("cannot make the MQTT client's wake-up: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Corks the socket while on; taking the cork out sends the last, partly filled segment. Without a
// socket it does nothing, so a new connection starts uncorked.
void MqttClient::gather(bool on) {
    const int sock = mosquitto_socket(mosq_);
    const int value = on ? 1 : 0;
    // Without it each message is a segment of its own: the loopback's and
    // the broker's work then grow with the messages, not with the passes.
    if (sock >= 0) setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void MqttClient::wake() {
    const std::uint64_t one = 1;
    // A full counter wakes the pump as well as one more would.
    if (write(wakeFd_, &one, sizeof one) < 0) return;
}

// One read returns the eventfd's whole count and sets it to zero: three wakes before it end one
// wait, not three.
void MqttClient::drainWakes() {
    std::uint64_t count = 0;
    if (read(wakeFd_, &count, sizeof count) < 0) return;
}

// Makes at most one attempt a call. An attempt that got under way returns without waiting, since
// the next pump() finds a socket to poll; one that failed at once falls through to the wait below.
void MqttClient::connectOrWait(std::chrono::milliseconds wait, bool wakes) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextAttempt_) {
        // Until the broker was reached a new connection each time, then
        // the same one again; the TCP connection is not waited for.
        const int rc = everConnected_ ? mosquitto_reconnect_async(mosq_)
                                      : mosquitto_connect_async(mosq_, s_.brokerHost.c_str(), s_.brokerPort, 30);
        if (rc == MOSQ_ERR_SUCCESS) {
            // The answer decides: a broker that refuses or vanishes is tried
            // again after the back-off, by onDisconnect.
            nextAttempt_ = now + backoff_;
            backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(10000));
            return;
        }
        // Said once only, and not after the broker was reached: from then on onDisconnect reports
        // the losses.
        if (!everConnected_ && !saidUnreachable_) {
            log("cannot reach the broker " + s_.brokerHost + ":" + std::to_string(s_.brokerPort) + " yet (" +
                (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) + "); retrying");
            saidUnreachable_ = true;
        }
        // Attempts that fail at once are spaced 500, 1000, 2000, 4000, 8000 and then 10000 ms
        // apart, as the back-off is used first and doubled after.
        nextAttempt_ = now + backoff_;
        backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(10000));
    }
    // Rounded up: with 0.4 ms left, 0 would make the pump spin until the attempt is due, while 1
    // sleeps past it.
    const auto untilAttempt =
        std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - std::chrono::steady_clock::now());
    pollfd wakeUp{wakeFd_, POLLIN, 0};
    // The shorter of the two waits, and 0 when the attempt is overdue: with a wait of 200 ms and
    // 500 ms to the attempt it is 200.
    const auto timeout = std::clamp(std::min(wait, untilAttempt), std::chrono::milliseconds(0), wait);
    // Without `wakes` no descriptor is polled and this is a plain sleep; a wake that comes
    // meanwhile stays in the eventfd for a later pump.
    if (poll(&wakeUp, wakes ? 1 : 0, static_cast<int>(timeout.count())) > 0) drainWakes();
}

void MqttClient::pump(std::chrono::milliseconds wait, bool wakes) {
    // Replies already waiting are handed over before the poll, so that they do not sit out the
    // wait.
    sendReplies();
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) {
        connectOrWait(wait, wakes);
        return;
    }
    // Writability is asked for only when the library has something to write: a socket can nearly
    // always be written, and the poll would otherwise return at once each time.
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    // A negative timeout would make poll wait for ever, so a deadline already past counts as 0.
    const int ready = poll(fds, wakes ? 2 : 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
    // Errors and hang-ups are read too: the read is where the library finds the connection gone
    // and calls onDisconnect.
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) mosquitto_loop_read(mosq_, 1);
    // The socket is asked for again, as the read may have closed it. Asking want_write again lets
    // what the callbacks have just queued go out in this pass.
    if (mosquitto_socket(mosq_) >= 0 && ((fds[0].revents & POLLOUT) != 0 || mosquitto_want_write(mosq_)))
        mosquitto_loop_write(mosq_, 1);
    // Keep-alive and retries; it says a lost connection to onDisconnect.
    if (mosquitto_socket(mosq_) >= 0) mosquitto_loop_misc(mosq_);
    // Drained before the replies are taken. reply() queues first and wakes after, so one that
    // comes after this read leaves the eventfd set and ends the next wait.
    if (wakes && ready > 0 && (fds[1].revents & POLLIN) != 0) drainWakes();
    sendReplies();
}

// On failure `*mid` is left as it was and nothing is tracked. Inserting after the call is in time,
// since the broker's answer is read only by pump(), on this same thread.
void MqttClient::publish(const Message &m, int *mid) {
    int id = 0;
    const int rc = mosquitto_publish_v5(mosq_, &id, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                        m.payload.data(), m.qos, m.retain, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && mid) {
        unacknowledged_.insert(id);
        *mid = id;
    }
}

// The result is not looked at and no id is kept: a PDO that cannot be sent is not tried again
// here.
void MqttClient::publishPdo(const std::string &topic, const std::string &payload) {
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false,
                         nullptr);
}

// The lock is let go before the wake, so that the woken pump does not run into it.
void MqttClient::reply(const std::string &topic, const std::vector<std::uint8_t> &correlation,
                       const std::string &body) {
    {
        std::lock_guard<std::mutex> hold(repliesLock_);
        replies_.push_back({topic, body, correlation});
    }
    wake();
}

void MqttClient::sendReplies() {
    std::vector<Reply> due;
    {
        std::lock_guard<std::mutex> hold(repliesLock_);
        if (replies_.empty()) return;
        // The whole queue is taken in one swap and published without the lock, so threads that
        // hand in replies never wait for the network.
        due.swap(replies_);
    }
    for (const auto &r : due) {
        mosquitto_property *props = nullptr;
        // A request without correlation data gets a reply without the property, not one with an
        // empty value.
        if (!r.correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                          static_cast<std::uint16_t>(r.correlation.size()));
        mosquitto_publish_v5(mosq_, nullptr, r.topic.c_str(), static_cast<int>(r.body.size()), r.body.data(), 1, false,
                             props);
        // The publish call does not take the properties over; they are freed here whether it
        // worked or not. Null is allowed.
        mosquitto_property_free_all(&props);
    }
}

// Returns at once for an id that is not tracked. The time left is worked out anew each round: with
// 500 ms in all and 120 used, the next pump may wait 380. Wakes do not cut it short, but replies
// are still sent on the way.
void MqttClient::waitAcknowledged(int mid, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (unacknowledged_.count(mid) && connected_ && std::chrono::steady_clock::now() < until)
        pump(std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()), false);
}

// Needs the pumping thread, as it pumps. The goodbye gets at most 10 rounds of up to 50 ms, so a
// broker that takes no more data cannot hold the shutdown for much over half a second.
void MqttClient::close() {
    if (mosquitto_socket(mosq_) >= 0) {
        mosquitto_disconnect_v5(mosq_, 0, nullptr);
        // The disconnect goes out at once, or with the rest still queued.
        for (int i = 0; i < 10 && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_); ++i)
            pump(std::chrono::milliseconds(50), false);
    }
    mosquitto_destroy(mosq_);
    // Null tells the destructor that there is nothing left to close.
    mosq_ = nullptr;
    // The `::` picks the system call; a bare close would be this method.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

}  // namespace velk::gateway
