// SPDX-License-Identifier: MIT
// The library's costs through the public C API, each next to the limit of
// this machine measured the same way in the same run: raw loopback TCP
// between the same two endpoints.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "bridge_simulator.h"
#include "loopback.h"
#include "protocol/wire.h"
#include "sync_schedule.h"
#include "velkcanopen.h"

// ---- Counting allocator: every heap allocation of the process ----------------

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using velk::bench::Bytes;
using velk::bench::frame;
using velk::bench::processCpuSeconds;
using velk::bench::readExactly;
using velk::bench::TcpListener;
using velk::bench::TcpSocket;

// A peer on a loopback address of its own that answers each request with
// the bytes `reply(request)` gives, as fast as it can.
class MinimalPeer {
public:
    using Reply = std::function<const Bytes &(std::uint8_t id, const std::uint8_t *data, std::size_t length)>;
    explicit MinimalPeer(Reply reply) : reply_(std::move(reply)) {
        address_ = velk::sim::claimLoopbackAddress(
            [this](const std::string &a) { return listener_.listen(a, velk::protocol::bridgePort); });
        thread_ = std::thread([this] {
            TcpSocket client = listener_.accept(-1);
            std::uint8_t header[velk::protocol::headerSize], data[velk::protocol::maxDataLength];
            while (readExactly(client, header, sizeof header)) {
                const std::size_t length = static_cast<std::size_t>(header[0] << 8 | header[1]);
                if (length > sizeof data || !readExactly(client, data, length)) break;
                const Bytes &answer = reply_(header[3], data, length);
                if (!client.sendAll(answer.data(), answer.size())) break;
            }
        });
    }
    ~MinimalPeer() {
        CAN_Disconnect();
        listener_.wake();
        thread_.join();
    }
    std::uint32_t address() const { return velk::sim::addressInteger(address_); }

private:
    Reply reply_;
    TcpListener listener_;
    std::string address_;
    std::thread thread_;
};

// Raw ping-pong: `request` bytes one way, `answer` bytes back, between two
// sockets of the same kind as the library's link.
void rawPingPong(benchmark::State &state, std::size_t request, std::size_t answer) {
    TcpListener listener;
    const std::string address =
        velk::sim::claimLoopbackAddress([&](const std::string &a) { return listener.listen(a, 23130); });
    std::thread server([&] {
        TcpSocket s = listener.accept(-1);
        std::vector<std::uint8_t> in(request), out(answer, 0x5A);
        while (readExactly(s, in.data(), request))
            if (!s.sendAll(out.data(), answer)) break;
    });
    TcpSocket client;
    if (!client.connect(address, 23130)) {
        state.SkipWithError("no connection");
        listener.wake();
        server.join();
        return;
    }
    std::vector<std::uint8_t> out(request, 0x01), in(answer);
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        client.sendAll(out.data(), request);
        readExactly(client, in.data(), answer);
    }
    state.counters["cpu_us"] = (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations());
    client.close();
    server.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer));
}

// ---- Command round trip ---------------------------------------------------------

void BM_RawPingPong_Command(benchmark::State &state) { rawPingPong(state, 5, 7); }
BENCHMARK(BM_RawPingPong_Command)->UseRealTime();

