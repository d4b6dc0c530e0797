// SPDX-License-Identifier: MIT
// velkgate: settings, signals, then the gateway until SIGTERM or SIGINT.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>

#include "gateway.h"
#include "settings.h"

namespace {

std::atomic<bool> stopRequested{false};

}  // namespace

int main(int argc, char **argv) {
    int exitCode = 0;
    std::optional<velk::gateway::Settings> settings;
    try {
        settings = velk::gateway::parseSettings(argc, argv, &exitCode);
    } catch (const velk::gateway::SettingsError &e) {
        std::fprintf(stderr, "velkgate: %s\n", e.what());
        return 2;
    }
    if (!settings) return exitCode;
    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the waiter below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopRequested = true;
    });
    waiter.detach();
    // A file the settings name found unusable at start (a data sheet, the
    // TLS files) is a bad setting like any other.
    try {
        return velk::gateway::runGateway(*settings, stopRequested);
    } catch (const velk::gateway::SettingsError &e) {
        std::fprintf(stderr, "velkgate: %s\n", e.what());
        return 2;
    }
}
