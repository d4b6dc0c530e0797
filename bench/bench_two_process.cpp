// SPDX-License-Identifier: MIT
// The command round trip with the peer in a process of its own, as a real
// bridge is: no thread of the peer shares the host's address space, caches
// or scheduler queue. Next to it the raw limit, measured the same way: a
// child process that answers fixed-size messages with blocking recv and
// send. CPU is counted at both ends.
//
// The children are forked in main() before the benchmark library or the
// library under test has started a thread, so each child is a plain
// single-threaded copy of the program.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "loopback.h"
#include "protocol/wire.h"
#include "velkcanopen.h"

namespace {

using namespace velk::bench;
using velk::bench::TcpListener;
using velk::bench::TcpSocket;

// The sizes of the library's firmware-version request (a header alone) and
// of its answer.
constexpr std::size_t requestSize = velk::protocol::headerSize;
constexpr std::size_t answerSize = 7;
// A few seconds of each figure, for a steady median; the CPU figures stand
// far above their resolution.
constexpr int roundTrips = 100000;
constexpr int warmUpTrips = 2000;

// A child that serves one connection after another on a loopback address
// of its own. Asked with SIGUSR1, it writes its own CPU seconds so far to a
// pipe: getrusage counts to the scheduler's nanosecond, where /proc's
// figures for another process come in 10 ms ticks.
struct Child {
    pid_t pid = -1;
    int cpuPipe = -1;
    std::string address;
    std::uint16_t port = 0;
};

int reportPipe = -1;
void reportCpu(int) {
    const int saved = errno;
    const double seconds = processCpuSeconds();
    if (write(reportPipe, &seconds, sizeof seconds) < 0) _exit(3);
    errno = saved;
}

// Requests are framed as the bridge frames them (`framed`), else are
// `requestSize` bytes each; every one is answered with `answer`.
[[noreturn]] void serve(const TcpListener &listener, bool framed, const Bytes &answer) {
    struct sigaction report {};
    report.sa_handler = reportCpu;
    report.sa_flags = SA_RESTART;  // the blocked recv goes on after a report
    sigemptyset(&report.sa_mask);
    sigaction(SIGUSR1, &report, nullptr);
    for (;;) {
        TcpSocket client = listener.accept(-1);
        if (!client.isOpen()) continue;
        std::uint8_t header[requestSize], data[velk::protocol::maxDataLength];
        while (readExactly(client, header, requestSize)) {
            const std::size_t length = framed ? static_cast<std::size_t>(header[0] << 8 | header[1]) : 0;
            if (length > sizeof data || !readExactly(client, data, length)) break;
            if (!client.sendAll(answer.data(), answer.size())) break;
        }
    }
}

Child forkChild(std::uint16_t port, bool framed, const Bytes &answer) {
    Child child;
    child.port = port;
    TcpListener listener;
    child.address = velk::sim::claimLoopbackAddress([&](const std::string &a) { return listener.listen(a, port); });
    int fds[2];
    if (pipe(fds) != 0) return child;
    const pid_t parent = getpid();
    child.pid = ::fork();
    if (child.pid == 0) {
        // Ends with the benchmark, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);
        close(fds[0]);
        reportPipe = fds[1];
        serve(listener, framed, answer);
    }
    close(fds[1]);
    child.cpuPipe = fds[0];
    return child;
}

Child peer, echo;

// The child's CPU seconds so far, or a negative figure when it did not say.
double childCpuSeconds(const Child &child) {
    if (kill(child.pid, SIGUSR1) != 0) return -1;
    double seconds = -1;
    std::size_t got = 0;
    auto *bytes = reinterpret_cast<std::uint8_t *>(&seconds);
    while (got < sizeof seconds) {
        const auto n = read(child.cpuPipe, bytes + got, sizeof seconds - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += static_cast<std::size_t>(n);
    }
    return seconds;
}

// Times `roundTrip` over the state's iterations after a warm-up, with the
// CPU of both processes per round trip as `cpu_us`.
template <typename RoundTrip>
void measure(benchmark::State &state, const Child &child, RoundTrip roundTrip) {
    for (int i = 0; i < warmUpTrips; ++i) roundTrip();
    const double childBefore = childCpuSeconds(child);
    const double before = processCpuSeconds();
    for (auto _ : state) roundTrip();
    const double used = processCpuSeconds() - before;
    const double childUsed = childCpuSeconds(child) - childBefore;
    if (childBefore < 0 || childUsed < 0) return state.SkipWithError("the child did not report its CPU");
    const auto trips = static_cast<double>(state.iterations());
    state.counters["cpu_us"] = (used + childUsed) * 1e6 / trips;
    state.counters["host_cpu_us"] = used * 1e6 / trips;
    state.counters["peer_cpu_us"] = childUsed * 1e6 / trips;
}

void BM_TwoProcess_RawPingPong(benchmark::State &state) {
    TcpSocket client;
    if (!client.connect(echo.address, echo.port)) return state.SkipWithError("no connection");
    std::uint8_t out[requestSize] = {}, in[answerSize];
    measure(state, echo, [&] {
        client.sendAll(out, requestSize);
        readExactly(client, in, answerSize);
    });
}
BENCHMARK(BM_TwoProcess_RawPingPong)->Iterations(roundTrips)->Repetitions(5)->UseRealTime();

void BM_TwoProcess_FirmwareVersion(benchmark::State &state) {
    CAN_SetTCPTimeout(5000);
    if (CAN_Connect(velk::sim::addressInteger(peer.address)) != VELK_OK) return state.SkipWithError("no connection");
    std::uint8_t a, b;
    measure(state, peer, [&] { benchmark::DoNotOptimize(CAN_GetFirmwareVersion(&a, &b)); });
    CAN_Disconnect();
}
BENCHMARK(BM_TwoProcess_FirmwareVersion)->Iterations(roundTrips)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    peer = forkChild(velk::protocol::bridgePort, true, firmwareAnswer());
    echo = forkChild(23132, false, Bytes(answerSize, 0x5A));
    int result = 1;
    if (peer.pid > 0 && echo.pid > 0) {
        benchmark::Initialize(&argc, argv);
        if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
            benchmark::RunSpecifiedBenchmarks();
            result = 0;
        }
        benchmark::Shutdown();
    } else {
        std::fprintf(stderr, "bench_two_process: the peers were not forked\n");
    }
    for (const Child *child : {&peer, &echo}) {
        if (child->pid <= 0) continue;
        kill(child->pid, SIGTERM);
        waitpid(child->pid, nullptr, 0);
    }
    return result;
}
