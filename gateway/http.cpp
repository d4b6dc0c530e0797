// SPDX-License-Identifier: MIT
#include "http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "canopen/data_type.h"
#include "client/records.h"
#include "client/words.h"
#include "http_request.h"
#include "log.h"
#include "payloads.h"
#include "web_assets.h"

namespace velk::gateway {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A chunked body's bytes with their framing: twice the body leaves room
// for chunks of any sensible size.
constexpr std::size_t maxChunkedBytes = 2 * maxBodyBytes + 1024;
// Events a stream keeps for a client that reads slowly; the oldest go.
constexpr std::size_t maxQueuedEvents = 1000;
// Connections at once, at most, and streams among them; fewer when the
// open-files limit is lower, so that the bridge and the broker always
// find a descriptor.
constexpr std::size_t maxConnections = 1024;
constexpr std::size_t maxStreams = 512;
constexpr std::size_t reservedDescriptors = 64;
// Requests one kept-alive connection may send.
constexpr std::size_t keptAliveRequests = 100;
// A request's head and body from its first byte (a TLS handshake too); a
// kept-alive connection between requests; an answer to a client that
// does not read it; what a closing client still sends, read and dropped.
constexpr auto requestTime = 10s;
constexpr auto idleTime = 5s;
constexpr auto writeTime = 10s;
constexpr auto lingerTime = 500ms;
// A comment on a quiet stream, so that proxies keep it open.
constexpr auto streamCommentTime = 15s;
// Commands wait for the bridge: they run on a few threads of their own,
// and past this many waiting the next is refused.
constexpr std::size_t commandThreads = 4;
constexpr std::size_t maxWaitingCommands = 64;
// What a page that opens is given of what happened before: the last
// minutes, PDOs thinned per COB-ID.
constexpr auto historyTime = 5min;
constexpr auto historyPdoSpacing = 500ms;
constexpr std::size_t maxHistoryPdos = 20000;
constexpr std::size_t maxHistoryEvents = 1000;
// The history's body is made again at most this often, and shared by
// every client asking meanwhile (always, while nothing new came).
constexpr auto historyReuseTime = 200ms;

// The same time whatever the bytes, so that a wrong token's answer does not
// say how much of it was right.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Media types are case-insensitive: "Application/JSON; charset=utf-8" too.
bool isJsonType(std::string_view contentType) {
    return sameWord(trimmed(contentType.substr(0, contentType.find(';'))), "application/json");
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

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::shared_ptr<const std::string> body;  // shared: one history serves every client asking
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // the connection closes after it
};

Response jsonResponse(int status, const ordered_json &body) {
    Response r;
    r.status = status;
    r.body = std::make_shared<const std::string>(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    return r;
}

Response errorResponse(int status, const std::string &error) {
    return jsonResponse(status, {{"ok", false}, {"error", error}});
}

// As answered by Connection: close, with the body never read.
Response refusal(int status, const std::string &error) {
    Response r = errorResponse(status, error);
    r.close = true;
    return r;
}

const char *reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// The status line and headers of `r`; the body follows unless `head`.
std::string headOf(const Response &r, bool keepAlive) {
    std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
    text += "Content-Type: " + r.contentType + "\r\n";
    text += "Content-Length: " + std::to_string(r.body ? r.body->size() : 0) + "\r\n";
    for (const auto &[name, value] : r.headers) text += name + ": " + value + "\r\n";
    text += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return text;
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

constexpr const char *viewPaths[] = {"/api/link",   "/api/nodes",   "/api/sheets", "/api/network",
                                     "/api/stream", "/api/history", "/metrics",    "/health"};

// The page may load, run and connect to nothing but velkgate itself: it
// works offline, and a value a device reports can never become script.
constexpr const char *pagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The methods a path takes; null for no such path.
const char *allowedMethods(const std::string &path) {
    for (const auto &route : commandRoutes)
        if (path == route.path) return "POST";
    for (const char *view : viewPaths)
        if (path == view) return "GET";
    if (webAssets().empty() && path == "/") return "GET";
    for (const WebAsset &asset : webAssets())
        if (path == asset.path) return "GET";
    return nullptr;
}

// What a GET of telemetry needs when a read token is set.
bool readsTelemetry(const std::string &path) { return path.rfind("/api/", 0) == 0 || path == "/metrics"; }

std::string tlsErrors() {
    std::string text;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "unknown TLS error" : text;
}

}  // namespace

int httpStatusOf(const ordered_json &reply) {
    if (reply.value("ok", false)) return 200;
    if (!reply.contains("code")) return 503;  // no command ran: the link is not open
    switch (reply["code"].get<int>()) {
    case badRequestCode: return 400;
    case refusedCode: return 403;
    case sdoAbortedCode: return 409;
    case client::busyCode: return 429;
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

std::pair<std::string, bool> tokenFromFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (made < 0) throw SettingsError("cannot make the token file " + path + ": " + std::strerror(errno));
        const std::string token = makeToken();
        const std::string line = token + "\n";
        const bool written = ::write(made, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(made);
        if (!written) throw SettingsError("cannot write the token file " + path);
        return {token, true};
    }
    if (fd < 0) throw SettingsError("cannot read the token file " + path + ": " + std::strerror(errno));
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
        text.resize(static_cast<std::size_t>(st.st_size));
        if (::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) throw SettingsError("the token file " + path + " is not a regular file");
    // A token others can read is no token: as ssh does with its keys.
    if ((st.st_mode & 077) != 0)
        throw SettingsError("the token file " + path + " may be read by others than its owner: chmod 600 " + path);
    const std::string token(trimmed(std::string_view(text).substr(0, text.find('\n'))));
    if (token.size() < 32 || token.size() > 256 ||
        std::any_of(token.begin(), token.end(), [](char c) { return c <= ' ' || c > '~'; }))
        throw SettingsError("the token file " + path +
                            " must hold one token of 32 to 256 printable characters without spaces");
    return {token, false};
}

struct HttpApi::Impl {
    HttpSource source;
    HttpAccess access;
    bool loopbackOnly = false;  // every request must name loopback as its Host
    std::size_t connectionLimit = maxConnections;

    int listener = -1, epoll = -1, wake = -1;
    SSL_CTX *tls = nullptr;
    std::thread loopThread;
    std::vector<std::thread> workers;

    struct Connection {
        std::uint64_t id = 0;
        int fd = -1;
        SSL *tls = nullptr;
        bool handshaken = false;
        enum class Phase { idle, head, body, busy, writing, stream, lingering } phase = Phase::idle;
        Time deadline{}, since{};
        std::string in;  // received and not yet taken
        bool peerClosed = false;
        Request request;
        std::size_t bodyLength = 0;
        ChunkedBody chunks;
        std::size_t served = 0;
        bool keepAlive = true;
        // What waits to be sent: whole pieces, the first of them `outAt`
        // bytes sent.
        std::deque<std::shared_ptr<const std::string>> out;
        std::size_t outAt = 0;
        std::uint32_t interest = 0;
        Time lastSent{};
    };
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::uint64_t nextId = 2;  // 0: the listener, 1: the wake-up
    std::size_t streamCount = 0;
    std::atomic<std::size_t> openStreams{0};
    Time nextDeadline = Time::max();
    bool listenerPaused = false;
    Time listenerResumes{};

    // From other threads to the loop: events for the streams, and the
    // answers of commands. Guarded by lock.
    std::mutex lock;
    bool stopping = false;
    bool woken = false;
    std::vector<std::shared_ptr<const std::string>> events;
    std::vector<std::pair<std::uint64_t, Response>> answered;

    // Commands waiting for a command thread. Guarded by lock.
    struct Job {
        std::uint64_t connection;
        const char *verb;
        std::string body;
    };
    std::deque<Job> jobs;
    std::condition_variable jobWaiting;

    // The history. Guarded by historyLock.
    struct Past {
        Time at;
        std::string text;  // {"event":…,"data":…}
    };
    mutable std::mutex historyLock;
    std::deque<Past> pastPdos, pastEvents;
    struct PdoKept {
        Time at{};
        std::uint64_t thinned = 0;  // frames since, not kept
    };
    std::unordered_map<std::string, PdoKept> lastPdoKept;  // by COB-ID
    std::uint64_t historyGeneration = 0, historyMadeAt = 0;
    std::shared_ptr<const std::string> historyBody;
    Time historyMade{};

    ~Impl();
    bool start(const std::string &host, int port, std::string *error);
    void stop();
    void loop();
    void work();
    void wakeLoop();

    // The loop's work.
    void accept();
    void onEvent(Connection &c, std::uint32_t happened);
    void close(Connection &c);
    bool receive(Connection &c);
    bool progress(Connection &c);
    bool takeRequest(Connection &c);
    void answer(Connection &c, Response response);
    void openStream(Connection &c);
    bool send(Connection &c);
    void watch(Connection &c);
    void setDeadline(Connection &c, Time at);
    void sweep(Time now);
    void deliver();

    std::optional<Response> refusedFromHead(const Request &req) const;
    bool authorized(const Request &req, bool reading) const;
    std::optional<Response> route(Connection &c, Request &req);
    std::shared_ptr<const std::string> history();
    void remember(std::string_view name, const ordered_json &data, const std::string &dataText);
};

HttpApi::Impl::~Impl() {
    stop();
    if (tls) SSL_CTX_free(tls);
}

bool HttpApi::Impl::start(const std::string &host, int port, std::string *error) {
    const std::string where = host + ":" + std::to_string(port);
    if (!access.certFile.empty()) {
        tls = SSL_CTX_new(TLS_server_method());
        if (!tls || SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(tls, access.certFile.c_str()) != 1) {
            *error = "cannot use the certificate " + access.certFile + ": " + tlsErrors();
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(tls, access.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls) != 1) {
            *error = "cannot use the key " + access.keyFile + " with " + access.certFile + ": " + tlsErrors();
            return false;
        }
        SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    // As many connections as descriptors allow, less what the bridge, the
    // broker and the files need.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max && files.rlim_cur < 4096) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        const std::size_t usable =
            files.rlim_cur > reservedDescriptors + 16 ? files.rlim_cur - reservedDescriptors : 16;
        connectionLimit = std::min(maxConnections, usable);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        *error = "cannot listen on " + where + ": not a dotted IPv4 address";
        return false;
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR alone: with SO_REUSEPORT a second velkgate would bind
    // the same port and take half of the requests.
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
        const int cause = errno;
        *error = "cannot listen on " + where;
        *error += cause == EADDRINUSE ? ": the address is in use (is another velkgate serving it?)"
                                      : ": " + std::string(std::strerror(cause));
        ::close(listener);
        listener = -1;
        return false;
    }
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    e.data.u64 = 1;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e);
    loopThread = std::thread([this] { loop(); });
    for (std::size_t i = 0; i < commandThreads; ++i) workers.emplace_back([this] { work(); });
    return true;
}

void HttpApi::Impl::stop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    jobWaiting.notify_all();
    if (wake >= 0) wakeLoop();
    if (loopThread.joinable()) loopThread.join();
    for (auto &w : workers)
        if (w.joinable()) w.join();
    workers.clear();
    for (const int fd : {listener, epoll, wake})
        if (fd >= 0) ::close(fd);
    listener = epoll = wake = -1;
}

void HttpApi::Impl::wakeLoop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
}

