// SPDX-License-Identifier: MIT
#include "services/sdo.h"

#include <algorithm>
#include <cstring>

namespace velk::services {
namespace {

// Leads the answer to each sdoReadBlock request; sdoRead rejects a block answer that starts with
// anything else, the empty last one included.
constexpr std::uint8_t blockMarker = 0xFF;

// The first byte is widened to unsigned before its shift by 24, since as a promoted int a byte of
// 0x80 or more would run into the sign bit. The result is signed: FF FF FF FE reads as -2, so
// sdoRead has to rule out negative sizes itself.
std::int32_t bigEndian32(const std::uint8_t *bytes) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 |
                                     bytes[3]);
}

void putBigEndian32(std::uint8_t *bytes, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    bytes[0] = static_cast<std::uint8_t>(v >> 24);
    bytes[1] = static_cast<std::uint8_t>(v >> 16);
    bytes[2] = static_cast<std::uint8_t>(v >> 8);
    bytes[3] = static_cast<std::uint8_t>(v);
}

// Fills bytes 0 to 3 of both start requests, the index with its high byte first. sdoWrite puts the
// total length right behind it at byte 4.
std::size_t writeAddress(std::uint8_t *data, SdoAddress address) {
    data[0] = address.node;
    data[1] = static_cast<std::uint8_t>(address.index >> 8);
    data[2] = static_cast<std::uint8_t>(address.index);
    data[3] = address.subindex;
    return 4;
}

std::size_t writeBlockNumber(std::uint8_t *data, std::int32_t block) {
    data[0] = static_cast<std::uint8_t>(block >> 8);  // only the low 16 bits travel
    data[1] = static_cast<std::uint8_t>(block);
    return 2;
}

// A write answer: status 0, 1 and 2 are decoded; any other status leaves the
// record as the previous answer left it. The first failure reported in a
// transfer stands: a later block's success must not turn a refused write
// into a written one.
bool decodeWriteAnswer(const Response &answer, SdoResult *result) {
    // One status byte and a four-byte value: anything shorter could not be decoded without reading
    // past the answer.
    if (answer.length < 5) return false;
    if (result->status != VELK_SDO_SUCCESS) return true;
    const std::int32_t value = bigEndian32(&answer.data[1]);
    switch (answer.data[0]) {
    case 0: *result = {value, VELK_SDO_SUCCESS, 0}; break;
    case 1: *result = {0, VELK_SDO_ABORTED, value}; break;
    case 2: *result = {0, VELK_SDO_BRIDGE_FAILURE, value}; break;
    default: break;
    }
    return true;
}

// Takes "api_mutex" for a whole transfer and sets the record once held.
Result beginTransfer(Core &core, CommandScope &scope, SdoResult *result) {
    // On failure the caller's record is left as it was, so it means something only after the mutex
    // was obtained.
    if (const Result begun = core.begin(scope, CommandFrame::withMutex); begun != Result::ok) return begun;
    *result = {0, VELK_SDO_SUCCESS, 0};
    return Result::ok;
}

}  // namespace

