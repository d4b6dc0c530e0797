// SPDX-License-Identifier: MIT
// Node supervision run on the library: the watched nodes' heartbeat and
// emergency COB-IDs registered, their frames taken from the PDO ring and the
// bridge's events from its queue, guarding remote frames sent and states
// polled when they fall due. One thread drives it; it takes no callbacks.
// On its own it takes every frame of the ring and every event of the
// queue; a host that wants them too (its PDOs, its own event log) hands it
// the frames through a FrameFeed and the events through supervision().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "canopen/supervision.h"
#include "client/bring_up.h"
#include "client/frame_feed.h"
#include "velkcanopen.h"

namespace velk::client {

class Supervisor {
public:
    // How often each node's SDO round trip is measured (a read of 0x1000);
    // 0: only by the reads of start().
    static constexpr std::chrono::milliseconds sdoEvery{10000};

    // `nodes` as the network description gives them; a node with neither a
    // heartbeat period nor guarding has its 0x1017 read by start().
    // With a feed in `access` it takes no events from the library's queue
    // and registers no COB-IDs: the feed's owner does.
    explicit Supervisor(std::vector<canopen::WatchSettings> nodes, BusAccess access = {});

    // Registers 0x700 + node and 0x080 + node of every node, reads the
    // missing periods and starts watching. False with `error` in words when
    // the bridge would not register them; a period that cannot be read
    // leaves its node to node events and polls, said in notes().
    bool start(std::string *error);
    // What start() found out about the nodes, in words.
    const std::vector<std::string> &notes() const { return notes_; }

    // Waits for frames and events until `until` or the next time anything
    // falls due, whichever is first (at most `tick`, so that the caller can
    // look at its own flags), then does what is due. The events since the
    // last call, oldest first.
    std::vector<canopen::SupervisionEvent> step(std::chrono::steady_clock::time_point until,
                                                std::chrono::milliseconds tick = std::chrono::milliseconds(200));
    // When step() has anything to do next.
    std::chrono::steady_clock::time_point nextDue() const;
    // True once the bridge closed the link or a receive failed.
    bool linkLost() const { return linkLost_; }
    // Events the bound dropped since start (oldest first).
    std::uint64_t eventsDropped() const { return dropped_; }

    // An NMT command of ours: a reset makes the node's next boot-up one we
    // asked for.
    ApiResult nmt(int node, std::int32_t command);

    const canopen::Supervision &supervision() const { return supervision_; }
    canopen::Supervision &supervision() { return supervision_; }

private:
    void poll(int node, std::chrono::steady_clock::time_point now);
    void measureSdo(int node);

    std::vector<canopen::WatchSettings> nodes_;
    BusAccess access_;
    RingFeed ring_;
    canopen::Supervision supervision_;
    std::vector<std::string> notes_;
    bool linkLost_ = false;
    std::uint64_t dropped_ = 0;
    std::vector<BusFrame> frames_;  // kept for its capacity
    std::chrono::steady_clock::time_point nextSdo_{};
};

// The bus for configuring a node again while it is watched: its NMT
// commands go through the supervisor (so that the boot-up after our reset
// is taken as asked for), and a wait for a boot-up steps the supervisor,
// keeping the events it brings in `events` for the caller.
class SupervisedNetworkIo : public LibraryNetworkIo {
public:
    // The supervisor registered the nodes' COB-IDs already: none again
    // (a bridge's list of them is not endless).
    SupervisedNetworkIo(Supervisor &supervisor, std::vector<canopen::SupervisionEvent> &events, BusAccess access,
                        std::function<bool()> stopAsked);
    std::string nmt(int node, std::int32_t command) override;
    std::optional<std::string> waitForNode(int node, std::chrono::milliseconds timeout) override;
    bool waitForBootUp(int node, std::chrono::milliseconds timeout) override;

private:
    Supervisor &supervisor_;
    std::vector<canopen::SupervisionEvent> &events_;
};

// How the description's nodes are watched: their heartbeat period and
// consumer time, or their guarding.
std::vector<canopen::WatchSettings> watchSettingsOf(const NetworkDescription &network);

// What configuring a node again after its boot-up came to, in words, and
// whether all of it went through.
std::string reconfiguredWords(const NodeReport &report);
bool reconfiguredOk(const NodeReport &report);

}  // namespace velk::client
