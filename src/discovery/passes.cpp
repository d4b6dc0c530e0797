#include "discovery/passes.h"

namespace velk::discovery {
namespace {

class RealSystem final : public SystemInfo {
public:
    bool version(platform::SystemVersion *version) override { return platform::systemVersion(version); }
    bool adapters(std::vector<platform::NetworkAdapter> *adapters) override {
        return platform::networkAdapters(adapters);
    }
};

bool isNt61(const platform::SystemVersion &v) { return v.platformId == 2 && v.major == 6 && v.minor == 1; }

}  // namespace

SystemInfo &thisSystem() {
    static RealSystem system;
    return system;
}

void runPasses(SystemInfo &system, const std::function<bool(const std::string &)> &pass) {
    platform::SystemVersion version;
    std::vector<platform::NetworkAdapter> adapters;
    const bool walk = system.version(&version) && isNt61(version) && system.adapters(&adapters);
    // A socket layer that does not start is not reported: the passes then
    // find nothing.
    const bool started = platform::acquireSocketLayer();
    if (!walk) {
        pass("0.0.0.0");
    } else {
        for (const auto &adapter : adapters) {
            if (adapter.type != platform::ethernetAdapter || adapter.firstAddress == "0.0.0.0") continue;
            if (pass(adapter.firstAddress)) break;
        }
    }
    if (started) platform::releaseSocketLayer();
}

}  // namespace velk::discovery