// The start answer brings the size and the first bytes, numbered block requests the rest. A
// refusal by the device still returns ok with size 0, so callers must look at the record's status
// as well as at the Result.
Result sdoRead(Core &core, SdoAddress address, std::uint8_t *buffer, std::int32_t bufferSize, SdoResult *result) {
    if (bufferSize < 0) bufferSize = 0;
    CommandScope scope;
    if (const Result begun = beginTransfer(core, scope, result); begun != Result::ok) return begun;

    writeAddress(core.requestData(), address);
    Result r = core.transact(scope, MsgId::sdoReadStart, 4, [&](const Response &answer) {
        if (answer.length < 5) return false;
        const std::uint8_t status = answer.data[0];
        const std::int32_t value = bigEndian32(&answer.data[1]);
        if (status != 0) {
            *result = {0, status == 1 ? VELK_SDO_ABORTED : VELK_SDO_BRIDGE_FAILURE, value};
            return true;
        }
        if (value < 0) return false;
        const std::int32_t first = std::min(value, readStartRoom);
        // Data is copied only when the whole object fits. Otherwise the buffer stays untouched,
        // but the size is still recorded, so a call with bufferSize 0 asks how much room is
        // needed.
        if (value <= bufferSize) {
            if (answer.length - 5 < first) return false;  // fewer bytes than the size promises
            if (first > 0) std::memcpy(buffer, &answer.data[5], static_cast<std::size_t>(first));
        }
        *result = {value, VELK_SDO_SUCCESS, 0};
        return true;
    });
    if (r != Result::ok) return r;
    if (result->size > bufferSize) return Result::bufferTooSmall;
    if (result->size <= readStartRoom) return Result::ok;

    const std::int32_t rest = result->size - readStartRoom;
    // The rest is at least 1 here. With a block room of B, a rest of B - 1 gives 1 block, B gives
    // 2 and 2B gives 3, the last one empty in the latter two cases.
    const std::int32_t blocks = rest / readBlockRoom + 1;
    for (std::int32_t j = 1; j <= blocks; ++j) {
        const std::int32_t offset = (j - 1) * readBlockRoom;
        // When the rest is a multiple of a block, the last one carries nothing
        // for us but is asked for all the same.
        const std::int32_t wanted = std::min(rest - offset, readBlockRoom);
        r = core.transact(
            scope, MsgId::sdoReadBlock, writeBlockNumber(core.requestData(), j), [&](const Response &answer) {
                if (answer.length < 1 || answer.data[0] != blockMarker) return false;
                if (wanted <= 0) return true;
                if (answer.length - 1 < wanted) return false;
                std::memcpy(buffer + readStartRoom + offset, &answer.data[1], static_cast<std::size_t>(wanted));
                return true;
            });
        if (r != Result::ok) return r;
    }
    return Result::ok;
}

Result sdoWrite(Core &core, SdoAddress address, const std::uint8_t *data, std::int32_t length, SdoResult *result) {
    if (!core.connected()) return Result::notConnected;
    if (length < 0) return Result::failed;
    CommandScope scope;
    if (const Result begun = beginTransfer(core, scope, result); begun != Result::ok) return begun;

    // With start room S and block room B: length S takes 1 message, S + 1 takes 2, and S + B takes
    // 3, of which the last is empty.
    const std::int32_t messages = length <= writeStartRoom ? 1 : (length - writeStartRoom) / writeBlockRoom + 2;
    const std::int32_t first = std::min(length, writeStartRoom);
    std::uint8_t *request = core.requestData();
    writeAddress(request, address);
    // The start request carries the length of the whole object, not of its first piece; data
    // begins at byte 8.
    putBigEndian32(request + 4, length);
    if (first > 0) std::memcpy(request + 8, data, static_cast<std::size_t>(first));
    auto decode = [result](const Response &answer) { return decodeWriteAnswer(answer, result); };
    Result r = core.transact(scope, MsgId::sdoWriteStart, 8 + static_cast<std::size_t>(first), decode);
    if (r != Result::ok) return r;

    std::int32_t sent = first;
    // A refusal noted in the record does not end the loop; only a Result other than ok does.
    for (std::int32_t j = 1; j < messages; ++j) {
        // The last block may carry nothing when the data ends on a block edge.
        const std::int32_t chunk = std::min(length - sent, writeBlockRoom);
        const std::size_t head = writeBlockNumber(request, j);
        if (chunk > 0) std::memcpy(request + head, data + sent, static_cast<std::size_t>(chunk));
        r = core.transact(scope, MsgId::sdoWriteBlock, head + static_cast<std::size_t>(chunk), decode);
        if (r != Result::ok) return r;
        sent += chunk;
    }
    return Result::ok;
}

}  // namespace velk::services
