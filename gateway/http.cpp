// SPDX-License-Identifier: MIT
#include "http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <httplib.h>

#include "canopen/data_type.h"
#include "client/records.h"
#include "client/words.h"
#include "log.h"
#include "payloads.h"
#include "web_assets.h"

namespace velk::gateway {

namespace {

using nlohmann::ordered_json;

// A request body larger than any command's; cpp-httplib answers 413.
constexpr std::size_t maxBodyBytes = 16 * 1024;
// Events a stream keeps for a client that reads slowly; the oldest go.
constexpr std::size_t maxQueuedEvents = 1000;

void sendJson(httplib::Response &res, int status, const ordered_json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &error) {
    sendJson(res, status, {{"ok", false}, {"error", error}});
}

// The same time whatever the bytes, so that a wrong token's answer does not
// say how much of it was right.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool isJsonType(const std::string &contentType) {
    const std::string_view type = std::string_view(contentType).substr(0, contentType.find(';'));
    return type == "application/json";
}

// The verbs of handleCommand by path.
struct CommandRoute {
    const char *path;
    const char *verb;
};
constexpr CommandRoute commandRoutes[] = {
    {"/api/sdo/read", "sdo/read"},
    {"/api/sdo/write", "sdo/write"},
    {"/api/nmt", "nmt"},
    {"/api/pdo/send", "pdo/send"},
};

// The page may load, run and connect to nothing but velkgate itself: it
// works offline, and a value a device reports can never become script.
constexpr const char *pagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

int httpStatusOf(const ordered_json &reply) {
    if (reply.value("ok", false)) return 200;
    if (!reply.contains("code")) return 503;  // no command ran: the link is not open
    switch (reply["code"].get<int>()) {
    case badRequestCode: return 400;
    case refusedCode: return 403;
    case sdoAbortedCode: return 409;
    case client::linkClosedCode: return 503;
    default: return 502;
    }
}

std::string makeToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 8; ++i) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        token += hex;
    }
    return token;
}

struct HttpApi::Impl {
    HttpSource source;
    std::string token;
    httplib::Server server;
    std::thread listener;

    // The open streams' queues. Guarded by lock.
    std::mutex lock;
    std::condition_variable changed;
    std::list<std::deque<std::string>> streams;
    bool stopping = false;

    // The Host headers taken without a token: the address listened on and
    // "localhost", each with the port. A page of another site whose name
    // was made to resolve to loopback sends its own name and is refused.
    std::vector<std::string> hosts;

    void routes();
    bool authorized(const httplib::Request &req, httplib::Response &res) const;
    void stream(httplib::Response &res);
};

HttpApi::HttpApi(HttpSource source, std::string token) : impl_(std::make_unique<Impl>()) {
    impl_->source = std::move(source);
    impl_->token = std::move(token);
    impl_->routes();
}

HttpApi::~HttpApi() { stop(); }

bool HttpApi::Impl::authorized(const httplib::Request &req, httplib::Response &res) const {
    if (token.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (header.rfind(scheme, 0) == 0 && sameText(std::string_view(header).substr(scheme.size()), token)) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401,
              "this request changes a device: give the token velkgate printed at start as "
              "'Authorization: Bearer TOKEN'");
    return false;
}

void HttpApi::Impl::routes() {
    server.set_payload_max_length(maxBodyBytes);
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!token.empty() || std::find(hosts.begin(), hosts.end(), req.get_header_value("Host")) != hosts.end())
            return httplib::Server::HandlerResponse::Unhandled;
        sendError(res, 403, "the Host header '" + req.get_header_value("Host") + "' is not velkgate's address");
        return httplib::Server::HandlerResponse::Handled;
    });
    // cpp-httplib's own errors (no such path, a body too large) in JSON too.
    server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return;
        if (res.status == 404)
            sendError(res, 404, "no such endpoint: " + req.path);
        else if (res.status == 413)
            sendError(res, 413, "the body is larger than " + std::to_string(maxBodyBytes) + " bytes");
        else
            sendError(res, res.status, "the request failed with HTTP status " + std::to_string(res.status));
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        sendError(res, 500, "velkgate failed to answer this request");
    });
    const auto wrongMethod = [](const char *allowed) {
        return [allowed](const httplib::Request &req, httplib::Response &res) {
            res.set_header("Allow", allowed);
            sendError(res, 405, req.path + " takes " + allowed + ", not " + req.method);
        };
    };
    const std::pair<const char *, std::function<ordered_json()> *> views[] = {
        {"/api/link", &source.link}, {"/api/nodes", &source.nodes}, {"/api/sheets", &source.sheets}};
    for (const auto &[path, view] : views) {
        server.Get(path,
                   [view = view](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, (*view)()); });
        server.Post(path, wrongMethod("GET"));
    }
    for (const WebAsset &asset : webAssets()) {
        server.Get(std::string(asset.path), [&asset](const httplib::Request &, httplib::Response &res) {
            res.set_header("Content-Security-Policy", pagePolicy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-cache");
            res.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType));
        });
    }
    if (webAssets().empty()) {
        server.Get("/", [](const httplib::Request &, httplib::Response &res) {
            sendError(res, 404,
                      "this velkgate was built without its dashboard page (npm was not found); /api/ is served");
        });
    }
    server.Get("/api/stream", [this](const httplib::Request &, httplib::Response &res) { stream(res); });
    server.Post("/api/stream", wrongMethod("GET"));
    for (const auto &route : commandRoutes) {
        server.Post(route.path, [this, verb = route.verb](const httplib::Request &req, httplib::Response &res) {
            if (!authorized(req, res)) return;
            if (!isJsonType(req.get_header_value("Content-Type"))) {
                sendError(res, 415, "the body must be sent as Content-Type: application/json");
                return;
            }
            const CommandReply reply = source.command(verb, req.body);
            sendJson(res, httpStatusOf(reply.body), reply.body);
        });
        server.Get(route.path, wrongMethod("POST"));
    }
}

