// SPDX-License-Identifier: MIT
// One bridge connection with everything it needs: the link, the reassembler,
// the request buffer and the response slot. The exports drive one
// process-wide instance; tests build their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/async_handler.h"
#include "link/bridge_link.h"
#include "link/packet.h"
#include "link/reassembler.h"
#include "link/response_slot.h"
#include "link/result.h"
#include "platform/platform.h"

namespace velk {

using FaultSink = std::function<void(std::string_view)>;

enum class CommandFrame { withMutex, withoutMutex };

// The dotted text of an address in the library's integer form: the least
// significant byte is the octet written first.
std::string ipv4TextFirstOctetLow(std::uint32_t address);

// Holds "api_mutex" for as long as a command needs it.
class ApiMutexHold {
public:
    ApiMutexHold() = default;
    ~ApiMutexHold() { release(); }
    ApiMutexHold(const ApiMutexHold &) = delete;
    ApiMutexHold &operator=(const ApiMutexHold &) = delete;

    // False when the wait timed out, or when the mutex cannot be shared
    // with the user's other processes (a command run then would not keep
    // them out); an abandoned mutex is obtained.
    bool acquire(platform::NamedMutex &mutex, std::int32_t timeoutMs) {
        using Outcome = platform::NamedMutex::LockOutcome;
        const Outcome outcome = mutex.lock(timeoutMs);
        if (outcome == Outcome::timedOut || outcome == Outcome::unavailable) return false;
        held_ = &mutex;
        return true;
    }
    void release() {
        if (held_) held_->unlock();
        held_ = nullptr;
    }

private:
    platform::NamedMutex *held_ = nullptr;
};

class Core;

// What one command holds from its start to its end: the connection it began
// on, to which its requests go or none at all, and "api_mutex" when its
// frame takes it.
class CommandScope {
public:
    CommandScope() = default;
    CommandScope(const CommandScope &) = delete;
    CommandScope &operator=(const CommandScope &) = delete;

private:
    friend class Core;
    std::uint64_t connection_ = 0;
    ApiMutexHold hold_;
};

// Threads: connect() and disconnect() of several host threads run one at a
// time (lifecycle_); commands run beside them and find their connection
// gone (-2 before they send, -4 for a request that cannot go out, -3 for an
// answer that cannot come), never another connection. Called from inside a
// host callback, on the receive thread, disconnect() returns at once and the
// link closes once the callback has returned; connect() fails there and
// changes nothing, since it would have to wait for its own thread.
class Core final : private LinkListener, private PacketSink {
public:
    explicit Core(platform::NamedMutex &apiMutex);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    Result connect(std::uint32_t address) { return connect(ipv4TextFirstOctetLow(address)); }
    Result connect(const std::string &host);
    Result disconnect();
    void setTcpTimeout(std::int32_t ms) { link_.setTcpTimeout(ms); }
    // False, changing nothing, outside 0..maxGatherMs.
    bool setGatherMs(std::int32_t ms) {
        if (ms < 0 || ms > maxGatherMs) return false;
        link_.setGatherMs(ms);
        return true;
    }
    // A gathering longer than any time-out shows an answer held back.
    void setGatherMsForTesting(std::int32_t ms) { link_.setGatherMs(ms); }
    std::int32_t tcpTimeout() const { return link_.tcpTimeout(); }
    void setTcpTimeoutForTesting(std::int32_t ms) { link_.setTcpTimeoutForTesting(ms); }
    bool connected() const { return connection_.load() != 0; }
    // A VELK_LINK_ state; never blocks.
    std::int32_t linkState() const { return linkState_.load(); }

    // Seams: where faults are shown, who takes what the bridge sends unasked.
    // Set them before connecting.
    void setFaultSink(FaultSink sink) { faultSink_ = std::move(sink); }
    void setAsyncHandler(AsyncHandler *handler) { async_ = handler ? handler : &dropAll_; }

    platform::NamedMutex &apiMutex() { return *apiMutex_; }
    bool receiving() const { return link_.receiving(); }
    bool onReceiveThread() const { return link_.onReceiveThread(); }

    // The start of a command: the connection it runs on, and "api_mutex"
    // for the frame that takes it.
    Result begin(CommandScope &scope, CommandFrame frame) {
        scope.connection_ = connection_.load();
        if (scope.connection_ == 0) return Result::notConnected;
        if (frame == CommandFrame::withMutex && !scope.hold_.acquire(*apiMutex_, tcpTimeout()))
            return Result::mutexTimeout;
        return Result::ok;
    }

