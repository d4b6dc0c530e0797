// SPDX-License-Identifier: MIT
#include "network.h"

#include <algorithm>
#include <cmath>

#include "client/records.h"
#include "client/words.h"
#include "log.h"

namespace velk::gateway {

namespace {

using canopen::EventKind;
using std::chrono::milliseconds;

// CANopen's usual identifiers, the node number added to a base: node 5 sends heartbeats on 0x705
// and emergencies on 0x085.
constexpr std::int32_t heartbeatBase = 0x700, emergencyBase = 0x080;

// A supervision time on the wall clock, for the payloads.
ordered_json whenFields(client::Clock::time_point at) {
    // The supervision clock and the wall clock share no zero, so the event's age is measured on
    // the first and taken off the second. An event that seems to lie ahead counts as now.
    const auto ago = std::chrono::duration_cast<std::chrono::microseconds>(client::Clock::now() - at).count();
    return {{"time", isoTime(wallMicrosNow() - std::max<std::int64_t>(ago, 0))}};
}

}  // namespace

// The master's frames between the receive thread and the bridge thread.
// Heartbeats come a few a second a node; the bound holds seconds of them
// for a bridge thread that is busy with a long transfer.
class NetworkMaster::Frames final : public client::FrameFeed {
public:
    static constexpr std::size_t bound = 4096;

