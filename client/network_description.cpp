// SPDX-License-Identifier: MIT
#include "client/network_description.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#ifdef VELK_WITH_YAML
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>
#endif

#include "client/words.h"

namespace velk::client {
namespace {

using Tree = nlohmann::ordered_json;

// Both formats become one tree, so that one set of checks reads them.
class Reader {
public:
    explicit Reader(const std::string &fileName) : fileName_(fileName) {}

    // Every check ends here by throwing, so code after a failed check can rely on what was
    // checked. With field "nodes[0].id" the message reads "net.json: nodes[0].id: ...", and with
    // an empty field the file name is followed directly by what went wrong.
    [[noreturn]] void fail(const std::string &field, const std::string &what) const {
        throw DescriptionError(fileName_ + ": " + (field.empty() ? "" : field + ": ") + what);
    }

    // Every member of `object` must be one of `known`.
    void onlyKnown(const Tree &object, const std::string &field, std::initializer_list<const char *> known) const {
        // A misspelt field is refused with the list of accepted names, since ignoring it would
        // quietly leave a default in force. Callers pass the value through object() first, so the
        // keys seen here are field names.
        for (const auto &[key, value] : object.items()) {
            bool found = false;
            std::string names;
            for (const char *k : known) {
                found = found || key == k;
                names += (names.empty() ? "" : ", ") + std::string(k);
            }
            if (!found) fail(join(field, key), "unknown field (known here: " + names + ")");
        }
    }

    // Top-level fields have no parent and stay bare: ("", "retries") gives "retries", ("nodes[0]",
    // "id") gives "nodes[0].id".
    static std::string join(const std::string &field, const std::string &key) {
        return field.empty() ? key : field + "." + key;
    }

    // Hands back the same value it was given, not a copy, so the check can stand inside the call
    // that uses the object.
    const Tree &object(const Tree &value, const std::string &field) const {
        if (!value.is_object()) fail(field, "is " + kindOf(value) + ", not an object of fields");
        return value;
    }

    // Neither 1 nor the quoted text "true" counts as a boolean. A plain YAML true does, because
    // yamlScalar has typed it by then.
    bool boolean(const Tree &value, const std::string &field) const {
        if (!value.is_boolean()) fail(field, "is " + kindOf(value) + ", not true or false");
        return value.get<bool>();
    }

    // Text that is present must also say something: an empty string is an error here, not the same
    // as leaving the field out.
    std::string text(const Tree &value, const std::string &field) const {
        if (!value.is_string()) fail(field, "is " + kindOf(value) + ", not text");
        const auto &s = value.get_ref<const std::string &>();
        if (s.empty()) fail(field, "is empty");
        if (s.size() > maxDescriptionString)
            fail(field, "is " + std::to_string(s.size()) + " characters long; at most " +
                            std::to_string(maxDescriptionString) + " are read");
        return s;
    }

