// SPDX-License-Identifier: MIT
// A node's SDO server frame by frame, driven by a small client of the
// test's own that speaks every kind of transfer and checks every answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "canopen/data_type.h"
#include "node_sdo_server.h"
#include "object_dictionary.h"

namespace velk::test {
namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;
using Frame = std::array<std::uint8_t, 8>;

// Plays the client's side of the SDO protocol in memory: a value becomes request frames, each is
// handed to the server under test, and the answers are checked before the next goes out. Values
// land in an object dictionary the test reads directly, and a finished or refused download leaves
// a record. Some tests move whole values in the different transfer modes, one replays fixed frames
// against expected answers, and others look at reset and at the memory held. The server keeps one
// transfer at a time: a new start replaces an unfinished one.
constexpr std::uint8_t node = 5;
constexpr std::uint16_t domainIndex = 0x2F00;
constexpr std::uint32_t toggleAbort = 0x05030000, commandAbort = 0x05040001, blockSizeAbort = 0x05040002,
                        crcAbort = 0x05040004;
// A loop over segments stops here, should the server never end a transfer.
constexpr std::size_t maxSegments = maxEntrySize / 7 + 16;

constexpr std::uint16_t number(canopen::DataType type) { return static_cast<std::uint16_t>(type); }

// The bytes run from 1 to 251 and are never 0, so zero padding cannot pass for data. They repeat
// only after 251 bytes, which is no multiple of 7 or of a sub-block's 889, so a segment or
// sub-block stored twice or in the wrong place shows up. The first three are 1, 14 and 27.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 % 251 + 1);
    return bytes;
}

