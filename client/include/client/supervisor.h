// SPDX-License-Identifier: MIT
// Node supervision run on the library: the watched nodes' heartbeat and
// emergency COB-IDs registered, their frames taken from the PDO ring and the
// bridge's events from its queue, guarding remote frames sent and states
// polled when they fall due. One thread drives it; it takes no callbacks.
// It takes every frame of the ring and every event of the queue: a host
// that wants them too (its PDOs, its own event log) feeds a
// canopen::Supervision itself instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "canopen/supervision.h"
#include "velkcanopen.h"

namespace velk::client {

class Supervisor {
public:
    // How often each node's SDO round trip is measured (a read of 0x1000);
    // 0: only by the reads of start().
    static constexpr std::chrono::milliseconds sdoEvery{10000};

    // `nodes` as the network description gives them; a node with neither a
    // heartbeat period nor guarding has its 0x1017 read by start().
    explicit Supervisor(std::vector<canopen::WatchSettings> nodes);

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
    canopen::Supervision supervision_;
    std::vector<std::string> notes_;
    bool linkLost_ = false;
    std::uint64_t dropped_ = 0;
    std::chrono::steady_clock::time_point nextSdo_{};
};

}  // namespace velk::client
