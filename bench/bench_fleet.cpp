// SPDX-License-Identifier: MIT
// A fleet of velkgate daemons on one machine and one broker: N simulated
// bridges, each sending 1,000 numbered frames a second to a daemon of its
// own, every daemon publishing to one mosquitto. What the fleet delivers, what
// it loses, each daemon's CPU and memory, the broker's CPU, and the latency
// from a bridge sending a frame to a subscriber receiving its message.
//
// As in bench_velkgate, the bridges and the subscribers run in this process
// so that one steady clock times both ends, and the counter content numbers
// each frame. The subscribers are several clients, each of as many rigs as
// make 8,000 messages a second (one at least), so that this end is not what
// limits the fleet; their threads' CPU is reported to show it. The default fleets are of 1, 8 and
// 32 gateways; others, and another rate, are asked for on the command line:
//   bench_fleet --fleet_gateways=48,64,96 --fleet_rate=1000
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "support/child_process.h"
#include "support/gate_figures.h"
#include "support/mosquitto_broker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velk::test::cpuTime;
using velk::test::percentile;

constexpr std::uint16_t cobId = 0x301;
// The messages a second one subscriber client takes, and the frames one
// sender thread sends: a quarter of a core or so each here, so that neither
// end is what limits the fleet.
constexpr double framesPerThread = 8000;

// Rigs per subscriber client and per sender thread at `rate` frames a
// second each; one at least.
std::size_t rigsPerThread(double rate) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(framesPerThread / rate));
}
constexpr double warmUpSeconds = 1, measuredSeconds = 4;

std::string rigName(std::size_t i) { return "fleet" + std::to_string(i); }

// This process's CPU time so far, every thread: the bridges, the senders and
// the subscribers, which share the machine with the fleet.
std::chrono::duration<double> ownCpuTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one rig's subscriber saw. Written by one client's network thread,
// under that client's lock.
struct Rig {
    std::vector<Clock::time_point> receivedAt;  // by frame number; none: not (yet) received
    std::uint64_t dropped = 0;                  // the daemon's count in the newest payload
    bool online = false;
};

