// SPDX-License-Identifier: MIT
// velkcan ui: velkgate started for options.bridge alone, with its HTTP
// dashboard and no broker, until Ctrl-C.
#pragma once

#include <string>
#include <vector>

namespace velk::tool {

struct UiOptions {
    std::string http = "127.0.0.1:8080";
    std::vector<std::string> sheets;  // NODE:FILE, as velkgate's --eds takes them
    std::string commands = "read-write";
};

void ui(const UiOptions &ui);

}  // namespace velk::tool