// A command thread: one command at a time, its answer back to the loop.
void HttpApi::Impl::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(lock);
            jobWaiting.wait(hold, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        Response response;
        try {
            const CommandReply reply = source.command(job.verb, job.body);
            response = jsonResponse(httpStatusOf(reply.body), reply.body);
        } catch (const std::exception &) {
            response = errorResponse(500, "velkgate failed to answer this request");
        }
        bool wakeNow = false;
        {
            std::lock_guard<std::mutex> hold(lock);
            answered.emplace_back(job.connection, std::move(response));
            wakeNow = !std::exchange(woken, true);
        }
        if (wakeNow) wakeLoop();
    }
}

void HttpApi::Impl::loop() {
    epoll_event ready[64];
    for (;;) {
        int timeout = -1;
        if (nextDeadline != Time::max()) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
        }
        const int n = ::epoll_wait(epoll, ready, 64, timeout);
        if (n < 0 && errno != EINTR) {
            log("the HTTP server stops: " + std::string(std::strerror(errno)));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = ready[i].data.u64;
            if (id == 0) {
                accept();
            } else if (id == 1) {
                std::uint64_t count;
                [[maybe_unused]] const auto r = ::read(wake, &count, sizeof count);
            } else if (const auto found = connections.find(id); found != connections.end()) {
                onEvent(*found->second, ready[i].events);
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopping) break;
        }
        deliver();
        const Time now = std::chrono::steady_clock::now();
        if (now >= nextDeadline) sweep(now);
    }
    while (!connections.empty()) close(*connections.begin()->second);
}

