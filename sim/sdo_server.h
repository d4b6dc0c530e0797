// SPDX-License-Identifier: MIT
// The bridge's SDO service: its four SDO messages carried out as a client
// on the bus against the nodes' SDO servers, which hold the nodes' object
// dictionaries and answer raw frames from the host too.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "can_frame.h"
#include "node_sdo_server.h"
#include "object_dictionary.h"
#include "request_decoder.h"

namespace velk::sim {

// Not thread-safe: the simulator calls it under its state lock only, as the
// transfer and the node states it asks about are that lock's.
class SdoServer {
public:
    // Whether a node is on the bus to answer; asked on every request frame.
    using NodeAnswers = std::function<bool(std::uint8_t node)>;
    using Log = std::function<void(const std::string &line)>;
    // Every request frame the service puts on the bus, with the node's
    // answers to it, for whoever watches the bus.
    using Bus = std::function<void(const CanFrame &request, const std::vector<CanFrame> &answers)>;

    explicit SdoServer(NodeAnswers answers, Log log = {});

    void setBus(Bus bus) { bus_ = std::move(bus); }
    // Told of every download that ended, as the log keeps it.
    using Ended = std::function<void(const SdoWriteRecord &)>;
    void setEnded(Ended ended) { ended_ = std::move(ended); }

    // The node's dictionary, replacing any it had.
    void setDictionary(std::uint8_t node, ObjectDictionary dictionary);
    // Null for a node without one.
    ObjectDictionary *dictionary(std::uint8_t node);
    const ObjectDictionary *dictionary(std::uint8_t node) const;

    // The response frame to a request's data; `id` is one of sdoReadStart,
    // sdoReadBlock, sdoWriteStart and sdoWriteBlock.
    std::vector<std::uint8_t> answer(MsgId id, const std::vector<std::uint8_t> &data);

    // A request frame on 0x600 + node from another client on the bus: the
    // node's answers are appended to `answers`.
    void onRequest(std::uint8_t node, std::span<const std::uint8_t> request, std::vector<CanFrame> *answers);
    // The node was reset: a transfer of its server ends unanswered.
    void resetNode(std::uint8_t node);

    // The downloads that ended, taken or refused, oldest first; the latest
    // maxWriteLog of them, each with at most SdoWriteRecord::maxHead bytes.
    static constexpr std::size_t maxWriteLog = 10000;
    const std::deque<SdoWriteRecord> &writes() const { return writes_; }

private:
    using Segment = std::array<std::uint8_t, 8>;
    // One at a time, as the bridge has one client.
    struct Transfer {
        enum class Kind { none, read, write, failed } kind = Kind::none;
        std::uint8_t node = 0;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        std::vector<std::uint8_t> data;  // read: the value; write: what came and is not yet on the bus
        std::size_t offset = 0;          // read: bytes handed out
        std::size_t total = 0;           // write: bytes announced
        std::size_t received = 0;        // write: bytes that came
        std::vector<std::uint8_t> head;  // write: the first SdoWriteRecord::maxHead bytes that came
        bool toggle = false;             // write: of the next segment
        std::uint16_t nextBlock = 1;
        std::uint8_t status = 0;  // failed: the answer every block gets
        std::uint32_t code = 0;
    };
    enum class Outcome { done, aborted, silent };

    std::vector<std::uint8_t> readStart(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> readBlock(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> writeStart(const std::vector<std::uint8_t> &data);
    std::vector<std::uint8_t> writeBlock(const std::vector<std::uint8_t> &data);
    // The node's first answer to one request of the service's, null for none.
    const Segment *exchange(std::uint8_t node, const Segment &request);
    // The whole value by an expedited or segmented upload.
    Outcome upload(std::uint8_t node, std::uint16_t index, std::uint8_t subindex, std::vector<std::uint8_t> *value,
                   std::uint32_t *code);
    // Takes bytes of a segmented download and puts what can go on the bus.
    Outcome take(const std::uint8_t *bytes, std::size_t count, std::uint32_t *code);
    // The service ends a download the node was taking: logged here, with
    // all that came, rather than by the node, which has not had all of it.
    void abortDownload(std::uint32_t code);
    // The answer of a refused write; every block after gets it too.
    std::vector<std::uint8_t> failWrite(MsgId id, std::uint8_t status, std::uint32_t code);
    ObjectDictionary *answeringNode(std::uint8_t node);
    void log(const std::string &line) const;
    void keep(const SdoWriteRecord &record);

    NodeAnswers answers_;
    Log log_;
    Bus bus_;
    Ended ended_;
    std::map<std::uint8_t, ObjectDictionary> dictionaries_;
    std::map<std::uint8_t, NodeSdoServer> servers_;
    Transfer transfer_;
    std::vector<CanFrame> answered_;  // reused for every exchange
    bool ownAbort_ = false;           // the node's log of the download it ends is not kept
    std::deque<SdoWriteRecord> writes_;
};

}  // namespace velk::sim
