// SPDX-License-Identifier: MIT
// The whole job once over on the simulated bridge, told step by step.
#pragma once

namespace velk::tool {

void tour();

}  // namespace velk::tool
