#include "link/core.h"

#include <chrono>
#include <cstdio>

namespace velk {

std::string ipv4Text(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 24) & 0xFFu);
    return text;
}

Core::Core(platform::NamedMutex &apiMutex)
    : apiMutex_(&apiMutex), link_(*this), faultSink_(platform::showFaultReport) {}

Core::~Core() { disconnect(); }

Result Core::connect(const std::string &host) {
    if (connected()) disconnect();
    if (!platform::acquireSocketLayer()) return Result::failed;
    // A packet cut off with the previous connection must not swallow the
    // first bytes of this one.
    reassembler_.reset();
    slot_.setUp();
    const auto outcome = link_.open(host, bridgePort);
    if (outcome != platform::ConnectOutcome::connected) {
        platform::releaseSocketLayer();
        return outcome == platform::ConnectOutcome::timedOut ? Result::connectTimeout : Result::failed;
    }
    async_->createPdoRing();
    connected_ = true;
    return Result::ok;
}

Result Core::disconnect() {
    if (!connected()) return Result::ok;
    link_.stop();
    platform::releaseSocketLayer();
    async_->releasePdoRing();
    connected_ = false;
    return Result::ok;
}

std::optional<ResponseSlot::Held> Core::awaitAnswer(MsgId expected) {
    auto answer = slot_.await(std::chrono::milliseconds(tcpTimeout()));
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
    reassembler_.feed(bytes, *this);
    async_->onReceiveDone();
}

void Core::onQuietPeriod() { reassembler_.reset(); }

void Core::onSilence() {
    static constexpr std::uint8_t silenceCode[] = {3};
    async_->onBridgeEvent(silenceCode);
}

void Core::onPacket(const PacketView &packet) {
    switch (static_cast<PacketType>(packet.type)) {
    case PacketType::response:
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
