// SPDX-License-Identifier: MIT
#include "client/supervisor.h"

#include <algorithm>
#include <array>

#include "client/words.h"

namespace velk::client {

namespace {

using std::chrono::steady_clock;

// The component keeps its own copy of the library's codes, as canopen/ sees
// no public header; the polls hand the library's over as they are.
constexpr bool same(int ours, int library) { return ours == library; }
// poll() hands the library's presence and state bytes to the supervision without translating them,
// so a value changed on one side only has to stop the build here.
static_assert(same(canopen::stateUnknown, VELK_STATE_UNKNOWN) && same(canopen::stateStopped, VELK_STATE_STOPPED) &&
              same(canopen::stateOperational, VELK_STATE_OPERATIONAL) &&
              same(canopen::statePreOperational, VELK_STATE_PRE_OPERATIONAL) &&
              same(canopen::stateBootUp, VELK_STATE_BOOT_UP));
static_assert(same(canopen::presenceAbsent, VELK_NODE_ABSENT) && same(canopen::presencePresent, VELK_NODE_PRESENT) &&
              same(canopen::presenceSilent, VELK_NODE_SILENT));

// The node ID is added to the base: node 5 sends its heartbeat on 0x705 and its emergencies on
// 0x085.
constexpr std::int32_t heartbeatBase = 0x700, emergencyBase = 0x080;

// Fields other than the COB-ID stay zero, so a caller that wants a remote frame sets remote and
// length itself.
PdoRecord cobIdRecord(std::int32_t cobId) {
    PdoRecord r{};
    r.cobId = cobId;
    return r;
}

// One SDO read of a small entry, timed. An abort is an answer too: its
// round trip counts, no answer's does not.
ApiResult timedRead(canopen::Supervision *supervision, int node, std::int32_t index, std::array<std::uint8_t, 4> *value,
                    SdoResult *result) {
    // Callers take the bus hold before they call, so time spent waiting for another user of the
    // bus is not counted as the node's round trip.
    const auto begin = steady_clock::now();
    const ApiResult r = CAN_SDORead(node, index, 0, value->data(), static_cast<std::int32_t>(value->size()), result);
    // A null supervision means the read is wanted for its value only. A failed call or a bridge
    // failure has no answer from the node to time.
    if (supervision && r == VELK_OK && result->status != VELK_SDO_BRIDGE_FAILURE)
        supervision->sdoRoundTrip(node,
                                  std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - begin));
    return r;
}

}  // namespace

Supervisor::Supervisor(std::vector<canopen::WatchSettings> nodes, BusAccess access)
    : nodes_(std::move(nodes)), access_(access), supervision_(steady_clock::now()) {}

// Registers the COB-IDs, settles each node's heartbeat period, then takes a first SDO measurement.
// Only a refused registration makes it fail and fills error; a period that cannot be read becomes
// a note, and the node is watched all the same.
bool Supervisor::start(std::string *error) {
    // With a frame feed the list is empty and nothing is registered. Without one, each node needs
    // both its heartbeat and its emergency COB-ID forwarded by the bridge.
    for (const auto &n : access_.feed ? std::vector<canopen::WatchSettings>{} : nodes_) {
        for (const std::int32_t base : {heartbeatBase, emergencyBase}) {
            const auto hold = access_.hold();
            const ApiResult r = CAN_RegisterPDO(cobIdRecord(base + n.node));
            if (r != VELK_OK) {
                *error = "the bridge would not forward COB-ID " + hexNumber(static_cast<unsigned>(base + n.node), 3) +
                         ": " + resultWords(r, 0);
                return false;
            }
        }
    }
    // Taken by value, because the period read from the node goes into the copy given to watch()
    // while nodes_ keeps the settings as they came.
    for (auto n : nodes_) {
        // Guarding counts only with both its guard time and its life time factor set. A node with
        // neither a heartbeat period nor full guarding is asked for its own period.
        if (n.heartbeatMs > 0 || (n.guardTimeMs > 0 && n.lifeTimeFactor > 0)) {
            supervision_.watch(n, steady_clock::now());
            continue;
        }
        std::array<std::uint8_t, 4> value{};
        SdoResult result{};
        auto hold = access_.hold();
        const ApiResult r = timedRead(nullptr, n.node, 0x1017, &value, &result);
        // The hold may own no lock, hence the test. It is let go early so that the notes are
        // written without keeping the bus from others.
        if (hold.owns_lock()) hold.unlock();
        const std::string name = "node " + std::to_string(n.node);
        if (r != VELK_OK) {
            notes_.push_back(name + ": its heartbeat period (0x1017) could not be read: " + resultWords(r, 0));
        } else if (result.status != VELK_SDO_SUCCESS) {
            notes_.push_back(name + ": its heartbeat period (0x1017) could not be read: " + sdoFailure(result));
        } else if (result.size != 2) {
            notes_.push_back(name + ": its 0x1017 has " + std::to_string(result.size) + " bytes, not a period");
        } else {
            // CANopen sends the low byte first: the bytes E8 03 give 0xE8 + 0x03 * 256 = 1000 ms.
            n.heartbeatMs = static_cast<std::uint32_t>(value[0] | value[1] << 8);
            notes_.push_back(name + ": heartbeat period " + std::to_string(n.heartbeatMs) + " ms (0x1017)" +
                             (n.heartbeatMs == 0 ? ", off" : ""));
        }
        supervision_.watch(n, steady_clock::now());
    }
    for (const auto &n : nodes_) measureSdo(n.node);
    nextSdo_ = steady_clock::now() + sdoEvery;
    return true;
}

