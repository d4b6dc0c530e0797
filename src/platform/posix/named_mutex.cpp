#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_CLANG_TSAN 1
#endif
#endif

namespace velk::platform {
namespace {

// Layout of the shared object. The magic tells a fully initialised object
// from one whose creator died half-way.
struct Shared {
    std::uint32_t magic;
    pthread_mutex_t mutex;
};
constexpr std::uint32_t sharedMagic = 0x564B4D31;  // "VKM1"

bool initShared(Shared *shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&shared->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) shared->magic = sharedMagic;
    return ok;
}

// One name per user: a shared object another user made would not be ours
// to trust, and theirs must not be able to block our commands.
std::string objectName(const std::string &name) {
    return "/velkcanopen." + name + "." + std::to_string(static_cast<unsigned long>(geteuid()));
}

Shared *openShared(const std::string &name) {
    int fd = shm_open(objectName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    Shared *shared = nullptr;
    struct stat info {};
    // The file lock serialises creators, so exactly one initialises the
    // mutex and nobody maps a half-made one.
    if (flock(fd, LOCK_EX) == 0) {
        if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
            bool fresh = info.st_size < static_cast<off_t>(sizeof(Shared));
            if (!fresh || ftruncate(fd, sizeof(Shared)) == 0) {
                void *map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (map != MAP_FAILED) {
                    shared = static_cast<Shared *>(map);
                    if (shared->magic != sharedMagic && !initShared(shared)) {
                        munmap(map, sizeof(Shared));
                        shared = nullptr;
                    }
                }
            }
        }
        flock(fd, LOCK_UN);
    }
    ::close(fd);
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
        const std::int64_t leftNs = (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                                    (deadline.tv_nsec - now.tv_nsec);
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
    Shared *shared = nullptr;
    pthread_mutex_t local = PTHREAD_MUTEX_INITIALIZER;  // when the shared object cannot be had

    pthread_mutex_t *mutex() { return shared ? &shared->mutex : &local; }
};

NamedMutex::NamedMutex(const std::string &name) : impl_(new Impl) { impl_->shared = openShared(name); }

NamedMutex::~NamedMutex() {
    if (impl_->shared) munmap(impl_->shared, sizeof(Shared));
    delete impl_;
}

NamedMutex::LockOutcome NamedMutex::lock(std::int32_t timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    switch (lockBefore(impl_->mutex(), deadlineAfter(timeoutMs))) {
    case 0:
        return LockOutcome::obtained;
    case EOWNERDEAD:
        // The holder died; its work is gone, but the mutex is ours.
        pthread_mutex_consistent(impl_->mutex());
        return LockOutcome::abandoned;
    case ETIMEDOUT:
        return LockOutcome::timedOut;
    default:
        // Any other failure counts as obtained, so a broken mutex can never
        // stop commands; unlock() then has nothing to give back.
        return LockOutcome::obtained;
    }
}

void NamedMutex::unlock() { pthread_mutex_unlock(impl_->mutex()); }

bool NamedMutex::opened() const { return impl_->shared != nullptr; }

}  // namespace velk::platform
