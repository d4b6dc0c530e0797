// SPDX-License-Identifier: MIT
// velkgate's GET /metrics and GET /health: the OpenMetrics text read back
// by a parser of the format's rules, then both endpoints of a daemon
// against a simulated bridge.
#include <chrono>
#include <cctype>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "http_daemon.h"
#include "metrics.h"
#include "support/child_process.h"
#include "support/mosquitto_broker.h"
#include "velkcanopen.h"

#include <unistd.h>

namespace {

using nlohmann::json;
using velk::gateway::Metrics;
using namespace std::chrono_literals;

// ---- A reader of the text format ---------------------------------------------

struct Sample {
    // One line of values, its labels already unescaped by readLabels. The name is the full one
    // with its suffix, such as velkgate_commands_total, not that of the family.
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Opened by a # TYPE line. The unit and the help stay empty unless their own metadata lines
// follow, and the samples keep the order of the text, which histogramFaults relies on.
struct Family {
    std::string name, type, unit, help;
    std::vector<Sample> samples;
};

struct Exposition {
    std::vector<Family> families;
    std::string error;  // empty when the text keeps every rule checked here

    // The pointer leads into this Exposition's own vector, so it holds only as long as the
    // Exposition does. On the result of a parse() that is not kept, it may be compared with
    // nullptr but not followed.
    const Family *family(const std::string &name) const {
        for (const auto &f : families)
            if (f.name == name) return &f;
        return nullptr;
    }
    // The value of the one sample of that name and those labels.
    std::optional<double> value(const std::string &name, const std::map<std::string, std::string> &labels = {}) const {
        // The label sets must be equal as a whole: a sample with one more label than asked for is
        // not found. An absent sample gives nullopt, not 0, so that a test can tell "never
        // counted" from "counted zero times".
        for (const auto &f : families)
            for (const auto &s : f.samples)
                if (s.name == name && s.labels == labels) return s.value;
        return std::nullopt;
    }
};

// The sample names a family of each type may have.
const std::map<std::string, std::vector<std::string>> suffixes = {
    {"counter", {"_total", "_created"}},
    {"gauge", {""}},
    {"histogram", {"_bucket", "_count", "_sum", "_created"}},
    {"info", {"_info"}},
    {"stateset", {""}},
    {"unknown", {""}},
};

// A digit is allowed anywhere but in front. The casts are needed because isalpha and isdigit are
// undefined for a negative char, which a byte above 0x7F is where char is signed.
bool nameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// `line` from `at`: name="value",... up to '}'. False on any other form.
bool readLabels(const std::string &line, std::size_t &at, std::map<std::string, std::string> *labels) {
    // `at` comes in just past the '{'. With "{}" the loop does not run and the empty label set is
    // accepted.
    while (at < line.size() && line[at] != '}') {
        std::size_t start = at;
        while (at < line.size() && nameChar(line[at], at == start)) ++at;
        const std::string name = line.substr(start, at - start);
        // `at` can equal the size of the line here, which compare() allows: it then compares an
        // empty string, finds a difference, and the line is refused.
        if (name.empty() || line.compare(at, 2, "=\"") != 0) return false;
        at += 2;
        std::string value;
        while (at < line.size() && line[at] != '"') {
            if (line[at] == '\\') {
                if (++at == line.size()) return false;
                const char e = line[at];
                if (e == 'n')
                    value += '\n';
                else if (e == '\\' || e == '"')
                    value += e;
                else
                    return false;
            } else {
                value += line[at];
            }
            ++at;
        }
        // The end of the line means the closing quote never came. A failed emplace means the same
        // label name was given twice, which would otherwise hide one of the two values.
        if (at == line.size() || !labels->emplace(name, value).second) return false;
        ++at;
        if (at < line.size() && line[at] == ',') ++at;
    }
    // Leaving the loop without a '}' means the set was never closed. Otherwise step past it, so
    // that parse() finds the space before the value at `at`.
    if (at == line.size()) return false;
    ++at;
    return true;
}

// The infinities come first because the character check below would refuse their letters. That
// check also keeps out what stod would take by itself: leading blanks, hexadecimal, "nan" and
// "inf".
std::optional<double> readValue(const std::string &text) {
    if (text == "+Inf") return INFINITY;
    if (text == "-Inf") return -INFINITY;
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // stod stops quietly at the first character it cannot use. For "1.2.3" it reads 1.2 and sets
    // `used` to 3 of 5 characters, so the text is refused.
    if (used != text.size()) return std::nullopt;
    return v;
}

// Reads the text line by line and stops at the first broken rule. The families read up to there
// are returned along with the error, so a test has to check `error` before it trusts the rest.
Exposition parse(const std::string &text) {
    Exposition e;
    const auto fail = [&](const std::string &why, const std::string &line) {
        e.error = why + ": " + line;
        return e;
    };
    // The newline after EOF is part of the rule, so a text cut off just before it fails too. The
    // message quotes at most the last 40 characters.
    constexpr std::string_view eof = "# EOF\n";
    if (text.size() < eof.size() || text.compare(text.size() - eof.size(), eof.size(), eof) != 0)
        return fail("it does not end with # EOF", text.substr(text.size() > 40 ? text.size() - 40 : 0));
    // The final marker is taken off before the lines are read. A second "# EOF" further up
    // therefore reaches the metadata branch, where its empty name matches no family, and fails.
    std::istringstream lines(text.substr(0, text.size() - eof.size()));
    std::string line;
    std::set<std::string> declared;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            std::istringstream words(line.substr(2));
            std::string kind, name, rest;
            words >> kind >> name;
            // What follows the name is taken whole, since a help text has blanks of its own. For
            // TYPE it is the type, for UNIT the unit.
            std::getline(words >> std::ws, rest);
            if (kind == "TYPE") {
                if (!suffixes.count(rest)) return fail("unknown type", line);
                // All samples of a family have to stand under one declaration, so a name that
                // comes up again is an error even when its type is the same.
                if (!declared.insert(name).second) return fail("a family declared twice", line);
                e.families.push_back({name, rest, "", "", {}});
                continue;
            }
            // UNIT and HELP must name the family declared last. TYPE thus has to come first here,
            // and metadata cannot be added to an earlier family.
            if (e.families.empty() || e.families.back().name != name)
                return fail("metadata of no family declared just before", line);
            if (kind == "UNIT") {
                // For example, "velkgate_uptime_seconds" with the unit "seconds" ends in
                // "_seconds" and passes.
                if (!name.ends_with("_" + rest)) return fail("a unit the name does not end in", line);
                e.families.back().unit = rest;
            } else if (kind == "HELP") {
                e.families.back().help = rest;
            } else {
                return fail("an unknown comment", line);
            }
            continue;
        }
        // A sample is credited to the family declared last. The name check below then makes sure
        // that it really belongs there.
        if (e.families.empty()) return fail("a sample before any family", line);
        Family &f = e.families.back();
        Sample s;
        std::size_t at = 0;
        while (at < line.size() && nameChar(line[at], at == 0)) ++at;
        s.name = line.substr(0, at);
        bool belongs = false;
        // A counter velkgate_commands may have velkgate_commands_total but not the bare
        // velkgate_commands, while a gauge has only the bare name. at() cannot throw, because the
        // TYPE branch let in only types from this table.
        for (const auto &suffix : suffixes.at(f.type)) belongs = belongs || s.name == f.name + suffix;
        if (!belongs) return fail("a sample of another family than " + f.name, line);
        if (at < line.size() && line[at] == '{') {
            ++at;
            if (!readLabels(line, at, &s.labels)) return fail("labels not in the format", line);
        }
        // Exactly one space, then the value up to the end of the line. Anything after the value, a
        // timestamp for instance, brings a second space that readValue refuses.
        if (at >= line.size() || line[at] != ' ') return fail("no value", line);
        const auto value = readValue(line.substr(at + 1));
        if (!value) return fail("a value that is no number", line);
        s.value = *value;
        f.samples.push_back(std::move(s));
    }
    return e;
}

