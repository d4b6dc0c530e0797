// SPDX-License-Identifier: MIT
// Sending PDOs and choosing which ones the bridge forwards.
#pragma once

#include "link/core.h"
#include "velkcanopen.h"

namespace velk::services {

Result transmitPdo(Core &core, const PdoRecord &pdo);
Result requestPdo(Core &core, const PdoRecord &pdo);
Result registerPdo(Core &core, const PdoRecord &pdo);
Result unregisterPdos(Core &core);

}  // namespace velk::services
