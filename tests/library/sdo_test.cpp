// SPDX-License-Identifier: MIT
// SDO transfers: block arithmetic and exact bytes against a scripted bridge,
// whole transfers against the simulator's object dictionaries.
#include <gtest/gtest.h>

#include "canopen/data_type.h"

#include <numeric>
#include <random>

#include "bridge_simulator.h"
#include "services/sdo.h"
#include "support/core_fixture.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using SdoTest = CoreTest;
// Node 5, index 0x2F00, sub-index 0. The block-boundary write test expects it on the wire as the
// four bytes 05 2F 00 00; the scripted handlers never look at the address.
constexpr services::SdoAddress node5{5, 0x2F00, 0};

// i * 7 alone would repeat every 256 bytes; i / 251 adds one more for each 251 bytes passed. Byte
// 0 is 0, while byte 256 is 1792 + 1, which the cast cuts to 1, so data taken from a wrong offset
// shows up.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Most significant byte first, as the protocol carries sizes and codes: 1440 becomes 00 00 05 A0.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// The parts are Bytes, so a braced {0x00} in a call is a part of one byte, not a count.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A bridge that serves one entry the way the protocol cuts it, and records
// each request it was sent.
struct EntryServer {
    // Served as it stands when a request comes, so a test sets it before it starts the read.
    Bytes entry;
    // The number of requests here also tells the handler which block comes next, so it has to be
    // cleared before each transfer: the start must be element 0.
    std::vector<sim::Frame> requests;
    std::mutex lock;

    // The handler keeps `this`, so the server must outlive the last request that the peer can pass
    // to it.
    void attach(ScriptedPeer &peer) {
        peer.onRequest([this](const sim::Frame &request, PeerConnection &link) {
            std::size_t offset = 0;
            {
                // Held for the record and the offset worked out from it, and released before an
                // answer is sent.
                std::lock_guard<std::mutex> hold(lock);
                requests.push_back(request);
                // Counted from the order of the requests, not from the block number they carry.
                // With the start and one block recorded the size is 2 and the offset 1440; the
                // next block gives 2884. For the start itself the unsigned subtraction wraps, but
                // that branch does not use the offset.
                offset = 1440 + (requests.size() - 2) * 1444;
            }
            if (request.id == 8) {
                // Status (1 byte), size (4) and up to 1440 bytes of the entry make 1445 bytes, the
                // same total as a full block of marker and 1444 bytes.
                const std::size_t first = std::min<std::size_t>(entry.size(), 1440);
                link.send(responseFrame(
                    8, concat({{0x00},
                               be32(static_cast<std::uint32_t>(entry.size())),
                               Bytes(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(first))})));
            } else if (request.id == 9) {
                // Zero is an ordinary answer: an entry of 2884 bytes is complete after block 1,
                // and the reader still asks for block 2, which comes back as the marker alone.
                const std::size_t count =
                    offset >= entry.size() ? 0 : std::min<std::size_t>(entry.size() - offset, 1444);
                // A block opens with the marker 0xFF where the start has its status.
                Bytes block{0xFF};
                // The offset is capped at the entry's size so that the iterators stay in range
                // when a request lies past the end.
                block.insert(block.end(), entry.begin() + static_cast<std::ptrdiff_t>(std::min(offset, entry.size())),
                             entry.begin() + static_cast<std::ptrdiff_t>(std::min(offset, entry.size()) + count));
                link.send(responseFrame(9, block));
            } else {
                // Write starts and write blocks alike are answered with status 0 and value 0, so a
                // write against this server says nothing about the size reported.
                link.send(responseFrame(request.id, concat({{0x00}, be32(0)})));
            }
        });
    }
};

