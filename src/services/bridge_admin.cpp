// SPDX-License-Identifier: MIT
#include "services/bridge_admin.h"

namespace velk::services {
namespace {

// Reads the bridge's version, configuration and last error, and sends the commands that
// reconfigure or reset it. Each call is one exchange through core.command: one callable fills the
// request and returns its length, another checks the answer and copies out its fields. Readers
// test the length first, so a short answer leaves the caller's outputs unwritten.
std::size_t noData(std::uint8_t *) { return 0; }

// The error and the reset code travel in one answer; each export keeps one.
Result lastErrorByte(Core &core, std::size_t index, std::uint8_t *byte) {
    return core.command(CommandFrame::withMutex, MsgId::getLastBridgeError, noData, [&](const Response &answer) {
        // Both bytes must be present whichever one is wanted, so index 0 also fails on a one-byte
        // answer.
        if (answer.length < 2) return false;
        *byte = answer.data[index];
        return true;
    });
}

// The bridge restarts on these: the library closes its side once answered.
template <class Build>
Result commandThatEndsTheLink(Core &core, MsgId id, Build &&build) {
    const Result result = core.command(CommandFrame::withoutMutex, id, build, [](const Response &) { return true; });
    // Only a successful answer closes the link, and the caller gets the command's result, whatever
    // the disconnect does.
    if (result == Result::ok) core.disconnect();
    return result;
}

}  // namespace

Result getFirmwareVersion(Core &core, std::uint8_t *versionByte0, std::uint8_t *versionByte1) {
    return core.command(CommandFrame::withMutex, MsgId::getFirmwareVersion, noData, [&](const Response &answer) {
        if (answer.length < 2) return false;
        *versionByte0 = answer.data[0];
        *versionByte1 = answer.data[1];
        return true;
    });
}

Result getBridgeConfiguration(Core &core, std::uint8_t *configByte, std::int32_t *configValue) {
    return core.command(CommandFrame::withMutex, MsgId::getCanConfig, noData, [&](const Response &answer) {
        // The value follows the config byte, high byte first: 0x01 0xF4 gives 500. It is always
        // within 0..65535.
        if (answer.length < 3) return false;
        *configByte = answer.data[0];
        *configValue = answer.data[1] << 8 | answer.data[2];
        return true;
    });
}

Result setBridgeConfiguration(Core &core, std::uint8_t configByte, std::int32_t configValue) {
    return commandThatEndsTheLink(core, MsgId::setCanConfig, [&](std::uint8_t *data) {
        data[0] = configByte;
        // Same byte order as getBridgeConfiguration reads: 500 goes out as 0x01 0xF4.
        data[1] = static_cast<std::uint8_t>(configValue >> 8);  // bits 16..31 are not sent
        data[2] = static_cast<std::uint8_t>(configValue);
        return std::size_t{3};
    });
}

Result resetBridge(Core &core) { return commandThatEndsTheLink(core, MsgId::reset, noData); }

Result getLastBridgeError(Core &core, std::int32_t *error) {
    std::uint8_t code = 0;
    const Result result = lastErrorByte(core, 0, &code);
    // Written only on success, so a failed call leaves the caller's value alone; code 2 stays 2,
    // code 3 becomes 255.
    if (result == Result::ok) *error = code > 2 ? 255 : code;
    return result;
}

Result getBridgeResetCode(Core &core, std::int32_t *resetCode) {
    std::uint8_t code = 0;
    const Result result = lastErrorByte(core, 1, &code);
    if (result == Result::ok) *resetCode = code;
    return result;
}

}  // namespace velk::services
