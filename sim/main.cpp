// velkbridge: a simulated Ethernet-to-CAN bridge for trying the library and
// its tools without hardware.
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <exception>
#include <iostream>
#include <thread>

#include "bridge_simulator.h"
#include "canopen/text.h"
#include "canopen/trace.h"
#include "console.h"

namespace {

void usage(std::FILE *to) {
    std::fputs(
        "usage: velkbridge [--address A.B.C.D] [--firmware MAJOR.MINOR] [--pdo SPEC]...\n"
        "                  [--replay FILE [--speed X] [--loop]] [--verbose]\n"
        "\n"
        "Simulates a bridge on TCP port 23129 of ADDRESS (default 127.0.0.1)\n"
        "until interrupted. Commands typed on standard input act on the\n"
        "simulated bus (type help).\n"
        "  --address A.B.C.D      address to listen on\n"
        "  --firmware MAJOR.MINOR firmware version bytes it reports (default 1.0)\n"
        "  --pdo COBID:LENGTH[:PERIOD_MS[:HEXDATA]]\n"
        "                         a node producing that PDO: every PERIOD_MS (0: on\n"
        "                         remote request or burst only), with HEXDATA or a\n"
        "                         frame counter; forwarded once the client registers it\n"
        "  --nodes LIST           node ids on the bus, e.g. 1,2,3 (the default)\n"
        "  --node-count N         nodes 1..N instead\n"
        "  --eds ID:FILE          node ID serves the object dictionary of an EDS or DCF file\n"
        "                         (repeatable; other nodes serve the built-in one)\n"
        "  --config BYTE:VALUE    the CAN configuration it starts with (default 0:500)\n"
        "  --last-error CODE      last error code it reports (default 0)\n"
        "  --reset-code CODE      reset code it reports (default 0)\n"
        "  --discovery            answer discovery and address assignment on UDP\n"
        "                         port 20034 of every local address\n"
        "  --mac XX:XX:XX:XX:XX:XX its MAC address (default 02:56:4B:00:00:01)\n"
        "  --replay FILE          play a recording (.log, .asc, .trc, .csv or .pcapng)\n"
        "                         onto the bus with its timing, from the client's\n"
        "                         first registration on\n"
        "  --speed X              play it X times as fast (default 1)\n"
        "  --loop                 play it again and again\n"
        "  --verbose              log every request on standard error\n\n",
        to);
    std::fputs(velk::sim::consoleHelp, to);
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

// The frames of a recording; false with `error` when there is nothing to
// play. What the reader left out is said on standard error.
bool loadRecording(const std::string &path, std::vector<velk::canopen::TraceFrame> *frames, std::string *error) {
    const auto format = velk::canopen::traceFormatOfPath(path);
    if (!format) {
        *error =
            "--replay reads " + std::string(velk::canopen::traceSuffixList) + " files, by suffix, not '" + path + "'";
        return false;
    }
    std::string bytes;
    if (!velk::sim::readWholeFile(path, velk::sim::maxRecordingBytes, &bytes, error)) return false;
    velk::canopen::Trace trace;
    try {
        trace = velk::canopen::readTrace(*format, bytes, path);
    } catch (const std::exception &e) {
        *error = path + ": cannot be read as a recording (" + e.what() + ")";
        return false;
    }
    for (const auto &warning : trace.warnings) std::fprintf(stderr, "velkbridge: warning: %s\n", warning.text.c_str());
    std::size_t extended = 0;
    for (const auto &item : trace.items) {
        const auto *frame = std::get_if<velk::canopen::TraceFrame>(&item);
        if (frame == nullptr) continue;
        if (frame->extended) ++extended;
        frames->push_back(*frame);
    }
    if (extended > 0)
        std::fprintf(stderr,
                     "velkbridge: warning: %s: %zu frames have 29-bit identifiers, which the link cannot carry\n",
                     path.c_str(), extended);
    if (frames->empty()) {
        *error = path + " holds no frames";
        return false;
    }
    return true;
}

// Ctrl-C, a termination request or "quit" ends the bridge; waited for
// outside any signal handler.
#ifdef _WIN32
HANDLE endEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
BOOL WINAPI onConsoleEvent(DWORD) {
    SetEvent(endEvent);
    return TRUE;
}
struct EndSignal {
    EndSignal() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
    void raise() { SetEvent(endEvent); }
    void wait() { WaitForSingleObject(endEvent, INFINITE); }
};
#else
struct EndSignal {
    // Blocked before any thread starts, so every thread inherits the mask.
    EndSignal() {
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    void raise() { kill(getpid(), SIGTERM); }
    void wait() {
        int received = 0;
        sigwait(&signals, &received);
    }
    sigset_t signals;
};
#endif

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
        } else if (arg == "--pdo") {
            velk::sim::PdoProducer producer;
            std::string error;
            if (!velk::sim::parseProducer(value(), &producer, &error)) {
                std::fprintf(stderr, "velkbridge: %s\n", error.c_str());
                return 2;
            }
            options.producers.push_back(producer);
        } else if (arg == "--nodes") {
            std::string error;
            if (!velk::sim::parseNodeList(value(), &options.nodes, &error)) {
                std::fprintf(stderr, "velkbridge: %s\n", error.c_str());
                return 2;
            }
        } else if (arg == "--node-count") {
            unsigned long long count = 0;
            const std::string text = value();
            if (!velk::canopen::parseNumber(text, 127, &count) || count == 0) {
                std::fprintf(stderr, "velkbridge: --node-count wants 1..127, not '%s'\n", text.c_str());
                return 2;
            }
            options.nodes.clear();
            for (unsigned id = 1; id <= count; ++id) options.nodes.push_back(static_cast<std::uint8_t>(id));
        } else if (arg == "--eds") {
            const std::string text = value();
            const auto colon = text.find(':');
            unsigned long long id = 0;
            if (colon == std::string::npos || !velk::canopen::parseNumber(text.substr(0, colon), 127, &id) || id == 0) {
                std::fprintf(stderr, "velkbridge: --eds wants ID:FILE with ID 1..127, not '%s'\n", text.c_str());
                return 2;
            }
            velk::canopen::DataSheet sheet;
            std::string error;
            if (!velk::sim::loadDataSheet(text.substr(colon + 1), &sheet, &error)) {
                std::fprintf(stderr, "velkbridge: %s\n", error.c_str());
                return 2;
            }
            // What the reader could not understand is left out; the rest is served.
            for (const auto &warning : sheet.warnings)
                std::fprintf(stderr, "velkbridge: warning: %s\n", warning.text.c_str());
            // A node that would answer every request with an abort is a file
            // given by mistake, not a node to simulate.
            if (sheet.objects.empty()) {
                std::fprintf(stderr, "velkbridge: --eds %s: no object to serve; is it an EDS or DCF file?\n",
                             text.c_str());
                return 2;
            }
            options.nodeSheets[static_cast<std::uint8_t>(id)] = std::move(sheet);
        } else if (arg == "--config") {
            const std::string text = value();
            const auto colon = text.find(':');
            unsigned long long configByte = 0, word = 0;
            if (colon == std::string::npos || !velk::canopen::parseNumber(text.substr(0, colon), 0xFF, &configByte) ||
                !velk::canopen::parseNumber(text.substr(colon + 1), 0xFFFF, &word)) {
                std::fprintf(stderr, "velkbridge: --config wants BYTE:VALUE (0..255:0..65535), not '%s'\n",
                             text.c_str());
                return 2;
            }
            options.configByte = static_cast<std::uint8_t>(configByte);
            options.configValue = static_cast<std::uint16_t>(word);
        } else if (arg == "--last-error" || arg == "--reset-code") {
            const std::string text = value();
            unsigned long long code = 0;
            if (!velk::canopen::parseNumber(text, 0xFF, &code)) {
                std::fprintf(stderr, "velkbridge: %s wants 0..255, not '%s'\n", arg.c_str(), text.c_str());
                return 2;
            }
            (arg == "--last-error" ? options.lastError : options.resetCode) = static_cast<std::uint8_t>(code);
        } else if (arg == "--discovery") {
            options.discovery = true;
        } else if (arg == "--mac") {
            const std::string text = value();
            if (!velk::canopen::parseMac(text, &options.mac)) {
                std::fprintf(stderr, "velkbridge: --mac wants six hex bytes like 02:56:4B:00:00:01, not '%s'\n",
                             text.c_str());
                return 2;
            }
        } else if (arg == "--replay") {
            std::string error;
            if (!loadRecording(value(), &options.replay, &error)) {
                std::fprintf(stderr, "velkbridge: %s\n", error.c_str());
                return 2;
            }
        } else if (arg == "--speed") {
            const std::string text = value();
            char *end = nullptr;
            options.replaySpeed = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !(options.replaySpeed > 0) || options.replaySpeed > 1e6) {
                std::fprintf(stderr, "velkbridge: --speed wants a number above 0, not '%s'\n", text.c_str());
                return 2;
            }
        } else if (arg == "--loop") {
            options.replayLoop = true;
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

    EndSignal end;
    velk::sim::BridgeSimulator bridge(options);
    std::string error;
    if (!bridge.start(&error)) {
        std::fprintf(stderr, "velkbridge: cannot listen on %s:23129: %s\n", options.address.c_str(), error.c_str());
        return 1;
    }
    std::printf("velkbridge: listening on %s:23129 (firmware %u.%u)\n", options.address.c_str(), options.firmware[0],
                options.firmware[1]);
    std::fflush(stdout);
    // Commands from standard input; at its end the bridge runs on until
    // Ctrl-C or a termination request.
    std::thread console([&bridge, &end] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "quit" || line == "exit") {
                end.raise();
                return;
            }
            const std::string reply = velk::sim::runConsoleCommand(bridge, line);
            std::fputs(reply.c_str(), stdout);
            std::fflush(stdout);
        }
    });
    console.detach();
    end.wait();
    bridge.stop();
    // The console thread may still be reading: leave without destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
