// SPDX-License-Identifier: MIT
// A bridge without hardware: listens on TCP port 23129 of one address,
// serves one client connection at a time and answers the library's
// requests as a bridge would.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "can_frame.h"
#include "canopen/trace.h"
#include "node_sheets.h"
#include "object_dictionary.h"
#include "request_decoder.h"
#include "signals.h"

namespace velk::sim::net {
class Connection;
}

namespace velk::sim {

class SdoServer;

// A node on the simulated bus that produces one PDO.
struct PdoProducer {
    enum class Content {
        counter,  // bytes 0..3 the frame number, big-endian; bytes 4..7 their complement
        fixed,    // `data` as given
    };
    std::uint16_t cobId = 0x181;
    std::uint8_t length = 8;
    Content content = Content::counter;
    std::array<std::uint8_t, 8> data{};
    std::uint32_t periodMs = 0;  // 0: only on remote request or burst
};

// A PDO the library asked the bridge to put on the bus.
struct TransmittedPdo {
    std::uint16_t cobId = 0;
    bool remote = false;
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};
};

// NMT states as CANopen reports them.
enum NmtState : std::uint8_t {
    nmtBootUp = 0x00,
    nmtStopped = 0x04,
    nmtOperational = 0x05,
    nmtPreOperational = 0x7F,
};

struct NodeStatus {
    std::uint8_t id = 0;
    std::uint8_t state = nmtPreOperational;
    bool silent = false;  // taken off the bus: it no longer answers
};

struct SimulatorOptions {
    std::string address = "127.0.0.1";
    std::array<std::uint8_t, 2> firmware{1, 0};
    std::vector<PdoProducer> producers;
    std::vector<std::uint8_t> nodes{1, 2, 3};
    // Nodes described by a data sheet (added to `nodes` if not there); the
    // others serve the default node's.
    std::map<std::uint8_t, canopen::DataSheet> nodeSheets;
    std::uint8_t configByte = 0;
    std::uint16_t configValue = 500;
    std::uint8_t lastError = 0;
    std::uint8_t resetCode = 0;
    // How long a node takes to boot after a reset command.
    std::chrono::milliseconds bootTime{20};
    // Answer discovery queries on UDP port 20034 of every local address. Off
    // unless asked for: a reply goes wherever the query came from.
    bool discovery = false;
    std::array<std::uint8_t, 6> mac{0x02, 0x56, 0x4B, 0x00, 0x00, 0x01};
    // A recording played onto the bus: each frame at its time from the
    // recording's start divided by `replaySpeed`, forwarded as a producer's
    // frame is (an emergency's COB-ID with 8 bytes as an emergency). It
    // begins once a client has registered a COB-ID, so that the client
    // sees it from its start; `replayLoop` plays it again and again.
    std::vector<canopen::TraceFrame> replay;
    double replaySpeed = 1.0;
    bool replayLoop = false;
    // Where log lines go; none logs nothing.
    std::function<void(std::string_view)> log;
    // Where the bus's frames go while the trace is on: one candump -L line
    // each, without its line end; a frame the bridge put on the bus ends in
    // " T". Called with the bus locked, so it must not call back.
    std::function<void(std::string_view)> trace;
    bool traceOn = false;
};

class BridgeSimulator {
public:
    explicit BridgeSimulator(SimulatorOptions options);
    ~BridgeSimulator();
    BridgeSimulator(const BridgeSimulator &) = delete;
    BridgeSimulator &operator=(const BridgeSimulator &) = delete;

    // Binds the address and starts serving. False with `error` set when the
    // address cannot be listened on.
    bool start(std::string *error);
    void stop();

    const SimulatorOptions &options() const { return options_; }
    std::uint64_t requestsServed() const { return requestsServed_.load(); }

    // The answer to one request, or none for a request the bridge ignores.
    // Whatever the request sets off on the bus follows once it is answered.
    std::optional<std::vector<std::uint8_t>> answer(const Frame &request);

    // The bus. A producer's frames reach the client as message 0x80 only
    // while their COB-ID is registered. Each call returns false when there
    // is nothing to do it with (no such producer, no client).
    void addProducer(const PdoProducer &producer);
    bool burst(std::uint16_t cobId, std::uint64_t count);
    bool raiseEmergency(std::uint8_t node, std::uint16_t errorCode, std::uint8_t errorRegister,
                        const std::array<std::uint8_t, 5> &manufacturerData);
    bool raiseNodeEvent(std::uint8_t node);
    bool raiseBridgeEvent(std::uint8_t code);
    // Whether the bus's frames go to options().trace.
    void setTracing(bool on);
    bool tracing() const;

    // The PDOs put on the bus, oldest first; a long run keeps the latest.
    static constexpr std::size_t maxTransmitLog = 10000;
    std::vector<TransmittedPdo> transmitted() const;
    std::vector<std::uint16_t> receivePdos() const;