// Every histogram's buckets, per label set: `le` rising to +Inf, counts
// never falling, the +Inf one the _count. Empty when they hold.
std::string histogramFaults(const Family &f) {
    // Both maps are keyed by the labels without `le`, so that the buckets of one verb meet their
    // own _count. The pairs are (bound, count) in a vector, not a map, because the order in the
    // text is itself under test.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    std::map<std::map<std::string, std::string>, double> counts;
    for (const auto &s : f.samples) {
        // A copy, since `le` is erased from it below and the family must stay as it was read.
        auto labels = s.labels;
        if (s.name == f.name + "_bucket") {
            if (!labels.count("le")) return "a bucket without le";
            const auto le = readValue(labels["le"]);
            if (!le) return "le \"" + labels["le"] + "\" is no number";
            labels.erase("le");
            buckets[labels].push_back({*le, s.value});
        } else if (s.name == f.name + "_count") {
            counts[labels] = s.value;
        }
    }
    if (buckets.empty()) return "no buckets";
    for (const auto &[labels, b] : buckets) {
        for (std::size_t i = 1; i < b.size(); ++i) {
            // Two equal bounds are a fault as well, while two equal counts are fine: they only
            // mean that nothing fell between the bounds.
            if (b[i].first <= b[i - 1].first) return "le does not rise";
            if (b[i].second < b[i - 1].second) return "the buckets are not cumulative";
        }
        if (!std::isinf(b.back().first)) return "no +Inf bucket";
        // The presence check comes first, as counts[labels] alone would insert a 0 for a missing
        // _count, and a histogram with no observations would then pass without one.
        if (!counts.count(labels) || counts[labels] != b.back().second) return "the +Inf bucket is not the count";
    }
    return {};
}

