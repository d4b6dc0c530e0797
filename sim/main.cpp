// SPDX-License-Identifier: MIT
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
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <CLI/CLI.hpp>

#include "bridge_simulator.h"
#include "canopen/text.h"
#include "canopen/trace.h"
#include "console.h"
#include "protocol/discovery.h"
#include "protocol/wire.h"

namespace {

// Turns the command line into simulator options, runs one bridge with them and ends the process on
// request. main calls parseOptions first, which either fills the options or hands back an exit
// code; the value parsers and loadRecording serve its option callbacks. Only then do the log and
// trace sinks go in and the bridge start, since it takes the finished options. The end signal has
// to exist before the bridge and the console thread do. Main then sleeps on it while the console
// thread runs commands on the same bridge. Exit codes are 0 for help or a requested end, 1 when
// the bridge cannot start and 2 for refused options.
bool parseByte(const char *text, std::uint8_t *out) {
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // An empty part, as in "1.", leaves end at text and is refused. "-1" wraps round to a huge
    // unsigned value, so the upper bound catches it.
    if (end == text || *end != '\0' || value > 255) return false;
    *out = static_cast<std::uint8_t>(value);
    return true;
}

// Splits at the first dot: "1.0" gives {1, 0}, while "1.2.3" leaves "2.3" for the second part,
// where the second dot stops the number and fails it. The first byte may already be written when
// the second is refused.
bool parseFirmware(const std::string &text, std::array<std::uint8_t, 2> *out) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) return false;
    return parseByte(text.substr(0, dot).c_str(), &(*out)[0]) && parseByte(text.substr(dot + 1).c_str(), &(*out)[1]);
}

