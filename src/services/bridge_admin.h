// SPDX-License-Identifier: MIT
// Commands about the bridge itself.
#pragma once

#include <cstdint>

#include "link/core.h"

namespace velk::services {

Result getFirmwareVersion(Core &core, std::uint8_t *versionByte0, std::uint8_t *versionByte1);
Result getBridgeConfiguration(Core &core, std::uint8_t *configByte, std::int32_t *configValue);
// Both end the connection once the bridge has answered; on any failure the
// link stays as it was.
Result setBridgeConfiguration(Core &core, std::uint8_t configByte, std::int32_t configValue);
Result resetBridge(Core &core);
// 0, 1 and 2 as the bridge says; every other code as 255.
Result getLastBridgeError(Core &core, std::int32_t *error);
Result getBridgeResetCode(Core &core, std::int32_t *resetCode);

}  // namespace velk::services
