// velkcan: the library's command-line tool. Uses the public C API only; the
// simulator is linked in solely to serve --sim.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bridge_simulator.h"
#include "velkcanopen.h"

namespace {

struct Options {
    std::string bridge = "127.0.0.1";
    int timeout = 10000;
    bool sim = false;
    bool json = false;
    std::string command;
};

void usage(std::FILE *to) {
    std::fputs(
        "usage: velkcan [--bridge ADDRESS] [--timeout MS] [--sim] [--json] COMMAND\n"
        "\n"
        "Commands:\n"
        "  info        the bridge's firmware version\n"
        "\n"
        "Options:\n"
        "  --bridge ADDRESS  the bridge, dotted IPv4 or host name (default 127.0.0.1)\n"
        "  --timeout MS      TCP time-out in milliseconds (default 10000, at least 1000)\n"
        "  --sim             run against a simulated bridge started inside the tool\n"
        "  --json            machine-readable output\n",
        to);
}

std::string describe(ApiResult result, int timeout) {
    char text[160];
    switch (result) {
    case VELK_FAILED: std::snprintf(text, sizeof text, "the connection failed (-1)"); break;
    case VELK_NOT_CONNECTED: std::snprintf(text, sizeof text, "not connected to a bridge (-2)"); break;
    case VELK_NO_RESPONSE:
        std::snprintf(text, sizeof text, "no answer from the bridge within %d ms (-3)", timeout);
        break;
    case VELK_SEND_FAILED: std::snprintf(text, sizeof text, "the request could not be sent whole (-4)"); break;
    case VELK_MUTEX_TIMEOUT:
        std::snprintf(text, sizeof text, "another command held the bridge for %d ms (-7)", timeout);
        break;
    case VELK_CONNECT_TIMEOUT:
        std::snprintf(text, sizeof text, "the bridge did not accept the connection within %d ms (-101)", timeout);
        break;
    default: std::snprintf(text, sizeof text, "failed (%d)", static_cast<int>(result)); break;
    }
    return text;
}

// The library's integer form: first octet in the lowest byte.
bool resolve(const std::string &host, std::uint32_t *address) {
    in_addr found{};
    if (inet_pton(AF_INET, host.c_str(), &found) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
        found = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    const auto *octets = reinterpret_cast<const unsigned char *>(&found.s_addr);
    *address = octets[0] | octets[1] << 8 | octets[2] << 16 | static_cast<std::uint32_t>(octets[3]) << 24;
    return true;
}

int fail(const char *what, ApiResult result, const Options &options) {
    std::fprintf(stderr, "velkcan: %s: %s\n", what, describe(result, options.timeout).c_str());
    return 1;
}

int info(const Options &options) {
    std::uint8_t major = 0, minor = 0;
    const ApiResult r = CAN_GetFirmwareVersion(&major, &minor);
    if (r != VELK_OK) return fail("firmware version", r, options);
    if (options.json)
        std::printf("{\"bridge\": \"%s\", \"firmware\": [%u, %u]}\n", options.bridge.c_str(), major, minor);
    else
        std::printf("bridge    %s\nfirmware  %u.%u\n", options.bridge.c_str(), major, minor);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velkcan: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--bridge") {
            options.bridge = value();
        } else if (arg == "--timeout") {
            const std::string text = value();
            char *end = nullptr;
            const long ms = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || ms < 1 || ms > 3600000) {
                std::fprintf(stderr, "velkcan: --timeout wants milliseconds, 1..3600000, not '%s'\n", text.c_str());
                return 2;
            }
            options.timeout = static_cast<int>(ms < 1000 ? 1000 : ms);
        } else if (arg == "--sim") {
            options.sim = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (!arg.empty() && arg[0] != '-' && options.command.empty()) {
            options.command = arg;
        } else {
            std::fprintf(stderr, "velkcan: unexpected '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (options.command != "info") {
        if (options.command.empty())
            std::fputs("velkcan: no command given\n", stderr);
        else
            std::fprintf(stderr, "velkcan: unknown command '%s'\n", options.command.c_str());
        usage(stderr);
        return 2;
    }

    std::unique_ptr<velk::sim::BridgeSimulator> simulated;
    if (options.sim) {
        simulated = velk::sim::startOnFreeLoopback({});
        if (!simulated) {
            std::fputs("velkcan: could not start the simulated bridge on a loopback address\n", stderr);
            return 1;
        }
        options.bridge = simulated->options().address;
    }
    std::uint32_t address = 0;
    if (!resolve(options.bridge, &address)) {
        std::fprintf(stderr, "velkcan: cannot resolve bridge address '%s'\n", options.bridge.c_str());
        return 1;
    }
    CAN_SetTCPTimeout(options.timeout);
    const ApiResult connected = CAN_Connect(address);
    if (connected != VELK_OK) return fail(("cannot connect to " + options.bridge).c_str(), connected, options);
    const int status = info(options);
    CAN_Disconnect();
    return status;
}