TEST_F(SdoTest, ReadOfFourBytes) {
    peer.answer(8, responseFrame(8, {0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}));
    connect();
    std::uint8_t buffer[4] = {};
    // No field is expected to be -1 afterwards, so one that the read failed to set is noticed.
    SdoResult result{-1, -1, -1};
    EXPECT_EQ(services::sdoRead(core, {5, 0x1018, 1}, buffer, 4, &result), Result::ok);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(result.size, 4);
    EXPECT_EQ(result.status, VELK_SDO_SUCCESS);
    EXPECT_EQ(result.abortCode, 0);
    // Data length 4, id 8, a zero byte, then node 5, index 0x1018 with its high byte first, and
    // sub-index 1.
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x04, 0x00, 0x08, 0x00, 0x05, 0x10, 0x18, 0x01}));
}

// Every size around the block edges comes back whole, with exactly the block
// requests its size needs.
TEST_F(SdoTest, ReadsAtEveryBlockBoundary) {
    EntryServer server;
    server.attach(peer);
    connect();
    // 1440 is the most the start can carry, and 1441 needs the first block. 2884 and 1440 + 2 *
    // 1444 end exactly on a block edge, and one byte more goes into the block that would otherwise
    // be empty.
    for (std::size_t size : {std::size_t{0}, std::size_t{1440}, std::size_t{1441}, std::size_t{2884},
                             std::size_t{1440 + 2 * 1444}, std::size_t{1440 + 2 * 1444 + 1}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        server.entry = pattern(size);
        // Without this the server would take the next start for a later block and cut the entry at
        // the wrong offsets.
        server.requests.clear();
        // The 16 spare bytes catch writes past the entry, and make the reported size differ from
        // the room offered.
        Bytes buffer(size + 16, 0xEE);
        SdoResult result{};
        ASSERT_EQ(services::sdoRead(core, node5, buffer.data(), static_cast<std::int32_t>(buffer.size()), &result),
                  Result::ok);
        EXPECT_EQ(result.size, static_cast<std::int32_t>(size));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), server.entry);
        EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end()), Bytes(16, 0xEE));
        // A size on an edge counts its empty closing block: 1441 gives 0 + 1 = 1, 2884 gives 1 + 1
        // = 2, and 100000 gives 68 + 1 = 69.
        const std::size_t blocks = size > 1440 ? (size - 1440) / 1444 + 1 : 0;
        ASSERT_EQ(server.requests.size(), 1 + blocks);
        // Block numbers start at 1 and are sent high byte first; request 0 is the start.
        for (std::size_t j = 1; j <= blocks; ++j) {
            EXPECT_EQ(server.requests[j].id, 9);
            EXPECT_EQ(server.requests[j].data,
                      (Bytes{static_cast<std::uint8_t>(j >> 8), static_cast<std::uint8_t>(j)}));
        }
    }
    EXPECT_TRUE(faults.faults().empty());
}

// A refused read still returns Result::ok, since the exchange itself worked; the refusal is in the
// record. Status 1 is an abort, and the other nonzero values tried here count as a bridge failure.
// The four bytes that hold the size on success are then the code, here 0x2A = 42.
TEST_F(SdoTest, ReadStatusDecoding) {
    connect();
    struct Case {
        std::uint8_t status;
        SdoResult expected;
    };
    const Case cases[] = {{1, {0, VELK_SDO_ABORTED, 42}},
                          {2, {0, VELK_SDO_BRIDGE_FAILURE, 42}},
                          {7, {0, VELK_SDO_BRIDGE_FAILURE, 42}},
                          {0xFF, {0, VELK_SDO_BRIDGE_FAILURE, 42}}};
    for (const auto &c : cases) {
        peer.answer(8, responseFrame(8, {c.status, 0x00, 0x00, 0x00, 0x2A}));
        std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        SdoResult result{};
        EXPECT_EQ(services::sdoRead(core, node5, buffer, 4, &result), Result::ok);
        EXPECT_EQ(std::tie(result.size, result.status, result.abortCode),
                  std::tie(c.expected.size, c.expected.status, c.expected.abortCode))
            << int(c.status);
        // A refusal must not touch the caller's buffer.
        EXPECT_EQ(buffer[0], 0xEE);
    }
}

