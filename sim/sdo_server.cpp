// SPDX-License-Identifier: MIT
#include "sdo_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velk::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto responseType = static_cast<std::uint8_t>(protocol::PacketType::response);
using protocol::sdo::readBlockRoom;
using protocol::sdo::readStartRoom;

// The status byte, then `value` high byte first (300 goes out as 00 00 01 2C), then the extra
// bytes. Status is 0 on success, 1 with an abort code, 2 when the node stayed silent or a start
// request is too short.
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

// The top byte is cast before its shift: as an int, 0x80 or more shifted by 24 would reach the
// sign bit.
std::uint32_t le32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) | static_cast<std::uint32_t>(bytes[3])
                                                                                       << 24;
}

constexpr std::uint8_t abortCommand = 0x80;

}  // namespace

SdoServer::SdoServer(NodeAnswers answers, Log log) : answers_(std::move(answers)), log_(std::move(log)) {}

// Replacing a dictionary keeps the node's server and its state, since try_emplace leaves an
// existing one alone; the server is handed the dictionary with each request. The callback holds
// `this`, so the SdoServer must stay where it is once a node is set.
void SdoServer::setDictionary(std::uint8_t node, ObjectDictionary dictionary) {
    dictionaries_.insert_or_assign(node, std::move(dictionary));
    servers_.try_emplace(node, node, [this](const SdoWriteRecord &record) {
        // abortDownload has already recorded a download it ends, so the node's own record of it is
        // dropped.
        if (!ownAbort_) keep(record);
    });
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

void SdoServer::keep(const SdoWriteRecord &record) {
    if (ended_) ended_(record);
    writes_.push_back(record);
    if (writes_.size() > maxWriteLog) writes_.pop_front();
}

Bytes SdoServer::answer(MsgId id, const Bytes &data) {
    switch (id) {
    case MsgId::sdoReadStart: return readStart(data);
    case MsgId::sdoReadBlock: return readBlock(data);
    case MsgId::sdoWriteStart: return writeStart(data);
    // Any other id lands here, so callers must pass only the four SDO requests.
    default: return writeBlock(data);
    }
}

// A node that answers_ says no to counts as absent even when it has a dictionary. With no answers_
// set, no node answers.
ObjectDictionary *SdoServer::answeringNode(std::uint8_t node) {
    return answers_ && answers_(node) ? dictionary(node) : nullptr;
}

void SdoServer::onRequest(std::uint8_t node, std::span<const std::uint8_t> request, std::vector<CanFrame> *answers) {
    // at() finds the server: setDictionary gives a node one along with its dictionary.
    if (ObjectDictionary *od = answeringNode(node)) servers_.at(node).onRequest(*od, request, answers);
}

void SdoServer::resetNode(std::uint8_t node) {
    auto server = servers_.find(node);
    if (server != servers_.end()) server->second.reset();
}

// Puts one request to the node and returns its first answer. The pointer looks into answered_,
// which the next exchange clears, so read what is needed from it first. Null means silence: no
// answering node, or a request the node gives no answer to.
const SdoServer::Segment *SdoServer::exchange(std::uint8_t node, const Segment &request) {
    answered_.clear();
    // Node ids beyond CANopen's have no SDO channel to go on.
    if (node < 1 || node > 127) return nullptr;
    const CanFrame frame{static_cast<std::uint16_t>(sdoRequestBase + node), false, 8, request};
    onRequest(node, request, &answered_);
    if (bus_) bus_(frame, answered_);
    return answered_.empty() ? nullptr : &answered_.front().data;
}

// Plays SDO client to the node: starts an upload, then takes the value from the first answer or
// gathers it segment by segment. `*code` is set only for Outcome::aborted.
SdoServer::Outcome SdoServer::upload(std::uint8_t node, std::uint16_t index, std::uint8_t subindex, Bytes *value,
                                     std::uint32_t *code) {
    const auto lo = static_cast<std::uint8_t>(index), hi = static_cast<std::uint8_t>(index >> 8);
    const Segment *a = exchange(node, {0x40, lo, hi, subindex});
    if (a == nullptr) return Outcome::silent;
    if ((*a)[0] == abortCommand) {
        *code = le32(&(*a)[4]);
        return Outcome::aborted;
    }
    if (((*a)[0] & 0xE0) != 0x40) {
        *code = abortGeneral;
        return Outcome::aborted;
    }
    if ((*a)[0] & 0x02) {
        // Expedited: 4 bytes, or as many as it says.
        const std::size_t n = ((*a)[0] & 0x01) ? 4 - (((*a)[0] >> 2) & 0x03) : 4;
        // Bits 2 and 3 count the unused bytes: 0x4B leaves 4 - 2 = 2 bytes of value, 0x43 all 4.
        value->assign(a->begin() + 4, a->begin() + 4 + static_cast<std::ptrdiff_t>(n));
        return Outcome::done;
    }
    // The announced size only reserves room, and no more than maxEntrySize, so a huge claim costs
    // no memory beyond that; the last-segment bit, not this size, ends the loop.
    if ((*a)[0] & 0x01) value->reserve(std::min<std::size_t>(le32(&(*a)[4]), maxEntrySize));
    bool toggle = false;
    for (;;) {
        a = exchange(node, {static_cast<std::uint8_t>(0x60 | (toggle ? 0x10 : 0x00))});
        if (a == nullptr) return Outcome::silent;
        if ((*a)[0] == abortCommand) {
            *code = le32(&(*a)[4]);
            return Outcome::aborted;
        }
        // Bits 1 to 3 count the unused bytes of a segment: 0x0B leaves 7 - 5 = 2, and its lowest
        // bit marks it as the last.
        const std::size_t n = 7 - (((*a)[0] >> 1) & 0x07);
        if (((*a)[0] & 0xE0) != 0x00 || (((*a)[0] & 0x10) != 0) != toggle || value->size() + n > maxEntrySize) {
            *code = ((*a)[0] & 0xE0) != 0x00 ? abortGeneral : abortTooLong;
            Segment stop{abortCommand, lo, hi, subindex};
            for (int i = 0; i < 4; ++i) stop[4 + i] = static_cast<std::uint8_t>(*code >> (8 * i));
            exchange(node, stop);
            return Outcome::aborted;
        }
        value->insert(value->end(), a->begin() + 1, a->begin() + 1 + static_cast<std::ptrdiff_t>(n));
        if ((*a)[0] & 0x01) return Outcome::done;
        toggle = !toggle;
    }
}

Bytes SdoServer::readStart(const Bytes &data) {
    if (data.size() < 4) return sdoAnswer(MsgId::sdoReadStart, 2, abortGeneral);
    // A new read ends whatever transfer the client had, finished or not, even if the upload below
    // fails.
    transfer_ = {};
    const std::uint8_t node = data[0];
    const auto index = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::uint8_t subindex = data[3];
    Bytes value;
    std::uint32_t code = 0;
    switch (upload(node, index, subindex, &value, &code)) {
    // The bridge's own code for a node that gives no SDO answer.
    case Outcome::silent: return sdoAnswer(MsgId::sdoReadStart, 2, abortSdoTimeout);
    case Outcome::aborted: return sdoAnswer(MsgId::sdoReadStart, 1, code);
    case Outcome::done: break;
    }
    // The whole value is fetched before the client hears anything: the answer carries its full
    // size and as much of it as fits, and readBlock serves the rest from transfer_.data without
    // asking the node again.
    const std::size_t first = std::min(value.size(), readStartRoom);
    Bytes answer = sdoAnswer(MsgId::sdoReadStart, 0, static_cast<std::uint32_t>(value.size()), value.data(), first);
    log("SDO read of " + entryText(data) + ": " + std::to_string(value.size()) + " bytes");
    transfer_.kind = Transfer::Kind::read;
    transfer_.node = node;
    transfer_.index = index;
    transfer_.subindex = subindex;
    transfer_.data = std::move(value);
    transfer_.offset = first;
    return answer;
}

// Blocks must be asked for in order. A wrong number changes nothing, so the expected block can
// still be had. Past the end of the value, a block is the 0xFF marker alone.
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

// Remembers the failure so that writeBlock gives the same status and code to the blocks that
// follow, until the next start clears transfer_.
Bytes SdoServer::failWrite(MsgId id, std::uint8_t status, std::uint32_t code) {
    transfer_.kind = Transfer::Kind::failed;
    transfer_.status = status;
    transfer_.code = code;
    return sdoAnswer(id, status, code);
}

// Ends a download from the client's side: records it, then sends the node an abort. ownAbort_ is
// set only around that exchange, in which the node's server may report the same download again.
void SdoServer::abortDownload(std::uint32_t code) {
    keep({transfer_.node, transfer_.index, transfer_.subindex, transfer_.head, transfer_.received, code});
    Segment stop{abortCommand, static_cast<std::uint8_t>(transfer_.index),
                 static_cast<std::uint8_t>(transfer_.index >> 8), transfer_.subindex};
    for (int i = 0; i < 4; ++i) stop[4 + i] = static_cast<std::uint8_t>(code >> (8 * i));
    ownAbort_ = true;
    exchange(transfer_.node, stop);
    ownAbort_ = false;
}

Bytes SdoServer::writeStart(const Bytes &data) {
    transfer_ = {};
    if (data.size() < 8) return sdoAnswer(MsgId::sdoWriteStart, 2, abortGeneral);
    const std::uint8_t node = data[0];
    const auto index = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::uint8_t subindex = data[3];
    const std::size_t total = static_cast<std::uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
    const std::size_t first = data.size() - 8;
    transfer_.node = node;
    transfer_.index = index;
    transfer_.subindex = subindex;
    transfer_.total = total;
    const auto lo = static_cast<std::uint8_t>(index), hi = static_cast<std::uint8_t>(index >> 8);
    // Expedited only when the value fits one frame and has come whole. Two bytes announced and
    // sent give 0x23 | 2 << 2 = 0x2B; four announced with only two sent go by segments, as does an
    // empty value.
    const bool expedited = total >= 1 && total <= 4 && first == total;
    Segment request{0x21, lo, hi, subindex};
    if (expedited) {
        request[0] = static_cast<std::uint8_t>(0x23 | (4 - total) << 2);
        std::copy_n(data.begin() + 8, total, request.begin() + 4);
    } else {
        // Announced with its size, so that the node refuses it before any
        // data comes when it cannot take that many bytes.
        for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    }
    const Segment *a = exchange(node, request);
    if (a == nullptr) return failWrite(MsgId::sdoWriteStart, 2, abortSdoTimeout);
    if ((*a)[0] == abortCommand) return failWrite(MsgId::sdoWriteStart, 1, le32(&(*a)[4]));
    log("SDO write to " + entryText(data) + ": " + std::to_string(total) + " bytes");
    if (expedited) return sdoAnswer(MsgId::sdoWriteStart, 0, static_cast<std::uint32_t>(total));
    transfer_.kind = Transfer::Kind::write;
    // The node has accepted the download by now, so it must be told of the abort too, not just the
    // client.
    if (first > total) {
        abortDownload(abortLengthMismatch);
        return failWrite(MsgId::sdoWriteStart, 1, abortLengthMismatch);
    }
    std::uint32_t code = 0;
    switch (take(data.data() + 8, first, &code)) {
    case Outcome::silent: return failWrite(MsgId::sdoWriteStart, 2, abortSdoTimeout);
    case Outcome::aborted: return failWrite(MsgId::sdoWriteStart, 1, code);
    case Outcome::done: break;
    }
    return sdoAnswer(MsgId::sdoWriteStart, 0, static_cast<std::uint32_t>(transfer_.received));
}

// Passes bytes on to the node in 7-byte segments and holds the rest back in t.data. With a total
// of 20, a start with 10 bytes sends 0x00 and 7 bytes, keeping 3; a block of 10 then makes 13,
// sent as 0x10 with 7 and 0x03 with the last 6.
SdoServer::Outcome SdoServer::take(const std::uint8_t *bytes, std::size_t count, std::uint32_t *code) {
    Transfer &t = transfer_;
    const std::size_t keptHead = std::min(count, SdoWriteRecord::maxHead - t.head.size());
    t.head.insert(t.head.end(), bytes, bytes + keptHead);
    t.received += count;
    const bool complete = t.received == t.total;
    // The bytes wait here for a whole segment, so that only the last is short.
    t.data.insert(t.data.end(), bytes, bytes + count);
    std::size_t sent = 0;
    // Exactly 7 bytes wait while more is to come, since they may turn out to be the last segment
    // and must then carry the last bit. An empty value still needs one segment, 0x0F, so once
    // everything is received the loop runs even with no bytes left.
    while (t.data.size() - sent > 7 || (complete && t.kind == Transfer::Kind::write)) {
        const std::size_t n = std::min<std::size_t>(t.data.size() - sent, 7);
        const bool last = complete && t.data.size() - sent <= 7;
        Segment segment{static_cast<std::uint8_t>((t.toggle ? 0x10 : 0x00) | (7 - n) << 1 | (last ? 0x01 : 0x00))};
        std::copy_n(t.data.begin() + static_cast<std::ptrdiff_t>(sent), n, segment.begin() + 1);
        sent += n;
        t.toggle = !t.toggle;
        const Segment *a = exchange(t.node, segment);
        if (a == nullptr) return Outcome::silent;
        if ((*a)[0] == abortCommand) {
            *code = le32(&(*a)[4]);
            return Outcome::aborted;
        }
        if (last) {
            // Complete: the node has taken the value.
            t.kind = Transfer::Kind::none;
            break;
        }
    }
    t.data.erase(t.data.begin(), t.data.begin() + static_cast<std::ptrdiff_t>(sent));
    return Outcome::done;
}

Bytes SdoServer::writeBlock(const Bytes &data) {
    const auto id = MsgId::sdoWriteBlock;
    if (transfer_.kind == Transfer::Kind::failed) return sdoAnswer(id, transfer_.status, transfer_.code);
    if (transfer_.kind != Transfer::Kind::write || data.size() < 2) return sdoAnswer(id, 1, abortGeneral);
    if (blockNumber(data) != transfer_.nextBlock) {
        abortDownload(abortInvalidSequence);
        return failWrite(id, 1, abortInvalidSequence);
    }
    ++transfer_.nextBlock;
    // data.size() is at least 2 here, so the subtraction does not wrap. This must come before
    // take, whose `received == total` test could not come true once past the total.
    if (transfer_.received + data.size() - 2 > transfer_.total) {
        abortDownload(abortTooLong);
        return failWrite(id, 1, abortTooLong);
    }
    std::uint32_t code = 0;
    switch (take(data.data() + 2, data.size() - 2, &code)) {
    case Outcome::silent: return failWrite(id, 2, abortSdoTimeout);
    case Outcome::aborted: return failWrite(id, 1, code);
    case Outcome::done: break;
    }
    return sdoAnswer(id, 0, static_cast<std::uint32_t>(transfer_.received));
}

}  // namespace velk::sim
