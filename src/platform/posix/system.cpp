// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <sys/utsname.h>

#include <cstdio>

namespace velk::platform {

bool osVersion(OsVersion *version) {
    utsname name{};
    if (uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    std::sscanf(name.release, "%u.%u", &major, &minor);
    *version = {OsFamily::posix, major, minor};
    return true;
}

// Discovery never walks a POSIX system's adapters, so none are read.
bool networkAdapters(std::vector<NetworkAdapter> *) { return false; }

}  // namespace velk::platform
