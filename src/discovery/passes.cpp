// SPDX-License-Identifier: MIT
#include "discovery/passes.h"

namespace velk::discovery {
namespace {

class RealSystem final : public SystemInfo {
public:
    bool version(platform::OsVersion *version) override { return platform::osVersion(version); }
    bool adapters(std::vector<platform::NetworkAdapter> *adapters) override {
        return platform::networkAdapters(adapters);
    }
};

bool isWindows61(const platform::OsVersion &v) {
    return v.family == platform::OsFamily::windows && v.major == 6 && v.minor == 1;
}

}  // namespace

SystemInfo &thisSystem() {
    static RealSystem system;
    return system;
}

void runPasses(SystemInfo &system, const std::function<bool(const std::string &)> &pass) {
    platform::OsVersion version;
    std::vector<platform::NetworkAdapter> adapters;
    // Windows 6.1 sends a broadcast from a socket bound to 0.0.0.0 out of one
    // adapter only: bound to each Ethernet adapter's address, a pass reaches
    // the bridges behind that adapter.
    const bool walk = system.version(&version) && isWindows61(version) && system.adapters(&adapters);
    // A socket layer that does not start is not reported: the passes then
    // find nothing.
    const bool started = platform::acquireSocketLayer();
    if (!walk) {
        pass("0.0.0.0");
    } else {
        for (const auto &adapter : adapters) {
            if (!adapter.ethernet || adapter.firstAddress == "0.0.0.0") continue;
            if (pass(adapter.firstAddress)) break;
        }
    }
    if (started) platform::releaseSocketLayer();
}

}  // namespace velk::discovery
