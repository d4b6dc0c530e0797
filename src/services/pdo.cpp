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
    return core.command(
        CommandFrame::withoutMutex, MsgId::addReceivePdo,
        [&](std::uint8_t *data) { return writeCobId(data, pdo.cobId); }, acknowledged);
}

Result unregisterPdos(Core &core) {
    return core.command(
        CommandFrame::withoutMutex, MsgId::clearReceivePdos, [](std::uint8_t *) { return std::size_t{0}; },
        acknowledged);
}

}  // namespace velk::services
