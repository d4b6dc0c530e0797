// SPDX-License-Identifier: MIT
// The simulated nodes' own PDOs through the public API: TPDOs from their
// mapping on the event timer, on SYNC and on remote request, RPDOs written
// to the entries they map, and mapping changes taken or refused as CiA 301
// has them.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_simulator.h"
#include "canopen/pdo_mapping.h"
#include "node_sheets.h"
#include "loopback.h"
#include "velkcanopen.h"

namespace velk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using canopen::PdoDirection;

// Starts a bridge simulator on a loopback address, connects the client library to it and drives
// node 1 through that library's calls. SDO writes set up the PDO communication and mapping
// entries, an NMT start makes the node operational, and the PDOs it then sends are taken from the
// client's queue and compared byte by byte or decoded. The helpers are static because the library
// calls take no connection handle, while the simulator belongs to the fixture and also lends its
// log of SDO writes. Tests register a COB-ID before they expect its PDOs.
class NodePdos : public ::testing::Test {
protected:
    // The simulator comes first because the address to connect to is read from it. Waiting for the
    // client makes sure the bridge has seen the connection before a test sends anything.
    void SetUp() override {
        bridge = sim::startOnFreeLoopback(sim::SimulatorOptions{});
        ASSERT_TRUE(bridge);
        ASSERT_EQ(CAN_SetTCPTimeout(5000), VELK_OK);
        ASSERT_EQ(CAN_Connect(sim::addressInteger(bridge->options().address)), VELK_OK);
        ASSERT_TRUE(bridge->waitForClient(5s));
    }
    // Leaves the simulator running. When SetUp runs a second time on the same fixture, the new
    // simulator is started first and the assignment then destroys the old one.
    void TearDown() override { CAN_Disconnect(); }

    // The node's abort code, 0 for a write it took.
    static std::uint32_t write(std::uint16_t index, std::uint8_t sub, std::uint32_t value, int size = 4) {
        std::uint8_t bytes[4];
        // Low byte first, so the size cuts off the high end: 0xBEEF with size 2 goes out as EF BE.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        SdoResult r{};
        EXPECT_EQ(CAN_SDOWrite(1, index, sub, bytes, size, &r), VELK_OK);
        return r.status == VELK_SDO_SUCCESS ? 0 : static_cast<std::uint32_t>(r.abortCode);
    }
    // Gives no bytes for a read the node refused, so a refusal cannot be mistaken for a value of
    // zeros. The buffer limits it to entries of up to 8 bytes.
    static Bytes read(std::uint16_t index, std::uint8_t sub) {
        std::uint8_t bytes[8] = {};
        SdoResult r{};
        EXPECT_EQ(CAN_SDORead(1, index, sub, bytes, sizeof bytes, &r), VELK_OK);
        return Bytes(bytes, bytes + (r.status == VELK_SDO_SUCCESS ? r.size : 0));
    }
    static void start() { ASSERT_EQ(CAN_SetNodeState(1, VELK_NMT_START), VELK_OK); }
    // The data must fit the record's array, as its size is not checked here. Empty data with
    // COB-ID 0x80 is the SYNC message.
    static void send(std::int32_t cobId, const Bytes &data) {
        PdoRecord pdo{};
        pdo.cobId = cobId;
        pdo.length = static_cast<std::int32_t>(data.size());
        std::copy(data.begin(), data.end(), pdo.data);
        ASSERT_EQ(CAN_TransmitPDO(pdo), VELK_OK);
    }
    // Every PDO stored so far: a command's answer comes only once what the
    // bridge sent before it is stored.
    static std::vector<PdoRecord> received() {
        std::uint8_t major = 0, minor = 0;
        EXPECT_EQ(CAN_GetFirmwareVersion(&major, &minor), VELK_OK);
        std::vector<PdoRecord> pdos;
        // Reads until the queue is empty, so a call whose result is ignored serves to discard what
        // came before.
        PdoRecord r{};
        while (CAN_GetPDO(&r) == VELK_OK) pdos.push_back(r);
        return pdos;
    }
    // At least `count` PDOs, or what came within `timeout`.
    static std::vector<PdoRecord> awaitPdos(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::vector<PdoRecord> pdos;
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Takes one PDO at a time, so never more than the count asked for are returned and later
        // ones stay queued for the next call.
        while (pdos.size() < count && std::chrono::steady_clock::now() < until) {
            PdoRecord r{};
            if (CAN_GetPDO(&r) == VELK_OK)
                pdos.push_back(r);
            else
                std::this_thread::sleep_for(5ms);
        }
        return pdos;
    }

    std::unique_ptr<sim::BridgeSimulator> bridge;
};

PdoRecord cob(std::int32_t cobId) {
    PdoRecord r{};
    r.cobId = cobId;
    return r;
}

