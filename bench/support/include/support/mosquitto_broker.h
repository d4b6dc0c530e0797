// SPDX-License-Identifier: MIT
// Debian's MQTT broker started on a loopback address of the caller's own, for
// velkgate's tests and its benchmark alike.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace velk::test {

inline const char *const brokerProgram = "/usr/sbin/mosquitto";

// Whether a TCP socket could bind `address`:`port` (nothing listens there).
bool canListen(const std::string &address, int port);
// Whether something accepts TCP connections on `address`:`port`.
bool accepts(const std::string &address, int port);
// Waits up to five seconds for `address`:`port` to accept connections.
bool waitUntilAccepting(const std::string &address, int port);

// The broker, its configuration file in `dir`: an anonymous listener without
// persistence, and `extra` configuration lines after it. `launcher` is the
// command the broker is started through, if any (setpriv --pdeathsig KILL,
// so that it ends with the caller however that ends).
class MosquittoBroker {
public:
    static constexpr int port = 1883;
    explicit MosquittoBroker(std::filesystem::path dir, std::string extra = {}, std::vector<std::string> launcher = {});
    void start();
    void stop();
    std::string endpoint() const { return address_ + ":" + std::to_string(port); }
    const std::string &address() const { return address_; }
    // The broker's process id, for its CPU and memory; -1 when stopped.
    long pid() const { return process_ ? process_->pid() : -1; }

private:
    std::filesystem::path dir_;
    std::string extra_;
    std::vector<std::string> launcher_;
    std::string address_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace velk::test