// The time passed in goes unused: the calls below can take a while, so the answer is stamped when
// it is there.
void Supervisor::poll(int node, steady_clock::time_point) {
    std::uint8_t presence = 0, state = 0;
    // A poll that fails says nothing about the node: the link's trouble is
    // the link's.
    const auto hold = access_.hold();
    if (CAN_FindNode(node, &presence) != VELK_OK) return;
    // Only a present node is asked for its state; for an absent or silent one the state stays 0.
    if (presence == VELK_NODE_PRESENT && CAN_GetNodeState(node, &state) != VELK_OK) return;
    supervision_.polled(node, presence, state, steady_clock::now());
}

// Reads the device type, 0x1000, which CANopen requires of every node. The value is dropped, as
// only the round trip noted by timedRead() matters. It takes the hold itself, so callers must not
// have it already.
void Supervisor::measureSdo(int node) {
    std::array<std::uint8_t, 4> value{};
    SdoResult result{};
    const auto hold = access_.hold();
    timedRead(&supervision_, node, 0x1000, &value, &result);
}

// One turn of the supervision: wait for frames, feed them and the library's events in, then do the
// guarding, polling and measuring now due. The events returned were gathered along the way, also
// when the link is lost. A caller loops over it until its own deadline.
std::vector<canopen::SupervisionEvent> Supervisor::step(steady_clock::time_point until,
                                                        std::chrono::milliseconds tick) {
    std::vector<canopen::SupervisionEvent> events;
    auto now = steady_clock::now();
    const auto wake = std::min({until, supervision_.nextDue(), nextSdo_, now + tick});
    // Rounded up, as a wait cut to whole milliseconds would end early: 2.3 ms becomes 3, and 0.4
    // ms becomes 1 instead of a turn without any wait. A time already past gives 0.
    const auto wait = wake > now ? std::chrono::ceil<std::chrono::milliseconds>(wake - now).count() : 0;
    frames_.clear();
    const ApiResult r = (access_.feed ? *access_.feed : static_cast<FrameFeed &>(ring_))
                            .take(std::chrono::milliseconds(wait), &frames_);
    // Read again because take() may have waited; the frames are stamped with the time they were
    // handed over, not the time the step began.
    now = steady_clock::now();
    for (const BusFrame &f : frames_)
        supervision_.frame(static_cast<std::uint32_t>(f.cobId), f.remote, std::span(f.data.data(), f.length), now);
    if (r == VELK_NOT_CONNECTED) linkLost_ = true;
    EventRecord e{};
    // The library's event queue is emptied only when there is no feed; with one, it is left alone.
    while (!access_.feed && CAN_GetEvent(&e) == VELK_OK) {
        if (e.kind == NodeEvent) supervision_.nodeEvent(e.node, now);
        if (e.kind == EmergencyEvent) {
            std::array<std::uint8_t, 5> data{};
            std::copy(std::begin(e.emergency.manufacturerData), std::end(e.emergency.manufacturerData), data.begin());
            supervision_.emergencyEvent(e.node, static_cast<std::uint16_t>(e.emergency.errorCode),
                                        e.emergency.errorRegister, data, now);
        }
        if (e.kind == LinkLostEvent) linkLost_ = true;
    }
    // What is done now (polls, guarding) may bring events of its own: a
    // second round hands them over with the rest.
    for (int round = 0; round < 2; ++round) {
        // Each round asks with a fresh clock, since the polls of the round before take time.
        // Guarding or polling done in the second round can bring events that wait for the next
        // step.
        canopen::Due due = supervision_.due(steady_clock::now());
        dropped_ += due.eventsDropped;
        events.insert(events.end(), due.events.begin(), due.events.end());
        // Tested after the events are collected, so those found before the link went are still
        // returned; only requests to the bus are left out.
        if (linkLost_ || (due.guard.empty() && due.poll.empty())) break;
        for (const int node : due.guard) {
            PdoRecord request = cobIdRecord(heartbeatBase + node);
            // Node guarding asks with a remote frame on the heartbeat COB-ID, 0x705 for node 5,
            // and the node answers with one byte: its state and a toggle bit.
            request.remote = 1;
            request.length = 1;
            // Held for one request at a time. It must be released before the polls, which take the
            // hold themselves.
            const auto hold = access_.hold();
            CAN_RequestPDO(request);
        }
        for (const int node : due.poll) poll(node, now);
    }
    if (!linkLost_ && sdoEvery.count() > 0 && steady_clock::now() >= nextSdo_) {
        for (const int node : supervision_.watched()) {
            const auto f = supervision_.figures(node);
            // A lost node is passed over until the supervision no longer counts it as lost.
            if (f && !f->lost) measureSdo(node);
        }
        // Counted from the end of the reads, so a slow round does not make the next one due at
        // once.
        nextSdo_ = steady_clock::now() + sdoEvery;
    }
    return events;
}

