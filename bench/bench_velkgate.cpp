// SPDX-License-Identifier: MIT
// velkgate publishing a simulated bus at the full rate of a CAN bus at
// 1 Mbit/s (about 9,000 frames a second): the daemon's CPU, the latency from
// the bridge sending a frame to a subscriber receiving its MQTT message, and
// how many frames were published, skipped and dropped.
//
// The simulator runs in this process and the subscriber too, so one steady
// clock times both ends. The producer's counter content numbers each frame
// (bytes 0..3 big-endian, bytes 4..7 their complement); the time each number
// was sent is kept here and matched with the receipt of the message whose
// "data" carries it. The daemon and the broker are child processes, Debian's
// mosquitto on a loopback address of this run's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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
using velk::test::frameNumber;
using velk::test::percentile;
using velk::test::residentKiB;

constexpr std::uint16_t cobId = 0x301;
constexpr const char *rig = "bench";
// 1 Mbit/s over a frame of 8 data bytes with its stuff bits: about 111 µs.
constexpr double framesPerSecond = 9000;
constexpr auto framePeriod = std::chrono::duration<double>(1.0 / framesPerSecond);
constexpr std::size_t warmUpFrames = 9000;     // a second: the links and the broker settle
constexpr std::size_t measuredFrames = 36000;  // four seconds
constexpr std::size_t allFrames = warmUpFrames + measuredFrames;

// A subscriber to the rig's topics: the daemon's status, and the receipt time
// of each numbered frame with the counts its payload gave.
class PdoSubscriber {
public:
    PdoSubscriber(const velk::test::MosquittoBroker &broker) : receivedAt_(allFrames), skipped_(allFrames) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto *m, void *, int rc, int, const mosquitto_property *) {
            if (rc == 0) mosquitto_subscribe_v5(m, nullptr, (std::string("velk/") + rig + "/#").c_str(), 0, 0, nullptr);
        });
        mosquitto_message_v5_callback_set(
            mosq_, [](mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *) {
                static_cast<PdoSubscriber *>(self)->arrived(m);
            });
        mosquitto_connect_async(mosq_, broker.address().c_str(), velk::test::MosquittoBroker::port, 10);
        mosquitto_loop_start(mosq_);
    }
    ~PdoSubscriber() {
        mosquitto_disconnect(mosq_);
        // Not forced: a cancelled network thread could leave the client's
        // mutexes locked as it is destroyed. Once disconnected it ends.
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    PdoSubscriber(const PdoSubscriber &) = delete;
    PdoSubscriber &operator=(const PdoSubscriber &) = delete;

    bool waitOnline(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, timeout, [&] { return online_; });
    }
    // Waits until frames first..last-1 have all arrived, or `timeout` has
    // passed since the last of them arrived: frames lost on the way never do.
    void waitFor(std::size_t first, std::size_t last, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(lock_);
        const auto begin = receivedAt_.begin();
        while (!std::all_of(begin + static_cast<long>(first), begin + static_cast<long>(last),
                            [](Clock::time_point t) { return t != Clock::time_point{}; })) {
            const auto before = arrivals_;
            if (!changed_.wait_for(hold, timeout, [&] { return arrivals_ != before; })) return;
        }
    }
    struct Counts {
        std::vector<Clock::time_point> receivedAt;
        std::vector<std::uint64_t> skipped;
        std::uint64_t dropped = 0;  // the daemon's count in the newest payload
        Clock::time_point lastArrival;
    };
    Counts counts() {
        std::lock_guard<std::mutex> hold(lock_);
        return {receivedAt_, skipped_, dropped_, lastArrival_};
    }

