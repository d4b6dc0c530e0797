// One bridge connection with everything it needs: the link, the reassembler,
// the request buffer and the response slot. The exports drive one
// process-wide instance; tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/async_handler.h"
#include "link/bridge_link.h"
#include "link/packet.h"
#include "link/reassembler.h"
#include "link/response_slot.h"
#include "link/result.h"
#include "platform/platform.h"

namespace velk {

using FaultSink = std::function<void(std::string_view)>;

enum class Frame { withMutex, withoutMutex };

// The dotted text of an address in the library's integer form: the least
// significant byte is the octet written first.
std::string ipv4Text(std::uint32_t address);

// Holds "api_mutex" for as long as a command needs it.
class ApiMutexHold {
public:
    ApiMutexHold() = default;
    ~ApiMutexHold() { release(); }
    ApiMutexHold(const ApiMutexHold &) = delete;
    ApiMutexHold &operator=(const ApiMutexHold &) = delete;

    // False only when the wait timed out; an abandoned mutex is obtained.
    bool acquire(platform::NamedMutex &mutex, std::int32_t timeoutMs) {
        if (mutex.lock(timeoutMs) == platform::NamedMutex::LockOutcome::timedOut) return false;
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

class Core final : private LinkListener, private PacketSink {
public:
    explicit Core(platform::NamedMutex &apiMutex);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    Result connect(std::uint32_t address) { return connect(ipv4Text(address)); }
    Result connect(const std::string &host);
    Result disconnect();
    void setTcpTimeout(std::int32_t ms) { link_.setTcpTimeout(ms); }
    std::int32_t tcpTimeout() const { return link_.tcpTimeout(); }
    void setTcpTimeoutForTesting(std::int32_t ms) { link_.setTcpTimeoutForTesting(ms); }
    bool connected() const { return connected_.load(); }

    // Seams: where faults are shown, who takes what the bridge sends unasked.
    // Set them before connecting.
    void setFaultSink(FaultSink sink) { faultSink_ = std::move(sink); }
    void setAsyncHandler(AsyncHandler *handler) { async_ = handler ? handler : &dropAll_; }

    platform::NamedMutex &apiMutex() { return *apiMutex_; }
    bool receiving() const { return link_.receiving(); }

    // One command: `build(data)` writes the request's data bytes into the
    // request buffer and returns their count; `decode(response)` reads the
    // answer while the slot is held and returns false when the answer is
    // too short to be one (the command then fails with noResponse).
    template <class Build, class Decode>
    Result command(Frame frame, MsgId id, Build &&build, Decode &&decode) {
        if (!connected()) return Result::notConnected;
        ApiMutexHold hold;
        if (frame == Frame::withMutex && !hold.acquire(*apiMutex_, tcpTimeout())) return Result::mutexTimeout;
        return transact(id, build(request_.data()), decode);
    }

    // One request and its answer inside a command that already holds what
    // its frame needs (transfers that span several transactions).
    template <class Decode>
    Result transact(MsgId id, std::size_t length, Decode &&decode) {
        // A response that came after its command gave up must not pass for
        // this command's answer.
        slot_.discard();
        if (!link_.send(request_.finish(id, length))) return Result::sendFailed;
        auto answer = awaitAnswer(id);
        if (!answer) return Result::noResponse;
        return decode(**answer) ? Result::ok : Result::noResponse;
    }

    std::uint8_t *requestData() { return request_.data(); }

private:
    // The answer with id `expected`, slot held; empty on time-out or when
    // another id came (which is reported).
    std::optional<ResponseSlot::Held> awaitAnswer(MsgId expected);

    void onReceived(std::span<const std::uint8_t> bytes) override;
    void onQuietPeriod() override;
    void onSilence() override;
    void onPacket(const PacketView &packet) override;
    void onFault(std::string_view text) override;

    platform::NamedMutex *apiMutex_;
    BridgeLink link_;
    Reassembler reassembler_;  // receive thread only
    RequestBuffer request_;    // guarded by "api_mutex"
    ResponseSlot slot_;
    AsyncHandler dropAll_;
    AsyncHandler *async_ = &dropAll_;
    FaultSink faultSink_;
    std::atomic<bool> connected_{false};
};

// The fault report for an answer with an unexpected id, as shown to the user.
std::string responseErrorReport(MsgId expected, const Response &response);

}  // namespace velk
