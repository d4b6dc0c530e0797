// SPDX-License-Identifier: MIT
// The run of discovery and assignment: one pass per suitable local address,
// each with its own UDP endpoint and listener thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velk::discovery {

// Where the run learns the system's version and adapters; tests hand it
// any they like.
class SystemInfo {
public:
    virtual bool version(platform::OsVersion *version) = 0;
    virtual bool adapters(std::vector<platform::NetworkAdapter> *adapters) = 0;

protected:
    ~SystemInfo() = default;
};

SystemInfo &thisSystem();

// Calls `pass(localAddress)` for each local address of the run until one
// returns true. Only Windows 6.1 (7, Server 2008 R2) walks the adapters
// (Ethernet, first address not "0.0.0.0"); everything else gets one pass on
// "0.0.0.0".
void runPasses(SystemInfo &system, const std::function<bool(const std::string &)> &pass);

// An event that stays set once set.
class PassEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool isSet() const {
        std::lock_guard<std::mutex> hold(lock_);
        return set_;
    }
    // True when set within `ms` (negative: no limit).
    bool wait(std::int32_t ms) {
        std::unique_lock<std::mutex> hold(lock_);
        if (ms < 0) {
            changed_.wait(hold, [this] { return set_; });
            return true;
        }
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return set_; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace velk::discovery
