// SPDX-License-Identifier: MIT
// Names of mutexes that only one test uses, so that tests running in
// parallel never wait for each other; on POSIX, the places their objects
// go to.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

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
// An environment variable as the test sets it (for itself and the programs
// it starts); what it was comes back at the end.
class EnvironmentVariable {
public:
    explicit EnvironmentVariable(std::string name) : name_(std::move(name)) {
        const char *value = std::getenv(name_.c_str());
        had_ = value != nullptr;
        if (had_) saved_ = value;
    }
    ~EnvironmentVariable() {
        if (had_)
            setenv(name_.c_str(), saved_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvironmentVariable(const EnvironmentVariable &) = delete;
    EnvironmentVariable &operator=(const EnvironmentVariable &) = delete;
    void set(const std::string &value) { setenv(name_.c_str(), value.c_str(), 1); }
    void unset() { unsetenv(name_.c_str()); }

private:
    std::string name_;
    bool had_ = false;
    std::string saved_;
};

// A directory of the test's own (mode 0700, as mkdtemp makes it), removed
// with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/velk-mutex-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    std::string path;
};

// Where the objects go in a home directory that qualifies.
inline std::string directoryInHome(const std::string &home) { return home + "/.cache/velkcanopen"; }

// Where the objects of a process without XDG_RUNTIME_DIR go when `home` is
// its HOME and qualifies: the directory the login manager keeps for the
// user, when it is one of the user's own, else the one in the home.
inline std::string directoryWithoutRuntimeVariable(const std::string &home) {
    const std::string session = "/run/user/" + std::to_string(geteuid());
    struct stat info {};
    if (lstat(session.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) == 0)
        return session;
    return directoryInHome(home);
}
#endif

}  // namespace velk::test
