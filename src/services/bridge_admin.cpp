#include "services/bridge_admin.h"

namespace velk::services {

Result getFirmwareVersion(Core &core, std::uint8_t *versionByte0, std::uint8_t *versionByte1) {
    return core.command(
        Frame::withMutex, MsgId::getFirmwareVersion, [](std::uint8_t *) { return std::size_t{0}; },
        [&](const Response &answer) {
            if (answer.length < 2) return false;
            *versionByte0 = answer.data[0];
            *versionByte1 = answer.data[1];
            return true;
        });
}

}  // namespace velk::services
