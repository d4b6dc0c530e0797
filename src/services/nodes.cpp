// SPDX-License-Identifier: MIT
#include "services/nodes.h"

#include <chrono>
#include <thread>

namespace velk::services {
namespace {

// Queries and controls the nodes behind the bridge, translating between its raw bytes and the
// host's VELK codes. The three translation functions are plain switches with a fallback for
// unlisted values; the calls below run them on bytes from an answer or, for setNodeState, on the
// host's command before it is sent. Outputs are written only after the answer's length has been
// checked.
constexpr auto pauseAfterStart = std::chrono::milliseconds(100);

// Request payload shared by findNode and getNodeState; the return value is the number of bytes
// filled in.
std::size_t nodeOnly(std::uint8_t *data, std::uint8_t node) {
    data[0] = node;
    return 1;
}

}  // namespace

std::uint8_t presenceCode(std::uint8_t presenceByte) {
    switch (presenceByte) {
    case 0x01: return VELK_NODE_PRESENT;
    case 0xFF: return VELK_NODE_SILENT;  // was there, has gone silent
    // Any unlisted byte counts as absent, so 0x02 reads the same as 0x00.
    default: return VELK_NODE_ABSENT;
    }
}

std::uint8_t nodeStateCode(std::uint8_t stateByte) {
    switch (stateByte) {
    case 0x04: return VELK_STATE_STOPPED;
    case 0x05: return VELK_STATE_OPERATIONAL;
    case 0x7F: return VELK_STATE_PRE_OPERATIONAL;
    // Zero is a real state here, not a missing one; only unlisted bytes become unknown.
    case 0x00: return VELK_STATE_BOOT_UP;
    default: return VELK_STATE_UNKNOWN;
    }
}

// An empty result lets setNodeState refuse a code before it builds a request.
std::optional<std::uint8_t> nmtCommandSpecifier(std::uint8_t commandCode) {
    switch (commandCode) {
    case VELK_NMT_START: return nmt::startRemoteNode;
    case VELK_NMT_STOP: return nmt::stopRemoteNode;
    case VELK_NMT_PRE_OPERATIONAL: return nmt::enterPreOperational;
    case VELK_NMT_RESET_NODE: return nmt::resetNode;
    case VELK_NMT_RESET_COMMUNICATION: return nmt::resetCommunication;
    default: return std::nullopt;
    }
}

Result enumerateNodes(Core &core, std::uint8_t *nodes) {
    return core.command(
        CommandFrame::withMutex, MsgId::enumNodes, [](std::uint8_t *) { return std::size_t{0}; },
        [&](const Response &answer) {
            // The whole table must have arrived before the first write, so a short answer leaves
            // the host's array untouched.
            if (answer.length < static_cast<std::int32_t>(nodeTableSize)) return false;
            // Entry 0 stands for no node: it is set to 0 and the answer's first byte is ignored.
            nodes[0] = 0;
            for (std::size_t n = 1; n < nodeTableSize; ++n) nodes[n] = presenceCode(answer.data[n]);
            return true;
        });
}

Result findNode(Core &core, std::uint8_t node, std::uint8_t *presence) {
    return core.command(
        CommandFrame::withMutex, MsgId::checkNodeExists, [&](std::uint8_t *data) { return nodeOnly(data, node); },
        [&](const Response &answer) {
            if (answer.length < 1) return false;
            *presence = presenceCode(answer.data[0]);
            return true;
        });
}

Result setNodeState(Core &core, std::uint8_t node, std::int32_t command) {
    // Tested ahead of the command code, so a bad code on a closed link reports notConnected rather
    // than failed.
    if (!core.connected()) return Result::notConnected;
    // Only the low 8 bits count: 257 becomes 1 and is handled as command 1.
    const auto code = static_cast<std::uint8_t>(command);
    const auto specifier = nmtCommandSpecifier(code);
    if (!specifier) return Result::failed;
    const Result result = core.command(
        CommandFrame::withMutex, MsgId::nmtCommand,
        [&](std::uint8_t *data) {
            data[0] = node;
            data[1] = *specifier;
            return std::size_t{2};
        },
        [](const Response &) { return true; });
    // Sleeps on the calling thread, and only when the start succeeded; other commands and failures
    // return at once.
    if (result == Result::ok && code == VELK_NMT_START) std::this_thread::sleep_for(pauseAfterStart);
    return result;
}

Result getNodeState(Core &core, std::uint8_t node, std::uint8_t *state) {
    return core.command(
        CommandFrame::withMutex, MsgId::lastNodeState, [&](std::uint8_t *data) { return nodeOnly(data, node); },
        [&](const Response &answer) {
            if (answer.length < 1) return false;
            *state = nodeStateCode(answer.data[0]);
            return true;
        });
}

}  // namespace velk::services
