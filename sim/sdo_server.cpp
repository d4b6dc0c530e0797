// SPDX-License-Identifier: MIT
#include "sdo_server.h"

#include <algorithm>
#include <cstdio>

namespace velk::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto responseType = static_cast<std::uint8_t>(protocol::PacketType::response);
using protocol::sdo::readBlockRoom;
using protocol::sdo::readStartRoom;

Bytes sdoAnswer(MsgId id, std::uint8_t status, std::uint32_t value, const std::uint8_t *extra = nullptr,
                std::size_t extraLength = 0) {
    Bytes payload(5 + extraLength);
    payload[0] = status;
    for (int i = 0; i < 4; ++i) payload[1 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    if (extraLength > 0) std::copy_n(extra, extraLength, payload.begin() + 5);
    return encodeFrame(responseType, static_cast<std::uint8_t>(id), 0, payload);
}

std::uint16_t blockNumber(const Bytes &data) { return static_cast<std::uint16_t>(data[0] << 8 | data[1]); }

// "node 1 0x20 00/3": the node, then the index's bytes as they come (high
// byte first) and the subindex.
std::string entryText(const Bytes &request) {
    char text[32];
    std::snprintf(text, sizeof text, "node %u 0x%02X %02X/%u", request[0], request[1], request[2], request[3]);
    return text;
}

}  // namespace

SdoServer::SdoServer(NodeAnswers answers, Log log) : answers_(std::move(answers)), log_(std::move(log)) {}

void SdoServer::setDictionary(std::uint8_t node, ObjectDictionary dictionary) {
    dictionaries_.insert_or_assign(node, std::move(dictionary));
}

ObjectDictionary *SdoServer::dictionary(std::uint8_t node) {
    auto found = dictionaries_.find(node);
    return found == dictionaries_.end() ? nullptr : &found->second;
}

const ObjectDictionary *SdoServer::dictionary(std::uint8_t node) const {
    auto found = dictionaries_.find(node);
    return found == dictionaries_.end() ? nullptr : &found->second;
}

void SdoServer::log(const std::string &line) const {
    if (log_) log_(line);
}

void SdoServer::record(std::uint32_t abort) {
    const auto &data = transfer_.data;
    const auto kept = static_cast<std::ptrdiff_t>(std::min(data.size(), SdoWriteRecord::maxHead));
    writes_.push_back({transfer_.node, transfer_.index, transfer_.subindex, Bytes(data.begin(), data.begin() + kept),
                       data.size(), abort});
    if (writes_.size() > maxWriteLog) writes_.pop_front();
}

Bytes SdoServer::answer(MsgId id, const Bytes &data) {
    switch (id) {
    case MsgId::sdoReadStart: return readStart(data);
    case MsgId::sdoReadBlock: return readBlock(data);
    case MsgId::sdoWriteStart: return writeStart(data);
    default: return writeBlock(data);
    }
}

ObjectDictionary *SdoServer::answeringNode(std::uint8_t node) {
    return answers_ && answers_(node) ? dictionary(node) : nullptr;
}

Bytes SdoServer::readStart(const Bytes &data) {
    if (data.size() < 4) return sdoAnswer(MsgId::sdoReadStart, 2, abortGeneral);
    transfer_ = {};
    const std::uint8_t node = data[0];
    const auto index = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::uint8_t subindex = data[3];
    ObjectDictionary *od = answeringNode(node);
    // The bridge's own code for a node that gives no SDO answer.
    if (od == nullptr) return sdoAnswer(MsgId::sdoReadStart, 2, abortSdoTimeout);
    Bytes value;
    if (SdoAbort why = od->read(index, subindex, &value)) return sdoAnswer(MsgId::sdoReadStart, 1, why);
    const std::size_t first = std::min(value.size(), readStartRoom);
    Bytes answer = sdoAnswer(MsgId::sdoReadStart, 0, static_cast<std::uint32_t>(value.size()), value.data(), first);
    log("SDO read of " + entryText(data) + ": " + std::to_string(value.size()) + " bytes");
    transfer_ = {Transfer::Kind::read, node, index, subindex, std::move(value), first, 0, 1, 0, 0};
    return answer;
}