std::uint16_t crcOf(const Bytes &bytes) {
    // Bit by bit, apart from the server's table.
    unsigned crc = 0;
    // Polynomial 0x1021, start value 0, highest bit first. For the single byte 01 the register
    // starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021. No bytes
    // at all give 0.
    for (const std::uint8_t b : bytes) {
        crc ^= static_cast<unsigned>(b) << 8;
        // The register is wider than 16 bits, so the mask drops the bit shifted out at the top.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1) & 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

// Eight bytes: those given, then zeros.
Frame frame(std::initializer_list<unsigned> bytes) {
    // Takes at most eight values, as the count is not checked against the array.
    Frame f{};
    std::size_t i = 0;
    for (const unsigned b : bytes) f[i++] = static_cast<std::uint8_t>(b);
    return f;
}

// The request's command, index and subindex, then `tail` from byte 4 on.
Frame withIndex(unsigned command, std::uint16_t index, std::uint8_t subindex, std::uint32_t tail = 0) {
    // Index and tail go low byte first: command 0x21, index 0x2F00, subindex 0 and a tail of 20
    // become 21 00 2F 00 14 00 00 00.
    return frame({command, index & 0xFFu, static_cast<unsigned>(index >> 8), subindex, tail & 0xFFu, tail >> 8 & 0xFFu,
                  tail >> 16 & 0xFFu, tail >> 24});
}

Frame abortFrame(std::uint16_t index, std::uint8_t subindex, std::uint32_t code) {
    return withIndex(0x80, index, subindex, code);
}

std::uint32_t le32(const Frame &f) {
    // The top byte is widened to unsigned before its shift, because shifting it as an int by 24
    // could reach the sign bit.
    return static_cast<std::uint32_t>(f[4] | f[5] << 8 | f[6] << 16) | static_cast<std::uint32_t>(f[7]) << 24;
}

// How the client downloads and uploads.
struct Mode {
    enum Kind { normal, block } kind = normal;
    bool sized = true;           // say the size first
    bool expedite = true;        // normal: four bytes or fewer in the first frame
    bool crc = true;             // block: the client checks one
    std::uint8_t blocks = 127;   // block upload: the sub-block the client asks for
    std::uint8_t threshold = 0;  // block upload: the client's switch to a normal upload
    std::size_t drop = 0;        // block: the segment (counted from 1) lost once; 0 for none
    const char *name = "";
};

// An abort of 0 means the server did not abort. After an abort part-way, the value still holds the
// segments that came before it.
struct Result {
    std::uint32_t abort = 0;
    Bytes value;
};

// A client on the bus with one server: frames out, frames in.
class Client {
public:
    Client(ObjectDictionary &od, NodeSdoServer &server) : od_(od), server_(server) {}

    // The server's answers, each checked to be a whole frame from the node.
    const std::vector<CanFrame> &send(std::span<const std::uint8_t> request) {
        // The answers are kept in one vector that the next request clears, so a caller must copy
        // what it needs before it sends again. The reference returned here goes stale in content,
        // not in address, which the block transfers rely on.
        answers_.clear();
        server_.onRequest(od_, request, &answers_);
        for (const CanFrame &answer : answers_) {
            if (answer.cobId != sdoResponseBase + node || answer.remote || answer.length != 8) {
                ADD_FAILURE() << "an answer on " << answer.cobId << " with " << int(answer.length) << " bytes";
                break;
            }
        }
        return answers_;
    }
    const std::vector<CanFrame> &send(const Frame &request) { return send(std::span<const std::uint8_t>(request)); }

    // The one answer; all zeros, and a failure, for none or many.
    Frame one(const Frame &request) {
        const auto &answers = send(request);
        // Returns a copy, so the frame stays valid across later requests.
        if (answers.size() == 1) return answers[0].data;
        ADD_FAILURE() << answers.size() << " answers to a request of command 0x" << std::hex << int(request[0]);
        return {};
    }

    std::uint32_t download(std::uint16_t index, std::uint8_t subindex, const Bytes &value, const Mode &mode) {
        return mode.kind == Mode::block ? blockDownload(index, subindex, value, mode)
                                        : normalDownload(index, subindex, value, mode);
    }

    Result upload(std::uint16_t index, std::uint8_t subindex, const Mode &mode) {
        if (mode.kind == Mode::normal) return normalUpload(one(withIndex(0x40, index, subindex)), index, subindex);
        // The block request carries the sub-block size in byte 4 and the threshold in byte 5. With
        // a CRC its command is 0xA4, without one 0xA0.
        const Frame ready = one(frame({0xA0u | (mode.crc ? 0x04u : 0u), index & 0xFFu,
                                       static_cast<unsigned>(index >> 8), subindex, mode.blocks, mode.threshold}));
        // Switched to a normal upload: the server's answer says so.
        if ((ready[0] & 0xE0) == 0x40) return normalUpload(ready, index, subindex);
        return blockUpload(ready, index, subindex, mode);
    }

private:
    static bool aborted(const Frame &answer, std::uint32_t *code) {
        // The code is written only for an abort frame and is otherwise left as it was, so callers
        // can test and fetch it in one step.
        if (answer[0] != 0x80) return false;
        *code = le32(answer);
        return true;
    }

    std::uint32_t normalDownload(std::uint16_t index, std::uint8_t subindex, const Bytes &value, const Mode &mode) {
        const std::size_t size = value.size();
        std::uint32_t code = 0;
        const Frame done = withIndex(0x60, index, subindex);
        // An empty value goes in segments, because the size field of an expedited frame counts 0
        // to 3 unused bytes out of four and so cannot say that there are none.
        if (mode.expedite && size >= 1 && size <= 4) {
            // Bits 2 and 3 hold the number of unused bytes: four bytes give 0x23, two give 0x2B,
            // one gives 0x2F.
            Frame request = withIndex(0x23u | static_cast<unsigned>(4 - size) << 2, index, subindex);
            std::copy(value.begin(), value.end(), request.begin() + 4);
            const Frame answer = one(request);
            if (aborted(answer, &code)) return code;
            EXPECT_EQ(answer, done);
            return 0;
        }
        Frame answer = one(mode.sized ? withIndex(0x21, index, subindex, static_cast<std::uint32_t>(size))
                                      : withIndex(0x20, index, subindex));
        if (aborted(answer, &code)) return code;
        EXPECT_EQ(answer, done);
        unsigned toggle = 0;
        // The body runs once even for an empty value, whose only segment is 0x0F: seven bytes
        // unused, and last. Eight bytes take two segments, 0x00 with seven bytes and 0x1D with
        // one, where 0x1D is the toggle 0x10, six unused bytes shifted to 0x0C, and the last flag.
        // The toggle starts at 0 and flips after each answered segment.
        for (std::size_t at = 0, segments = 0; segments < maxSegments; ++segments, toggle ^= 0x10) {
            const std::size_t count = std::min<std::size_t>(7, size - at);
            const bool last = at + count == size;
            Frame segment = frame({toggle | static_cast<unsigned>(7 - count) << 1 | (last ? 1u : 0u)});
            std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), count, segment.begin() + 1);
            at += count;
            answer = one(segment);
            if (aborted(answer, &code)) return code;
            if (answer != frame({0x20u | toggle})) {
                ADD_FAILURE() << "segment answered with 0x" << std::hex << int(answer[0]);
                // Stands for a broken exchange, apart from 0 for success and from the abort codes
                // the tests expect.
                return ~0u;
            }
            if (last) return 0;
        }
        ADD_FAILURE() << "no end";
        return ~0u;
    }

    // Works from the server's first answer rather than asking for it, so that a block upload the
    // server has switched to a normal one can go on here.
    Result normalUpload(const Frame &start, std::uint16_t index, std::uint8_t subindex) {
        Result result;
        if (aborted(start, &result.abort)) return result;
        EXPECT_EQ(start[1] | start[2] << 8, index);
        EXPECT_EQ(start[3], subindex);
        if (start[0] & 0x02) {  // expedited, with its size
            EXPECT_EQ(start[0] & 0xF3, 0x43);
            // The unused count is cut from the end of the frame: 0x4B has 2 in bits 2 and 3, so
            // two of the four bytes are the value.
            result.value.assign(start.begin() + 4, start.end() - (start[0] >> 2 & 3));
            return result;
        }
        EXPECT_EQ(start[0], 0x41);
        const std::size_t size = le32(start);
        unsigned toggle = 0;
        for (std::size_t segments = 0; segments < maxSegments; ++segments, toggle ^= 0x10) {
            // Each request carries the toggle that its answer must repeat. It begins at 0 here
            // whatever an earlier transfer ended with.
            const Frame segment = one(frame({0x60u | toggle}));
            if (aborted(segment, &result.abort)) return result;
            EXPECT_EQ(segment[0] & 0xF0, toggle);
            // Bits 1 to 3 count the unused bytes: a segment 0x1D has 6, so one byte is taken.
            result.value.insert(result.value.end(), segment.begin() + 1, segment.end() - (segment[0] >> 1 & 7));
            if (segment[0] & 1) {
                // The announced size is held against the sum of the segments only at the last one,
                // when it must match exactly.
                EXPECT_EQ(result.value.size(), size);
                return result;
            }
        }
        ADD_FAILURE() << "no end";
        return result;
    }

    std::uint32_t blockDownload(std::uint16_t index, std::uint8_t subindex, const Bytes &value, const Mode &mode) {
        const std::size_t size = value.size();
        std::uint32_t code = 0;
        // Bit 2 offers a CRC and bit 1 says that the size follows, so a request with both is 0xC6.
        // Without a size the last four bytes stay 0.
        const Frame ready = one(withIndex(0xC0u | (mode.crc ? 0x04u : 0u) | (mode.sized ? 0x02u : 0u), index, subindex,
                                          mode.sized ? static_cast<std::uint32_t>(size) : 0));
        if (aborted(ready, &code)) return code;
        EXPECT_EQ(ready, (withIndex(0xA4, index, subindex, 127)));
        // The offset in at covers what the server has acknowledged, while sent counts every
        // segment put out, repeats included, so that a drop is found by its place in the whole
        // transfer.
        std::size_t blocks = ready[4], at = 0, sent = 0;
        bool lost = false;
        for (std::size_t subBlocks = 0; subBlocks < maxSegments; ++subBlocks) {
            // Each sub-block begins at the acknowledged offset with sequence numbers from 1 again.
            // That is how segments behind a gap are sent a second time.
            std::size_t sequence = 0, from = at;
            bool last = false;
            const std::vector<CanFrame> *answers = nullptr;
            while (sequence < blocks && !last) {
                const std::size_t count = std::min<std::size_t>(7, size - from);
                // An empty value makes the very first segment the last one, sent as 0x81 without
                // data.
                last = from + count == size;
                Frame segment = frame({static_cast<unsigned>(++sequence) | (last ? 0x80u : 0u)});
                std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(from), count, segment.begin() + 1);
                from += count;
                // A lost segment never reaches the server.
                if (++sent == mode.drop && !lost) {
                    // Skipping the send leaves answers as the previous segment set it, or null for
                    // the first. The lost segment must therefore not be the last of its sub-block,
                    // or no acknowledgement would be found after the loop.
                    lost = true;
                    continue;
                }
                answers = &send(segment);
                // An abort may come at any segment, so it is looked for before the check that the
                // server stays silent within a sub-block.
                if (!answers->empty() && (*answers)[0].data[0] == 0x80) return le32((*answers)[0].data);
                if (sequence < blocks && !last && !answers->empty()) {
                    ADD_FAILURE() << "an answer within a sub-block";
                    return ~0u;
                }
            }
            // Only the segment that completes the sub-block, by its number or by its last flag, is
            // answered, and the answer has to be an acknowledgement.
            if (answers == nullptr || answers->size() != 1 || (*answers)[0].data[0] != 0xA2) {
                ADD_FAILURE() << "no acknowledgement of a sub-block";
                return ~0u;
            }
            const Frame ack = (*answers)[0].data;
            // The acknowledged number counts the segments taken in order and cannot exceed what
            // this sub-block sent.
            EXPECT_LE(ack[1], sequence);
            EXPECT_EQ(ack[2], 127);
            // Moves on by the acknowledged segments alone. With segment 126 of 127 lost the server
            // acknowledges 125, so the offset grows by 875 bytes and the next sub-block starts
            // with the lost segment.
            at += ack[1] * std::size_t{7};
            blocks = ack[2];
            // Both conditions are needed: if the last segment went out behind a gap, its number is
            // not acknowledged and another sub-block has to carry it again.
            if (last && ack[1] == sequence) {
                // The end request tells how many bytes of the last segment are padding. For 20
                // bytes that is 1, for 14 it is 0. Size 0 needs its own case, because the formula
                // gives 0 there although all seven bytes are unused.
                const unsigned unused = size == 0 ? 7 : static_cast<unsigned>((7 - size % 7) % 7);
                const std::uint16_t crc = mode.crc ? crcOf(value) : 0;
                const Frame end = one(frame({0xC1u | unused << 2, crc & 0xFFu, static_cast<unsigned>(crc >> 8)}));
                if (aborted(end, &code)) return code;
                EXPECT_EQ(end, frame({0xA1}));
                return 0;
            }
        }
        ADD_FAILURE() << "no end";
        return ~0u;
    }

    Result blockUpload(const Frame &ready, std::uint16_t index, std::uint8_t subindex, const Mode &mode) {
        Result result;
        if (aborted(ready, &result.abort)) return result;
        EXPECT_EQ(ready[0], 0xC6);  // CRC and size
        EXPECT_EQ(ready[1] | ready[2] << 8, index);
        EXPECT_EQ(ready[3], subindex);
        const std::size_t size = le32(ready);
        // One request brings the whole first sub-block, so from here on answers holds a list of
        // segments and not a single reply.
        const std::vector<CanFrame> *answers = &send(frame({0xA3}));
        std::size_t received = 0;
        for (std::size_t subBlocks = 0; subBlocks < maxSegments; ++subBlocks) {
            if (answers->size() == 1 && (*answers)[0].data[0] == 0x80) {
                result.abort = le32((*answers)[0].data);
                return result;
            }
            // A sub-block may be shorter than asked for, but it is neither empty nor longer than
            // the size the client gave.
            if (answers->empty() || answers->size() > mode.blocks) {
                ADD_FAILURE() << "a sub-block of " << answers->size() << " segments";
                return result;
            }
            std::size_t taken = 0;
            // Once a gap is seen, the short-circuit keeps the received counter from moving on. It
            // stays at the dropped number for the rest of this sub-block and passes it in the
            // next, so the same drop cannot strike twice.
            bool gap = false, last = false;
            for (const CanFrame &segment : *answers) {
                // What follows a lost segment is dropped, as CiA 301 has it.
                gap = gap || ++received == mode.drop;
                if (gap) continue;
                // The low seven bits are the sequence number, counted from 1 in each sub-block;
                // the top bit is the last flag and is masked out.
                EXPECT_EQ(segment.data[0] & 0x7F, taken + 1);
                ++taken;
                // All seven bytes are kept, padding included, as the unused count is known only
                // from the end frame.
                result.value.insert(result.value.end(), segment.data.begin() + 1, segment.data.end());
                // Set only by a segment that was taken. If the final one arrives behind a gap,
                // this stays false and the loop goes round for it again.
                last = segment.data[0] & 0x80;
            }
            // Sent after the loop over the segments, because sending clears the list being walked.
            // The reply is the next sub-block, starting behind the acknowledged segments, or the
            // end frame once the last was taken.
            answers = &send(frame({0xA2, static_cast<unsigned>(taken), mode.blocks}));
            if (last) break;
        }
        // The mask leaves out bits 2 to 4, which hold the unused count, so end frames from 0xC1 to
        // 0xDD are accepted.
        if (answers->size() != 1 || ((*answers)[0].data[0] & 0xE3) != 0xC1) {
            ADD_FAILURE() << "no end of the block upload";
            return result;
        }
        const Frame end = (*answers)[0].data;
        const std::size_t unused = end[0] >> 2 & 7;
        EXPECT_GE(result.value.size(), unused);
        // Cuts the padding off the end. The smaller of the two numbers is taken so that the
        // subtraction cannot wrap below zero when too little came.
        result.value.resize(result.value.size() - std::min(unused, result.value.size()));
        EXPECT_EQ(result.value.size(), size);
        // Without a CRC agreed on, the server is expected to leave those two bytes 0.
        EXPECT_EQ(end[1] | end[2] << 8, mode.crc ? crcOf(result.value) : 0);
        // The client's closing confirmation gets no reply.
        EXPECT_TRUE(send(frame({0xA1})).empty());
        return result;
    }

    ObjectDictionary &od_;
    NodeSdoServer &server_;
    std::vector<CanFrame> answers_;
};

