// SPDX-License-Identifier: MIT
// velkgate's HTTP API: the bridge's state as JSON, its commands as POSTs
// and its traffic as Server-Sent Events, for a browser dashboard. One
// thread serves every connection (reading, writing, the streams) so that
// a connection costs no thread, whatever its client does; commands, which
// wait for the bridge, run on a few threads of their own. It asks the
// daemon through `HttpSource` and never calls the library itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "canopen/eds.h"
#include "verbs.h"
#include "settings.h"

namespace velk::gateway {

struct HttpSource {
    std::function<nlohmann::ordered_json()> link;    // GET /api/link
    std::function<nlohmann::ordered_json()> nodes;   // GET /api/nodes
    std::function<nlohmann::ordered_json()> sheets;  // GET /api/sheets
    // A command as handleCommand runs it; it may wait for the bridge.
    std::function<CommandReply(std::string_view verb, std::string_view body)> command;
    // GET /metrics: the OpenMetrics text exposition (its own content type).
    std::function<std::string()> metrics;
    // GET /health: 200 with the body when healthy, 503 with it when not.
    std::function<std::pair<bool, nlohmann::ordered_json>()> health;
    // A command refused before it ran (too many waiting), with its reply.
    std::function<void(std::string_view verb, const nlohmann::ordered_json &reply)> refused;
    std::function<nlohmann::ordered_json()> network;  // GET /api/network
};

// The HTTP status of a command's reply: 200 when it is ok; 400 for a bad
// request, 403 for a refused verb, 409 when the node aborted the transfer,
// 503 while the link to the bridge is not open, 502 for the rest (the
// bridge or the library failed, or the entry is too large to carry).
int httpStatusOf(const nlohmann::ordered_json &reply);

// 32 random bytes from std::random_device, as 64 hex digits.
std::string makeToken();

// GET /api/link: the MQTT status without its "state", with the link's.
nlohmann::ordered_json linkView(nlohmann::ordered_json status, std::int32_t linkState);
// GET /api/nodes: node id -> presence, state (VELK_NODE_*, VELK_STATE_*).
// With --network each supervised node has its "health" (its figures) too.
nlohmann::ordered_json nodesView(const std::map<int, std::pair<std::uint8_t, std::uint8_t>> &nodes,
                                 const std::map<int, nlohmann::ordered_json> &health = {});
// GET /api/sheets: the entries of every data sheet, by node id.
nlohmann::ordered_json sheetsView(const std::map<int, canopen::DataSheet> &sheets);

// Who may do what, and over which transport.
struct HttpAccess {
    std::string token;              // empty: no request needs one
    std::string readToken;          // set: every GET of /api/ and /metrics needs it or `token`
    std::string certFile, keyFile;  // PEM; set: HTTPS only
};

class HttpApi;

// Serves the API where `settings` say, with a token unless it listens on
// loopback (or is told to need one, or to keep one in a file); a token
// made here goes to standard output, once. Null, said in the log, when it
// cannot listen.
std::unique_ptr<HttpApi> serveHttp(const Settings &settings, HttpSource source);

// A token kept in `path`: read when the file exists (it must be readable
// by its owner alone), else made and written there with mode 0600. Its
// second is true when the file was made. SettingsError when the file
// cannot be used.
std::pair<std::string, bool> tokenFromFile(const std::string &path);

class HttpApi {
public:
    HttpApi(HttpSource source, HttpAccess access);
    ~HttpApi();
    HttpApi(const HttpApi &) = delete;
    HttpApi &operator=(const HttpApi &) = delete;

    // Binds and starts serving; false with `error` said when it cannot bind
    // (or the certificate or key cannot be used).
    bool start(const std::string &host, int port, std::string *error);
    void stop();
    // An event for every open stream, and for the history GET /api/history
    // gives a page that opens: `name` is the SSE event ("pdo", "emcy",
    // "node", "link"), `data` its payload. Never waits for a client.
    void broadcast(std::string_view name, const nlohmann::ordered_json &data);
    // Open event streams, for the metrics.
    std::size_t openStreams() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::gateway