void HttpApi::Impl::setDeadline(Connection &c, Time at) {
    c.deadline = at;
    nextDeadline = std::min(nextDeadline, at);
}

// Connections past their time: a request too slow, an idle one, an answer
// not read, a lingering close done; and the comments of quiet streams.
void HttpApi::Impl::sweep(Time now) {
    nextDeadline = Time::max();
    if (listenerPaused && now >= listenerResumes) {
        listenerPaused = false;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = 0;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &e);
    } else if (listenerPaused) {
        nextDeadline = listenerResumes;
    }
    std::vector<Connection *> expired;
    for (auto &[id, c] : connections) {
        if (c->phase == Connection::Phase::stream) {
            if (now - c->lastSent >= streamCommentTime && c->out.empty()) {
                static const auto comment = std::make_shared<const std::string>("3\r\n:\n\n\r\n");
                c->out.push_back(comment);
                c->lastSent = now;
                if (!send(*c)) {
                    expired.push_back(c.get());
                    continue;
                }
            }
            nextDeadline = std::min(nextDeadline, c->lastSent + streamCommentTime);
        } else if (c->phase != Connection::Phase::busy) {
            if (now >= c->deadline)
                expired.push_back(c.get());
            else
                nextDeadline = std::min(nextDeadline, c->deadline);
        }
    }
    for (Connection *c : expired) {
        // A request too slow is told so, as far as its socket takes it.
        if (c->phase == Connection::Phase::head || c->phase == Connection::Phase::body) {
            const auto refusedAnswer =
                refusal(408, "the request took longer than " + std::to_string(requestTime.count()) + " s to arrive");
            c->out.clear();
            c->outAt = 0;
            c->out.push_back(std::make_shared<const std::string>(headOf(refusedAnswer, false) + *refusedAnswer.body));
            send(*c);
        }
        close(*c);
    }
}

