// SPDX-License-Identifier: MIT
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

    // A new connection, `connection`, starts with no response pending and
    // none owed.
    void setUp(std::uint64_t connection) {
        std::lock_guard<std::mutex> hold(lock_);
        connection_ = connection;
        signalled_.store(false, std::memory_order_relaxed);
        lost_ = false;
        owed_.clear();
    }

    // The connection is gone: whoever still waits gives up now instead of at
    // the end of the time-out, and no later connection's answer is theirs.
    void close() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            connection_ = 0;
            signalled_.store(false, std::memory_order_relaxed);
            owed_.clear();
        }
        arrived_.notify_all();
    }

    // The connection can bring nothing more (the bridge closed it): an
    // answer already stored is still taken, but whoever waits for one that
    // has not come gives up now, and so does every later wait.
    void lose() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            lost_ = true;
            owed_.clear();
        }
        arrived_.notify_all();
    }

    // Receive thread: overwrite the slot and wake the waiting command,
    // unless this is the answer to a command that has already given up.
    void store(const PacketView &packet) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (owed_.passOver(packet.id)) return;
            latest_.length = packet.length;
            latest_.type = packet.type;
            latest_.id = packet.id;
            latest_.response = packet.response;
            std::copy_n(packet.data, packet.length, latest_.data.begin());
            signalled_.store(true, std::memory_order_release);
        }
        arrived_.notify_one();
    }

    // Before a request of id `id` goes out: forgets a response that no
    // command is waiting for (one that came after its command gave up), so
    // that this command cannot take it as its own. True when its answer could
    // not be told from one still owed: an answer of that id is owed, or more
    // are owed than are tracked. One hold of the lock for both, on every
    // command.
    bool prepareFor(std::uint8_t id) {
        std::lock_guard<std::mutex> hold(lock_);
        signalled_.store(false, std::memory_order_relaxed);
        return owed_.holds(id);
    }

    // Waits for the answer of id `expected` on connection `connection`; each
    // response is taken once. Empty on time-out, or once that connection is
    // closed or lost. On time-out the answer is owed: when it comes, it is
    // passed over.
    std::optional<Held> await(std::chrono::milliseconds timeout, std::uint64_t connection, std::uint8_t expected) {
        // An answer on loopback or a LAN often comes sooner than a sleeping
        // thread can be woken: look for it a little while before sleeping.
        const auto spinUntil = std::chrono::steady_clock::now() + answerSpin;
        while (!signalled_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {}
        std::unique_lock<std::mutex> lock(lock_);
        arrived_.wait_for(lock, timeout, [&] {
            return signalled_.load(std::memory_order_relaxed) || lost_ || connection_ != connection;
        });
        if (connection_ != connection) return std::nullopt;
        if (!signalled_.load(std::memory_order_relaxed)) {
            if (lost_) return std::nullopt;
            owed_.push(expected);
            return std::nullopt;
        }
        signalled_.store(false, std::memory_order_relaxed);
        return Held(std::move(lock), latest_);
    }

    // A command that read its own answer and gave up: its answer is owed as
    // if it had waited here.
    void owe(std::uint8_t id) {
        std::lock_guard<std::mutex> hold(lock_);
        owed_.push(id);
    }

    // How long a command looks for its answer before it sleeps (bounded: it
    // costs a core for that long at most).
    static constexpr std::chrono::microseconds answerSpin{100};

private:
    // The ids of the answers owed to commands that gave up, oldest first.
    // The bridge answers every request once and in order, so an answer of
    // an owed id is the oldest owed answer of that id, and the ones owed
    // before it will never come; an answer of no owed id means that none of
    // them will.
    class Owed {
    public:
        static constexpr std::size_t capacity = 32;
        void clear() {
            count_ = 0;
            overflowed_ = false;
        }
        void push(std::uint8_t id) {
            if (count_ == capacity) {
                overflowed_ = true;
                std::copy(ids_.begin() + 1, ids_.end(), ids_.begin());
                --count_;
            }
            ids_[count_++] = id;
        }
        // True when `id` is owed: it and the ones before it are forgotten.
        // An answer of no owed id ends all the debts.
        bool passOver(std::uint8_t id) {
            if (count_ == 0) return false;
            const auto end = ids_.begin() + static_cast<std::ptrdiff_t>(count_);
            const auto at = std::find(ids_.begin(), end, id);
            if (at == end) {
                clear();
                return false;
            }
            std::copy(at + 1, end, ids_.begin());
            count_ -= static_cast<std::size_t>(at - ids_.begin()) + 1;
            return true;
        }
        bool holds(std::uint8_t id) const {
            return overflowed_ || std::find(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(count_), id) !=
                                      ids_.begin() + static_cast<std::ptrdiff_t>(count_);
        }

    private:
        std::array<std::uint8_t, capacity> ids_{};
        std::size_t count_ = 0;
        // Some were forgotten: which ids are owed is no longer known.
        bool overflowed_ = false;
    };

    std::mutex lock_;
    std::condition_variable arrived_;
    std::atomic<bool> signalled_{false};  // written under lock_; read without it while spinning
    std::uint64_t connection_ = 0;        // guarded by lock_; 0 while there is none
    bool lost_ = false;                   // guarded by lock_
    Response latest_;
    Owed owed_;  // guarded by lock_
};

}  // namespace velk
