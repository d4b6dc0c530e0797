// SPDX-License-Identifier: MIT
// velkgate's network master (--network FILE): the network brought up from
// its description each time the link opens, its nodes supervised, and a
// node that boots unexpectedly configured again where the description says
// so. It takes its heartbeat and emergency frames from the library's
// receive thread, where velkgate drains the ring, and its events from the
// bridge thread, which runs it; its calls of the library go under the
// bridge's lock, between the commands.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "canopen/eds.h"
#include "client/bring_up.h"
#include "client/frame_feed.h"
#include "client/inbox.h"
#include "client/network_description.h"
#include "client/supervisor.h"
#include "payloads.h"
#include "publishing.h"
#include "settings.h"

namespace velk::gateway {

class NetworkMaster {
public:
    // Reads the description and the data sheets its nodes name; throws
    // SettingsError in words when one does not read.
    NetworkMaster(const Settings &settings, Publisher &publisher, std::mutex &apiLock, const std::atomic<bool> &stop);
    ~NetworkMaster();

    // The description's sheets for the nodes `sheets` has none for: their
    // TPDOs are then published by name too. Before any thread starts.
    void lendSheets(std::map<int, canopen::DataSheet> &sheets) const;
    // The COB-IDs to register at each connection: 0x700 + id and
    // 0x080 + id of every node.
    std::vector<std::int32_t> cobIds() const;

    // On the library's receive thread: true when the frame is one of the
    // master's (it keeps a copy).
    bool offer(const PdoRecord &record);
    bool hasFrames();

    // On the bridge thread, with the link open: the bring-up, then the
    // supervision.
    void linkOpened();
    void linkClosed();
    void event(const client::BusEvent &event);
    // Whatever is due: the frames taken, guarding and polls, the events
    // published, a node configured again.
    void step();
    // When step() has anything to do next.
    client::Clock::time_point nextDue() const;

    // From a command thread: an NMT command velkgate sent for a user, so
    // that the boot-up after its reset is taken as asked for.
    void commanded(int node, std::int32_t nmtCommand);

    // For the HTTP API's threads: each supervised node's latest figures as
    // published, and the last bring-up's report (null before one ended).
    std::map<int, ordered_json> health() const;
    ordered_json report() const;

private:
    class Frames;
    void publish(const canopen::SupervisionEvent &event);
    void publishHealth(int node, client::Clock::time_point now);
    void publishAllHealth();

    const Settings &s_;
    Publisher &publisher_;
    std::mutex &apiLock_;
    const std::atomic<bool> &stop_;
    client::NetworkDescription network_;
    std::map<std::string, canopen::DataSheet> sheets_;  // by path as the description gives it
    client::SheetSource sheetSource_;
    std::bitset<0x800> cobIds_;
    std::unique_ptr<Frames> frames_;
    // On the bridge thread; null while the link is not open.
    std::unique_ptr<client::Supervisor> supervisor_;
    client::Clock::time_point nextHealth_{};
    // NMT resets sent by commands, for the bridge thread to take.
    std::mutex resetsLock_;
    std::vector<int> resets_;
    // What the HTTP API reads.
    mutable std::mutex viewLock_;
    std::map<int, ordered_json> health_;
    ordered_json report_;
};

}  // namespace velk::gateway
