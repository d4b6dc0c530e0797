/*
 * Hands raw bytes to the request decoder and ready-made frames to a bridge simulator, with no
 * connection between them. The decoder must find the same two frames wherever the stream is cut,
 * and the bridge must answer a known request and stay silent otherwise.
 */
#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "support/scripted_peer.h"

namespace velk::test {
namespace {

TEST(RequestDecoder, CutsFramesHoweverTheyArrive) {
    const Bytes stream{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x05};
    // Includes both ends, where one of the two pieces is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        sim::RequestDecoder decoder;
        std::vector<sim::Frame> frames;
        auto keep = [&](const sim::Frame &f) { frames.push_back(f); };
        EXPECT_TRUE(decoder.feed({stream.data(), cut}, keep));
        EXPECT_TRUE(decoder.feed({stream.data() + cut, stream.size() - cut}, keep));
        ASSERT_EQ(frames.size(), 2u) << cut;
        EXPECT_EQ(frames[0].id, 0);
        EXPECT_EQ(frames[1].id, 2);
        EXPECT_EQ(frames[1].data, Bytes{0x05});
    }
}

TEST(RequestDecoder, RefusesAFrameLongerThanAPacketMayBe) {
    sim::RequestDecoder decoder;
    // 0x05A6 is 1446 data bytes, refused on the header alone.
    EXPECT_FALSE(decoder.feed(Bytes{0x05, 0xA6, 0x00, 0x00, 0x00}, [](const sim::Frame &) {}));
}

TEST(BridgeSimulator, AnswersTheFirmwareVersionAndIgnoresWhatItDoesNotKnow) {
    sim::SimulatorOptions options;
    options.firmware = {9, 4};
    sim::BridgeSimulator bridge(options);
    sim::Frame request;
    request.id = 0;
    EXPECT_EQ(bridge.answer(request), (Bytes{0x00, 0x02, 0x01, 0x00, 0x00, 0x09, 0x04}));
    request.id = 0x42;
    EXPECT_FALSE(bridge.answer(request));
    // Restores the known id, so only the type differs.
    request.id = 0;
    request.type = 1;  // a bridge takes requests only
    EXPECT_FALSE(bridge.answer(request));
}

}  // namespace
}  // namespace velk::test
