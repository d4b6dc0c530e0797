// SPDX-License-Identifier: MIT
// Emergency error codes: the first two bytes of an EMCY message.
#pragma once

#include <cstdint>
#include <string>

namespace velk::canopen {

// The meaning of `code`: the text of the code itself where it has one of its
// own, else of the narrowest class it falls in ("Temperature, device" for
// 0x4210), else "Unknown emergency code".
std::string emergencyCodeText(std::uint16_t code);

}  // namespace velk::canopen