// The frames of a recording; false with `error` when there is nothing to
// play. What the reader left out is said on standard error.
bool loadRecording(const std::string &path, std::vector<velk::canopen::TraceFrame> *frames, std::string *error) {
    // The suffix alone picks the format, so a file with another suffix is refused before it is
    // opened.
    const auto format = velk::canopen::traceFormatOfPath(path);
    if (!format) {
        *error =
            "--replay reads " + std::string(velk::canopen::traceSuffixList) + " files, by suffix, not '" + path + "'";
        return false;
    }
    std::string bytes;
    if (!velk::sim::readWholeFile(path, velk::sim::maxRecordingBytes, &bytes, error)) return false;
    velk::canopen::Trace trace;
    // An exception let out of here would pass through the option callback and match none of
    // parseOptions' handlers, ending the program without a proper message.
    try {
        trace = velk::canopen::readTrace(*format, bytes, path);
    } catch (const std::exception &e) {
        *error = path + ": cannot be read as a recording (" + e.what() + ")";
        return false;
    }
    for (const auto &warning : trace.warnings) std::fprintf(stderr, "velkbridge: warning: %s\n", warning.text.c_str());
    std::size_t extended = 0;
    for (const auto &item : trace.items) {
        // A trace holds other items besides frames; those are skipped, as there is nothing in them
        // to play.
        const auto *frame = std::get_if<velk::canopen::TraceFrame>(&item);
        if (frame == nullptr) continue;
        // Counted for the warning only: the frame is still added below, so a recording of nothing
        // but 29-bit frames does not count as empty.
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
    // The event is manual-reset and stays set, so an end requested before main reaches wait() is
    // not lost.
    SetEvent(endEvent);
    // TRUE marks the event as handled; otherwise the default handler would end the process on
    // Ctrl-C before main could stop the bridge.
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
        // A blocked signal stays pending instead of killing the process, so a Ctrl-C that arrives
        // while the bridge is still starting is picked up by the later sigwait().
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    // Sent to the whole process, so that main's sigwait() can take it. The C library's raise()
    // would aim it at the calling console thread, where it would stay pending and main would never
    // wake.
    void raise() { kill(getpid(), SIGTERM); }
    void wait() {
        int received = 0;
        // Takes one pending signal of the set; which of the two it was makes no difference.
        sigwait(&signals, &received);
    }
    // Kept as a member because wait() must name the same signals that the constructor blocked.
    sigset_t signals;
};
#endif

// An option's value refused in words; velkbridge then ends with 2.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options into `options`; the exit code when the program is to end
// here (help, bad usage, a file it cannot use). Each option takes effect
// where it stands, so a later one overrides an earlier one and a file is
// refused before the options after it are read.
std::optional<int> parseOptions(int argc, char **argv, velk::sim::SimulatorOptions *options, bool *verbose) {
    CLI::App app{"Simulates a bridge on TCP port " + std::to_string(velk::protocol::bridgePort) +
                     " of ADDRESS (default 127.0.0.1)\n"
                     "until interrupted. Commands typed on standard input act on the\n"
                     "simulated bus (type help).",
                 "velkbridge"};
    // CLI11 accepts /name options by default on Windows; switching that off keeps the command line
    // the same on every system.
    app.allow_windows_style_options(false);
    app.get_formatter()->column_width(34);
    app.footer(velk::sim::consoleHelp);
    // Help where it stands, as every other option.
    app.set_help_flag();
    // Throws as soon as it is met: "--help --node-count 0" prints the help, while "--node-count 0
    // --help" is refused.
    app.add_flag_callback(
           "-h,--help", [] { throw CLI::CallForHelp(); }, "print this help and end")
        ->trigger_on_parse();

    // Every option with a value: its text handed to `take` at once, each
    // time it is given.
    auto option = [&app](const std::string &name, const std::string &valueName, const std::string &description,
                         std::function<void(const std::string &)> take) {
        // Without trigger_on_parse CLI11 would hold the callbacks back until the whole line is
        // read. A repeated option calls take again, so whether values replace each other or add up
        // is decided in each callback.
        return app.add_option_function<std::string>(name, std::move(take), description)
            ->type_name(valueName)
            ->trigger_on_parse()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    };
    // Never returns, so the code after a failed check in the callbacks below may rely on the value
    // being good. The exception travels through app.parse() to the handler at the end.
    auto refuse = [](const std::string &why) { throw Refusal(why); };

    option("--address", "A.B.C.D", "address to listen on",
           [options](const std::string &text) { options->address = text; });
    option("--firmware", "MAJOR.MINOR", "firmware version bytes it reports (default 1.0)",
           [options, refuse](const std::string &text) {
               if (!parseFirmware(text, &options->firmware))
                   refuse("--firmware wants MAJOR.MINOR with each part 0..255, not '" + text + "'");
           });
    option("--pdo", "COBID:LENGTH[:PERIOD_MS[:HEXDATA]]",
           "a node producing that PDO: every PERIOD_MS (0: on\n"
           "remote request or burst only), with HEXDATA or a\n"
           "frame counter; forwarded once the client registers it",
           [options, refuse](const std::string &text) {
               velk::sim::PdoProducer producer;
               std::string error;
               if (!velk::sim::parseProducer(text, &producer, &error)) refuse(error);
               // Appended, so each --pdo adds one more producer.
               options->producers.push_back(producer);
           });
    option("--nodes", "LIST", "node ids on the bus, e.g. 1,2,3 (the default)",
           [options, refuse](const std::string &text) {
               std::string error;
               if (!velk::sim::parseNodeList(text, &options->nodes, &error)) refuse(error);
           });
    option("--node-count", "N", "nodes 1..N instead", [options, refuse](const std::string &text) {
        unsigned long long count = 0;
        // parseNumber is given the upper bound, 127, the highest CANopen node id; zero has to be
        // refused separately.
        if (!velk::canopen::parseNumber(text, 127, &count) || count == 0)
            refuse("--node-count wants 1..127, not '" + text + "'");
        // Replaces the default nodes and whatever an earlier option put there: 3 gives 1, 2, 3.
        options->nodes.clear();
        for (unsigned id = 1; id <= count; ++id) options->nodes.push_back(static_cast<std::uint8_t>(id));
    });
    option(
        "--eds", "ID:FILE",
        "node ID serves the object dictionary of an EDS or DCF file\n"
        "(repeatable; other nodes serve the built-in one)",
        [options, refuse](const std::string &text) {
            // Only the first colon separates, so a path may hold colons of its own:
            // "5:C:\node.eds" is node 5 with the file "C:\node.eds".
            const auto colon = text.find(':');
            unsigned long long id = 0;
            if (colon == std::string::npos || !velk::canopen::parseNumber(text.substr(0, colon), 127, &id) || id == 0)
                refuse("--eds wants ID:FILE with ID 1..127, not '" + text + "'");
            velk::canopen::DataSheet sheet;
            std::string error;
            if (!velk::sim::loadDataSheet(text.substr(colon + 1), &sheet, &error)) refuse(error);
            // What the reader could not understand is left out; the rest is served.
            for (const auto &warning : sheet.warnings)
                std::fprintf(stderr, "velkbridge: warning: %s\n", warning.text.c_str());
            // A node that would answer every request with an abort is a file
            // given by mistake, not a node to simulate.
            if (sheet.objects.empty()) refuse("--eds " + text + ": no object to serve; is it an EDS or DCF file?");
            // A second sheet for the same id replaces the first. The list of nodes on the bus is
            // not touched here.
            options->nodeSheets[static_cast<std::uint8_t>(id)] = std::move(sheet);
        });
    option("--config", "BYTE:VALUE", "the CAN configuration it starts with (default 0:500)",
           [options, refuse](const std::string &text) {
               const auto colon = text.find(':');
               unsigned long long configByte = 0, word = 0;
               if (colon == std::string::npos ||
                   !velk::canopen::parseNumber(text.substr(0, colon), 0xFF, &configByte) ||
                   !velk::canopen::parseNumber(text.substr(colon + 1), 0xFFFF, &word))
                   refuse("--config wants BYTE:VALUE (0..255:0..65535), not '" + text + "'");
               // Stored only once both halves have parsed, and the bounds given to parseNumber
               // make the casts lossless. "0:500" gives byte 0 and value 500.
               options->configByte = static_cast<std::uint8_t>(configByte);
               options->configValue = static_cast<std::uint16_t>(word);
           });
    auto codeOption = [&](const std::string &name, const std::string &description, std::uint8_t *code) {
        // Captures copies, because the callback runs during app.parse(), long after this call's
        // parameters are gone. The code pointer leads into the caller's options, which outlive the
        // parse.
        option(name, "CODE", description, [name, code, refuse](const std::string &text) {
            unsigned long long value = 0;
            if (!velk::canopen::parseNumber(text, 0xFF, &value)) refuse(name + " wants 0..255, not '" + text + "'");
            *code = static_cast<std::uint8_t>(value);
        });
    };
    codeOption("--last-error", "last error code it reports (default 0)", &options->lastError);
    codeOption("--reset-code", "reset code it reports (default 0)", &options->resetCode);
    // Not triggered on parse, unlike the options with values: it only sets a switch, so its place
    // on the line does not matter.
    app.add_flag_callback(
        "--discovery", [options] { options->discovery = true; },
        "answer discovery and address assignment on UDP\nport " +
            std::to_string(velk::protocol::discovery::discoveryPort) + " of every local address");
    option("--mac", "XX:XX:XX:XX:XX:XX", "its MAC address (default 02:56:4B:00:00:01)",
           [options, refuse](const std::string &text) {
               if (!velk::canopen::parseMac(text, &options->mac))
                   refuse("--mac wants six hex bytes like 02:56:4B:00:00:01, not '" + text + "'");
           });
    option("--replay", "FILE",
           "play a recording (.log, .asc, .trc, .csv or .pcapng)\n"
           "onto the bus with its timing, from the client's\n"
           "first registration on",
           [options, refuse](const std::string &text) {
               std::string error;
               // The recording is read in full here, so an unusable file ends the program before
               // the bridge listens.
               if (!loadRecording(text, &options->replay, &error)) refuse(error);
           });
    option("--speed", "X", "play it X times as fast (default 1)", [options, refuse](const std::string &text) {
        char *end = nullptr;
        options->replaySpeed = std::strtod(text.c_str(), &end);
        // Written as !(x > 0) so that "nan" is refused along with zero and negative numbers; the
        // upper bound also stops "inf".
        if (end == text.c_str() || *end != '\0' || !(options->replaySpeed > 0) || options->replaySpeed > 1e6)
            refuse("--speed wants a number above 0, not '" + text + "'");
    });
    app.add_flag_callback(
        "--loop", [options] { options->replayLoop = true; }, "play it again and again");
    app.add_flag_callback(
        "--trace", [options] { options->traceOn = true; },
        "print every frame on the bus on standard output,\n"
        "in candump -L form (the console's trace on/off)");
    app.add_flag_callback(
        "-v,--verbose", [verbose] { *verbose = true; }, "log every request on standard error");

    // CLI11's help, mismatch and extras exceptions all derive from ParseError, so that handler has
    // to come last or it would swallow them.
    try {
        app.parse(argc, argv);
    } catch (const Refusal &refusal) {
        std::fprintf(stderr, "velkbridge: %s\n", refusal.what());
        return 2;
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ArgumentMismatch &) {
        // Values are taken whatever they look like, so only the last
        // argument can lack one.
        std::fprintf(stderr, "velkbridge: %s needs a value\n", argv[argc - 1]);
        return 2;
    } catch (const CLI::ExtrasError &) {
        // CLI11 reports leftovers only after reading the whole line, so a refused value or --help
        // further along wins over an unknown option. There is at least one leftover here, which
        // makes front() valid.
        std::fprintf(stderr, "velkbridge: unknown option '%s'\n%s", app.remaining().front().c_str(),
                     app.help().c_str());
        return 2;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "velkbridge: %s\n", e.what());
        return 2;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    velk::sim::SimulatorOptions options;
    bool verbose = false;
    // Tests whether there is a code, not its value: the 0 from --help ends the program too.
    if (const auto exitCode = parseOptions(argc, argv, &options, &verbose)) return *exitCode;
    // Captures verbose by value, so it must be set up after parseOptions has filled it in. The
    // precision in the format is needed because a string_view need not end in a null character.
    options.log = [verbose](std::string_view line) {
        if (verbose) std::fprintf(stderr, "velkbridge: %.*s\n", static_cast<int>(line.size()), line.data());
    };

    // Installed whether or not --trace was given, since tracing can also be switched on from the
    // console.
    options.trace = [](std::string_view line) {
        std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
        // Flushed for each line, so that a program reading through a pipe sees frames as they
        // happen.
        std::fflush(stdout);
    };

    EndSignal end;
    velk::sim::BridgeSimulator bridge(options);
    std::string error;
    if (!bridge.start(&error)) {
        std::fprintf(stderr, "velkbridge: cannot listen on %s:%u: %s\n", options.address.c_str(),
                     unsigned{velk::protocol::bridgePort}, error.c_str());
        return 1;
    }
    std::printf("velkbridge: listening on %s:%u (firmware %u.%u)\n", options.address.c_str(),
                unsigned{velk::protocol::bridgePort}, options.firmware[0], options.firmware[1]);
    // Through a pipe the line would otherwise sit in the buffer, and a script waiting for it would
    // not learn that the bridge is up.
    std::fflush(stdout);
    // Commands from standard input; at its end the bridge runs on until
    // Ctrl-C or a termination request.
    std::thread console([&bridge, &end] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "quit" || line == "exit") {
                // Only wakes main, which does the stopping; the bridge is not stopped from this
                // thread.
                end.raise();
                return;
            }
            const std::string reply = velk::sim::runConsoleCommand(bridge, line);
            std::fputs(reply.c_str(), stdout);
            std::fflush(stdout);
        }
    });
    // Joining could hang for ever on a getline() that gets no input, and destroying a thread that
    // is still joinable would terminate the program.
    console.detach();
    end.wait();
    bridge.stop();
    // The console thread may still be reading: leave without destructors.
    std::fflush(stdout);
    // Returning from main would destroy the bridge and the end signal, which the detached thread
    // holds by reference. _Exit need not flush stdio, hence the flush just before.
    std::_Exit(0);
}