void HttpApi::Impl::accept() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // No descriptor now: listen again in a moment rather than
                // spin on a listener that stays readable.
                listenerPaused = true;
                listenerResumes = std::chrono::steady_clock::now() + 100ms;
                nextDeadline = std::min(nextDeadline, listenerResumes);
                epoll_event e{};
                e.data.u64 = 0;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &e);
            }
            return;
        }
        if (connections.size() >= connectionLimit) {
            // Room is made by closing the connection that has waited
            // longest for a request (idle, or slow to send its head), so
            // that slow clients cannot keep others out; without one, the
            // newcomer is told so.
            Connection *oldest = nullptr;
            for (auto &[id, c] : connections)
                if ((c->phase == Connection::Phase::idle || c->phase == Connection::Phase::head) &&
                    (!oldest || c->since < oldest->since))
                    oldest = c.get();
            if (oldest) {
                close(*oldest);
            } else {
                if (!tls) {
                    const Response full = refusal(503, "velkgate serves " + std::to_string(connectionLimit) +
                                                           " connections at once; try again later");
                    const std::string text = headOf(full, false) + *full.body;
                    [[maybe_unused]] const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
                }
                ::close(fd);
                continue;
            }
        }
        // Small answers go out at once rather than waiting for the
        // client's delayed acknowledgement of the previous one.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->id = nextId++;
        c->fd = fd;
        const Time now = std::chrono::steady_clock::now();
        c->since = now;
        if (tls) {
            c->tls = SSL_new(tls);
            SSL_set_fd(c->tls, fd);
            SSL_set_accept_state(c->tls);
            c->phase = Connection::Phase::head;
        }
        setDeadline(*c, now + requestTime);
        Connection &added = *c;
        connections.emplace(c->id, std::move(c));
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = added.id;
        added.interest = e.events;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    }
}

void HttpApi::Impl::close(Connection &c) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.tls) SSL_free(c.tls);
    ::close(c.fd);
    if (c.phase == Connection::Phase::stream) openStreams = --streamCount;
    connections.erase(c.id);
}

// The events the connection waits for in its phase: input while a request
// may come (or a close may be seen), output while something waits to go.
void HttpApi::Impl::watch(Connection &c) {
    std::uint32_t wanted = EPOLLRDHUP;
    const bool reading = c.phase == Connection::Phase::idle || c.phase == Connection::Phase::head ||
                         c.phase == Connection::Phase::body || c.phase == Connection::Phase::stream ||
                         c.phase == Connection::Phase::lingering;
    if (reading && !c.peerClosed) wanted |= EPOLLIN;
    if (!c.out.empty()) wanted |= EPOLLOUT;
    // A TLS handshake may wait for either.
    if (c.tls && !c.handshaken) wanted |= EPOLLIN | EPOLLOUT;
    if (wanted == c.interest) return;
    c.interest = wanted;
    epoll_event e{};
    e.events = wanted;
    e.data.u64 = c.id;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
}

void HttpApi::Impl::onEvent(Connection &c, std::uint32_t happened) {
    if (happened & (EPOLLERR | EPOLLHUP)) {
        close(c);
        return;
    }
    if (c.tls && !c.handshaken) {
        const int r = SSL_do_handshake(c.tls);
        if (r == 1) {
            c.handshaken = true;
        } else {
            const int why = SSL_get_error(c.tls, r);
            ERR_clear_error();
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
                close(c);
                return;
            }
            watch(c);
            return;
        }
    }
    if ((happened & EPOLLOUT) && !c.out.empty() && !send(c)) {
        close(c);
        return;
    }
    if (((happened & (EPOLLIN | EPOLLRDHUP)) || (c.tls && SSL_pending(c.tls) > 0)) && !receive(c)) {
        close(c);
        return;
    }
    if (!progress(c)) {
        close(c);
        return;
    }
    watch(c);
}

// Reads what the socket holds, as much as the phase may keep. False when
// the connection is to close.
bool HttpApi::Impl::receive(Connection &c) {
    using Phase = Connection::Phase;
    const bool discarding = c.phase == Phase::stream || c.phase == Phase::lingering;
    if (c.phase == Phase::busy || c.phase == Phase::writing) return true;
    for (;;) {
        const std::size_t room =
            maxHeadBytes + maxChunkedBytes + 4 - std::min(c.in.size(), maxHeadBytes + maxChunkedBytes);
        if (!discarding && room <= 4) return true;
        char buffer[16384];
        const std::size_t want = discarding ? sizeof buffer : std::min(sizeof buffer, room);
        ssize_t n;
        if (c.tls) {
            std::size_t got = 0;
            const int r = SSL_read_ex(c.tls, buffer, want, &got);
            if (r == 1) {
                n = static_cast<ssize_t>(got);
            } else {
                const int why = SSL_get_error(c.tls, r);
                ERR_clear_error();
                if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return true;
                n = 0;  // closed or failed alike
            }
        } else {
            while ((n = ::recv(c.fd, buffer, want, 0)) < 0 && errno == EINTR) {}
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) {
            // The client sent all it will: what it sent is still answered.
            c.peerClosed = true;
            return c.phase != Phase::stream && c.phase != Phase::lingering && !(c.phase == Phase::idle && c.in.empty());
        }
        if (!discarding) c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.phase == Phase::idle) {
            c.phase = Phase::head;
            c.since = std::chrono::steady_clock::now();
            setDeadline(c, c.since + requestTime);
        }
    }
}

