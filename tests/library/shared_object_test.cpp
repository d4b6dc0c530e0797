// SPDX-License-Identifier: MIT
// Where the named mutex keeps its shared object on POSIX, and what it does
// when someone got there first: a place that another user could have taken
// is never shared with that user, and where no other place qualifies, the
// mutex is unavailable, so commands are refused (and the user is told once)
// instead of running without keeping the user's other processes out.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix/shared_object.h"
#include "support/mutex_holder.h"
#include "support/mutex_names.h"

namespace velk::test {
namespace {

using Outcome = platform::NamedMutex::LockOutcome;

constexpr uid_t otherUser = 65534;  // nobody

// Where the objects go when no other place qualifies.
const std::string lastResort = "/dev/shm/velkcanopen-" + std::to_string(geteuid());

std::string objectFile(const std::string &name) { return "velkcanopen." + name + ".mutex"; }

std::string refused(const std::string &name, const std::string &why) {
    return "VelkCANopen: \"" + name +
           "\" cannot be shared with the user's other processes, so commands that take it are refused until it can "
           "be: " +
           why + "\n";
}

struct Opening {
    bool shared = false;
    Outcome first{};
    Outcome second{};
    std::string said;  // on standard error, from making the mutex to its end
};

Outcome lockAndUnlock(platform::NamedMutex &mutex) {
    const Outcome outcome = mutex.lock(1000);
    if (outcome == Outcome::obtained || outcome == Outcome::abandoned) mutex.unlock();
    return outcome;
}

// Makes a mutex of `name` and takes it twice.
Opening openAndLock(const std::string &name) {
    Opening opening;
    testing::internal::CaptureStderr();
    {
        platform::NamedMutex mutex(name);
        opening.shared = mutex.opened();
        opening.first = lockAndUnlock(mutex);
        opening.second = lockAndUnlock(mutex);
    }
    opening.said = testing::internal::GetCapturedStderr();
    return opening;
}

// Whether another thread is kept out while `mutex` is held.
bool keepsOtherThreadsOut(platform::NamedMutex &mutex, platform::NamedMutex &other) {
    if (mutex.lock(1000) == Outcome::timedOut) return false;
    Outcome tried{};
    std::thread([&] {
        tried = other.lock(100);
        if (tried != Outcome::timedOut) other.unlock();
    }).join();
    mutex.unlock();
    return tried == Outcome::timedOut;
}

// Nothing there, or an empty directory.
bool holdsNothing(const std::string &path) {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::symlink_status(path, error)) ||
           std::filesystem::is_empty(path, error);
}

bool exists(const std::string &path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void expectPrivate(const std::string &path, bool directory) {
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 0777, directory ? 0700u : 0600u) << path;
    EXPECT_EQ(info.st_uid, geteuid()) << path;
}

// A directory of `mode` (past the umask) at `path`; empty when it cannot be
// made, as when `path` is.
std::string made(const std::string &path, mode_t mode) {
    if (path.empty() || mkdir(path.c_str(), 0700) != 0 || chmod(path.c_str(), mode) != 0) return {};
    return path;
}

// What a squatter left at `path`; `near` is a directory beside it for the
// target of a link.
struct Squat {
    const char *what;
    void (*make)(const std::string &path, const std::string &near);
    const char *says;
    bool needsRoot;
};

void PrintTo(const Squat &squat, std::ostream *out) { *out << squat.what; }

std::string target(const std::string &near) { return near + "/elsewhere"; }

// What stands at `path` keeps its owner, mode and size, and nothing was
// made through a link there.
class Untouched {
public:
    Untouched(std::string path, std::string near) : path_(std::move(path)), near_(std::move(near)) {
        ok_ = lstat(path_.c_str(), &before_) == 0;
    }
    void check() const {
        ASSERT_TRUE(ok_) << path_;
        struct stat after {};
        ASSERT_EQ(lstat(path_.c_str(), &after), 0) << path_;
        EXPECT_EQ(after.st_mode, before_.st_mode);
        EXPECT_EQ(after.st_uid, before_.st_uid);
        EXPECT_EQ(after.st_size, before_.st_size);
        EXPECT_TRUE(holdsNothing(target(near_))) << "something was made through the link";
    }

private:
    std::string path_, near_;
    struct stat before_ {};
    bool ok_ = false;
};

// The mutex is unavailable, to every lock, and `why` is said once.
void expectRefused(const std::string &name, const std::string &why) {
    const Opening opening = openAndLock(name);
    EXPECT_FALSE(opening.shared);
    EXPECT_EQ(opening.first, Outcome::unavailable);
    EXPECT_EQ(opening.second, Outcome::unavailable);
    EXPECT_EQ(opening.said, refused(name, why));
}

// Cases run with a runtime directory of their own.
template <typename Case>
class InScratchRuntime : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        runtime.set(scratch.path);
    }
    EnvironmentVariable runtime{"XDG_RUNTIME_DIR"};
    ScratchDirectory scratch;
};

