// SPDX-License-Identifier: MIT
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/reassembler.h"
#include "support/scripted_peer.h"

namespace velk::test {
namespace {

// Owns a copy of the payload bytes, so a packet can still be compared after feed has returned.
struct Seen {
    std::uint8_t type, id, response;
    Bytes data;
    bool operator==(const Seen &) const = default;
};

// Packets and faults go to separate lists, each in order of arrival; how the two interleave is not
// recorded.
struct Recorder final : PacketSink {
    std::vector<Seen> packets;
    std::vector<std::string> faults;
    void onPacket(const PacketView &p) override {
        auto d = p.payload();
        packets.push_back({p.type, p.id, p.response, Bytes(d.begin(), d.end())});
    }
    void onFault(std::string_view text) override { faults.emplace_back(text); }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The length counts data bytes only, not these five, and goes high byte first: 1446 becomes 0x05,
// 0xA6. The response byte is fixed at 0.
Bytes header(std::size_t length, std::uint8_t type, std::uint8_t id) {
    return {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type, id, 0};
}

struct StreamCase {
    const char *name;
    Bytes stream;
    std::vector<Seen> packets;
    std::vector<std::string> faults;
};

std::vector<StreamCase> streamCases() {
    // 1445 data bytes still fit; the 1446 announced below are one too many.
    const Bytes full(1445, 0x5A);
    Bytes over = concat({header(1446, 1, 9), Bytes(1446, 0x11)});
    return {
        {"firmware answer", {0x00, 0x02, 0x01, 0x00, 0x00, 0x02, 0x07}, {{1, 0, 0, {0x02, 0x07}}}, {}},
        {"no data", {0x00, 0x00, 0x01, 0x0E, 0x00}, {{1, 14, 0, {}}}, {}},
        {"two in a row",
         {0x00, 0x01, 0x01, 0x03, 0x09, 0xAA, 0x00, 0x00, 0x00, 0x83, 0x00},
         {{1, 3, 9, {0xAA}}, {0, 0x83, 0, {}}},
         {}},
        {"largest packet", concat({header(1445, 1, 9), full}), {{1, 9, 0, full}}, {}},
        // The 1446th data byte is dropped; the byte after it starts a packet.
        {"overrun",
         concat({over, {0x00, 0x01, 0x01, 0x00, 0x00, 0x42}}),
         {{1, 0, 0, {0x42}}},
         {"VelkCANopen: Buffer overrun. Message lost."}},
    };
}

// Every stream gives the same packets whether it arrives whole, byte by byte
// or split at any offset.
TEST(Reassembler, SameResultHoweverTheStreamIsCut) {
    for (const auto &c : streamCases()) {
        SCOPED_TRACE(c.name);
        // Cuts are offsets into the stream and must ascend without passing its end, since each
        // piece runs from the previous cut to this one. Every call starts with a fresh reassembler
        // and recorder.
        auto check = [&](const std::vector<std::size_t> &cuts, const char *how) {
            SCOPED_TRACE(how);
            Reassembler reassembler;
            Recorder out;
            std::size_t from = 0;
            for (std::size_t cut : cuts) {
                reassembler.feed({c.stream.data() + from, cut - from}, out);
                from = cut;
            }
            // The piece after the last cut; with no cuts it is the whole stream.
            reassembler.feed({c.stream.data() + from, c.stream.size() - from}, out);
            EXPECT_EQ(out.packets, c.packets);
            EXPECT_EQ(out.faults, c.faults);
            // Each stream ends on a packet boundary, so the next byte expected is the first of a
            // new header.
            EXPECT_EQ(reassembler.state(), Reassembler::lengthHigh);
        };
        check({}, "whole");
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
        check(every, "byte by byte");
        // Streams over 64 bytes are split only at offsets 1, 98, 195 and so on, as each split
        // replays the whole stream; shorter ones are split at every offset.
        for (std::size_t i = 1; i < c.stream.size(); i += (c.stream.size() > 64 ? 97 : 1)) check({i}, "split once");
    }
}

TEST(Reassembler, OverrunIsReportedAtTheFirstByteThatDoesNotFit) {
    Reassembler reassembler;
    Recorder out;
    // The header announces 1446 bytes but 1445 follow: too large a length alone raises no fault.
    const Bytes stream = concat({header(1446, 1, 9), Bytes(1445, 0x11)});
    reassembler.feed(stream, out);
    EXPECT_TRUE(out.faults.empty());
    EXPECT_TRUE(out.packets.empty());
    // This byte is both the first that does not fit and the last one announced, so the reassembler
    // is back at the start of a header after it.
    const Bytes extra{0x11};
    reassembler.feed(extra, out);
    EXPECT_EQ(out.faults.size(), 1u);
    EXPECT_EQ(reassembler.state(), Reassembler::lengthHigh);
}

TEST(Reassembler, ResetDropsAPartlyRebuiltPacket) {
    Reassembler reassembler;
    Recorder out;
    // Four of the five header bytes, so the response byte is awaited next.
    reassembler.feed(Bytes{0x00, 0x02, 0x01, 0x00}, out);
    EXPECT_EQ(reassembler.state(), Reassembler::response);
    reassembler.reset();
    // Without the reset, 0x00 would be taken as the response and 0x01, 0x01 as the two data bytes.
    // That also makes one packet, so the data is checked as well as the count.
    reassembler.feed(Bytes{0x00, 0x01, 0x01, 0x00, 0x00, 0x07}, out);
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0].data, Bytes{0x07});
}

// Dispatch is the sink's business; the reassembler hands on any type.
TEST(Reassembler, HandsOnEveryTypeAndIdUnjudged) {
    Reassembler reassembler;
    Recorder out;
    // With length 0 a packet is complete at its fifth header byte, so one feed yields three
    // packets.
    reassembler.feed(concat({header(0, 2, 0), header(0, 0, 0x10), header(0, 0xFF, 0xFF)}), out);
    EXPECT_EQ(out.packets, (std::vector<Seen>{{2, 0, 0, {}}, {0, 0x10, 0, {}}, {0xFF, 0xFF, 0, {}}}));
}

}  // namespace
}  // namespace velk::test
