// SPDX-License-Identifier: MIT
#include "link/core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace velk {

std::string ipv4TextFirstOctetLow(std::uint32_t address) {
    return std::to_string(address & 0xFFu) + "." + std::to_string(address >> 8 & 0xFFu) + "." +
           std::to_string(address >> 16 & 0xFFu) + "." + std::to_string(address >> 24);
}

Core::Core(platform::NamedMutex &apiMutex)
    : apiMutex_(&apiMutex), link_(*this), faultSink_(platform::showFaultReport) {}

Core::~Core() { disconnect(); }

Result Core::connect(const std::string &host) {
    // It would have to wait for the thread it runs on.
    if (link_.onReceiveThread()) return Result::failed;
    std::lock_guard<std::mutex> hold(lifecycle_);
    closeLocked();
    if (!platform::acquireSocketLayer()) return Result::failed;
    // A packet cut off with the previous connection must not swallow the
    // first bytes of this one.
    reassembler_.reset();
    async_->beginConnection();
    const std::uint64_t id = ++lastConnection_;
    slot_.setUp(id);
    const auto outcome = link_.open(host, bridgePort, id);
    if (outcome != platform::ConnectOutcome::connected) {
        slot_.close();
        platform::releaseSocketLayer();
        return outcome == platform::ConnectOutcome::timedOut ? Result::connectTimeout : Result::failed;
    }
    async_->createPdoRing();
    host_ = host;
    noteUnregistered();
    // A host that polls the state right after connecting must see the link
    // open, whether or not the receive thread has run yet; what that thread
    // wrote first (the link already lost, say) stands.
    std::int32_t closed = VELK_LINK_CLOSED;
    linkState_.compare_exchange_strong(closed, VELK_LINK_OPEN);
    connection_ = id;
    return Result::ok;
}

Result Core::reopen(const CommandScope &scope) {
    // The receive thread cannot wait for itself to end.
    if (link_.onReceiveThread()) return Result::noResponse;
    std::lock_guard<std::mutex> hold(lifecycle_);
    link_.stop();
    // Closed meanwhile, from inside a callback or by another thread.
    if (connection_.load() != scope.connection_) return Result::notConnected;
    // What was cut off with the old socket must not swallow the first bytes
    // of the new one.
    reassembler_.reset();
    slot_.setUp(scope.connection_);
    if (link_.open(host_, bridgePort, scope.connection_) != platform::ConnectOutcome::connected) {
        slot_.lose();
        async_->onLinkLost();
        linkState_ = VELK_LINK_LOST;
        return Result::sendFailed;
    }
    std::vector<std::uint16_t> cobIds;
    {
        std::lock_guard<std::mutex> registered(registeredLock_);
        cobIds = registered_;
    }
    for (const std::uint16_t cobId : cobIds) {
        const std::array<std::uint8_t, headerSize + 2> request{0,
                                                               2,
                                                               static_cast<std::uint8_t>(PacketType::request),
                                                               static_cast<std::uint8_t>(MsgId::addReceivePdo),
                                                               0,
                                                               static_cast<std::uint8_t>(cobId >> 8),
                                                               static_cast<std::uint8_t>(cobId)};
        if (!link_.send(request, scope.connection_)) return Result::sendFailed;
        if (!awaitAnswer(MsgId::addReceivePdo, scope.connection_)) return Result::noResponse;
    }
    return Result::ok;
}

void Core::noteRegistered(std::uint16_t cobId) {
    std::lock_guard<std::mutex> hold(registeredLock_);
    if (std::find(registered_.begin(), registered_.end(), cobId) == registered_.end()) registered_.push_back(cobId);
}

void Core::noteUnregistered() {
    std::lock_guard<std::mutex> hold(registeredLock_);
    registered_.clear();
}

Result Core::disconnect() {
    if (link_.onReceiveThread()) {
        // Inside a host callback: the receive thread cannot wait for itself,
        // so it closes the link once the callback has returned.
        if (connection_.exchange(0) != 0) link_.closeFromInside();
        return Result::ok;
    }
    std::lock_guard<std::mutex> hold(lifecycle_);
    closeLocked();
    return Result::ok;
}

void Core::closeLocked() {
    const bool open = connection_.exchange(0) != 0;
    link_.stop();
    if (open) releaseClosed();
}

void Core::releaseClosed() {
    linkState_ = VELK_LINK_CLOSED;
    slot_.close();
    platform::releaseSocketLayer();
    async_->releasePdoRing();
}

