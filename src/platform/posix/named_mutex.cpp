// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "platform/posix/shared_object.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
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

std::string writableText(mode_t mode) { return "can be written by other users (mode " + modeText(mode) + ")"; }

// Empty when no other user can add, rename or remove what a directory on the
// way holds: it belongs to root or to the effective user, and nobody else
// may write to it unless it is sticky (as /tmp is), where entries can only
// be renamed or removed by their owners, and each one below is checked for
// its owner in turn.
std::string wayFault(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return "cannot be examined: " + errorText(errno);
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    if (info.st_uid != 0 && info.st_uid != geteuid()) return "is owned by another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return writableText(info.st_mode);
    return {};
}

// Empty when the directory in `fd` is the effective user's and nobody else
// may write to it: nothing in it appears or changes but by the user's hand.
std::string ownFault(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return "cannot be examined: " + errorText(errno);
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    if (info.st_uid != geteuid()) return "is owned by another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return writableText(info.st_mode);
    return {};
}

// Memory that a network file system shares stays per machine, and what the
// server keeps of it may come back over it; such a mutex could let two
// holders in. FUSE is counted among them, as sshfs is one.
std::string remoteFault(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return "cannot be examined: " + errorText(errno);
    static constexpr unsigned long remote[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x73757245,  // Coda
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x00C36400,  // Ceph
        0x01021997,  // 9P
        0x65735546,  // FUSE
        0x0BD00BD0,  // Lustre
        0x47504653,  // GPFS
    };
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    for (const unsigned long kind : remote)
        if (type == kind) return "is on a network file system";
    return {};
}

// A directory found for this user's objects, opened; or the reason it
// cannot be had. `missing` says that it merely does not exist (yet);
// `passing` that the fault may come and go (a full disk, say), so that
// passing over the place could send one process elsewhere than the next.
struct Directory {
    Descriptor fd;
    std::string path;
    std::string fault;  // with the path at fault in front; empty when fd is valid
    bool missing = false;
    bool passing = false;
};

Directory failed(std::string fault, bool missing = false) {
    Directory dir;
    dir.fault = std::move(fault);
    dir.missing = missing;
    return dir;
}

// A failed system call: `what` and the error in words.
Directory failedWith(const std::string &what, int error) {
    Directory dir = failed(what + errorText(error), error == ENOENT);
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EINTR:
    case EAGAIN:
    case ESTALE: dir.passing = true; break;
    default: break;
    }
    return dir;
}

std::string pathIn(const std::string &parent, const std::string &leaf) {
    return (parent == "/" ? "" : parent) + "/" + leaf;
}

// `leaf` in `parent` could not be opened as a directory with `error`.
Directory failedOpening(const Directory &parent, const std::string &leaf, int error) {
    Directory dir = failedWith({}, error);
    dir.fault = pathIn(parent.path, leaf) + " " + whatStandsThere(parent.fd.get(), leaf, "a directory", error);
    return dir;
}