TEST_F(SdoTest, EntryLargerThanTheBufferGivesBufferTooSmall) {
    peer.answer(8, responseFrame(8, concat({{0x00}, be32(10), pattern(10)})));
    connect();
    Bytes buffer(8, 0xEE);
    SdoResult result{};
    // All ten bytes came with the start, yet none is copied: the caller gets the whole entry or
    // nothing, with the size it needs in result.size.
    EXPECT_EQ(services::sdoRead(core, node5, buffer.data(), 8, &result), Result::bufferTooSmall);
    EXPECT_EQ(result.size, 10);
    EXPECT_EQ(result.status, VELK_SDO_SUCCESS);
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
    // A negative size is no room at all.
    EXPECT_EQ(services::sdoRead(core, node5, buffer.data(), -5, &result), Result::bufferTooSmall);
    EXPECT_EQ(peer.received().size(), 18u);  // two start requests, no block
}

TEST_F(SdoTest, AnswersThatCannotBeTrustedEndTheReadKeepingWhatCame) {
    struct Case {
        const char *name;
        Bytes start;
        std::function<Bytes(std::uint16_t block)> block;
        std::size_t kept;  // bytes of the entry that reach the buffer
    };
    // 5000 bytes take 1440 in the start, two full blocks and 672 in a third, so block 2 is not the
    // last and must carry all 1444 bytes.
    const std::size_t size = 5000;
    const Bytes entry = pattern(size);
    // Everything the responders use is theirs: a late request may still be
    // answered after the case that made it is over.
    auto startOf = [entry](std::size_t carried) {
        return responseFrame(
            8,
            concat({{0x00}, be32(size), Bytes(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(carried))}));
    };
    auto goodBlock = [entry](std::uint16_t j) {
        // Good for j = 1 and 2 only: block 2 covers 2884 to 4328, while a full block 3 would run
        // to 5772, past the entry. No case gets that far, because the read ends at block 2 or
        // earlier.
        const auto from = entry.begin() + 1440 + (j - 1) * 1444;
        return responseFrame(9, concat({{0xFF}, Bytes(from, from + 1444)}));
    };
    // A bad start keeps nothing, and a bad block 2 keeps the 2884 bytes before it. The size FF FF
    // FF F0 is -16 when read as signed, and a start needs at least 5 bytes for its status and
    // size.
    const Case cases[] = {
        {"wrong marker in block 2", startOf(1440),
         [goodBlock](std::uint16_t j) {
             return j == 1 ? goodBlock(j) : responseFrame(9, concat({{0x00}, Bytes(1444, 1)}));
         },
         1440 + 1444},
        {"block 2 shorter than it must be", startOf(1440),
         [goodBlock](std::uint16_t j) {
             return j == 1 ? goodBlock(j) : responseFrame(9, concat({{0xFF}, Bytes(100, 1)}));
         },
         1440 + 1444},
        {"no answer to block 2", startOf(1440),
         [goodBlock](std::uint16_t j) { return j == 1 ? goodBlock(j) : Bytes{}; }, 1440 + 1444},
        {"start carries fewer bytes than the size says", startOf(1000), goodBlock, 0},
        {"negative size", responseFrame(8, {0x00, 0xFF, 0xFF, 0xFF, 0xF0}), goodBlock, 0},
        {"start shorter than its fixed fields", responseFrame(8, {0x00, 0x00, 0x00}), goodBlock, 0},
    };
    // The case without an answer to block 2 has to wait this timeout out before the read returns.
    core.setTcpTimeout(1000);
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.onRequest([c](const sim::Frame &request, PeerConnection &link) {
            if (request.id == 8) link.send(c.start);
            // The block number is put back together from its two bytes: 00 02 is block 2.
            if (request.id == 9) link.send(c.block(static_cast<std::uint16_t>(request.data[0] << 8 | request.data[1])));
        });
        Bytes buffer(size, 0xEE);
        SdoResult result{};
        EXPECT_EQ(services::sdoRead(core, node5, buffer.data(), static_cast<std::int32_t>(size), &result),
                  Result::noResponse);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.kept)),
                  Bytes(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        // The faulty blocks are filled with 0 or 1 after their first byte, so copying any part of
        // one would lower this count of untouched bytes.
        EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(c.kept), buffer.end(), 0xEE),
                  static_cast<std::ptrdiff_t>(size - c.kept));
    }
    EXPECT_TRUE(faults.faults().empty());  // none of these is a protocol fault report
}

