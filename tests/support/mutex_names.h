// Names of mutexes that only one test uses, so that tests running in
// parallel never wait for each other.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

namespace velk::test {

inline std::string uniqueMutexName() {
    static std::atomic<int> counter{0};
    return "test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace velk::test