// Takes the requests the connection's bytes hold, one after another while
// each is answered at once. False when the connection is to close.
bool HttpApi::Impl::progress(Connection &c) {
    using Phase = Connection::Phase;
    for (;;) {
        switch (c.phase) {
        case Phase::idle:
            if (c.in.empty()) return !c.peerClosed;
            c.phase = Phase::head;
            c.since = std::chrono::steady_clock::now();
            setDeadline(c, c.since + requestTime);
            break;
        case Phase::head: {
            if (c.tls && !c.handshaken) return true;
            std::size_t length = 0;
            const HeadResult head = parseHead(c.in, &c.request, &length);
            if (head == HeadResult::incomplete) return !c.peerClosed;
            if (head == HeadResult::tooLarge) {
                answer(c, refusal(431, "the request's headers are larger than " + std::to_string(maxHeadBytes) +
                                           " bytes or more than " + std::to_string(maxHeaderLines) + " lines"));
                break;
            }
            if (head == HeadResult::malformed) {
                answer(c, refusal(400, "the request's line or headers are malformed"));
                break;
            }
            c.in.erase(0, length);
            c.request.body.clear();
            if (auto refused = refusedFromHead(c.request)) {
                answer(c, std::move(*refused));
                break;
            }
            if (!c.request.hasBody()) {
                if (!takeRequest(c)) return false;
                break;
            }
            c.phase = Phase::body;
            c.chunks = ChunkedBody();
            c.bodyLength = c.request.chunked() ? 0 : std::stoul(c.request.value("Content-Length"));
            break;
        }
        case Phase::body:
            if (c.request.chunked()) {
                const ChunkedBody::Result r = c.chunks.take(c.in, &c.request.body);
                if (r == ChunkedBody::Result::done) {
                    c.in.erase(0, c.chunks.consumed());
                    if (!takeRequest(c)) return false;
                } else if (r == ChunkedBody::Result::tooLarge || c.in.size() > maxChunkedBytes) {
                    answer(c, refusal(413, "the body is larger than " + std::to_string(maxBodyBytes) + " bytes"));
                } else if (r == ChunkedBody::Result::malformed || c.peerClosed) {
                    answer(c, refusal(400, "the body could not be read: its chunks are malformed or it was cut short"));
                } else {
                    return true;
                }
            } else if (c.in.size() >= c.bodyLength) {
                c.request.body = c.in.substr(0, c.bodyLength);
                c.in.erase(0, c.bodyLength);
                if (!takeRequest(c)) return false;
            } else {
                return !c.peerClosed;
            }
            break;
        default: return true;
        }
    }
}

// A whole request, answered now or by a command thread.
bool HttpApi::Impl::takeRequest(Connection &c) {
    std::optional<Response> r;
    try {
        r = route(c, c.request);
    } catch (const std::exception &) {
        r = errorResponse(500, "velkgate failed to answer this request");
    }
    if (r) answer(c, std::move(*r));
    return true;
}

void HttpApi::Impl::answer(Connection &c, Response response) {
    const bool headOnly = c.request.method == "HEAD";
    c.keepAlive = !response.close && !c.peerClosed && c.request.keepsAlive() && c.served + 1 < keptAliveRequests;
    c.out.push_back(std::make_shared<const std::string>(headOf(response, c.keepAlive)));
    if (response.body && !headOnly && !response.body->empty()) c.out.push_back(response.body);
    c.phase = Connection::Phase::writing;
    setDeadline(c, std::chrono::steady_clock::now() + writeTime);
    send(c);
}

void HttpApi::Impl::openStream(Connection &c) {
    c.phase = Connection::Phase::stream;
    openStreams = ++streamCount;
    // The stream is sent chunked, with a comment first so that a client
    // knows at once that it is open.
    c.out.push_back(std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "X-Content-Type-Options: nosniff\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n:\n\n\r\n"));
    send(c);
}