using ObjectSquatted = InScratchRuntime<Squat>;

TEST_P(ObjectSquatted, CommandsAreRefusedAndTheUserToldWhyOnce) {
    const Squat &squat = GetParam();
    if (squat.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user";
    const std::string name = uniqueMutexName();
    const std::string path = scratch.path + "/" + objectFile(name);
    squat.make(path, scratch.path);
    const Untouched untouched(path, scratch.path);
    expectRefused(name, path + " " + squat.says);
    untouched.check();
}

const Squat objectSquats[] = {
    {"FileOfAnotherUser",
     [](const std::string &path, const std::string &) {
         const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_EQ(fchown(fd, otherUser, otherUser), 0);
         close(fd);
     },
     "is owned by another user", true},
    {"LinkToWhereNothingIs",
     [](const std::string &path, const std::string &near) {
         ASSERT_EQ(symlink(target(near).c_str(), path.c_str()), 0);
     },
     "is a symbolic link", false},
    {"FileOpenToEveryone",
     [](const std::string &path, const std::string &) {
         const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_EQ(fchmod(fd, 0666), 0);
         close(fd);
     },
     "is open to other users (mode 0666)", false},
    {"Directory", [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
     "is not a regular file", false},
    {"Fifo", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
     "is not a regular file", false},
};

INSTANTIATE_TEST_SUITE_P(Squat, ObjectSquatted, ::testing::ValuesIn(objectSquats),
                         [](const ::testing::TestParamInfo<Squat> &row) { return std::string(row.param.what); });

// Runs `body` on a thread of its own in a mount namespace of its own, with
// an empty file system on each of `emptied`: the user's real directories
// there are never touched. Programs that the body starts run in it too.
// False when no such namespace can be made.
bool withEmptied(std::initializer_list<const char *> emptied, const std::function<void()> &body) {
    bool made = false;
    std::thread([&] {
        made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        // The login manager's directory would be taken before the others.
        struct stat info {};
        if (made && stat("/run/user", &info) == 0) made = mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") == 0;
        for (const char *where : emptied) made = made && mount("tmpfs", where, "tmpfs", 0, "mode=1777") == 0;
        if (made) body();
    }).join();
    return made;
}

constexpr const char *namespaceNeeded = "needs root for a /dev/shm of its own (a mount namespace)";
constexpr const char *noNamespace = "no mount namespace can be made here";

// Another user made the last resort's directory before any process of this
// user did. The process's environment is the test's: no runtime directory,
// and a home of its own.
class DirectorySquatted : public ::testing::TestWithParam<Squat> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << namespaceNeeded << " and a directory of another user";
        ASSERT_FALSE(scratch.path.empty());
        runtime.unset();
        home.set(scratch.path);
    }
    // Runs `body` with the squat in place, in a namespace of its own.
    void squatted(const std::function<void()> &body) {
        const bool ran = withEmptied({"/dev/shm"}, [&] {
            GetParam().make(lastResort, "/dev/shm");
            const Untouched untouched(lastResort, "/dev/shm");
            body();
            untouched.check();
        });
        if (!ran) GTEST_SKIP() << noNamespace;
    }
    EnvironmentVariable runtime{"XDG_RUNTIME_DIR"};
    EnvironmentVariable home{"HOME"};
    ScratchDirectory scratch;
};

