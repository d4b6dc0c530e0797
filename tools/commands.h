// SPDX-License-Identifier: MIT
// The commands of velkcan, each one call into the library and one record to
// print, and the connection and PDO counts the tour uses too.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "output.h"
#include "velkcanopen.h"

namespace velk::tool {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string bridge = "127.0.0.1";
    int timeout = 10000;
    bool sim = false;
    bool json = false;
};
// Set once, before the command runs; --sim changes the bridge to the
// simulator's address when it starts it.
void setOptions(const Options &chosen);
const Options &options();
// The bridge --sim started, null without one.
sim::BridgeSimulator *simulated();
void startSimulator();

// Ctrl-C asks the running command to stop; safe in a signal handler.
void interrupt();
bool interrupted();

// Throws the failure of `what` in words unless `result` is VELK_OK.
void check(ApiResult result, const std::string &what);
// The library's integer form of a dotted address or host name.
std::uint32_t resolve(const std::string &host);

// What the commands share.
const canopen::DataSheet &dataSheet(const std::string &path);
unsigned long long number(const std::string &text, unsigned long long max, const std::string &what);
int nodeId(const std::string &text);
// The link to the chosen bridge for one command: connected when made (a
// Failure in words when it cannot be), closed when gone.
struct Connection {
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
};
// True once the bridge closed the link or a receive failed.
bool linkLost();
Failure linkLostFailure();

// Waits until `until`, Ctrl-C, something arriving from the library's
// callbacks or a moment passing, so that the caller asks for a lost link.
void waitForInbox(Clock::time_point until);

struct PdoStats {
    std::uint64_t count = 0;
    PdoRecord last{};
};
// Fetches what arrived into per-COB-ID statistics.
void drain(std::map<std::int32_t, PdoStats> *stats);
PdoRecord pdoRecord(const std::string &cobText, int length, const std::vector<std::uint8_t> &data);

void scan(int capacity);
void setIp(const std::string &mac, const std::string &address);
void info();
void configGet();
void configSet(const std::string &byteText, const std::string &valueText);
void reset();
void nodes();
void nmt(const std::string &nodeText, const std::string &command);

// NODE, then INDEX SUB or the NAME of an entry of the data sheet at
// `sheetPath`, then for a write the VALUE, into `value`.
SdoEntry sdoTarget(const std::vector<std::string> &words, bool write, const std::string &type,
                   const std::string &sheetPath, std::string *value);
void sdoRead(const SdoEntry &t, const std::string &outPath);
void sdoWrite(const SdoEntry &t, const std::string &valueText);
// A data sheet's entries as a node of `nodeText` (default: the DCF's node
// id, else 1) holds them.
void listDataSheet(const std::string &path, const std::string &nodeText);

void pdoSend(const std::string &cobText, const std::string &hex);
void pdoRequest(const std::string &cobText, const std::string &lengthText);
void pdoRegister(const std::vector<std::string> &cobIds);
void pdoClear();
void pdoMonitor(std::vector<std::string> cobIds, double seconds, int bufferSize);
void events(double seconds);

}  // namespace velk::tool