// One subscriber client for rigs first..last-1 (velk/fleet<i>/#), on a
// network thread of its own whose CPU time can be read.
class FleetSubscriber {
public:
    FleetSubscriber(const velk::test::MosquittoBroker &broker, std::vector<Rig> *rigs, std::size_t first,
                    std::size_t last)
        : rigs_(rigs), first_(first), last_(last) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_threaded_set(mosq_, true);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto *m, void *self, int rc, int, const mosquitto_property *) {
            if (rc != 0) return;
            const auto *s = static_cast<FleetSubscriber *>(self);
            for (std::size_t i = s->first_; i < s->last_; ++i)
                mosquitto_subscribe_v5(m, nullptr, ("velk/" + rigName(i) + "/#").c_str(), 0, 0, nullptr);
        });
        mosquitto_message_v5_callback_set(
            mosq_, [](mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *) {
                static_cast<FleetSubscriber *>(self)->arrived(m);
            });
        mosquitto_connect(mosq_, broker.address().c_str(), velk::test::MosquittoBroker::port, 10);
        network_ = std::thread([this] { mosquitto_loop_forever(mosq_, 100, 1); });
    }
    ~FleetSubscriber() {
        // Once disconnected the loop returns; the thread is not cancelled, so
        // that no mutex of the client is left locked as it is destroyed.
        mosquitto_disconnect(mosq_);
        network_.join();
        mosquitto_destroy(mosq_);
    }
    FleetSubscriber(const FleetSubscriber &) = delete;
    FleetSubscriber &operator=(const FleetSubscriber &) = delete;

    // The network thread's CPU time so far: the share of one core this end
    // needs shows whether it keeps up.
    std::chrono::duration<double> cpuTime() {
        clockid_t clock;
        timespec t{};
        if (pthread_getcpuclockid(network_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return {};
        return std::chrono::duration<double>(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
    }
    std::uint64_t arrivals() const { return arrivals_.load(); }
    Clock::time_point lastArrival() {
        std::lock_guard<std::mutex> hold(lock_);
        return lastArrival_;
    }
    // Whether rigs first..last-1 are online and have frames first..last-1.
    bool online() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::all_of(rigs_->begin() + static_cast<long>(first_), rigs_->begin() + static_cast<long>(last_),
                           [](const Rig &r) { return r.online; });
    }
    bool hasFrames(std::size_t from, std::size_t to) {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = first_; i < last_; ++i) {
            const auto &at = (*rigs_)[i].receivedAt;
            if (!std::all_of(at.begin() + static_cast<long>(from), at.begin() + static_cast<long>(to),
                             [](Clock::time_point t) { return t != Clock::time_point{}; }))
                return false;
        }
        return true;
    }
    // This client's rigs as they are now, into `out`.
    void copyTo(std::vector<Rig> *out) {
        std::lock_guard<std::mutex> hold(lock_);
        std::copy(rigs_->begin() + static_cast<long>(first_), rigs_->begin() + static_cast<long>(last_),
                  out->begin() + static_cast<long>(first_));
    }

private:
    void arrived(const mosquitto_message *m) {
        // Stamped first: what follows is this process's own work.
        const auto at = Clock::now();
        const std::string_view topic = m->topic;
        constexpr std::string_view prefix = "velk/fleet";
        if (!topic.starts_with(prefix)) return;
        std::size_t i = 0;
        const auto [end, error] = std::from_chars(topic.data() + prefix.size(), topic.data() + topic.size(), i);
        if (error != std::errc{} || i < first_ || i >= last_) return;
        const std::string_view rest(end, static_cast<std::size_t>(topic.data() + topic.size() - end));
        const auto body = nlohmann::json::parse(static_cast<const char *>(m->payload),
                                                static_cast<const char *>(m->payload) + m->payloadlen, nullptr, false);
        if (!body.is_object()) return;
        std::lock_guard<std::mutex> hold(lock_);
        Rig &rig = (*rigs_)[i];
        if (rest == "/status") {
            rig.online = body.value("state", "") == "online";
        } else if (rest.starts_with("/pdo/")) {
            const long long n = velk::test::frameNumber(body.value("data", ""));
            if (n < 0 || static_cast<std::size_t>(n) >= rig.receivedAt.size()) return;
            rig.receivedAt[static_cast<std::size_t>(n)] = at;
            rig.dropped = std::max(rig.dropped, body.value("dropped", std::uint64_t{0}));
            lastArrival_ = at;
            ++arrivals_;
        }
    }

    std::vector<Rig> *rigs_;
    std::size_t first_, last_;
    mosquitto *mosq_ = nullptr;
    std::thread network_;
    std::mutex lock_;
    std::atomic<std::uint64_t> arrivals_{0};
    Clock::time_point lastArrival_;
};

// The fleet's subscribers together.
class Subscribers {
public:
    Subscribers(const velk::test::MosquittoBroker &broker, std::vector<Rig> *rigs, double rate) {
        const std::size_t rigsPerClient = rigsPerThread(rate);
        for (std::size_t first = 0; first < rigs->size(); first += rigsPerClient)
            clients_.push_back(
                std::make_unique<FleetSubscriber>(broker, rigs, first, std::min(rigs->size(), first + rigsPerClient)));
    }
    bool online() {
        return std::all_of(clients_.begin(), clients_.end(), [](const auto &c) { return c->online(); });
    }
    // Waits until every rig has frames from..to-1, or `quiet` has passed
    // without any message: frames lost on the way never come.
    void waitFor(std::size_t from, std::size_t to, std::chrono::milliseconds quiet) {
        std::uint64_t seen = arrivals();
        auto lastChange = Clock::now();
        while (!std::all_of(clients_.begin(), clients_.end(), [&](const auto &c) { return c->hasFrames(from, to); })) {
            std::this_thread::sleep_for(20ms);
            const std::uint64_t now = arrivals();
            if (now != seen) {
                seen = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > quiet) {
                return;
            }
        }
    }
    Clock::time_point lastArrival() {
        Clock::time_point last{};
        for (const auto &c : clients_) last = std::max(last, c->lastArrival());
        return last;
    }
    std::vector<std::chrono::duration<double>> cpuTimes() {
        std::vector<std::chrono::duration<double>> times;
        for (const auto &c : clients_) times.push_back(c->cpuTime());
        return times;
    }
    // Every rig as it is now: what the network threads write on is left to them.
    std::vector<Rig> snapshot(std::size_t count) {
        std::vector<Rig> rigs(count);
        for (const auto &c : clients_) c->copyTo(&rigs);
        return rigs;
    }
    std::size_t size() const { return clients_.size(); }

private:
    std::uint64_t arrivals() {
        std::uint64_t sum = 0;
        for (const auto &c : clients_) sum += c->arrivals();
        return sum;
    }
    std::vector<std::unique_ptr<FleetSubscriber>> clients_;
};