    // The network and the bridge's own state.
    std::vector<NodeStatus> nodes() const;
    // False when there is no node with that id.
    bool setNodeSilent(std::uint8_t node, bool silent);
    // The node stops or resumes its heartbeat; it answers everything else.
    bool setHeartbeat(std::uint8_t node, bool on);
    // A power cycle: the node boots again with its power-on values, which
    // are its data sheet's until it stores its own ("save" to 0x1010).
    bool reboot(std::uint8_t node);
    // The node's 0x1018:1..4 become vendor, product, revision and serial,
    // as another device at its id would have, and it reboots.
    bool setIdentity(std::uint8_t node, const std::array<std::uint32_t, 4> &identity);
    void setLastError(std::uint8_t code);
    void setResetCode(std::uint8_t code);
    std::pair<std::uint8_t, std::uint16_t> configuration() const;
    // A node's object dictionary entry, as the node holds it now.
    std::optional<std::vector<std::uint8_t>> objectValue(std::uint8_t node, std::uint16_t index,
                                                         std::uint8_t subindex) const;
    bool setObject(std::uint8_t node, std::uint16_t index, std::uint8_t subindex, OdEntry entry);
    // The SDO downloads the nodes took or refused, oldest first; a long run
    // keeps the latest, each with the first bytes of its value and its size.
    std::vector<SdoWriteRecord> sdoWrites() const;
    // The SYNC COB-ID: a PDO of it from the client makes synchronous TPDOs go.
    static constexpr std::uint16_t syncCobId = 0x80;
    std::uint32_t resets() const;
    // The IPv4 address its discovery replies carry (dotted); changed by an
    // assignment for its MAC address.
    std::string networkAddress() const;
    // True once a client is connected (a client's connect returns before the
    // bridge has taken the connection).
    bool waitForClient(std::chrono::milliseconds timeout);
    std::vector<PdoProducer> producers() const;

private:
    struct Booting {
        std::uint8_t node;
        std::chrono::steady_clock::time_point due;
    };
    struct Producing {
        PdoProducer description;
        std::uint32_t sent = 0;
        std::chrono::steady_clock::time_point due;
    };
    // A TPDO of a node, sent from its mapping (bridge_pdos.cpp).
    struct NodeTpdo {
        std::uint8_t node = 0;
        int number = 0;
        std::optional<std::chrono::steady_clock::time_point> due;  // of the event timer; none while it does not run
        unsigned syncs = 0;                                        // SYNCs since it was last sent
        std::vector<std::uint8_t> last;                            // the data last sent
    };
    struct NodeRpdo {
        std::uint8_t node = 0;
        int number = 0;
    };
    // A node's error control on the bus, by node id.
    struct ErrorControl {
        std::optional<std::chrono::steady_clock::time_point> due;    // its next heartbeat; none while it sends none
        std::optional<std::chrono::steady_clock::time_point> heard;  // the bridge's last hearing of one
        std::uint16_t period = 0;                                    // ms, of the last one sent
        bool lost = false;                                           // the bridge has told the client so
        bool toggle = false;                                         // of its next guarding answer
        bool off = false;                                            // its heartbeat stopped by the console
    };

