// SPDX-License-Identifier: MIT
// Helper process for the "api_mutex" tests: takes the named mutex, says
// "held" on standard output, keeps it for the given milliseconds (or until
// killed, with -1) and exits. Exits 1 when the wait timed out, 3 when the
// mutex could not be shared, without saying "held".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mutex_holder NAME MILLISECONDS\n");
        return 2;
    }
    using Outcome = velk::platform::NamedMutex::LockOutcome;
    velk::platform::NamedMutex mutex(argv[1]);
    switch (mutex.lock(5000)) {
    case Outcome::timedOut: return 1;
    case Outcome::unavailable: return 3;
    case Outcome::obtained:
    case Outcome::abandoned: break;
    }
    std::puts("held");
    std::fflush(stdout);
    const long ms = std::strtol(argv[2], nullptr, 10);
    if (ms < 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    mutex.unlock();
    return 0;
}