TEST_F(SdoTest, WriteOfFourBytes) {
    peer.answer(10, responseFrame(10, concat({{0x00}, be32(4)})));
    connect();
    const Bytes data{0x0A, 0x0B, 0x0C, 0x0D};
    SdoResult result{};
    EXPECT_EQ(services::sdoWrite(core, {5, 0x2000, 0}, data.data(), 4, &result), Result::ok);
    // Data length 12, id 10, a zero byte, the address 05 20 00 00, the length 4 in four bytes,
    // then the data itself.
    EXPECT_EQ(peer.received(), (Bytes{0x00, 0x0C, 0x00, 0x0A, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
                                      0x0A, 0x0B, 0x0C, 0x0D}));
    // Taken from the value in the answer, not from the length passed in; the status test below
    // tells the two apart with 3002 against 3000.
    EXPECT_EQ(result.size, 4);
    EXPECT_EQ(result.status, VELK_SDO_SUCCESS);
}

TEST_F(SdoTest, WritesAtEveryBlockBoundary) {
    EntryServer server;
    server.attach(peer);
    connect();
    // The start has room for 1437 bytes after its address and length, and a block for 1443 after
    // its number, so either is 1445 bytes when full. 2880 = 1437 + 1443 ends on an edge.
    for (std::size_t length : {std::size_t{0}, std::size_t{1437}, std::size_t{1438}, std::size_t{2880},
                               std::size_t{2881}, std::size_t{100000}}) {
        SCOPED_TRACE(length);
        server.requests.clear();
        const Bytes data = pattern(length);
        SdoResult result{};
        // With length 0 a null data pointer is accepted, and the start goes out alone.
        ASSERT_EQ(
            services::sdoWrite(core, node5, length ? data.data() : nullptr, static_cast<std::int32_t>(length), &result),
            Result::ok);
        // The 2 stands for the start and the closing block: 1438 gives 0 + 2 = 2 messages, 2880
        // gives 1 + 2 = 3, and 100000 gives 68 + 2 = 70.
        const std::size_t messages = length <= 1437 ? 1 : (length - 1437) / 1443 + 2;
        ASSERT_EQ(server.requests.size(), messages);
        const auto &start = server.requests[0];
        EXPECT_EQ(start.id, 10);
        EXPECT_EQ(Bytes(start.data.begin(), start.data.begin() + 8),
                  concat({{0x05, 0x2F, 0x00, 0x00}, be32(static_cast<std::uint32_t>(length))}));
        Bytes sent(start.data.begin() + 8, start.data.end());
        for (std::size_t j = 1; j < messages; ++j) {
            const auto &block = server.requests[j];
            EXPECT_EQ(block.id, 11);
            EXPECT_EQ(Bytes(block.data.begin(), block.data.begin() + 2),
                      (Bytes{static_cast<std::uint8_t>(j >> 8), static_cast<std::uint8_t>(j)}));
            sent.insert(sent.end(), block.data.begin() + 2, block.data.end());
        }
        // Joining what the messages carried must give the data back with nothing lost, doubled or
        // out of order.
        EXPECT_EQ(sent, data);
    }
    // 2880 bytes end on a block edge: its last block carries no data.
    server.requests.clear();
    const Bytes data = pattern(2880);
    SdoResult result{};
    ASSERT_EQ(services::sdoWrite(core, node5, data.data(), 2880, &result), Result::ok);
    EXPECT_EQ(server.requests.back().data, (Bytes{0x00, 0x02}));
}

