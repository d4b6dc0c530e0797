// Names of mutexes that only one test uses, so that tests running in
// parallel never wait for each other.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif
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

#ifndef _WIN32
// Where the objects of a process without XDG_RUNTIME_DIR go: the directory
// the login manager keeps for the user, when it is one of the user's own,
// else the one the library makes.
inline std::string directoryWithoutRuntimeVariable() {
    const std::string uid = std::to_string(geteuid());
    const std::string session = "/run/user/" + uid;
    struct stat info {};
    if (lstat(session.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) == 0)
        return session;
    return "/dev/shm/velkcanopen-" + uid;
}
#endif

}  // namespace velk::test
