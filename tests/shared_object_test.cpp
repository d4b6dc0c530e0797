// Where the named mutex keeps its shared object on POSIX, and what it does
// when someone got there first: the process goes on with a mutex of its
// own and says so once.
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
#include "support/mutex_names.h"

namespace velk::test {
namespace {

using Outcome = platform::NamedMutex::LockOutcome;

constexpr uid_t otherUser = 65534;  // nobody

const std::string userDirectory = "/dev/shm/velkcanopen-" + std::to_string(geteuid());

std::string objectFile(const std::string &name) { return "velkcanopen." + name + ".mutex"; }

std::string notShared(const std::string &name, const std::string &why) {
    return "VelkCANopen: \"" + name + "\" is not shared with other processes: " + why + "\n";
}

// XDG_RUNTIME_DIR as the test sets it; what it was comes back at the end.
class RuntimeVariable {
public:
    RuntimeVariable() {
        const char *value = std::getenv("XDG_RUNTIME_DIR");
        had_ = value != nullptr;
        if (had_) saved_ = value;
    }
    ~RuntimeVariable() {
        if (had_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeVariable(const RuntimeVariable &) = delete;
    RuntimeVariable &operator=(const RuntimeVariable &) = delete;
    void set(const std::string &value) { setenv("XDG_RUNTIME_DIR", value.c_str(), 1); }
    void unset() { unsetenv("XDG_RUNTIME_DIR"); }

private:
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

bool keepsOtherThreadsOut(platform::NamedMutex &mutex) {
    if (mutex.lock(1000) == Outcome::timedOut) return false;
    Outcome other{};
    std::thread([&] {
        other = mutex.lock(100);
        if (other != Outcome::timedOut) mutex.unlock();
    }).join();
    mutex.unlock();
    return other == Outcome::timedOut;
}

struct Opening {
    bool shared = false;
    bool excludes = false;
    std::string said;  // on standard error, from making the mutex to its end
};

// Makes a mutex of `name` and takes it twice while another thread tries.
Opening openAndUse(const std::string &name) {
    Opening opening;
    testing::internal::CaptureStderr();
    {
        platform::NamedMutex mutex(name);
        opening.shared = mutex.opened();
        opening.excludes = keepsOtherThreadsOut(mutex) && keepsOtherThreadsOut(mutex);
    }
    opening.said = testing::internal::GetCapturedStderr();
    return opening;
}

// Nothing there, or an empty directory.
bool holdsNothing(const std::string &path) {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::symlink_status(path, error)) ||
           std::filesystem::is_empty(path, error);
}

void expectPrivate(const std::string &path, bool directory) {
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 0777, directory ? 0700u : 0600u) << path;
    EXPECT_EQ(info.st_uid, geteuid()) << path;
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

void expectUntouchedFallback(const Squat &squat, const std::string &name, const std::string &path,
                             const std::string &near) {
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0) << path;
    const Opening opening = openAndUse(name);
    EXPECT_FALSE(opening.shared);
    EXPECT_TRUE(opening.excludes) << "the mutex no longer keeps the process's own threads apart";
    EXPECT_EQ(opening.said, notShared(name, path + " " + squat.says));
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << path;
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(holdsNothing(target(near))) << "something was made through the link";
}

// Cases run with a runtime directory of their own.
template <typename Case>
class InScratchRuntime : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        runtime.set(scratch.path);
    }
    RuntimeVariable runtime;
    ScratchDirectory scratch;
};

using ObjectSquatted = InScratchRuntime<Squat>;

TEST_P(ObjectSquatted, ProcessKeepsAMutexOfItsOwnAndSaysWhyOnce) {
    const Squat &squat = GetParam();
    if (squat.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user";
    const std::string name = uniqueMutexName();
    const std::string path = scratch.path + "/" + objectFile(name);
    squat.make(path, scratch.path);
    expectUntouchedFallback(squat, name, path, scratch.path);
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
// there are never touched. False when no such namespace can be made.
bool withEmptied(std::initializer_list<const char *> emptied, const std::function<void()> &body) {
    bool made = false;
    std::thread([&] {
        made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        // The login manager's directory would be taken before the fallback.
        struct stat info {};
        if (made && stat("/run/user", &info) == 0) made = mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") == 0;
        for (const char *where : emptied) made = made && mount("tmpfs", where, "tmpfs", 0, "mode=1777") == 0;
        if (made) body();
    }).join();
    return made;
}

class DirectorySquatted : public ::testing::TestWithParam<Squat> {
protected:
    RuntimeVariable runtime;
};

TEST_P(DirectorySquatted, ProcessKeepsAMutexOfItsOwnAndSaysWhyOnce) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a /dev/shm of its own (a mount namespace) and a directory of another user";
    runtime.unset();
    const std::string name = uniqueMutexName();
    const bool ran = withEmptied({"/dev/shm"}, [&] {
        GetParam().make(userDirectory, "/dev/shm");
        expectUntouchedFallback(GetParam(), name, userDirectory, "/dev/shm");
    });
    if (!ran) GTEST_SKIP() << "no mount namespace can be made here";
}

const Squat directorySquats[] = {
    {"DirectoryOfAnotherUser",
     [](const std::string &path, const std::string &) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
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

TEST(UserDirectory, IsInTmpWhereThereIsNoDevShm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /dev/shm (a mount namespace)";
    RuntimeVariable runtime;
    runtime.unset();
    const bool ran = withEmptied({"/dev", "/tmp"}, [] {
        const std::string dir = "/tmp/velkcanopen-" + std::to_string(geteuid());
        platform::NamedMutex mutex(uniqueMutexName());
        EXPECT_TRUE(mutex.opened());
        expectPrivate(dir, true);
    });
    if (!ran) GTEST_SKIP() << "no mount namespace can be made here";
}

// A process that cron started is not told of the session's directory, and
// must still meet the processes of the session there; one open to others is
// passed over.
TEST(UserDirectory, WithoutTheVariableIsTheLoginManagersDirectoryOfTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a /run/user of its own (a mount namespace)";
    RuntimeVariable runtime;
    runtime.unset();
    const bool ran = withEmptied({"/dev/shm"}, [] {
        const std::string session = "/run/user/" + std::to_string(geteuid());
        for (const mode_t mode : {mode_t{0700}, mode_t{0755}}) {
            SCOPED_TRACE(mode);
            ASSERT_EQ(mkdir(session.c_str(), mode), 0);
            ASSERT_EQ(chmod(session.c_str(), mode), 0);  // past the umask
            const std::string name = uniqueMutexName();
            {
                platform::NamedMutex mutex(name);
                EXPECT_TRUE(mutex.opened());
            }
            const std::string taken = mode == 0700 ? session : userDirectory;
            expectPrivate(taken + "/" + objectFile(name), false);
            platform::NamedMutex::remove(name);
            ASSERT_EQ(std::filesystem::remove_all(session) > 0, true);
        }
    });
    if (!ran) GTEST_SKIP() << "no mount namespace can be made here";
}

// A name that would reach out of the directory or hide in it.
using RefusedName = InScratchRuntime<const char *>;

TEST_P(RefusedName, ProcessKeepsAMutexOfItsOwnAndSaysWhyOnce) {
    const std::string name = GetParam();
    const Opening opening = openAndUse(name);
    EXPECT_FALSE(opening.shared);
    EXPECT_TRUE(opening.excludes);
    EXPECT_EQ(opening.said, notShared(name, "a name with '/' or a leading '.' cannot name a shared mutex"));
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

class RuntimeDirectory : public ::testing::TestWithParam<RuntimeSetting> {
protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }
    RuntimeVariable runtime;
    ScratchDirectory scratch;
};

TEST_P(RuntimeDirectory, ObjectGoesOnlyIntoAPrivateOne) {
    const RuntimeSetting &setting = GetParam();
    if (setting.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    const std::string value = setting.make(scratch.path);
    ASSERT_FALSE(value.empty());
    runtime.set(value);
    const std::string name = uniqueMutexName();
    const std::string dir = setting.taken ? value : directoryWithoutRuntimeVariable();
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
