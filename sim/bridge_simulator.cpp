// SPDX-License-Identifier: MIT
#include "bridge_simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "canopen/text.h"
#include "loopback.h"
#include "net.h"
#include "protocol/discovery.h"
#include "protocol/wire.h"
#include "sdo_server.h"

namespace velk::sim {
namespace {

constexpr auto responseType = static_cast<std::uint8_t>(protocol::PacketType::response);
// The value is 0, the same as a client's request; an answer carries 1, which is how the two
// directions of traffic are told apart on the link.
constexpr auto asyncType = static_cast<std::uint8_t>(protocol::PacketType::request);
using Bytes = std::vector<std::uint8_t>;
namespace datagram = protocol::discovery;

std::string hex(const std::uint8_t *bytes, std::size_t count) {
    std::string text;
    // Room for a space, two digits and the terminating zero: " FF" fills all 4 bytes.
    char piece[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        text += piece;
    }
    return text;
}

// Wall-clock time, given to the trace writer once at construction. The times of single frames are
// counted from started_ on the steady clock instead, so a clock change does not disturb their
// spacing.
std::int64_t microsecondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes at most 8 bytes, the size of a CAN frame's data; the copy does not check it. The longest
// use is the EMCY frame with exactly 8.
CanFrame frameOf(std::uint16_t cobId, std::initializer_list<std::uint8_t> bytes) {
    CanFrame frame;
    frame.cobId = cobId;
    frame.length = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    return frame;
}

std::string cobText(std::uint16_t cobId) {
    // The width is a minimum: a 16-bit value above 0xFFF takes four digits, and "0xFFFF" with its
    // terminating zero needs 7 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%03X", cobId);
    return text;
}

}  // namespace

// Both sockets must outlive the threads that block on them, so stop() interrupts, then joins, and
// only then closes. The discovery port is opened only when the options ask for it.
struct BridgeSimulator::Sockets {
    net::Listener listener;
    net::DatagramPort discovery;
};

// The constructor only builds state; start() runs the threads. From then on stateLock_ guards
// nodes, dictionaries, PDO lists and configuration, clientLock_ the current connection, and
// sendLock_ the order of packets on the wire. Messages for the client are gathered in a vector
// under stateLock_ and sent after it is released. produce() takes sendLock_ first and stateLock_
// inside it, so code that holds stateLock_ must not send, or two threads could wait for each
// other.
BridgeSimulator::BridgeSimulator(SimulatorOptions options)
    : options_(std::move(options)),
      sockets_(std::make_unique<Sockets>()),
      traceWriter_(canopen::TraceFormat::log, microsecondsSinceEpoch()),
      sdo_(std::make_unique<SdoServer>([this](std::uint8_t node) { return presenceByte(node) == 0x01; },
                                       [this](const std::string &line) { log(line); })) {
    // The service's frames and the nodes' answers are on the bus like any
    // other client's; what is forwarded goes out before the service answers.
    sdo_->setBus([this](const CanFrame &request, const std::vector<CanFrame> &answers) {
        traceFrame(request, true);
        // This runs inside sdo_->answer() with the state lock held, so forwarded answers are only
        // collected here; answer() swaps them out and sends them once the lock is released.
        for (const auto &answer : answers) emit(answer, &sdoMessages_);
    });
    // A node that stores its parameters boots with them after a power cycle.
    sdo_->setEnded([this](const SdoWriteRecord &write) {
        static const std::vector<std::uint8_t> save{'s', 'a', 'v', 'e'};
        // Only a write that ended without an abort and carries the signature "save" to object
        // 0x1010 counts. The subindex is not looked at: any of them stores the whole dictionary.
        if (write.abort != abortNone || write.index != 0x1010 || write.head != save) return;
        if (const ObjectDictionary *od = sdo_->dictionary(write.node)) {
            // A full copy, which reboot() puts back. An NMT reset does not use it but goes through
            // sdo_->resetNode().
            powerOn_.insert_or_assign(write.node, *od);
            log("node " + std::to_string(write.node) + " stored its parameters");
        }
    });
    for (const auto &producer : options_.producers) addProducer(producer);
    // A data sheet for an id that is not in the node list adds that node, so giving the sheet
    // alone is enough.
    for (const auto &[id, sheet] : options_.nodeSheets)
        if (std::find(options_.nodes.begin(), options_.nodes.end(), id) == options_.nodes.end())
            options_.nodes.push_back(id);
    for (std::uint8_t id : options_.nodes) {
        // Ids outside 1..127 and repeated ids are dropped. Each id is therefore in nodes_ once,
        // which the lookups by id rely on.
        if (id >= 1 && id <= 127 && std::none_of(nodes_.begin(), nodes_.end(), [id](auto &n) { return n.id == id; })) {
            nodes_.push_back({id, nmtPreOperational, false});
            const auto sheet = options_.nodeSheets.find(id);
            sdo_->setDictionary(id, sheet != options_.nodeSheets.end() ? dictionaryFromDataSheet(sheet->second, id)
                                                                       : ObjectDictionary::standard(id));
            // A node without a data sheet has the standard dictionary, and its signals come from
            // the default sheet.
            signals_[id] = signalsOf(sheet != options_.nodeSheets.end() ? sheet->second : defaultNodeSheet());
        }
    }
    // Must follow the loop above, because it finds the PDO numbers in the dictionaries set there.
    findNodePdos();
    // Each node gets a power-on copy here, so powerOn_.at() in reboot() and setIdentity() finds
    // one for each listed node.
    for (const auto &n : nodes_) powerOn_.insert_or_assign(n.id, *sdo_->dictionary(n.id));
    // The network configuration block: its length, the address, the MAC.
    static_assert(std::tuple_size_v<decltype(configBlock_)> == datagram::configBlockRoom);
    // The length is 148 (0x94) and fits in the last of its four bytes, 0..3, as the high byte
    // comes first.
    configBlock_[3] = static_cast<std::uint8_t>(configBlock_.size());
    std::uint32_t address = 0x7F000001;  // 127.0.0.1 for a host name
    canopen::parseIpv4(options_.address, &address);
    // Highest byte first: 0x7F000001 becomes 7F 00 00 01 at bytes 4..7 of the block.
    for (std::size_t i = 0; i < 4; ++i)
        configBlock_[datagram::addressInBlock + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    const char name[] = "velkbridge";
    // The terminating zero is left out, so the ten characters take bytes 8..17.
    std::copy(name, name + sizeof name - 1, configBlock_.begin() + 8);
    // 107 is macOffset (112) less blockOffset (5). serveDiscovery() compares an assignment's MAC
    // with these bytes, so the two places must agree.
    std::copy(options_.mac.begin(), options_.mac.end(), configBlock_.begin() + 107);
    configByte_ = options_.configByte;
    configValue_ = options_.configValue;
    lastError_ = options_.lastError;
    resetCode_ = options_.resetCode;
    tracing_ = options_.traceOn;
}

// The threads use the members, and a std::thread destroyed while joinable ends the program, so
// they are joined before any member goes away.
BridgeSimulator::~BridgeSimulator() { stop(); }

// On failure, whatever was opened before is closed again and the network start is balanced by a
// stop. No thread runs then, so a later stop() returns at once. The error pointer may be null.
bool BridgeSimulator::start(std::string *error) {
    // Winsock counts its starts, so the simulator's pair and the library's
    // in the same process (velkcan --sim, the tests) stay apart.
    if (!net::startNetwork()) {
        if (error) *error = "the socket layer did not start";
        return false;
    }
    if (!sockets_->listener.open(options_.address, protocol::bridgePort, 4, error)) {
        net::stopNetwork();
        return false;
    }
    if (options_.discovery) {
        if (!sockets_->discovery.open(datagram::discoveryPort)) {
            if (error) *error = "cannot listen on UDP port " + std::to_string(datagram::discoveryPort);
            sockets_->listener.close();
            net::stopNetwork();
            return false;
        }
    }
    // Cleared before the threads are created, because their loops test it first; this also lets
    // the simulator start again after a stop().
    stopping_ = false;
    server_ = std::thread(&BridgeSimulator::serve, this);
    if (options_.discovery) discoveryThread_ = std::thread(&BridgeSimulator::serveDiscovery, this);
    busThread_ = std::thread(&BridgeSimulator::runBus, this);
    if (!options_.replay.empty()) replayThread_ = std::thread(&BridgeSimulator::runReplay, this);
    log("listening on " + options_.address + ":" + std::to_string(protocol::bridgePort));
    return true;
}

// A second call, or one without a successful start(), finds no joinable server thread and returns,
// so stopNetwork() stays paired with its start.
void BridgeSimulator::stop() {
    if (!server_.joinable()) return;
    {
        // The flag is atomic, yet it is set under the lock: runBus() tests it and then waits while
        // holding stateLock_. Set without the lock, the flag and the notification could fall
        // between test and wait, and the thread would sleep on.
        std::lock_guard<std::mutex> hold(stateLock_);
        stopping_ = true;
    }
    busChanged_.notify_all();
    sockets_->listener.interrupt();
    {
        std::lock_guard<std::mutex> hold(clientLock_);
        // Wakes serveClient() from a blocked read or write. If no client is stored yet, serve()
        // sees stopping_ after it stores one.
        if (client_) client_->interrupt();
    }
    // No lock is held while joining, since the threads need the locks to finish.
    server_.join();
    busThread_.join();
    if (replayThread_.joinable()) replayThread_.join();
    if (discoveryThread_.joinable()) {
        // Interrupted first so the blocked receive returns, and closed only after the join so the
        // thread does not use a closed socket.
        sockets_->discovery.interrupt();
        discoveryThread_.join();
        sockets_->discovery.close();
    }
    sockets_->listener.close();
    net::stopNetwork();
}

// Called from several threads and often with stateLock_ held. The function given in the options
// must cope with concurrent calls and must not call a method of the simulator that takes that
// lock.
void BridgeSimulator::log(const std::string &line) const {
    if (options_.log) options_.log(line);
}

// One client is served at a time; the next connection is accepted only after serveClient() has
// returned for the current one.
void BridgeSimulator::serve() {
    while (!stopping_.load()) {
        // Shared, because a sender on another thread may still be writing to the connection after
        // this loop has let go of it.
        auto client = std::make_shared<net::Connection>(sockets_->listener.accept());
        // An interrupted or failed accept gives a connection that is not open, and the loop then
        // tests stopping_ again.
        if (!client->isOpen()) continue;
        {
            std::lock_guard<std::mutex> hold(clientLock_);
            // Stored before stopping_ is tested below. A stop() that came too early to see this
            // client has already set the flag, and a later one finds the client and interrupts it.
            client_ = client;
        }
        clientChanged_.notify_all();
        if (!stopping_.load()) {
            log("client connected");
            serveClient(client);
            log("client gone");
        }
        std::lock_guard<std::mutex> hold(clientLock_);
        // From here on sends from other threads return false until the next client connects.
        client_.reset();
    }
}

void BridgeSimulator::serveClient(const std::shared_ptr<net::Connection> &client) {
    // A new decoder for each client, so that part of a packet left by one connection is not joined
    // to the bytes of the next.
    RequestDecoder decoder;
    std::array<std::uint8_t, 4096> buffer;
    bool open = true;
    while (open && !stopping_.load()) {
        // Not every socket layer wakes a blocked receive when stop() shuts
        // the socket down (Wine's does not).
        if (client->waitReadable(100) == net::Connection::Wait::quiet) continue;
        const auto received = client->read(buffer.data(), buffer.size());
        // Zero is the peer's orderly close, a negative count an error; both end the session.
        if (received <= 0) break;
        // TCP keeps no packet boundaries: one read may bring part of a request or several. The
        // decoder calls the handler for each complete one, and the loop condition sees a change to
        // open only after feed() has returned.
        const bool sane = decoder.feed({buffer.data(), static_cast<std::size_t>(received)}, [&](const Frame &request) {
            ++requestsServed_;
            auto reply = answer(request);
            if (options_.log)
                log("request id " + std::to_string(request.id) + " with " + std::to_string(request.data.size()) +
                    " data bytes, " +
                    (reply ? "answered with " + std::to_string(reply->size() - protocol::headerSize) + " data bytes"
                           : "no answer"));
            if (reply && !sendToClient(*reply)) open = false;
            // The effects on the bus come after the reply, so the client has its acknowledgement
            // before the frames its own request causes.
            if (reply) afterAnswer(request);
            // A bridge that restarts drops the connection once it has answered.
            if (dropClient_.exchange(false)) open = false;
        });
        // Once a length is out of range, the start of the next request cannot be found in the
        // stream, so the connection is given up.
        if (!sane) {
            log("request longer than a packet may be; dropping the connection");
            break;
        }
    }
}

// sendLock_ is held for the whole packet, as the server, bus and other threads write to the same
// stream and their bytes must not mix.
bool BridgeSimulator::sendToClient(const Bytes &bytes) {
    std::lock_guard<std::mutex> wire(sendLock_);
    return writeToClient(bytes);
}

// The caller must hold sendLock_. False means that no client is connected or that the write
// failed.
bool BridgeSimulator::writeToClient(const Bytes &bytes) {
    std::shared_ptr<net::Connection> client;
    {
        std::lock_guard<std::mutex> hold(clientLock_);
        // Only the pointer is copied under the lock. A write may block on a slow client, and
        // stop() needs clientLock_ to interrupt just that write.
        client = client_;
    }
    return client && client->writeAll(bytes.data(), bytes.size());
}

// Builds the reply and changes the simulator's own state; what a request does on the bus is left
// to afterAnswer(), which runs once the reply is sent. A case that breaks out, for an unknown id
// or too few data bytes, ends in the log line at the bottom and gets no reply.
std::optional<Bytes> BridgeSimulator::answer(const Frame &request) {
    if (request.type != 0) {
        log("ignored a packet of type " + std::to_string(request.type));
        return std::nullopt;
    }
    const auto &data = request.data;
    // An acknowledgement is a bare 5-byte header that repeats the request's id.
    const auto ack = encodeFrame(responseType, request.id, 0, {});
    switch (static_cast<MsgId>(request.id)) {
    case MsgId::getFirmwareVersion:
        log("firmware version asked");
        return encodeFrame(responseType, request.id, 0, options_.firmware);
    case MsgId::addReceivePdo: {
        if (data.size() < 2) break;
        // High byte first: 01 85 is COB-ID 0x0185.
        const auto cobId = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        std::lock_guard<std::mutex> hold(stateLock_);
        // The bit set answers forwarded() for each frame, and the vector keeps the order of
        // registration for receivePdos(). Both must change together, and a repeated request leaves
        // them as they are.
        if (!forwardedIds_.test(cobId)) {
            forwardedIds_.set(cobId);
            receivePdos_.push_back(cobId);
        }
        busChanged_.notify_all();  // a replay waits for the first
        log("forwarding PDO " + cobText(cobId));
        return ack;
    }
    case MsgId::clearReceivePdos: {
        std::lock_guard<std::mutex> hold(stateLock_);
        receivePdos_.clear();
        forwardedIds_.reset();
        log("forwarding no PDOs");
        return ack;
    }
    case MsgId::transmitPdo: {
        // COB-ID (2 bytes), remote flag and length come before the data.
        if (data.size() < 4) break;
        TransmittedPdo pdo;
        pdo.cobId = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        pdo.remote = data[2] == 1;
        pdo.length = data[3];
        if (!pdo.remote) {
            // Bounded by the claimed length, by the 8 bytes of a frame and by what arrived. A
            // request of 6 bytes that claims length 8 gives 2 bytes.
            const std::size_t carried = std::min<std::size_t>({pdo.length, 8, data.size() - 4});
            std::copy_n(data.begin() + 4, carried, pdo.data.begin());
        }
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            transmitted_.push_back(pdo);
            // Drops the oldest entry, so a long run keeps the latest maxTransmitLog PDOs.
            if (transmitted_.size() > maxTransmitLog) transmitted_.pop_front();
        }
        if (pdo.remote)
            log("remote request for PDO " + cobText(pdo.cobId) + " [" + std::to_string(pdo.length) + "]");
        else
            log("PDO " + cobText(pdo.cobId) + " [" + std::to_string(pdo.length) + "] " +
                hex(pdo.data.data(), std::min<std::size_t>(pdo.length, 8)));
        return ack;
    }
    case MsgId::sdoReadStart:
    case MsgId::sdoReadBlock:
    case MsgId::sdoWriteStart:
    case MsgId::sdoWriteBlock: {
        std::vector<Bytes> forwards;
        Bytes reply;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            // Brought up to date first, so that a read of a signal's object returns its present
            // value.
            updateSignals();
            reply = sdo_->answer(static_cast<MsgId>(request.id), data);
            // Swapped while the lock is still held; it leaves sdoMessages_ empty for the next
            // request.
            forwards.swap(sdoMessages_);
        }
        // A write may have changed a PDO's timer or the heartbeat's.
        busChanged_.notify_all();
        // Sent with stateLock_ released and before returning, which puts these ahead of the reply
        // that serveClient() sends.
        for (const auto &message : forwards) sendToClient(message);
        return reply;
    }
    case MsgId::enumNodes: {
        Bytes table(128, 0);
        std::lock_guard<std::mutex> hold(stateLock_);
        // The node id is the index, so byte 0 stands for no node and stays 0.
        for (std::size_t id = 1; id < table.size(); ++id) table[id] = presenceByte(static_cast<std::uint8_t>(id));
        return encodeFrame(responseType, request.id, 0, table);
    }
    case MsgId::checkNodeExists: {
        if (data.empty()) break;
        std::lock_guard<std::mutex> hold(stateLock_);
        return encodeFrame(responseType, request.id, 0, Bytes{presenceByte(data[0])});
    }
    case MsgId::lastNodeState: {
        if (data.empty()) break;
        std::lock_guard<std::mutex> hold(stateLock_);
        auto node = std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeStatus &n) { return n.id == data[0]; });
        // An id without a node has no state; 0xFF is none of CANopen's.
        return encodeFrame(responseType, request.id, 0, Bytes{node == nodes_.end() ? std::uint8_t{0xFF} : node->state});
    }
    case MsgId::nmtCommand:
        if (data.size() < 2) break;
        // Only logged here. The command reaches the nodes in afterAnswer(), after the
        // acknowledgement.
        log("NMT command 0x" + hex(&data[1], 1) + " to node " + std::to_string(data[0]));
        return ack;
    case MsgId::getCanConfig: {
        std::lock_guard<std::mutex> hold(stateLock_);
        return encodeFrame(
            responseType, request.id, 0,
            Bytes{configByte_, static_cast<std::uint8_t>(configValue_ >> 8), static_cast<std::uint8_t>(configValue_)});
    }
    case MsgId::setCanConfig: {
        if (data.size() < 3) break;
        const auto value = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
        std::lock_guard<std::mutex> hold(stateLock_);
        // Setting the values already in force is acknowledged without a restart, so the client
        // keeps its connection.
        if (data[0] != configByte_ || value != configValue_) {
            configByte_ = data[0];
            configValue_ = value;
            // serveClient() looks at this flag after it has sent the reply, so the acknowledgement
            // still reaches the client.
            dropClient_ = true;
            log("CAN configuration now " + std::to_string(configByte_) + ", " + std::to_string(configValue_) +
                "; restarting");
        }
        return ack;
    }
    case MsgId::getLastBridgeError: {
        std::lock_guard<std::mutex> hold(stateLock_);
        return encodeFrame(responseType, request.id, 0, Bytes{lastError_, resetCode_});
    }
    case MsgId::reset: {
        std::lock_guard<std::mutex> hold(stateLock_);
        // A reset is counted and ends the connection; node states and registered COB-IDs are left
        // as they are.
        ++resets_;
        dropClient_ = true;
        log("reset " + std::to_string(resets_));
        return ack;
    }
    default: break;
    }
    log("ignored message id " + std::to_string(request.id) + " with " + std::to_string(data.size()) + " data bytes");
    return std::nullopt;
}

