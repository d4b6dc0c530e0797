// SPDX-License-Identifier: MIT
// velkgate's link to the bridge through the library: connects by host name,
// registers the callbacks and the PDOs, reads the TPDO mappings of the
// nodes with a data sheet, polls the nodes, and connects again after a
// loss. Its loop runs on a thread of its own; what it learns goes to
// BridgeState and to the Publisher.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "bridge_state.h"
#include "metrics.h"
#include "canopen/eds.h"
#include "verbs.h"
#include "outbox.h"
#include "publishing.h"
#include "settings.h"

namespace velk::gateway {

class NetworkMaster;

class Bridge {
public:
    Bridge(const Settings &settings, const std::map<int, canopen::DataSheet> &sheets, BridgeState &state,
           Publisher &publisher, Metrics &metrics, const std::atomic<bool> &stop);

    // Where the library's receive thread puts PDOs; `outbox` null: no
    // broker, `stream` null: no stream. Set before the loop starts; the
    // library has one set of callbacks per process, hence one inbox for
    // them. `metrics` counts every frame fetched. `master` (null: none)
    // takes its heartbeats and emergencies there; of them only those in
    // `pdos` (as --pdo names them) are published too.
    static void deliverPdosTo(Outbox *outbox, Outbox *stream, Metrics *metrics, NetworkMaster *master = nullptr,
                              const std::vector<std::int32_t> &pdos = {});
    // Set, if at all, before the loop starts.
    void superviseWith(NetworkMaster *master) { master_ = master; }
    std::mutex &apiLock() { return apiLock_; }
    // Until `stop` (and wake); disconnects before it returns.
    void loop();
    void wake();
    // After the loop: the library calls no callback any more.
    static void releaseCallbacks();

    // A command (from MQTT or HTTP) on the open link, after whatever the
    // library is doing for the bridge thread or another command.
    CommandReply command(std::string_view verb, std::string_view body);

private:
    bool connect();
    // False when a read failed for want of an answer (not an abort): what
    // it could not read is read again at the next poll. With apiLock_.
    bool readMappings();
    void retryMappings();
    // With apiLock_. False when the bridge did not answer in time; the
    // status then goes without the firmware until a later poll gets it.
    bool readFirmware();
    void handleEvents();
    void pollNodes();
    void publishLink(std::int32_t state);
    // An NMT reset among the commands, for the master.
    void noteReset(std::string_view body);
    void publishNodeState(int node, std::uint8_t presence, std::uint8_t state);
    // With the link gone nothing is known of the nodes' states any more.
    void publishNodeStatesUnknown();

    const Settings &s_;
    const std::map<int, canopen::DataSheet> &sheets_;
    BridgeState &state_;
    Publisher &publisher_;
    Metrics &metrics_;
    const std::atomic<bool> &stop_;
    // The library's calls, one at a time: commands never run while the
    // bridge thread is connecting or registering (those calls run outside
    // "api_mutex"). Taken before any lock of BridgeState.
    std::mutex apiLock_;
    bool mappingsComplete_ = true;  // on the bridge thread, with apiLock_
    NetworkMaster *master_ = nullptr;
};

}  // namespace velk::gateway
