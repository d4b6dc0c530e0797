// SPDX-License-Identifier: MIT
// The SDO server of the simulated nodes: their object dictionaries and the
// one transfer in progress, answering the bridge's four SDO messages.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "object_dictionary.h"
#include "request_decoder.h"

namespace velk::sim {

// Not thread-safe: the simulator calls it under its state lock only, as the
// transfer and the node states it asks about are that lock's.
class SdoServer {
public:
    // Whether a node is on the bus to answer; asked on every transfer start.
    using NodeAnswers = std::function<bool(std::uint8_t node)>;
    using Log = std::function<void(const std::string &line)>;

    explicit SdoServer(NodeAnswers answers, Log log = {});

    // The node's dictionary, replacing any it had.
    void setDictionary(std::uint8_t node, ObjectDictionary dictionary);
    // Null for a node without one.
    ObjectDictionary *dictionary(std::uint8_t node);
    const ObjectDictionary *dictionary(std::uint8_t node) const;

    // The response frame to a request's data; `id` is one of sdoReadStart,
    // sdoReadBlock, sdoWriteStart and sdoWriteBlock.
    std::vector<std::uint8_t> answer(MsgId id, const std::vector<std::uint8_t> &data);

    // The downloads that ended, taken or refused, oldest first; the latest
    // maxWriteLog of them, each with at most SdoWriteRecord::maxHead bytes.
    static constexpr std::size_t maxWriteLog = 10000;
    const std::deque<SdoWriteRecord> &writes() const { return writes_; }

private:
    // One at a time, as the bridge has one client.
    struct Transfer {
        enum class Kind { none, read, write, failed } kind = Kind::none;
        std::uint8_t node = 0;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        std::vector<std::uint8_t> data;  // what is read, or what has been written so far
        std::size_t offset = 0;          // read: bytes handed out
        std::size_t total = 0;           // write: bytes announced
        std::uint16_t nextBlock = 1;
        std::uint8_t status = 0;  // failed: the answer every block gets
        std::uint32_t code = 0;
    };

    std::vector<std::uint8_t> readStart(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> readBlock(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> writeStart(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> writeBlock(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> finishWrite(MsgId id);
    // The node's dictionary if it answers; else null.
    ObjectDictionary *answeringNode(std::uint8_t node);
    void log(const std::string &line) const;
    void record(std::uint32_t abort);

    NodeAnswers answers_;
    Log log_;
    std::map<std::uint8_t, ObjectDictionary> dictionaries_;
    Transfer transfer_;
    std::deque<SdoWriteRecord> writes_;
};

}  // namespace velk::sim