    // An integer low..high: a JSON integer, or text in decimal or 0x hex
    // (identities are written in hex, which JSON numbers cannot be).
    std::uint64_t integer(const Tree &value, const std::string &field, std::uint64_t low, std::uint64_t high,
                          bool hexRange = false) const {
        // Built before the value is looked at because two different failures below quote it.
        const std::string range = hexRange ? hexNumber(low, 8) + ".." + hexNumber(high, 8)
                                           : std::to_string(low) + ".." + std::to_string(high);
        std::uint64_t n = 0;
        // Unsigned is asked first because is_number_integer is true for unsigned numbers as well.
        // What reaches the second branch was written with a minus sign, so -1 for an id fails as
        // "-1 is not 1..127".
        if (value.is_number_unsigned()) {
            n = value.get<std::uint64_t>();
        } else if (value.is_number_integer()) {
            fail(field, std::to_string(value.get<std::int64_t>()) + " is not " + range);
        } else if (value.is_string() && !value.get_ref<const std::string &>().empty()) {
            const auto &s = value.get_ref<const std::string &>();
            // The size test leaves a bare "0x" to the decimal branch, where it fails at the x.
            const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            // std::from_chars does not take a "0x" prefix, so it is skipped: "0x1F" is read from
            // "1F" in base 16 and gives 31.
            const char *first = s.data() + (hex ? 2 : 0);
            const char *last = s.data() + s.size();
            // Parsing must use up the whole text. "12ab" stops at the a and is refused, as is a
            // number too large for 64 bits.
            const auto [end, error] = std::from_chars(first, last, n, hex ? 16 : 10);
            if (error != std::errc{} || end != last)
                fail(field, "\"" + shortened(s) + "\" is not a number (decimal, or hex with 0x)");
        } else {
            // Fractions, empty text, null, booleans, lists and objects end up here.
            fail(field, "is " + kindOf(value) + ", not a whole number");
        }
        // Both bounds are inclusive. Callers cast the result to narrower types and depend on
        // `high` fitting them.
        if (n < low || n > high) fail(field, (hexRange ? hexNumber(n, 8) : std::to_string(n)) + " is not " + range);
        return n;
    }

    // Takes whole numbers and fractions alike, but not a number given as text.
    double number(const Tree &value, const std::string &field) const {
        if (!value.is_number()) fail(field, "is " + kindOf(value) + ", not a number");
        return value.get<double>();
    }

    static std::string shortened(const std::string &s) { return s.size() > 40 ? s.substr(0, 40) + "…" : s; }

    // Each phrase is worded to follow "is " in a message, as in "is a list, not text". Null is
    // called empty because that is how a YAML field with nothing after its colon looks to its
    // writer.
    static std::string kindOf(const Tree &value) {
        if (value.is_null()) return "empty";
        if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
        if (value.is_number()) return "the number " + value.dump();
        if (value.is_string()) return "the text \"" + shortened(value.get_ref<const std::string &>()) + "\"";
        if (value.is_array()) return "a list";
        return "an object";
    }

    const std::string &fileName() const { return fileName_; }

private:
    // Besides opening every message, this is the path that sheetPath resolves the eds and dcf
    // names against.
    std::string fileName_;
};

Tree parseJson(std::string_view text, const Reader &reader) {
    // Duplicate keys would otherwise keep the last silently; the depth is
    // bounded before anything is built.
    std::vector<std::set<std::string>> keys;
    // Runs for every parse event. `keys` holds one set of names for each object still open, so
    // "id" may appear in every node but only once within one.
    const auto check = [&](int depth, nlohmann::json::parse_event_t event, Tree &parsed) {
        using Event = nlohmann::json::parse_event_t;
        // fail throws a DescriptionError out of the parser. The catch below takes parse_error
        // only, so the message arrives unchanged.
        if (static_cast<std::size_t>(depth) > maxDescriptionDepth)
            reader.fail("", "nested deeper than " + std::to_string(maxDescriptionDepth) + " levels");
        if (event == Event::object_start) keys.emplace_back();
        if (event == Event::object_end && !keys.empty()) keys.pop_back();
        if (event == Event::key && !keys.empty()) {
            // At a key event the parsed value is the key itself, as a JSON string.
            const auto key = parsed.get<std::string>();
            if (!keys.back().insert(key).second) reader.fail("", "the field \"" + key + "\" is given twice");
        }
        // False would make the parser drop the value from the tree.
        return true;
    };
    try {
        return Tree::parse(text.begin(), text.end(), check);
    } catch (const nlohmann::json::parse_error &e) {
        // "parse error at line 3, column 5: syntax error while parsing
        // object - unexpected '}'; expected string literal" without the
        // library's own prefix.
        std::string what = e.what();
        // If the library's wording lacks the phrase, the whole message is shown.
        const auto at = what.find("parse error");
        reader.fail("", "not JSON: " + (at == std::string::npos ? what : what.substr(at)));
    }
}

#ifdef VELK_WITH_YAML
// Plain scalars are typed as JSON would have them; quoted ones stay text.
Tree yamlScalar(const YAML::Node &node) {
    const std::string &s = node.Scalar();
    // yaml-cpp tags a quoted scalar "!", so a quoted "true" or "12" remains text whatever it looks
    // like.
    if (node.Tag() == "!") return s;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    // Only these spellings are booleans. A plain yes or on stays text and is then refused by
    // Reader::boolean.
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    // A hex number that does not parse completely, or does not fit 64 bits, stays text, so that
    // Reader::integer can refuse it by quoting what was written.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::uint64_t u = 0;
    if (hex) {
        const auto [end, error] = std::from_chars(s.data() + 2, s.data() + s.size(), u, 16);
        if (error == std::errc{} && end == s.data() + s.size()) return u;
        return s;
    }
    // Unsigned comes before signed so that numbers without a sign get the type the JSON parser
    // gives them, which Reader::integer depends on. The base is 10 even with leading zeros: 010 is
    // 10.
    if (auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), u);
        error == std::errc{} && end == s.data() + s.size())
        return u;
    // Reached by whole numbers with a minus sign, since the unsigned parse stops at it.
    std::int64_t i = 0;
    if (auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), i);
        error == std::errc{} && end == s.data() + s.size())
        return i;
    // A decimal fraction ("2.5"); anything else is text.
    std::istringstream in(s);
    double d = 0;
    // The character test keeps words such as inf and nan from becoming numbers, and eof demands
    // that all of the text was used: 2.5 becomes a number, while 1.2.3 stops at its second point
    // and stays text.
    if (s.find_first_not_of("0123456789.+-eE") == std::string::npos && in >> d && in.eof() && std::isfinite(d))
        return d;
    return s;
}