Bytes SdoServer::readBlock(const Bytes &data) {
    // A block nobody asked for gets no marker.
    if (data.size() < 2 || transfer_.kind != Transfer::Kind::read || blockNumber(data) != transfer_.nextBlock)
        return encodeFrame(responseType, static_cast<std::uint8_t>(MsgId::sdoReadBlock), 0, Bytes{0x00});
    const std::size_t count = std::min(transfer_.data.size() - transfer_.offset, readBlockRoom);
    Bytes payload(1 + count);
    payload[0] = 0xFF;
    std::copy_n(transfer_.data.begin() + static_cast<std::ptrdiff_t>(transfer_.offset), count, payload.begin() + 1);
    transfer_.offset += count;
    ++transfer_.nextBlock;
    return encodeFrame(responseType, static_cast<std::uint8_t>(MsgId::sdoReadBlock), 0, payload);
}

Bytes SdoServer::writeStart(const Bytes &data) {
    transfer_ = {};
    if (data.size() < 8) return sdoAnswer(MsgId::sdoWriteStart, 2, abortGeneral);
    const std::uint8_t node = data[0];
    const auto index = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::uint8_t subindex = data[3];
    const std::size_t total = static_cast<std::uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
    auto fail = [&](std::uint8_t status, std::uint32_t code) {
        transfer_.node = node;
        transfer_.index = index;
        transfer_.subindex = subindex;
        if (status == 1) record(code);
        // Every block of a refused transfer gets the same answer.
        transfer_.kind = Transfer::Kind::failed;
        transfer_.status = status;
        transfer_.code = code;
        return sdoAnswer(MsgId::sdoWriteStart, status, code);
    };
    ObjectDictionary *od = answeringNode(node);
    if (od == nullptr) return fail(2, abortSdoTimeout);
    if (SdoAbort why = od->checkWrite(index, subindex, total)) return fail(1, why);
    if (data.size() - 8 > total) return fail(1, abortLengthMismatch);
    transfer_ = {Transfer::Kind::write, node, index, subindex, Bytes(data.begin() + 8, data.end()), 0, total, 1, 0, 0};
    log("SDO write to " + entryText(data) + ": " + std::to_string(total) + " bytes");
    return finishWrite(MsgId::sdoWriteStart);
}

Bytes SdoServer::writeBlock(const Bytes &data) {
    const auto id = MsgId::sdoWriteBlock;
    if (transfer_.kind == Transfer::Kind::failed) return sdoAnswer(id, transfer_.status, transfer_.code);
    if (transfer_.kind != Transfer::Kind::write || data.size() < 2) return sdoAnswer(id, 1, abortGeneral);
    auto fail = [&](std::uint32_t code) {
        record(code);
        transfer_.kind = Transfer::Kind::failed;
        transfer_.status = 1;
        transfer_.code = code;
        return sdoAnswer(id, 1, code);
    };
    if (blockNumber(data) != transfer_.nextBlock) return fail(abortInvalidSequence);
    ++transfer_.nextBlock;
    if (transfer_.data.size() + data.size() - 2 > transfer_.total) return fail(abortTooLong);
    transfer_.data.insert(transfer_.data.end(), data.begin() + 2, data.end());
    return finishWrite(id);
}

Bytes SdoServer::finishWrite(MsgId id) {
    const auto received = static_cast<std::uint32_t>(transfer_.data.size());
    if (transfer_.data.size() == transfer_.total) {
        // Complete: the node takes the value now.
        const SdoAbort why =
            dictionaries_.at(transfer_.node).write(transfer_.index, transfer_.subindex, transfer_.data);
        record(why);
        transfer_.kind = Transfer::Kind::none;
        if (why) return sdoAnswer(id, 1, why);
    }
    return sdoAnswer(id, 0, received);
}

}  // namespace velk::sim
