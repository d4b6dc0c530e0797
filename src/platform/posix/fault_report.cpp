// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <cstdio>

namespace velk::platform {

// Prints the text to stderr by its length, since a string_view need not be null-terminated.
void showFaultReport(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace velk::platform