// With sdoEvery at zero no measurement is made, so its time does not count here.
steady_clock::time_point Supervisor::nextDue() const {
    return sdoEvery.count() > 0 ? std::min(supervision_.nextDue(), nextSdo_) : supervision_.nextDue();
}

// The reset is noted before the command goes out, so the boot-up it causes cannot come in ahead of
// the note. The note stands even if sending then fails.
ApiResult Supervisor::nmt(int node, std::int32_t command) {
    if (command == VELK_NMT_RESET_NODE || command == VELK_NMT_RESET_COMMUNICATION)
        supervision_.resetByUs(node, steady_clock::now());
    const auto hold = access_.hold();
    return CAN_SetNodeState(node, command);
}

SupervisedNetworkIo::SupervisedNetworkIo(Supervisor &supervisor, std::vector<canopen::SupervisionEvent> &events,
                                         BusAccess access, std::function<bool()> stopAsked)
    : LibraryNetworkIo(NetworkDescription{}, std::move(stopAsked), access), supervisor_(supervisor), events_(events) {}

// An empty string means the command was sent; otherwise it holds the reason.
std::string SupervisedNetworkIo::nmt(int node, std::int32_t command) {
    const ApiResult result = supervisor_.nmt(node, command);
    return result == VELK_OK ? "" : resultWords(result, 0);
}

std::optional<std::string> SupervisedNetworkIo::waitForNode(int node, std::chrono::milliseconds timeout) {
    if (waitForBootUp(node, timeout)) return "boot-up";
    return std::nullopt;
}

// Keeps the supervision running while it waits, so other nodes are still watched. Events of any
// node go to events_, and the whole batch is handed over before a boot-up ends the wait. A timeout
// of zero returns false without a step.
bool SupervisedNetworkIo::waitForBootUp(int node, std::chrono::milliseconds timeout) {
    const auto until = steady_clock::now() + timeout;
    // stopped() says so for a stop asked for and for a link gone.
    while (steady_clock::now() < until && stopped().empty() && !supervisor_.linkLost()) {
        bool booted = false;
        for (auto &e : supervisor_.step(until)) {
            // Checked before the event is moved from on the next line.
            booted = booted || (e.kind == canopen::EventKind::bootUp && e.node == node);
            events_.push_back(std::move(e));
        }
        if (booted) return true;
    }
    return false;
}

// A heartbeat period the network does not give becomes 0, which makes start() read it from the
// node unless guarding is fully set.
std::vector<canopen::WatchSettings> watchSettingsOf(const NetworkDescription &network) {
    std::vector<canopen::WatchSettings> nodes;
    for (const auto &n : network.nodes) {
        canopen::WatchSettings w;
        w.node = n.id;
        w.heartbeatMs = n.heartbeatMs.value_or(0);
        w.consumerMs = n.consumerMs.value_or(0);
        w.guardTimeMs = n.guardTimeMs;
        w.lifeTimeFactor = n.lifeTimeFactor;
        nodes.push_back(w);
    }
    return nodes;
}

// Gives, for example, "node 5 configured again after its unexpected boot-up: 12 values of its DCF
// written; started (340 ms)". A failure ends the text early, without refusals or duration.
std::string reconfiguredWords(const NodeReport &r) {
    std::string words = "node " + std::to_string(r.node) + " configured again after its unexpected boot-up: ";
    if (!r.failure.empty()) return words + "failed: " + r.failure;
    if (r.configuration == Configuration::skipped)
        words += "its configuration already held (" + r.configurationWhy + ")";
    else if (r.configuration == Configuration::failed)
        words += "failed: " + r.configurationWhy;
    else
        words += std::to_string(r.dcfWrites) + " values of its DCF written";
    for (const auto &refusal : r.refusals) words += "; refused: " + refusal.step + ": " + refusal.why;
    if (r.started) words += "; started";
    return words + " (" + std::to_string(r.took.count()) + " ms)";
}

// Stricter than the words may sound: one refused step is enough for false, even if the node was
// started. A skipped configuration counts as good.
bool reconfiguredOk(const NodeReport &r) {
    return r.failure.empty() && r.configuration != Configuration::failed && r.refusals.empty();
}

}  // namespace velk::client
