// SPDX-License-Identifier: MIT
#include "gateway.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge.h"
#include "bridge_state.h"
#include "http.h"
#include "log.h"
#include "metrics.h"
#include "mqtt.h"
#include "mqtt_commands.h"
#include "network.h"
#include "publishing.h"
#include "service_manager.h"

namespace velk::gateway {

namespace {

// The parts and their threads: the bridge's loop, the MQTT commands' loop,
// the HTTP stream's loop, and the run thread publishing; libmosquitto's
// network thread and the HTTP server's loop and command threads call in.
// Every part is made before any thread starts and outlives them all.
class Gateway {
public:
    Gateway(const Settings &settings, const std::atomic<bool> &stop)
        : s_(settings),
          stop_(stop),
          publisher_(settings, state_, sheets_),
          bridge_(settings, sheets_, state_, publisher_, metrics_, stop),
          commands_(
              "velk/" + settings.rig + "/",
              [this](std::string_view verb, std::string_view body) { return bridge_.command(verb, body); }, stop) {}

    int run();

private:
    void readSheets();
    bool startMqtt();
    bool startHttp();
    Metrics::Now metricsNow();

    const Settings &s_;
    const std::atomic<bool> &stop_;
    std::map<int, canopen::DataSheet> sheets_;  // read before any thread starts, then only read
    BridgeState state_;
    Metrics metrics_;
    Publisher publisher_;
    Bridge bridge_;
    MqttCommands commands_;
    std::unique_ptr<NetworkMaster> master_;  // with --network
    std::unique_ptr<MqttClient> mqtt_;
    std::unique_ptr<HttpApi> http_;
};

void Gateway::readSheets() {
    for (const auto &[node, path] : s_.eds) {
        const std::string which = "the data sheet " + path + " of node " + std::to_string(node);
        const auto text = fileText(path);
        if (!text || text->empty()) throw SettingsError("cannot read " + which);
        auto sheet = canopen::readDataSheet(*text, path);
        // The reader takes any text; one without objects is some other file.
        if (sheet.objects.empty()) throw SettingsError(which + " holds no objects: is it an EDS or DCF file?");
        sheets_.emplace(node, std::move(sheet));
    }
}

bool Gateway::startMqtt() {
    const std::string prefix = "velk/" + s_.rig + "/";
    mqtt_ = std::make_unique<MqttClient>(
        s_, prefix + "status", s_.commands == CommandPermission::off ? "" : prefix + "cmd/#",
        MqttClient::Handlers{[this] { publisher_.brokerConnected(); },
                             [this](MqttClient::Incoming m) { commands_.take(std::move(m), *mqtt_); }});
    publisher_.publishTo(mqtt_.get());
    return mqtt_->start();
}

// mqtt_ is made, if at all, before the HTTP API starts asking.
Metrics::Now Gateway::metricsNow() {
    Metrics::Now now;
    now.link = state_.link();
    now.brokerUsed = mqtt_ != nullptr;
    now.brokerConnected = mqtt_ && mqtt_->connected();
    now.framesDropped = publisher_.outbox().dropped();
    now.rig = s_.rig;
    now.bridge = s_.bridge;
    now.library = publisher_.status().value("library", "");
    return now;
}

bool Gateway::startHttp() {
    if (s_.httpHost.empty()) return true;
    HttpSource source{
        [this] { return linkView(publisher_.status(), state_.link()); },
        [this] { return nodesView(state_.nodes(), master_ ? master_->health() : std::map<int, ordered_json>{}); },
        [this] { return sheetsView(sheets_); },
        [this](std::string_view verb, std::string_view body) { return bridge_.command(verb, body); },
        [this] { return metrics_.render(metricsNow()); },
        [this] { return metrics_.health(metricsNow()); },
        [this](std::string_view verb, const ordered_json &reply) { metrics_.commandAnswered(verb, reply); },
        [this] {
            return ordered_json{{"network", master_ ? master_->report() : ordered_json()}};
        }};
    try {
        http_ = serveHttp(s_, std::move(source));
    } catch (const SettingsError &e) {
        log(e.what());
        return false;
    }
    if (!http_) return false;
    publisher_.streamTo(http_.get());
    return true;
}

int Gateway::run() {
    readSheets();
    if (!s_.network.empty()) {
        master_ = std::make_unique<NetworkMaster>(s_, publisher_, bridge_.apiLock(), stop_);
        master_->lendSheets(sheets_);
        bridge_.superviseWith(master_.get());
    }
    // Before any thread that counts starts.
    publisher_.countIn(&metrics_);
    commands_.countIn(&metrics_);
    if (s_.useBroker && !startMqtt()) return 1;
    if (!startHttp()) return 2;
    // Without a broker the PDOs would only wake the publishing loop to be
    // thrown away.
    Bridge::deliverPdosTo(mqtt_ ? &publisher_.outbox() : nullptr, http_ ? &publisher_.stream() : nullptr, &metrics_,
                          master_.get(), s_.pdos);
    std::thread bridge([this] { bridge_.loop(); });
    std::thread commands;
    if (mqtt_) commands = std::thread([this] { commands_.loop(*mqtt_); });
    std::thread stream;
    if (http_) stream = std::thread([this] { publisher_.streamLoop(stop_); });
    // systemd's watchdog hears from velkgate for as long as its publishing
    // loop runs on this thread.
    std::mutex watchdogLock;
    std::condition_variable watchdogWake;
    bool published = false;
    std::thread watchdog;
    if (const auto period = watchdogPeriod())
        watchdog = std::thread([&, period = *period] {
            std::unique_lock<std::mutex> hold(watchdogLock);
            while (!published) {
                notifyAlive();
                watchdogWake.wait_for(hold, period, [&] { return published; });
            }
        });
    notifyReady();
    publisher_.publishLoop(stop_);
    notifyStopping();
    {
        std::lock_guard<std::mutex> hold(watchdogLock);
        published = true;
    }
    watchdogWake.notify_all();
    bridge_.wake();
    publisher_.stopStream();
    if (stream.joinable()) stream.join();
    bridge.join();
    if (watchdog.joinable()) watchdog.join();
    commands_.wake();
    if (commands.joinable()) commands.join();
    Bridge::releaseCallbacks();
    if (http_) http_->stop();
    if (mqtt_) {
        publisher_.publishLastWord();
        mqtt_->close();
    }
    log("stopped");
    return 0;
}

}  // namespace

int runGateway(const Settings &settings, const std::atomic<bool> &stop) {
    const MqttLibrary mqtt;
    Gateway g(settings, stop);
    return g.run();
}

}  // namespace velk::gateway
