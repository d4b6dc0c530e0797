// SPDX-License-Identifier: MIT
// What the bridge thread learns about the bridge and its nodes, for the
// publishing thread, the stream thread and HTTP's threads to read. Only
// the bridge thread writes; each part has its own lock, and no lock here
// is held while another is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "payloads.h"
#include "velkcanopen.h"

namespace velk::gateway {

class BridgeState {
public:
    // node id -> presence, state (the library's VELK_NODE_* and VELK_STATE_*).
    using Nodes = std::map<int, std::pair<std::uint8_t, std::uint8_t>>;
    // COB-ID -> the TPDO mapped on it.
    using Mappings = std::map<std::int32_t, MappedTpdo>;

    std::string firmware() const {
        std::lock_guard<std::mutex> hold(firmwareLock_);
        return firmware_;
    }
    void setFirmware(std::string firmware) {
        std::lock_guard<std::mutex> hold(firmwareLock_);
        firmware_ = std::move(firmware);
    }

    std::int32_t link() const { return link_; }
    void setLink(std::int32_t state) { link_ = state; }

    Nodes nodes() const {
        std::lock_guard<std::mutex> hold(nodesLock_);
        return nodes_;
    }
    bool knowsNode(int node) const {
        std::lock_guard<std::mutex> hold(nodesLock_);
        return nodes_.count(node) != 0;
    }
    // False when the node was known so already.
    bool setNode(int node, std::uint8_t presence, std::uint8_t state) {
        std::lock_guard<std::mutex> hold(nodesLock_);
        const auto known = nodes_.find(node);
        if (known != nodes_.end() && known->second == std::make_pair(presence, state)) return false;
        nodes_[node] = {presence, state};
        return true;
    }
    void forgetNodes() {
        std::lock_guard<std::mutex> hold(nodesLock_);
        nodes_.clear();
    }

    // `use` runs with the mappings locked: it must not take another lock
    // of this class.
    template <class Use>
    void withMappings(Use &&use) const {
        std::lock_guard<std::mutex> hold(mappingsLock_);
        use(static_cast<const Mappings &>(mappings_));
    }
    void setMappings(Mappings mappings) {
        std::lock_guard<std::mutex> hold(mappingsLock_);
        mappings_ = std::move(mappings);
    }

private:
    mutable std::mutex firmwareLock_;
    std::string firmware_;  // "major.minor"; empty until read on this link
    std::atomic<std::int32_t> link_{VELK_LINK_CLOSED};
    mutable std::mutex nodesLock_;
    Nodes nodes_;
    mutable std::mutex mappingsLock_;
    Mappings mappings_;
};

}  // namespace velk::gateway
