// SPDX-License-Identifier: MIT
// The simulated nodes' own PDOs: TPDOs sent from their mapping on the event
// timer, on SYNC and on remote request, and RPDOs written to the entries
// they map. Every function here runs with the state lock held.
#include <algorithm>

#include "bridge_simulator.h"
#include "node_pdos.h"
#include "sdo_server.h"

namespace velk::sim {

using Bytes = std::vector<std::uint8_t>;
using canopen::PdoDirection;

// The constructor calls this once the dictionaries are set. The lists keep only node and PDO
// number; COB-ID, transmission type and mapping are read from the dictionary anew on each use, so
// an SDO write to them takes effect without touching the lists.
void BridgeSimulator::findNodePdos() {
    for (const auto &n : nodes_) {
        const ObjectDictionary *od = sdo_->dictionary(n.id);
        if (od == nullptr) continue;
        // With empty last data, a type 0 TPDO counts as changed on its first SYNC, as long as it
        // maps any data.
        for (int number : pdoNumbers(*od, PdoDirection::transmit)) tpdos_.push_back({n.id, number, {}, 0, {}});
        for (int number : pdoNumbers(*od, PdoDirection::receive)) rpdos_.push_back({n.id, number});
    }
}

void BridgeSimulator::updateSignals() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    // The qualifier is needed: inside the class the plain name finds this method and hides the
    // free function.
    for (const auto &[node, signals] : signals_)
        if (ObjectDictionary *od = sdo_->dictionary(node)) sim::updateSignals(signals, elapsed, od);
}

bool BridgeSimulator::operational(std::uint8_t id) const {
    auto node = std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeStatus &n) { return n.id == id; });
    return node != nodes_.end() && !node->silent && node->state == nmtOperational;
}

namespace {

std::optional<canopen::Pdo> pdoOf(const ObjectDictionary &od, PdoDirection direction, int number) {
    return canopen::readPdo(direction, number, dictionaryReader(od), nullptr);
}

}  // namespace

// An empty result means either that nothing was sent or that the frame was on the bus but the
// client has not registered its COB-ID; emit() traces it in both cases.
std::optional<Bytes> BridgeSimulator::tpdoMessage(NodeTpdo &tpdo) {
    const ObjectDictionary *od = sdo_->dictionary(tpdo.node);
    if (od == nullptr || !operational(tpdo.node)) return std::nullopt;
    const auto pdo = pdoOf(*od, PdoDirection::transmit, tpdo.number);
    if (!pdo) return std::nullopt;
    const auto cobId = static_cast<std::uint16_t>(canopen::canIdOf(pdo->communication.cobId));
    // The bridge carries 11-bit identifiers only.
    if ((pdo->communication.cobId & canopen::cobIdExtendedBit) || producing(cobId)) return std::nullopt;
    const auto data = tpdoData(*od, *pdo);
    if (!data) return std::nullopt;
    // Recorded before forwarding is decided, because the frame counts as sent whether or not the
    // client receives it. onSync() relies on both values.
    tpdo.last = *data;
    tpdo.syncs = 0;
    CanFrame frame;
    frame.cobId = cobId;
    frame.length = static_cast<std::uint8_t>(std::min<std::size_t>(data->size(), 8));
    std::copy_n(data->begin(), frame.length, frame.data.begin());
    std::vector<Bytes> message;
    emit(frame, &message);
    if (message.empty()) return std::nullopt;
    return std::move(message.front());
}