// ---- The exposition --------------------------------------------------------------

Metrics::Now linkOpen() {
    // The common starting point of the tests without a daemon. The broker's fields keep their
    // defaults, which stand for no broker in use; a test that wants one sets them itself.
    Metrics::Now now;
    now.link = VELK_LINK_OPEN;
    now.rig = "rig";
    now.bridge = "127.0.0.1";
    now.library = "1.2.3";
    return now;
}

TEST(MetricsText, EverySampleBelongsToADeclaredFamilyAndTheTextEndsWithEof) {
    // Each kind of event is recorded once, so that the families with labels have samples to check
    // and not just declarations.
    Metrics m;
    m.frameReceived(0x181);
    m.framePublished(0x181, 4);
    m.commandAnswered("sdo/read", {{"ok", true}});
    m.sdoRoundTrip("sdo/read", 3ms);
    m.setOpenStreams(2);
    Metrics::Now now = linkOpen();
    // brokerConnected is left alone, so the broker's gauge must appear and read 0.
    now.brokerUsed = true;
    const Exposition e = parse(m.render(now));
    // An ASSERT, because the lines below follow the pointers that family() returns and would crash
    // on a text that was only half read.
    ASSERT_EQ(e.error, "");
    for (const auto &f : e.families) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(f.name.starts_with("velkgate_"));
        EXPECT_FALSE(f.help.empty());
        if (f.type == "histogram") {
            EXPECT_EQ(histogramFaults(f), "");
        }
    }
    EXPECT_EQ(e.family("velkgate_sdo_round_trip_seconds")->unit, "seconds");
    EXPECT_EQ(e.family("velkgate_uptime_seconds")->unit, "seconds");
    EXPECT_EQ(e.value("velkgate_http_streams_open"), 2);
    EXPECT_EQ(e.value("velkgate_broker_connected"), 0);
    // A state set has a sample for each state, 1 for the current one and 0 for another, so both
    // sides are looked at.
    EXPECT_EQ(e.value("velkgate_link_state", {{"state", "open"}}), 1);
    EXPECT_EQ(e.value("velkgate_link_state", {{"state", "lost"}}), 0);
    EXPECT_GE(*e.value("velkgate_uptime_seconds"), 0);
    // Without a broker there is no broker state to give.
    EXPECT_EQ(parse(m.render(linkOpen())).family("velkgate_broker_connected"), nullptr);
}

// What comes from outside the code (the rig's and the bridge's names) is
// escaped: it cannot end its label, add one, or start a line.
TEST(MetricsText, HostileLabelValuesStayInTheirLabel) {
    Metrics m;
    Metrics::Now now = linkOpen();
    // The value tries each way out: a quote to end the label, a second label, a closing brace with
    // a value, and line breaks around a false end marker. The parser undoes the escapes, so
    // finding the very same string again shows that nothing was lost or split.
    now.rig = "a\"b\\c\nd\",evil=\"1\"} 9\n# EOF\n";
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each of the two bytes is replaced on its own.
    now.bridge = std::string("host\xff\xfe");
    const std::string text = m.render(now);
    const Exposition e = parse(text);
    ASSERT_EQ(e.error, "") << text;
    const auto &info = e.family("velkgate_gateway")->samples.at(0);
    EXPECT_EQ(info.labels.at("rig"), now.rig);
    EXPECT_EQ(info.labels.count("evil"), 0u);
    // The format is UTF-8: other bytes become '?'.
    EXPECT_EQ(info.labels.at("bridge"), "host??");
    // The parser took no line of the value for one of the text's.
    EXPECT_EQ(e.families.size(), parse(m.render(linkOpen())).families.size());
}