// Called only for requests that got a reply. State changes are made under stateLock_, and the
// messages they produce are sent after it is released.
void BridgeSimulator::afterAnswer(const Frame &request) {
    const auto &data = request.data;
    switch (static_cast<MsgId>(request.id)) {
    case MsgId::transmitPdo: {
        if (data.size() < 4) break;
        CanFrame frame;
        // A frame has an 11-bit identifier, so the upper bits are cut off: 0x0981 goes out as
        // 0x181. The transmit log keeps the value as it came.
        frame.cobId = static_cast<std::uint16_t>((data[0] << 8 | data[1]) & 0x7FF);
        frame.remote = data[2] == 1;
        frame.length = std::min<std::uint8_t>(data[3], 8);
        if (!frame.remote)
            std::copy_n(data.begin() + 4, std::min<std::size_t>(frame.length, data.size() - 4), frame.data.begin());
        std::vector<Bytes> frames;
        bool produced = false;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            // A remote request for a producer's COB-ID is its producer's to
            // answer, in its own numbering.
            produced = frame.remote && producing(frame.cobId);
            if (produced)
                traceFrame(frame, true);
            else
                onBridgeFrame(frame, &frames);
        }
        // The frame may have started, stopped or reset a node, so runBus() has to work out its
        // next due time again.
        busChanged_.notify_all();
        // Must stay outside the block above: burst() takes sendLock_ and then stateLock_ itself.
        if (produced) burst(frame.cobId, 1);
        for (const auto &message : frames) sendToClient(message);
        break;
    }
    case MsgId::nmtCommand:
        if (data.size() >= 2) applyNmt(data[0], data[1]);
        break;
    default: break;
    }
}

