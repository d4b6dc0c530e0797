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
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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
// A request's line and headers together, and how many header lines: far
// above what a browser or curl sends, far below what costs memory.
constexpr std::size_t maxHeadBytes = 32 * 1024;
constexpr std::size_t maxHeaderLines = 100;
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

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Media types are case-insensitive: "Application/JSON; charset=utf-8" too.
bool isJsonType(const std::string &contentType) {
    return sameWord(trimmed(std::string_view(contentType).substr(0, contentType.find(';'))), "application/json");
}

bool isLoopbackAddress(const std::string &address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// A Host header that names this machine's loopback: a 127.x literal,
// [::1] or "localhost", with any port or none (a tunnel or a proxy on
// loopback forwards from a port of its own). A page of another site whose
// name was made to resolve to loopback sends its own name instead.
bool isLoopbackHost(std::string_view host) {
    std::string_view name = host, port;
    if (host.rfind('[', 0) == 0) {
        const auto end = host.find(']');
        if (end == std::string_view::npos) return false;
        name = host.substr(0, end + 1);
        port = host.substr(end + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty() &&
        (port[0] != ':' || port.size() > 6 || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return false;
    return sameWord(name, "localhost") || name == "[::1]" || isLoopbackAddress(std::string(name));
}

bool hasBody(const httplib::Request &req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// Set by a handler that answers before the request's body was read: the
// connection is then closed after the answer, and the body never read.
thread_local bool closeAfterAnswer = false;

// A connection's bytes for cpp-httplib, with the request's head read here
// first so that its size and number of lines are bounded before the
// library parses it (the library as Debian builds it bounds neither).
class Connection final : public httplib::Stream {
public:
    Connection(int socket, time_t readSeconds, time_t writeSeconds)
        : socket_(socket),
          readMs_(static_cast<int>(readSeconds * 1000)),
          writeMs_(static_cast<int>(writeSeconds * 1000)) {}

    enum class Head { ready, closed, tooLarge };
    // Reads until the blank line that ends a request's head; what a client
    // sent after it stays in the buffer for the library.
    Head readHead() {
        buffer_.erase(0, offset_);
        offset_ = 0;
        std::size_t searchedTo = 0;
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n", searchedTo > 3 ? searchedTo - 3 : 0);
            const std::size_t head = end == std::string::npos ? buffer_.size() : end + 4;
            const auto lines = std::count(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head), '\n');
            if (head > maxHeadBytes || static_cast<std::size_t>(lines) > maxHeaderLines + 2) return Head::tooLarge;
            if (end != std::string::npos) return Head::ready;
            searchedTo = buffer_.size();
            char chunk[4096];
            const ssize_t n = receive(chunk, sizeof chunk);
            if (n <= 0) return Head::closed;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool buffered() const { return offset_ < buffer_.size(); }
    void answer(const std::string &text) { write(text.data(), text.size()); }

    bool is_readable() const override { return buffered() || wait(POLLIN, readMs_); }
    bool is_writable() const override { return wait(POLLOUT, writeMs_); }
    ssize_t read(char *ptr, size_t size) override {
        if (buffered()) {
            const std::size_t n = std::min(size, buffer_.size() - offset_);
            std::memcpy(ptr, buffer_.data() + offset_, n);
            offset_ += n;
            if (offset_ == buffer_.size()) buffer_.clear(), offset_ = 0;
            return static_cast<ssize_t>(n);
        }
        return receive(ptr, size);
    }
    ssize_t write(const char *ptr, size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            if (!is_writable()) return -1;
            const ssize_t n = ::send(socket_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(&getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(&getsockname, ip, port); }
    socket_t socket() const override { return socket_; }

private:
    bool wait(short events, int ms) const {
        pollfd p{socket_, events, 0};
        int n;
        while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {}
        return n > 0;
    }
    ssize_t receive(char *ptr, size_t size) {
        if (!wait(POLLIN, readMs_)) return -1;
        ssize_t n;
        while ((n = ::recv(socket_, ptr, size, 0)) < 0 && errno == EINTR) {}
        return n;
    }
    void address(int (*name)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "0";
        if (name(socket_, reinterpret_cast<sockaddr *>(&a), &length) == 0)
            getnameinfo(reinterpret_cast<sockaddr *>(&a), length, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV);
        ip = host;
        port = std::atoi(service);
    }

    int socket_;
    int readMs_, writeMs_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

std::string rawError(int status, const char *reason, const std::string &error) {
    const std::string body = ordered_json{{"ok", false}, {"error", error}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// cpp-httplib's server with each connection read through `Connection`.
class Server final : public httplib::Server {
    bool process_and_close_socket(socket_t socket) override {
        // Small answers go out at once rather than waiting for the
        // client's delayed acknowledgement of the previous one.
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection connection(socket, read_timeout_sec_, write_timeout_sec_);
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!connection.buffered() && !idleUntilReadable(socket)) break;
            const Connection::Head head = connection.readHead();
            if (head == Connection::Head::closed) break;
            if (head == Connection::Head::tooLarge) {
                connection.answer(rawError(431, "Request Header Fields Too Large",
                                           "the request's headers are larger than " + std::to_string(maxHeadBytes) +
                                               " bytes or more than " + std::to_string(maxHeaderLines) + " lines"));
                break;
            }
            closeAfterAnswer = false;
            bool closed = false;
            if (!process_request(connection, left == 1, closed, nullptr) || closed || closeAfterAnswer) break;
        }
        closeLingering(socket);
        return true;
    }

    // Waits for the next request of a kept-alive connection, and gives up
    // when the server stops.
    bool idleUntilReadable(int socket) const {
        for (time_t waited = 0; waited < keep_alive_timeout_sec_ * 10; ++waited) {
            if (svr_sock_ == INVALID_SOCKET) return false;
            pollfd p{socket, POLLIN, 0};
            const int n = ::poll(&p, 1, 100);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // The answer is sent before the connection closes; what the client is
    // still sending is read for a moment, so that its kernel does not drop
    // the answer on a reset, and then no more.
    static void closeLingering(int socket) {
        ::shutdown(socket, SHUT_WR);
        char sink[16 * 1024];
        for (int i = 0; i < 20; ++i) {
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, 25) <= 0 || ::recv(socket, sink, sizeof sink, 0) <= 0) break;
        }
        ::close(socket);
    }
};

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
    Server server;
    std::thread listener;

    // The open streams' queues. Guarded by lock.
    std::mutex lock;
    std::condition_variable changed;
    std::list<std::deque<std::string>> streams;
    bool stopping = false;

    // Listening on loopback: every request must name loopback as its Host.
    bool loopbackOnly = false;

    void routes();
    bool authorized(const httplib::Request &req, httplib::Response &res) const;
    bool refusedBeforeBody(const httplib::Request &req, httplib::Response &res) const;
    void command(const char *verb, const httplib::Request &req, httplib::Response &res,
                 const httplib::ContentReader &reader);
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
    // The scheme's name is case-insensitive; the token is not.
    const auto space = header.find(' ');
    if (space != std::string::npos && sameWord(std::string_view(header).substr(0, space), "Bearer") &&
        sameText(trimmed(std::string_view(header).substr(space + 1)), token))
        return true;
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401,
              "this request changes a device: give the token velkgate printed at start as "
              "'Authorization: Bearer TOKEN'");
    return false;
}

// The methods a path takes; null for no such path.
const char *allowedMethods(const std::string &path) {
    for (const auto &route : commandRoutes)
        if (path == route.path) return "POST";
    for (const char *view : {"/api/link", "/api/nodes", "/api/sheets", "/api/stream", "/metrics", "/health"})
        if (path == view) return "GET";
    if (webAssets().empty() && path == "/") return "GET";
    for (const WebAsset &asset : webAssets())
        if (path == asset.path) return "GET";
    return nullptr;
}

// Everything that can be refused from the request's head is refused
// before its body is read: a client without the token, or with a body too
// large, costs nothing but its head.
bool HttpApi::Impl::refusedBeforeBody(const httplib::Request &req, httplib::Response &res) const {
    const auto refuse = [&](int status, const std::string &error) {
        sendError(res, status, error);
        if (hasBody(req)) closeAfterAnswer = true;
        return true;
    };
    const std::string host = req.get_header_value("Host");
    if (loopbackOnly && !isLoopbackHost(host))
        return refuse(403, "the Host header '" + host +
                               "' is not velkgate's address: on loopback it must name localhost, 127.x.x.x or [::1]");
    const char *allowed = allowedMethods(req.path);
    if (!allowed) return hasBody(req) ? refuse(404, "no such endpoint: " + req.path) : false;
    const bool asked = req.method == allowed || (std::string_view(allowed) == "GET" && req.method == "HEAD");
    if (!asked) {
        res.set_header("Allow", allowed);
        return refuse(405, req.path + " takes " + allowed + ", not " + req.method);
    }
    if (req.method != "POST") return hasBody(req) ? refuse(400, "a " + req.method + " request takes no body") : false;
    if (!authorized(req, res)) {
        if (hasBody(req)) closeAfterAnswer = true;
        return true;
    }
    if (!isJsonType(req.get_header_value("Content-Type")))
        return refuse(415, "the body must be sent as Content-Type: application/json");
    const bool chunked = req.has_header("Transfer-Encoding");
    if (chunked &&
        (!sameWord(trimmed(req.get_header_value("Transfer-Encoding")), "chunked") || req.has_header("Content-Length")))
        return refuse(400, "a body is sent either chunked or with a Content-Length, not both nor otherwise");
    if (!chunked) {
        const std::string length = req.get_header_value("Content-Length");
        if (length.empty()) return refuse(411, "give the body's length (Content-Length) or send it chunked");
        if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(length) > maxBodyBytes)
            return refuse(413, "the body is larger than " + std::to_string(maxBodyBytes) + " bytes");
    }
    return false;
}

void HttpApi::Impl::command(const char *verb, const httplib::Request &, httplib::Response &res,
                            const httplib::ContentReader &reader) {
    // A chunked body is counted as it comes: its length was not said.
    std::string body;
    bool tooLarge = false;
    const bool read = reader([&](const char *data, std::size_t length) {
        tooLarge = body.size() + length > maxBodyBytes;
        if (!tooLarge) body.append(data, length);
        return !tooLarge;
    });
    if (!read) {
        closeAfterAnswer = true;
        if (tooLarge)
            sendError(res, 413, "the body is larger than " + std::to_string(maxBodyBytes) + " bytes");
        else
            sendError(res, 400, "the body could not be read: its chunks are malformed or it was cut short");
        return;
    }
    const CommandReply reply = source.command(verb, body);
    sendJson(res, httpStatusOf(reply.body), reply.body);
}

void HttpApi::Impl::routes() {
    server.set_payload_max_length(maxBodyBytes);
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, with
    // which a second velkgate would bind the same port and take half of
    // the requests.
    server.set_socket_options([](socket_t socket) {
        const int one = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        return refusedBeforeBody(req, res) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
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
    // Methods a path does not take are refused before routing.
    const std::pair<const char *, std::function<ordered_json()> *> views[] = {
        {"/api/link", &source.link}, {"/api/nodes", &source.nodes}, {"/api/sheets", &source.sheets}};
    for (const auto &[path, view] : views)
        server.Get(path,
                   [view = view](const httplib::Request &, httplib::Response &res) { sendJson(res, 200, (*view)()); });
    server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(source.metrics ? source.metrics() : std::string("# EOF\n"),
                        "application/openmetrics-text; version=1.0.0; charset=utf-8");
    });
    server.Get("/health", [this](const httplib::Request &, httplib::Response &res) {
        const auto [healthy, body] = source.health ? source.health() : std::pair{true, ordered_json{{"ok", true}}};
        sendJson(res, healthy ? 200 : 503, body);
    });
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
    server.Get("/api/stream", [this](const httplib::Request &req, httplib::Response &res) {
        // The stream is sent chunked, which HTTP/1.0 does not know.
        if (req.version == "HTTP/1.0") {
            sendError(res, 505, "the event stream needs HTTP/1.1; the other endpoints answer HTTP/1.0 too");
            return;
        }
        stream(res);
    });
    for (const auto &route : commandRoutes)
        server.Post(route.path, [this, verb = route.verb](const httplib::Request &req, httplib::Response &res,
                                                          const httplib::ContentReader &reader) {
            command(verb, req, res, reader);
        });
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
    impl_->loopbackOnly = isLoopbackAddress(host);
    errno = 0;
    if (!impl_->server.bind_to_port(host, port)) {
        const int cause = errno;
        *error = "cannot listen on " + host + ":" + std::to_string(port);
        if (cause == EADDRINUSE)
            *error += ": the address is in use (is another velkgate serving it?)";
        else if (cause != 0)
            *error += ": " + std::string(std::strerror(cause));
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
    const bool loopback = isLoopbackAddress(s.httpHost);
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
