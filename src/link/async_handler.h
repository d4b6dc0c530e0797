// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>

namespace velk {

// Receives what the bridge sends unasked, and the ring's life with the link.
// Every message handler runs on the receive thread and may use the bytes
// only while it runs. The defaults drop everything.
class AsyncHandler {
public:
    virtual ~AsyncHandler() = default;
    virtual void createPdoRing() {}
    virtual void releasePdoRing() {}
    virtual void onPdoMessage(std::span<const std::uint8_t>) {}
    virtual void onEmergencyMessage(std::span<const std::uint8_t>) {}
    virtual void onNodeEventMessage(std::span<const std::uint8_t>) {}
    virtual void onBridgeEvent(std::span<const std::uint8_t>) {}
    // A new connection begins: what the last one left is forgotten.
    virtual void beginConnection() {}
    // The bridge closed the link, or a receive failed.
    virtual void onLinkLost() {}
    // What has been handed on so far is to be stored and called back now:
    // before a response is released to its command, and once a receive has
    // been handed on.
    virtual void settle() {}
};

}  // namespace velk