// Plays one frame to the simulated nodes. The tests go by COB-ID and the first match ends the
// method: NMT, SYNC, SDO request, then remote requests; any other data frame is offered to the
// RPDOs. The caller holds stateLock_, wakes the bus thread and sends what is appended to toClient.
void BridgeSimulator::onBridgeFrame(const CanFrame &frame, std::vector<Bytes> *toClient) {
    traceFrame(frame, true);
    const std::uint16_t id = frame.cobId;
    if (id == nmtCobId) {
        // Command specifier, then the node (0: every node).
        if (!frame.remote && frame.length >= 2) {
            for (auto &n : nodes_) {
                // A silent node is off the bus and misses even commands addressed to all nodes.
                if ((frame.data[1] != 0 && n.id != frame.data[1]) || n.silent) continue;
                switch (frame.data[0]) {
                case protocol::nmt::startRemoteNode: n.state = nmtOperational; break;
                case protocol::nmt::stopRemoteNode: n.state = nmtStopped; break;
                case protocol::nmt::enterPreOperational: n.state = nmtPreOperational; break;
                case protocol::nmt::resetNode:
                // Both resets start the same boot.
                case protocol::nmt::resetCommunication: boot(n); break;
                default: break;
                }
            }
        }
        return;
    }
    if (id == syncCobId && !frame.remote) {
        for (auto &message : onSync()) toClient->push_back(std::move(message));
        return;
    }
    if (!frame.remote && id > sdoRequestBase && id <= sdoRequestBase + 127) {
        std::vector<CanFrame> answers;
        // The range check above makes the node id 1..127.
        sdo_->onRequest(static_cast<std::uint8_t>(id - sdoRequestBase), {frame.data.data(), frame.length}, &answers);
        for (const auto &answer : answers) emit(answer, toClient);
        return;
    }
    if (frame.remote) {
        if (id > heartbeatBase && id <= heartbeatBase + 127) {
            // Node guarding: the state with a bit that toggles on every answer.
            NodeStatus *node = findNode(static_cast<std::uint8_t>(id - heartbeatBase));
            if (node == nullptr || node->silent || node->state == nmtBootUp) return;
            ErrorControl &control = errorControl_[node->id];
            // The toggle is bit 7: an operational node (0x05) answers 0x05, then 0x85, then 0x05
            // again.
            emit(frameOf(id, {static_cast<std::uint8_t>((control.toggle ? 0x80 : 0x00) | node->state)}), toClient);
            control.toggle = !control.toggle;
            return;
        }
        // Outside the guarding range a remote request can only be for a TPDO.
        for (auto &message : onRemoteRequest(id)) toClient->push_back(std::move(message));
        return;
    }
    TransmittedPdo pdo;
    pdo.cobId = id;
    pdo.length = frame.length;
    pdo.data = frame.data;
    onReceivedPdo(pdo);
}

