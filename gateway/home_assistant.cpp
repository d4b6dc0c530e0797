// SPDX-License-Identifier: MIT
#include "home_assistant.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "canopen/data_type.h"
#include "canopen/pdo_mapping.h"
#include "client/mappings.h"
#include "settings.h"

namespace velk::gateway {

namespace {

using nlohmann::ordered_json;

// A config and what it describes, for HaDiscovery to tell what went away.
struct Entity {
    HaConfig config;
    int valueOfNode = 0;  // a TPDO value's node; 0 for the others
    int stateOfNode = 0;  // a node state's node; 0 for the others
};

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// A Jinja string literal that reads back as `text`: Jinja takes Python's
// escapes in it, and a "}}" inside a literal ends nothing.
std::string jinjaQuoted(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x" + hex(byte, 2);
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Names come from data sheets, which need not be UTF-8: such bytes are
// replaced rather than thrown at the bridge thread.
std::string text(const ordered_json &j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// velkgate's status is JSON ({"state":"online",…}, the will
// {"state":"offline"}); the link's is too, open or silent being a link
// that carries the bus.
ordered_json availability(const std::string &topics, bool withLink) {
    ordered_json list = ordered_json::array();
    list.push_back({{"topic", topics + "status"},
                    {"value_template", "{{ value_json.state }}"},
                    {"payload_available", "online"},
                    {"payload_not_available", "offline"}});
    if (withLink)
        list.push_back({{"topic", topics + "link"},
                        {"value_template", "{{ 'online' if value_json.state in ['open', 'silent'] else 'offline' }}"},
                        {"payload_available", "online"},
                        {"payload_not_available", "offline"}});
    return list;
}

class Builder {
public:
    Builder(const HaSource &source)
        : s_(source), rigId_("velk_" + haIdOf(source.rig)), topics_("velk/" + source.rig + "/") {}

    // One device per node, not one per rig: a node is a product of its own
    // maker (its data sheet's VendorName and ProductName), and Home
    // Assistant groups, names and disables entities by device. The rig is
    // a device too (velkgate and its link), which the nodes' devices are
    // reached through.
    ordered_json rigDevice() const {
        return {{"identifiers", {rigId_}}, {"name", s_.rig}, {"model", "velkgate"}, {"sw_version", s_.version}};
    }
    ordered_json nodeDevice(int node, const canopen::DataSheet *sheet) const {
        ordered_json d{{"identifiers", {rigId_ + "_node" + std::to_string(node)}},
                       {"name", s_.rig + " node " + std::to_string(node)}};
        if (sheet) {
            for (const auto &[field, key] : {std::pair{"manufacturer", "VendorName"}, {"model", "ProductName"}}) {
                const auto found = sheet->deviceInfo.find(key);
                if (found != sheet->deviceInfo.end() && !found->second.empty()) d[field] = found->second;
            }
        }
        d["via_device"] = rigId_;
        return d;
    }

    // A sensor `object` (an id level) reading `valueTemplate` out of
    // velk/<rig>/`stateTopic`.
    HaConfig sensor(const std::string &object, const std::string &name, const std::string &stateTopic,
                    const std::string &valueTemplate, ordered_json device, bool withLink,
                    const char *stateClass = nullptr) const {
        ordered_json j;
        j["name"] = name;
        j["unique_id"] = rigId_ + "_" + object;
        j["state_topic"] = topics_ + stateTopic;
        j["value_template"] = valueTemplate;
        if (stateClass) j["state_class"] = stateClass;
        j["availability"] = availability(topics_, withLink);
        j["availability_mode"] = "all";
        j["device"] = std::move(device);
        j["origin"] = {{"name", "velkgate"}, {"sw_version", s_.version}};
        return {s_.prefix + "/sensor/" + rigId_ + "/" + object + "/config", text(j)};
    }

private:
    const HaSource &s_;
    const std::string rigId_;
    const std::string topics_;
};

// Home Assistant keeps statistics of a measurement: a number.
const char *stateClassOf(const canopen::Entry *entry) {
    if (!entry) return nullptr;
    const auto kind = canopen::dataTypeInfo(entry->basicType).kind;
    using canopen::TypeKind;
    return kind == TypeKind::signedInteger || kind == TypeKind::unsignedInteger || kind == TypeKind::real
               ? "measurement"
               : nullptr;
}

std::string valueKey(const canopen::DataSheet *sheet, const canopen::MappedEntry &entry) {
    std::string key = client::mappedEntryName(sheet, entry);
    return key.empty() ? client::entryText(entry.index, entry.subIndex) : key;
}

const canopen::DataSheet *sheetOf(const std::map<int, canopen::DataSheet> &sheets, int node) {
    const auto found = sheets.find(node);
    return found == sheets.end() ? nullptr : &found->second;
}

std::vector<Entity> entities(const HaSource &source, const BridgeState::Mappings &mappings,
                             const std::map<int, canopen::DataSheet> &sheets, const BridgeState::Nodes &nodes) {
    const Builder b(source);
    std::vector<Entity> out;
    out.push_back({b.sensor("link", "Link", "link", "{{ value_json.state }}", b.rigDevice(), false)});

    std::set<int> described;
    for (const auto &[node, ps] : nodes) described.insert(node);
    for (const auto &[node, sheet] : sheets) described.insert(node);
    for (const auto &[cob, m] : mappings) described.insert(m.node);
    for (const int node : described) {
        const std::string n = std::to_string(node);
        Entity e{b.sensor("node" + n + "_state", "NMT state", "node/" + n + "/state", "{{ value_json.state }}",
                          b.nodeDevice(node, sheetOf(sheets, node)), false)};
        e.stateOfNode = node;
        out.push_back(std::move(e));
    }

    std::size_t values = 0;
    for (const auto &[cob, m] : mappings) {
        if (!m.pdo.mapping) continue;
        const auto &entries = m.pdo.mapping->entries;
        // The keys putDecoded gives the values in "values"; of two entries
        // under one key the payload holds the later.
        std::vector<std::string> keys;
        for (const auto &me : entries) keys.push_back(me.isDummy() ? "" : valueKey(m.sheet, me));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const canopen::MappedEntry &me = entries[i];
            const std::string &key = keys[i];
            if (me.isDummy() ||
                std::find(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end(), key) != keys.end())
                continue;
            if (++values > maxHaValues) break;
            // By the TPDO's number and the entry, which outlive a restart;
            // the COB-ID may be moved, and is only where the values go.
            const std::string object = "node" + std::to_string(m.node) + "_tpdo" + std::to_string(m.pdo.number) + "_" +
                                       hex(me.index, 4) + "_" + hex(me.subIndex, 2);
            Entity e{b.sensor(object, key, "pdo/" + cobIdText(cob),
                              "{{ value_json['values'][" + jinjaQuoted(key) + "] }}", b.nodeDevice(m.node, m.sheet),
                              true, stateClassOf(m.sheet ? m.sheet->find(me.index, me.subIndex) : nullptr))};
            e.valueOfNode = m.node;
            out.push_back(std::move(e));
        }
    }
    std::sort(out.begin(), out.end(), [](const Entity &x, const Entity &y) { return x.config.topic < y.config.topic; });
    return out;
}

}  // namespace

std::string haIdOf(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            out += c;
        else
            out += "_" + hex(byte, 2);
    }
    return out;
}

std::vector<HaConfig> haConfigs(const HaSource &source, const BridgeState::Mappings &mappings,
                                const std::map<int, canopen::DataSheet> &sheets, const BridgeState::Nodes &nodes) {
    std::vector<HaConfig> out;
    for (auto &e : entities(source, mappings, sheets, nodes)) out.push_back(std::move(e.config));
    return out;
}

std::vector<HaConfig> HaDiscovery::update(const BridgeState::Mappings &mappings,
                                          const std::map<int, canopen::DataSheet> &sheets,
                                          const BridgeState::Nodes &nodes) {
    std::set<int> mappedNodes;
    for (const auto &[cob, m] : mappings) mappedNodes.insert(m.node);
    std::vector<HaConfig> out;
    std::set<std::string> now;
    for (auto &e : entities(source_, mappings, sheets, nodes)) {
        now.insert(e.config.topic);
        if (e.stateOfNode) nodesDescribed_.insert(e.stateOfNode);
        auto &was = published_[e.config.topic];
        if (was.payload == e.config.payload) continue;
        was = {e.config.payload, e.valueOfNode};
        out.push_back(std::move(e.config));
    }
    for (auto it = published_.begin(); it != published_.end();) {
        if (!now.count(it->first) && it->second.valueOfNode && mappedNodes.count(it->second.valueOfNode)) {
            out.push_back({it->first, ""});
            it = published_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace velk::gateway
