// SPDX-License-Identifier: MIT
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <array>

#include "platform/platform.h"

namespace velk::platform {

bool osVersion(OsVersion *version) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&info)) return false;
#pragma GCC diagnostic pop
    // Windows 9x numbers its releases apart from the NT family; none of them
    // is a version the library knows.
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
    *version = {OsFamily::windows, info.dwMajorVersion, info.dwMinorVersion};
    return true;
}

bool networkAdapters(std::vector<NetworkAdapter> *adapters) {
    // One fixed buffer: a list that does not fit counts as unreadable.
    alignas(IP_ADAPTER_INFO) std::array<unsigned char, 10368> buffer{};
    ULONG size = static_cast<ULONG>(buffer.size());
    auto *first = reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data());
    if (GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return false;
    adapters->clear();
    for (const IP_ADAPTER_INFO *a = first; a != nullptr; a = a->Next)
        adapters->push_back({a->Type == MIB_IF_TYPE_ETHERNET, a->IpAddressList.IpAddress.String});
    return true;
}

}  // namespace velk::platform