// Starts a boot that runBus() completes after bootTime. Meanwhile the boot-up state keeps the node
// from sending heartbeats, PDOs and guarding answers. The caller holds stateLock_ and must notify
// busChanged_, or the bus thread could sleep past the due time.
void BridgeSimulator::boot(NodeStatus &node) {
    node.state = nmtBootUp;
    errorControl_[node.id].due.reset();
    // Guarding begins again with the toggle bit clear after a reset.
    errorControl_[node.id].toggle = false;
    sdo_->resetNode(node.id);
    booting_.push_back({node.id, std::chrono::steady_clock::now() + options_.bootTime});
}

// Switched off, the node stays on the bus and does all else; dueHeartbeats() then finds the
// heartbeat overdue and reports it lost.
bool BridgeSimulator::setHeartbeat(std::uint8_t node, bool on) {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (findNode(node) == nullptr) return false;
        errorControl_[node].off = !on;
        log("heartbeat of node " + std::to_string(node) + (on ? " on" : " off"));
    }
    busChanged_.notify_all();
    return true;
}

bool BridgeSimulator::reboot(std::uint8_t node) {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        NodeStatus *n = findNode(node);
        if (n == nullptr) return false;
        // The running dictionary is replaced by the power-on copy, so changes that were not stored
        // with "save" are gone after this.
        sdo_->setDictionary(node, powerOn_.at(node));
        boot(*n);
        log("node " + std::to_string(node) + " power-cycled");
    }
    busChanged_.notify_all();
    return true;
}

