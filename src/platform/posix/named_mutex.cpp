#include "platform/platform.h"
#include "platform/posix/shared_object.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_CLANG_TSAN 1
#endif
#endif

namespace velk::platform {
namespace {

// Makes the mutex in a zeroed object, then the header that vouches for it.
bool initShared(SharedObject *shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&shared->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) shared->header = madeHeader;
    return ok;
}

// Whether the object in `fd` is one this build made, to be taken as it is.
bool madeAsThisBuildMakesIt(int fd, off_t size) {
    SharedHeader header{};
    return size == static_cast<off_t>(sizeof(SharedObject)) && pread(fd, &header, sizeof header, 0) == sizeof header &&
           header == madeHeader;
}

// A file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string errorText(int error) { return std::strerror(error); }

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What stands at `path` instead of what was wanted, for a report; `at` is a
// directory descriptor or AT_FDCWD. Called after an open that refused to
// follow a link or found the wrong kind of file.
std::string whatStandsThere(int at, const std::string &path, const char *wanted, int error) {
    struct stat info {};
    if (fstatat(at, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return "is a symbolic link";
        if (error == ENOTDIR || error == EISDIR) return std::string("is not ") + wanted;
    }
    return "cannot be opened: " + errorText(error);
}

// Empty when the opened file is of the kind wanted, owned by the effective
// user and closed to everyone else; otherwise what is wrong with it.
std::string privateFault(int fd, bool directory) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return "cannot be examined: " + errorText(errno);
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return directory ? "is not a directory" : "is not a regular file";
    if (info.st_uid != geteuid()) return "is owned by another user";
    if ((info.st_mode & 077) != 0) return "is open to other users (mode " + modeText(info.st_mode) + ")";
    return {};
}

// The directory that holds this user's objects, opened; or the reason it
// cannot be had.
struct Directory {
    Descriptor fd;
    std::string path;
    std::string fault;  // with `path` in front; empty when fd is valid
};

Directory openPrivateDirectory(const std::string &path) {
    Directory dir;
    dir.path = path;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        dir.fault = path + " " + whatStandsThere(AT_FDCWD, path, "a directory", errno);
        return dir;
    }
    const std::string fault = privateFault(fd.get(), true);
    if (!fault.empty()) {
        dir.fault = path + " " + fault;
        return dir;
    }
    dir.fd = std::move(fd);
    return dir;
}

// /dev/shm and /tmp let every user create files, and the object's name is
// easy to guess: an object another user made there first would have left
// this user's processes each with a mutex of its own. So objects live where
// only their user can create files: the session's runtime directory when it
// qualifies, else a directory of the user's own that is made on first use
// (when `create`) and checked on every use.
Directory userDirectory(bool create) {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        Directory dir = openPrivateDirectory(runtime);
        if (dir.fd.valid()) return dir;
    }
    // A process started outside the session (by cron, say) is not told of
    // the session's directory, yet must meet the session's processes: it
    // looks where the login manager makes that directory.
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    if (Directory dir = openPrivateDirectory("/run/user/" + uid); dir.fd.valid()) return dir;
    struct stat info {};
    const std::string base = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
    const std::string path = base + "/velkcanopen-" + uid;
    if (create && mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        Directory dir;
        dir.fault = path + " cannot be created: " + errorText(errno);
        return dir;
    }
    return openPrivateDirectory(path);
}

// Names come from the library and its tests; one that could reach out of
// the directory or hide in it is refused.
bool usableName(const std::string &name) { return name.find('/') == std::string::npos && !name.starts_with('.'); }

std::string fileName(const std::string &name) { return "velkcanopen." + name + ".mutex"; }

// Maps the object in `fd` (locked by the caller), made again unless this
// build made it.
SharedObject *mapShared(int fd, const std::string &path, std::string *fault) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        *fault = path + " cannot be examined: " + errorText(errno);
        return nullptr;
    }
    const bool made = madeAsThisBuildMakesIt(fd, info.st_size);
    // Emptied first: the old header must not vouch for the object until its
    // mutex has been made again.
    if (!made && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedObject)) != 0)) {
        *fault = path + " cannot be given its size: " + errorText(errno);
        return nullptr;
    }
    void *map = mmap(nullptr, sizeof(SharedObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        *fault = path + " cannot be mapped: " + errorText(errno);
        return nullptr;
    }
    SharedObject *shared = static_cast<SharedObject *>(map);
    if (!made && !initShared(shared)) {
        munmap(map, sizeof(SharedObject));
        *fault = path + ": its mutex cannot be made";
        return nullptr;
    }
    return shared;
}

