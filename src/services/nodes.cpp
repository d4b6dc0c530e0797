#include "services/nodes.h"

#include <chrono>
#include <thread>

namespace velk::services {
namespace {

constexpr std::uint8_t startCommand = 1;
constexpr auto pauseAfterStart = std::chrono::milliseconds(100);

std::size_t nodeOnly(std::uint8_t *data, std::uint8_t node) {
    data[0] = node;
    return 1;
}

}  // namespace

std::uint8_t presenceCode(std::uint8_t presenceByte) {
    switch (presenceByte) {
    case 0x01: return 1;  // answers
    case 0xFF: return 2;  // was there, has gone silent
    default: return 0;
    }
}

std::uint8_t nodeStateCode(std::uint8_t stateByte) {
    switch (stateByte) {
    case 0x04: return 1;  // stopped
    case 0x05: return 2;  // operational
    case 0x7F: return 3;  // pre-operational
    case 0x00: return 4;  // boot-up
    default: return 0;
    }
}

std::optional<std::uint8_t> nmtCommandSpecifier(std::uint8_t commandCode) {
    switch (commandCode) {
    case 1: return 0x01;  // start remote node
    case 2: return 0x02;  // stop remote node
    case 3: return 0x80;  // enter pre-operational
    case 4: return 0x81;  // reset node
    case 5: return 0x82;  // reset communication
    default: return std::nullopt;
    }
}

Result enumerateNodes(Core &core, std::uint8_t *nodes) {
    return core.command(
        Frame::withMutex, MsgId::enumNodes, [](std::uint8_t *) { return std::size_t{0}; },
        [&](const Response &answer) {
            if (answer.length < static_cast<std::int32_t>(nodeTableSize)) return false;
            nodes[0] = 0;
            for (std::size_t n = 1; n < nodeTableSize; ++n) nodes[n] = presenceCode(answer.data[n]);
            return true;
        });
}

Result findNode(Core &core, std::uint8_t node, std::uint8_t *presence) {
    return core.command(
        Frame::withMutex, MsgId::checkNodeExists, [&](std::uint8_t *data) { return nodeOnly(data, node); },
        [&](const Response &answer) {
            if (answer.length < 1) return false;
            *presence = presenceCode(answer.data[0]);
            return true;
        });
}

Result setNodeState(Core &core, std::uint8_t node, std::int32_t command) {
    if (!core.connected()) return Result::notConnected;
    const auto code = static_cast<std::uint8_t>(command);
    const auto specifier = nmtCommandSpecifier(code);
    if (!specifier) return Result::failed;
    const Result result = core.command(
        Frame::withMutex, MsgId::nmtCommand,
        [&](std::uint8_t *data) {
            data[0] = node;
            data[1] = *specifier;
            return std::size_t{2};
        },
        [](const Response &) { return true; });
    if (result == Result::ok && code == startCommand) std::this_thread::sleep_for(pauseAfterStart);
    return result;
}

Result getNodeState(Core &core, std::uint8_t node, std::uint8_t *state) {
    return core.command(
        Frame::withMutex, MsgId::lastNodeState, [&](std::uint8_t *data) { return nodeOnly(data, node); },
        [&](const Response &answer) {
            if (answer.length < 1) return false;
            *state = nodeStateCode(answer.data[0]);
            return true;
        });
}

}  // namespace velk::services
