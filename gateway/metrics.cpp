// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "client/records.h"
#include "client/words.h"
#include "settings.h"
#include "velkcanopen.h"
#include "verbs.h"

namespace velk::gateway {

namespace {

using Json = nlohmann::ordered_json;

// Counts frames, commands and SDO round trips, and turns the counts into the text of a scrape.
// Frame counts sit in atomic tables that render reads without a lock, while commands and round
// trips sit in maps that their writers and render share under lock_. render writes through an
// Exposition, each family's metadata before its samples. health uses no counter: it judges the
// caller's Now and adds the uptime.
constexpr std::string_view sdoVerbs[] = {"sdo/read", "sdo/write"};
// render writes one sample for each state listed here, so a link state outside the list would show
// as 0 on every line.
constexpr std::int32_t linkStates[] = {VELK_LINK_OPEN, VELK_LINK_SILENT, VELK_LINK_LOST, VELK_LINK_CLOSED};

// Text that is not UTF-8 (an odd rig or host name) with its other bytes
// as '?': the format, and JSON, are UTF-8 only.
std::string utf8Only(std::string_view text) {
    std::string utf8(text);
    // dump throws on bytes that are not valid UTF-8, so it serves as the check and its text is
    // discarded. One bad byte costs the valid non-ASCII letters too: a two-byte letter and a stray
    // byte become three '?'.
    try {
        (void)Json(utf8).dump();
    } catch (const Json::exception &) {
        for (char &c : utf8)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return utf8;
}

// A label value, or HELP text, as the format escapes it: backslash, double
// quote (in label values) and line feed.
std::string escaped(std::string_view text, bool quotes) {
    const std::string utf8 = utf8Only(text);
    std::string out;
    out.reserve(utf8.size());
    // Going byte by byte cannot split a character: the bytes of a multi-byte UTF-8 character are
    // all 0x80 or above, so none equals a backslash, quote or line feed.
    for (const char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// The shortest text that reads back as `value`, with a ".0" on whole
// numbers as the format's canonical "le" values have.
std::string number(double value) {
    // to_chars would write "inf" and "nan", which is not how the format spells them.
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string s(text, end);
    // 1 becomes "1.0", while 0.001 and a value with an exponent stay as they are.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Writes the exposition: each family's metadata, then its samples.
class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help, std::string_view unit = {}) {
        text_ += "# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
        if (!unit.empty()) {
            text_ += "# UNIT ";
            text_ += name;
            text_ += ' ';
            text_ += unit;
            text_ += '\n';
        }
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += escaped(help, false);
        text_ += '\n';
    }
    // `value` is written as given, so callers with a double pass it through number first. Without
    // labels the braces are left out.
    void sample(std::string_view name, const Labels &labels, std::string_view value) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i != 0) text_ += ',';
                text_ += labels[i].first;
                text_ += "=\"";
                text_ += escaped(labels[i].second, true);
                text_ += '"';
            }
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }
    void sample(std::string_view name, const Labels &labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    // Moves the text out, so this is the last call on an Exposition; the format wants the EOF line
    // after everything else.
    std::string end() {
        text_ += "# EOF\n";
        return std::move(text_);
    }

private:
    std::string text_;
};

// A COB-ID appears only once its count is above 0, which keeps a scrape from carrying 2048 lines
// per family. Each count is read on its own, so frames arriving meanwhile may show in later lines
// and not in earlier ones.
void perCobId(Exposition &out, std::string_view name,
              const std::array<std::atomic<std::uint64_t>, Metrics::cobIds> &t) {
    for (std::size_t cob = 0; cob < t.size(); ++cob)
        if (const auto n = t[cob].load(std::memory_order_relaxed); n != 0)
            out.sample(name, {{"cob_id", cobIdText(static_cast<std::int32_t>(cob))}}, n);
}

// Verbs outside the known list share one label, so made-up ones cannot add entries to commands_.
std::string verbLabel(std::string_view verb) {
    const auto known = commandVerbs();
    return std::find(known.begin(), known.end(), verb) != known.end() ? std::string(verb) : "other";
}

}  // namespace

Metrics::Metrics() : started_(std::chrono::steady_clock::now()) {
    // Creates both histograms at zero, so they are in the first scrape already, and sdoRoundTrip
    // has an entry to find.
    for (const auto verb : sdoVerbs) sdoRoundTrips_[std::string(verb)];
}

double Metrics::uptimeSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::string Metrics::resultLabel(const Json &reply) {
    if (reply.is_object() && reply.value("ok", false)) return "ok";
    // A reply without a whole-number code is treated as code 0 and falls through to the library's
    // names.
    const auto code =
        reply.is_object() && reply.contains("code") && reply["code"].is_number_integer() ? reply["code"].get<int>() : 0;
    switch (code) {
    case client::badRequestCode: return "bad_request";
    case client::refusedCode: return "refused";
    case client::sdoAbortedCode: return "sdo_aborted";
    case client::sdoBridgeFailureCode: return "sdo_bridge_failure";
    case client::sdoTooLargeCode: return "sdo_too_large";
    case client::busyCode: return "busy";
    case client::linkClosedCode: return "link_closed";
    default: break;
    }
    // The library's own: VELK_NO_RESPONSE as "no_response".
    std::string name = client::resultName(code);
    // The prefix test also makes sure there are five characters to erase. A failed reply that
    // carries VELK_OK becomes "unknown", so it is not mistaken for a success.
    if (!name.starts_with("VELK_") || code == VELK_OK) return "unknown";
    name.erase(0, 5);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

void Metrics::commandAnswered(std::string_view verb, const Json &reply) {
    // Both labels are worked out before the lock is taken, so it covers only the map's increment.
    auto key = std::make_pair(verbLabel(verb), resultLabel(reply));
    std::lock_guard<std::mutex> hold(lock_);
    ++commands_[std::move(key)];
}

void Metrics::sdoRoundTrip(std::string_view verb, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the time, so a time equal to a bound belongs to that bucket,
    // as "le" requires. 0.003 s gets index 2 (up to 0.005); 3 s is beyond all 11 bounds and gets
    // index 11, the +Inf slot.
    const auto bucket =
        static_cast<std::size_t>(std::lower_bound(sdoBuckets.begin(), sdoBuckets.end(), seconds) - sdoBuckets.begin());
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = sdoRoundTrips_.find(std::string(verb));
    // Only the verbs the constructor entered are timed; others are ignored.
    if (found == sdoRoundTrips_.end()) return;
    ++found->second.counts[bucket];
    found->second.sum += seconds;
}

std::string Metrics::render(const Now &now) const {
    Exposition out;
    out.family("velkgate_gateway", "info", "The rig, its bridge and the library's version");
    // An info family's value is a constant 1 under the _info suffix; what it tells is in the
    // labels.
    out.sample("velkgate_gateway_info", {{"rig", now.rig}, {"bridge", now.bridge}, {"library", now.library}}, 1);

    out.family("velkgate_uptime_seconds", "gauge", "Seconds since velkgate started", "seconds");
    out.sample("velkgate_uptime_seconds", {}, number(uptimeSeconds()));

    out.family("velkgate_link_state", "gauge", "The link to the bridge: 1 for the state it is in, 0 for the others");
    for (const auto state : linkStates)
        out.sample("velkgate_link_state", {{"state", client::linkStateName(state)}}, state == now.link ? 1 : 0);

    if (now.brokerUsed) {
        out.family("velkgate_broker_connected", "gauge", "1 while velkgate is connected to the MQTT broker");
        out.sample("velkgate_broker_connected", {}, now.brokerConnected ? 1 : 0);
    }

    // The format names a counter's family without _total and its samples with it, hence the two
    // spellings here and below.
    out.family("velkgate_pdo_frames_received", "counter", "PDO frames received from the bridge, by COB-ID");
    perCobId(out, "velkgate_pdo_frames_received_total", received_);
    out.family("velkgate_pdo_frames_published", "counter", "PDO messages published to the broker, by COB-ID");
    perCobId(out, "velkgate_pdo_frames_published_total", published_);
    out.family("velkgate_pdo_frames_skipped", "counter",
               "PDO frames replaced by a newer one of their COB-ID under --rate, by COB-ID");
    perCobId(out, "velkgate_pdo_frames_skipped_total", skipped_);
    out.family("velkgate_pdo_frames_dropped", "counter",
               "PDO frames given up: overwritten in the library's ring, beyond the queue of a COB-ID, or while the "
               "broker was away");
    out.sample("velkgate_pdo_frames_dropped_total", {}, now.framesDropped);
    out.family("velkgate_pdo_ring_overflows", "counter",
               "Times the library's PDO ring overwrote frames (at least one each) before they were fetched");
    out.sample("velkgate_pdo_ring_overflows_total", {}, ringOverflows_.load(std::memory_order_relaxed));

    out.family("velkgate_http_streams_open", "gauge", "Event streams open on the HTTP API");
    out.sample("velkgate_http_streams_open", {}, openStreams_.load(std::memory_order_relaxed));

    // Held until the text is returned, so commandAnswered and sdoRoundTrip wait while the rest is
    // built; the per-frame counters do not use this lock.
    std::lock_guard<std::mutex> hold(lock_);
    out.family("velkgate_commands", "counter", "Commands taken (MQTT and HTTP), by verb and result");
    for (const auto &[key, n] : commands_)
        out.sample("velkgate_commands_total", {{"verb", key.first}, {"result", key.second}}, n);

    out.family("velkgate_sdo_round_trip_seconds", "histogram",
               "Time from an SDO command's request to the bridge's answer", "seconds");
    for (const auto &[verb, h] : sdoRoundTrips_) {
        // The stored counts are per bucket, but the format wants each to include those below it:
        // 2, 0, 1 are written as 2, 2, 3. The last sum, at +Inf, covers every round trip and so
        // serves as the _count sample too.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < h.counts.size(); ++i) {
            cumulative += h.counts[i];
            const double le = i < sdoBuckets.size() ? sdoBuckets[i] : INFINITY;
            out.sample("velkgate_sdo_round_trip_seconds_bucket", {{"verb", verb}, {"le", number(le)}}, cumulative);
        }
        out.sample("velkgate_sdo_round_trip_seconds_count", {{"verb", verb}}, cumulative);
        out.sample("velkgate_sdo_round_trip_seconds_sum", {{"verb", verb}}, number(h.sum));
    }
    return out.end();
}

std::pair<bool, Json> Metrics::health(const Now &now) const {
    const bool linkOpen = now.link == VELK_LINK_OPEN;
    // Without a broker in use, its connection cannot make the gateway unhealthy.
    const bool brokerOk = !now.brokerUsed || now.brokerConnected;
    std::string why;
    if (!linkOpen) why = "the link to the bridge " + now.bridge + " is " + client::linkStateName(now.link);
    // Adds to the link's reason rather than replacing it, so when both fail both are told, parted
    // by "; ".
    if (!brokerOk) why += std::string(why.empty() ? "" : "; ") + "the MQTT broker is not connected";
    if (why.empty())
        why = "the link to the bridge " + now.bridge + " is open" +
              (now.brokerUsed ? " and the MQTT broker connected" : " (no broker is used)");
    Json body;
    body["healthy"] = linkOpen && brokerOk;
    // The bridge's name is part of this text, and a byte that is not UTF-8 would make dumping the
    // JSON throw.
    body["why"] = utf8Only(why);
    body["link"] = client::linkStateName(now.link);
    body["broker"] = !now.brokerUsed ? "unused" : now.brokerConnected ? "connected" : "disconnected";
    // Cut to whole milliseconds: 12.3456 becomes 12.345.
    body["uptimeSeconds"] = std::floor(uptimeSeconds() * 1000) / 1000;
    return {linkOpen && brokerOk, std::move(body)};
}

}  // namespace velk::gateway