TEST_F(SdoTest, WriteStatusDecodingAndBlocksSentWhateverTheyReport) {
    // Start, block 1 and block 2 answered with these statuses in turn, and
    // the values 3000, 3001 and 3002, so that the record tells which it kept.
    struct Case {
        const char *name;
        std::array<std::uint8_t, 3> statuses;
        SdoResult expected;
    };
    // The first failure fixes both status and code, and a later success or failure does not
    // replace it. On success the size is the last answer's value. An unknown status changes
    // nothing: {0, 1, 9} keeps the abort of block 1 with its value 3001.
    const Case cases[] = {
        {"all well", {0, 0, 0}, {3002, VELK_SDO_SUCCESS, 0}},
        {"start aborted, last well: the refusal stands", {1, 0, 0}, {0, VELK_SDO_ABORTED, 3000}},
        {"a block a bridge failure, last well", {0, 2, 0}, {0, VELK_SDO_BRIDGE_FAILURE, 3001}},
        {"the first failure stands over a later one", {1, 2, 1}, {0, VELK_SDO_ABORTED, 3000}},
        {"last aborted", {0, 0, 1}, {0, VELK_SDO_ABORTED, 3002}},
        {"last a bridge failure", {0, 0, 2}, {0, VELK_SDO_BRIDGE_FAILURE, 3002}},
        {"unknown last status keeps the one before", {0, 1, 9}, {0, VELK_SDO_ABORTED, 3001}},
        {"unknown everywhere keeps the first setting", {9, 9, 9}, {0, VELK_SDO_SUCCESS, 0}},
    };
    connect();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int answered = 0;
        peer.onRequest([&](const sim::Frame &request, PeerConnection &link) {
            const auto at = static_cast<std::size_t>(answered++);
            link.send(
                responseFrame(request.id, concat({{c.statuses[at]}, be32(3000 + static_cast<std::int32_t>(at))})));
        });
        // 3000 bytes make (3000 - 1437) / 1443 + 2 = 3 messages, one for each status in a case.
        const Bytes data = pattern(3000);
        SdoResult result{-1, -1, -1};
        EXPECT_EQ(services::sdoWrite(core, node5, data.data(), 3000, &result), Result::ok);
        // The blocks go out even after the start has been refused, so the number of answers does
        // not depend on the statuses.
        EXPECT_EQ(answered, 3);
        EXPECT_EQ(std::tie(result.size, result.status, result.abortCode),
                  std::tie(c.expected.size, c.expected.status, c.expected.abortCode));
    }
}

TEST_F(SdoTest, RefusedAndFailedWrites) {
    connect();
    const Bytes data = pattern(16);
    SdoResult result{-1, -1, -1};
    // A negative length is refused before anything is sent, and the record keeps the caller's
    // values.
    EXPECT_EQ(services::sdoWrite(core, node5, data.data(), -1, &result), Result::failed);
    EXPECT_EQ(result.status, -1);  // nothing started
    EXPECT_TRUE(peer.received().empty());
    // An answer shorter than its status and value is none.
    peer.answer(10, responseFrame(10, {0x00, 0x00}));
    EXPECT_EQ(services::sdoWrite(core, node5, data.data(), 16, &result), Result::noResponse);
    // This write did start, so the record no longer holds -1 although no usable answer came.
    EXPECT_EQ(std::tie(result.size, result.status, result.abortCode), std::make_tuple(0, 1, 0));
}

// Uses no fixture, so the exports are called without a CAN_Connect in this test.
TEST(SdoExports, WithoutALinkBothReturnNotConnectedAndLeaveTheRecord) {
    std::uint8_t buffer[4];
    SdoResult result{-1, -1, -1};
    EXPECT_EQ(CAN_SDORead(5, 0x1000, 0, buffer, 4, &result), VELK_NOT_CONNECTED);
    EXPECT_EQ(CAN_SDOWrite(5, 0x1000, 0, buffer, 4, &result), VELK_NOT_CONNECTED);
    EXPECT_EQ(result.status, -1);
    // Null arguments are reported ahead of the missing link: the same call with valid pointers
    // gives VELK_NOT_CONNECTED.
    EXPECT_EQ(CAN_SDORead(5, 0x1000, 0, nullptr, 4, &result), VELK_FAILED);
    EXPECT_EQ(CAN_SDORead(5, 0x1000, 0, buffer, 4, nullptr), VELK_FAILED);
}

