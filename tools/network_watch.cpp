// SPDX-License-Identifier: MIT
#include "network_watch.h"

#ifdef _WIN32
#include <io.h>
// Watches nodes until the time is up, the user interrupts or the link is lost, and shows their
// events and figures. The nodes come from a network description, a list of ids or both, and are
// settled before the link is opened. The main loop steps the supervisor, shows the events it
// returns, reconfigures a node that restarted unexpectedly where the description asks for it, and
// refreshes the figures at each interval. JSON lines, a redrawn terminal table and plain lines
// share that loop and differ in how they print.
#define VELK_ISATTY _isatty
#define VELK_FILENO _fileno
#else
#include <unistd.h>
#define VELK_ISATTY isatty
#define VELK_FILENO fileno
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "client/bring_up.h"
#include "client/network_description.h"
#include "client/records.h"
#include "client/supervisor.h"
#include "client/words.h"
#include "commands.h"
#include "network_commands.h"
#include "output.h"

namespace velk::tool {

namespace {

using canopen::EventKind;
using canopen::NodeFigures;
using canopen::SupervisionEvent;
using canopen::WatchSettings;
using nlohmann::ordered_json;

constexpr std::size_t shownEvents = 10;  // the terminal's table keeps the latest under it
// Looked up by member name when a record is printed: 1.23456 under "seconds" comes out as 1.235,
// and a fractional lastHeardMs as a whole number.
const FractionDigits digits{{"seconds", 3},   {"periodMeanMs", 1}, {"periodWorstMs", 1},
                            {"sdoLastMs", 2}, {"sdoWorstMs", 2},   {"lastHeardMs", 0}};

std::optional<client::NetworkDescription> descriptionOf(const WatchRequest &r) {
    if (r.file.empty()) return std::nullopt;
    try {
        return client::readNetworkDescription(r.file);
    } catch (const client::DescriptionError &e) {
        throw Failure{e.what()};
    }
}

// The description's nodes go in first and --nodes adds those not yet there, so a node named in
// both keeps the description's settings and is watched once: nodes 1 and 2 with --nodes 2,3 give
// 1, 2, 3.
std::vector<WatchSettings> nodesToWatch(const WatchRequest &r,
                                        const std::optional<client::NetworkDescription> &network) {
    std::vector<WatchSettings> nodes;
    if (network) nodes = client::watchSettingsOf(*network);
    if (!r.nodes.empty()) {
        std::stringstream list(r.nodes);
        std::string item;
        while (std::getline(list, item, ',')) {
            const int id = nodeId(item);
            if (std::none_of(nodes.begin(), nodes.end(), [&](const WatchSettings &w) { return w.node == id; }))
                nodes.push_back(WatchSettings{.node = id});
        }
    }
    if (nodes.empty()) throw Failure{"nothing to watch: give a network description FILE or --nodes 1,2,3"};
    if (!r.guard.empty()) {
        const auto colon = r.guard.find(':');
        if (colon == std::string::npos) throw Failure{"--guard takes MS:FACTOR, e.g. 100:3, not '" + r.guard + "'"};
        // For 100:3 the colon is at position 3, so "100" is the guard time and "3" the factor. The
        // limits 65535 and 255 match the fields the values are cast to below.
        const auto ms = number(r.guard.substr(0, colon), 65535, "--guard's guard time");
        const auto factor = number(r.guard.substr(colon + 1), 255, "--guard's life time factor");
        if (ms == 0 || factor == 0) throw Failure{"--guard: guard time and life time factor must be above 0"};
        for (auto &w : nodes) {
            // A description's own guarding stays.
            if (w.heartbeatMs > 0 || w.guardTimeMs > 0) continue;
            w.guardTimeMs = static_cast<std::uint32_t>(ms);
            w.lifeTimeFactor = static_cast<std::uint8_t>(factor);
        }
    }
    return nodes;
}

double secondsBetween(canopen::TimePoint from, canopen::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

ordered_json eventJson(const SupervisionEvent &e, canopen::TimePoint start) {
    return client::supervisionEventRecord(e, {{"seconds", secondsBetween(start, e.at)}});
}

ordered_json figuresJson(const NodeFigures &f, canopen::TimePoint start, canopen::TimePoint now) {
    return client::figuresRecord(f, now, {{"seconds", secondsBetween(start, now)}});
}

// A figure that has no value yet shows as "-". The format has to take exactly one double.
std::string figure(const std::optional<double> &v, const char *format) {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *v);
    return text;
}

// The heading and the rows repeat the same column widths in two format strings, so a width changed
// in one must change in the other. A row longer than the buffer is cut, not overrun.
std::vector<std::string> tableLines(const std::vector<NodeFigures> &all, canopen::TimePoint now) {
    std::vector<std::string> lines;
    char line[256];
    std::snprintf(line, sizeof line, "%4s  %-15s  %-21s  %10s  %17s  %8s  %11s  %13s  %s", "node", "state", "source",
                  "last heard", "period mean/worst", "boot-ups", "emergencies", "SDO last/worst", "health");
    lines.emplace_back(line);
    for (const auto &f : all) {
        std::string heard = "-";
        if (f.lastHeard) heard = figure(secondsBetween(*f.lastHeard, now), "%.1f") + " s ago";
        // Each half falls back by itself: with neither figure known the cell reads "-/- ms".
        const std::string period = figure(f.periodMeanMs, "%.1f") + "/" + figure(f.periodWorstMs, "%.1f") + " ms";
        const std::string sdo = figure(f.sdoLastMs, "%.1f") + "/" + figure(f.sdoWorstMs, "%.1f") + " ms";
        std::snprintf(line, sizeof line, "%4d  %-15s  %-21s  %10s  %17s  %8llu  %11llu  %13s  %s", f.node,
                      canopen::supervisedStateName(f.state), canopen::sourceName(f.source), heard.c_str(),
                      period.c_str(), static_cast<unsigned long long>(f.bootUps),
                      static_cast<unsigned long long>(f.emergencies), sdo.c_str(), f.health());
        lines.emplace_back(line);
    }
    return lines;
}

// The table and the latest events, drawn over what was drawn before.
class LiveTable {
public:
    // Only stores the line; it reaches the screen at the next draw. The eleventh line pushes out
    // the oldest.
    void event(const std::string &line) {
        latest_.push_back(line);
        if (latest_.size() > shownEvents) latest_.pop_front();
    }
    void draw(const std::vector<NodeFigures> &all, canopen::TimePoint now) {
        // Moves the cursor up to the first line of the last drawing and clears from there to the
        // end of the screen. The first drawing has nothing above it to replace, so it skips this.
        if (drawn_ > 0) std::printf("\x1b[%zuF\x1b[J", drawn_);
        auto lines = tableLines(all, now);
        lines.emplace_back("");
        lines.insert(lines.end(), latest_.begin(), latest_.end());
        for (const auto &l : lines) std::printf("%s\n", l.c_str());
        // Must equal the number of lines just printed, as the next draw goes up by it: a heading,
        // two nodes, the blank line and three events make 7.
        drawn_ = lines.size();
        std::fflush(stdout);
    }

private:
    std::deque<std::string> latest_;
    std::size_t drawn_ = 0;
};

}  // namespace

// Bad arguments fail before the link is opened. The Connection is declared before the supervisor
// and so outlives it, since locals are destroyed in reverse order.
void networkWatch(const WatchRequest &request) {
    const auto network = descriptionOf(request);
    const auto nodes = nodesToWatch(request, network);
    if (request.interval <= 0) throw Failure{"--interval must be above 0 seconds"};
    Connection link;
    client::Supervisor supervisor(nodes);
    // The zero point of every time shown; taken before the supervisor starts, so its starting up
    // counts too.
    const auto start = canopen::SupervisionClock::now();
    std::string error;
    if (!supervisor.start(&error)) throw Failure{error};
    const bool json = printsJson();
    const bool terminal = !json && VELK_ISATTY(VELK_FILENO(stdout)) != 0;
    for (const auto &note : supervisor.notes()) {
        if (json)
            std::printf("%s\n", jsonText({{"kind", "note"}, {"words", note}}).c_str());
        else
            std::printf("%s\n", note.c_str());
    }
    // Cut to whole milliseconds, so 1.5 seconds becomes 1500. With 0 the end is the largest time
    // point, which the loop's comparison does not reach.
    const auto until = request.seconds > 0
                           ? start + std::chrono::milliseconds(static_cast<long long>(request.seconds * 1000))
                           : canopen::TimePoint::max();
    const auto interval = std::chrono::milliseconds(static_cast<long long>(request.interval * 1000));
    auto nextShow = start + interval;
    LiveTable table;
    // With plain text to a file or pipe this prints no figures; there the table comes once, after
    // the loop.
    auto show = [&](canopen::TimePoint now) {
        const auto all = supervisor.supervision().allFigures();
        if (json) {
            for (const auto &f : all) std::printf("%s\n", jsonText(figuresJson(f, start, now), digits).c_str());
        } else if (terminal) {
            table.draw(all, now);
        }
        std::fflush(stdout);
    };
    // Shows one event in the form chosen. On a terminal it goes into the table rather than
    // straight to stdout, where an extra line would upset the count the redraw relies on.
    const auto line = [&](canopen::TimePoint when, const std::string &words, const ordered_json &j) {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f s  ", secondsBetween(start, when));
        if (json)
            std::printf("%s\n", jsonText(j, digits).c_str());
        else if (terminal)
            table.event(at + words);
        else
            std::printf("%s%s\n", at, words.c_str());
    };
    std::vector<SupervisionEvent> events;
    const auto sheets = toolSheets();
    while (!interrupted() && canopen::SupervisionClock::now() < until && !supervisor.linkLost()) {
        // Bounded by whichever comes first, the end of the watch or the next refresh, so that
        // neither waits for an event.
        events = supervisor.step(std::min(until, nextShow));
        // Events that configuring brings are shown after it, in turn.
        for (std::size_t i = 0; i < events.size(); ++i) {
            // A copy, because the io below is given this same vector: if it grows, a reference
            // into it would dangle. The loop reads size() afresh on each turn for the same reason.
            const SupervisionEvent e = events[i];
            line(e.at, e.words, eventJson(e, start));
            const client::NodeDescription *node = network ? client::findNode(*network, e.node) : nullptr;
            // Only an unexpected boot-up of a node whose description has configureOnBoot goes on
            // to be configured; for any other event the line above is all.
            if (e.kind != EventKind::bootUp || e.boot != canopen::BootKind::unexpected || !node ||
                !node->configureOnBoot)
                continue;
            client::SupervisedNetworkIo io(supervisor, events, {}, [] { return interrupted(); });
            const auto report = client::configureNode(io, *network, *node, sheets, true);
            const std::string words = client::reconfiguredWords(report);
            ordered_json j{{"kind", "configured"},
                           {"node", e.node},
                           {"seconds", secondsBetween(start, canopen::SupervisionClock::now())},
                           {"ok", client::reconfiguredOk(report)},
                           {"dcfWrites", report.dcfWrites},
                           {"words", words}};
            // Stamped with the time after configuring, not with the boot-up's own time.
            line(canopen::SupervisionClock::now(), words, j);
        }
        const auto now = canopen::SupervisionClock::now();
        if (now >= nextShow) {
            show(now);
            // Counted from now rather than from the missed time, so a long configuration is
            // followed by one refresh and not by a burst of late ones.
            nextShow = now + interval;
        }
        // Output to a pipe is buffered, and a reader would otherwise get the events late.
        if (!terminal) std::fflush(stdout);
    }
    const auto now = canopen::SupervisionClock::now();
    if (json || terminal) {
        show(now);
    } else {
        for (const auto &l : tableLines(supervisor.supervision().allFigures(), now)) std::printf("%s\n", l.c_str());
    }
    // Thrown last, so the final figures are printed even when the link is gone.
    if (supervisor.linkLost()) throw linkLostFailure();
}

}  // namespace velk::tool