// Turns yaml-cpp's nodes into the tree that parseJson also yields. One builder serves one
// document, because its count runs over the whole of it.
struct YamlBuilder {
    const Reader &reader;
    // Counts visits, not distinct nodes: a list that is aliased ten times counts ten times, with
    // everything in it.
    std::size_t values = 0;

    // `depth` is 1 for the root and grows by one with each map or list entered. Both limits are
    // tested before the node is expanded, so an oversized document stops early.
    Tree build(const YAML::Node &node, std::size_t depth) {
        // Aliases share nodes: a few lines can stand for millions of values.
        if (++values > maxDescriptionValues)
            reader.fail("", "holds more than " + std::to_string(maxDescriptionValues) + " values");
        if (depth > maxDescriptionDepth)
            reader.fail("", "nested deeper than " + std::to_string(maxDescriptionDepth) + " levels");
        switch (node.Type()) {
        case YAML::NodeType::Map: {
            Tree object = Tree::object();
            for (const auto &item : node) {
                if (!item.first.IsScalar()) reader.fail("", "a field's name is not text");
                const std::string key = item.first.Scalar();
                // Must come before the assignment, which would replace the first value without a
                // word.
                if (object.contains(key)) reader.fail("", "the field \"" + key + "\" is given twice");
                object[key] = build(item.second, depth + 1);
            }
            return object;
        }
        case YAML::NodeType::Sequence: {
            Tree list = Tree::array();
            for (const auto &item : node) list.push_back(build(item, depth + 1));
            return list;
        }
        case YAML::NodeType::Scalar: return yamlScalar(node);
        // A field with nothing after its colon becomes null, which the typed checks then report as
        // empty.
        default: return nullptr;
        }
    }
};