void BM_FirmwareVersion_MinimalPeer(benchmark::State &state) {
    const Bytes answer = velk::bench::firmwareAnswer();
    MinimalPeer peer([&](std::uint8_t, const std::uint8_t *, std::size_t) -> const Bytes & { return answer; });
    CAN_SetTCPTimeout(5000);
    if (CAN_Connect(peer.address()) != VELK_OK) return state.SkipWithError("no connection");
    std::uint8_t a, b;
    CAN_GetFirmwareVersion(&a, &b);
    const auto before = allocations.load();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(CAN_GetFirmwareVersion(&a, &b));
    const auto allocated = allocations.load() - before;
    // With the peer's share, as the raw ping-pong's counts both ends.
    state.counters["cpu_us"] = (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations());
    state.counters["allocs_per_cmd"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirmwareVersion_MinimalPeer)->UseRealTime();

void BM_FirmwareVersion_Simulator(benchmark::State &state) {
    auto bridge = velk::sim::startOnFreeLoopback({});
    CAN_SetTCPTimeout(5000);
    if (!bridge || CAN_Connect(velk::sim::addressInteger(bridge->options().address)) != VELK_OK)
        return state.SkipWithError("no simulator");
    std::uint8_t a, b;
    for (auto _ : state) benchmark::DoNotOptimize(CAN_GetFirmwareVersion(&a, &b));
    CAN_Disconnect();
}
BENCHMARK(BM_FirmwareVersion_Simulator)->UseRealTime();

// ---- SYNC -----------------------------------------------------------------------

// velkcan sync's schedule at 1 ms, through CAN_TransmitPDO to the simulator:
// how close each SYNC comes to its deadline. Figures, never a pass or fail.
void BM_Sync_1ms(benchmark::State &state) {
    auto bridge = velk::sim::startOnFreeLoopback({});
    CAN_SetTCPTimeout(5000);
    if (!bridge || CAN_Connect(velk::sim::addressInteger(bridge->options().address)) != VELK_OK)
        return state.SkipWithError("no simulator");
    PdoRecord sync{};
    sync.cobId = 0x80;
    const auto period = std::chrono::milliseconds(1);
    velk::tool::SyncFigures f;
    for (auto _ : state) {
        std::vector<std::chrono::steady_clock::time_point> sent;
        sent.reserve(1000);
        std::chrono::steady_clock::time_point start;
        const auto until = std::chrono::steady_clock::now() + period * 999;
        velk::tool::runSyncSchedule(
            period, until, [] { return false; }, [&] { return CAN_TransmitPDO(sync) != VELK_OK; }, &sent, &start);
        f = velk::tool::syncFigures(sent, start, period);
    }
    state.counters["mean_period_ms"] = f.meanPeriodMs;
    state.counters["jitter_ms"] = f.jitterMs;
    state.counters["max_deviation_ms"] = f.maxDeviationMs;
    state.counters["sent"] = static_cast<double>(f.sent);
    CAN_Disconnect();
}
BENCHMARK(BM_Sync_1ms)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- SDO ------------------------------------------------------------------------

// A peer that serves an entry of `size` bytes, as the protocol cuts it.
void BM_SdoRead(benchmark::State &state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t first = std::min(size, velk::protocol::sdo::readStartRoom);
    Bytes start{0x00, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    start.resize(start.size() + first, 0x33);
    const Bytes startAnswer = frame(1, 8, start);
    Bytes block(velk::protocol::maxDataLength, 0x44);
    block[0] = 0xFF;
    const Bytes blockAnswer = frame(1, 9, block);
    MinimalPeer peer([&](std::uint8_t id, const std::uint8_t *, std::size_t) -> const Bytes & {
        return id == 8 ? startAnswer : blockAnswer;
    });
    CAN_SetTCPTimeout(5000);
    if (CAN_Connect(peer.address()) != VELK_OK) return state.SkipWithError("no connection");
    std::vector<std::uint8_t> buffer(size);
    SdoResult result{};
    const auto before = allocations.load();
    for (auto _ : state) CAN_SDORead(1, 0x2F00, 0, buffer.data(), static_cast<std::int32_t>(buffer.size()), &result);
    const auto allocated = allocations.load() - before;  // before the counters below allocate
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["allocs_per_transfer"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SdoRead)->Arg(4)->Arg(1440)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime();

void BM_SdoWrite(benchmark::State &state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes startAnswer = frame(1, 10, {0, 0, 0, 0, 0});
    const Bytes blockAnswer = frame(1, 11, {0, 0, 0, 0, 0});
    MinimalPeer peer([&](std::uint8_t id, const std::uint8_t *, std::size_t) -> const Bytes & {
        return id == 10 ? startAnswer : blockAnswer;
    });
    CAN_SetTCPTimeout(5000);
    if (CAN_Connect(peer.address()) != VELK_OK) return state.SkipWithError("no connection");
    std::vector<std::uint8_t> data(size, 0x21);
    SdoResult result{};
    for (auto _ : state) CAN_SDOWrite(1, 0x2F00, 0, data.data(), static_cast<std::int32_t>(data.size()), &result);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SdoWrite)->Arg(4)->Arg(1440)->Arg(64 * 1024)->Arg(1 << 20)->UseRealTime();

// The raw exchange an SDO read block makes: a 7-byte request, a 1450-byte answer.
void BM_RawPingPong_SdoBlock(benchmark::State &state) { rawPingPong(state, 7, 1450); }
BENCHMARK(BM_RawPingPong_SdoBlock)->UseRealTime();

// ---- Received PDOs --------------------------------------------------------------

// One PDO of 0x181 with 8 data bytes, as the bridge forwards it.
Bytes pdoFrame() { return frame(0, 0x80, {0x01, 0x81, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}); }

std::atomic<std::uint64_t> callbacks{0};
void VELK_CALL countPdo(std::int32_t, std::int32_t) { callbacks.fetch_add(1, std::memory_order_relaxed); }
// The host that fetches on the receive thread, as hosts without threads do.
std::atomic<std::uint64_t> fetchedInCallbacks{0};
void VELK_CALL fetchPdo(std::int32_t, std::int32_t) {
    PdoRecord r;
    while (CAN_GetPDO(&r) == VELK_OK) fetchedInCallbacks.fetch_add(1, std::memory_order_relaxed);
}

// The last: node events instead of PDOs, polled from the event queue.
enum class PdoHost { fetchingThread, fetchingThreadAndCallback, fetchingCallback, pollingEvents };

constexpr std::size_t pdosPerRound = 1000000;

// A peer that writes `count` PDO messages back to back once connected. The
// ring holds a whole round unless told otherwise, so that a host thread
// that falls behind loses nothing.
void pdoStream(benchmark::State &state, PdoHost host, std::int32_t ring = static_cast<std::int32_t>(pdosPerRound)) {
    constexpr std::size_t perRound = pdosPerRound;
    const Bytes one = host == PdoHost::pollingEvents ? frame(0, 0x82, {5}) : pdoFrame();
    Bytes chunk;
    for (int i = 0; i < 1000; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
    TcpListener listener;
    const std::string address = velk::sim::claimLoopbackAddress(
        [&](const std::string &a) { return listener.listen(a, velk::protocol::bridgePort); });
    std::mutex lock;
    std::condition_variable wanted;
    int rounds = 0;
    bool stop = false;
    std::thread peer([&] {
        TcpSocket s = listener.accept(5000);
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock);
                wanted.wait(hold, [&] { return rounds > 0 || stop; });
                if (stop) return;
                --rounds;
            }
            for (std::size_t sent = 0; sent < perRound; sent += 1000) s.sendAll(chunk.data(), chunk.size());
        }
    });
    auto order = [&](bool end) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (end)
                stop = true;
            else
                ++rounds;
        }
        wanted.notify_all();
    };
    CAN_SetTCPTimeout(5000);
    if (CAN_Connect(velk::sim::addressInteger(address)) != VELK_OK) {
        order(true);
        peer.join();
        return state.SkipWithError("no connection");
    }
    CAN_SetPDOBufferSize(ring);
    const PdoCallback hostCallbacks[] = {nullptr, countPdo, fetchPdo, nullptr};
    CAN_RegisterEvents(hostCallbacks[static_cast<int>(host)], nullptr);
    std::uint64_t fetched = 0;
    const auto before = allocations.load();
    for (auto _ : state) {
        const std::uint64_t until = fetchedInCallbacks.load() + perRound;
        order(false);
        std::size_t got = 0;
        PdoRecord r;
        if (host == PdoHost::fetchingCallback) {
            while (fetchedInCallbacks.load() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
            got = perRound;
        }
        EventRecord event;
        while (host == PdoHost::pollingEvents && got < perRound) {
            // What the full queue dropped arrived all the same.
            if (CAN_GetEvent(&event) == VELK_OK)
                got += 1 + static_cast<std::size_t>(event.dropped);
            else
                std::this_thread::yield();
        }
        while (got < perRound) {
            if (CAN_GetPDO(&r) == VELK_OK)
                ++got;
            else
                std::this_thread::yield();
        }
        fetched += got;
    }
    const auto allocated = allocations.load() - before;  // before the counters below allocate
    state.counters["pdos_per_s"] = benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocated);
    order(true);
    CAN_Disconnect();
    peer.join();
}
void BM_Pdos_StoredAndFetched(benchmark::State &state) { pdoStream(state, PdoHost::fetchingThread); }
void BM_Pdos_StoredAndFetched_WithCallback(benchmark::State &state) {
    pdoStream(state, PdoHost::fetchingThreadAndCallback);
}
void BM_Pdos_FetchedInTheCallback(benchmark::State &state) { pdoStream(state, PdoHost::fetchingCallback); }
// The same host with the ring it is given at connect: it never holds more
// than one record, and its slots stay in the cache, where a ring of a whole
// round is written through memory the cache lost long ago.
void BM_Pdos_FetchedInTheCallback_DefaultRing(benchmark::State &state) {
    constexpr std::int32_t capacityBeforeAnySet = 1000;
    pdoStream(state, PdoHost::fetchingCallback, capacityBeforeAnySet);
}
BENCHMARK(BM_Pdos_StoredAndFetched)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Pdos_StoredAndFetched_WithCallback)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Pdos_FetchedInTheCallback)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Pdos_FetchedInTheCallback_DefaultRing)->Iterations(3)->UseRealTime();
void BM_Events_Polled(benchmark::State &state) { pdoStream(state, PdoHost::pollingEvents); }
BENCHMARK(BM_Events_Polled)->Iterations(3)->UseRealTime();

