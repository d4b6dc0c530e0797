// SPDX-License-Identifier: MIT
#include <windows.h>

#include "platform/platform.h"

namespace velk::platform {

struct NamedMutex::Impl {
    HANDLE handle = nullptr;
};

NamedMutex::NamedMutex(const std::string &name) : impl_(new Impl) {
    // Not owned; opens the one another process created under the same name.
    impl_->handle = CreateMutexA(nullptr, FALSE, name.c_str());
}

NamedMutex::~NamedMutex() {
    if (impl_->handle) CloseHandle(impl_->handle);
    delete impl_;
}

NamedMutex::LockOutcome NamedMutex::lock(std::int32_t timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    switch (WaitForSingleObject(impl_->handle, static_cast<DWORD>(timeoutMs))) {
    case WAIT_TIMEOUT: return LockOutcome::timedOut;
    case WAIT_ABANDONED: return LockOutcome::abandoned;
    default: return LockOutcome::obtained;  // a failed wait counts as obtained too
    }
}

void NamedMutex::unlock() {
    if (impl_->handle) ReleaseMutex(impl_->handle);
}

bool NamedMutex::opened() const { return impl_->handle != nullptr; }

void NamedMutex::remove(const std::string &) {}

}  // namespace velk::platform