TEST_P(DirectorySquatted, CommandsAreRefusedWhereTheHomeDoesNotQualify) {
    home.unset();
    const std::string name = uniqueMutexName();
    squatted([&] { expectRefused(name, "HOME is not set; " + lastResort + " " + GetParam().says); });
}

// The squat only matters where the home does not qualify: one that does is
// taken before the last resort.
TEST_P(DirectorySquatted, IsNeverLookedAtWhereTheHomeQualifies) {
    const TestMutexName name;
    squatted([&] {
        const Opening opening = openAndLock(name);
        EXPECT_TRUE(opening.shared);
        EXPECT_EQ(opening.first, Outcome::obtained);
        EXPECT_EQ(opening.said, "");
        expectPrivate(directoryInHome(scratch.path) + "/" + objectFile(name), false);
    });
}

// Each lock looks again: once the squatter's directory is gone, the
// process makes its own and commands run, kept apart as ever.
TEST_P(DirectorySquatted, CommandsRunOnceTheSquatIsGone) {
    home.unset();
    const std::string name = uniqueMutexName();
    const bool ran = withEmptied({"/dev/shm"}, [&] {
        GetParam().make(lastResort, "/dev/shm");
        testing::internal::CaptureStderr();
        platform::NamedMutex first(name);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(first.lock(100), Outcome::unavailable);
        std::filesystem::remove_all(lastResort);
        platform::NamedMutex second(name);
        EXPECT_TRUE(keepsOtherThreadsOut(first, second));
        EXPECT_TRUE(first.opened());
        expectPrivate(lastResort, true);
    });
    if (!ran) GTEST_SKIP() << noNamespace;
}

const Squat directorySquats[] = {
    {"DirectoryOfAnotherUser",
     [](const std::string &path, const std::string &) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
     },
     "is owned by another user", true},
    {"DirectoryOfAnotherUserOpenToEveryone",
     [](const std::string &path, const std::string &) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), 0777), 0);
         ASSERT_EQ(chown(path.c_str(), otherUser, otherUser), 0);
     },
     "is owned by another user", true},
    {"DirectoryOpenToEveryone",
     [](const std::string &path, const std::string &) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chmod(path.c_str(), 0777), 0);
     },
     "is open to other users (mode 0777)", true},
    {"LinkToADirectoryOfTheUser",
     [](const std::string &path, const std::string &near) {
         ASSERT_EQ(mkdir(target(near).c_str(), 0700), 0);
         ASSERT_EQ(symlink(target(near).c_str(), path.c_str()), 0);
     },
     "is a symbolic link", true},
    {"File",
     [](const std::string &path, const std::string &) {
         const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
     },
     "is not a directory", true},
};

INSTANTIATE_TEST_SUITE_P(Squat, DirectorySquatted, ::testing::ValuesIn(directorySquats),
                         [](const ::testing::TestParamInfo<Squat> &row) { return std::string(row.param.what); });

