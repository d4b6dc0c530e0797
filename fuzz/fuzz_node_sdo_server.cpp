// SPDX-License-Identifier: MIT
// Request frames of any length and content against a node's SDO server,
// with resets between them: every answer a whole frame from the node, a
// client's abort never answered, memory held within the largest value, and
// a download the log calls taken is the value the dictionary holds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "canopen/data_type.h"
#include "node_sdo_server.h"

using namespace velk::sim;

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

constexpr std::uint16_t number(velk::canopen::DataType type) { return static_cast<std::uint16_t>(type); }

ObjectDictionary dictionary() {
    using velk::canopen::DataType;
    ObjectDictionary od;
    std::vector<std::uint8_t> domain(300);
    for (std::size_t i = 0; i < domain.size(); ++i) domain[i] = static_cast<std::uint8_t>(i);
    od.set(0x2000, 0, {domain, Access::readWrite, false, number(DataType::domain)});
    od.set(0x2001, 0, {{1, 2, 3, 4}, Access::readWrite, true, number(DataType::unsigned32)});
    od.set(0x2001, 1, {{1, 2}, Access::readWrite, true, number(DataType::unsigned16)});
    od.set(0x2002, 0, {{5}, Access::readOnly, true, number(DataType::unsigned8)});
    od.set(0x2003, 0, {{6}, Access::writeOnly, true, number(DataType::unsigned8), {}, {100}});
    return od;
}

}  // namespace

// The first byte picks the node; then each request is a byte giving its
// length (0 to 8; 0xFF for a reset of the node instead) and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    ObjectDictionary od = dictionary();
    const auto node = static_cast<std::uint8_t>(data[0] % 127 + 1);
    std::size_t taken = 0;
    NodeSdoServer server(node, [&](const SdoWriteRecord &record) {
        check(record.node == node);
        check(record.size <= maxEntrySize + 7);
        check(record.head.size() == std::min(record.size, SdoWriteRecord::maxHead));
        if (record.abort != abortNone) return;
        // Logged as taken only once written, as it came.
        ++taken;
        const OdEntry *entry = od.entry(record.index, record.subindex);
        check(entry != nullptr && entry->value.size() == record.size);
        check(std::equal(record.head.begin(), record.head.end(), entry->value.begin()));
    });
    std::vector<CanFrame> answers;
    for (std::size_t at = 1; at < size;) {
        const std::uint8_t op = data[at++];
        if (op == 0xFF) {
            server.reset();
            check(!server.busy());
            continue;
        }
        const std::size_t length = std::min<std::size_t>(op % 9, size - at);
        const std::span<const std::uint8_t> request(data + at, length);
        at += length;
        answers.clear();
        const std::size_t takenBefore = taken;
        server.onRequest(od, request, &answers);
        check(answers.size() <= 127);
        for (const CanFrame &answer : answers) {
            check(answer.cobId == sdoResponseBase + node && !answer.remote && answer.length == 8);
        }
        const bool clientAbort = length == 8 && request[0] == 0x80;
        check(!clientAbort || (answers.empty() && !server.busy()));
        // An abort ends the transfer, and nothing was taken with it.
        const bool aborted = answers.size() == 1 && answers[0].data[0] == 0x80;
        if (aborted) {
            check(!server.busy() && taken == takenBefore);
            const auto &a = answers[0].data;
            check((a[4] | a[5] | a[6] | a[7]) != 0);
        }
        if (length < 8) check(aborted);
        check(taken <= takenBefore + 1);
        check(server.heldBytes() <= maxEntrySize + 7);
    }
    return 0;
}
