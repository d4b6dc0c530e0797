// SPDX-License-Identifier: MIT
// Node supervision on the host: a heartbeat consumer and a node-guarding
// master, without I/O and without threads. The caller feeds it what arrived
// and the time, asks it what is due, and sleeps until the next time
// anything falls due; tests drive it with a clock of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::canopen {

using SupervisionClock = std::chrono::steady_clock;
using TimePoint = SupervisionClock::time_point;
using Milliseconds = std::chrono::milliseconds;

// NMT states as the library reports them (CAN_GetNodeState's codes).
enum : std::uint8_t {
    stateUnknown = 0,
    stateStopped = 1,
    stateOperational = 2,
    statePreOperational = 3,
    stateBootUp = 4
};
// Presence as the library reports it (CAN_FindNode's codes).
enum : std::uint8_t { presenceAbsent = 0, presencePresent = 1, presenceSilent = 2 };

// "operational", …; "unknown" for any other code.
const char *supervisedStateName(std::uint8_t state);

// What a node is watched by. Heartbeat wins where both are set.
struct WatchSettings {
    int node = 0;                     // 1..127
    std::uint32_t heartbeatMs = 0;    // the period the node produces; 0: none expected
    std::uint32_t consumerMs = 0;     // how long a heartbeat may be missing; 0: 1.5 x the period
    std::uint32_t guardTimeMs = 0;    // node guarding: a remote frame this often ...
    std::uint8_t lifeTimeFactor = 0;  // ... and lost after this many guard times without an answer
    std::uint32_t pollMs = 1000;      // state polls this often where only node events and polls are to go by
};

enum class Source { heartbeat, guarding, eventsAndPolls };
// "heartbeat", "guarding", "node events and polls".
const char *sourceName(Source source);

enum class EventKind { lost, back, bootUp, stateChanged, emergency, sourceChanged };
enum class BootKind { expected, afterOurReset, unexpected };
// "lost", "back", "boot-up", "state", "emergency", "source".
const char *eventKindName(EventKind kind);
// "expected", "after our reset", "unexpected".
const char *bootKindName(BootKind kind);

struct SupervisionEvent {
    EventKind kind{};
    int node = 0;
    TimePoint at{};
    BootKind boot = BootKind::unexpected;                 // of a boot-up
    std::uint8_t from = stateUnknown, to = stateUnknown;  // of a state change
    Milliseconds silent{0};                               // of a loss: how long nothing was heard
    std::uint16_t errorCode = 0;                          // of an emergency
    std::uint8_t errorRegister = 0;
    std::array<std::uint8_t, 5> manufacturer{};
    Source source = Source::heartbeat;  // what the node is watched by from then on
    std::string words;                  // the event for a person to read
};

struct NodeFigures {
    int node = 0;
    Source source = Source::heartbeat;
    std::uint8_t state = stateUnknown;
    bool lost = false;
    bool unexpectedBoot = false;  // its last boot-up was one nobody asked for
    std::optional<TimePoint> lastHeard;
    std::uint64_t heartbeats = 0;
    // Gaps between heartbeats: mean and worst, in milliseconds, once two came.
    std::optional<double> periodMeanMs, periodWorstMs;
    std::uint32_t consumerMs = 0;
    std::uint64_t bootUps = 0, emergencies = 0;
    std::optional<double> sdoLastMs, sdoWorstMs;
    // "ok", "lost", "unexpected boot".
    const char *health() const;
    // "heartbeat every 100 ms, consumer time 150 ms" and the like.
    std::string sourceWords() const;
};

// What the caller is to do now.
struct Due {
    std::vector<SupervisionEvent> events;  // since the last call, oldest first
    std::vector<int> guard;                // send a guarding remote frame to these (taken as sent now)
    std::vector<int> poll;                 // ask the bridge for these nodes' presence and state
    std::uint64_t eventsDropped = 0;       // events past the bound that were dropped (oldest first)
};

class Supervision {
public:
    static constexpr std::size_t maxEvents = 1024;  // held between two calls of due()
    // How long a reset of ours makes a boot-up one we asked for.
    static constexpr Milliseconds resetWindow{10000};

