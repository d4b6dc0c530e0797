// SPDX-License-Identifier: MIT
// One frame on the simulated CAN bus, as every node and the bridge see it.
#pragma once

#include <array>
#include <cstdint>

namespace velk::sim {

struct CanFrame {
    std::uint16_t cobId = 0;  // 11 bits: the bridge carries no other
    bool remote = false;
    std::uint8_t length = 0;  // 0..8; of a remote frame, the length it asks for
    std::array<std::uint8_t, 8> data{};
};

// The COB-IDs of CiA 301's predefined connection set.
inline constexpr std::uint16_t nmtCobId = 0x000;
inline constexpr std::uint16_t emcyCobIdBase = 0x080;  // + node; 0x080 itself is SYNC
inline constexpr std::uint16_t sdoResponseBase = 0x580;
inline constexpr std::uint16_t sdoRequestBase = 0x600;
inline constexpr std::uint16_t heartbeatBase = 0x700;

}  // namespace velk::sim