    // True when the queue was empty: the bridge thread is to be woken.
    bool put(const client::BusFrame &frame) {
        std::lock_guard<std::mutex> hold(lock_);
        // Looked at before the push: take() empties the queue whole, so only the first frame after
        // that needs a wake-up, and later ones are fetched along with it.
        const bool wasEmpty = queue_.empty();
        // When full the oldest frame goes, as the newest say most about the state a node is in
        // now.
        if (queue_.size() >= bound) {
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back(frame);
        arrived_.notify_one();
        return wasEmpty;
    }

    bool empty() {
        std::lock_guard<std::mutex> hold(lock_);
        return queue_.empty();
    }

    // Appends to `frames` and leaves what is there. With a wait of 0 it takes only what has
    // already come; finding nothing is VELK_OK too.
    ApiResult take(milliseconds wait, std::vector<client::BusFrame> *frames) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (wait.count() > 0) arrived_.wait_for(hold, wait, [&] { return !queue_.empty(); });
        frames->insert(frames->end(), queue_.begin(), queue_.end());
        queue_.clear();
        // Logged by the taker, one line for the whole loss, so the receive thread does not write a
        // line for each frame it drops.
        if (dropped_ > 0) {
            log("the network master dropped " + std::to_string(dropped_) +
                " heartbeat and emergency frames it could not take in time");
            dropped_ = 0;
        }
        return VELK_OK;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<client::BusFrame> queue_;
    std::uint64_t dropped_ = 0;
};

// Reads the description and every data sheet it names up front, so that a missing or empty file
// stops the start with SettingsError instead of failing during a bring-up.
NetworkMaster::NetworkMaster(const Settings &settings, Publisher &publisher, std::mutex &apiLock,
                             const std::atomic<bool> &stop)
    : s_(settings), publisher_(publisher), apiLock_(apiLock), stop_(stop), frames_(std::make_unique<Frames>()) {
    try {
        network_ = client::readNetworkDescription(settings.network);
    } catch (const client::DescriptionError &e) {
        throw SettingsError(std::string("--network: ") + e.what());
    }
    for (const auto &node : network_.nodes) {
        cobIds_.set(static_cast<std::size_t>(heartbeatBase + node.id));
        cobIds_.set(static_cast<std::size_t>(emergencyBase + node.id));
        // A DCF goes before an EDS when a node names both.
        const std::string &path = node.dcf.empty() ? node.eds : node.dcf;
        // Sheets are kept by path: nodes that share a file have it read once, and a node without
        // one is passed over.
        if (path.empty() || sheets_.count(path)) continue;
        const std::string which =
            "the data sheet " + path + " of node " + std::to_string(node.id) + " in " + settings.network;
        const auto text = fileText(path);
        if (!text || text->empty()) throw SettingsError("cannot read " + which);
        auto sheet = canopen::readDataSheet(*text, path);
        if (sheet.objects.empty()) throw SettingsError(which + " holds no objects: is it an EDS or DCF file?");
        sheets_.emplace(path, std::move(sheet));
    }
    // Hands out pointers into sheets_, which is filled above and not changed afterwards. It
    // captures `this`, so the object must stay where it is.
    sheetSource_ = [this](const std::string &path, std::string *error) -> const canopen::DataSheet * {
        const auto found = sheets_.find(path);
        if (found != sheets_.end()) return &found->second;
        *error = "no data sheet " + path + " was read";
        return nullptr;
    };
    // JSON null, which report() returns until a bring-up has finished.
    report_ = nullptr;
}

// Defined here because Frames is complete only in this file, and the unique_ptr needs the whole
// type to delete it.
NetworkMaster::~NetworkMaster() = default;

// Copies the sheets for nodes that have none in `sheets` yet; entries already there win. at()
// finds every path, since the constructor read them all or threw.
void NetworkMaster::lendSheets(std::map<int, canopen::DataSheet> &sheets) const {
    for (const auto &node : network_.nodes) {
        const std::string &path = node.dcf.empty() ? node.eds : node.dcf;
        if (!path.empty() && !sheets.count(node.id)) sheets.emplace(node.id, sheets_.at(path));
    }
}

std::vector<std::int32_t> NetworkMaster::cobIds() const {
    std::vector<std::int32_t> ids;
    for (std::int32_t cob = 0; cob < 0x800; ++cob)
        if (cobIds_.test(static_cast<std::size_t>(cob))) ids.push_back(cob);
    return ids;
}

// True means that the frame is one of the master's, whether or not it needed a wake-up.
bool NetworkMaster::offer(const PdoRecord &record) {
    // The range is checked before the bit, as test() throws beyond the set's end and a negative id
    // would turn into a huge index.
    if (record.cobId < 0 || record.cobId >= 0x800 || !cobIds_.test(static_cast<std::size_t>(record.cobId)))
        return false;
    if (frames_->put(client::busFrame(record))) client::Inbox::instance().wake();
    return true;
}

bool NetworkMaster::hasFrames() { return !frames_->empty(); }

// Brings the network up and publishes the report before the supervisor is made. Until then
// supervisor_ is null, and event(), step() and nextDue() take that as nothing to do.
void NetworkMaster::linkOpened() {
    const client::BusAccess access{frames_.get(), &apiLock_};
    log("bringing the network of " + s_.network + " up");
    // The bring-up is given the stop flag to ask, so that a shutdown need not wait for its end.
    client::LibraryNetworkIo io(
        network_, [this] { return stop_.load(); }, access);
    const client::BringUpReport report = client::bringUp(io, network_, sheetSource_);
    for (const auto &line : client::reportLines(report)) log(line);
    ordered_json record = client::reportRecord(report);
    record["time"] = isoTime(wallMicrosNow());
    {
        std::lock_guard<std::mutex> hold(viewLock_);
        report_ = record;
    }
    publisher_.publishNetwork(record);
    // A stop during the bring-up still publishes the report, but starts no supervision.
    if (stop_) return;
    supervisor_ = std::make_unique<client::Supervisor>(client::watchSettingsOf(network_), access);
    std::string error;
    // With a feed the supervisor registers nothing, and so cannot fail.
    supervisor_->start(&error);
    for (const auto &note : supervisor_->notes()) log(note);
    publishAllHealth();
}

void NetworkMaster::linkClosed() { supervisor_.reset(); }

void NetworkMaster::event(const client::BusEvent &e) {
    if (!supervisor_) return;
    const auto now = client::Clock::now();
    if (e.kind == NodeEvent) supervisor_->supervision().nodeEvent(e.node, now);
    if (e.kind == EmergencyEvent) {
        // An emergency frame has 8 bytes: two of error code, one of error register and these five
        // of the manufacturer's own.
        std::array<std::uint8_t, 5> data{};
        std::copy(std::begin(e.emergency.manufacturerData), std::end(e.emergency.manufacturerData), data.begin());
        supervisor_->supervision().emergencyEvent(e.node, static_cast<std::uint16_t>(e.emergency.errorCode),
                                                  e.emergency.errorRegister, data, now);
    }
}

// Only the two resets make a node boot again, and that boot must not be taken for an unexpected
// one. They are queued under a lock for step(), which alone passes them to the supervisor.
void NetworkMaster::commanded(int node, std::int32_t nmtCommand) {
    if (nmtCommand != VELK_NMT_RESET_NODE && nmtCommand != VELK_NMT_RESET_COMMUNICATION) return;
    std::lock_guard<std::mutex> hold(resetsLock_);
    resets_.push_back(node);
}

// The farthest time there is stands for nothing due, so a caller taking the earliest of several
// times needs no special case.
client::Clock::time_point NetworkMaster::nextDue() const {
    if (!supervisor_) return client::Clock::time_point::max();
    return std::min(supervisor_->nextDue(), nextHealth_);
}

void NetworkMaster::step() {
    if (!supervisor_) return;
    {
        // Told before the supervisor steps, so that a boot-up among the frames it handles next is
        // known to be our own doing.
        std::lock_guard<std::mutex> hold(resetsLock_);
        for (const int node : resets_) supervisor_->supervision().resetByUs(node, client::Clock::now());
        resets_.clear();
    }
    std::vector<canopen::SupervisionEvent> events = supervisor_->step(client::Clock::now(), milliseconds(0));
    // Configuring a node again brings events of its own: they follow, in
    // turn.
    for (std::size_t i = 0; i < events.size() && !stop_; ++i) {
        // A copy, since the vector may move its elements when it grows while this event is still
        // in use.
        const canopen::SupervisionEvent e = events[i];
        publish(e);
        const client::NodeDescription *node = client::findNode(network_, e.node);
        // Only a boot nobody asked for, of a node marked configureOnBoot, leads to a new
        // configuration; every other event ends here, already published.
        if (e.kind != EventKind::bootUp || e.boot != canopen::BootKind::unexpected || !node || !node->configureOnBoot)
            continue;
        client::SupervisedNetworkIo io(*supervisor_, events, {frames_.get(), &apiLock_},
                                       [this] { return stop_.load(); });
        const client::NodeReport report = client::configureNode(io, network_, *node, sheetSource_, true);
        const std::string words = client::reconfiguredWords(report);
        log(words);
        ordered_json j{{"kind", "configured"}, {"node", e.node}};
        j.update(whenFields(client::Clock::now()));
        j["ok"] = client::reconfiguredOk(report);
        j["dcfWrites"] = report.dcfWrites;
        j["words"] = words;
        publisher_.publishSupervision(j);
        // The figures sent along with the boot-up are from before the configuration, so they are
        // sent again.
        publishHealth(e.node, client::Clock::now());
    }
    if (client::Clock::now() >= nextHealth_) publishAllHealth();
}

void NetworkMaster::publish(const canopen::SupervisionEvent &e) {
    // A state change is the node topic's news; the rest is the journal's too.
    if (e.kind != EventKind::stateChanged) log(e.words);
    publisher_.publishSupervision(client::supervisionEventRecord(e, whenFields(e.at)));
    publishHealth(e.node, client::Clock::now());
}

// A node without figures is passed over. The times are rounded to three decimals of a millisecond:
// 12.3456789 becomes 12345.6789, then 12346, then 12.346.
void NetworkMaster::publishHealth(int node, client::Clock::time_point now) {
    const auto figures = supervisor_->supervision().figures(node);
    if (!figures) return;
    ordered_json j = client::figuresRecord(*figures, now, whenFields(now));
    j.erase("kind");
    // Microseconds are what the clocks can tell apart: the rest is noise.
    for (const char *key : {"lastHeardMs", "periodMeanMs", "periodWorstMs", "sdoLastMs", "sdoWorstMs"})
        if (j[key].is_number_float()) j[key] = std::round(j[key].get<double>() * 1000) / 1000;
    {
        // The lock covers only the copy that health() reads; publishing is done without it.
        std::lock_guard<std::mutex> hold(viewLock_);
        health_[node] = j;
    }
    publisher_.publishHealth(node, j);
}

// Needs a supervisor, which both callers have made sure of. The next round is counted from the
// start of this one, so the time spent publishing does not stretch the interval.
void NetworkMaster::publishAllHealth() {
    const auto now = client::Clock::now();
    for (const int node : supervisor_->supervision().watched()) publishHealth(node, now);
    nextHealth_ = now + milliseconds(s_.pollMs);
}

// Returns a copy made under the lock, so that other threads can read it while the figures move on.
std::map<int, ordered_json> NetworkMaster::health() const {
    std::lock_guard<std::mutex> hold(viewLock_);
    return health_;
}

ordered_json NetworkMaster::report() const {
    std::lock_guard<std::mutex> hold(viewLock_);
    return report_;
}

}  // namespace velk::gateway