std::vector<canopen::DecodedEntry> decoded(const PdoRecord &pdo, const canopen::PdoMapping &mapping) {
    std::vector<canopen::DecodedEntry> entries;
    std::string error;
    EXPECT_TRUE(canopen::decodePdo(mapping, {pdo.data, static_cast<std::size_t>(pdo.length)}, &sim::defaultNodeSheet(),
                                   &entries, &error))
        << error;
    return entries;
}

long long number(const canopen::DecodedEntry &e) { return std::stoll(e.text); }

TEST_F(NodePdos, TheEventTimerSendsTheMappedSignalsOnlyWhileOperational) {
    ASSERT_EQ(CAN_RegisterPDO(cob(0x181)), VELK_OK);
    std::this_thread::sleep_for(250ms);  // over two event timer periods, pre-operational
    EXPECT_TRUE(received().empty());
    start();
    const auto pdos = awaitPdos(3);
    ASSERT_EQ(pdos.size(), 3u);
    const auto sheetPdos = canopen::pdosOf(sim::defaultNodeSheet(), 1, nullptr);
    const auto tpdo1 = std::find_if(sheetPdos.begin(), sheetPdos.end(), [](const canopen::Pdo &p) {
        return p.direction == PdoDirection::transmit && p.number == 1;
    });
    ASSERT_NE(tpdo1, sheetPdos.end());
    // Starts below zero so that a first counter of 0 passes; each later PDO must show a higher
    // one.
    long long uptime = -1;
    for (const auto &pdo : pdos) {
        ASSERT_EQ(pdo.length, 8);
        const auto entries = decoded(pdo, *tpdo1->mapping);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, "Uptime counter");
        EXPECT_GT(number(entries[0]), uptime);
        uptime = number(entries[0]);
        EXPECT_EQ(entries[1].name, "Read analogue input 16-bit.Ramp");
        EXPECT_GE(number(entries[1]), 0);
        EXPECT_LE(number(entries[1]), 1000);
        EXPECT_GE(number(entries[2]), -1000);
        EXPECT_LE(number(entries[2]), 1000);
    }
    ASSERT_EQ(CAN_SetNodeState(1, VELK_NMT_STOP), VELK_OK);
    // Discards the PDOs sent between the third one and the stop, so that the wait that follows
    // counts only what a stopped node sends.
    received();
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(received().empty());
}

TEST_F(NodePdos, ANewMappingWrittenInOrderIsWhatTheTpdoCarries) {
    std::vector<canopen::SdoDownload> writes;
    std::string error;
    // The mapping is 0x2001 with 16 bits, then 0x2000 with 8, three bytes in all. The PDO expected
    // at the end is therefore 0xBEEF low byte first, followed by the single byte of 0x2000.
    ASSERT_TRUE(
        canopen::mappingWrites(PdoDirection::transmit, 1, 0x181, {{0x2001, 0, 16}, {0x2000, 0, 8}}, &writes, &error));
    for (const auto &w : writes) {
        SdoResult r{};
        ASSERT_EQ(CAN_SDOWrite(1, w.index, w.subIndex, w.value.data(), static_cast<std::int32_t>(w.value.size()), &r),
                  VELK_OK);
        EXPECT_EQ(r.status, VELK_SDO_SUCCESS) << w.step << ": " << std::hex << r.abortCode;
    }
    const auto log = bridge->sdoWrites();
    ASSERT_EQ(log.size(), writes.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].index, writes[i].index) << i;
        EXPECT_EQ(log[i].subindex, writes[i].subIndex) << i;
        EXPECT_EQ(log[i].head, writes[i].value) << i;  // short enough to be kept whole
        EXPECT_EQ(log[i].size, writes[i].value.size()) << i;
        EXPECT_EQ(log[i].abort, 0u) << i;
    }
    ASSERT_EQ(write(0x2001, 0, 0xBEEF, 2), 0u);
    ASSERT_EQ(CAN_RegisterPDO(cob(0x181)), VELK_OK);
    start();
    const auto pdos = awaitPdos(1);
    ASSERT_EQ(pdos.size(), 1u);
    EXPECT_EQ(Bytes(pdos[0].data, pdos[0].data + pdos[0].length), (Bytes{0xEF, 0xBE, 0x12}));
}