// Gives each test a fresh dictionary, server and client. The dictionary mixes entries that differ
// in access, size and limits, so that a refusal can be provoked by choosing an index.
class NodeSdoServerTest : public ::testing::Test {
protected:
    NodeSdoServerTest() {
        // The domain is the one entry without a fixed size, so values of different lengths are
        // written there. It starts empty.
        od.set(domainIndex, 0, {{}, Access::readWrite, false, number(canopen::DataType::domain)});
        od.set(0x2000, 0, {{0x78, 0x56, 0x34, 0x12}, Access::readWrite, true, number(canopen::DataType::unsigned32)});
        od.set(0x2001, 0, {{0x34, 0x12}, Access::readWrite, true, number(canopen::DataType::unsigned16)});
        od.set(0x2002, 0, {{1, 0, 0, 0}, Access::readOnly, true, number(canopen::DataType::unsigned32)});
        od.set(0x2003, 0, {{2, 0, 0, 0}, Access::writeOnly, true, number(canopen::DataType::unsigned32)});
        od.set(0x2004, 1, {{3}, Access::readWrite, true, number(canopen::DataType::unsigned8)});
        // The last list is the upper limit: 100 is the largest value accepted, which the script
        // writing 101 relies on.
        od.set(0x2005, 0, {{10}, Access::readWrite, true, number(canopen::DataType::unsigned8), {}, {100}});
    }