// ---- Against the simulator, through the exports --------------------------

class SimulatedDictionary : public ::testing::Test {
protected:
    // The bridge must be running before the connect, which takes its address from the bridge's own
    // options.
    void SetUp() override {
        bridge = sim::startOnFreeLoopback({});
        ASSERT_TRUE(bridge);
        ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
        ASSERT_EQ(CAN_Connect(addressInteger(bridge->options().address)), VELK_OK);
    }
    // Runs before the fixture's members are destroyed, so the library lets go of the link while
    // the bridge still exists.
    void TearDown() override { CAN_Disconnect(); }

    // Entry data has its low byte first, unlike the protocol's own fields: 78 56 34 12 reads as
    // 0x12345678.
    std::uint32_t readU32(int index, int subindex) {
        std::uint8_t b[4] = {};
        SdoResult r{};
        EXPECT_EQ(CAN_SDORead(1, index, subindex, b, 4, &r), VELK_OK);
        EXPECT_EQ(r.status, VELK_SDO_SUCCESS);
        EXPECT_EQ(r.size, 4);
        // The top byte is made unsigned before the shift, because a value of 0x80 or more moved up
        // by 24 does not fit a signed int.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    std::unique_ptr<sim::BridgeSimulator> bridge;
};

TEST_F(SimulatedDictionary, IdentityObjectAndDeviceName) {
    std::uint8_t count = 0;
    SdoResult r{};
    ASSERT_EQ(CAN_SDORead(1, 0x1018, 0, &count, 1, &r), VELK_OK);
    // Sub-index 0 of a record holds its highest sub-index, here the four identity values read
    // next.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(readU32(0x1018, 1), 0x5A7u);
    EXPECT_EQ(readU32(0x1018, 2), 0x1001u);
    EXPECT_EQ(readU32(0x1018, 3), 0x10002u);
    EXPECT_EQ(readU32(0x1018, 4), 0x10000001u);
    EXPECT_EQ(readU32(0x1000, 0), 0x191u);
    char name[64] = {};
    // One byte is held back so that the zeroed array still ends the string; the 11 bytes of the
    // entry bring no terminator.
    ASSERT_EQ(CAN_SDORead(1, 0x1008, 0, reinterpret_cast<std::uint8_t *>(name), sizeof name - 1, &r), VELK_OK);
    EXPECT_STREQ(name, "VelkSim I/O");
    EXPECT_EQ(r.size, 11);
}

TEST_F(SimulatedDictionary, OneMebibyteDomainWrittenAndReadBackBitForBit) {
    Bytes data(1u << 20);
    // A fixed seed gives the same bytes on each run.
    std::mt19937 random(20261222);
    for (auto &b : data) b = static_cast<std::uint8_t>(random());
    SdoResult r{};
    // At 1437 bytes in the start and 1443 a block this is 727 messages, so block numbers pass 255
    // and need their high byte.
    ASSERT_EQ(CAN_SDOWrite(1, 0x2F00, 0, data.data(), static_cast<std::int32_t>(data.size()), &r), VELK_OK);
    EXPECT_EQ(r.status, VELK_SDO_SUCCESS);
    EXPECT_EQ(r.size, static_cast<std::int32_t>(data.size()));
    // Looking at the bridge's own copy keeps a mistake made alike in writing and reading from
    // cancelling itself out.
    EXPECT_EQ(bridge->objectValue(1, 0x2F00, 0), data);
    // One byte more than the entry, so r.size has to come from the entry and not from the room;
    // the spare is dropped before comparing.
    Bytes back(data.size() + 1, 0);
    ASSERT_EQ(CAN_SDORead(1, 0x2F00, 0, back.data(), static_cast<std::int32_t>(back.size()), &r), VELK_OK);
    EXPECT_EQ(r.size, static_cast<std::int32_t>(data.size()));
    back.pop_back();
    EXPECT_TRUE(back == data);
}

TEST_F(SimulatedDictionary, FailuresComeBackWithTheirCodes) {
    struct Case {
        const char *name;
        bool write;
        // `length` is the room for a read and the number of bytes sent for a write; it must not
        // exceed the 4-byte buffer below.
        int node, index, subindex, length;
        std::int32_t status;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"missing object", false, 1, 0x6000, 0, 4, VELK_SDO_ABORTED, 0x06020000},
        {"missing sub-index", false, 1, 0x1018, 9, 4, VELK_SDO_ABORTED, 0x06090011},
        {"read-only entry", true, 1, 0x1018, 1, 4, VELK_SDO_ABORTED, 0x06010002},
        {"write-only entry", false, 1, 0x2101, 0, 4, VELK_SDO_ABORTED, 0x06010001},
        {"wrong length", true, 1, 0x2002, 0, 2, VELK_SDO_ABORTED, 0x06070013},
        {"no such node", false, 99, 0x1000, 0, 4, VELK_SDO_BRIDGE_FAILURE, 0x05040000},
        {"node off the bus", true, 2, 0x2002, 0, 4, VELK_SDO_BRIDGE_FAILURE, 0x05040000},
    };
    // Node 2 is silenced before the loop, so its case ends like that of the absent node 99: a
    // bridge failure with code 0x05040000.
    ASSERT_TRUE(bridge->setNodeSilent(2, true));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t buffer[4] = {1, 2, 3, 4};
        SdoResult r{};
        const ApiResult got = c.write ? CAN_SDOWrite(c.node, c.index, c.subindex, buffer, c.length, &r)
                                      : CAN_SDORead(c.node, c.index, c.subindex, buffer, c.length, &r);
        // The exports return VELK_OK for all of these; only the record tells that the transfer
        // failed.
        EXPECT_EQ(got, VELK_OK);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(static_cast<std::uint32_t>(r.abortCode), c.code);
        EXPECT_EQ(r.size, 0);
    }
    // A failed write leaves the entry as it was; a good one changes it.
    EXPECT_EQ(bridge->objectValue(1, 0x2002, 0), (Bytes{0x78, 0x56, 0x34, 0x12}));
    const Bytes value{1, 0, 0, 0};
    SdoResult r{};
    ASSERT_EQ(CAN_SDOWrite(1, 0x2002, 0, value.data(), 4, &r), VELK_OK);
    EXPECT_EQ(r.status, VELK_SDO_SUCCESS);
    EXPECT_EQ(readU32(0x2002, 0), 1u);
}

