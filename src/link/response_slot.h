// Where the receive thread leaves the latest response for the command that
// waits for it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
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

    // A new connection, `connection`, starts with no response pending.
    void setUp(std::uint64_t connection) {
        std::lock_guard<std::mutex> hold(lock_);
        connection_ = connection;
        signalled_.store(false, std::memory_order_relaxed);
    }

    // The connection is gone: whoever still waits gives up now instead of at
    // the end of the time-out, and no later connection's answer is theirs.
    void close() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            connection_ = 0;
            signalled_.store(false, std::memory_order_relaxed);
        }
        arrived_.notify_all();
    }

    // Receive thread: overwrite the slot and wake the waiting command.
    void store(const PacketView &packet) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            latest_.length = packet.length;
            latest_.type = packet.type;
            latest_.id = packet.id;
            latest_.response = packet.response;
            std::copy_n(packet.data, packet.length, latest_.data.begin());
            signalled_.store(true, std::memory_order_release);
        }
        arrived_.notify_one();
    }

    // Forgets a response that no command is waiting for (one that came after
    // its command gave up), so the next command cannot take it as its own.
    void discard() {
        std::lock_guard<std::mutex> hold(lock_);
        signalled_.store(false, std::memory_order_relaxed);
    }

    // Waits for a response on connection `connection`; each response is
    // taken once. Empty on time-out or once that connection is closed.
    std::optional<Held> await(std::chrono::milliseconds timeout, std::uint64_t connection) {
        // An answer on loopback or a LAN often comes sooner than a sleeping
        // thread can be woken: look for it a little while before sleeping.
        const auto spinUntil = std::chrono::steady_clock::now() + answerSpin;
        while (!signalled_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {}
        std::unique_lock<std::mutex> lock(lock_);
        const bool woken = arrived_.wait_for(
            lock, timeout, [&] { return signalled_.load(std::memory_order_relaxed) || connection_ != connection; });
        if (!woken || connection_ != connection) return std::nullopt;
        signalled_.store(false, std::memory_order_relaxed);
        return Held(std::move(lock), latest_);
    }

    // How long a command looks for its answer before it sleeps (bounded: it
    // costs a core for that long at most).
    static constexpr std::chrono::microseconds answerSpin{100};

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::atomic<bool> signalled_{false};  // written under lock_; read without it while spinning
    std::uint64_t connection_ = 0;        // guarded by lock_; 0 while there is none
    Response latest_;
};

}  // namespace velk
