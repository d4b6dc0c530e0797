// SPDX-License-Identifier: MIT
// Home Assistant's MQTT discovery: the retained config topics that make
// velkgate's telemetry entities of Home Assistant, made from what the
// bridge thread knows. No I/O: the Publisher puts what comes out of here
// on the broker.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge_state.h"
#include "canopen/eds.h"

namespace velk::gateway {

// One retained config; an empty payload removes the entity it made.
struct HaConfig {
    std::string topic;
    std::string payload;
    bool operator==(const HaConfig &) const = default;
};

// What is described to Home Assistant, and under which names.
struct HaSource {
    std::string prefix;   // the discovery prefix, "homeassistant"
    std::string rig;      // as given: the topics are velk/<rig>/…
    std::string version;  // velkgate's, for the config's origin and the rig's device
};

// `text` as one level of a Home Assistant object id, which takes only
// [A-Za-z0-9_-]: letters, digits and '-' stay, every other byte (and '_')
// becomes '_' and two hex digits, so that two rig names never share an id.
std::string haIdOf(const std::string &text);

// Nodes may map far more than anyone shows in Home Assistant (512 TPDOs of
// 64 entries each): the values after the first this many, by COB-ID, are
// not described.
inline constexpr std::size_t maxHaValues = 2048;

// Every config for the entities there are now: the rig's link, each node's
// NMT state (nodes seen or with a data sheet), and each value of a mapped
// TPDO, as a sensor. Sorted by topic.
std::vector<HaConfig> haConfigs(const HaSource &source, const BridgeState::Mappings &mappings,
                                const std::map<int, canopen::DataSheet> &sheets, const BridgeState::Nodes &nodes);

// What was published, so that only what changed goes again, and a TPDO
// value no longer mapped is removed. On one thread only (the bridge's).
class HaDiscovery {
public:
    explicit HaDiscovery(HaSource source) : source_(std::move(source)) {}

    // The configs new or changed since the last update, and an empty one
    // for each TPDO value that went away. A node that gave no mapping at
    // all keeps its values' entities: it may be off for now, and Home
    // Assistant would forget what its user set for them.
    std::vector<HaConfig> update(const BridgeState::Mappings &mappings, const std::map<int, canopen::DataSheet> &sheets,
                                 const BridgeState::Nodes &nodes);
    // False for a node whose state has no entity yet: an update is due.
    bool describes(int node) const { return nodesDescribed_.count(node) != 0; }

private:
    struct Published {
        std::string payload;
        int valueOfNode = 0;  // the node of a TPDO value's entity; 0 for the others
    };
    HaSource source_;
    std::map<std::string, Published> published_;  // by topic
    std::set<int> nodesDescribed_;
};

}  // namespace velk::gateway