// Opens the absolute `path` after resolving its links, walking down from the
// root one directory at a time without following any, so that what was
// checked is what is opened. Every directory on the way must pass wayFault:
// then no other user can put something else in its place later.
Directory openWay(const std::string &path) {
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return failedWith(path + " cannot be resolved: ", errno);
    const std::string real = resolved;
    std::free(resolved);
    Directory dir;
    dir.fd = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked;
    for (std::size_t at = 0;;) {
        const std::string shown = walked.empty() ? "/" : walked;
        if (!dir.fd.valid()) return failedWith(shown + " cannot be opened: ", errno);
        if (const std::string fault = wayFault(dir.fd.get()); !fault.empty()) return failed(shown + " " + fault);
        while (at < real.size() && real[at] == '/') ++at;
        if (at == real.size()) break;
        const std::size_t end = std::min(real.find('/', at), real.size());
        const std::string part = real.substr(at, end - at);
        at = end;
        dir.path = shown;
        Descriptor next(openat(dir.fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return failedOpening(dir, part, errno);
        walked += "/" + part;
        dir.fd = std::move(next);
    }
    dir.path = walked.empty() ? "/" : walked;
    return dir;
}

// The directory `leaf` in `parent` (opened), made there first when `make`;
// `fault` says what disqualifies the opened directory.
Directory openLeaf(const Directory &parent, const std::string &leaf, bool make, std::string (*fault)(int)) {
    const std::string path = pathIn(parent.path, leaf);
    if (make && mkdirat(parent.fd.get(), leaf.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return failedWith(path + " cannot be made: ", errno);
    Descriptor fd(openat(parent.fd.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return failedOpening(parent, leaf, errno);
    std::string wrong = fault(fd.get());
    if (wrong.empty()) wrong = remoteFault(fd.get());
    if (!wrong.empty()) return failed(path + " " + wrong);
    Directory dir;
    dir.fd = std::move(fd);
    dir.path = path;
    return dir;
}

std::string privateDirectoryFault(int fd) { return privateFault(fd, true); }

// The private directory at the absolute `path`, which is not made. A link
// there is refused, links above it are followed.
Directory openPrivateDirectory(const std::string &path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string leaf = trimmed.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return failed(path + " is not a directory of its own");
    Directory parent = openWay(slash == 0 ? "/" : trimmed.substr(0, slash));
    if (!parent.fd.valid()) return parent;
    return openLeaf(parent, leaf, false, privateDirectoryFault);
}

// A directory of the user's own in the home directory, when that is one
// that only the user can write to. Nobody else can create anything in it,
// so what is found there does not change but by the user's hand.
Directory homeDirectory(bool make) {
    const char *home = std::getenv("HOME");
    if (!home) return failed("HOME is not set");
    if (home[0] != '/') return failed("HOME is not an absolute path");
    Directory dir = openWay(home);
    if (!dir.fd.valid()) {
        dir.missing = false;  // a missing home is not made
        return dir;
    }
    if (std::string fault = ownFault(dir.fd.get()); !fault.empty()) return failed(dir.path + " " + fault);
    dir = openLeaf(dir, ".cache", make, ownFault);
    if (!dir.fd.valid()) return dir;
    return openLeaf(dir, "velkcanopen", make, privateDirectoryFault);
}

// The directory that holds this user's objects, opened; or, when no place
// qualifies, why each was passed over. Places come in an order that another
// user cannot change: each one's owner and mode are the user's or root's to
// set, except the last, which is made in /dev/shm (or /tmp) where anyone
// can make it first. A directory made there by another user can thus never
// send one process elsewhere than another; it only leaves none. A fault
// that passes (a full disk) ends the search too. Without `make`, the
// search ends where the directory would be made.
Directory userDirectory(bool make) {
    std::string faults;
    enum class Kind { found, foundWhenThere, made };  // found when there: quiet when missing
    // Whether the search ends at `dir`; when that failed, its fault then
    // says why for every place passed over.
    const auto endsAt = [&faults, make](Directory &dir, Kind kind) {
        if (dir.fd.valid() || (dir.missing && kind == Kind::made && !make)) return true;
        if (!dir.missing || kind != Kind::foundWhenThere) faults += (faults.empty() ? "" : "; ") + dir.fault;
        dir.fault = faults;
        return dir.passing;
    };
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] != '\0') {
        Directory dir =
            runtime[0] == '/' ? openPrivateDirectory(runtime) : failed("XDG_RUNTIME_DIR is not an absolute path");
        if (endsAt(dir, Kind::found)) return dir;
    }
    // A process started outside the session (by cron, say) is not told of
    // the session's directory, yet must meet the session's processes: it
    // looks where the login manager makes that directory.
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    if (Directory dir = openPrivateDirectory("/run/user/" + uid); endsAt(dir, Kind::foundWhenThere)) return dir;
    if (Directory dir = homeDirectory(make); endsAt(dir, Kind::made)) return dir;
    struct stat info {};
    const std::string base = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
    Directory dir = openWay(base);
    if (dir.fd.valid()) dir = openLeaf(dir, "velkcanopen-" + uid, make, privateDirectoryFault);
    endsAt(dir, Kind::made);
    return dir;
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
    // mutex has been made again. Its storage is taken at once, so that a
    // full disk fails here and not as a fault on a locked page later.
    if (!made) {
        const int error = ftruncate(fd, 0) != 0 ? errno : posix_fallocate(fd, 0, sizeof(SharedObject));
        if (error != 0) {
            *fault = path + " cannot be given its size: " + errorText(error);
            return nullptr;
        }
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
    std::string name;
    // Set once the shared object is had, and kept to the end.
    std::atomic<SharedObject *> shared{nullptr};
    std::mutex opening;  // one thread at a time tries to have it

    SharedObject *sharedObject(std::string *fault) {
        if (SharedObject *had = shared.load(std::memory_order_acquire)) return had;
        const std::lock_guard<std::mutex> hold(opening);
        SharedObject *had = shared.load(std::memory_order_relaxed);
        if (!had) {
            had = openShared(name, fault);
            shared.store(had, std::memory_order_release);
        }
        return had;
    }
};

NamedMutex::NamedMutex(const std::string &name) : impl_(new Impl) {
    impl_->name = name;
    std::string fault;
    // Without the shared object, commands would no longer exclude the other
    // processes: they are refused instead, and the user has to hear why
    // once.
    if (!impl_->sharedObject(&fault))
        showFaultReport("VelkCANopen: \"" + name +
                        "\" cannot be shared with the user's other processes, so commands that take it are refused "
                        "until it can be: " +
                        fault);
}

NamedMutex::~NamedMutex() {
    if (SharedObject *shared = impl_->shared.load()) munmap(shared, sizeof(SharedObject));
    delete impl_;
}

NamedMutex::LockOutcome NamedMutex::lock(std::int32_t timeoutMs) {
    // What stood in the way may have been cleared since: each lock looks
    // again, at the cost of a few system calls while there is none.
    std::string fault;
    SharedObject *shared = impl_->sharedObject(&fault);
    if (!shared) return LockOutcome::unavailable;
    if (timeoutMs < 0) timeoutMs = 0;
    switch (lockBefore(&shared->mutex, deadlineAfter(timeoutMs))) {
    case 0: return LockOutcome::obtained;
    case EOWNERDEAD:
        // The holder died; its work is gone, but the mutex is ours.
        pthread_mutex_consistent(&shared->mutex);
        return LockOutcome::abandoned;
    case ETIMEDOUT: return LockOutcome::timedOut;
    default:
        // Any other failure counts as obtained, so a broken mutex can never
        // stop commands; unlock() then has nothing to give back.
        return LockOutcome::obtained;
    }
}

// A robust mutex refuses to be unlocked by a thread that does not hold it,
// so an unlock after a lock that was unavailable does no harm.
void NamedMutex::unlock() {
    if (SharedObject *shared = impl_->shared.load(std::memory_order_acquire)) pthread_mutex_unlock(&shared->mutex);
}

bool NamedMutex::opened() const { return impl_->shared.load(std::memory_order_acquire) != nullptr; }

void NamedMutex::remove(const std::string &name) {
    if (!usableName(name)) return;
    const Directory dir = userDirectory(false);
    if (dir.fd.valid()) unlinkat(dir.fd.get(), fileName(name).c_str(), 0);
}

}  // namespace velk::platform
