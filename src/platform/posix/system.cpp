#include "platform/platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace velk::platform {

bool osVersion(OsVersion *version) {
    utsname name{};
    if (uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    std::sscanf(name.release, "%u.%u", &major, &minor);
    *version = {OsFamily::posix, major, minor};
    return true;
}

namespace {

bool isEthernet(const std::string &interface) {
    const std::string base = "/sys/class/net/" + interface;
    // A wireless interface calls itself Ethernet too.
    struct stat info {};
    if (stat((base + "/wireless").c_str(), &info) == 0) return false;
    std::ifstream typeFile(base + "/type");
    int arpType = 0;
    typeFile >> arpType;
    return arpType == 1;  // ARPHRD_ETHER
}

}  // namespace

bool networkAdapters(std::vector<NetworkAdapter> *adapters) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    adapters->clear();
    std::vector<std::string> names;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const std::string name = entry->ifa_name;
        // An interface's first IPv4 address stands for it.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr, text, sizeof text);
        adapters->push_back({isEthernet(name), text});
    }
    freeifaddrs(list);
    return true;
}

}  // namespace velk::platform