// The fault itself, across processes: with another user's directory in the
// last resort, no process of the user runs a command unguarded; with a home
// that qualifies, they keep each other out.
TEST(SquattedLastResort, NoProcessOfTheUserRunsUnguarded) {
    if (geteuid() != 0) GTEST_SKIP() << namespaceNeeded << " and a directory of another user";
    EnvironmentVariable runtime("XDG_RUNTIME_DIR"), home("HOME");
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    runtime.unset();
    const TestMutexName name;
    const bool ran = withEmptied({"/dev/shm"}, [&] {
        ASSERT_EQ(mkdir(lastResort.c_str(), 0777), 0);
        ASSERT_EQ(chmod(lastResort.c_str(), 0777), 0);
        ASSERT_EQ(chown(lastResort.c_str(), otherUser, otherUser), 0);
        home.unset();
        {
            testing::internal::CaptureStderr();
            platform::NamedMutex mutex(name);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(mutex.lock(100), Outcome::unavailable);
            Holder other(name, 0);
            EXPECT_FALSE(other.waitUntilHeld());
            EXPECT_EQ(other.exitCode(), 3);
        }
        home.set(scratch.path);
        platform::NamedMutex mutex(name);
        Holder other(name, -1);
        ASSERT_TRUE(other.waitUntilHeld());
        EXPECT_EQ(mutex.lock(100), Outcome::timedOut);
        other.killNow();
        EXPECT_EQ(mutex.lock(10000), Outcome::abandoned);
        mutex.unlock();
    });
    if (!ran) GTEST_SKIP() << noNamespace;
}

// What HOME holds, made inside a scratch directory (empty when it could not
// be made); whether the objects go into it.
struct HomeSetting {
    const char *what;
    std::string (*make)(const std::string &scratch);
    bool taken;
};

void PrintTo(const HomeSetting &setting, std::ostream *out) { *out << setting.what; }

class HomeDirectory : public ::testing::TestWithParam<HomeSetting> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << namespaceNeeded;
        ASSERT_FALSE(scratch.path.empty());
        runtime.unset();
    }
    EnvironmentVariable runtime{"XDG_RUNTIME_DIR"};
    EnvironmentVariable home{"HOME"};
    ScratchDirectory scratch;
};

// A home is taken only where no other user can change what is found there:
// passed over, it would be the last resort for every process alike.
TEST_P(HomeDirectory, IsTakenOnlyWhereNoOtherUserCanChangeIt) {
    const HomeSetting &setting = GetParam();
    const std::string value = setting.make(scratch.path);
    ASSERT_FALSE(value.empty());
    home.set(value);
    const TestMutexName name;
    const bool ran = withEmptied({"/dev/shm"}, [&] {
        const Opening opening = openAndLock(name);
        EXPECT_TRUE(opening.shared);
        EXPECT_EQ(opening.first, Outcome::obtained);
        EXPECT_EQ(opening.said, "");
        const std::string dir = setting.taken ? directoryInHome(value) : lastResort;
        expectPrivate(dir, true);
        expectPrivate(dir + "/" + objectFile(name), false);
        if (setting.taken)
            EXPECT_FALSE(exists(lastResort));
        else
            EXPECT_FALSE(exists(directoryInHome(value) + "/" + objectFile(name)));
        EXPECT_TRUE(holdsNothing(target(scratch.path))) << "something was made through the link";
    });
    if (!ran) GTEST_SKIP() << noNamespace;
}

