// SPDX-License-Identifier: MIT
// A fresh connection core per test, with its own "api_mutex" so that tests
// running in parallel never wait for each other, and a record of every
// fault it reports and every message it dispatches.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/core.h"
#include "services/session.h"
#include "mutex_names.h"
#include "scripted_peer.h"

namespace velk::test {

class FaultLog {
public:
    FaultSink sink() {
        return [this](std::string_view text) {
            std::lock_guard<std::mutex> hold(lock_);
            faults_.emplace_back(text);
        };
    }
    std::vector<std::string> faults() const {
        std::lock_guard<std::mutex> hold(lock_);
        return faults_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> faults_;
};

class CoreTest : public ::testing::Test {
protected:
    CoreTest() : mutex(mutexName), session(mutex), core(session.core) {
        core.setFaultSink(faults.sink());
        core.setTcpTimeout(1000);
    }

    void connect() { ASSERT_EQ(core.connect(peer.address()), Result::ok); }

    const TestMutexName mutexName;
    platform::NamedMutex mutex;
    FaultLog faults;
    ScriptedPeer peer;
    services::Session session;
    Core &core;
};

}  // namespace velk::test
