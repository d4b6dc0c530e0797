// SPDX-License-Identifier: MIT
// velkgate's log: one line a message on standard error, for the journal.
// Standard output carries only the HTTP token.
#pragma once

#include <cstdio>
#include <string>

namespace velk::gateway {

inline void log(const std::string &line) { std::fprintf(stderr, "velkgate: %s\n", line.c_str()); }

}  // namespace velk::gateway