TEST_F(SimulatedDictionary, AWriteBeyondALimitComesBackAbortedWithItsCode) {
    // The setting 0x2001 held to 0..1000.
    ASSERT_TRUE(bridge->setObject(1, 0x2001, 0,
                                  {{0x34, 0x12},
                                   sim::Access::readWrite,
                                   true,
                                   static_cast<std::uint16_t>(canopen::DataType::unsigned16),
                                   {0x00, 0x00},
                                   {0xE8, 0x03}}));
    // Low byte first, this is 0x03E9 = 1001, one above the upper limit E8 03 = 1000.
    const std::uint8_t tooHigh[2] = {0xE9, 0x03};
    SdoResult r{};
    ASSERT_EQ(CAN_SDOWrite(1, 0x2001, 0, tooHigh, 2, &r), VELK_OK);
    EXPECT_EQ(r.status, VELK_SDO_ABORTED);
    EXPECT_EQ(static_cast<std::uint32_t>(r.abortCode), 0x06090031u);
    EXPECT_EQ(r.size, 0);
    // The value kept, 0x1234 = 4660, is itself above the limit: setObject took it, so it is the
    // write over the link that is held to the range.
    EXPECT_EQ(bridge->objectValue(1, 0x2001, 0), (Bytes{0x34, 0x12}));
}

}  // namespace
}  // namespace velk::test
