// SPDX-License-Identifier: MIT
// The object behind a named mutex as every process of the user maps it;
// tests craft damaged ones from it.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace velk::platform {

// Says how the object was made. A process takes an object as it is only
// when the file has exactly the size of one and the header equals the one
// it would write itself. Anything else (a creator that died half-way, a
// build with another layout, a mutex that was not made process-shared and
// robust, whose dead holder would keep every command waiting) is made again.
struct SharedHeader {
    std::uint32_t magic;
    std::uint32_t layout;      // format, size of the object, size of its mutex
    std::uint32_t attributes;  // written only once the mutex was made with them
    std::uint32_t reserved;    // 0; leaves no padding out of the comparison
    bool operator==(const SharedHeader &) const = default;
};

struct SharedObject {
    SharedHeader header;
    pthread_mutex_t mutex;
};

inline constexpr std::uint32_t sharedMagic = 0x564B4D31;  // "VKM1"
inline constexpr std::uint32_t sharedFormat = 2;
inline constexpr std::uint32_t processSharedAttribute = 1;
inline constexpr std::uint32_t robustAttribute = 2;

static_assert(sizeof(SharedObject) < 0x10000 && sizeof(pthread_mutex_t) < 0x100);
inline constexpr SharedHeader madeHeader{
    sharedMagic,
    sharedFormat << 24 | static_cast<std::uint32_t>(sizeof(SharedObject)) << 8 |
        static_cast<std::uint32_t>(sizeof(pthread_mutex_t)),
    processSharedAttribute | robustAttribute,
    0,
};

}  // namespace velk::platform