private:
    void arrived(const mosquitto_message *m) {
        // Stamped first: what follows is this process's own work.
        const auto at = Clock::now();
        const std::string topic = m->topic;
        const auto body = nlohmann::json::parse(static_cast<const char *>(m->payload),
                                                static_cast<const char *>(m->payload) + m->payloadlen, nullptr, false);
        if (!body.is_object()) return;
        std::lock_guard<std::mutex> hold(lock_);
        if (topic.ends_with("/status")) {
            online_ = body.value("state", "") == "online";
        } else if (topic.find("/pdo/") != std::string::npos) {
            const long long n = frameNumber(body.value("data", ""));
            if (n < 0 || static_cast<std::size_t>(n) >= allFrames) return;
            receivedAt_[static_cast<std::size_t>(n)] = at;
            skipped_[static_cast<std::size_t>(n)] = body.value("skipped", std::uint64_t{0});
            dropped_ = std::max(dropped_, body.value("dropped", std::uint64_t{0}));
            lastArrival_ = at;
            ++arrivals_;
        }
        changed_.notify_all();
    }

    mosquitto *mosq_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool online_ = false;
    std::vector<Clock::time_point> receivedAt_;  // by frame number; none: not (yet) received
    std::vector<std::uint64_t> skipped_;
    std::uint64_t dropped_ = 0;
    std::uint64_t arrivals_ = 0;
    Clock::time_point lastArrival_;
};

// Sends frames first..last-1 each at its deadline, the bus's pace from
// `start`, and keeps the time each went. A late wake-up sends the frames due
// at once, as a bus with a queue behind it would, so the rate holds.
// With `together` above 1 the frames go in groups at the deadline of the
// group's first, as a bridge that forwards what its bus brought each
// millisecond would send them.
void sendFrames(velk::sim::BridgeSimulator &bridge, std::size_t first, std::size_t last, Clock::time_point start,
                std::vector<Clock::time_point> *sentAt, std::size_t together = 1) {
    for (std::size_t n = first; n < last; n += together) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(framePeriod * (n - first)));
        const std::size_t group = std::min(together, last - n);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < group; ++i) (*sentAt)[n + i] = now;
        bridge.burst(cobId, group);
    }
}

int connectTo(const std::string &address, int port);