Tree parseYaml(std::string_view text, const Reader &reader) {
    try {
        // Syntax errors and yaml-cpp's own nesting limit show up in this call, before the builder
        // sees a node.
        const YAML::Node root = YAML::Load(std::string(text));
        YamlBuilder builder{reader};
        return builder.build(root, 1);
    } catch (const YAML::DeepRecursion &) {
        // DeepRecursion is itself a YAML::Exception, so its handler has to stand before the
        // general one.
        reader.fail("", "nested deeper than " + std::to_string(maxDescriptionDepth) + " levels");
    } catch (const YAML::Exception &e) {
        // yaml-cpp counts lines and columns from 0, people from 1.
        reader.fail("", "not YAML: line " + std::to_string(e.mark.line + 1) + ", column " +
                            std::to_string(e.mark.column + 1) + ": " + e.msg);
    }
}
#endif

// A relative sheet name is taken from the description's folder, not from the working directory:
// "eds/drive.eds" named in "plant/net.json" gives "plant/eds/drive.eds". Whether the sheet exists
// is not looked at here.
std::string sheetPath(const std::string &fileName, const std::string &given) {
    const std::filesystem::path path(given);
    // "/x" is not absolute on Windows (it has no drive) but is no relative
    // path either.
    if (path.is_absolute() || path.has_root_directory()) return given;
    // A description named without a folder has an empty parent path, and the given name is then
    // used unchanged.
    const auto folder = std::filesystem::path(fileName).parent_path();
    // One separator throughout: Windows takes '/' as well.
    return folder.empty() ? given : (folder / path).generic_string();
}

ExpectedIdentity identityOf(const Reader &r, const Tree &value, const std::string &field) {
    r.onlyKnown(r.object(value, field), field, {"vendor", "product", "revision", "serial"});
    // A part that is not given stays without a value, which differs from a part given as 0.
    ExpectedIdentity identity;
    // Pairing each name with a pointer to its member lets one loop apply the same range and
    // message to all four parts.
    const struct {
        const char *name;
        std::optional<std::uint32_t> ExpectedIdentity::*part;
    } parts[] = {{"vendor", &ExpectedIdentity::vendor},
                 {"product", &ExpectedIdentity::product},
                 {"revision", &ExpectedIdentity::revision},
                 {"serial", &ExpectedIdentity::serial}};
    // The contains test is needed: operator[] on a const tree may not be used with a missing key.
    for (const auto &p : parts)
        if (value.contains(p.name))
            identity.*p.part =
                static_cast<std::uint32_t>(r.integer(value[p.name], Reader::join(field, p.name), 0, 0xFFFFFFFF, true));
    return identity;
}