// Sends what waits, as far as the socket takes it. False when the
// connection is to close.
bool HttpApi::Impl::send(Connection &c) {
    while (!c.out.empty()) {
        const std::string &piece = *c.out.front();
        const std::size_t left = piece.size() - c.outAt;
        std::size_t sent = 0;
        if (c.tls) {
            const int r = SSL_write_ex(c.tls, piece.data() + c.outAt, left, &sent);
            if (r != 1) {
                const int why = SSL_get_error(c.tls, r);
                ERR_clear_error();
                return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
            }
        } else {
            const ssize_t n = ::send(c.fd, piece.data() + c.outAt, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            sent = static_cast<std::size_t>(n);
        }
        c.outAt += sent;
        c.lastSent = std::chrono::steady_clock::now();
        if (c.outAt == piece.size()) {
            c.out.pop_front();
            c.outAt = 0;
        }
    }
    if (c.phase != Connection::Phase::writing) return true;
    const Time now = std::chrono::steady_clock::now();
    if (!c.keepAlive) {
        if (c.peerClosed) return false;
        // The answer is sent before the connection closes; what the
        // client is still sending is read for a moment, so that its kernel
        // does not drop the answer on a reset, and then no more.
        if (c.tls) SSL_shutdown(c.tls);
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Connection::Phase::lingering;
        setDeadline(c, now + lingerTime);
        return true;
    }
    ++c.served;
    c.phase = Connection::Phase::idle;
    c.since = now;
    c.request = Request();
    setDeadline(c, now + idleTime);
    return true;
}

// Events for the streams and the answers of commands, from other threads.
void HttpApi::Impl::deliver() {
    std::vector<std::shared_ptr<const std::string>> newEvents;
    std::vector<std::pair<std::uint64_t, Response>> newAnswers;
    {
        std::lock_guard<std::mutex> hold(lock);
        newEvents.swap(events);
        newAnswers.swap(answered);
        woken = false;
    }
    for (auto &[id, response] : newAnswers) {
        const auto found = connections.find(id);
        if (found == connections.end() || found->second->phase != Connection::Phase::busy) continue;
        Connection &c = *found->second;
        answer(c, std::move(response));
        if (progress(c))
            watch(c);
        else
            close(c);
    }
    if (newEvents.empty() || streamCount == 0) return;
    std::vector<Connection *> failed;
    for (auto &[id, c] : connections) {
        if (c->phase != Connection::Phase::stream) continue;
        for (const auto &event : newEvents) {
            if (c->out.size() >= maxQueuedEvents) c->out.erase(c->out.begin() + (c->outAt > 0 ? 1 : 0));
            c->out.push_back(event);
        }
        if (send(*c))
            watch(*c);
        else
            failed.push_back(c.get());
    }
    for (Connection *c : failed) close(*c);
}

bool HttpApi::Impl::authorized(const Request &req, bool reading) const {
    if (reading ? access.readToken.empty() : access.token.empty()) return true;
    const std::string header = req.value("Authorization");
    // The scheme's name is case-insensitive; the token is not.
    const auto space = header.find(' ');
    if (space == std::string::npos || !sameWord(std::string_view(header).substr(0, space), "Bearer")) return false;
    const std::string_view given = trimmed(std::string_view(header).substr(space + 1));
    return (!access.token.empty() && sameText(given, access.token)) ||
           (reading && !access.readToken.empty() && sameText(given, access.readToken));
}

// Everything that can be refused from the request's head is refused
// before its body is read: a client without the token, or with a body too
// large, costs nothing but its head.
std::optional<Response> HttpApi::Impl::refusedFromHead(const Request &req) const {
    const auto refuse = [&](int status, const std::string &error) {
        Response r = errorResponse(status, error);
        r.close = req.hasBody();
        return r;
    };
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")
        return refusal(505, "velkgate speaks HTTP/1.1 and HTTP/1.0, not '" + req.version + "'");
    // Two lengths, or two hosts, are how one request is made to read as
    // another by a proxy in front.
    if (req.count("Content-Length") > 1 || req.count("Transfer-Encoding") > 1 || req.count("Host") > 1)
        return refusal(400, "a request has one Host, and one Content-Length or Transfer-Encoding at most");
    const std::string host = req.value("Host");
    if (loopbackOnly && !isLoopbackHost(host))
        return refuse(403, "the Host header '" + host +
                               "' is not velkgate's address: on loopback it must name localhost, 127.x.x.x or [::1]");
    const char *allowed = allowedMethods(req.path);
    if (!allowed) return req.hasBody() ? std::optional(refuse(404, "no such endpoint: " + req.path)) : std::nullopt;
    const bool asked = req.method == allowed || (std::string_view(allowed) == "GET" && req.method == "HEAD");
    if (!asked) {
        Response r = refuse(405, req.path + " takes " + allowed + ", not " + req.method);
        r.headers.emplace_back("Allow", allowed);
        return r;
    }
    const bool unauthorized =
        req.method == "POST" ? !authorized(req, false) : readsTelemetry(req.path) && !authorized(req, true);
    if (unauthorized) {
        Response r = refuse(401, req.method == "POST"
                                     ? "this request changes a device: give the token velkgate printed at start "
                                       "(or keeps in its token file) as 'Authorization: Bearer TOKEN'"
                                     : "this request reads telemetry: give the read token or the command token as "
                                       "'Authorization: Bearer TOKEN'");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }
    if (req.method != "POST")
        return req.hasBody() ? std::optional(refuse(400, "a " + req.method + " request takes no body")) : std::nullopt;
    if (!isJsonType(req.value("Content-Type")))
        return refuse(415, "the body must be sent as Content-Type: application/json");
    if (req.chunked()) {
        if (!sameWord(trimmed(req.value("Transfer-Encoding")), "chunked") || req.header("Content-Length"))
            return refuse(400, "a body is sent either chunked or with a Content-Length, not both nor otherwise");
        return std::nullopt;
    }
    const std::string length = req.value("Content-Length");
    if (length.empty()) return refuse(411, "give the body's length (Content-Length) or send it chunked");
    if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(length) > maxBodyBytes)
        return refuse(413, "the body is larger than " + std::to_string(maxBodyBytes) + " bytes");
    return std::nullopt;
}