    // The entry must exist, since the pointer is not checked. The reference is to the dictionary's
    // own bytes, so a test that wants the earlier value has to copy it.
    const Bytes &value(std::uint16_t index, std::uint8_t subindex = 0) { return od.entry(index, subindex)->value; }

    ObjectDictionary od;
    std::vector<SdoWriteRecord> records;
    // The callback appends to the records above and the client below keeps references to the
    // dictionary and the server, so the order of these members matters when they are built and
    // destroyed.
    NodeSdoServer server{node, [this](const SdoWriteRecord &record) { records.push_back(record); }};
    Client client{od, server};
};

// Turning off expedite in the second mode sends even one to four bytes in segments, which the
// first mode puts in a single frame.
const Mode downloadModes[] = {
    {.name = "expedited or segmented"},
    {.sized = false, .expedite = false, .name = "segmented without a size"},
    {.kind = Mode::block, .name = "block"},
    {.kind = Mode::block, .sized = false, .crc = false, .name = "block without size or CRC"},
};
// Sub-blocks of 3 segments carry 21 bytes, so already a value of 22 bytes or more needs several of
// them.
const Mode uploadModes[] = {
    {.name = "expedited or segmented"},
    {.kind = Mode::block, .name = "block"},
    {.kind = Mode::block, .crc = false, .blocks = 3, .name = "block of 3 without CRC"},
};
// The sizes sit at the edges: 4 is the most one frame carries, 5 the first to need segments; 7
// fills one segment and 8 begins a second. A sub-block holds 127 times 7, or 889 bytes, so 890
// begins another.
const std::size_t sizes[] = {0, 1, 4, 5, 7, 8, 14, 889, 890, 100000};

