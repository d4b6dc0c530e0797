// Names of mutexes that only one test uses, so that tests running in
// parallel never wait for each other.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace velk::test {

inline std::string uniqueMutexName() {
    static std::atomic<int> counter{0};
    return "test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A name of the test's own whose object goes when the test ends, so that
// runs leave nothing behind. Declare it before the mutexes of the name.
class TestMutexName {
public:
    TestMutexName() : name_(uniqueMutexName()) {}
    ~TestMutexName() { platform::NamedMutex::remove(name_); }
    TestMutexName(const TestMutexName &) = delete;
    TestMutexName &operator=(const TestMutexName &) = delete;
    operator const std::string &() const { return name_; }

private:
    std::string name_;
};

}  // namespace velk::test