std::optional<Response> HttpApi::Impl::route(Connection &c, Request &req) {
    const std::string &path = req.path;
    for (const auto &r : commandRoutes) {
        if (path != r.path) continue;
        std::lock_guard<std::mutex> hold(lock);
        if (jobs.size() >= maxWaitingCommands) {
            const ordered_json reply =
                client::failureRecord("too many commands are waiting (" + std::to_string(maxWaitingCommands) +
                                          "); nothing was sent: try again",
                                      client::busyCode);
            if (source.refused) source.refused(r.verb, reply);
            return jsonResponse(429, reply);
        }
        jobs.push_back({c.id, r.verb, std::move(req.body)});
        c.phase = Connection::Phase::busy;
        jobWaiting.notify_one();
        return std::nullopt;
    }
    const std::pair<const char *, std::function<ordered_json()> *> views[] = {{"/api/link", &source.link},
                                                                              {"/api/nodes", &source.nodes},
                                                                              {"/api/sheets", &source.sheets},
                                                                              {"/api/network", &source.network}};
    for (const auto &[viewPath, view] : views)
        if (path == viewPath) return jsonResponse(200, *view ? (*view)() : ordered_json::object());
    if (path == "/api/history") {
        Response r;
        r.body = history();
        return r;
    }
    if (path == "/metrics") {
        Response r;
        r.contentType = "application/openmetrics-text; version=1.0.0; charset=utf-8";
        r.body = std::make_shared<const std::string>(source.metrics ? source.metrics() : std::string("# EOF\n"));
        return r;
    }
    if (path == "/health") {
        const auto [healthy, body] = source.health ? source.health() : std::pair{true, ordered_json{{"ok", true}}};
        return jsonResponse(healthy ? 200 : 503, body);
    }
    if (path == "/api/stream") {
        // The stream is sent chunked, which HTTP/1.0 does not know.
        if (req.version == "HTTP/1.0")
            return errorResponse(505, "the event stream needs HTTP/1.1; the other endpoints answer HTTP/1.0 too");
        if (req.method == "HEAD") {
            Response r;
            r.contentType = "text/event-stream";
            return r;
        }
        if (streamCount >= maxStreams)
            return errorResponse(503, "velkgate serves " + std::to_string(maxStreams) +
                                          " event streams at once; close one or try again later");
        openStream(c);
        return std::nullopt;
    }
    for (const WebAsset &asset : webAssets()) {
        if (path != asset.path) continue;
        Response r;
        r.contentType = std::string(asset.contentType);
        r.body = std::make_shared<const std::string>(asset.body);
        r.headers = {{"Content-Security-Policy", pagePolicy},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "no-cache"}};
        return r;
    }
    if (webAssets().empty() && path == "/")
        return errorResponse(404,
                             "this velkgate was built without its dashboard page (npm was not found); /api/ is "
                             "served");
    return errorResponse(404, "no such endpoint: " + path);
}

void HttpApi::Impl::remember(std::string_view name, const ordered_json &data, const std::string &dataText) {
    const Time now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(historyLock);
    const bool pdo = name == "pdo";
    std::string kept;
    if (pdo) {
        // The frames thinned out are counted in the next one kept, as
        // "skipped" counts the frames a rate limit replaced, so that
        // counts and rates made from the history hold.
        PdoKept &last = lastPdoKept[data.contains("cobId") ? data["cobId"].dump() : std::string()];
        const std::uint64_t frames = 1 + data.value("skipped", std::uint64_t{0});
        if (last.at != Time{} && now - last.at < historyPdoSpacing) {
            last.thinned += frames;
            return;
        }
        last.at = now;
        if (last.thinned > 0) {
            ordered_json counted = data;
            counted["skipped"] = frames - 1 + last.thinned;
            kept = counted.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
            last.thinned = 0;
        }
    }
    auto &past = pdo ? pastPdos : pastEvents;
    past.push_back(
        {now, "{\"event\":\"" + std::string(name) + "\",\"data\":" + (kept.empty() ? dataText : kept) + "}"});
    ++historyGeneration;
    const std::size_t most = pdo ? maxHistoryPdos : maxHistoryEvents;
    while (!past.empty() && (past.size() > most || now - past.front().at > historyTime)) past.pop_front();
}