    // One command: `build(data)` writes the request's data bytes into the
    // request buffer and returns their count; `decode(response)` reads the
    // answer while the slot is held and returns false when the answer is
    // too short to be one (the command then fails with noResponse).
    template <class Build, class Decode>
    Result command(CommandFrame frame, MsgId id, Build &&build, Decode &&decode) {
        CommandScope scope;
        if (const Result begun = begin(scope, frame); begun != Result::ok) return begun;
        return transact(scope, id, build(request_.data()), decode);
    }

    // One request and its answer inside a command that already holds what
    // its frame needs (transfers that span several transactions).
    template <class Decode>
    Result transact(const CommandScope &scope, MsgId id, std::size_t length, Decode &&decode) {
        // The link may have been closed or opened anew while the command
        // waited for "api_mutex".
        if (connection_.load() != scope.connection_) return Result::notConnected;
        // An earlier command gave up on an answer of this id that may still
        // come: it could not be told from this one's. A connection of its
        // own leaves it behind (and starts with an empty slot).
        if (slot_.prepareFor(static_cast<std::uint8_t>(id)) && link_.receiving()) {
            if (const Result r = reopen(scope); r != Result::ok) return r;
        }
        const bool ownRead = link_.takeSocket(scope.connection_);
        if (!link_.send(request_.finish(id, length), scope.connection_)) {
            if (ownRead) link_.giveBack({});
            return Result::sendFailed;
        }
        if (ownRead && !readOwnAnswer(id, scope.connection_)) return Result::noResponse;
        auto answer = awaitAnswer(id, scope.connection_);
        if (!answer) return Result::noResponse;
        return decode(**answer) ? Result::ok : Result::noResponse;
    }

    std::uint8_t *requestData() { return request_.data(); }

    // The receive PDOs the bridge acknowledged on this link, which a
    // connection opened anew must register again. Kept by the PDO services.
    void noteRegistered(std::uint16_t cobId);
    void noteUnregistered();

private:
    // Closes the socket of the command's connection and opens another to
    // the same bridge, keeping what the host sees (the connection, its
    // received PDOs and events), and registers the receive PDOs again.
    Result reopen(const CommandScope &scope);
    // With the socket taken from the receive thread: reads until a whole
    // answer is at hand and leaves it in the slot when it is the only thing
    // that came; else gives all it read back to the receive thread, which
    // hands it on in order and fills the slot itself. False when nothing
    // whole came within the TCP time-out.
    bool readOwnAnswer(MsgId expected, std::uint64_t connection);
    // The answer with id `expected`, slot held; empty on time-out, when the
    // connection closed, or when another id came (which is reported).
    std::optional<ResponseSlot::Held> awaitAnswer(MsgId expected, std::uint64_t connection);
    // lifecycle_ held: closes the open link, if any, as disconnect does, and
    // waits for a receive thread still ending (closed from inside).
    void closeLocked();
    // What closing gives back once the receive thread has ended.
    void releaseClosed();

    void onReceived(std::span<const std::uint8_t> bytes) override;
    void onQuietPeriod() override;
    void onSilence() override;
    void onClosedFromInside() override;
    void onReceiveStarted() override;
    void onLinkLost() override;
    bool atPacketStart() const override { return reassembler_.state() == Reassembler::lengthHigh; }
    void onPacket(const PacketView &packet) override;
    void onFault(std::string_view text) override;

    platform::NamedMutex *apiMutex_;
    std::mutex lifecycle_;
    std::uint64_t lastConnection_ = 0;  // guarded by lifecycle_
    std::string host_;                  // guarded by lifecycle_: where the open connection goes
    std::mutex registeredLock_;
    std::vector<std::uint16_t> registered_;  // guarded by registeredLock_, in the order acknowledged
    // The open connection's id, 0 when none. Whoever takes it from its id
    // to 0 closes that connection.
    std::atomic<std::uint64_t> connection_{0};
    // Written by the receive thread while it runs (open, silent, lost) and
    // by the thread that closes the link once it has ended (closed).
    std::atomic<std::int32_t> linkState_{VELK_LINK_CLOSED};
    BridgeLink link_;
    Reassembler reassembler_;  // receive thread only
    RequestBuffer request_;    // guarded by "api_mutex"
    // What a command reading its own answer received; its while it has the
    // socket.
    std::array<std::uint8_t, maxPacketSize> ownAnswer_{};
    ResponseSlot slot_;
    AsyncHandler dropAll_;
    AsyncHandler *async_ = &dropAll_;
    FaultSink faultSink_;
};

// The fault report for an answer with an unexpected id, as shown to the user.
std::string responseErrorReport(MsgId expected, const Response &response);

}  // namespace velk
