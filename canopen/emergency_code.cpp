// SPDX-License-Identifier: MIT
#include "canopen/emergency_code.h"

namespace velk::canopen {
namespace {

// A row matches when the code's bits under `mask` equal `code`, so `code` must have no bit set
// outside `mask`, or the row could never match.
struct EmergencyClass {
    std::uint16_t code;
    // 0xFFFF matches one code, 0xFF00 a block of 256, 0xF000 a block of 4096.
    std::uint16_t mask;  // the bits that must equal `code`
    // Must not be null, since emergencyCodeText builds a std::string from it.
    const char *text;
};

// Narrowest first: the first row that matches names the code.
constexpr EmergencyClass emergencyClasses[] = {
    // The whole of 00xxh: devices put a detail of their own in the low byte.
    {0x0000, 0xFF00, "Error reset or no error"},
    {0x1000, 0xFFFF, "Generic error"},
    {0x8110, 0xFFFF, "CAN overrun (objects lost)"},
    {0x8120, 0xFFFF, "CAN in error passive mode"},
    {0x8130, 0xFFFF, "Life guard error or heartbeat error"},
    {0x8140, 0xFFFF, "Recovered from bus off"},
    {0x8150, 0xFFFF, "CAN-ID collision"},
    {0x8210, 0xFFFF, "PDO not processed due to length error"},
    {0x8220, 0xFFFF, "PDO length exceeded"},
    {0x8230, 0xFFFF, "DAM MPDO not processed, destination object not available"},
    {0x8240, 0xFFFF, "Unexpected SYNC data length"},
    {0x8250, 0xFFFF, "RPDO timeout"},
    {0x2100, 0xFF00, "Current, device input side"},
    {0x2200, 0xFF00, "Current inside the device"},
    {0x2300, 0xFF00, "Current, device output side"},
    {0x3100, 0xFF00, "Mains voltage"},
    {0x3200, 0xFF00, "Voltage inside the device"},
    {0x3300, 0xFF00, "Output voltage"},
    {0x4100, 0xFF00, "Ambient temperature"},
    {0x4200, 0xFF00, "Device temperature"},
    {0x6100, 0xFF00, "Internal software"},
    {0x6200, 0xFF00, "User software"},
    {0x6300, 0xFF00, "Data set"},
    {0x8100, 0xFF00, "Communication"},
    {0x8200, 0xFF00, "Protocol error"},
    {0xFF00, 0xFF00, "Device specific"},
    {0xF000, 0xFF00, "Additional functions"},
    {0x1000, 0xF000, "Generic error"},
    {0x2000, 0xF000, "Current"},
    {0x3000, 0xF000, "Voltage"},
    {0x4000, 0xF000, "Temperature"},
    {0x5000, 0xF000, "Device hardware"},
    {0x6000, 0xF000, "Device software"},
    {0x7000, 0xF000, "Additional modules"},
    {0x8000, 0xF000, "Monitoring"},
    {0x9000, 0xF000, "External error"},
};

}  // namespace

// Takes the first match in table order. 0x8131 misses the 0x8130 row, but masked with 0xFF00 it is
// 0x8100: "Communication". 0x8300 matches only under 0xF000, as 0x8000: "Monitoring".
std::string emergencyCodeText(std::uint16_t code) {
    for (const auto &c : emergencyClasses)
        if ((code & c.mask) == c.code) return c.text;
    // Reached by 0xA000, and also by 0xF100: the rows for 0xF000 and 0xFF00 compare the whole high
    // byte, and no 0xF000-mask row stands behind them.
    return "Unknown emergency code";
}

}  // namespace velk::canopen