// Reads one entry of the node list. `field` is its place in the file, such as "nodes[2]", and
// prefixes every message. Fields left out keep NodeDescription's defaults.
NodeDescription nodeOf(const Reader &r, const Tree &value, const std::string &field) {
    r.onlyKnown(r.object(value, field), field,
                {"id", "eds", "dcf", "identity", "mandatory", "heartbeatMs", "consumerMs", "guardTimeMs",
                 "lifeTimeFactor", "configureOnBoot"});
    NodeDescription node;
    // Kept so that a later node with the same id can be reported with the place of the first.
    node.field = field;
    if (!value.contains("id")) r.fail(field, "has no \"id\" (the node id, 1..127)");
    node.id = static_cast<int>(r.integer(value["id"], field + ".id", 1, 127));
    if (value.contains("eds") && value.contains("dcf"))
        r.fail(field, "gives both \"eds\" and \"dcf\"; a DCF configures the node, an EDS only names its entries");
    if (value.contains("eds")) node.eds = sheetPath(r.fileName(), r.text(value["eds"], field + ".eds"));
    if (value.contains("dcf")) node.dcf = sheetPath(r.fileName(), r.text(value["dcf"], field + ".dcf"));
    if (value.contains("identity")) node.identity = identityOf(r, value["identity"], field + ".identity");
    if (value.contains("mandatory")) node.mandatory = r.boolean(value["mandatory"], field + ".mandatory");
    // 0 is allowed and means that the heartbeat is switched off. It must be read before
    // consumerMs, which is checked against it.
    if (value.contains("heartbeatMs"))
        node.heartbeatMs =
            static_cast<std::uint16_t>(r.integer(value["heartbeatMs"], field + ".heartbeatMs", 0, 65535));
    if (value.contains("consumerMs")) {
        node.consumerMs = static_cast<std::uint16_t>(r.integer(value["consumerMs"], field + ".consumerMs", 1, 65535));
        // A consumer time within the period would find the node lost
        // between any two of its heartbeats.
        if (node.heartbeatMs == 0)
            r.fail(field + ".consumerMs", "is given, but heartbeatMs 0 switches the heartbeat off");
        // Applies only when heartbeatMs is given, since otherwise there is no period to compare
        // with. Equal times are refused too: a heartbeat of 1000 needs a consumer time of at least
        // 1001.
        if (node.heartbeatMs && *node.consumerMs <= *node.heartbeatMs)
            r.fail(field + ".consumerMs",
                   std::to_string(*node.consumerMs) + " is not above heartbeatMs " + std::to_string(*node.heartbeatMs));
    }
    // The two booleans differ exactly when one field is there without the other.
    if (value.contains("guardTimeMs") != value.contains("lifeTimeFactor"))
        r.fail(field, "gives only one of \"guardTimeMs\" and \"lifeTimeFactor\"; node guarding needs both");
    // After the check above, guardTimeMs being present means that lifeTimeFactor is as well, so it
    // can be read without a test of its own.
    if (value.contains("guardTimeMs")) {
        node.guardTimeMs =
            static_cast<std::uint16_t>(r.integer(value["guardTimeMs"], field + ".guardTimeMs", 1, 65535));
        node.lifeTimeFactor =
            static_cast<std::uint8_t>(r.integer(value["lifeTimeFactor"], field + ".lifeTimeFactor", 1, 255));
    }
    if (value.contains("configureOnBoot"))
        node.configureOnBoot = r.boolean(value["configureOnBoot"], field + ".configureOnBoot");
    return node;
}

// Shared by both formats, and so the one place for rules about the network as a whole. The first
// problem found throws, so no half-read description is ever returned.
NetworkDescription networkOf(const Reader &r, const Tree &root) {
    r.onlyKnown(r.object(root, ""), "", {"nodes", "bootTimeout", "retries", "start", "store"});
    NetworkDescription network;
    network.fileName = r.fileName();
    // An empty list is refused as well as a missing one, so a returned network has at least one
    // node.
    if (!root.contains("nodes")) r.fail("", "has no \"nodes\" (the list of the network's nodes)");
    const Tree &nodes = root["nodes"];
    if (!nodes.is_array()) r.fail("nodes", "is " + Reader::kindOf(nodes) + ", not a list of nodes");
    if (nodes.empty()) r.fail("nodes", "is empty; describe at least one node");
    // Node ids run from 1 to 127 and may not repeat, so a longer list cannot be right. Testing the
    // size first gives a clearer message than the first repeated id would.
    if (nodes.size() > 127)
        r.fail("nodes", "has " + std::to_string(nodes.size()) + " nodes; a network has at most 127");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string field = "nodes[" + std::to_string(i) + "]";
        NodeDescription node = nodeOf(r, nodes[i], field);
        // The search covers the nodes accepted so far, so the new one must be added only
        // afterwards. `twin` points into that vector and is not used once it grows.
        if (const NodeDescription *twin = findNode(network, node.id))
            r.fail(field + ".id", "node " + std::to_string(node.id) + " is described twice (also " + twin->field + ")");
        network.nodes.push_back(std::move(node));
    }
    if (root.contains("bootTimeout")) {
        const double seconds = r.number(root["bootTimeout"], "bootTimeout");
        // The limit is held in milliseconds while the file gives seconds.
        const double most = static_cast<double>(maxBootTimeout.count()) / 1000;
        if (!(seconds > 0 && seconds <= most))
            r.fail("bootTimeout", root["bootTimeout"].dump() + " is not a time in seconds above 0 and at most " +
                                      std::to_string(static_cast<int>(most)));
        // Rounded up so that a tiny time does not become 0: 0.0004 s gives 1 ms, and 2.5 s gives
        // 2500 ms. The range test above keeps the value within what the cast can hold.
        network.bootTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
    }
    if (root.contains("retries"))
        network.retries = static_cast<int>(r.integer(root["retries"], "retries", 0, maxRetries));
    if (root.contains("start")) {
        // The two words are matched exactly, so "All" is refused.
        const std::string start = r.text(root["start"], "start");
        if (start == "all")
            network.start = StartMode::all;
        else if (start == "each")
            network.start = StartMode::each;
        else
            r.fail("start",
                   "\"" + Reader::shortened(start) + "\" is neither \"all\" (at once) nor \"each\" (one by one)");
    }
    if (root.contains("store")) network.store = r.boolean(root["store"], "store");
    return network;
}

}  // namespace

