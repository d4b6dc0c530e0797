// SPDX-License-Identifier: MIT
// A network description: the nodes a master expects on its bus, what each
// is configured from, and how the network is brought up. Read from JSON or
// YAML (by the file's suffix); every field is checked, and a file that
// does not read says where in words ("net.yaml: nodes[2].id: 300 is not
// 1..127").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk::client {

// The identity a node must report in 0x1018; a part left out is not
// checked.
struct ExpectedIdentity {
    std::optional<std::uint32_t> vendor, product, revision, serial;
    bool any() const { return vendor || product || revision || serial; }
};

struct NodeDescription {
    int id = 0;
    // Paths as the file gives them, relative ones made relative to the
    // description's folder; at most one of them is set. A DCF configures the
    // node; an EDS only names its entries.
    std::string eds;
    std::string dcf;
    ExpectedIdentity identity;
    bool mandatory = true;
    // 0x1017 to set, in milliseconds (0 switches the heartbeat off); none
    // leaves the node's own.
    std::optional<std::uint16_t> heartbeatMs;
    // How long the watch lets a heartbeat be missing before the node is
    // lost; none: 1.5 x the period.
    std::optional<std::uint16_t> consumerMs;
    // Node guarding for a node without a heartbeat: a remote frame every
    // guard time, lost after that many times the life time factor; both
    // set or neither (0).
    std::uint16_t guardTimeMs = 0;
    std::uint8_t lifeTimeFactor = 0;
    // Configure the node again when it boots later (a power cycle).
    bool configureOnBoot = false;
    // Where the node is in the file, for messages: "nodes[2]".
    std::string field;
};

enum class StartMode {
    all,   // one NMT start to every node, once all are configured
    each,  // each node started once it is configured
};

struct NetworkDescription {
    std::string fileName;  // as given
    std::vector<NodeDescription> nodes;
    std::chrono::milliseconds bootTimeout{10000};
    int retries = 1;
    StartMode start = StartMode::all;
    bool store = false;
};

// A description that does not read, with the file and the field in words.
class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Limits on what a description may hold.
inline constexpr std::size_t maxDescriptionBytes = 1 << 20;
inline constexpr std::size_t maxDescriptionDepth = 16;
inline constexpr std::size_t maxDescriptionValues = 20000;  // after YAML aliases are expanded
inline constexpr std::size_t maxDescriptionString = 4096;
inline constexpr int maxRetries = 100;
inline constexpr std::chrono::milliseconds maxBootTimeout{3600 * 1000};

enum class DescriptionFormat { json, yaml };

// The format a file name's suffix gives (.json, .yaml, .yml); none for
// another suffix.
std::optional<DescriptionFormat> descriptionFormatOf(std::string_view fileName);
// Whether this build reads YAML (it needs yaml-cpp).
bool readsYaml();

// `text` as the description `fileName` (named so in messages; relative
// sheet paths are taken from its folder). Throws DescriptionError.
NetworkDescription parseNetworkDescription(std::string_view text, DescriptionFormat format,
                                           const std::string &fileName);
// Reads the file, its format by suffix. Throws DescriptionError.
NetworkDescription readNetworkDescription(const std::string &fileName);

// The node of that id, or null.
const NodeDescription *findNode(const NetworkDescription &network, int id);

}  // namespace velk::client
