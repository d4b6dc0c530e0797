// SPDX-License-Identifier: MIT
#include "services/pdo.h"

#include <cstring>

namespace velk::services {
namespace {

// The acknowledgement carries nothing the library reads.
bool acknowledged(const Response &) { return true; }

std::size_t writeCobId(std::uint8_t *data, std::int32_t cobId) {
    data[0] = static_cast<std::uint8_t>(cobId >> 8);
    data[1] = static_cast<std::uint8_t>(cobId);
    return 2;
}

}  // namespace

Result transmitPdo(Core &core, const PdoRecord &pdo) {
    if (!core.connected()) return Result::notConnected;
    if (pdo.length < 0 || pdo.length > 8) return Result::failed;
    return core.command(
        CommandFrame::withMutex, MsgId::transmitPdo,
        [&](std::uint8_t *data) {
            writeCobId(data, pdo.cobId);
            data[2] = 0;  // data frame
            data[3] = static_cast<std::uint8_t>(pdo.length);
            std::memcpy(data + 4, pdo.data, static_cast<std::size_t>(pdo.length));
            return 4 + static_cast<std::size_t>(pdo.length);
        },
        acknowledged);
}

Result requestPdo(Core &core, const PdoRecord &pdo) {
    return core.command(
        CommandFrame::withMutex, MsgId::transmitPdo,
        [&](std::uint8_t *data) {
            writeCobId(data, pdo.cobId);
            data[2] = 1;  // remote request
            data[3] = static_cast<std::uint8_t>(pdo.length);
            return std::size_t{4};
        },
        acknowledged);
}

Result registerPdo(Core &core, const PdoRecord &pdo) {
    const Result r = core.command(
        CommandFrame::withoutMutex, MsgId::addReceivePdo,
        [&](std::uint8_t *data) { return writeCobId(data, pdo.cobId); }, acknowledged);
    if (r == Result::ok) core.noteRegistered(static_cast<std::uint16_t>(pdo.cobId));
    return r;
}

Result unregisterPdos(Core &core) {
    const Result r = core.command(
        CommandFrame::withoutMutex, MsgId::clearReceivePdos, [](std::uint8_t *) { return std::size_t{0}; },
        acknowledged);
    // Once the request went out the bridge may have cleared its list: what
    // the host asked to clear is never registered again on its behalf.
    if (r != Result::notConnected && r != Result::sendFailed) core.noteUnregistered();
    return r;
}

}  // namespace velk::services
