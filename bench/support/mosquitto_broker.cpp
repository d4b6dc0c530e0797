// SPDX-License-Identifier: MIT
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "loopback.h"

namespace velk::test {

namespace {

// The outcome of `attempt` on a fresh TCP socket and the address given.
template <typename Attempt>
bool withSocket(const std::string &address, int port, Attempt attempt) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // bind() and connect() both return 0 on success, which lets one helper serve both questions.
    const bool ok = attempt(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    // Closed whatever the outcome: a bind that worked holds the port for this call alone.
    close(s);
    return ok;
}

}  // namespace

bool canListen(const std::string &address, int port) { return withSocket(address, port, ::bind); }

bool accepts(const std::string &address, int port) { return withSocket(address, port, ::connect); }

bool waitUntilAccepting(const std::string &address, int port) {
    // 100 tries with 50 ms between them make the five seconds.
    for (int i = 0; i < 100; ++i) {
        if (accepts(address, port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

MosquittoBroker::MosquittoBroker(std::filesystem::path dir, std::string extra, std::vector<std::string> launcher)
    : dir_(std::move(dir)), extra_(std::move(extra)), launcher_(std::move(launcher)) {
    // The address must be known before start(), which writes it into the listener line and waits
    // on it.
    address_ = velk::sim::claimLoopbackAddress([](const std::string &a) { return canListen(a, port); });
    start();
}

void MosquittoBroker::start() {
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port << " " << address_ << "\nallow_anonymous true\npersistence false\n" << extra_;
    // Closing flushes the file, so the broker finds it complete when it reads it.
    conf.close();
    std::vector<std::string> command = launcher_;
    // The launcher's words stay in front, so that it receives the broker's command line as its own
    // arguments.
    command.insert(command.end(), {brokerProgram, "-c", (dir_ / "mosquitto.conf").string()});
    process_ = std::make_unique<ChildProcess>(command, true);
    waitUntilAccepting(address_, port);
}

// Destroying the ChildProcess makes pid() return -1; address_ stays, so a later start() listens at
// the same place.
void MosquittoBroker::stop() { process_.reset(); }

}  // namespace velk::test