// The change is made in the power-on copy; the reboot then brings it into the running dictionary,
// as if the device had been exchanged.
bool BridgeSimulator::setIdentity(std::uint8_t node, const std::array<std::uint32_t, 4> &identity) {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (findNode(node) == nullptr) return false;
        ObjectDictionary &od = powerOn_.at(node);
        for (std::uint8_t sub = 1; sub <= 4; ++sub) {
            const OdEntry *old = od.entry(0x1018, sub);
            // An entry that exists keeps its access and type, and only its value is replaced.
            OdEntry entry = old ? *old : OdEntry{{}, Access::readOnly, true, 0x0007};
            entry.value.assign(4, 0);
            // CANopen stores the low byte first: 0x12345678 becomes 78 56 34 12.
            for (int i = 0; i < 4; ++i) entry.value[i] = static_cast<std::uint8_t>(identity[sub - 1] >> (8 * i));
            od.set(0x1018, sub, std::move(entry));
        }
        if (od.entry(0x1018, 0) == nullptr) od.set(0x1018, 0, {{4}, Access::readOnly, true, 0x0005});
    }
    // Called after the block has released stateLock_, because reboot() takes it again and the
    // mutex is not recursive.
    return reboot(node);
}

// Puts a node's frame on the bus: it is traced in any case, and becomes a message for the client
// only if the COB-ID is registered. The caller holds stateLock_, so the message is appended and
// not sent.
void BridgeSimulator::emit(const CanFrame &frame, std::vector<Bytes> *toClient) {
    traceFrame(frame, false);
    if (forwarded(frame.cobId)) toClient->push_back(pdoMessage(frame.cobId, frame.length, frame.data.data()));
}

void BridgeSimulator::traceFrame(const CanFrame &frame, bool fromBridge) {
    // Relaxed order is enough, since the flag guards no other data; a switch may just be noticed
    // one frame late.
    if (!tracing_.load(std::memory_order_relaxed) || !options_.trace) return;
    canopen::TraceFrame line;
    line.time =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count();
    line.id = frame.cobId;
    line.remote = frame.remote;
    line.length = frame.length;
    // A remote frame has a length but carries no data.
    if (!frame.remote) std::copy_n(frame.data.begin(), std::min<std::size_t>(frame.length, 8), line.data.begin());
    line.direction = fromBridge ? canopen::Direction::tx : canopen::Direction::rx;
    std::string text = traceWriter_.frame(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The text is passed on without its line end. The callers hold stateLock_, so this function
    // must not call back into a method that takes it.
    options_.trace(text);
}

void BridgeSimulator::setTracing(bool on) { tracing_ = on; }

bool BridgeSimulator::tracing() const { return tracing_.load(); }

// The pointer stays good because nodes_ does not grow after the constructor; reading or changing
// the node through it needs stateLock_.
NodeStatus *BridgeSimulator::findNode(std::uint8_t node) {
    auto found = std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeStatus &n) { return n.id == node; });
    return found == nodes_.end() ? nullptr : &*found;
}

std::uint16_t BridgeSimulator::heartbeatPeriod(std::uint8_t node) const {
    const ObjectDictionary *od = sdo_->dictionary(node);
    const OdEntry *entry = od ? od->entry(0x1017, 0) : nullptr;
    // A missing or too short entry counts as period 0, which means no heartbeat.
    if (entry == nullptr || entry->value.size() < 2) return 0;
    // Low byte first: E8 03 is 1000 ms.
    return static_cast<std::uint16_t>(entry->value[0] | entry->value[1] << 8);
}