std::shared_ptr<const std::string> HttpApi::Impl::history() {
    const Time now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(historyLock);
    for (auto *past : {&pastPdos, &pastEvents})
        for (; !past->empty() && now - past->front().at > historyTime; ++historyGeneration) past->pop_front();
    if (historyBody && (historyMadeAt == historyGeneration || now - historyMade < historyReuseTime)) return historyBody;
    std::string body = "{\"events\":[";
    auto p = pastPdos.begin();
    auto e = pastEvents.begin();
    bool first = true;
    while (p != pastPdos.end() || e != pastEvents.end()) {
        const bool takePdo = e == pastEvents.end() || (p != pastPdos.end() && p->at <= e->at);
        const Past &next = takePdo ? *p++ : *e++;
        if (!first) body += ',';
        first = false;
        body += next.text;
    }
    body += "]}";
    historyBody = std::make_shared<const std::string>(std::move(body));
    historyMade = now;
    historyMadeAt = historyGeneration;
    return historyBody;
}

HttpApi::HttpApi(HttpSource source, HttpAccess access) : impl_(std::make_unique<Impl>()) {
    impl_->source = std::move(source);
    impl_->access = std::move(access);
}

HttpApi::~HttpApi() { stop(); }

bool HttpApi::start(const std::string &host, int port, std::string *error) {
    impl_->loopbackOnly = isLoopbackAddress(host);
    return impl_->start(host, port, error);
}

void HttpApi::stop() { impl_->stop(); }

std::size_t HttpApi::openStreams() const { return impl_->openStreams; }

void HttpApi::broadcast(std::string_view name, const ordered_json &data) {
    const std::string dataText = data.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // A node's health comes every poll period and would crowd the events
    // out of the history; a page that opens reads the latest in /api/nodes.
    if (name != "health") impl_->remember(name, data, dataText);
    if (impl_->openStreams == 0) return;
    const std::string event = "event: " + std::string(name) + "\ndata: " + dataText + "\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    auto chunk = std::make_shared<const std::string>(size + event + "\r\n");
    bool wakeNow = false;
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->events.push_back(std::move(chunk));
        wakeNow = !std::exchange(impl_->woken, true);
    }
    if (wakeNow) impl_->wakeLoop();
}

ordered_json linkView(ordered_json status, std::int32_t linkState) {
    status.erase("state");
    status["link"] = client::linkStateName(linkState);
    return status;
}

ordered_json nodesView(const std::map<int, std::pair<std::uint8_t, std::uint8_t>> &nodes,
                       const std::map<int, ordered_json> &health) {
    ordered_json list = ordered_json::array();
    for (const auto &[node, ps] : nodes) {
        ordered_json n = client::nodeRecord(node, ps.first, ps.second);
        if (const auto found = health.find(node); found != health.end()) n["health"] = found->second;
        list.push_back(std::move(n));
    }
    return {{"nodes", list}};
}

ordered_json sheetsView(const std::map<int, canopen::DataSheet> &sheets) {
    ordered_json bySheet = ordered_json::object();
    for (const auto &[node, sheet] : sheets) {
        ordered_json entries = ordered_json::array();
        for (const auto &[index, object] : sheet.objects)
            for (const auto &[sub, entry] : object.entries) {
                ordered_json e = client::sheetEntryRecord(sheet, entry, static_cast<std::uint8_t>(node));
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
    HttpAccess access;
    access.certFile = s.httpCert;
    access.keyFile = s.httpKey;
    if (!s.httpTokenFile.empty()) {
        const auto [token, made] = tokenFromFile(s.httpTokenFile);
        access.token = token;
        // Standard output only, once: never the log on standard error.
        std::printf(made ? "velkgate: HTTP token made in %s\n" : "velkgate: HTTP token from %s\n",
                    s.httpTokenFile.c_str());
    } else if (!loopback || s.httpTokenRequired || !s.httpReadTokenFile.empty()) {
        access.token = makeToken();
        std::printf("velkgate: HTTP token %s\n", access.token.c_str());
    }
    if (!s.httpReadTokenFile.empty()) {
        const auto [token, made] = tokenFromFile(s.httpReadTokenFile);
        access.readToken = token;
        std::printf(made ? "velkgate: HTTP read token made in %s\n" : "velkgate: HTTP read token from %s\n",
                    s.httpReadTokenFile.c_str());
    }
    std::fflush(stdout);
    const bool needsToken = !access.token.empty();
    const bool readsNeedToken = !access.readToken.empty();
    auto http = std::make_unique<HttpApi>(std::move(source), std::move(access));
    std::string error;
    if (!http->start(s.httpHost, s.httpPort, &error)) {
        log(error);
        return nullptr;
    }
    log("serving the dashboard and the HTTP API on " + std::string(s.httpCert.empty() ? "http" : "https") + "://" +
        s.httpHost + ":" + std::to_string(s.httpPort) + "/" +
        (readsNeedToken ? " (every /api/ request needs a token)"
         : needsToken   ? " (POSTs need the token)"
                        : ""));
    return http;
}

}  // namespace velk::gateway