TEST(MetricsText, FramesAreCountedOnTheirOwnCobIdAndNoneOutsideTheElevenBits) {
    Metrics m;
    for (int i = 0; i < 3; ++i) m.frameReceived(0x181);
    m.frameReceived(0x7FF);
    // 0x7FF is the highest COB-ID of eleven bits. 0x800 and -1 lie just outside on either side and
    // must leave no sample, hence the two samples expected below.
    m.frameReceived(0x800);
    m.frameReceived(-1);
    // The second argument is the number of frames skipped before this one was published. The two
    // calls make 2 published and 0 + 7 = 7 skipped.
    m.framePublished(0x181, 0);
    m.framePublished(0x181, 7);
    const Exposition e = parse(m.render(linkOpen()));
    ASSERT_EQ(e.error, "");
    const Family *received = e.family("velkgate_pdo_frames_received");
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->type, "counter");
    ASSERT_EQ(received->samples.size(), 2u);
    EXPECT_EQ(e.value("velkgate_pdo_frames_received_total", {{"cob_id", "0x181"}}), 3);
    EXPECT_EQ(e.value("velkgate_pdo_frames_received_total", {{"cob_id", "0x7FF"}}), 1);
    EXPECT_EQ(e.value("velkgate_pdo_frames_published_total", {{"cob_id", "0x181"}}), 2);
    EXPECT_EQ(e.value("velkgate_pdo_frames_skipped_total", {{"cob_id", "0x181"}}), 7);
    EXPECT_EQ(e.family("velkgate_pdo_frames_skipped")->samples.size(), 1u);
}

// A bucket holds what took up to its bound, the bound included; the
// buckets are cumulative.
TEST(MetricsText, TheSdoRoundTripHistogramIsCumulative) {
    Metrics m;
    // 500 us and 1000 us fall within 0.001 (2), both 3000 us within 0.005 (4), 1.5 s within 2.0
    // (5), and 5 s only within +Inf (6). The sum is 0.0005 + 0.001 + 0.003 + 0.003 + 1.5 + 5 =
    // 6.5075 s.
    for (const auto took : {500us, 1000us, 3000us, 3000us, 1500000us, 5000000us}) m.sdoRoundTrip("sdo/read", took);
    m.sdoRoundTrip("sdo/write", 20ms);
    m.sdoRoundTrip("nmt", 20ms);  // no transfer: not a round trip of the histogram's
    const Exposition e = parse(m.render(linkOpen()));
    ASSERT_EQ(e.error, "");
    const Family *h = e.family("velkgate_sdo_round_trip_seconds");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(histogramFaults(*h), "");
    // The bounds are looked up as label strings, so their spelling counts: "1.0" would not be
    // found if it were written "1".
    const std::map<std::string, double> read = {{"0.001", 2}, {"0.0025", 2}, {"0.005", 4}, {"0.01", 4},
                                                {"0.025", 4}, {"0.05", 4},   {"0.1", 4},   {"0.25", 4},
                                                {"0.5", 4},   {"1.0", 4},    {"2.0", 5},   {"+Inf", 6}};
    for (const auto &[le, n] : read)
        EXPECT_EQ(e.value("velkgate_sdo_round_trip_seconds_bucket", {{"verb", "sdo/read"}, {"le", le}}), n) << le;
    EXPECT_EQ(e.value("velkgate_sdo_round_trip_seconds_count", {{"verb", "sdo/read"}}), 6);
    // The sum is compared with a tolerance because most of these fractions have no exact binary
    // form.
    EXPECT_NEAR(*e.value("velkgate_sdo_round_trip_seconds_sum", {{"verb", "sdo/read"}}), 6.5075, 1e-9);
    EXPECT_EQ(e.value("velkgate_sdo_round_trip_seconds_count", {{"verb", "sdo/write"}}), 1);
    // There must be no series for nmt at all; one that stood at 0 would fail here.
    EXPECT_EQ(e.value("velkgate_sdo_round_trip_seconds_count", {{"verb", "nmt"}}), std::nullopt);
}

