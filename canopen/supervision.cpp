// SPDX-License-Identifier: MIT
#include "canopen/supervision.h"

#include <algorithm>
#include <cstdio>

#include "canopen/emergency_code.h"

namespace velk::canopen {

namespace {

// Works out from frames, poll answers and time which nodes are alive, and queues an event for each
// change. Each node is watched by one source at a time, its heartbeat, node guarding or the
// bridge's events and polls, and the source can change when the evidence does. Input methods first
// pass the time through clamp, then update the node's record and emit events; due() applies the
// deadlines, names the nodes to guard or poll and hands the events over. nextDue() repeats the
// conditions of expire() and due(), so the three have to be changed together. A node must be given
// to watch() before anything else about it is taken in.
constexpr std::uint32_t heartbeatBase = 0x700, emergencyBase = 0x080;
constexpr std::chrono::seconds sameEmergency{1};

// The state byte of a heartbeat or guarding answer (without the toggle
// bit) as the library's state code; none for a byte that is no state.
std::optional<std::uint8_t> wireState(std::uint8_t byte) {
    switch (byte) {
    case 0x04: return stateStopped;
    case 0x05: return stateOperational;
    case 0x7F: return statePreOperational;
    default: return std::nullopt;
    }
}

double millisecondsOf(SupervisionClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string nodeWords(int node) { return "node " + std::to_string(node); }

// `digits` is the least number of hex digits, padded with zeros: hex(0x5, 2) is "0x05".
std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

const char *supervisedStateName(std::uint8_t state) {
    switch (state) {
    case stateStopped: return "stopped";
    case stateOperational: return "operational";
    case statePreOperational: return "pre-operational";
    case stateBootUp: return "boot-up";
    default: return "unknown";
    }
}

const char *sourceName(Source source) {
    switch (source) {
    case Source::heartbeat: return "heartbeat";
    case Source::guarding: return "guarding";
    case Source::eventsAndPolls: return "node events and polls";
    }
    // Reached only by a value that is none of the enumerators. Without a default label, compilers
    // can warn when a new one is not handled above.
    return "unknown";
}

const char *eventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::lost: return "lost";
    case EventKind::back: return "back";
    case EventKind::bootUp: return "boot-up";
    case EventKind::stateChanged: return "state";
    case EventKind::emergency: return "emergency";
    case EventKind::sourceChanged: return "source";
    }
    return "unknown";
}

const char *bootKindName(BootKind kind) {
    switch (kind) {
    case BootKind::expected: return "expected";
    case BootKind::afterOurReset: return "after our reset";
    case BootKind::unexpected: return "unexpected";
    }
    return "unknown";
}

// A loss outranks an unexpected boot, so a node that rebooted and then fell silent reads "lost".
const char *NodeFigures::health() const {
    if (lost) return "lost";
    if (unexpectedBoot) return "unexpected boot";
    return "ok";
}

// `consumerMs` holds the life time when the node is guarded; figures() fills it to suit the
// source.
std::string NodeFigures::sourceWords() const {
    switch (source) {
    case Source::heartbeat: return "heartbeat, consumer time " + std::to_string(consumerMs) + " ms";
    case Source::guarding: return "node guarding, life time " + std::to_string(consumerMs) + " ms";
    case Source::eventsAndPolls: return "the bridge's node events and state polls";
    }
    return "unknown";
}

Supervision::Supervision(TimePoint start) : now_(start) {}

TimePoint Supervision::clamp(TimePoint now) {
    // A clock that goes back is taken as standing still: no deadline moves
    // backwards and no gap comes out negative.
    now_ = std::max(now_, now);
    return now_;
}

Supervision::Watched *Supervision::find(int node) {
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Replaces the whole record of the node: counters, state, an awaited boot and a remembered reset
// are all gone afterwards, while events already queued stay. For a changed node, expectBoot and
// resetByUs therefore have to come after this call. Guarding needs both its time and a factor
// above 0; otherwise the node falls to events and polls.
bool Supervision::watch(const WatchSettings &settings, TimePoint now) {
    if (settings.node < 1 || settings.node > 127) return false;
    now = clamp(now);
    Watched w;
    w.settings = settings;
    // A period of 0 would make a poll due at once again and again, and the caller would never
    // sleep.
    if (w.settings.pollMs == 0) w.settings.pollMs = 1000;
    if (settings.heartbeatMs > 0)
        w.source = Source::heartbeat;
    else if (settings.guardTimeMs > 0 && settings.lifeTimeFactor > 0)
        w.source = Source::guarding;
    else
        w.source = Source::eventsAndPolls;
    w.since = now;
    // Due at once, so the first guarding frame or poll goes out with the next due().
    w.nextGuard = now;
    w.nextPoll = now;
    w.pollNow = w.source == Source::eventsAndPolls;
    nodes_[settings.node] = w;
    return true;
}

std::vector<int> Supervision::watched() const {
    std::vector<int> ids;
    for (const auto &[node, w] : nodes_) ids.push_back(node);
    return ids;
}

Milliseconds Supervision::consumer(const Watched &w) const {
    if (w.settings.consumerMs > 0) return Milliseconds(w.settings.consumerMs);
    // One and a half periods, rounded up: 100 ms gives 150, 125 ms gives (375 + 1) / 2 = 188. The
    // 64-bit product keeps a long period from overflowing.
    return Milliseconds((static_cast<std::uint64_t>(w.settings.heartbeatMs) * 3 + 1) / 2);
}

Milliseconds Supervision::lifeTime(const Watched &w) const {
    return Milliseconds(static_cast<std::uint64_t>(w.settings.guardTimeMs) * w.settings.lifeTimeFactor);
}

// Keeps the newest maxEvents events. A caller that does not fetch them loses the oldest and learns
// the number from due().
void Supervision::emit(SupervisionEvent event) {
    if (events_.size() >= maxEvents) {
        events_.pop_front();
        ++dropped_;
    }
    events_.push_back(std::move(event));
}

void Supervision::markLost(Watched &w, TimePoint now, const std::string &why, std::optional<TimePoint> silentFrom) {
    // One loss gives one event, however often the deadline is checked until the node is back.
    if (w.lost) return;
    w.lost = true;
    w.lastBeat.reset();  // the gap across a loss is no period
    SupervisionEvent e;
    e.kind = EventKind::lost;
    e.node = w.settings.node;
    e.at = now;
    // Measured from what the loss was decided by, so that it reads as the
    // words do: a guarded node heard otherwise since its last answer is
    // still one that did not answer.
    e.silent = std::chrono::duration_cast<Milliseconds>(now - silentFrom.value_or(w.lastHeard.value_or(w.since)));
    e.source = w.source;
    e.words = nodeWords(e.node) + " lost: " + why;
    emit(std::move(e));
}

// Does nothing for a node that is not lost, so callers need not ask first. It measures the silence
// from `lastHeard`, so a caller must set that to the present only after this call, or the event
// would report 0 ms.
void Supervision::back(Watched &w, TimePoint now) {
    if (!w.lost) return;
    w.lost = false;
    SupervisionEvent e;
    e.kind = EventKind::back;
    e.node = w.settings.node;
    e.at = now;
    e.silent = std::chrono::duration_cast<Milliseconds>(now - w.lastHeard.value_or(w.since));
    e.source = w.source;
    e.words = nodeWords(e.node) + " back after " + std::to_string(e.silent.count()) + " ms unheard (" +
              sourceName(w.source) + ")";
    emit(std::move(e));
}

// The first state learned is a change too, from "unknown". The words are built before `w.state` is
// overwritten, as they name the old state.
void Supervision::setState(Watched &w, std::uint8_t state, TimePoint now) {
    if (state == w.state) return;
    SupervisionEvent e;
    e.kind = EventKind::stateChanged;
    e.node = w.settings.node;
    e.at = now;
    e.from = w.state;
    e.to = state;
    e.source = w.source;
    e.words = nodeWords(e.node) + " " + supervisedStateName(state) + " (was " + supervisedStateName(w.state) + ")";
    w.state = state;
    emit(std::move(e));
}

void Supervision::changeSource(Watched &w, Source source, TimePoint now, const std::string &why) {
    if (w.source == source) return;
    w.source = source;
    // Switched on a poll's answer: the next poll is a period away.
    w.nextPoll = now + Milliseconds(w.settings.pollMs);
    SupervisionEvent e;
    e.kind = EventKind::sourceChanged;
    e.node = w.settings.node;
    e.at = now;
    e.source = source;
    e.words = nodeWords(e.node) + ": " + why + "; watched by " + sourceName(source) + " now";
    emit(std::move(e));
}

// Records a boot and classes it: an awaited boot wins over a reset of ours, and a reset counts
// only within resetWindow. A reset 8 s ago makes it "after our reset", one 12 s ago leaves it
// "unexpected".
void Supervision::bootUp(Watched &w, TimePoint now) {
    BootKind kind = BootKind::unexpected;
    if (w.expectBoot) {
        kind = BootKind::expected;
    } else if (w.resetAt && now - *w.resetAt <= resetWindow) {
        kind = BootKind::afterOurReset;
    }
    // Both marks are used up by one boot, whichever of them decided, so a second boot soon after
    // counts as unexpected.
    w.expectBoot = false;
    w.resetAt.reset();
    // A lost node that boots gives two events, "back" and then "boot-up", and `lastHeard` must
    // still hold the old time here.
    back(w, now);
    w.lastHeard = now;
    ++w.bootUps;
    w.unexpectedBoot = kind == BootKind::unexpected;
    // A node that boots starts its heartbeat, and its guarding toggle, anew.
    w.lastBeat.reset();
    // The time until the first heartbeat or guarding answer after the boot is measured from the
    // boot and not from before it.
    w.deadlineFrom = now;
    w.lastAnswer = now;
    // After a boot, the first guarding answer carries toggle bit 0; an answer with 1 is then
    // refused by guardAnswer.
    w.toggle = false;
    w.requested = false;
    w.eventSeen = false;
    SupervisionEvent e;
    e.kind = EventKind::bootUp;
    e.node = w.settings.node;
    e.at = now;
    e.boot = kind;
    e.from = w.state;
    e.to = statePreOperational;
    e.source = w.source;
    e.words = nodeWords(e.node) + " booted " +
              (kind == BootKind::unexpected ? std::string("unexpectedly")
               : kind == BootKind::expected ? std::string("as expected")
                                            : std::string("after our reset"));
    // Boot-up leaves a node pre-operational: the boot-up says so, no state
    // change of its own.
    w.state = statePreOperational;
    emit(std::move(e));
}

// Applies the deadline of the node's source at `now`. Nodes watched by events and polls have none
// here: polled() decides on their loss. For a heartbeat, the deadline counts only once a first one
// was seen; before that, a single poll is asked for instead of calling the node lost.
void Supervision::expire(Watched &w, TimePoint now) {
    if (w.lost) return;
    if (w.source == Source::heartbeat && w.heartbeatSeen && w.deadlineFrom && now >= *w.deadlineFrom + consumer(w)) {
        markLost(w, now,
                 "no heartbeat for " +
                     std::to_string(std::chrono::duration_cast<Milliseconds>(now - *w.deadlineFrom).count()) +
                     " ms, consumer time " + std::to_string(consumer(w).count()) + " ms",
                 w.deadlineFrom);
    } else if (w.source == Source::guarding && now >= w.lastAnswer.value_or(w.since) + lifeTime(w)) {
        markLost(
            w, now,
            "no answer to node guarding for " +
                std::to_string(std::chrono::duration_cast<Milliseconds>(now - w.lastAnswer.value_or(w.since)).count()) +
                " ms, life time " + std::to_string(lifeTime(w).count()) + " ms",
            w.lastAnswer.value_or(w.since));
    } else if (w.source == Source::heartbeat && !w.heartbeatSeen && !w.probed && now >= w.since + consumer(w)) {
        // No heartbeat so far: the node may be away, or the bridge may not
        // forward its frames. A poll tells which.
        w.probed = true;
        w.pollNow = true;
    }
}

// Takes a heartbeat in whatever source the node has, for the counters, the gaps and the state.
// Bytes that are no known state are dropped without counting as a sign of life.
void Supervision::heartbeatFrame(Watched &w, std::uint8_t byte, TimePoint now) {
    const auto state = wireState(byte);
    if (!state) return;
    // The way back from polling: a node expected to send heartbeats was found by a poll only, and
    // now its frames do arrive. The switch comes before the back() below, which acts only for the
    // heartbeat source.
    if (w.source == Source::eventsAndPolls && w.settings.heartbeatMs > 0)
        changeSource(w, Source::heartbeat, now, "its heartbeat frames arrive");
    w.heartbeatSeen = true;
    ++w.heartbeats;
    // Two heartbeats handed over at one moment came in one batch: their
    // gap is not known.
    if (w.lastBeat && now > *w.lastBeat) {
        // Heartbeats at 0, 100 and 250 ms give gaps of 100 and 150: mean 125, worst 150. markLost
        // and bootUp clear `lastBeat`, so no gap spans a loss or a boot.
        const double gap = millisecondsOf(now - *w.lastBeat);
        ++w.gaps;
        w.gapSumMs += gap;
        w.gapWorstMs = std::max(w.gapWorstMs, gap);
    }
    w.lastBeat = now;
    w.deadlineFrom = now;
    // For a guarded node, a heartbeat updates `lastHeard` and the state but does not end a loss;
    // that takes an answer to guarding.
    if (w.source == Source::heartbeat) back(w, now);
    w.lastHeard = now;
    setState(w, *state, now);
}

// Bit 7 of the answer is the toggle, which the node flips with each answer; the other seven are
// the state. 0x85 is operational with toggle 1, so the next one must be 0x05. The first answer is
// taken with either toggle.
void Supervision::guardAnswer(Watched &w, std::uint8_t byte, TimePoint now) {
    const auto state = wireState(byte & 0x7F);
    if (!state) return;
    const bool toggle = (byte & 0x80) != 0;
    // An answer that repeats the last toggle bit is an old one, or another
    // node's: no proof that this one lives.
    if (w.toggle && *w.toggle != toggle) return;
    w.toggle = !toggle;
    w.requested = false;
    w.lastAnswer = now;
    back(w, now);
    w.lastHeard = now;
    setState(w, *state, now);
}

void Supervision::emergency(Watched &w, std::span<const std::uint8_t, 8> bytes, bool byFrame, TimePoint now) {
    std::array<std::uint8_t, 8> content{};
    std::copy(bytes.begin(), bytes.end(), content.begin());
    // The bridge may report one emergency both as a frame and as an event.
    if (w.lastEmergencyAt && now - *w.lastEmergencyAt <= sameEmergency && content == w.lastEmergency &&
        byFrame != w.lastEmergencyByFrame) {
        // The pair is complete, so the memory is cleared: a further report with this content
        // counts as a new emergency.
        w.lastEmergencyAt.reset();
        return;
    }
    w.lastEmergencyAt = now;
    w.lastEmergency = content;
    w.lastEmergencyByFrame = byFrame;
    ++w.emergencies;
    // An emergency shows that the node was heard, but it does not end a loss or move a deadline.
    w.lastHeard = now;
    SupervisionEvent e;
    e.kind = EventKind::emergency;
    e.node = w.settings.node;
    e.at = now;
    // The code comes low byte first: 0x30, 0x81 is 0x8130. Byte 2 is the error register and the
    // last five are the manufacturer's.
    e.errorCode = static_cast<std::uint16_t>(content[0] | content[1] << 8);
    e.errorRegister = content[2];
    std::copy(content.begin() + 3, content.end(), e.manufacturer.begin());
    e.source = w.source;
    std::string data;
    // substr(2) cuts the "0x" off, so the bytes read "01 A0 00 00 00".
    for (const auto b : e.manufacturer) data += (data.empty() ? "" : " ") + hex(b, 2).substr(2);
    e.words = nodeWords(e.node) + " emergency " + hex(e.errorCode, 4) + " (" + emergencyCodeText(e.errorCode) +
              "), register " + hex(e.errorRegister, 2) + ", data " + data;
    emit(std::move(e));
}

void Supervision::frame(std::uint32_t cobId, bool remote, std::span<const std::uint8_t> data, TimePoint now) {
    now = clamp(now);
    if (remote) return;  // requests, ours or another master's
    // Node ids run from 1 to 127, so 0x700 is left out, and likewise 0x080, which is SYNC by
    // default and no emergency.
    const bool heartbeat = cobId > heartbeatBase && cobId <= heartbeatBase + 127;
    const bool emcy = cobId > emergencyBase && cobId <= emergencyBase + 127;
    if (!heartbeat && !emcy) return;
    // The low seven bits are the node id in both ranges: 0x705 and 0x085 are both node 5.
    Watched *w = find(static_cast<int>(cobId & 0x7F));
    if (!w) return;
    // Before the frame is used, a deadline that has passed is settled. Otherwise a heartbeat
    // arriving too late would move the deadline on and the loss would go unreported.
    expire(*w, now);
    if (emcy) {
        if (data.size() == 8) emergency(*w, data.first<8>(), true, now);
        return;
    }
    if (data.size() != 1) return;
    const std::uint8_t byte = data[0];
    if (byte == 0x00) {
        bootUp(*w, now);
    } else if (w->source == Source::guarding && (w->requested || (byte & 0x80) != 0)) {
        guardAnswer(*w, byte, now);
    } else if ((byte & 0x80) == 0) {
        heartbeatFrame(*w, byte, now);
    }
}

void Supervision::emergencyEvent(int node, std::uint16_t code, std::uint8_t errorRegister,
                                 const std::array<std::uint8_t, 5> &manufacturer, TimePoint now) {
    now = clamp(now);
    Watched *w = find(node);
    if (!w) return;
    // Laid out as in the frame, code low byte first, so that emergency() can compare both ways
    // byte by byte.
    std::array<std::uint8_t, 8> bytes{static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8),
                                      errorRegister};
    std::copy(manufacturer.begin(), manufacturer.end(), bytes.begin() + 3);
    emergency(*w, bytes, false, now);
}

void Supervision::nodeEvent(int node, TimePoint now) {
    now = clamp(now);
    Watched *w = find(node);
    if (!w) return;
    // The event does not say what happened, so it is only noted; polled() decides with the answer
    // whether it was a loss, a return or a boot.
    w->pollNow = true;
    w->eventSeen = true;
}

// Handles two cases in turn. A heartbeat node never heard by heartbeat is getting the answer to
// its probe: present, it is watched by polls from now on; otherwise it is lost. Then, for a node
// watched by events and polls, the answer decides between lost, back and booted. For any other
// source the answer changes nothing further.
void Supervision::polled(int node, std::uint8_t presence, std::uint8_t state, TimePoint now) {
    now = clamp(now);
    Watched *w = find(node);
    if (!w) return;
    expire(*w, now);
    const bool present = presence == presencePresent;
    if (w->source == Source::heartbeat && !w->heartbeatSeen) {
        if (present)
            changeSource(*w, Source::eventsAndPolls, now,
                         "no heartbeat frame arrived within " + std::to_string(consumer(*w).count()) +
                             " ms although the bridge finds the node");
        else
            markLost(*w, now,
                     "no heartbeat within " + std::to_string(consumer(*w).count()) + " ms and the bridge reports it " +
                         (presence == presenceSilent ? "silent" : "absent"));
    }
    if (w->source != Source::eventsAndPolls) return;
    const bool event = w->eventSeen;
    // Used up by this answer, so that a later periodic poll does not take the same event for a
    // second boot.
    w->eventSeen = false;
    if (!present) {
        markLost(*w, now, std::string("the bridge reports it ") + (presence == presenceSilent ? "silent" : "absent"));
        return;
    }
    // Both are read before bootUp() and back() change them. An event on a node never heard before
    // is no boot by itself, as there is nothing to show that it was running.
    const bool wasLost = w->lost;
    const bool known = w->lastHeard.has_value();
    const bool bootAwaited = w->expectBoot || (w->resetAt && now - *w->resetAt <= resetWindow);
    // The bridge raises a node event when a heartbeat stops, when it comes
    // back and when the node boots: one while the node stayed present is a
    // boot.
    if (event && ((known && !wasLost) || bootAwaited)) {
        bootUp(*w, now);
    } else {
        back(*w, now);
    }
    // After back() and not before, because that measures the silence from the old value.
    w->lastHeard = now;
    // The bridge not knowing the state does not wipe out the last known one.
    if (state != stateUnknown) setState(*w, state, now);
}

void Supervision::resetByUs(int node, TimePoint now) {
    now = clamp(now);
    // Marks just the nodes watched now; one added later by watch() does not inherit the reset.
    for (auto &[id, w] : nodes_)
        if (node == 0 || id == node) w.resetAt = now;
}

// Unlike a reset of ours, this has no time limit: it holds until the node boots or watch()
// replaces its record.
void Supervision::expectBoot(int node) {
    if (Watched *w = find(node)) w->expectBoot = true;
}

void Supervision::sdoRoundTrip(int node, std::chrono::microseconds took) {
    Watched *w = find(node);
    if (!w || took.count() < 0) return;
    const double ms = static_cast<double>(took.count()) / 1000.0;
    w->sdoLastMs = ms;
    w->sdoWorstMs = std::max(w->sdoWorstMs.value_or(0.0), ms);
}

// Deadlines run first for each node, so a loss or a probe that expire() finds goes out with this
// same answer. Nodes named in `guard` and `poll` are booked as served, so the caller has to act on
// them; they are not named again until the next period.
Due Supervision::due(TimePoint now) {
    now = clamp(now);
    Due due;
    for (auto &[node, w] : nodes_) {
        expire(w, now);
        if (w.source == Source::guarding && now >= w.nextGuard) {
            due.guard.push_back(node);
            w.requested = true;
            // Counted from now and not from the time planned, so a late call leads to one frame
            // and not to a burst catching up. A lost node is guarded on, as an answer is what
            // brings it back.
            w.nextGuard = now + Milliseconds(w.settings.guardTimeMs);
        }
        const bool periodic = w.source == Source::eventsAndPolls && now >= w.nextPoll;
        // A poll asked for by an event or a probe goes out in any source and also restarts the
        // polling period.
        if (w.pollNow || periodic) {
            due.poll.push_back(node);
            w.pollNow = false;
            w.nextPoll = now + Milliseconds(w.settings.pollMs);
        }
    }
    due.events.assign(events_.begin(), events_.end());
    events_.clear();
    due.eventsDropped = dropped_;
    dropped_ = 0;
    return due;
}

// Must name the same moments that expire() and due() act on: too late and a loss is reported late,
// too early and the caller wakes for nothing. Waiting events or polls are due at once, given as
// the latest time the object was told.
TimePoint Supervision::nextDue() const {
    if (!events_.empty()) return now_;
    TimePoint next = TimePoint::max();
    for (const auto &[node, w] : nodes_) {
        if (w.pollNow) return now_;
        switch (w.source) {
        case Source::heartbeat:
            // A lost heartbeat node has no deadline left; a frame or a node event brings it back,
            // not the passing of time.
            if (w.lost) break;
            if (w.heartbeatSeen && w.deadlineFrom)
                next = std::min(next, *w.deadlineFrom + consumer(w));
            else if (!w.heartbeatSeen && !w.probed)
                next = std::min(next, w.since + consumer(w));
            break;
        case Source::guarding:
            next = std::min(next, w.nextGuard);
            if (!w.lost) next = std::min(next, w.lastAnswer.value_or(w.since) + lifeTime(w));
            break;
        case Source::eventsAndPolls: next = std::min(next, w.nextPoll); break;
        }
    }
    return next;
}

std::optional<NodeFigures> Supervision::figures(int node) const {
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return std::nullopt;
    const Watched &w = it->second;
    NodeFigures f;
    f.node = node;
    f.source = w.source;
    f.state = w.state;
    f.lost = w.lost;
    f.unexpectedBoot = w.unexpectedBoot;
    f.lastHeard = w.lastHeard;
    f.heartbeats = w.heartbeats;
    // One heartbeat makes no gap, so mean and worst stay unset instead of reading 0 ms.
    if (w.gaps > 0) {
        f.periodMeanMs = w.gapSumMs / static_cast<double>(w.gaps);
        f.periodWorstMs = w.gapWorstMs;
    }
    f.consumerMs = static_cast<std::uint32_t>(w.source == Source::guarding ? lifeTime(w).count() : consumer(w).count());
    f.bootUps = w.bootUps;
    f.emergencies = w.emergencies;
    f.sdoLastMs = w.sdoLastMs;
    f.sdoWorstMs = w.sdoWorstMs;
    return f;
}

std::vector<NodeFigures> Supervision::allFigures() const {
    std::vector<NodeFigures> all;
    // The ids come from the map that figures() searches, so its result is never empty here.
    for (const auto &[node, w] : nodes_) all.push_back(*figures(node));
    return all;
}

}  // namespace velk::canopen
