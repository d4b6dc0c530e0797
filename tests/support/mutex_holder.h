// SPDX-License-Identifier: MIT
// The mutex_holder program, started by a test to hold a named mutex in
// another process.
#pragma once

#include <string>

#include "support/child_process.h"

namespace velk::test {

// Another process that takes the mutex `name` and keeps it `holdMs` (-1:
// until killed).
class Holder {
public:
    Holder(const std::string &name, long holdMs) : child_({MUTEX_HOLDER_PATH, name, std::to_string(holdMs)}) {}
    // Blocks until the other process says it holds the mutex; false when
    // it ended without.
    bool waitUntilHeld() {
        std::string line;
        return child_.readLine(&line) && line == "held";
    }
    void killNow() { child_.kill(); }
    // 0 after holding, 1 after a time-out, 3 when the mutex was unavailable.
    int exitCode() { return child_.wait(); }

private:
    ChildProcess child_;
};

}  // namespace velk::test
