// Where the receive thread leaves the latest response for the command that
// waits for it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "link/packet.h"

namespace velk {

// A response as the slot keeps it; its type is always the response type.
using Response = Packet;

// Lock rule: `lock_` guards the response and the signal. It is held by the
// receive thread for the copy of one response and by a command for reading
// one; never while waiting for "api_mutex", never while a fault is shown.
class ResponseSlot {
public:
    // The slot held: the response stays as it is until this is destroyed.
    class Held {
    public:
        const Response &operator*() const { return *response_; }
        const Response *operator->() const { return response_; }
        void release() { lock_.unlock(); }

    private:
        friend class ResponseSlot;
        Held(std::unique_lock<std::mutex> lock, const Response &response)
            : lock_(std::move(lock)), response_(&response) {}
        std::unique_lock<std::mutex> lock_;
        const Response *response_;
    };

    // A new connection starts with no response pending.
    void setUp() { discard(); }

    // Receive thread: overwrite the slot and wake the waiting command.
    void store(const Packet &packet) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            latest_.length = packet.length;
            latest_.type = packet.type;
            latest_.id = packet.id;
            latest_.response = packet.response;
            std::copy_n(packet.data.begin(), packet.length, latest_.data.begin());
            signalled_ = true;
        }
        arrived_.notify_one();
    }

    // Forgets a response that no command is waiting for (one that came after
    // its command gave up), so the next command cannot take it as its own.
    void discard() {
        std::lock_guard<std::mutex> hold(lock_);
        signalled_ = false;
    }

    // Waits for a response; each response is taken once. Empty on time-out.
    std::optional<Held> await(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(lock_);
        if (!arrived_.wait_for(lock, timeout, [this] { return signalled_; })) return std::nullopt;
        signalled_ = false;
        return Held(std::move(lock), latest_);
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    bool signalled_ = false;
    Response latest_;
};

}  // namespace velk