const HomeSetting homeSettings[] = {
    {"Private", [](const std::string &s) { return made(s + "/home", 0700); }, true},
    {"ReadableByOthers", [](const std::string &s) { return made(s + "/home", 0755); }, true},
    {"WithItsCache",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700);
         return made(home + "/.cache", 0755).empty() ? std::string() : home;
     },
     true},
    {"WritableByOthers", [](const std::string &s) { return made(s + "/home", 0777); }, false},
    {"WritableByItsGroup", [](const std::string &s) { return made(s + "/home", 0770); }, false},
    // As HOME=/tmp: others could make its .cache first.
    {"StickyAndWritableByOthers", [](const std::string &s) { return made(s + "/home", 01777); }, false},
    {"OfAnotherUser",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700);
         return chown(home.c_str(), otherUser, otherUser) == 0 ? home : std::string();
     },
     false},
    {"InADirectoryOthersCanWrite", [](const std::string &s) { return made(made(s + "/open", 0777) + "/home", 0700); },
     false},
    {"InADirectoryOfAnotherUser",
     [](const std::string &s) {
         const std::string theirs = made(s + "/theirs", 0755);
         const std::string home = made(theirs + "/home", 0700);
         return chown(theirs.c_str(), otherUser, otherUser) == 0 ? home : std::string();
     },
     false},
    {"InAStickyDirectory", [](const std::string &s) { return made(made(s + "/sticky", 01777) + "/home", 0700); }, true},
    {"ThroughALink",
     [](const std::string &s) {
         const std::string real = made(s + "/real", 0700), link = s + "/link";
         return symlink(real.c_str(), link.c_str()) == 0 ? link : std::string();
     },
     true},
    {"Missing", [](const std::string &s) { return s + "/none"; }, false},
    {"Relative", [](const std::string &s) { return made(s + "/home", 0700).substr(1); }, false},
    {"CacheIsALink",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700);
         const bool linked =
             !made(target(s), 0700).empty() && symlink(target(s).c_str(), (home + "/.cache").c_str()) == 0;
         return linked ? home : std::string();
     },
     false},
    {"CacheOfAnotherUser",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700);
         return chown(made(home + "/.cache", 0700).c_str(), otherUser, otherUser) == 0 ? home : std::string();
     },
     false},
    {"CacheWritableByOthers",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700);
         return made(home + "/.cache", 0777).empty() ? std::string() : home;
     },
     false},
    {"OwnDirectoryOpenToOthers",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700);
         return made(made(home + "/.cache", 0700) + "/velkcanopen", 0755).empty() ? std::string() : home;
     },
     false},
    {"OwnDirectoryIsAFile",
     [](const std::string &s) {
         const std::string home = made(s + "/home", 0700), cache = made(home + "/.cache", 0700);
         const int fd = open((cache + "/velkcanopen").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         if (fd < 0) return std::string();
         close(fd);
         return home;
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Setting, HomeDirectory, ::testing::ValuesIn(homeSettings),
                         [](const ::testing::TestParamInfo<HomeSetting> &row) { return std::string(row.param.what); });

// A home that merely has no room now is not passed over: a process started
// once there is room would go there, away from this one.
TEST(UserDirectory, AFullHomeEndsTheSearch) {
    if (geteuid() != 0) GTEST_SKIP() << namespaceNeeded;
    EnvironmentVariable runtime("XDG_RUNTIME_DIR"), home("HOME");
    const ScratchDirectory scratch;
    const std::string full = made(scratch.path + "/home", 0700);
    ASSERT_FALSE(full.empty());
    runtime.unset();
    home.set(full);
    const std::string name = uniqueMutexName();
    const bool ran = withEmptied({"/dev/shm"}, [&] {
        // A file system with no inode left for .cache.
        ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "mode=0700,nr_inodes=1"), 0) << std::strerror(errno);
        expectRefused(name, full + "/.cache cannot be made: " + std::strerror(ENOSPC));
        EXPECT_FALSE(exists(lastResort));
    });
    if (!ran) GTEST_SKIP() << noNamespace;
}

TEST(UserDirectory, IsInTmpWhereThereIsNoDevShm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /dev/shm (a mount namespace)";
    EnvironmentVariable runtime("XDG_RUNTIME_DIR"), home("HOME");
    runtime.unset();
    home.unset();
    const bool ran = withEmptied({"/dev", "/tmp"}, [] {
        const std::string dir = "/tmp/velkcanopen-" + std::to_string(geteuid());
        platform::NamedMutex mutex(uniqueMutexName());
        EXPECT_TRUE(mutex.opened());
        expectPrivate(dir, true);
    });
    if (!ran) GTEST_SKIP() << noNamespace;
}