// Sends frames first..last-1 of every bridge each at its deadline, at `rate`
// a second from `start`, and keeps the time each went. The bridges' frames
// are spread over the period, bridge i of N at i/N of it, as buses with
// clocks of their own would be; a few threads share the bridges. A late
// wake-up sends the frames due at once, as a bus with a queue would.
void sendFrames(const std::vector<std::unique_ptr<velk::sim::BridgeSimulator>> &bridges, double rate, std::size_t first,
                std::size_t last, Clock::time_point start, std::vector<std::vector<Clock::time_point>> *sentAt) {
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const std::size_t count = bridges.size();
    const std::size_t threads = (count + rigsPerThread(rate) - 1) / rigsPerThread(rate);
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (std::size_t n = first; n < last; ++n) {
                for (std::size_t i = t; i < count; i += threads) {
                    const double at =
                        static_cast<double>(n - first) + static_cast<double>(i) / static_cast<double>(count);
                    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * at));
                    (*sentAt)[i][n] = Clock::now();
                    bridges[i]->burst(cobId, 1);
                }
            }
        });
    }
    for (auto &s : senders) s.join();
}

// What the broker and the daemons are started through: ended with this
// process, however that ends (a benchmark killed in the middle of a run).
const std::vector<std::string> endsWithUs{"setpriv", "--pdeathsig", "KILL"};

// The daemon of rig i, started with a runtime directory of its own and its
// output in a log file there.
std::unique_ptr<velk::test::ChildProcess> startDaemon(std::size_t i, const fs::path &dir, const std::string &bridge,
                                                      const std::string &broker) {
    const fs::path runtime = dir / rigName(i);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string line = "exec env XDG_RUNTIME_DIR='" + runtime.string() + "' '" VELKGATE_PATH "' --rig " +
                             rigName(i) + " --bridge " + bridge + " --broker " + broker +
                             " --pdo 0x301 --commands off >'" + (runtime / "velkgate.log").string() + "' 2>&1";
    std::vector<std::string> command = endsWithUs;
    command.insert(command.end(), {"/bin/sh", "-c", line});
    return std::make_unique<velk::test::ChildProcess>(command);
}