    void serve();
    void serveClient(const std::shared_ptr<net::Connection> &client);
    void runBus();
    void serveDiscovery();
    // Plays options_.replay (in replay.cpp).
    void runReplay();
    // One frame of the replay onto the bus; false when it is forwarded and
    // cannot be sent.
    bool putOnBus(const canopen::TraceFrame &frame);
    // The presence byte of a node id; state lock held.
    std::uint8_t presenceByte(std::uint8_t node) const;
    // A frame the bridge puts on the bus, for the client or for a service
    // of its own: every node hears it, and what they answer goes to
    // `toClient` where forwarded. State lock held.
    void onBridgeFrame(const CanFrame &frame, std::vector<std::vector<std::uint8_t>> *toClient);
    // A frame a node puts on the bus: traced, and forwarded when registered.
    void emit(const CanFrame &frame, std::vector<std::vector<std::uint8_t>> *toClient);
    void traceFrame(const CanFrame &frame, bool fromBridge);
    void applyNmt(std::uint8_t node, std::uint8_t specifier);
    // Heartbeats due at `now` and the bridge's watch over them: node events
    // into `toClient` for a heartbeat lost or back. State lock held.
    void dueHeartbeats(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point *next,
                       std::vector<std::vector<std::uint8_t>> *toClient);
    std::uint16_t heartbeatPeriod(std::uint8_t node) const;
    NodeStatus *findNode(std::uint8_t node);
    void afterAnswer(const Frame &request);
    // Numbers one frame of `producer` and puts it on the bus: the bytes for
    // the client, none when it is not forwarded. State lock held, and the
    // send lock until the bytes are sent.
    std::vector<std::uint8_t> nextFrame(Producing &producer);
    // One frame of the producer of `cobId`, numbered and sent under one hold
    // of the send lock. False when there is no such producer, or when the
    // frame is forwarded and cannot be sent.
    bool produce(std::uint16_t cobId);
    bool sendToClient(const std::vector<std::uint8_t> &bytes);
    // The asynchronous PDO message the client receives.
    static std::vector<std::uint8_t> pdoMessage(std::uint16_t cobId, std::uint8_t length, const std::uint8_t *data);
    bool forwarded(std::uint16_t cobId) const;
    // Whether a --pdo producer sends on `cobId`; it does so in place of any
    // node's TPDO of that COB-ID.
    bool producing(std::uint16_t cobId) const;
    // Node PDOs (bridge_pdos.cpp), state lock held. The TPDOs due by the
    // event timer at `now`, the soonest next due into `next`.
    void findNodePdos();
    bool operational(std::uint8_t node) const;
    void updateSignals();
    void dueTpdos(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point *next,
                  std::vector<std::vector<std::uint8_t>> *frames);
    // The message for a TPDO now, none when it is not sent (the node not
    // operational, the PDO invalid, a --pdo producer owning its COB-ID) or
    // not forwarded.
    std::optional<std::vector<std::uint8_t>> tpdoMessage(NodeTpdo &tpdo);
    std::vector<std::vector<std::uint8_t>> onSync();
    std::vector<std::vector<std::uint8_t>> onRemoteRequest(std::uint16_t cobId);
    void onReceivedPdo(const TransmittedPdo &pdo);
    // sendToClient with the send lock held.
    bool writeToClient(const std::vector<std::uint8_t> &bytes);
    void log(const std::string &line) const;

    // The listening sockets; their type stays in the .cpp, so that programs
    // that only start a simulator see none of its network layer.
    struct Sockets;

    SimulatorOptions options_;
    std::unique_ptr<Sockets> sockets_;
    std::thread server_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> requestsServed_{0};
    std::thread busThread_;
    std::thread discoveryThread_;
    std::thread replayThread_;
    std::atomic<bool> dropClient_{false};  // after the answer being sent

    // Lock order: sendLock_, stateLock_, clientLock_; a thread holding one
    // takes only those after it. sendLock_ is held for one frame's write
    // and, for a producer's frame, from taking its number on: bursts and
    // the bus thread send frames of one producer from different threads,
    // and the frames must leave in the order they are numbered. stateLock_
    // is let go before anything is sent, so that stop() and the accessors
    // get in while a client that does not read holds up a send. clientLock_
    // is held only to copy or swap the pointer.
    std::mutex sendLock_;           // the wire, and the order of producers' numbers on it
    mutable std::mutex stateLock_;  // the bus: producers, registrations, the transmit log, the SDO server
    std::condition_variable busChanged_;
    std::vector<Producing> producers_;
    std::vector<std::uint16_t> receivePdos_;  // in the order registered
    // The same, to look up: a client that takes every frame registers all
    // 2,048 identifiers, and every frame on the bus is looked up.
    std::bitset<0x10000> forwardedIds_;
    std::deque<TransmittedPdo> transmitted_;  // the latest maxTransmitLog
    std::vector<NodeStatus> nodes_;
    std::vector<Booting> booting_;
    std::vector<NodeTpdo> tpdos_;
    std::vector<NodeRpdo> rpdos_;
    std::array<ErrorControl, 128> errorControl_{};
    std::map<std::uint8_t, ObjectDictionary> powerOn_;  // what a node boots with after a power cycle
    // A node reset or power cycle as the node does it; state lock held.
    void boot(NodeStatus &node);
    std::atomic<bool> tracing_{false};
    canopen::TraceWriter traceWriter_;  // under stateLock_
    std::map<std::uint8_t, std::vector<Signal>> signals_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::unique_ptr<SdoServer> sdo_;                      // under stateLock_, as the node states it asks about are
    std::vector<std::vector<std::uint8_t>> sdoMessages_;  // its frames to forward, under stateLock_
    std::uint8_t configByte_ = 0;
    std::uint16_t configValue_ = 0;
    std::uint8_t lastError_ = 0;
    std::uint8_t resetCode_ = 0;
    std::uint32_t resets_ = 0;
    std::array<std::uint8_t, 148> configBlock_{};  // what discovery replies carry

    std::mutex clientLock_;  // the current client, shared with senders that may outlive it
    std::shared_ptr<net::Connection> client_;
    std::condition_variable clientChanged_;
};

// A simulator on a loopback address nobody else listens on (options.address
// is replaced); none when no address could be had.
std::unique_ptr<BridgeSimulator> startOnFreeLoopback(SimulatorOptions options);

}  // namespace velk::sim
