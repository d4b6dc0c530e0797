// SPDX-License-Identifier: MIT
// Discovery's datagrams and its pass loop, without sending anything: a
// broadcast here would leave the machine. Real broadcasts are tested inside
// network namespaces (discovery_netns_test.cpp).
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "discovery/datagrams.h"
#include "discovery/discovery.h"
#include "support/scripted_peer.h"

namespace velk::test {
namespace {

using namespace discovery;

// Feeds hand-made replies to the functions that record, compact and rewrite discovery datagrams,
// then runs the pass loop over a made-up system. The datagram tests start from reply, which lays
// out a bridge's answer, and change single bytes where a case needs it. The pass tests fill a
// FakeSystem with a version and an adapter list, and passesOf notes the local address of each pass
// instead of opening a socket. Addresses stay in network byte order throughout, so their bytes in
// memory read like the dotted text.
std::uint32_t ip(const char *dotted) { return inet_addr(dotted); }  // network byte order

// Lays out a reply: the magic in bytes 0 to 3, the block from byte 5 on, the MAC in bytes 112 to
// 117. The size must be at least 4, since the magic is copied unchecked. A size below 118 cuts the
// MAC short.
Bytes reply(std::size_t size, const std::array<std::uint8_t, 6> &mac, const char *magic = "NETB") {
    Bytes r(size, 0);
    std::memcpy(r.data(), magic, 4);
    // The block's length is a big-endian number in bytes 5 to 8. Capped at 148 it fits in the last
    // of them: 153 bytes give 148, 118 bytes give 113. The size check also keeps the subtraction
    // from wrapping.
    if (size >= 9) r[8] = static_cast<std::uint8_t>(std::min<std::size_t>(size - 5, 148));
    for (std::size_t i = 0; i < 6 && 112 + i < size; ++i) r[112 + i] = mac[i];
    return r;
}

const std::array<std::uint8_t, 6> macA{0x02, 0, 0, 0, 0, 0xA}, macB{0x02, 0, 0, 0, 0, 0xB};

TEST(DiscoveryDatagrams, QueryIsBurnRAndAnEmptyBlock) {
    const auto q = queryDatagram();
    ASSERT_EQ(q.size(), 153u);
    EXPECT_EQ(Bytes(q.begin(), q.begin() + 5), (Bytes{0x42, 0x55, 0x52, 0x4E, 0x52}));
    // All that follows the five letters is zero, the block's length field included: 153 - 5 = 148.
    EXPECT_EQ(std::count(q.begin() + 5, q.end(), 0), 148);
}

TEST(DiscoveryDatagrams, WhatIsRecorded) {
    BridgeAddress records[3];
    std::memset(records, 0xEE, sizeof records);
    std::int32_t count = 0;
    // 118 bytes is the shortest reply that holds a whole MAC, 112 + 6.
    const Bytes oursA = reply(153, macA), oursB = reply(118, macB);
    recordReply(oursA, ip("192.168.1.20"), records, &count, 3);
    recordReply(reply(117, macB), ip("192.168.1.21"), records, &count, 3);          // too short for a MAC
    recordReply(reply(153, macB, "BURN"), ip("192.168.1.22"), records, &count, 3);  // our own query, say
    recordReply(oursB, ip("192.168.1.23"), records, &count, 3);
    recordReply(oursA, ip("192.168.1.20"), records, &count, 3);  // answers twice: listed twice
    recordReply(oursB, ip("192.168.1.24"), records, &count, 3);  // no room left
    ASSERT_EQ(count, 3);
    EXPECT_EQ(Bytes(records[0].ipAddress, records[0].ipAddress + 4), (Bytes{192, 168, 1, 20}));
    EXPECT_EQ(Bytes(records[0].macAddress.bytes, records[0].macAddress.bytes + 6), Bytes(macA.begin(), macA.end()));
    EXPECT_EQ(Bytes(records[1].ipAddress, records[1].ipAddress + 4), (Bytes{192, 168, 1, 23}));
    EXPECT_EQ(std::memcmp(&records[2], &records[0], sizeof(BridgeAddress)), 0);
    // A capacity below 1 records nothing.
    std::int32_t none = 0;
    recordReply(oursA, ip("10.0.0.1"), records, &none, 0);
    EXPECT_EQ(none, 0);
}

TEST(DiscoveryDatagrams, CompactionDropsOnlyZeroZeroZeroOne) {
    const char *sources[] = {"10.0.0.5", "0.0.0.1", "0.0.0.0", "0.0.0.1", "127.0.0.1", "10.0.0.6"};
    BridgeAddress records[6];
    std::int32_t count = 0;
    for (const char *s : sources) recordReply(reply(153, macA), ip(s), records, &count, 6);
    // Copied before compact runs, because that works in place on the same array.
    BridgeAddress last = records[5];
    ASSERT_EQ(compact(records, count), 4);
    const char *kept[] = {"10.0.0.5", "0.0.0.0", "127.0.0.1", "10.0.0.6"};
    for (int i = 0; i < 4; ++i) {
        std::uint32_t got;
        std::memcpy(&got, records[i].ipAddress, 4);
        EXPECT_EQ(got, ip(kept[i])) << i;
    }
    EXPECT_EQ(std::memcmp(&records[5], &last, sizeof last), 0);  // behind the kept ones: as they were
}

TEST(DiscoveryDatagrams, AssignmentTakesTheMatchingBlockWithTheNewAddress) {
    Bytes r = reply(153, macA);
    // Each byte between the length and the MAC holds its own index, so a byte lost or shifted on
    // the way into the write datagram shows in the comparison below.
    for (std::size_t i = 9; i < 112; ++i) r[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(matchesMac(r, MacAddress{{0x02, 0, 0, 0, 0, 0xA}}));
    EXPECT_FALSE(matchesMac(r, MacAddress{{0x02, 0, 0, 0, 0, 0xB}}));
    EXPECT_FALSE(matchesMac(reply(153, macA, "NETX"), MacAddress{{0x02, 0, 0, 0, 0, 0xA}}));

    ConfigBlock block;
    ASSERT_TRUE(takeConfigBlock(r, 0x1401A8C0u, &block));  // 192.168.1.20
    std::array<std::uint8_t, queryLength> write{};
    ASSERT_EQ(writeDatagram(block, &write), 153u);
    Bytes expected = r;
    // The five letters cover the magic and the zero byte behind it. Beyond them only bytes 9 to
    // 12, the address, may differ from the reply: the rest of the block goes back as it came.
    std::memcpy(expected.data(), "BURNW", 5);
    expected[9] = 0xC0;
    expected[10] = 0xA8;
    expected[11] = 0x01;
    expected[12] = 0x14;
    EXPECT_EQ(Bytes(write.begin(), write.end()), expected);
}

TEST(DiscoveryDatagrams, BlockLengthsThatCannotBeTaken) {
    struct Case {
        std::size_t received;
        std::uint32_t length;
        bool taken;
    };
    // A length is taken from 8 up to the bytes received less the 5 before the block: 148 for 153
    // bytes, 125 for 130. The lower limit of 8 just covers the length field and the address behind
    // it. 0xFFFFFFFF would wrap to 4 if 5 were added to it in 32 bits.
    const Case cases[] = {{153, 148, true}, {153, 149, false}, {130, 126, false},       {130, 125, true},
                          {153, 8, true},   {153, 7, false},   {153, 0xFFFFFFFF, false}};
    for (const auto &c : cases) {
        Bytes r = reply(c.received, macA);
        // Overwrites the length from reply, highest byte first: 126 becomes 0, 0, 0, 126.
        for (int i = 0; i < 4; ++i) r[5 + i] = static_cast<std::uint8_t>(c.length >> (24 - 8 * i));
        ConfigBlock block;
        EXPECT_EQ(takeConfigBlock(r, 1, &block), c.taken) << c.received << " " << c.length;
        if (c.taken) {
            EXPECT_EQ(block.length, c.length);
        }
    }
}

// The system as a test wants it.
struct FakeSystem final : SystemInfo {
    platform::OsVersion v;
    bool versionOk = true, adaptersOk = true;
    std::vector<platform::NetworkAdapter> list;
    bool version(platform::OsVersion *out) override {
        *out = v;
        return versionOk;
    }
    // The list is filled in even when the answer is false, so a loop that ignored the answer would
    // walk these adapters and be noticed.
    bool adapters(std::vector<platform::NetworkAdapter> *out) override {
        *out = list;
        return adaptersOk;
    }
};

// Returning true from the callback ends the run. The default of -1 never equals the number of
// passes, so the loop then goes on to its own end.
std::vector<std::string> passesOf(FakeSystem &system, int endAfter = -1) {
    std::vector<std::string> locals;
    runPasses(system, [&](const std::string &local) {
        locals.push_back(local);
        return static_cast<int>(locals.size()) == endAfter;
    });
    return locals;
}

TEST(DiscoveryPasses, WhichLocalAddressesGetAPass) {
    using platform::OsFamily;
    // The last one has the numbers of NT 6.1 but another family, so numbers alone must not start a
    // walk.
    const platform::OsVersion nt61{OsFamily::windows, 6, 1}, nt62{OsFamily::windows, 6, 2},
        other{OsFamily::posix, 6, 1};
    const std::vector<platform::NetworkAdapter> three = {
        {true, "192.168.1.5"}, {true, "0.0.0.0"}, {false, "10.1.1.1"}, {true, "10.2.2.2"}, {false, "127.0.0.1"}};
    struct Case {
        const char *name;
        platform::OsVersion version;
        bool adaptersOk;
        std::vector<platform::NetworkAdapter> adapters;
        std::vector<std::string> passes;
    };
    // An empty list and an unreadable one differ: the first gives no pass, the second a single
    // pass on 0.0.0.0.
    const Case cases[] = {
        {"NT 6.1 walks its Ethernet adapters", nt61, true, three, {"192.168.1.5", "10.2.2.2"}},
        {"non-Ethernet adapters give no pass", nt61, true, {{false, "10.1.1.1"}, {false, "10.3.3.3"}}, {}},
        {"no adapter at all", nt61, true, {}, {}},
        {"an unreadable list gives one pass on all addresses", nt61, false, three, {"0.0.0.0"}},
        {"another version", nt62, true, three, {"0.0.0.0"}},
        {"not NT", other, true, three, {"0.0.0.0"}},
    };
    for (const auto &c : cases) {
        FakeSystem system;
        system.v = c.version;
        system.adaptersOk = c.adaptersOk;
        system.list = c.adapters;
        EXPECT_EQ(passesOf(system), c.passes) << c.name;
    }
    FakeSystem failing;
    failing.versionOk = false;
    EXPECT_EQ(passesOf(failing), std::vector<std::string>{"0.0.0.0"});
    // A pass that ends the run ends it.
    FakeSystem walking;
    walking.v = nt61;
    walking.list = three;
    EXPECT_EQ(passesOf(walking, 1), std::vector<std::string>{"192.168.1.5"});
    EXPECT_EQ(platform::socketLayerCount(), 0);
}

TEST(DiscoveryPasses, TheSystemSaysWhichFamilyItIs) {
    platform::OsVersion version;
    ASSERT_TRUE(thisSystem().version(&version));
#ifdef _WIN32
    EXPECT_EQ(version.family, platform::OsFamily::windows);
#else
    EXPECT_EQ(version.family, platform::OsFamily::posix);
#endif
}

TEST(DiscoveryPasses, AssignmentWithoutAQualifyingAdapterFailsWithoutAPass) {
    FakeSystem system;
    system.v = {platform::OsFamily::windows, 6, 1};
    // Each adapter misses one condition: the first is not Ethernet, the second has no address.
    system.list = {{false, "10.1.1.1"}, {true, "0.0.0.0"}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(setIpAddress(system, 0x1401A8C0u, MacAddress{{1, 2, 3, 4, 5, 6}}), Result::noResponse);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));  // no 2000 ms pass ran
    BridgeAddress records[2];
    EXPECT_EQ(enumerateBridges(system, records, 2), 0);
}

}  // namespace
}  // namespace velk::test