// Plays both ends of the heartbeat. The first half sends for the nodes whose time has come; the
// second is the bridge's watch over what it last heard. Loss and return are each reported to the
// client once, with the same node event.
void BridgeSimulator::dueHeartbeats(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point *next, std::vector<Bytes> *toClient) {
    for (const auto &n : nodes_) {
        ErrorControl &control = errorControl_[n.id];
        const std::uint16_t period = n.silent || control.off || n.state == nmtBootUp ? 0 : heartbeatPeriod(n.id);
        // A silent or switched-off node comes here too, but keeps the time it was last heard, so
        // the watch below still runs out for it.
        if (period == 0) {
            control.due.reset();
            // Switched off by 0x1017 or a reset, not lost: the bridge stops
            // expecting one.
            if (!n.silent && !control.off) control.heard.reset();
        } else {
            const auto every = std::chrono::milliseconds(period);
            // A new period takes effect at once, as a node restarts its timer.
            if (!control.due || period != control.period) control.due = now + every;
            if (*control.due <= now) {
                emit(frameOf(static_cast<std::uint16_t>(heartbeatBase + n.id), {n.state}), toClient);
                if (control.lost) {
                    control.lost = false;
                    log("heartbeat of node " + std::to_string(n.id) + " back");
                    toClient->push_back(
                        encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncNodeEvent), 0, Bytes{n.id}));
                }
                // Taken from the time of sending, not the due time, so a late pass does not
                // shorten the deadline that follows.
                control.heard = now;
                *control.due += every;
                if (*control.due < now) *control.due = now + every;
            }
            // Holds the last period that was not 0, which the deadline below still needs after a
            // node has gone silent.
            control.period = period;
            *next = std::min(*next, *control.due);
        }
        // The bridge consumes heartbeats with one and a half times the
        // period they came at.
        if (control.heard && !control.lost && control.period > 0) {
            // With a period of 1000 ms the deadline is 1500 ms after the last heartbeat; the
            // division drops a half, so 25 ms gives 37.
            const auto deadline = *control.heard + std::chrono::milliseconds(control.period * 3 / 2);
            if (deadline <= now) {
                // Keeps the loss from being reported again on later passes, until a heartbeat
                // clears it.
                control.lost = true;
                log("heartbeat of node " + std::to_string(n.id) + " lost");
                toClient->push_back(
                    encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncNodeEvent), 0, Bytes{n.id}));
            } else {
                *next = std::min(*next, deadline);
            }
        }
    }
}

// Does not bring the signals up to date: the value is the one from their last update or the last
// write.
std::optional<Bytes> BridgeSimulator::objectValue(std::uint8_t node, std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard<std::mutex> hold(stateLock_);
    const ObjectDictionary *od = sdo_->dictionary(node);
    Bytes value;
    if (od == nullptr || od->read(index, subindex, &value) != abortNone) return std::nullopt;
    return value;
}

bool BridgeSimulator::setObject(std::uint8_t node, std::uint16_t index, std::uint8_t subindex, OdEntry entry) {
    std::lock_guard<std::mutex> hold(stateLock_);
    ObjectDictionary *od = sdo_->dictionary(node);
    if (od == nullptr) return false;
    // Goes to the running dictionary only, so a reboot puts the power-on value back.
    od->set(index, subindex, std::move(entry));
    return true;
}

// The three values the bridge reports: 0x00 for an id without a node, 0x01 for a node on the bus,
// 0xFF for one that is silent. It takes no lock, as its callers hold stateLock_; the SDO service
// uses it through the function given in the constructor.
std::uint8_t BridgeSimulator::presenceByte(std::uint8_t node) const {
    auto found = std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeStatus &n) { return n.id == node; });
    if (found == nodes_.end()) return 0x00;
    return found->silent ? 0xFF : 0x01;
}

void BridgeSimulator::applyNmt(std::uint8_t node, std::uint8_t specifier) {
    std::vector<Bytes> frames;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // The request names the node first, but an NMT frame has the specifier first. From here
        // the command takes the same path as an NMT frame sent with transmitPdo.
        onBridgeFrame(frameOf(nmtCobId, {specifier, node}), &frames);
    }
    busChanged_.notify_all();
    for (const auto &message : frames) sendToClient(message);
}

Bytes BridgeSimulator::nextFrame(Producing &producer) {
    const PdoProducer &description = producer.description;
    std::array<std::uint8_t, 8> data = description.data;
    if (description.content == PdoProducer::Content::counter) {
        // The number goes out high byte first, followed by its complement as a check: frame 5 is
        // 00 00 00 05 FF FF FF FA.
        const std::uint32_t n = producer.sent;
        for (int i = 0; i < 4; ++i) {
            data[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
            data[4 + i] = static_cast<std::uint8_t>(~data[i]);
        }
    }
    // Counted even if the client has not registered the COB-ID, so one that registers later sees
    // numbers that do not start at 0.
    ++producer.sent;
    CanFrame frame;
    frame.cobId = description.cobId;
    frame.length = description.length;
    frame.data = data;
    traceFrame(frame, false);
    // An empty result means there is nothing to send; produce() counts that as success.
    if (!forwarded(description.cobId)) return {};
    return pdoMessage(description.cobId, description.length, data.data());
}

// Two bytes AA BB on 0x181 give the data 01 81 00 02 AA BB. The length byte is passed on as given,
// while at most 8 data bytes follow.
Bytes BridgeSimulator::pdoMessage(std::uint16_t cobId, std::uint8_t length, const std::uint8_t *data) {
    const std::size_t carried = std::min<std::size_t>(length, 8);
    Bytes payload(4 + carried);
    payload[0] = static_cast<std::uint8_t>(cobId >> 8);
    payload[1] = static_cast<std::uint8_t>(cobId);
    payload[2] = 0;
    payload[3] = length;
    std::copy_n(data, carried, payload.begin() + 4);
    return encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncPdo), 0, payload);
}

bool BridgeSimulator::forwarded(std::uint16_t cobId) const { return forwardedIds_.test(cobId); }

// A producer owns its COB-ID: tpdoMessage() holds back a node's TPDO with the same one, and
// afterAnswer() leaves remote requests for it to the producer.
bool BridgeSimulator::producing(std::uint16_t cobId) const {
    return std::any_of(producers_.begin(), producers_.end(),
                       [cobId](const Producing &p) { return p.description.cobId == cobId; });
}