TEST(MetricsText, CommandsAreCountedByVerbAndTheNameOfTheirResult) {
    struct Case {
        // verb and reply are what goes in, verbLabel and result the two labels that must come out.
        const char *verb;
        json reply;
        const char *verbLabel;
        const char *result;
    };
    const std::vector<Case> cases = {
        {"sdo/read", {{"ok", true}}, "sdo/read", "ok"},
        {"sdo/write", {{"ok", false}, {"code", -400}}, "sdo/write", "bad_request"},
        {"nmt", {{"ok", false}, {"code", -403}}, "nmt", "refused"},
        {"sdo/read", {{"ok", false}, {"code", -410}}, "sdo/read", "sdo_aborted"},
        {"sdo/read", {{"ok", false}, {"code", -411}}, "sdo/read", "sdo_bridge_failure"},
        {"sdo/read", {{"ok", false}, {"code", -413}}, "sdo/read", "sdo_too_large"},
        {"pdo/send", {{"ok", false}, {"code", -429}}, "pdo/send", "busy"},
        {"pdo/send", {{"ok", false}, {"code", -503}}, "pdo/send", "link_closed"},
        {"sdo/read", {{"ok", false}, {"code", VELK_NO_RESPONSE}}, "sdo/read", "no_response"},
        {"nmt", {{"ok", false}, {"code", VELK_MUTEX_TIMEOUT}}, "nmt", "mutex_timeout"},
        {"nmt", {{"ok", false}, {"code", 12345}}, "nmt", "unknown"},
        {"nmt", {{"ok", false}}, "nmt", "unknown"},
        {"nmt", json::array(), "nmt", "unknown"},
        // A verb nobody knows (any topic below cmd/) is "other", so that a
        // sender cannot make a family of unbounded size.
        {"sdo/read\"} 1\n", {{"ok", false}, {"code", -400}}, "other", "bad_request"},
        {"../../x", {{"ok", false}, {"code", -400}}, "other", "bad_request"},
    };
    Metrics m;
    for (const auto &c : cases) m.commandAnswered(c.verb, c.reply);
    const Exposition e = parse(m.render(linkOpen()));
    ASSERT_EQ(e.error, "");
    std::map<std::pair<std::string, std::string>, double> wanted;
    // Cases that share both labels add up: three give ("nmt", "unknown") = 3 and two give
    // ("other", "bad_request") = 2.
    for (const auto &c : cases) ++wanted[{c.verbLabel, c.result}];
    std::map<std::pair<std::string, std::string>, double> got;
    for (const auto &s : e.family("velkgate_commands")->samples)
        got[{s.labels.at("verb"), s.labels.at("result")}] = s.value;
    // Whole maps are compared, so a sample that no case accounts for fails the test just as a
    // missing one does.
    EXPECT_EQ(got, wanted);
}

TEST(MetricsHealth, HealthyOnlyWithTheLinkOpenAndTheBrokerItUses) {
    struct Case {
        // The first three fields are the input, the others the answer expected. `why` is only a
        // part of the message, looked for with find(); with both link and broker down, the two
        // reasons are joined by "; ".
        std::int32_t link;
        bool brokerUsed, brokerConnected;
        bool healthy;
        const char *linkWord, *brokerWord, *why;
    };
    const Case cases[] = {
        {VELK_LINK_OPEN, false, false, true, "open", "unused", "is open (no broker is used)"},
        {VELK_LINK_OPEN, true, true, true, "open", "connected", "is open and the MQTT broker connected"},
        {VELK_LINK_OPEN, true, false, false, "open", "disconnected", "the MQTT broker is not connected"},
        {VELK_LINK_SILENT, false, false, false, "silent", "unused", "the link to the bridge 127.0.0.1 is silent"},
        {VELK_LINK_LOST, true, false, false, "lost", "disconnected",
         "the link to the bridge 127.0.0.1 is lost; the MQTT broker is not connected"},
        {VELK_LINK_CLOSED, true, true, false, "closed", "connected", "the link to the bridge 127.0.0.1 is closed"},
    };
    Metrics m;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Metrics::Now now = linkOpen();
        now.link = c.link;
        now.brokerUsed = c.brokerUsed;
        now.brokerConnected = c.brokerConnected;
        const auto [healthy, body] = m.health(now);
        EXPECT_EQ(healthy, c.healthy);
        // The fallback is the opposite of what is wanted, so a body without the key fails instead
        // of passing by chance.
        EXPECT_EQ(body.value("healthy", !c.healthy), c.healthy);
        EXPECT_EQ(body.value("link", ""), c.linkWord);
        EXPECT_EQ(body.value("broker", ""), c.brokerWord);
        EXPECT_NE(body.value("why", "").find(c.why), std::string::npos) << body.dump();
        EXPECT_TRUE(body["uptimeSeconds"].is_number());
    }
}