// `withStream`: velkgate serves its HTTP API too, and one client reads its
// event stream throughout, as a dashboard left open would.
void fullBus(benchmark::State &state, std::size_t together, bool withStream = false) {
    if (!fs::exists(velk::test::brokerProgram)) {
        state.SkipWithError("/usr/sbin/mosquitto is not installed (Debian package mosquitto)");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("velkgate-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // velkgate publishes what gathered in a pass at once: a broker with
        // Nagle's algorithm on its subscribers' sockets holds the tail of
        // such a burst until the subscriber's delayed acknowledgement, up to
        // 40 ms. The docs tell users to set this too.
        velk::test::MosquittoBroker broker(dir, "set_tcp_nodelay true\n");
        velk::sim::SimulatorOptions options;
        options.address = "127.0.0.1";
        options.producers.push_back({cobId, 8, velk::sim::PdoProducer::Content::counter, {}, 0});
        const auto bridge = velk::sim::startOnFreeLoopback(options);
        PdoSubscriber subscriber(broker);
        // No --rate: every frame is to be published, none decimated.
        constexpr int httpPort = 18098;
        std::vector<std::string> command{
            VELKGATE_PATH, "--rig", rig,          "--bridge", bridge->options().address, "--broker", broker.endpoint(),
            "--pdo",       "0x301", "--commands", "off"};
        if (withStream) {
            command.push_back("--http");
            command.push_back(bridge->options().address + ":" + std::to_string(httpPort));
        }
        velk::test::ChildProcess daemon(command, true);
        const auto registered = [&] {
            const auto pdos = bridge->receivePdos();
            return std::find(pdos.begin(), pdos.end(), cobId) != pdos.end();
        };
        for (int i = 0; i < 200 && !registered(); ++i) std::this_thread::sleep_for(25ms);
        if (!registered() || !subscriber.waitOnline(10s)) {
            state.SkipWithError("velkgate did not come online with the simulator and the broker");
            return;
        }
        std::atomic<bool> reading{true};
        std::thread streamReader;
        if (withStream) {
            const int stream = connectTo(bridge->options().address, httpPort);
            const std::string request = "GET /api/stream HTTP/1.1\r\nHost: " + bridge->options().address + "\r\n\r\n";
            if (stream >= 0) ::send(stream, request.data(), request.size(), MSG_NOSIGNAL);
            streamReader = std::thread([&reading, stream] {
                char buffer[65536];
                pollfd p{stream, POLLIN, 0};
                while (reading && stream >= 0)
                    if (poll(&p, 1, 100) > 0 && ::recv(stream, buffer, sizeof buffer, 0) <= 0) break;
                if (stream >= 0) ::close(stream);
            });
        }
        const auto stopReading = [&] {
            reading = false;
            if (streamReader.joinable()) streamReader.join();
        };
        std::vector<Clock::time_point> sentAt(allFrames);
        sendFrames(*bridge, 0, warmUpFrames, Clock::now(), &sentAt, together);
        subscriber.waitFor(0, warmUpFrames, 1s);
        const std::uint64_t droppedBefore = subscriber.counts().dropped;

        for (auto _ : state) {
            const auto cpuBefore = cpuTime(daemon.pid());
            const auto start = Clock::now();
            sendFrames(*bridge, warmUpFrames, allFrames, start, &sentAt, together);
            const auto lastSent = Clock::now();
            subscriber.waitFor(warmUpFrames, allFrames, 1s);
            const auto counts = subscriber.counts();
            // The interval ends with the last message in, so that the work
            // of the frames sent last counts as well.
            const auto end = std::max(lastSent, counts.lastArrival);
            const double cpu = (cpuTime(daemon.pid()) - cpuBefore).count();
            const double wall = std::chrono::duration<double>(end - start).count();
            state.SetIterationTime(wall);

            std::vector<double> latenciesUs;
            std::uint64_t skipped = 0;
            for (std::size_t n = warmUpFrames; n < allFrames; ++n) {
                if (counts.receivedAt[n] == Clock::time_point{}) continue;
                latenciesUs.push_back(
                    std::chrono::duration<double, std::micro>(counts.receivedAt[n] - sentAt[n]).count());
                skipped += counts.skipped[n];
            }
            std::sort(latenciesUs.begin(), latenciesUs.end());
            const auto published = static_cast<double>(latenciesUs.size());
            const auto dropped = static_cast<double>(counts.dropped - droppedBefore);
            state.counters["sent"] = static_cast<double>(measuredFrames);
            state.counters["sent_per_s"] =
                static_cast<double>(measuredFrames - 1) /
                std::chrono::duration<double>(sentAt[allFrames - 1] - sentAt[warmUpFrames]).count();
            state.counters["published"] = published;
            state.counters["skipped"] = static_cast<double>(skipped);
            state.counters["dropped"] = dropped;
            // Neither published nor counted by the daemon: lost between the
            // daemon and the subscriber (QoS 0), or still on the way.
            state.counters["missing"] = static_cast<double>(measuredFrames) - published - dropped;
            state.counters["cpu_percent"] = 100.0 * cpu / wall;
            state.counters["latency_median_us"] = percentile(latenciesUs, 0.5);
            state.counters["latency_p99_us"] = percentile(latenciesUs, 0.99);
            state.counters["latency_max_us"] = latenciesUs.empty() ? 0 : latenciesUs.back();
        }
        stopReading();
    }
    fs::remove_all(dir);
}
// Each frame in a TCP segment of its own, 111 µs apart: the library's
// receive thread wakes for every one.
void BM_Velkgate_FullBus(benchmark::State &state) { fullBus(state, 1); }
BENCHMARK(BM_Velkgate_FullBus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The same frames nine at a time, once a millisecond: what velkgate itself
// costs when the receive thread is woken less often.
void BM_Velkgate_FullBusByTheMillisecond(benchmark::State &state) { fullBus(state, 9); }
BENCHMARK(BM_Velkgate_FullBusByTheMillisecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// As the first, with a dashboard's event stream open beside the broker.
void BM_Velkgate_FullBusWithAStream(benchmark::State &state) { fullBus(state, 1, true); }
BENCHMARK(BM_Velkgate_FullBusWithAStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int connectTo(const std::string &address, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// One request on a new connection until the answer's end (the server
// closes it): its time, or a negative one when it got no answer.
double probeMs(const std::string &address, int port, const std::string &request) {
    const auto start = Clock::now();
    const int s = connectTo(address, port);
    if (s < 0) return -1;
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(s);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// velkgate's HTTP server under a crowd: 200 open event streams (read by
// this process) and 50 clients that send a header line every half second
// and never finish, with the bus at its full rate; a probe request's answer
// time, the daemon's memory and CPU.
void BM_Velkgate_HttpCrowd(benchmark::State &state) {
    constexpr int port = 18099;
    constexpr std::size_t streamCount = 200, slowCount = 50, probes = 200;
    velk::sim::SimulatorOptions options;
    options.address = "127.0.0.1";
    options.producers.push_back({cobId, 8, velk::sim::PdoProducer::Content::counter, {}, 0});
    const auto bridge = velk::sim::startOnFreeLoopback(options);
    const std::string address = bridge->options().address;
    velk::test::ChildProcess daemon({VELKGATE_PATH, "--rig", rig, "--bridge", address, "--http",
                                     address + ":" + std::to_string(port), "--pdo", "0x301"},
                                    true);
    const std::string host = "Host: " + address + "\r\n";
    const std::string probe = "GET /api/link HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    for (int i = 0; i < 200 && probeMs(address, port, probe) < 0; ++i) std::this_thread::sleep_for(25ms);
    std::vector<int> streams, slow;
    for (std::size_t i = 0; i < streamCount; ++i) {
        const int s = connectTo(address, port);
        const std::string request = "GET /api/stream HTTP/1.1\r\n" + host + "\r\n";
        if (s >= 0) ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        if (s >= 0) streams.push_back(s);
    }
    for (std::size_t i = 0; i < slowCount; ++i) {
        const int s = connectTo(address, port);
        const std::string start = "GET /api/nodes HTTP/1.1\r\n" + host;
        if (s >= 0) ::send(s, start.data(), start.size(), MSG_NOSIGNAL);
        if (s >= 0) slow.push_back(s);
    }
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> streamed{0};
    std::thread reader([&] {
        std::vector<pollfd> polled;
        for (const int s : streams) polled.push_back({s, POLLIN, 0});
        while (!done) {
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (auto &p : polled) {
                if (!(p.revents & POLLIN)) continue;
                char buffer[65536];
                const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
                if (n > 0) streamed += static_cast<std::uint64_t>(n);
            }
        }
    });
    std::thread slowSender([&] {
        while (!done) {
            for (const int s : slow) ::send(s, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(500ms);
        }
    });
    for (auto _ : state) {
        const auto cpuBefore = cpuTime(daemon.pid());
        const auto start = Clock::now();
        std::vector<Clock::time_point> sentAt(allFrames);
        std::thread bus([&] { sendFrames(*bridge, 0, measuredFrames, start, &sentAt); });
        std::vector<double> answers;
        std::size_t unanswered = 0;
        for (std::size_t i = 0; i < probes; ++i) {
            const double ms = probeMs(address, port, probe);
            if (ms < 0)
                ++unanswered;
            else
                answers.push_back(ms);
            std::this_thread::sleep_for(15ms);
        }
        bus.join();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        std::sort(answers.begin(), answers.end());
        const auto [rss, peak] = residentKiB(daemon.pid());
        state.counters["streams"] = static_cast<double>(streams.size());
        state.counters["slow_clients"] = static_cast<double>(slow.size());
        state.counters["probe_median_ms"] = percentile(answers, 0.5);
        state.counters["probe_p99_ms"] = percentile(answers, 0.99);
        state.counters["probe_max_ms"] = answers.empty() ? 0 : answers.back();
        state.counters["unanswered"] = static_cast<double>(unanswered);
        state.counters["rss_kib"] = rss;
        state.counters["rss_peak_kib"] = peak;
        state.counters["cpu_percent"] = 100.0 * (cpuTime(daemon.pid()) - cpuBefore).count() / wall;
        state.counters["streamed_mib"] = static_cast<double>(streamed.load()) / (1 << 20);
    }
    done = true;
    reader.join();
    slowSender.join();
    for (const int s : streams) ::close(s);
    for (const int s : slow) ::close(s);
    daemon.interrupt();
    daemon.wait();
}
BENCHMARK(BM_Velkgate_HttpCrowd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
