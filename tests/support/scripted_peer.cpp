// SPDX-License-Identifier: MIT
#include "scripted_peer.h"

#include <array>

#include "link/packet.h"
#include "loopback.h"

namespace velk::test {

// Plays the bridge's side of a connection with one thread, serve(), which takes clients one after
// another. It records what arrives, decodes it into requests and hands each to the current
// responder, which answers through a PeerConnection. Test threads share the state under lock_, and
// changed_ tells the waiting ones that bytes, a connection or its end have come. To stop or to end
// a connection they set a flag first and then wake the socket.
void PeerConnection::sendSplit(const Bytes &bytes, std::initializer_list<std::size_t> cuts,
                               std::chrono::milliseconds pauseBetween) {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Cuts are offsets from the start, ascending and within the size, since the difference is
        // unsigned: 8 bytes cut at {2, 5} go out as 2, 3 and, after the loop, 3 bytes.
        socket_.sendAll(bytes.data() + from, cut - from);
        from = cut;
        pause(pauseBetween);
    }
    socket_.sendAll(bytes.data() + from, bytes.size() - from);
}

ScriptedPeer::ScriptedPeer() {
    platform::startSocketLayer();  // its own, outside the library's count
    address_ = claimLoopbackAddress(
        [this](const std::string &address) { return listener_.listen(address, bridgePort, 4, nullptr); });
    // Started last, because serve() accepts on the listener at once.
    thread_ = std::thread(&ScriptedPeer::serve, this);
}

ScriptedPeer::~ScriptedPeer() {
    {
        // The flag goes up before the wakes, so the thread finds it set whether it was blocked on
        // the client or in accept().
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        if (client_) client_->wake();
    }
    listener_.wake();
    // The listener may be closed only after the join: until then serve() can still be using it.
    thread_.join();
    listener_.close();
    platform::cleanupSocketLayer();
}

std::uint32_t ScriptedPeer::addressInteger() const { return test::addressInteger(address_); }

void ScriptedPeer::onRequest(Responder responder) {
    std::lock_guard<std::mutex> hold(lock_);
    responder_ = std::move(responder);
}

void ScriptedPeer::answer(std::uint8_t id, const Bytes &reply) {
    // Captures by value, as the lambda outlives this call. There is one responder, so a second
    // answer() replaces the first, and requests with another id get no reply.
    onRequest([id, reply](const sim::Frame &request, PeerConnection &connection) {
        if (request.id == id) connection.send(reply);
    });
}

void ScriptedPeer::send(const Bytes &bytes) {
    // Holding lock_ keeps serve() from closing the client during the send. Without a client the
    // bytes are dropped.
    std::lock_guard<std::mutex> hold(lock_);
    std::lock_guard<std::mutex> whole(sendLock_);
    if (client_) client_->sendAll(bytes.data(), bytes.size());
}

void ScriptedPeer::closeConnection() {
    std::lock_guard<std::mutex> hold(lock_);
    closeRequested_ = true;
    if (client_) client_->wake();
}

Bytes ScriptedPeer::received() const {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

bool ScriptedPeer::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Counts the bytes of all connections together, as received_ is never emptied.
    return changed_.wait_for(hold, timeout, [&] { return received_.size() >= count; });
}

int ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
}

bool ScriptedPeer::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return connections_ >= count; });
}

bool ScriptedPeer::waitForDisconnect(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    // The count tells a connection that has ended from one that has not come yet.
    return changed_.wait_for(hold, timeout, [&] { return connections_ > 0 && !clientOpen_; });
}

void ScriptedPeer::serve() {
    for (;;) {
        platform::TcpSocket client = listener_.accept(-1);
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return;
            if (!client.isOpen()) continue;
            // Points at a local of this loop pass, so it must be null again before the pass ends.
            client_ = &client;
            clientOpen_ = true;
            ++connections_;
        }
        changed_.notify_all();
        // A new decoder for each connection, so half a request left by one client cannot run into
        // the next one's bytes.
        sim::RequestDecoder decoder;
        PeerConnection connection(client, lock_, sendLock_);
        std::array<std::uint8_t, 4096> buffer;
        while (client.isOpen()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (stopping_ || closeRequested_) break;
            }
            // Not every socket layer wakes a blocked receive for a shutdown
            // (Wine's does not): look at the flags between short waits.
            const auto ready = client.waitReadable(50);
            if (ready == platform::WaitOutcome::timedOut) continue;
            const auto n = client.receive(buffer.data(), buffer.size());
            if (n <= 0) break;
            Responder responder;
            {
                std::lock_guard<std::mutex> hold(lock_);
                received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
                // Copied so that it runs without lock_: a script may call close() or reset(),
                // which take that same non-recursive mutex.
                responder = responder_;
            }
            changed_.notify_all();
            decoder.feed({buffer.data(), static_cast<std::size_t>(n)}, [&](const sim::Frame &request) {
                // One receive can complete several requests; once a script has closed the
                // connection, the rest go unanswered.
                if (responder && client.isOpen()) responder(request, connection);
            });
        }
        {
            // Under the lock: closeConnection() may be using the socket.
            std::lock_guard<std::mutex> hold(lock_);
            client.close();
            client_ = nullptr;
            clientOpen_ = false;
            closeRequested_ = false;
        }
        changed_.notify_all();
    }
}

Bytes frame(std::uint8_t type, std::uint8_t id, const Bytes &data, std::uint8_t response) {
    return sim::encodeFrame(type, id, response, data);
}

Bytes responseFrame(std::uint8_t id, const Bytes &data, std::uint8_t response) { return frame(1, id, data, response); }

}  // namespace velk::test