TEST_F(NodeSdoServerTest, EveryKindOfTransferCarriesValuesOfEverySize) {
    for (const std::size_t size : sizes) {
        const Bytes written = pattern(size);
        for (const Mode &down : downloadModes) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + down.name);
            records.clear();
            // Puts a known byte in place before each download, so that the value left by the
            // previous mode cannot make a download that stored nothing look right.
            od.set(domainIndex, 0, {{0xEE}, Access::readWrite, false, number(canopen::DataType::domain)});
            ASSERT_EQ(client.download(domainIndex, 0, written, down), 0u);
            ASSERT_EQ(value(domainIndex), written);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].node, node);
            EXPECT_EQ(records[0].index, domainIndex);
            EXPECT_EQ(records[0].abort, 0u);
            EXPECT_EQ(records[0].size, size);
            // The record keeps only the beginning of a long value, so the comparison stops at
            // maxHead bytes while the size still counts all of them.
            const auto head = static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, SdoWriteRecord::maxHead));
            EXPECT_EQ(records[0].head, Bytes(written.begin(), written.begin() + head));
            for (const Mode &up : uploadModes) {
                SCOPED_TRACE(std::string("up ") + up.name);
                const Result read = client.upload(domainIndex, 0, up);
                EXPECT_EQ(read.abort, 0u);
                EXPECT_EQ(read.value, written);
                // The upload must have closed the transfer, even though its last frame from the
                // client goes unanswered.
                EXPECT_FALSE(server.busy());
            }
        }
    }
}

// A segment lost on the way either side: the receiver acknowledges what came
// in order, and the sender sends the rest again.
TEST_F(NodeSdoServerTest, ABlockTransferSendsAgainWhatALostSegmentCutOff) {
    // 2000 bytes are 285 full segments and one of 5 bytes. They fall into sub-blocks of 127, 127
    // and 32 segments, so 1 and 2 are lost at the start, 126 is the last but one of the first
    // sub-block, 128 opens the second, and 285 is the last but one of all.
    const Bytes written = pattern(2000);
    // Of 286 segments; not the last of a sub-block, whose loss only a
    // time-out would tell.
    for (const std::size_t drop : {1, 2, 126, 128, 285}) {
        SCOPED_TRACE(drop);
        ASSERT_EQ(client.download(domainIndex, 0, written, {.kind = Mode::block, .drop = drop}), 0u);
        EXPECT_EQ(value(domainIndex), written);
        const Result read = client.upload(domainIndex, 0, {.kind = Mode::block, .drop = drop});
        EXPECT_EQ(read.abort, 0u);
        EXPECT_EQ(read.value, written);
    }
}