void BridgeSimulator::addProducer(const PdoProducer &producer) {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        auto same = std::find_if(producers_.begin(), producers_.end(),
                                 [&](const Producing &p) { return p.description.cobId == producer.cobId; });
        // Replacing a producer restarts its numbering at 0, and its first timed frame comes one
        // full period from now.
        Producing entry{producer, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(producer.periodMs)};
        if (same != producers_.end())
            *same = entry;
        else
            producers_.push_back(entry);
    }
    // The new producer may be due before the time the bus thread is waiting for.
    busChanged_.notify_all();
}

bool BridgeSimulator::produce(std::uint16_t cobId) {
    // A number taken and then let go of before the send could be overtaken
    // on the wire by the next one, taken by another thread.
    std::lock_guard<std::mutex> wire(sendLock_);
    Bytes frame;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        auto producer = std::find_if(producers_.begin(), producers_.end(),
                                     [&](const Producing &p) { return p.description.cobId == cobId; });
        if (producer == producers_.end()) return false;
        // The number is taken with both locks held; stateLock_ is then released for the write
        // while sendLock_ stays.
        frame = nextFrame(*producer);
    }
    // False is left for an unknown COB-ID, no client or a failed write.
    return frame.empty() || writeToClient(frame);
}

// Stops at the first frame that fails. The locks are taken anew for each frame, so other messages
// may come between those of a burst.
bool BridgeSimulator::burst(std::uint16_t cobId, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i)
        if (!produce(cobId)) return false;
    return true;
}

// The bus's clock: each pass collects what is due, sends it unlocked, and sleeps only after a pass
// that found nothing due. Waking without cause is harmless, as each pass works everything out
// afresh.
void BridgeSimulator::runBus() {
    std::unique_lock<std::mutex> hold(stateLock_);
    while (!stopping_.load()) {
        auto next = std::chrono::steady_clock::time_point::max();
        const auto now = std::chrono::steady_clock::now();
        // Due producers are numbered when their frames are sent, not here: a
        // burst may send frames of theirs in between.
        std::vector<std::uint16_t> duePdos;
        std::vector<Bytes> due;
        for (auto &producer : producers_) {
            // Period 0 means no timer; such a producer sends only through produce(), by a burst or
            // on a remote request.
            if (producer.description.periodMs == 0) continue;
            if (producer.due <= now) {
                duePdos.push_back(producer.description.cobId);
                producer.due += std::chrono::milliseconds(producer.description.periodMs);
                // After a long delay the missed frames are dropped and the period starts from now,
                // so a stalled thread does not cause a flood.
                if (producer.due < now) producer.due = now + std::chrono::milliseconds(producer.description.periodMs);
            }
            next = std::min(next, producer.due);
        }
        dueTpdos(now, &next, &due);
        dueHeartbeats(now, &next, &due);
        for (auto boot = booting_.begin(); boot != booting_.end();) {
            if (boot->due > now) {
                next = std::min(next, boot->due);
                ++boot;
                continue;
            }
            // Booted: pre-operational, announced on the bus, and the bridge
            // tells the client.
            NodeStatus *node = findNode(boot->node);
            // A node reset again while booting has two entries; the first to fall due ends the
            // boot, and the state test keeps the later one from acting on a node that has moved
            // on.
            if (node != nullptr && node->state == nmtBootUp) {
                node->state = nmtPreOperational;
                // The boot-up message has the heartbeat's COB-ID and the single byte 0x00.
                if (!node->silent) emit(frameOf(static_cast<std::uint16_t>(heartbeatBase + node->id), {0x00}), &due);
            }
            due.push_back(
                encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncNodeEvent), 0, Bytes{boot->node}));
            boot = booting_.erase(boot);
        }
        if (!duePdos.empty() || !due.empty()) {
            // Needed for produce(), which takes sendLock_ and then stateLock_; it also keeps a
            // slow client from blocking the state.
            hold.unlock();
            for (std::uint16_t cobId : duePdos) produce(cobId);
            for (const auto &frame : due) sendToClient(frame);
            hold.lock();
            // The state may have changed while the lock was open, and a notification sent then
            // reached no waiter, so the due times are worked out again before any wait.
            continue;
        }
        if (next == std::chrono::steady_clock::time_point::max())
            busChanged_.wait(hold);
        else
            busChanged_.wait_until(hold, next);
    }
}

bool BridgeSimulator::raiseEmergency(std::uint8_t node, std::uint16_t errorCode, std::uint8_t errorRegister,
                                     const std::array<std::uint8_t, 5> &manufacturerData) {
    Bytes payload(4 + manufacturerData.size());
    payload[0] = node;
    // The bridge's message has the error code high byte first, the EMCY frame below low byte
    // first: 0x8130 is 81 30 here and 30 81 there.
    payload[1] = static_cast<std::uint8_t>(errorCode >> 8);
    payload[2] = static_cast<std::uint8_t>(errorCode);
    payload[3] = errorRegister;
    std::copy(manufacturerData.begin(), manufacturerData.end(), payload.begin() + 4);
    log("emergency of node " + std::to_string(node));
    // On the bus it is the node's EMCY frame, which the client receives as
    // a PDO too when it registered the COB-ID.
    std::vector<Bytes> frames;
    // Ids outside 1..127 have no EMCY frame; for them only the bridge's message is sent.
    if (node >= 1 && node <= 127) {
        std::lock_guard<std::mutex> hold(stateLock_);
        emit(frameOf(static_cast<std::uint16_t>(emcyCobIdBase + node),
                     {static_cast<std::uint8_t>(errorCode), static_cast<std::uint8_t>(errorCode >> 8), errorRegister,
                      manufacturerData[0], manufacturerData[1], manufacturerData[2], manufacturerData[3],
                      manufacturerData[4]}),
             &frames);
    }
    if (!sendToClient(encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncEmergency), 0, payload)))
        return false;
    for (const auto &message : frames)
        if (!sendToClient(message)) return false;
    return true;
}

bool BridgeSimulator::raiseNodeEvent(std::uint8_t node) {
    log("node event of node " + std::to_string(node));
    return sendToClient(encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncNodeEvent), 0, Bytes{node}));
}