    explicit Supervision(TimePoint start);

    // Starts or changes watching a node; false (nothing changes) for a node
    // id outside 1..127.
    bool watch(const WatchSettings &settings, TimePoint now);
    std::vector<int> watched() const;

    // A frame that arrived: heartbeats, boot-ups and guarding answers on
    // 0x700 + node, emergencies on 0x080 + node. Anything else is ignored.
    void frame(std::uint32_t cobId, bool remote, std::span<const std::uint8_t> data, TimePoint now);
    // An emergency the bridge reported as an event; one already seen as a
    // frame (same node and content, within a second) is not counted again.
    void emergencyEvent(int node, std::uint16_t code, std::uint8_t errorRegister,
                        const std::array<std::uint8_t, 5> &manufacturer, TimePoint now);
    // The bridge's node event: its node is polled next.
    void nodeEvent(int node, TimePoint now);
    // The answer to a poll (CAN_FindNode's presence, CAN_GetNodeState's state).
    void polled(int node, std::uint8_t presence, std::uint8_t state, TimePoint now);
    // We reset the node (0: every node): its next boot-up is ours.
    void resetByUs(int node, TimePoint now);
    // We expect the node to boot (a bring-up waiting for it).
    void expectBoot(int node);
    void sdoRoundTrip(int node, std::chrono::microseconds took);

    Due due(TimePoint now);
    // When anything falls due next; TimePoint::max() when nothing will.
    TimePoint nextDue() const;

    std::optional<NodeFigures> figures(int node) const;
    std::vector<NodeFigures> allFigures() const;

private:
    struct Watched {
        WatchSettings settings;
        Source source = Source::heartbeat;
        std::uint8_t state = stateUnknown;
        bool lost = false, unexpectedBoot = false;
        bool heartbeatSeen = false;  // a heartbeat frame ever came from it
        bool probed = false;         // polled once because no heartbeat came
        std::optional<TimePoint> lastHeard, lastBeat, deadlineFrom, lastAnswer;
        TimePoint since{};  // watched from, or its boot
        std::uint64_t heartbeats = 0, gaps = 0;
        double gapSumMs = 0, gapWorstMs = 0;
        std::uint64_t bootUps = 0, emergencies = 0;
        std::optional<double> sdoLastMs, sdoWorstMs;
        // Node guarding.
        std::optional<bool> toggle;  // the toggle bit the next answer must carry; none: either
        bool requested = false;
        TimePoint nextGuard{};
        // Polls.
        bool pollNow = false, eventSeen = false;
        TimePoint nextPoll{};
        bool expectBoot = false;
        std::optional<TimePoint> resetAt;
        // The last emergency, to recognise it coming by the other way.
        std::optional<TimePoint> lastEmergencyAt;
        std::array<std::uint8_t, 8> lastEmergency{};
        bool lastEmergencyByFrame = false;
    };

    TimePoint clamp(TimePoint now);
    Milliseconds consumer(const Watched &w) const;
    Milliseconds lifeTime(const Watched &w) const;
    void emit(SupervisionEvent event);
    void expire(Watched &w, TimePoint now);
    void back(Watched &w, TimePoint now);
    void setState(Watched &w, std::uint8_t state, TimePoint now);
    void bootUp(Watched &w, TimePoint now);
    // `silentFrom`: what the loss was decided by; none: the last time the
    // node was heard.
    void markLost(Watched &w, TimePoint now, const std::string &why, std::optional<TimePoint> silentFrom = {});
    void heartbeatFrame(Watched &w, std::uint8_t byte, TimePoint now);
    void guardAnswer(Watched &w, std::uint8_t byte, TimePoint now);
    void emergency(Watched &w, std::span<const std::uint8_t, 8> bytes, bool byFrame, TimePoint now);
    void changeSource(Watched &w, Source source, TimePoint now, const std::string &why);
    Watched *find(int node);

    TimePoint now_;
    std::map<int, Watched> nodes_;
    std::deque<SupervisionEvent> events_;
    std::uint64_t dropped_ = 0;
};

}  // namespace velk::canopen