// Goes by the ending alone, in upper or lower case: "PLANT.YML" is YAML. The suffixes passed to
// `ends` must be lower case, as only the file name is folded.
std::optional<DescriptionFormat> descriptionFormatOf(std::string_view fileName) {
    const auto ends = [&](std::string_view suffix) {
        // Without this test the subtraction below would wrap around for a name shorter than the
        // suffix.
        if (fileName.size() < suffix.size()) return false;
        const auto tail = fileName.substr(fileName.size() - suffix.size());
        for (std::size_t i = 0; i < suffix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
        return true;
    };
    if (ends(".json")) return DescriptionFormat::json;
    // Answers yaml even in a build that cannot read it, which leaves parseNetworkDescription to
    // say so in plain words.
    if (ends(".yaml") || ends(".yml")) return DescriptionFormat::yaml;
    return std::nullopt;
}

bool readsYaml() {
#ifdef VELK_WITH_YAML
    return true;
#else
    return false;
#endif
}

NetworkDescription parseNetworkDescription(std::string_view text, DescriptionFormat format,
                                           const std::string &fileName) {
    // `fileName` need not be opened here: it serves the messages and the folder of the sheets.
    const Reader reader(fileName);
    // Tested before either parser runs, so that neither works through an overlong text.
    if (text.size() > maxDescriptionBytes)
        reader.fail("", "is longer than " + std::to_string(maxDescriptionBytes) + " bytes, the most a description has");
    if (format == DescriptionFormat::json) return networkOf(reader, parseJson(text, reader));
#ifdef VELK_WITH_YAML
    return networkOf(reader, parseYaml(text, reader));
#else
    reader.fail("", "this build reads no YAML (it was built without yaml-cpp); write the description in JSON");
#endif
}

NetworkDescription readNetworkDescription(const std::string &fileName) {
    const Reader reader(fileName);
    const auto format = descriptionFormatOf(fileName);
    // Decided before opening, so a wrong ending is reported even if the file does not exist.
    if (!format) reader.fail("", "a network description ends in .json, .yaml or .yml");
    // Binary mode keeps line ends as they are, so the size limit counts the bytes in the file.
    std::ifstream in(fileName, std::ios::binary);
    if (!in) reader.fail("", "cannot be opened");
    // One byte more than allowed: a longer file fills the buffer, and parseNetworkDescription then
    // refuses it by its size. The rest of the file is never read.
    std::string text(maxDescriptionBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end before the buffer is full sets eof and fail, which is the normal case here.
    // Only bad means a read error.
    if (in.bad()) reader.fail("", "cannot be read");
    // Cuts off the zeros after the last byte read, which would otherwise reach the parser.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parseNetworkDescription(text, *format, fileName);
}

// Null if no node has the id. The pointer goes into network.nodes, so it lasts only until that
// vector changes.
const NodeDescription *findNode(const NetworkDescription &network, int id) {
    for (const auto &node : network.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

}  // namespace velk::client