bool Core::readOwnAnswer(MsgId expected, std::uint64_t connection) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tcpTimeout());
    std::size_t have = 0;
    for (;;) {
        // A quiet period inside a packet drops the piece before it, as the
        // receive thread does.
        const auto now = std::chrono::steady_clock::now();
        const auto until = have == 0 ? deadline : std::min(deadline, now + std::chrono::milliseconds(quietPeriodMs));
        const auto received = link_.readOwn(connection, ownAnswer_.data() + have, ownAnswer_.size() - have, until);
        if (received == platform::TcpSocket::nothingYet) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Before the receive thread may see the answer come.
                slot_.owe(static_cast<std::uint8_t>(expected));
                link_.giveBack({ownAnswer_.data(), have});
                return false;
            }
            have = 0;
            continue;
        }
        if (received > 0) have += static_cast<std::size_t>(received);
        if (received > 0 && have >= headerSize) {
            const std::size_t whole = headerSize + static_cast<std::size_t>(ownAnswer_[0] << 8 | ownAnswer_[1]);
            // Part of an answer: read on while there is room for the rest.
            if (have < whole && whole <= ownAnswer_.size()) continue;
            if (have == whole && ownAnswer_[2] == static_cast<std::uint8_t>(PacketType::response)) {
                std::int32_t silent = VELK_LINK_SILENT;
                linkState_.compare_exchange_strong(silent, VELK_LINK_OPEN);
                slot_.store({static_cast<std::int32_t>(whole - headerSize), ownAnswer_[2], ownAnswer_[3], ownAnswer_[4],
                             ownAnswer_.data() + headerSize});
                link_.giveBack({});
                return true;
            }
        } else if (received > 0) {
            continue;
        }
        // Anything else, an end of stream or an error included, is the
        // receive thread's to hand on or to report, as if it had read it.
        link_.giveBack({ownAnswer_.data(), have});
        return true;
    }
}

std::optional<ResponseSlot::Held> Core::awaitAnswer(MsgId expected, std::uint64_t connection) {
    auto answer = slot_.await(std::chrono::milliseconds(tcpTimeout()), connection, static_cast<std::uint8_t>(expected));
    if (!answer || (*answer)->id == static_cast<std::uint8_t>(expected)) return answer;
    const std::string report = responseErrorReport(expected, **answer);
    answer->release();
    faultSink_(report);
    return std::nullopt;
}

std::string responseErrorReport(MsgId expected, const Response &response) {
    constexpr std::size_t maxReport = 1000;
    constexpr std::int32_t maxBytesShown = 100;
    std::string text;
    text.reserve(maxReport);
    char piece[128];
    auto append = [&](int written) { text.append(piece, static_cast<std::size_t>(written)); };
    append(std::snprintf(piece, sizeof piece, "VelkCANopen: Synchronous message response error [%s]\n\n",
                         msgIdName(expected)));
    append(std::snprintf(piece, sizeof piece, "length  : %d\n", response.length));
    append(std::snprintf(piece, sizeof piece, "id      : 0x%02x\n", response.id));
    append(std::snprintf(piece, sizeof piece, "response: 0x%02x\n", response.response));
    if (response.length != 0) {
        text += "data (hex): ";
        const std::int32_t shown = response.length < maxBytesShown ? response.length : maxBytesShown;
        for (std::int32_t i = 0; i < shown; ++i) append(std::snprintf(piece, sizeof piece, "%02x ", response.data[i]));
        text += "\n";
    } else {
        text += "data    : (none)\n";
    }
    if (text.size() > maxReport) text.resize(maxReport);
    return text;
}

void Core::onReceived(std::span<const std::uint8_t> bytes) {
    // Data ends a silence. Only this thread writes the state while it runs,
    // so a plain load spares every receive a locked exchange.
    if (linkState_.load(std::memory_order_relaxed) == VELK_LINK_SILENT) linkState_ = VELK_LINK_OPEN;
    reassembler_.feed(bytes, *this);
    async_->settle();
}

void Core::onQuietPeriod() { reassembler_.reset(); }

void Core::onReceiveStarted() { linkState_ = VELK_LINK_OPEN; }

void Core::onLinkLost() {
    // No answer can come now: a command waiting for one fails at once
    // rather than at the end of its time-out, and so does every later one.
    slot_.lose();
    async_->onLinkLost();
    // Last: a host that reads the state lost finds the event queued.
    linkState_ = VELK_LINK_LOST;
}

void Core::onSilence() {
    linkState_ = VELK_LINK_SILENT;
    static constexpr std::uint8_t silenceCode[] = {3};
    async_->onBridgeEvent(silenceCode);
}

void Core::onClosedFromInside() { releaseClosed(); }

void Core::onPacket(const PacketView &packet) {
    // Closed from inside a callback: the rest of the receive goes nowhere.
    if (link_.closingFromInside()) return;
    switch (static_cast<PacketType>(packet.type)) {
    case PacketType::response:
        // Its command may look at the ring as soon as it has its answer.
        async_->settle();
        slot_.store(packet);
        return;
    case PacketType::request:
        switch (static_cast<MsgId>(packet.id)) {
        case MsgId::asyncPdo: async_->onPdoMessage(packet.payload()); return;
        case MsgId::asyncEmergency: async_->onEmergencyMessage(packet.payload()); return;
        case MsgId::asyncNodeEvent: async_->onNodeEventMessage(packet.payload()); return;
        case MsgId::asyncBridgeEvent: async_->onBridgeEvent(packet.payload()); return;
        default: return;  // ids the library does not know are dropped silently
        }
    }
    faultSink_("VelkCANopen: Invalid packet type");
}

void Core::onFault(std::string_view text) { faultSink_(text); }

}  // namespace velk