void HttpApi::Impl::stream(httplib::Response &res) {
    std::list<std::deque<std::string>>::iterator queue;
    {
        std::lock_guard<std::mutex> hold(lock);
        queue = streams.emplace(streams.end());
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, queue](std::size_t, httplib::DataSink &sink) {
            std::deque<std::string> ready;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait_for(hold, std::chrono::seconds(1), [&] { return stopping || !queue->empty(); });
                if (stopping) return false;
                ready.swap(*queue);
            }
            // A comment when nothing came: a client that left is found by
            // the write that fails.
            if (ready.empty()) ready.push_back(":\n\n");
            for (const auto &event : ready)
                if (!sink.write(event.data(), event.size())) return false;
            return true;
        },
        [this, queue](bool) {
            std::lock_guard<std::mutex> hold(lock);
            streams.erase(queue);
        });
}

bool HttpApi::start(const std::string &host, int port, std::string *error) {
    impl_->hosts = {host + ":" + std::to_string(port), "localhost:" + std::to_string(port)};
    if (!impl_->server.bind_to_port(host, port)) {
        *error = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
    return true;
}

void HttpApi::stop() {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

void HttpApi::broadcast(std::string_view name, const ordered_json &data) {
    const std::string event = "event: " + std::string(name) +
                              "\ndata: " + data.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        for (auto &queue : impl_->streams) {
            if (queue.size() >= maxQueuedEvents) queue.pop_front();
            queue.push_back(event);
        }
    }
    impl_->changed.notify_all();
}

ordered_json linkView(ordered_json status, std::int32_t linkState) {
    status.erase("state");
    status["link"] = client::linkStateName(linkState);
    return status;
}

ordered_json nodesView(const std::map<int, std::pair<std::uint8_t, std::uint8_t>> &nodes) {
    ordered_json list = ordered_json::array();
    for (const auto &[node, ps] : nodes) list.push_back(client::nodeRecord(node, ps.first, ps.second));
    return {{"nodes", list}};
}

ordered_json sheetsView(const std::map<int, canopen::DataSheet> &sheets) {
    ordered_json bySheet = ordered_json::object();
    for (const auto &[node, sheet] : sheets) {
        ordered_json entries = ordered_json::array();
        for (const auto &[index, object] : sheet.objects)
            for (const auto &[sub, entry] : object.entries) {
                ordered_json e = client::sheetEntryRecord(sheet, entry);
                // The object a sub-index belongs to, by which the dashboard
                // shows an array's or a record's sub-indices together.
                if (object.objectType != canopen::ObjectCode::var && object.objectType != canopen::ObjectCode::domain)
                    e["object"] = object.name;
                entries.push_back(std::move(e));
            }
        bySheet[std::to_string(node)] = std::move(entries);
    }
    return {{"sheets", bySheet}};
}

std::unique_ptr<HttpApi> serveHttp(const Settings &s, HttpSource source) {
    in_addr address{};
    inet_pton(AF_INET, s.httpHost.c_str(), &address);
    const bool loopback = (ntohl(address.s_addr) >> 24) == 127;
    std::string token;
    if (!loopback || s.httpTokenRequired) {
        token = makeToken();
        // Standard output only, once: never the log on standard error.
        std::printf("velkgate: HTTP token %s\n", token.c_str());
        std::fflush(stdout);
    }
    auto http = std::make_unique<HttpApi>(std::move(source), std::move(token));
    std::string error;
    if (!http->start(s.httpHost, s.httpPort, &error)) {
        log(error);
        return nullptr;
    }
    log("serving the dashboard and the HTTP API on http://" + s.httpHost + ":" + std::to_string(s.httpPort) + "/" +
        (loopback && !s.httpTokenRequired ? "" : " (POSTs need the token)"));
    return http;
}

}  // namespace velk::gateway