// A process that cron started is not told of the session's directory, and
// must still meet the processes of the session there; one open to others is
// passed over.
TEST(UserDirectory, WithoutTheVariableIsTheLoginManagersDirectoryOfTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a /run/user of its own (a mount namespace)";
    EnvironmentVariable runtime("XDG_RUNTIME_DIR"), home("HOME");
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    runtime.unset();
    home.set(scratch.path);
    const bool ran = withEmptied({"/dev/shm"}, [&] {
        const std::string session = "/run/user/" + std::to_string(geteuid());
        for (const mode_t mode : {mode_t{0700}, mode_t{0755}}) {
            SCOPED_TRACE(mode);
            ASSERT_EQ(made(session, mode), session);
            const std::string name = uniqueMutexName();
            {
                platform::NamedMutex mutex(name);
                EXPECT_TRUE(mutex.opened());
            }
            const std::string taken = mode == 0700 ? session : directoryInHome(scratch.path);
            expectPrivate(taken + "/" + objectFile(name), false);
            platform::NamedMutex::remove(name);
            ASSERT_EQ(std::filesystem::remove_all(session) > 0, true);
        }
    });
    if (!ran) GTEST_SKIP() << noNamespace;
}

// A name that would reach out of the directory or hide in it.
using RefusedName = InScratchRuntime<const char *>;

TEST_P(RefusedName, CommandsAreRefusedAndTheUserToldWhyOnce) {
    const std::string name = GetParam();
    expectRefused(name, "a name with '/' or a leading '.' cannot name a shared mutex");
    EXPECT_TRUE(holdsNothing(scratch.path));
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedName, ::testing::Values("a/b", "..", ".hidden"));

// A change to an object made as this build makes it, except that its mutex
// is not robust and was left locked by a process that has died: waited on,
// it would keep every command out for good.
struct Damage {
    const char *what;
    void (*apply)(platform::SharedObject *object, int fd);
    bool vouchedFor;  // the header still says the object is sound
};

void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.what; }