TEST_F(NodePdos, MappingChangesAreRefusedWithTheirAbortCodes) {
    struct Write {
        std::uint16_t index;
        std::uint8_t sub;
        std::uint32_t value;
        int size;
    };
    // Bit 31 of a COB-ID entry means that the PDO does not exist, so 0x80000181 switches TPDO1 off
    // with its CAN-ID unchanged. A mapping entry packs index, subindex and length in bits:
    // 0x20010010 is 0x2001, subindex 0, 16 bits. In the case of more than 64 bits the entries are
    // 32, 32 and 8 bits, 72 together, and the refusal comes only when the count is written.
    const Write disableTpdo1{0x1800, 1, 0x80000181, 4}, clearTpdo1{0x1A00, 0, 0, 1};
    const struct {
        const char *name;
        std::vector<Write> before;
        Write write;
        std::uint32_t abort;
    } cases[] = {
        {"an entry while the PDO exists", {}, {0x1A00, 1, 0x20010010, 4}, 0x06010000},
        {"the count while the PDO exists", {}, {0x1A00, 0, 1, 1}, 0x06010000},
        {"an entry while the count is not 0", {disableTpdo1}, {0x1A00, 1, 0x20010010, 4}, 0x06010000},
        {"an entry of no object", {disableTpdo1, clearTpdo1}, {0x1A00, 1, 0x60000010, 4}, 0x06020000},
        {"an entry not to be mapped", {disableTpdo1, clearTpdo1}, {0x1A00, 1, 0x20070000, 4}, 0x06040041},
        {"an entry of the wrong length", {disableTpdo1, clearTpdo1}, {0x1A00, 1, 0x20010008, 4}, 0x06040041},
        {"a read-only entry in an RPDO",
         {{0x1400, 1, 0x80000201, 4}, {0x1600, 0, 0, 1}},
         {0x1600, 1, 0x21000020, 4},
         0x06040041},
        {"entries of more than 64 bits",
         {disableTpdo1, clearTpdo1, {0x1A00, 1, 0x21000020, 4}, {0x1A00, 2, 0x21000020, 4}, {0x1A00, 3, 0x20000008, 4}},
         {0x1A00, 0, 3, 1},
         0x06040042},
        {"a count beyond the entries there are", {disableTpdo1, clearTpdo1}, {0x1A00, 0, 9, 1}, 0x06040042},
        {"a new CAN-ID while the PDO exists", {}, {0x1800, 1, 0x190, 4}, 0x06090030},
        {"a reserved transmission type", {}, {0x1800, 2, 245, 1}, 0x06090030},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a node as the data sheet has it.
        TearDown();
        SetUp();
        // Each preparing write must be taken, or the abort checked next could stem from another
        // cause.
        for (const auto &w : c.before) ASSERT_EQ(write(w.index, w.sub, w.value, w.size), 0u);
        EXPECT_EQ(write(c.write.index, c.write.sub, c.write.value, c.write.size), c.abort);
        EXPECT_EQ(bridge->sdoWrites().back().abort, c.abort);
    }
}

TEST_F(NodePdos, ASynchronousTpdoGoesOncePerNSyncs) {
    ASSERT_EQ(write(0x1801, 2, 3, 1), 0u);  // TPDO2: every 3rd SYNC
    ASSERT_EQ(CAN_RegisterPDO(cob(0x281)), VELK_OK);
    // Three SYNCs would be enough for one PDO if the node were operational, so silence here has to
    // come from its state.
    for (int i = 0; i < 3; ++i) send(0x80, {});
    EXPECT_TRUE(received().empty()) << "pre-operational";
    start();
    std::vector<std::size_t> after;
    for (int sync = 1; sync <= 9; ++sync) {
        // The queue is emptied after each SYNC, so an element counts the PDOs of that SYNC alone:
        // one each at 3, 6 and 9.
        send(0x80, {});
        after.push_back(received().size());
    }
    EXPECT_EQ(after, (std::vector<std::size_t>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
}

TEST_F(NodePdos, ARemoteRequestSendsTheTpdoUnlessItsCobIdForbidsIt) {
    ASSERT_EQ(write(0x1801, 2, 253, 1), 0u);  // on remote request only
    ASSERT_EQ(CAN_RegisterPDO(cob(0x281)), VELK_OK);
    start();
    ASSERT_EQ(CAN_RequestPDO(cob(0x281)), VELK_OK);
    auto pdos = received();
    ASSERT_EQ(pdos.size(), 1u);
    // 34 12 is 0x1234, and D6 FF FF FF is -42 as a 32-bit integer.
    EXPECT_EQ(Bytes(pdos[0].data, pdos[0].data + pdos[0].length), (Bytes{0x34, 0x12, 0xD6, 0xFF, 0xFF, 0xFF}));
    // Bit 30 of the COB-ID forbids remote requests; the CAN-ID stays 0x281.
    ASSERT_EQ(write(0x1801, 1, 0x40000281), 0u);
    ASSERT_EQ(CAN_RequestPDO(cob(0x281)), VELK_OK);
    EXPECT_TRUE(received().empty());
}

TEST_F(NodePdos, AnRpdoWritesTheEntriesItMaps) {
    send(0x201, {0x34, 0x12, 0xCE, 0xFF});
    received();
    EXPECT_EQ(read(0x6411, 1), (Bytes{0x00, 0x00})) << "pre-operational";
    start();
    send(0x201, {0x34, 0x12, 0xCE, 0xFF});
    // Were part of this frame applied, 0x6411 subindex 1 would read 01 02 below.
    send(0x201, {0x01, 0x02, 0x03});  // shorter than the mapping: ignored
    received();
    EXPECT_EQ(read(0x6411, 1), (Bytes{0x34, 0x12}));
    EXPECT_EQ(read(0x6411, 2), (Bytes{0xCE, 0xFF}));
}

}  // namespace
}  // namespace velk::test