// The limit: a recv() loop that only counts the same bytes.
void BM_RawRecvLoop_Pdos(benchmark::State &state) {
    constexpr std::size_t perRound = 1000000;
    const std::size_t frameSize = 17;
    std::vector<std::uint8_t> chunk(frameSize * 1000, 0x11);
    TcpListener listener;
    const std::string address =
        velk::sim::claimLoopbackAddress([&](const std::string &a) { return listener.listen(a, 23131); });
    TcpSocket client;
    client.connect(address, 23131);
    TcpSocket server = listener.accept(1000);
    std::uint64_t messages = 0;
    for (auto _ : state) {
        std::thread writer([&] {
            for (std::size_t sent = 0; sent < perRound; sent += 1000) server.sendAll(chunk.data(), chunk.size());
        });
        std::uint8_t buffer[1450];
        std::size_t bytes = 0;
        while (bytes < perRound * frameSize) bytes += static_cast<std::size_t>(client.receive(buffer, sizeof buffer));
        writer.join();
        messages += perRound;
    }
    state.counters["pdos_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawRecvLoop_Pdos)->Iterations(3)->UseRealTime();

// What one cache line costs to move between the cores two threads happen to
// run on: each hands an atomic counter to the other, nanoseconds per hand-off.
// A PdoCallback's count is read from the line a host thread's CAN_GetPDO
// writes, so while both run this is paid about once per PDO.
void BM_RawCacheLineHandOff(benchmark::State &state) {
    constexpr std::uint64_t handOffs = 200000;
    alignas(64) std::atomic<std::uint64_t> turn{0};
    double ns = 0;
    for (auto _ : state) {
        turn = 0;
        std::thread other([&] {
            for (std::uint64_t i = 1; i < handOffs; i += 2) {
                while (turn.load(std::memory_order_acquire) != i) {}
                turn.store(i + 1, std::memory_order_release);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < handOffs; i += 2) {
            turn.store(i + 1, std::memory_order_release);
            while (turn.load(std::memory_order_acquire) != i + 2) {}
        }
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        other.join();
    }
    state.counters["ns_per_handoff"] = ns / static_cast<double>(handOffs * state.iterations());
}
BENCHMARK(BM_RawCacheLineHandOff)->Iterations(5)->UseRealTime();

// ---- PDO latency on an idle link ------------------------------------------------

// Where the receiving side says when each frame was in: the time first,
// then the count, which the peer waits on.
struct Arrival {
    std::atomic<std::uint32_t> count{0};
    std::chrono::steady_clock::time_point at;
    void mark() {
        at = std::chrono::steady_clock::now();
        count.fetch_add(1, std::memory_order_release);
        count.notify_one();
    }
    void waitFor(std::uint32_t n) {
        for (auto seen = count.load(std::memory_order_acquire); seen < n; seen = count.load(std::memory_order_acquire))
            count.wait(seen, std::memory_order_acquire);
    }
};

Arrival pdoArrival;  // the library's callback takes no pointer of the host's
void VELK_CALL markPdo(std::int32_t, std::int32_t) { pdoArrival.mark(); }

// One frame at a time, each after a pause long enough for the receiver to
// be asleep in the kernel: microseconds from just before the send to the
// receiver's mark, the first frames left out as warm-up.
std::vector<double> idleLinkLatencies(const TcpSocket &peer, Arrival &arrival) {
    constexpr std::uint32_t warmUp = 50, samples = 2000;
    const Bytes pdo = pdoFrame();
    std::vector<double> us;
    us.reserve(samples);
    for (std::uint32_t i = 1; i <= warmUp + samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
        const auto before = std::chrono::steady_clock::now();
        if (!peer.sendAll(pdo.data(), pdo.size())) break;
        arrival.waitFor(i);
        if (i > warmUp) us.push_back(std::chrono::duration<double, std::micro>(arrival.at - before).count());
    }
    return us;
}

void reportLatencies(benchmark::State &state, std::vector<double> us) {
    if (us.empty()) return state.SkipWithError("no frame arrived");
    std::sort(us.begin(), us.end());
    auto at = [&](double share) { return us[static_cast<std::size_t>(share * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["samples"] = static_cast<double>(us.size());
}

// Registered through the public API, as a host does; the peer acknowledges
// whatever comes before it starts sending.
void BM_PdoLatency_Callback(benchmark::State &state) {
    TcpListener listener;
    const std::string address = velk::sim::claimLoopbackAddress(
        [&](const std::string &a) { return listener.listen(a, velk::protocol::bridgePort); });
    std::vector<double> us;
    std::thread peer([&] {
        TcpSocket s = listener.accept(5000);
        std::uint8_t header[5], data[1445];
        // Until the COB-ID is registered.
        while (readExactly(s, header, 5)) {
            const std::size_t length = static_cast<std::size_t>(header[0] << 8 | header[1]);
            if (length > sizeof data || !readExactly(s, data, length)) return;
            const Bytes answer = header[3] == 5 ? frame(1, 5, {}) : velk::bench::firmwareAnswer();
            if (!s.sendAll(answer.data(), answer.size())) return;
            if (header[3] == 5) break;
        }
        us = idleLinkLatencies(s, pdoArrival);
    });
    CAN_SetTCPTimeout(5000);
    PdoRecord wanted{};
    wanted.cobId = 0x181;
    pdoArrival.count = 0;
    if (CAN_Connect(velk::sim::addressInteger(address)) != VELK_OK || CAN_RegisterEvents(markPdo, nullptr) != VELK_OK ||
        CAN_RegisterPDO(wanted) != VELK_OK) {
        CAN_Disconnect();
        listener.wake();
        peer.join();
        return state.SkipWithError("no connection");
    }
    for (auto _ : state) peer.join();
    CAN_RegisterEvents(nullptr, nullptr);
    CAN_Disconnect();
    reportLatencies(state, std::move(us));
}
BENCHMARK(BM_PdoLatency_Callback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The limit: a thread blocked in recv() on a socket of the link's kind,
// woken by the same frame.
void BM_RawRecvWakeup(benchmark::State &state) {
    TcpListener listener;
    const std::string address =
        velk::sim::claimLoopbackAddress([&](const std::string &a) { return listener.listen(a, 23133); });
    TcpSocket client;
    if (!client.connect(address, 23133)) return state.SkipWithError("no connection");
    TcpSocket server = listener.accept(1000);
    Arrival arrival;
    std::thread receiver([&] {
        std::uint8_t buffer[17];
        while (readExactly(client, buffer, sizeof buffer)) arrival.mark();
    });
    std::vector<double> us;
    for (auto _ : state) us = idleLinkLatencies(server, arrival);
    server.close();  // the receiver sees the end of the stream
    receiver.join();
    reportLatencies(state, std::move(us));
}
BENCHMARK(BM_RawRecvWakeup)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Idle connected link ----------------------------------------------------------

// The whole process's CPU: the peer thread is blocked in recv() and the
// benchmark's thread asleep, so what runs is the library's.
void BM_IdleLink(benchmark::State &state) {
    const Bytes answer = velk::bench::firmwareAnswer();
    MinimalPeer peer([&](std::uint8_t, const std::uint8_t *, std::size_t) -> const Bytes & { return answer; });
    CAN_SetTCPTimeout(10000);  // the default, which earlier benchmarks changed
    if (CAN_Connect(peer.address()) != VELK_OK) return state.SkipWithError("no connection");
    std::uint8_t a, b;
    CAN_GetFirmwareVersion(&a, &b);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        cpu = processCpuSeconds() - cpuBefore;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["cpu_percent"] = 100 * cpu / wall;
}
BENCHMARK(BM_IdleLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Connect and disconnect -----------------------------------------------------

void BM_ConnectDisconnect(benchmark::State &state) {
    auto bridge = velk::sim::startOnFreeLoopback({});
    if (!bridge) return state.SkipWithError("no simulator");
    const auto address = velk::sim::addressInteger(bridge->options().address);
    for (auto _ : state) {
        CAN_Connect(address);
        CAN_Disconnect();
    }
}
BENCHMARK(BM_ConnectDisconnect)->UseRealTime();

void BM_Disconnect_IdleBridge(benchmark::State &state) {
    auto bridge = velk::sim::startOnFreeLoopback({});
    if (!bridge) return state.SkipWithError("no simulator");
    const auto address = velk::sim::addressInteger(bridge->options().address);
    for (auto _ : state) {
        state.PauseTiming();
        CAN_Connect(address);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the receive thread waits idle
        state.ResumeTiming();
        CAN_Disconnect();
    }
}
BENCHMARK(BM_Disconnect_IdleBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- One discovery pass -------------------------------------------------------

// A pass broadcasts, so it runs only inside the namespace scripts/bench.sh
// made for it (named by VELK_BENCH_NETNS), where one simulated bridge answers.
bool insideBenchNamespace() {
    const char *name = std::getenv("VELK_BENCH_NETNS");
    if (name == nullptr || std::strchr(name, '/') != nullptr) return false;
    struct stat made {};
    struct stat ours {};
    return stat((std::string("/run/netns/") + name).c_str(), &made) == 0 && stat("/proc/self/ns/net", &ours) == 0 &&
           made.st_ino == ours.st_ino && made.st_dev == ours.st_dev;
}

void BM_DiscoveryPass(benchmark::State &state) {
    if (!insideBenchNamespace())
        return state.SkipWithError("broadcasts only inside the network namespace scripts/bench.sh makes (as root)");
    constexpr double windowMs = 200;  // what every pass listens, whatever answers
    BridgeAddress found[4];
    std::int32_t bridges = 0;
    double overheadMs = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bridges = CAN_EnumerateBridges(found, 4);
        overheadMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - windowMs;
    }
    const auto passes = static_cast<double>(state.iterations());
    state.counters["bridges"] = bridges;
    state.counters["overhead_ms"] = overheadMs / passes;
    state.counters["cpu_ms"] = (processCpuSeconds() - cpuBefore) * 1000 / passes;
}
BENCHMARK(BM_DiscoveryPass)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