// Maps the object of `name`, making it when it is missing. On failure the
// reason goes to `fault`.
SharedObject *openShared(const std::string &name, std::string *fault) {
    if (!usableName(name)) {
        *fault = "a name with '/' or a leading '.' cannot name a shared mutex";
        return nullptr;
    }
    const Directory dir = userDirectory(true);
    if (!dir.fd.valid()) {
        *fault = dir.fault;
        return nullptr;
    }
    const std::string file = fileName(name);
    const std::string path = dir.path + "/" + file;
    Descriptor fd(openat(dir.fd.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.valid()) {
        *fault = path + " " + whatStandsThere(dir.fd.get(), file, "a regular file", errno);
        return nullptr;
    }
    if (const std::string wrong = privateFault(fd.get(), false); !wrong.empty()) {
        *fault = path + " " + wrong;
        return nullptr;
    }
    // The file lock serialises creators, so exactly one initialises the
    // mutex and nobody maps a half-made one.
    if (flock(fd.get(), LOCK_EX) != 0) {
        *fault = path + " cannot be locked: " + errorText(errno);
        return nullptr;
    }
    SharedObject *shared = mapShared(fd.get(), path, fault);
    flock(fd.get(), LOCK_UN);
    return shared;
}

// Deadlines are kept on the monotonic clock: setting the system clock while
// a command waits must neither end the wait at once nor stretch it by the
// size of the step.
timespec deadlineAfter(std::int32_t timeoutMs) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    std::int64_t ns = at.tv_nsec + static_cast<std::int64_t>(timeoutMs % 1000) * 1000000;
    at.tv_sec += timeoutMs / 1000 + ns / 1000000000;
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

#if defined(__SANITIZE_THREAD__) || defined(VELK_CLANG_TSAN)
// ThreadSanitizer (gcc 12) does not intercept pthread_mutex_clocklock, so it
// would never see the mutex taken and would report every unlock as one of a
// free mutex. Such builds poll with trylock, which it does see, and sleep on
// the monotonic clock between tries.
int lockBefore(pthread_mutex_t *mutex, const timespec &deadline) {
    constexpr long pollNs = 1000000;
    for (;;) {
        const int r = pthread_mutex_trylock(mutex);
        if (r != EBUSY) return r;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t leftNs =
            (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
        if (leftNs <= 0) return ETIMEDOUT;
        const timespec nap{0, static_cast<long>(leftNs < pollNs ? leftNs : pollNs)};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);  // a signal only shortens one nap
    }
}
#else
int lockBefore(pthread_mutex_t *mutex, const timespec &deadline) {
    int r;
    do {
        r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    } while (r == EINTR);
    return r;
}
#endif

}  // namespace

struct NamedMutex::Impl {
    SharedObject *shared = nullptr;
    pthread_mutex_t local = PTHREAD_MUTEX_INITIALIZER;  // when the shared object cannot be had

    pthread_mutex_t *mutex() { return shared ? &shared->mutex : &local; }
};

NamedMutex::NamedMutex(const std::string &name) : impl_(new Impl) {
    std::string fault;
    impl_->shared = openShared(name, &fault);
    // Commands still run, but no longer exclude other processes: the user
    // has to hear of it once.
    if (!impl_->shared) showFaultReport("VelkCANopen: \"" + name + "\" is not shared with other processes: " + fault);
}

NamedMutex::~NamedMutex() {
    if (impl_->shared) munmap(impl_->shared, sizeof(SharedObject));
    delete impl_;
}

NamedMutex::LockOutcome NamedMutex::lock(std::int32_t timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    switch (lockBefore(impl_->mutex(), deadlineAfter(timeoutMs))) {
    case 0: return LockOutcome::obtained;
    case EOWNERDEAD:
        // The holder died; its work is gone, but the mutex is ours.
        pthread_mutex_consistent(impl_->mutex());
        return LockOutcome::abandoned;
    case ETIMEDOUT: return LockOutcome::timedOut;
    default:
        // Any other failure counts as obtained, so a broken mutex can never
        // stop commands; unlock() then has nothing to give back.
        return LockOutcome::obtained;
    }
}

void NamedMutex::unlock() { pthread_mutex_unlock(impl_->mutex()); }

bool NamedMutex::opened() const { return impl_->shared != nullptr; }

void NamedMutex::remove(const std::string &name) {
    if (!usableName(name)) return;
    const Directory dir = userDirectory(false);
    if (dir.fd.valid()) unlinkat(dir.fd.get(), fileName(name).c_str(), 0);
}

}  // namespace velk::platform