// The client's threshold: a value no longer goes the normal way.
TEST_F(NodeSdoServerTest, ABlockUploadOfAShortValueSwitchesToANormalOne) {
    // An empty mode means a normal download, which goes in segments here because 20 bytes do not
    // fit the first frame.
    ASSERT_EQ(client.download(domainIndex, 0, pattern(20), {}), 0u);
    // A threshold of 20 still covers the 20-byte value and gives a normal upload, 0x41 with the
    // size. With 19, two lines on, the value is longer and the answer is 0xC6, a block upload.
    EXPECT_EQ(client.one(frame({0xA4, 0x00, 0x2F, 0, 127, 20})), withIndex(0x41, domainIndex, 0, 20));
    // The first of three segments: toggle 0, no unused bytes, not the last. The upload is left
    // unfinished, and the next start takes its place.
    EXPECT_EQ(client.one(frame({0x60})).at(0), 0x00);
    EXPECT_EQ(client.one(frame({0xA4, 0x00, 0x2F, 0, 127, 19})), withIndex(0xC6, domainIndex, 0, 20));
    // Four bytes within the threshold fit the switched answer itself, 0x43 with the data. Nothing
    // remains to be sent, so the server is idle afterwards.
    EXPECT_EQ(client.one(frame({0xA4, 0x00, 0x20, 0, 127, 4})), frame({0x43, 0x00, 0x20, 0, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_FALSE(server.busy());
}

// Of a value without a size in the first frame, as much as the entry takes.
TEST_F(NodeSdoServerTest, AnExpeditedDownloadWithoutASizeTakesWhatTheEntryHolds) {
    // Command 0x22 is expedited without giving a size. The 16-bit entry takes CD AB and leaves the
    // FF FF behind it, while the domain, having no fixed size, takes all four bytes.
    EXPECT_EQ(client.one(frame({0x22, 0x01, 0x20, 0, 0xCD, 0xAB, 0xFF, 0xFF})), withIndex(0x60, 0x2001, 0));
    EXPECT_EQ(value(0x2001), (Bytes{0xCD, 0xAB}));
    EXPECT_EQ(client.one(frame({0x22, 0x00, 0x2F, 0, 1, 2, 3, 4})), withIndex(0x60, domainIndex, 0));
    EXPECT_EQ(value(domainIndex), (Bytes{1, 2, 3, 4}));
}

// One step of a script: a request and the answers it must get.
struct Step {
    Bytes request;
    std::vector<Frame> answers;
};

// Sends all eight bytes of the frame. The scripts with short or empty requests give their bytes
// directly instead.
Step ask(const Frame &request, std::vector<Frame> answers) { return {{request.begin(), request.end()}, answers}; }

// Differs from each abort code in the scripts, and from 0, which the log uses for a download that
// was taken.
const std::uint32_t noRecord = ~0u;

struct Script {
    const char *name;
    std::vector<Step> steps;
    // The abort of the one download logged; noRecord for none.
    std::uint32_t logged = noRecord;
    std::size_t loggedSize = 0;
};

// Every refusal with the code the bridge's own SDO service gives, in the
// frame CiA 301 has for it, and what the log keeps of it.
TEST_F(NodeSdoServerTest, ARequestThatCannotBeMetIsAbortedWithItsCode) {
    // Sizes in the log count bytes received, not announced: a start frame refused for its size
    // logs 0, an expedited one the bytes it carried. Where 10 bytes are announced, a last segment
    // after 7 is a mismatch, and a second segment would make 14, so it is refused and 7 stay
    // logged. The 0xC1 sent within a sub-block reads as a last segment numbered 65, so 0 are
    // acknowledged. Uploads log nothing, nor does a download that a new transfer replaces.
    const Script scripts[] = {
        {"upload of no object", {ask(withIndex(0x40, 0x2100, 0), {abortFrame(0x2100, 0, abortNoObject)})}},
        {"upload of no subindex", {ask(withIndex(0x40, 0x2004, 2), {abortFrame(0x2004, 2, abortNoSubindex)})}},
        {"block upload of no object", {ask(frame({0xA4, 0x00, 0x21, 0, 127}), {abortFrame(0x2100, 0, abortNoObject)})}},
        {"upload of a write-only entry", {ask(withIndex(0x40, 0x2003, 0), {abortFrame(0x2003, 0, abortWriteOnly)})}},
        {"download to a read-only entry",
         {ask(withIndex(0x23, 0x2002, 0, 7), {abortFrame(0x2002, 0, abortReadOnly)})},
         abortReadOnly,
         4},
        {"download to no object",
         {ask(withIndex(0x21, 0x2100, 0, 10), {abortFrame(0x2100, 0, abortNoObject)})},
         abortNoObject},
        {"block download to no subindex",
         {ask(withIndex(0xC6, 0x2004, 9, 10), {abortFrame(0x2004, 9, abortNoSubindex)})},
         abortNoSubindex},
        {"two bytes to a 32-bit entry",
         {ask(withIndex(0x2B, 0x2000, 0, 7), {abortFrame(0x2000, 0, abortTooShort)})},
         abortTooShort,
         2},
        {"two bytes announced to a 32-bit entry",
         {ask(withIndex(0x21, 0x2000, 0, 2), {abortFrame(0x2000, 0, abortTooShort)})},
         abortTooShort},
        {"five bytes announced to a 32-bit entry",
         {ask(withIndex(0x21, 0x2000, 0, 5), {abortFrame(0x2000, 0, abortTooLong)})},
         abortTooLong},
        {"more than any entry holds",
         {ask(withIndex(0xC6, domainIndex, 0, maxEntrySize + 1), {abortFrame(domainIndex, 0, abortTooLong)})},
         abortTooLong},
        {"a value the entry's limit refuses",
         {ask(withIndex(0x2F, 0x2005, 0, 101), {abortFrame(0x2005, 0, abortValueTooHigh)})},
         abortValueTooHigh,
         1},
        {"fewer bytes than announced",
         {ask(withIndex(0x21, domainIndex, 0, 10), {withIndex(0x60, domainIndex, 0)}),
          ask(frame({0x01, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(domainIndex, 0, abortLengthMismatch)})},
         abortLengthMismatch,
         7},
        {"more bytes than announced",
         {ask(withIndex(0x21, domainIndex, 0, 10), {withIndex(0x60, domainIndex, 0)}),
          ask(frame({0x00, 1, 2, 3, 4, 5, 6, 7}), {frame({0x20})}),
          ask(frame({0x11, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(domainIndex, 0, abortTooLong)})},
         abortTooLong,
         7},
        {"download segment with the wrong toggle",
         {ask(withIndex(0x21, domainIndex, 0, 14), {withIndex(0x60, domainIndex, 0)}),
          ask(frame({0x00, 1, 2, 3, 4, 5, 6, 7}), {frame({0x20})}),
          ask(frame({0x01, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(domainIndex, 0, toggleAbort)})},
         toggleAbort,
         7},
        {"upload segment with the wrong toggle",
         {ask(withIndex(0x40, domainIndex, 0), {withIndex(0x41, domainIndex, 0, 0)}),
          ask(frame({0x70}), {abortFrame(domainIndex, 0, toggleAbort)})}},
        {"block download segment 0",
         {ask(withIndex(0xC6, domainIndex, 0, 14), {withIndex(0xA4, domainIndex, 0, 127)}),
          ask(frame({0x01, 1, 2, 3, 4, 5, 6, 7}), {}),
          ask(frame({0x00, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(domainIndex, 0, abortInvalidSequence)})},
         abortInvalidSequence,
         7},
        {"block upload acknowledging more than was sent",
         {ask(frame({0xA4, 0x01, 0x20, 0, 127}), {withIndex(0xC6, 0x2001, 0, 2)}),
          ask(frame({0xA3}), {frame({0x81, 0x34, 0x12})}),
          ask(frame({0xA2, 2, 127}), {abortFrame(0x2001, 0, abortInvalidSequence)})}},
        {"block upload of sub-blocks of 0",
         {ask(frame({0xA4, 0x01, 0x20, 0, 0}), {abortFrame(0x2001, 0, blockSizeAbort)})}},
        {"block upload of sub-blocks of 128",
         {ask(frame({0xA4, 0x01, 0x20, 0, 128}), {abortFrame(0x2001, 0, blockSizeAbort)})}},
        {"block download with a bad CRC",
         {ask(withIndex(0xC6, 0x2001, 0, 2), {withIndex(0xA4, 0x2001, 0, 127)}),
          ask(frame({0x81, 0xCD, 0xAB}), {frame({0xA2, 1, 127})}),
          ask(frame({0xD5, 0x12, 0x34}), {abortFrame(0x2001, 0, crcAbort)})},
         crcAbort,
         2},
        {"end of a block download not begun", {ask(frame({0xC1}), {abortFrame(0, 0, commandAbort)})}},
        // Its first byte a segment's: the last, out of order.
        {"an end request in a sub-block",
         {ask(withIndex(0xC6, domainIndex, 0, 14), {withIndex(0xA4, domainIndex, 0, 127)}),
          ask(frame({0xC1}), {frame({0xA2, 0, 127})})}},
        {"unknown command", {ask(frame({0xE0}), {abortFrame(0, 0, commandAbort)})}},
        {"segment with no transfer", {ask(frame({0x00}), {abortFrame(0, 0, commandAbort)})}},
        {"upload segment in a download",
         {ask(withIndex(0x21, domainIndex, 0, 14), {withIndex(0x60, domainIndex, 0)}),
          ask(frame({0x60}), {abortFrame(domainIndex, 0, commandAbort)})},
         commandAbort},
        {"block start in a normal upload",
         {ask(withIndex(0x40, domainIndex, 0), {withIndex(0x41, domainIndex, 0, 0)}),
          ask(frame({0xA3}), {abortFrame(domainIndex, 0, commandAbort)})}},
        {"end of a block upload not begun", {ask(frame({0xA1}), {abortFrame(0, 0, commandAbort)})}},
        {"short frame", {{{0x40, 0x00, 0x20}, {abortFrame(0, 0, commandAbort)}}}},
        {"short frame mid-download",
         {ask(withIndex(0x21, domainIndex, 0, 14), {withIndex(0x60, domainIndex, 0)}),
          {{0x00, 1, 2}, {abortFrame(domainIndex, 0, commandAbort)}},
          ask(frame({0x00, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(0, 0, commandAbort)})},
         commandAbort},
        {"empty frame", {{{}, {abortFrame(0, 0, commandAbort)}}}},
        {"client's abort mid-download, then a new transfer",
         {ask(withIndex(0x21, domainIndex, 0, 14), {withIndex(0x60, domainIndex, 0)}),
          ask(frame({0x00, 1, 2, 3, 4, 5, 6, 7}), {frame({0x20})}), ask(abortFrame(domainIndex, 0, 0x08000000), {}),
          ask(frame({0x10, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(0, 0, commandAbort)}),
          ask(withIndex(0x40, 0x2001, 0), {frame({0x4B, 0x01, 0x20, 0, 0x34, 0x12})})},
         0x08000000,
         7},
        {"client's abort mid-sub-block",
         {ask(withIndex(0xC0, domainIndex, 0), {withIndex(0xA4, domainIndex, 0, 127)}),
          ask(frame({0x01, 1, 2, 3, 4, 5, 6, 7}), {}), ask(abortFrame(domainIndex, 0, 0x05040000), {}),
          ask(frame({0x02, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(0, 0, commandAbort)})},
         0x05040000,
         7},
        {"client's abort with code 0",
         {ask(withIndex(0x21, domainIndex, 0, 14), {withIndex(0x60, domainIndex, 0)}),
          ask(abortFrame(domainIndex, 0, 0), {})},
         abortGeneral},
        {"client's abort of an upload",
         {ask(withIndex(0x40, domainIndex, 0), {withIndex(0x41, domainIndex, 0, 0)}),
          ask(abortFrame(domainIndex, 0, 0x08000000), {}), ask(frame({0x60}), {abortFrame(0, 0, commandAbort)})}},
        {"a new transfer in place of one in progress",
         {ask(withIndex(0x21, domainIndex, 0, 14), {withIndex(0x60, domainIndex, 0)}),
          ask(frame({0x00, 1, 2, 3, 4, 5, 6, 7}), {frame({0x20})}),
          ask(withIndex(0x40, 0x2001, 0), {frame({0x4B, 0x01, 0x20, 0, 0x34, 0x12})}),
          ask(frame({0x11, 1, 2, 3, 4, 5, 6, 7}), {abortFrame(0, 0, commandAbort)})}},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        records.clear();
        // A copy, taken because the call returns a reference that would change along with the
        // entry.
        const Bytes before = value(domainIndex);
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step &step = script.steps[i];
            const auto &answers = client.send(step.request);
            // Only the data bytes are collected, as the client has already checked COB-ID and
            // length. Comparing whole lists also catches an answer too many or too few.
            std::vector<Frame> got;
            for (const CanFrame &answer : answers) got.push_back(answer.data);
            EXPECT_EQ(got, step.answers);
        }
        if (script.logged == noRecord) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].abort, script.logged);
            EXPECT_EQ(records[0].size, script.loggedSize);
            // These refused downloads are short enough for the record to keep each received byte,
            // so head and size agree.
            EXPECT_EQ(records[0].head.size(), script.loggedSize);
        }
        EXPECT_EQ(value(domainIndex), before) << "a refused download changed the value";
        // Some scripts end with a transfer still open, which would otherwise be in progress when
        // the next script starts.
        server.reset();
    }
    // The scripts also aim at these fixed-size entries, with refused writes, an aborted upload and
    // a bad CRC, and none of that may have changed them.
    EXPECT_EQ(value(0x2000), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(value(0x2001), (Bytes{0x34, 0x12}));
    EXPECT_EQ(value(0x2005), Bytes{10});
}

TEST_F(NodeSdoServerTest, AResetDropsTheTransferUnanswered) {
    for (const Mode &mode : {Mode{}, Mode{.kind = Mode::block}}) {
        SCOPED_TRACE(mode.kind);
        const Frame start =
            mode.kind == Mode::block ? withIndex(0xC6, domainIndex, 0, 14) : withIndex(0x21, domainIndex, 0, 14);
        EXPECT_EQ(client.send(start).size(), 1u);
        const bool block = mode.kind == Mode::block;
        // A normal segment is answered at once. A block segment gets no answer before its
        // sub-block is complete, hence 0 against 1.
        EXPECT_EQ(client.send(frame({block ? 0x01u : 0x00u, 1, 2, 3, 4, 5, 6, 7})).size(), block ? 0u : 1u);
        EXPECT_TRUE(server.busy());
        server.reset();
        EXPECT_FALSE(server.busy());
        // With the transfer gone, the segment that would have come next belongs to nothing and is
        // aborted with index 0.
        EXPECT_EQ(client.one(frame({0x10, 1, 2, 3, 4, 5, 6, 7})), abortFrame(0, 0, commandAbort));
        // A reset leaves no record, unlike an abort sent by the client in the middle of a
        // download.
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(client.download(domainIndex, 0, pattern(20), mode), 0u);
        EXPECT_EQ(value(domainIndex), pattern(20));
        // The download just made was logged, and the check for an empty log in the next round must
        // not see it.
        records.clear();
    }
}

// A client that announces the largest value and sends little costs
// little: the server holds what came, not what was announced.
TEST_F(NodeSdoServerTest, ALargeAnnouncementHoldsOnlyWhatCame) {
    // 0x21 starts a normal download with a size, 0xC6 a block download with size and CRC.
    for (const unsigned start : {0x21u, 0xC6u}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(client.send(withIndex(start, domainIndex, 0, maxEntrySize)).size(), 1u);
        for (unsigned i = 1; i <= 100; ++i) {
            // A normal segment alternates its toggle, 0x00 for the first and 0x10 for the second.
            // A block segment carries its number, and 100 stays below the 127 of a sub-block, so
            // no acknowledgement falls due.
            const unsigned command = start == 0x21 ? (i % 2 == 0 ? 0x10u : 0u) : i;
            ASSERT_LE(client.send(frame({command, 1, 2, 3, 4, 5, 6, 7})).size(), 1u);
        }
        EXPECT_TRUE(server.busy());
        // Only 700 bytes have arrived by now, so the bound leaves room for how the server grows
        // its buffer but not for the announced size.
        EXPECT_LE(server.heldBytes(), 64u * 1024);
    }
}

// However many segments come without a size, the server holds no more than
// an entry may: the largest value is taken, one byte more refused.
void checkTheLargestValue(NodeSdoServer &server, Client &client, const std::vector<SdoWriteRecord> &records,
                          const ObjectDictionary &od, const Mode &mode) {
    // The full-size value goes first, so the refusal that follows is due to the one extra byte and
    // not to the mode of transfer.
    EXPECT_EQ(client.download(domainIndex, 0, pattern(maxEntrySize), mode), 0u);
    EXPECT_EQ(od.entry(domainIndex, 0)->value.size(), maxEntrySize);
    // Checked after the transfer is over: a large value must not leave its buffer behind in the
    // server.
    EXPECT_LE(server.heldBytes(), 64u * 1024);
    EXPECT_EQ(client.download(domainIndex, 0, pattern(maxEntrySize + 1), mode), abortTooLong);
    EXPECT_LE(server.heldBytes(), 64u * 1024);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].abort, 0u);
    EXPECT_EQ(records[1].abort, abortTooLong);
    // Data arrives seven bytes at a time, so the size logged at the refusal need only lie within
    // one segment of the limit on either side.
    EXPECT_LE(records[1].size, maxEntrySize + 6);
    EXPECT_GE(records[1].size, maxEntrySize - 7);
}

TEST_F(NodeSdoServerTest, ASegmentedDownloadWithoutASizeStopsAtTheLargestValue) {
    checkTheLargestValue(server, client, records, od, {.sized = false, .expedite = false});
}

// Without a CRC: the test's own is slow on this much.
TEST_F(NodeSdoServerTest, ABlockDownloadWithoutASizeStopsAtTheLargestValue) {
    checkTheLargestValue(server, client, records, od, {.kind = Mode::block, .sized = false, .crc = false});
}

}  // namespace
}  // namespace velk::test