void BM_Fleet(benchmark::State &state) {
    if (!fs::exists(velk::test::brokerProgram)) {
        state.SkipWithError("/usr/sbin/mosquitto is not installed (Debian package mosquitto)");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto rate = static_cast<double>(state.range(1));
    const auto warmUpFrames = static_cast<std::size_t>(rate * warmUpSeconds);
    const auto measuredFrames = static_cast<std::size_t>(rate * measuredSeconds);
    const std::size_t allFrames = warmUpFrames + measuredFrames;

    const fs::path dir = fs::temp_directory_path() / ("velkgate-fleet-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // As the docs tell users: without it the broker holds the tail of a
        // daemon's pass until the subscriber's delayed acknowledgement. Run
        // by root the broker stays root: changing its user would clear the
        // death signal it was started with.
        std::string settings = "set_tcp_nodelay true\n";
        if (geteuid() == 0) settings += "user root\n";
        velk::test::MosquittoBroker broker(dir, settings, endsWithUs);
        std::vector<std::unique_ptr<velk::sim::BridgeSimulator>> bridges;
        for (std::size_t i = 0; i < count; ++i) {
            velk::sim::SimulatorOptions options;
            options.producers.push_back({cobId, 8, velk::sim::PdoProducer::Content::counter, {}, 0});
            bridges.push_back(velk::sim::startOnFreeLoopback(options));
            if (!bridges.back()) {
                state.SkipWithError("no loopback address for a simulated bridge");
                return;
            }
        }
        std::vector<Rig> rigs(count);
        for (auto &r : rigs) r.receivedAt.resize(allFrames);
        Subscribers subscribers(broker, &rigs, rate);
        // Declared after the bridges: destroyed, so killed, before them.
        std::vector<std::unique_ptr<velk::test::ChildProcess>> daemons;
        for (std::size_t i = 0; i < count; ++i)
            daemons.push_back(startDaemon(i, dir, bridges[i]->options().address, broker.endpoint()));
        const auto registered = [&] {
            return std::all_of(bridges.begin(), bridges.end(), [](const auto &b) {
                const auto pdos = b->receivePdos();
                return std::find(pdos.begin(), pdos.end(), cobId) != pdos.end();
            });
        };
        for (int i = 0; i < 600 && !(registered() && subscribers.online()); ++i) std::this_thread::sleep_for(50ms);
        if (!registered() || !subscribers.online()) {
            // The directory is left for its logs.
            const std::string error = "not every velkgate came online with its bridge and the broker: see " +
                                      dir.string() + "/fleet*/velkgate.log";
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<std::vector<Clock::time_point>> sentAt(count, std::vector<Clock::time_point>(allFrames));
        sendFrames(bridges, rate, 0, warmUpFrames, Clock::now(), &sentAt);
        subscribers.waitFor(0, warmUpFrames, 1s);
        std::vector<std::uint64_t> droppedBefore;
        for (const auto &r : subscribers.snapshot(count)) droppedBefore.push_back(r.dropped);

        for (auto _ : state) {
            std::vector<std::chrono::duration<double>> daemonCpu;
            for (const auto &d : daemons) daemonCpu.push_back(cpuTime(d->pid()));
            const auto brokerCpu = cpuTime(broker.pid());
            const auto subscriberCpu = subscribers.cpuTimes();
            const auto ownCpu = ownCpuTime();
            const auto start = Clock::now();
            sendFrames(bridges, rate, warmUpFrames, allFrames, start, &sentAt);
            const auto lastSent = Clock::now();
            subscribers.waitFor(warmUpFrames, allFrames, 1s);
            // The interval ends with the last message in, so that the work
            // of the frames sent last counts as well.
            const auto end = std::max(lastSent, subscribers.lastArrival());
            const double wall = std::chrono::duration<double>(end - start).count();
            state.SetIterationTime(wall);
            for (std::size_t i = 0; i < count; ++i) daemonCpu[i] = cpuTime(daemons[i]->pid()) - daemonCpu[i];
            const double brokerShare = (cpuTime(broker.pid()) - brokerCpu).count() / wall;
            const auto subscriberAfter = subscribers.cpuTimes();
            const double ownShare = (ownCpuTime() - ownCpu).count() / wall;
            double subscriberWorst = 0;
            for (std::size_t c = 0; c < subscriberCpu.size(); ++c)
                subscriberWorst = std::max(subscriberWorst, (subscriberAfter[c] - subscriberCpu[c]).count() / wall);

            std::vector<double> latenciesUs;
            latenciesUs.reserve(count * measuredFrames);
            std::size_t worstLoss = 0, dropped = 0;
            const auto seen = subscribers.snapshot(count);
            Clock::time_point firstSent = Clock::time_point::max(), finalSent{};
            double lagWorstUs = 0;
            const auto period = std::chrono::duration<double>(1.0 / rate);
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t received = 0;
                for (std::size_t n = warmUpFrames; n < allFrames; ++n) {
                    const double at =
                        static_cast<double>(n - warmUpFrames) + static_cast<double>(i) / static_cast<double>(count);
                    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(period * at);
                    lagWorstUs = std::max(lagWorstUs,
                                          std::chrono::duration<double, std::micro>(sentAt[i][n] - deadline).count());
                    firstSent = std::min(firstSent, sentAt[i][n]);
                    finalSent = std::max(finalSent, sentAt[i][n]);
                    if (seen[i].receivedAt[n] == Clock::time_point{}) continue;
                    ++received;
                    latenciesUs.push_back(
                        std::chrono::duration<double, std::micro>(seen[i].receivedAt[n] - sentAt[i][n]).count());
                }
                worstLoss = std::max(worstLoss, measuredFrames - received);
                dropped += seen[i].dropped - droppedBefore[i];
            }
            std::sort(latenciesUs.begin(), latenciesUs.end());
            double cpuMean = 0, cpuWorst = 0, rssWorst = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const double share = daemonCpu[i].count() / wall;
                cpuMean += share / static_cast<double>(count);
                cpuWorst = std::max(cpuWorst, share);
                rssWorst = std::max(rssWorst, velk::test::residentKiB(daemons[i]->pid()).first);
            }
            const auto sent = static_cast<double>(count * measuredFrames);
            const auto delivered = static_cast<double>(latenciesUs.size());
            state.counters["gateways"] = static_cast<double>(count);
            state.counters["subscribers"] = static_cast<double>(subscribers.size());
            state.counters["sent"] = sent;
            state.counters["sent_per_s"] = (sent - 1) / std::chrono::duration<double>(finalSent - firstSent).count();
            state.counters["sender_lag_max_ms"] = lagWorstUs / 1000;
            state.counters["delivered"] = delivered;
            state.counters["delivered_per_s"] = delivered / wall;
            state.counters["lost"] = sent - delivered;
            state.counters["lost_worst_rig"] = static_cast<double>(worstLoss);
            // Of the lost, those the daemons counted as dropped themselves.
            state.counters["dropped_by_daemons"] = static_cast<double>(dropped);
            state.counters["daemon_cpu_percent_mean"] = 100 * cpuMean;
            state.counters["daemon_cpu_percent_worst"] = 100 * cpuWorst;
            state.counters["daemon_rss_mib_worst"] = rssWorst / 1024;
            state.counters["broker_cpu_percent"] = 100 * brokerShare;
            state.counters["broker_rss_mib"] = velk::test::residentKiB(broker.pid()).first / 1024;
            state.counters["subscriber_cpu_percent_worst"] = 100 * subscriberWorst;
            state.counters["bench_process_cpu_percent"] = 100 * ownShare;
            state.counters["latency_median_ms"] = percentile(latenciesUs, 0.5) / 1000;
            state.counters["latency_p99_ms"] = percentile(latenciesUs, 0.99) / 1000;
            state.counters["latency_max_ms"] = latenciesUs.empty() ? 0 : latenciesUs.back() / 1000;
        }
    }
    fs::remove_all(dir);
}

// "48,64,96" as numbers; none that are not positive.
std::vector<long> numbers(std::string_view text) {
    std::vector<long> out;
    while (!text.empty()) {
        long n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (error != std::errc{} || n <= 0) return {};
        out.push_back(n);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<long> fleets{1, 8, 32};
    long rate = 1000;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--fleet_gateways=")) {
            fleets = numbers(arg.substr(arg.find('=') + 1));
        } else if (arg.starts_with("--fleet_rate=")) {
            const auto r = numbers(arg.substr(arg.find('=') + 1));
            rate = r.size() == 1 ? r[0] : 0;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (fleets.empty() || rate <= 0) {
        std::fprintf(stderr, "usage: %s [--fleet_gateways=N,N,...] [--fleet_rate=FRAMES_PER_S] [benchmark options]\n",
                     argv[0]);
        return 2;
    }
    // Each daemon holds a few descriptors here (its bridge's sockets) and at
    // the broker, which inherits the limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    for (const long n : fleets)
        benchmark::RegisterBenchmark("BM_Fleet", BM_Fleet)
            ->Args({n, rate})
            ->ArgNames({"gateways", "rate"})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
