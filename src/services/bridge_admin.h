// Commands about the bridge itself.
#pragma once

#include <cstdint>

#include "link/core.h"

namespace velk::services {

Result getFirmwareVersion(Core &core, std::uint8_t *versionByte0, std::uint8_t *versionByte1);

}  // namespace velk::services
