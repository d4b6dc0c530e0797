// velkbridge: a simulated Ethernet-to-CAN bridge for trying the library and
// its tools without hardware.
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge_simulator.h"

namespace {

void usage(std::FILE *to) {
    std::fputs(
        "usage: velkbridge [--address A.B.C.D] [--firmware MAJOR.MINOR] [--verbose]\n"
        "\n"
        "Simulates a bridge on TCP port 23129 of ADDRESS (default 127.0.0.1)\n"
        "until interrupted.\n"
        "  --address A.B.C.D      address to listen on\n"
        "  --firmware MAJOR.MINOR firmware version bytes it reports (default 1.0)\n"
        "  --verbose              log every request on standard error\n",
        to);
}

bool parseByte(const char *text, std::uint8_t *out) {
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 255) return false;
    *out = static_cast<std::uint8_t>(value);
    return true;
}

bool parseFirmware(const std::string &text, std::array<std::uint8_t, 2> *out) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) return false;
    return parseByte(text.substr(0, dot).c_str(), &(*out)[0]) && parseByte(text.substr(dot + 1).c_str(), &(*out)[1]);
}

}  // namespace

int main(int argc, char **argv) {
    velk::sim::SimulatorOptions options;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velkbridge: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--address") {
            options.address = value();
        } else if (arg == "--firmware") {
            const std::string text = value();
            if (!parseFirmware(text, &options.firmware)) {
                std::fprintf(stderr, "velkbridge: --firmware wants MAJOR.MINOR with each part 0..255, not '%s'\n",
                             text.c_str());
                return 2;
            }
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else {
            std::fprintf(stderr, "velkbridge: unknown option '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    options.log = [verbose](std::string_view line) {
        if (verbose) std::fprintf(stderr, "velkbridge: %.*s\n", static_cast<int>(line.size()), line.data());
    };

    // Wait for the end in sigwait() rather than in a handler.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    velk::sim::BridgeSimulator bridge(options);
    std::string error;
    if (!bridge.start(&error)) {
        std::fprintf(stderr, "velkbridge: cannot listen on %s:23129: %s\n", options.address.c_str(), error.c_str());
        return 1;
    }
    std::printf("velkbridge: listening on %s:23129 (firmware %u.%u)\n", options.address.c_str(),
                options.firmware[0], options.firmware[1]);
    std::fflush(stdout);
    int received = 0;
    sigwait(&endSignals, &received);
    bridge.stop();
    return 0;
}