// The earliest coming due time is merged into *next, so the caller must set it beforehand;
// runBus() starts from the clock's maximum.
void BridgeSimulator::dueTpdos(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point *next,
                               std::vector<Bytes> *frames) {
    bool updated = false;
    for (auto &tpdo : tpdos_) {
        const ObjectDictionary *od = sdo_->dictionary(tpdo.node);
        const auto pdo = od ? pdoOf(*od, PdoDirection::transmit, tpdo.number) : std::nullopt;
        const auto timer = pdo ? pdo->communication.eventTimer.value_or(0) : 0;
        const bool running = pdo && operational(tpdo.node) && canopen::cobIdValid(pdo->communication.cobId) &&
                             canopen::isEventDriven(pdo->communication.transmissionType) && timer > 0;
        if (!running) {
            // Forgetting the due time makes a node that becomes operational again wait one full
            // period before its first frame.
            tpdo.due.reset();
            continue;
        }
        const auto period = std::chrono::milliseconds(timer);
        if (!tpdo.due) tpdo.due = now + period;
        if (*tpdo.due <= now) {
            // The signals are updated once per pass, and only if a TPDO is due, so all frames of
            // one pass show the same moment.
            if (!updated) updateSignals();
            updated = true;
            if (auto frame = tpdoMessage(tpdo)) frames->push_back(std::move(*frame));
            *tpdo.due += period;
            // Missed periods are skipped, not caught up. With a period of 100 ms, due at 1000 and
            // now 1350, the sum 1100 is past, so the next is 1450; at now 1020 it stays 1100 and
            // the rhythm is kept.
            if (*tpdo.due < now) *tpdo.due = now + period;
        }
        *next = std::min(*next, *tpdo.due);
    }
}

std::vector<Bytes> BridgeSimulator::onSync() {
    std::vector<Bytes> frames;
    updateSignals();
    for (auto &tpdo : tpdos_) {
        const ObjectDictionary *od = sdo_->dictionary(tpdo.node);
        const auto pdo = od ? pdoOf(*od, PdoDirection::transmit, tpdo.number) : std::nullopt;
        // Only an operational node counts SYNCs.
        if (!pdo || !operational(tpdo.node)) {
            tpdo.syncs = 0;
            continue;
        }
        const std::uint8_t type = pdo->communication.transmissionType;
        bool due = false;
        if (canopen::isCyclicSynchronous(type)) {
            // Type 3 counts 1, 2, 3 and sends on the third SYNC; tpdoMessage() then sets the count
            // back to 0.
            due = ++tpdo.syncs >= type;
        } else if (type == 0) {
            // Acyclic: on the SYNC after its values changed.
            const auto data = tpdoData(*od, *pdo);
            due = data && *data != tpdo.last;
        }
        if (!due) continue;
        if (auto frame = tpdoMessage(tpdo)) frames.push_back(std::move(*frame));
    }
    return frames;
}

// The transmission type does not matter here. tpdoMessage() still checks that the node is
// operational.
std::vector<Bytes> BridgeSimulator::onRemoteRequest(std::uint16_t cobId) {
    std::vector<Bytes> frames;
    updateSignals();
    for (auto &tpdo : tpdos_) {
        const ObjectDictionary *od = sdo_->dictionary(tpdo.node);
        const auto pdo = od ? pdoOf(*od, PdoDirection::transmit, tpdo.number) : std::nullopt;
        if (!pdo || canopen::canIdOf(pdo->communication.cobId) != cobId ||
            (pdo->communication.cobId & canopen::cobIdNoRtrBit))
            continue;
        if (auto frame = tpdoMessage(tpdo)) frames.push_back(std::move(*frame));
    }
    return frames;
}

// Several nodes may map the same COB-ID, so the loop goes on after a match and each of them takes
// the frame.
void BridgeSimulator::onReceivedPdo(const TransmittedPdo &received) {
    for (const auto &rpdo : rpdos_) {
        ObjectDictionary *od = sdo_->dictionary(rpdo.node);
        if (od == nullptr || !operational(rpdo.node)) continue;
        const auto pdo = pdoOf(*od, PdoDirection::receive, rpdo.number);
        if (!pdo || canopen::canIdOf(pdo->communication.cobId) != received.cobId) continue;
        // The length byte comes from the client and may claim more than the 8 bytes a frame holds.
        const std::size_t length = std::min<std::size_t>(received.length, 8);
        if (applyRpdo(*od, *pdo, {received.data.data(), length}))
            log("node " + std::to_string(rpdo.node) + " took RPDO " + std::to_string(rpdo.number));
        else
            log("node " + std::to_string(rpdo.node) + " ignored RPDO " + std::to_string(rpdo.number) +
                ": fewer bytes than it maps");
    }
}

}  // namespace velk::sim
