// SPDX-License-Identifier: MIT
// A tolerant reader's warnings live in text/, beside the other text
// helpers; this header gives them their canopen:: names too.
#pragma once

#include "text/warning.h"

namespace velk::canopen {

using text::Warning;
using text::WarningLog;

}  // namespace velk::canopen