// ---- The daemon -----------------------------------------------------------------

constexpr int httpPort = 18081;

velk::sim::SimulatorOptions rigOptions() {
    // The assignment replaces the producers that ioRigOptions may have set. With 0x302 as the only
    // one, the tests can ask for exact frame counts.
    velk::sim::SimulatorOptions o = velk::test::ioRigOptions();
    // Sent only when told to: a burst of known size.
    o.producers = {{0x302, 8, velk::sim::PdoProducer::Content::counter, {}, 0}};
    return o;
}

// A simulator and velkgate serving HTTP on the simulator's own loopback
// address, so that tests in parallel do not meet.
class MetricsEndpoints : public ::testing::Test {
protected:
    // `broker`: the broker's HOST:PORT; "unreachable": one where none
    // listens.
    void start(const std::string &broker = {}, std::vector<std::string> extra = {}) {
        // The simulator comes first, since the address it found is both the bridge the daemon
        // connects to and the host of its HTTP server. A failed ASSERT only leaves this method,
        // which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
        bridge_ = velk::sim::startOnFreeLoopback(rigOptions());
        ASSERT_TRUE(bridge_);
        const std::string host = bridge_->options().address;
        std::vector<std::string> command = velk::test::httpGatewayCommand("metrics", host, httpPort);
        command.insert(command.end(), {"--pdo", "0x302"});
        if (!broker.empty())
            command.insert(command.end(), {"--broker", broker == "unreachable" ? host + ":1" : broker});
        command.insert(command.end(), extra.begin(), extra.end());
        // Nothing waits here for the daemon to be ready. A test has to go through metricsUntil or
        // healthUntil first, which put up with requests that fail.
        daemon_ = std::make_unique<velk::test::ChildProcess>(command);
        client_ = std::make_unique<httplib::Client>(host, httpPort);
        client_->set_read_timeout(10s);
    }
    void TearDown() override {
        // There is no daemon when start() gave up early or when the test has already ended it and
        // reset the pointer. Otherwise an interrupt must lead to an orderly exit with status 0,
        // which is thus checked after each test.
        if (daemon_) {
            daemon_->interrupt();
            EXPECT_EQ(daemon_->wait(), 0);
        }
    }
    // Polls GET /metrics until `wanted` holds of what it says.
    bool metricsUntil(const std::function<bool(const Exposition &)> &wanted, Exposition *last) {
        // 200 tries 50 ms apart, so about ten seconds plus the time of the requests. A refused
        // connection or another status is simply tried again.
        for (int i = 0; i < 200; ++i) {
            const auto r = client_->Get("/metrics");
            if (r && r->status == 200) {
                *last = parse(r->body);
                // A text that breaks a rule ends the polling at once with false, as waiting would
                // not mend it. The caller then finds the reason in last->error; after a plain
                // timeout that is empty.
                if (!last->error.empty() || wanted(*last)) return last->error.empty();
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static bool linkOpenSaid(const Exposition &x) { return x.value("velkgate_link_state", {{"state", "open"}}) == 1; }
    bool healthUntil(int status, json *body) {
        // Polls like metricsUntil, but for a status: 200 for healthy, 503 for not. *body is
        // written only once that status has come.
        for (int i = 0; i < 200; ++i) {
            const auto r = client_->Get("/health");
            // The last argument turns exceptions off, so a body that is not JSON gives a discarded
            // value instead of throwing.
            if (r && r->status == status) {
                *body = json::parse(r->body, nullptr, false);
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Members are destroyed in reverse order, so the bridge goes last, after the client and the
    // daemon that use it.
    std::unique_ptr<velk::sim::BridgeSimulator> bridge_;
    std::unique_ptr<velk::test::ChildProcess> daemon_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(MetricsEndpoints, MetricsCountTheFramesOfEachCobIdAndTheCommands) {
    ASSERT_NO_FATAL_FAILURE(start());
    Exposition e;
    // The burst has to wait for the open link, so that the daemon is there to receive all 50
    // frames.
    ASSERT_TRUE(metricsUntil(linkOpenSaid, &e)) << e.error;
    ASSERT_TRUE(bridge_->burst(0x302, 50));
    ASSERT_TRUE(metricsUntil(
        [](const Exposition &x) {
            // Waits for at least 50 so that a count that overshoots ends the polling too; the
            // exact comparison below then reports it.
            return x.value("velkgate_pdo_frames_received_total", {{"cob_id", "0x302"}}).value_or(0) >= 50;
        },
        &e))
        << e.error;
    EXPECT_EQ(e.value("velkgate_pdo_frames_received_total", {{"cob_id", "0x302"}}), 50);
    // Frames of a COB-ID nobody sent are not there.
    EXPECT_EQ(e.value("velkgate_pdo_frames_received_total", {{"cob_id", "0x303"}}), std::nullopt);
    const auto read = client_->Post("/api/sdo/read", R"({"node":1,"index":"0x1018","sub":1})", "application/json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200) << read->body;
    // The node itself refuses this write, so the answer is 409 and the result sdo_aborted. The NMT
    // command after it fails earlier: "sleep" is no command, and the gateway answers 400.
    const auto aborted = client_->Post("/api/sdo/write", R"({"node":1,"value":"x","name":"Manufacturer device name"})",
                                       "application/json");
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->status, 409) << aborted->body;
    const auto bad = client_->Post("/api/nmt", R"({"node":1,"command":"sleep"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << bad->body;

    // Read once, without polling: a command must already be counted when its HTTP reply arrives.
    const auto r = client_->Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    e = parse(r->body);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.value("velkgate_commands_total", {{"verb", "sdo/read"}, {"result", "ok"}}), 1);
    EXPECT_EQ(e.value("velkgate_commands_total", {{"verb", "sdo/write"}, {"result", "sdo_aborted"}}), 1);
    EXPECT_EQ(e.value("velkgate_commands_total", {{"verb", "nmt"}, {"result", "bad_request"}}), 1);
    // Both transfers went to the node and back; the refused NMT went nowhere.
    EXPECT_EQ(e.value("velkgate_sdo_round_trip_seconds_count", {{"verb", "sdo/read"}}), 1);
    EXPECT_EQ(e.value("velkgate_sdo_round_trip_seconds_count", {{"verb", "sdo/write"}}), 1);
    EXPECT_EQ(histogramFaults(*e.family("velkgate_sdo_round_trip_seconds")), "");
    const auto &info = e.family("velkgate_gateway")->samples.at(0);
    EXPECT_EQ(info.labels.at("rig"), "metrics");
    EXPECT_EQ(info.labels.at("bridge"), bridge_->options().address);
    // No broker: nothing published, no broker state.
    EXPECT_EQ(e.family("velkgate_pdo_frames_published")->samples.size(), 0u);
    // The two differ: the published frames are still declared as a family, only without samples,
    // while the broker's state is not declared at all.
    EXPECT_EQ(e.family("velkgate_broker_connected"), nullptr);
}

TEST_F(MetricsEndpoints, HealthIsServedWhileTheLinkIsOpenAndRefusedOnceTheBridgeIsGone) {
    ASSERT_NO_FATAL_FAILURE(start());
    json body;
    ASSERT_TRUE(healthUntil(200, &body));
    EXPECT_EQ(body.value("healthy", false), true) << body.dump();
    EXPECT_EQ(body.value("link", ""), "open");
    EXPECT_EQ(body.value("broker", ""), "unused");
    EXPECT_TRUE(body["uptimeSeconds"].is_number());
    // Only the simulator stops. The daemon must go on answering, now with 503.
    bridge_->stop();
    ASSERT_TRUE(healthUntil(503, &body));
    EXPECT_EQ(body.value("healthy", true), false) << body.dump();
    // Which word comes depends on how far the daemon has got in noticing the loss, so any state
    // but open will do. The fallback "open" makes a missing key fail.
    EXPECT_NE(body.value("link", "open"), "open");
    EXPECT_NE(body.value("why", "").find("the link to the bridge " + bridge_->options().address + " is "),
              std::string::npos)
        << body.dump();
}

// A broker it cannot reach makes velkgate unhealthy however well the link
// to the bridge goes.
TEST_F(MetricsEndpoints, HealthNeedsTheBrokerWhenOneIsUsed) {
    // Nothing listens on port 1 of the simulator's own address.
    ASSERT_NO_FATAL_FAILURE(start("unreachable"));
    Exposition e;
    // With the link known to be open, the 503 below can only be due to the broker.
    ASSERT_TRUE(metricsUntil(linkOpenSaid, &e)) << e.error;
    EXPECT_EQ(e.value("velkgate_broker_connected"), 0);
    json body;
    ASSERT_TRUE(healthUntil(503, &body));
    EXPECT_EQ(body.value("link", ""), "open") << body.dump();
    EXPECT_EQ(body.value("broker", ""), "disconnected");
    // Compared whole, not searched: the open link must add no reason of its own.
    EXPECT_EQ(body.value("why", ""), "the MQTT broker is not connected");
}

// With a broker: every frame received is published, or replaced under
// --rate by a newer one (skipped); a retained command, refused before it
// is run, is counted too.
TEST_F(MetricsEndpoints, WithABrokerEveryFrameIsPublishedOrSkipped) {
    namespace fs = std::filesystem;
    if (!fs::exists(velk::test::brokerProgram) || !fs::exists("/usr/bin/mosquitto_pub"))
        GTEST_SKIP() << "Debian's mosquitto and mosquitto-clients are not installed: no broker to test with";
    // The process id keeps test processes that run at the same time apart. What an earlier process
    // with the same id may have left is removed first.
    const fs::path dir = fs::temp_directory_path() / ("velkgate-metrics-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The broker must run before start(), which needs its endpoint. As a local it is gone before
    // TearDown runs, which is why the daemon is ended by hand further down.
    velk::test::MosquittoBroker broker(dir);
    ASSERT_NO_FATAL_FAILURE(start(broker.endpoint(), {"--rate", "0x302:1"}));
    Exposition e;
    ASSERT_TRUE(metricsUntil(
        [](const Exposition &x) { return linkOpenSaid(x) && x.value("velkgate_broker_connected") == 1; }, &e))
        << e.error;
    json body;
    ASSERT_TRUE(healthUntil(200, &body));
    EXPECT_EQ(body.value("broker", ""), "connected") << body.dump();

    constexpr int frames = 200;
    ASSERT_TRUE(bridge_->burst(0x302, frames));
    const auto count = [](const Exposition &x, const char *name) {
        return x.value(name, {{"cob_id", "0x302"}}).value_or(0);
    };
    // At one message a second the newest frame can be held back for a while, so the sum of
    // published and skipped reaches 200 later than the count of those received.
    ASSERT_TRUE(metricsUntil(
        [&](const Exposition &x) {
            return count(x, "velkgate_pdo_frames_published_total") + count(x, "velkgate_pdo_frames_skipped_total") >=
                   frames;
        },
        &e))
        << e.error;
    EXPECT_EQ(count(e, "velkgate_pdo_frames_received_total"), frames);
    EXPECT_EQ(count(e, "velkgate_pdo_frames_published_total") + count(e, "velkgate_pdo_frames_skipped_total"), frames);
    // At one a second, most were replaced.
    EXPECT_GT(count(e, "velkgate_pdo_frames_skipped_total"), frames / 2);
    // Read without labels: this counter has a single sample, which is there even at 0.
    EXPECT_EQ(e.value("velkgate_pdo_frames_dropped_total"), 0);

    // The topic holds the rig's name, "metrics", and the verb after cmd/. "stop" is a valid NMT
    // command, unlike the "sleep" sent over HTTP above, so the bad_request expected here does not
    // come from the command word.
    velk::test::ChildProcess pub({"/usr/bin/mosquitto_pub", "-h", broker.address(), "-p",
                                  std::to_string(velk::test::MosquittoBroker::port), "-t", "velk/metrics/cmd/nmt", "-r",
                                  "-m", R"({"node":1,"command":"stop"})"});
    EXPECT_EQ(pub.wait(), 0);
    EXPECT_TRUE(metricsUntil(
        [](const Exposition &x) {
            return x.value("velkgate_commands_total", {{"verb", "nmt"}, {"result", "bad_request"}}) == 1;
        },
        &e))
        << e.error;
    EXPECT_EQ(e.value("velkgate_commands_total", {{"verb", "nmt"}, {"result", "ok"}}), std::nullopt);
    // The daemon ends while its broker still runs, and the reset keeps TearDown from ending it a
    // second time. The broker then stops before its directory is removed.
    daemon_->interrupt();
    EXPECT_EQ(daemon_->wait(), 0);
    daemon_.reset();
    broker.stop();
    fs::remove_all(dir);
}

}  // namespace