void leaveStuckObject(const std::string &path, const Damage &damage) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, sizeof(platform::SharedObject)), 0);
    void *map = mmap(nullptr, sizeof(platform::SharedObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *object = static_cast<platform::SharedObject *>(map);
    object->header = platform::madeHeader;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ASSERT_EQ(pthread_mutex_init(&object->mutex, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    const pid_t child = fork();
    if (child == 0) _exit(pthread_mutex_lock(&object->mutex) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    damage.apply(object, fd);
    munmap(map, sizeof(platform::SharedObject));
    close(fd);
}

using DamagedObject = InScratchRuntime<Damage>;

TEST_P(DamagedObject, IsMadeAgainRatherThanWaitedOn) {
    const std::string name = uniqueMutexName();
    ASSERT_NO_FATAL_FAILURE(leaveStuckObject(scratch.path + "/" + objectFile(name), GetParam()));
    platform::NamedMutex first(name);
    ASSERT_TRUE(first.opened());
    const Outcome outcome = first.lock(1000);
    if (GetParam().vouchedFor) {
        // The stuck mutex is real, and an object whose header is whole is
        // taken as it is.
        EXPECT_EQ(outcome, Outcome::timedOut);
        return;
    }
    ASSERT_EQ(outcome, Outcome::obtained);
    // What was made again is shared, and the next process takes it as it is
    // instead of making it once more under the holder's feet.
    platform::NamedMutex second(name);
    EXPECT_TRUE(second.opened());
    Outcome other{};
    std::thread([&] {
        other = second.lock(100);
        if (other != Outcome::timedOut) second.unlock();
    }).join();
    EXPECT_EQ(other, Outcome::timedOut);
    first.unlock();
}

const Damage damages[] = {
    {"None", [](platform::SharedObject *, int) {}, true},
    {"RobustAttributeMissing",
     [](platform::SharedObject *object, int) { object->header.attributes &= ~platform::robustAttribute; }, false},
    {"OtherLayout", [](platform::SharedObject *object, int) { object->header.layout += 1; }, false},
    {"FileLonger",
     [](platform::SharedObject *, int fd) { ASSERT_EQ(ftruncate(fd, sizeof(platform::SharedObject) + 8), 0); }, false},
    {"FileCutAfterTheHeader",
     [](platform::SharedObject *, int fd) { ASSERT_EQ(ftruncate(fd, sizeof(platform::SharedHeader)), 0); }, false},
    {"FileEmpty", [](platform::SharedObject *, int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }, false},
    {"Garbage", [](platform::SharedObject *object, int) { std::memset(object, 0xA5, sizeof *object); }, false},
};

INSTANTIATE_TEST_SUITE_P(Damage, DamagedObject, ::testing::ValuesIn(damages),
                         [](const ::testing::TestParamInfo<Damage> &row) { return std::string(row.param.what); });

// What XDG_RUNTIME_DIR holds, made inside a scratch directory; whether the
// object belongs there.
struct RuntimeSetting {
    const char *what;
    std::string (*make)(const std::string &scratch);
    bool taken;
    bool needsRoot;
};

void PrintTo(const RuntimeSetting &setting, std::ostream *out) { *out << setting.what; }

// HOME is a directory of the test's own, where the objects go without a
// runtime directory when the login manager made none.
class RuntimeDirectory : public ::testing::TestWithParam<RuntimeSetting> {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        ASSERT_FALSE(homeScratch.path.empty());
        home.set(homeScratch.path);
    }
    EnvironmentVariable runtime{"XDG_RUNTIME_DIR"};
    EnvironmentVariable home{"HOME"};
    ScratchDirectory scratch, homeScratch;
};

TEST_P(RuntimeDirectory, ObjectGoesOnlyIntoAPrivateOne) {
    const RuntimeSetting &setting = GetParam();
    if (setting.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    const std::string value = setting.make(scratch.path);
    ASSERT_FALSE(value.empty());
    runtime.set(value);
    const std::string name = uniqueMutexName();
    const std::string dir = setting.taken ? value : directoryWithoutRuntimeVariable(homeScratch.path);
    const std::string path = dir + "/" + objectFile(name);
    {
        testing::internal::CaptureStderr();
        platform::NamedMutex mutex(name);
        EXPECT_TRUE(mutex.opened());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        expectPrivate(dir, true);
        expectPrivate(path, false);
    }
    if (!setting.taken) {
        EXPECT_FALSE(std::filesystem::exists(value + "/" + objectFile(name)));
    }
    platform::NamedMutex::remove(name);
    EXPECT_FALSE(std::filesystem::exists(path)) << "remove() left it";
}

// Each gives the value to set, or an empty one when it could not be made.
const RuntimeSetting runtimeSettings[] = {
    {"PrivateDirectory", [](const std::string &scratch) { return scratch; }, true, false},
    {"DirectoryOpenToOthers",
     [](const std::string &scratch) { return chmod(scratch.c_str(), 0755) == 0 ? scratch : std::string(); }, false,
     false},
    {"RelativePath", [](const std::string &scratch) { return scratch.substr(1); }, false, false},
    {"LinkToAPrivateDirectory",
     [](const std::string &scratch) {
         const std::string real = scratch + "/real", link = scratch + "/link";
         return mkdir(real.c_str(), 0700) == 0 && symlink(real.c_str(), link.c_str()) == 0 ? link : std::string();
     },
     false, false},
    {"DirectoryOfAnotherUser",
     [](const std::string &scratch) {
         return chown(scratch.c_str(), otherUser, otherUser) == 0 ? scratch : std::string();
     },
     false, true},
};

INSTANTIATE_TEST_SUITE_P(Setting, RuntimeDirectory, ::testing::ValuesIn(runtimeSettings),
                         [](const ::testing::TestParamInfo<RuntimeSetting> &row) {
                             return std::string(row.param.what);
                         });

}  // namespace
}  // namespace velk::test
