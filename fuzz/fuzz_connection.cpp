// SPDX-License-Identifier: MIT
// A whole connection's worth of bridge bytes through the real receive path
// while commands wait for their answers. The input is a list of steps:
//   command byte, then a 2-byte length and that many bytes the bridge sends
//   once the command's first request has arrived.
// Every command runs with a short time-out, so those left unanswered end fast.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/core.h"
#include "loopback.h"
#include "services/bridge_admin.h"
#include "services/nodes.h"
#include "services/pdo.h"
#include "services/sdo.h"
#include "services/session.h"

namespace {

using namespace velk;

struct Fixture {
    const std::string mutexName = "fuzz-connection-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    platform::NamedMutex mutex{mutexName};
    platform::TcpListener listener;
    std::string address;
    Fixture() {
        // No other process uses the name, so the object can go at once: the
        // mutex stays usable, and a run that ends in a crash leaves nothing.
        platform::NamedMutex::remove(mutexName);
        platform::startSocketLayer();
        address = sim::claimLoopbackAddress(
            [this](const std::string &a) { return listener.listen(a, bridgePort, 4, nullptr); });
    }
};

Fixture &fixture() {
    static Fixture *f = new Fixture;
    return *f;
}

services::Session *current = nullptr;

void VELK_CALL onPdo(std::int32_t, std::int32_t) {
    // A host that fetches from inside its callback.
    PdoRecord r;
    if (current) current->events.ring().fetch(&r);
}
void VELK_CALL onEvent(std::int32_t, std::int32_t, EmergencyInfo, std::uint8_t) {}

struct Step {
    std::uint8_t command;
    std::vector<std::uint8_t> bytes;
};

Result runCommand(Core &core, std::uint8_t command, std::vector<std::uint8_t> &buffer) {
    std::uint8_t a = 0, b = 0, nodes[128];
    std::int32_t value = 0;
    SdoResult result{};
    PdoRecord pdo{0x181, 0, 2, {1, 2}};
    switch (command % 16) {
    case 0: return services::getFirmwareVersion(core, &a, &b);
    case 1: return services::getBridgeConfiguration(core, &a, &value);
    case 2: return services::getLastBridgeError(core, &value);
    case 3: return services::getBridgeResetCode(core, &value);
    case 4: return services::enumerateNodes(core, nodes);
    case 5: return services::findNode(core, 5, &a);
    case 6: return services::getNodeState(core, 5, &a);
    case 7: return services::setNodeState(core, 5, 2);
    case 8:
        return services::sdoRead(core, {5, 0x2F00, 0}, buffer.data(), static_cast<std::int32_t>(buffer.size()),
                                 &result);
    case 9: return services::sdoRead(core, {5, 0x1018, 1}, buffer.data(), 4, &result);
    case 10: return services::sdoWrite(core, {5, 0x2F00, 0}, buffer.data(), 5000, &result);
    case 11: return services::transmitPdo(core, pdo);
    case 12: return services::requestPdo(core, pdo);
    case 13: return services::registerPdo(core, pdo);
    case 14: return services::unregisterPdos(core);
    default: return services::sdoWrite(core, {5, 0x2000, 0}, buffer.data(), 1, &result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<Step> steps;
    for (std::size_t at = 0; at + 3 <= size && steps.size() < 8;) {
        Step step;
        step.command = data[at];
        const std::size_t length =
            std::min<std::size_t>(static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]), size - at - 3);
        step.bytes.assign(data + at + 3, data + at + 3 + length);
        steps.push_back(std::move(step));
        at += 3 + length;
    }
    if (steps.empty()) return 0;

    Fixture &f = fixture();
    services::Session session(f.mutex);
    session.core.setFaultSink([](std::string_view) {});
    session.core.setTcpTimeoutForTesting(2);
    current = &session;
    if (session.core.connect(f.address) != Result::ok) return 0;
    session.events.setCallbacks(onPdo, onEvent);
    platform::TcpSocket bridge = f.listener.accept(1000);

    // The bridge: after each request of the command of step i arrives, it
    // sends step i's bytes once.
    std::atomic<std::size_t> stepNow{0};
    std::atomic<bool> done{false};
    std::thread peer([&] {
        std::vector<bool> sent(steps.size(), false);
        std::uint8_t buffer[4096];
        while (!done.load()) {
            if (bridge.waitReadable(5) != platform::WaitOutcome::ready) continue;
            if (bridge.receive(buffer, sizeof buffer) <= 0) break;
            const std::size_t i = stepNow.load();
            if (i < steps.size() && !sent[i]) {
                sent[i] = true;
                bridge.sendAll(steps[i].bytes.data(), steps[i].bytes.size());
            }
        }
    });
    std::vector<std::uint8_t> buffer(8192, 0x5A);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        stepNow = i;
        if (runCommand(session.core, steps[i].command, buffer) == Result::ok && !session.core.connected()) break;
    }
    done = true;
    peer.join();
    session.core.disconnect();
    current = nullptr;
    return 0;
}