bool BridgeSimulator::raiseBridgeEvent(std::uint8_t code) {
    log("bridge event " + std::to_string(code));
    return sendToClient(encodeFrame(asyncType, static_cast<std::uint8_t>(MsgId::asyncBridgeEvent), 0, Bytes{code}));
}

std::vector<TransmittedPdo> BridgeSimulator::transmitted() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return {transmitted_.begin(), transmitted_.end()};
}

std::vector<std::uint16_t> BridgeSimulator::receivePdos() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return receivePdos_;
}

bool BridgeSimulator::waitForClient(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(clientLock_);
    // The condition is tested before waiting, so a client that is already connected gives true at
    // once.
    return clientChanged_.wait_for(hold, timeout, [this] { return client_ != nullptr; });
}

std::vector<NodeStatus> BridgeSimulator::nodes() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return nodes_;
}

// State and dictionary are kept, so the node comes back as it was and without a boot-up message.
bool BridgeSimulator::setNodeSilent(std::uint8_t node, bool silent) {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        NodeStatus *n = findNode(node);
        if (n == nullptr) return false;
        n->silent = silent;
        log("node " + std::to_string(node) + (silent ? " taken off the bus" : " back on the bus"));
    }
    // Its heartbeat starts again, or the bridge starts missing it.
    busChanged_.notify_all();
    return true;
}

void BridgeSimulator::setLastError(std::uint8_t code) {
    std::lock_guard<std::mutex> hold(stateLock_);
    lastError_ = code;
}

void BridgeSimulator::setResetCode(std::uint8_t code) {
    std::lock_guard<std::mutex> hold(stateLock_);
    resetCode_ = code;
}

std::pair<std::uint8_t, std::uint16_t> BridgeSimulator::configuration() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return {configByte_, configValue_};
}

std::string BridgeSimulator::networkAddress() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    // The first octet is widened before the shift by 24, since from 128 on it would reach the sign
    // bit of an int.
    return canopen::ipv4TextFirstOctetHigh(static_cast<std::uint32_t>(configBlock_[4]) << 24 | configBlock_[5] << 16 |
                                           configBlock_[6] << 8 | configBlock_[7]);
}

void BridgeSimulator::serveDiscovery() {
    // More than the longest datagram of the protocol.
    std::array<std::uint8_t, 1024> received;
    // 112 - 5 = 107, the place where the constructor put the MAC.
    constexpr std::size_t macInBlock = datagram::macOffset - datagram::blockOffset;
    while (!stopping_.load()) {
        std::uint32_t source = 0;
        const auto n = sockets_->discovery.receive(received.data(), received.size(), &source);
        if (stopping_.load()) break;
        // The count is compared as a signed number, so a failed receive with a negative result is
        // dropped together with datagrams too short to have a kind byte.
        if (n < static_cast<std::ptrdiff_t>(datagram::blockOffset) ||
            !std::equal(std::begin(datagram::queryMagic), std::end(datagram::queryMagic), received.begin()))
            continue;
        const std::uint8_t kind = received[datagram::kindOffset];
        if (kind == datagram::readKind) {
            // 5 + 148 = 153 bytes, which the magic, the kind byte and the whole block fill
            // exactly.
            std::array<std::uint8_t, datagram::queryLength> reply{};  // as long as the query
            std::copy(std::begin(datagram::replyMagic), std::end(datagram::replyMagic), reply.begin());
            reply[datagram::kindOffset] = datagram::readKind;
            {
                std::lock_guard<std::mutex> hold(stateLock_);
                std::copy(configBlock_.begin(), configBlock_.end(), reply.begin() + datagram::blockOffset);
            }
            // Back to where the query came from: the library listens on the
            // discovery port, whatever port it sent from.
            sockets_->discovery.sendTo(reply.data(), reply.size(), source, datagram::discoveryPort);
            log("discovery query answered");
        } else if (kind == datagram::writeKind && n >= static_cast<std::ptrdiff_t>(datagram::shortestUsableReply)) {
            // Long enough to carry the MAC, where a reply carries it.
            {
                std::lock_guard<std::mutex> hold(stateLock_);
                // An assignment reaches every bridge that hears it; the MAC tells which one is
                // meant, and the others leave their address alone.
                if (!std::equal(configBlock_.begin() + macInBlock,
                                configBlock_.begin() + macInBlock + datagram::macLength,
                                received.begin() + datagram::macOffset))
                    continue;
                const auto address = received.begin() + datagram::blockOffset + datagram::addressInBlock;
                // Bytes 9..12 of the datagram go to 4..7 of the block. Only the reported address
                // changes; the TCP listener stays where start() opened it.
                std::copy(address, address + 4, configBlock_.begin() + datagram::addressInBlock);
            }
            // After the block above, because networkAddress() takes stateLock_ itself.
            log("network address now " + networkAddress());
        }
    }
}

std::vector<SdoWriteRecord> BridgeSimulator::sdoWrites() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    // Copied under the lock, as the bus and server threads go on using the service.
    return {sdo_->writes().begin(), sdo_->writes().end()};
}

std::uint32_t BridgeSimulator::resets() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return resets_;
}

std::vector<PdoProducer> BridgeSimulator::producers() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    std::vector<PdoProducer> descriptions;
    for (const auto &p : producers_) descriptions.push_back(p.description);
    return descriptions;
}

std::unique_ptr<BridgeSimulator> startOnFreeLoopback(SimulatorOptions options) {
    std::unique_ptr<BridgeSimulator> bridge;
    try {
        claimLoopbackAddress([&](const std::string &address) {
            options.address = address;
            // Each attempt needs a new simulator, because the constructor writes the address into
            // the configuration block. The options are copied and not moved, so they are still
            // whole for the next address.
            bridge = std::make_unique<BridgeSimulator>(options);
            if (bridge->start(nullptr)) return true;
            bridge.reset();
            return false;
        });
    } catch (const std::runtime_error &) {
        // When no address can be claimed, the caller gets a null pointer and no exception.
        return nullptr;
    }
    return bridge;
}

}  // namespace velk::sim
