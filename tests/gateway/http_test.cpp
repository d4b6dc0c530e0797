// SPDX-License-Identifier: MIT
// velkgate's HTTP API against a simulated bridge, with no broker: the
// endpoints, their statuses, the token rule and the event stream.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge_simulator.h"
#include "canopen/eds.h"
#include "http_daemon.h"
#include "support/child_process.h"

namespace {

using nlohmann::json;
using velk::test::ChildProcess;
using namespace std::chrono_literals;

constexpr int httpPort = 18080;

velk::sim::SimulatorOptions rigOptions() { return velk::test::ioRigOptions(); }

// The body's JSON object; an empty one when there is no answer or no object.
json bodyOf(const httplib::Result &r) {
    json j = r ? json::parse(r->body, nullptr, false) : json();
    return j.is_object() ? j : json::object();
}

// A simulator and velkgate serving HTTP on the simulator's own loopback
// address (so tests in parallel do not meet), its link open.
class Http : public ::testing::Test {
protected:
    // `prefix`: a program that runs velkgate (prlimit, to start it with
    // fewer files).
    // `linkOpen`: wait until the link is open (which needs no token to see).
    void start(std::vector<std::string> extra = {}, std::vector<std::string> prefix = {}, bool linkOpen = true) {
        bridge_ = velk::sim::startOnFreeLoopback(rigOptions());
        ASSERT_TRUE(bridge_);
        const std::string host = bridge_->options().address;
        std::vector<std::string> command = velk::test::httpGatewayCommand("http", host, httpPort);
        command.insert(command.end(), extra.begin(), extra.end());
        command.insert(command.begin(), prefix.begin(), prefix.end());
        command_ = command;
        daemon_ = std::make_unique<ChildProcess>(command);
        client_ = std::make_unique<httplib::Client>(host, httpPort);
        client_->set_read_timeout(10s);
        if (linkOpen) {
            ASSERT_TRUE(waitFor("/api/link", [](const json &j) { return j.value("link", "") == "open"; }));
        }
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->interrupt();
            EXPECT_EQ(daemon_->wait(), 0);
        }
    }
    // Polls a GET endpoint until `wanted` holds of its body.
    bool waitFor(const std::string &path, const std::function<bool(const json &)> &wanted) {
        for (int i = 0; i < 200; ++i) {
            const json j = bodyOf(client_->Get(path));
            if (j.is_object() && wanted(j)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    httplib::Result post(const std::string &path, const std::string &body, httplib::Headers headers = {}) {
        return client_->Post(path, headers, body, "application/json");
    }

    // The token velkgate printed, with --http-token-required.
    std::string readToken() {
        std::string line;
        if (!daemon_->readLine(&line)) return {};
        const std::string prefix = "velkgate: HTTP token ";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
    }
    std::string hostHeader() const { return bridge_->options().address + ":" + std::to_string(httpPort); }

    std::vector<std::string> command_;
    std::unique_ptr<velk::sim::BridgeSimulator> bridge_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<httplib::Client> client_;
};

// What a client sending raw bytes got: the status of the answer, the
// answer, and how much of what it meant to send it could send before the
// server closed the connection.
struct RawAnswer {
    int status = 0;
    std::string text;
    std::size_t sent = 0;
    bool closed = false;
};

// Sends `head`, then `unit` again and again up to `fill` bytes (a body, or
// more header lines), as fast as the server takes them, reading its answer
// meanwhile; ends when the server closes the connection.
// A connection to velkgate's port; -1 when refused.
int connectTo(const std::string &address) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(httpPort);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

RawAnswer sendRaw(const std::string &address, const std::string &head, const std::string &unit = "",
                  std::size_t fill = 0) {
    RawAnswer answer;
    const int s = connectTo(address);
    if (s < 0) return answer;
    const std::size_t total = head.size() + fill;
    while (true) {
        pollfd p{s, static_cast<short>(POLLIN | (answer.sent < total ? POLLOUT : 0)), 0};
        // Wide: only a server that neither answers nor reads waits it out.
        if (::poll(&p, 1, 20000) <= 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) {
                answer.closed = true;
                break;
            }
            answer.text.append(buffer, static_cast<std::size_t>(n));
        } else if (p.revents & POLLOUT) {
            const std::string &piece = answer.sent < head.size() ? head : unit;
            const std::size_t at = answer.sent < head.size() ? answer.sent : (answer.sent - head.size()) % unit.size();
            const std::size_t length = std::min(piece.size() - at, total - answer.sent);
            const ssize_t n = ::send(s, piece.data() + at, length, MSG_NOSIGNAL);
            if (n <= 0) continue;  // the server closed: its answer is read next
            answer.sent += static_cast<std::size_t>(n);
        }
    }
    ::close(s);
    if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() > 12) answer.status = std::atoi(&answer.text[9]);
    return answer;
}

auto nodeState(int node, const std::string &state) {
    return [node, state](const json &j) {
        for (const auto &n : j.value("nodes", json::array()))
            if (n.value("node", 0) == node && n.value("state", "") == state) return true;
        return false;
    };
}

TEST_F(Http, EndpointsAnswerWithTheirStatusAndBody) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char *method, *path, *body, *contentType;
        int status;
        json expected;  // fields the reply holds
    };
    const Case cases[] = {
        {"POST",
         "/api/sdo/read",
         R"({"node":1,"name":"Manufacturer device name"})",
         "application/json",
         200,
         {{"ok", true}, {"value", "VelkSim I/O"}}},
        {"POST",
         "/api/sdo/write",
         R"({"node":1,"name":"Setting U16","value":4321})",
         "application/json",
         200,
         {{"ok", true}}},
        {"POST",
         "/api/sdo/read",
         R"({"node":1,"index":"0x2001"})",
         "application/json",
         200,
         {{"ok", true}, {"value", 4321}}},
        {"POST",
         "/api/sdo/write",
         R"({"node":1,"value":"x","name":"Manufacturer device name"})",
         "application/json",
         409,
         {{"ok", false}, {"abortCode", 0x06010002}, {"meaning", "Attempt to write a read only object"}}},
        {"POST",
         "/api/sdo/read",
         R"({"node":1,"index":"0x2001","sub":"first"})",
         "application/json",
         400,
         {{"ok", false}, {"code", -400}}},
        {"POST", "/api/nmt", R"({"node":2,"command":"sleep"})", "application/json", 400, {{"code", -400}}},
        {"POST", "/api/sdo/read", "not json", "application/json", 400, {{"code", -400}}},
        {"POST", "/api/pdo/send", R"({"cobId":513,"data":"01 02"})", "application/json", 200, {{"ok", true}}},
        {"POST", "/api/sdo/read", R"({"node":1,"index":"0x2001"})", "text/plain", 415, {{"ok", false}}},
        {"GET", "/api/sdo/read", "", "", 405, {{"ok", false}}},
        {"POST", "/api/nodes", "{}", "application/json", 405, {{"ok", false}}},
        {"GET", "/api/nowhere", "", "", 404, {{"ok", false}, {"error", "no such endpoint: /api/nowhere"}}},
        {"POST", "/api/sdo/read", nullptr, "application/json", 413, {{"ok", false}}},
    };
    // Without a token, only velkgate's own name is taken as Host, so that
    // a page whose site name was made to resolve to loopback is refused.
    const auto foreign = client_->Get("/api/nodes", {{"Host", "dashboard.example:" + std::to_string(httpPort)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << foreign->body;
    const std::string large(20000, ' ');
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.body ? c.body : "(large)"));
        const auto r = std::string(c.method) == "GET" ? client_->Get(c.path)
                                                      : client_->Post(c.path, c.body ? c.body : large, c.contentType);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        const json j = bodyOf(r);
        for (const auto &[key, value] : c.expected.items()) EXPECT_EQ(j.value(key, json()), value) << r->body;
    }
}

TEST_F(Http, TheViewsShowTheLinkTheSheetsAndANodeStartedByNmt) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A bridge slow to say its firmware is asked again at the next poll.
    ASSERT_TRUE(waitFor("/api/link", [](const json &j) { return j.contains("firmware"); }));
    const json link = bodyOf(client_->Get("/api/link"));
    EXPECT_EQ(link.value("bridge", ""), bridge_->options().address) << link.dump();
    EXPECT_EQ(link.value("firmware", ""), "1.0") << link.dump();
    EXPECT_EQ(link.value("library", ""), VELK_VERSION) << link.dump();

    const json sheets = bodyOf(client_->Get("/api/sheets"));
    const json &entries = sheets["sheets"]["1"];
    ASSERT_TRUE(entries.is_array()) << sheets.dump();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        json{{"index", 0x1008},
                             {"sub", 0},
                             {"name", "Manufacturer device name"},
                             {"type", "string"},
                             {"access", "const"},
                             {"value", "VelkSim I/O"}}),
              entries.end())
        << entries.dump();

    // A sub-index is named with its object, which its own name needs.
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [](const json &e) {
                               return e.value("index", 0) == 0x1018 && e.value("sub", 0) == 1 &&
                                      e.value("name", "") == "Identity object.Vendor-ID" &&
                                      e.value("object", "") == "Identity object";
                           }),
              entries.end())
        << entries.dump();

    ASSERT_TRUE(waitFor("/api/nodes", nodeState(2, "pre-operational")));
    const auto started = post("/api/nmt", R"({"node":2,"command":"start"})");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_TRUE(waitFor("/api/nodes", nodeState(2, "operational")));
}

// The page and everything it loads come from velkgate, under a policy that
// lets it load nothing from anywhere else.
TEST_F(Http, ThePageAndAllItLoadsAreServedByVelkgateAlone) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto page = client_->Get("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = page->get_header_value("Content-Security-Policy");
    for (const char *rule : {"default-src 'none'", "script-src 'self'", "connect-src 'self'"})
        EXPECT_NE(policy.find(rule), std::string::npos) << policy;

    std::vector<std::string> loaded;
    for (const char *attribute : {"src=\"", "href=\""}) {
        for (auto at = page->body.find(attribute); at != std::string::npos; at = page->body.find(attribute, at + 1)) {
            const auto from = at + std::strlen(attribute);
            loaded.push_back(page->body.substr(from, page->body.find('"', from) - from));
        }
    }
    ASSERT_GE(loaded.size(), 4u) << page->body;
    for (const auto &path : loaded) {
        if (path.rfind("data:", 0) == 0) continue;
        EXPECT_EQ(path.find(':'), std::string::npos) << "the page loads from elsewhere: " << path;
        const auto r = client_->Get("/" + path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_FALSE(r->body.empty()) << path;
    }
    EXPECT_EQ(client_->Get("/vendor/uPlot.iife.min.js")->get_header_value("Content-Type"),
              "text/javascript; charset=utf-8");
}

// Requests that try to make velkgate read or keep more than it should: each
// is answered from its head, and the connection closed with most of what
// the client meant to send unsent.
TEST_F(Http, OversizedRequestsAreRefusedBeforeTheyAreRead) {
    ASSERT_NO_FATAL_FAILURE(start({"--http-token-required"}));
    const std::string token = readToken();
    ASSERT_EQ(token.size(), 64u);
    const std::string host = "Host: " + hostHeader() + "\r\n";
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const std::string jsonType = "Content-Type: application/json\r\n";
    const std::string post = "POST /api/sdo/read HTTP/1.1\r\n" + host + jsonType;
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    constexpr std::size_t hundredMegabytes = 100u << 20;
    struct Case {
        const char *what;
        std::string head, unit;
        int status;
        const char *words;
    };
    const Case cases[] = {
        {"a chunked body past the limit", post + auth + "Transfer-Encoding: chunked\r\n\r\n", chunk, 413,
         "larger than 16384 bytes"},
        {"a body said to be too large", post + auth + "Content-Length: 104857600\r\n\r\n", std::string(4096, 'x'), 413,
         "larger than 16384 bytes"},
        {"a large body without the token", post + "Content-Length: 104857600\r\n\r\n", std::string(4096, 'x'), 401,
         "token"},
        {"a chunked body without the token", post + "Transfer-Encoding: chunked\r\n\r\n", chunk, 401, "token"},
        {"a GET with a body", "GET /api/nodes HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n",
         std::string(4096, 'x'), 400, "takes no body"},
        {"a chunked GET", "GET /api/nodes HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", chunk, 400,
         "takes no body"},
        {"a body for no endpoint", "POST /api/nowhere HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         chunk, 404, "no such endpoint"},
        {"header lines without end", "GET /api/nodes HTTP/1.1\r\n" + host, "X-Padding: 0123456789\r\n", 431,
         "more than 100 lines"},
        // The first of two requests sent together is answered; the
        // second's head is bounded as the first's was.
        {"a second request's header lines without end",
         "GET /api/link HTTP/1.1\r\n" + host + "\r\nGET /api/nodes HTTP/1.1\r\n" + host, "X-Padding: 0123456789\r\n",
         200, "more than 100 lines"},
        {"one header without end", "GET /api/nodes HTTP/1.1\r\n" + host + "X-Padding: ", std::string(4096, 'a'), 431,
         "larger than 32768 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RawAnswer a = sendRaw(bridge_->options().address, c.head, c.unit, hundredMegabytes);
        EXPECT_EQ(a.status, c.status) << a.text.substr(0, 300);
        EXPECT_NE(a.text.find(c.words), std::string::npos) << a.text.substr(0, 300);
        EXPECT_TRUE(a.closed);
        // The kernel's buffers hold a few megabytes; velkgate read none.
        EXPECT_LT(a.sent, hundredMegabytes / 4);
    }
    // Within the limits, both framings are taken.
    const std::string read = R"({"node":1,"index":"0x1008"})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", read.size());
    const RawAnswer chunked =
        sendRaw(bridge_->options().address, post + auth + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                size + "\r\n" + read + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200) << chunked.text;
    EXPECT_NE(chunked.text.find("VelkSim I/O"), std::string::npos) << chunked.text;
}

// Methods, media types, schemes and versions as their RFCs have them, in
// raw requests with nothing a client library would add.
TEST_F(Http, MethodsMediaTypesAndVersionsAreTakenAsTheRfcsSay) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string host = "Host: " + hostHeader() + "\r\nConnection: close\r\n";
    const std::string read = R"({"node":1,"index":"0x1008"})";
    const std::string length = "Content-Length: " + std::to_string(read.size()) + "\r\n\r\n" + read;
    struct Case {
        std::string request;
        int status;
        const char *words;  // in the answer, head or body
    };
    const Case cases[] = {
        {"PUT /api/sdo/read HTTP/1.1\r\n" + host + length, 405, "Allow: POST"},
        {"DELETE /api/nodes HTTP/1.1\r\n" + host + "\r\n", 405, "Allow: GET"},
        {"OPTIONS /api/nmt HTTP/1.1\r\n" + host + "\r\n", 405, "Allow: POST"},
        {"PATCH /api/stream HTTP/1.1\r\n" + host + "\r\n", 405, "Allow: GET"},
        {"POST /api/link HTTP/1.1\r\n" + host + length, 405, "takes GET, not POST"},
        {"GET /api/sdo/write HTTP/1.1\r\n" + host + "\r\n", 405, "takes POST, not GET"},
        {"POST /api/sdo/read HTTP/1.1\r\n" + host + "Content-Type: Application/JSON; charset=UTF-8\r\n" + length, 200,
         "VelkSim I/O"},
        {"POST /api/sdo/read HTTP/1.1\r\n" + host + "Content-Type: text/json\r\n" + length, 415,
         "Content-Type: application/json"},
        {"POST /api/sdo/read HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n\r\n" + read, 411,
         "Content-Length"},
        {"POST /api/sdo/read HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         400, "chunked"},
        {"GET /api/stream HTTP/1.0\r\n" + host + "\r\n", 505, "needs HTTP/1.1"},
        {"GET /api/nodes HTTP/1.0\r\n" + host + "\r\n", 200, "\"nodes\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        const RawAnswer a = sendRaw(bridge_->options().address, c.request);
        EXPECT_EQ(a.status, c.status) << a.text;
        EXPECT_NE(a.text.find(c.words), std::string::npos) << a.text;
    }
}

// On loopback, a request must name loopback as its Host, whatever port it
// says (a tunnel's, a proxy's, none): a site whose name was made to
// resolve to loopback names itself and is refused.
TEST_F(Http, OnLoopbackTheHostMustNameLoopback) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char *host;  // null: no Host header
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", 200},
        {"127.0.0.1:80", 200},
        {"127.45.6.7:18080", 200},
        {"localhost:9000", 200},
        {"LocalHost", 200},
        {"[::1]:8080", 200},
        {"[::1]", 200},
        {"dashboard.example:18080", 403},
        {"dashboard.example", 403},
        {"127.0.0.1.dashboard.example", 403},
        {"localhost.dashboard.example:9000", 403},
        {"127.0.0.1:80@dashboard.example", 403},
        {"128.0.0.1", 403},
        {"[::2]:80", 403},
        {"", 403},
        {nullptr, 403},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        const std::string host = c.host ? "Host: " + std::string(c.host) + "\r\n" : "";
        const RawAnswer a =
            sendRaw(bridge_->options().address, "GET /api/nodes HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        EXPECT_EQ(a.status, c.status) << a.text;
    }
}

// Clients that keep connections busy without finishing a request, and a
// crowd of event streams: none of them may keep another client out.
class Crowd {
public:
    explicit Crowd(std::string address) : address_(std::move(address)) {}
    ~Crowd() {
        stopSlow();
        for (const int s : streams_) ::close(s);
        for (const int s : slow_) ::close(s);
    }
    // `count` streams, each opened with its head read.
    bool openStreams(std::size_t count, const std::string &host) {
        for (std::size_t i = 0; i < count; ++i) {
            const int s = connectTo(address_);
            if (s < 0) return false;
            const std::string request = "GET /api/stream HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
            if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return false;
            streams_.push_back(s);
            received_.emplace_back();
        }
        for (std::size_t i = 0; i < streams_.size(); ++i)
            if (!readUntil(i, "text/event-stream")) return false;
        return true;
    }
    // `count` clients that send a header line every half second and never
    // end their request's head.
    void startSlow(std::size_t count, const std::string &host) {
        for (std::size_t i = 0; i < count; ++i) {
            const int s = connectTo(address_);
            if (s < 0) continue;
            const std::string start = "GET /api/nodes HTTP/1.1\r\nHost: " + host + "\r\n";
            ::send(s, start.data(), start.size(), MSG_NOSIGNAL);
            slow_.push_back(s);
        }
        slowThread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(slowLock_);
            while (!slowDone_) {
                for (const int s : slow_) ::send(s, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
                slowWake_.wait_for(hold, 500ms, [&] { return slowDone_; });
            }
        });
    }
    void stopSlow() {
        {
            std::lock_guard<std::mutex> hold(slowLock_);
            slowDone_ = true;
        }
        slowWake_.notify_all();
        if (slowThread_.joinable()) slowThread_.join();
    }
    // Reads stream `i` until its text holds `words`; false when it closed
    // or stayed silent for long.
    bool readUntil(std::size_t i, const std::string &words) {
        for (;;) {
            if (received_[i].find(words) != std::string::npos) return true;
            pollfd p{streams_[i], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;
            char buffer[65536];
            const ssize_t n = ::recv(streams_[i], buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received_[i].append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::size_t streams() const { return streams_.size(); }

private:
    std::string address_;
    std::vector<int> streams_, slow_;
    std::vector<std::string> received_;
    std::thread slowThread_;
    std::mutex slowLock_;
    std::condition_variable slowWake_;
    bool slowDone_ = false;
};

TEST_F(Http, StreamsAndSlowClientsLeaveTheApiAnswering) {
    ASSERT_NO_FATAL_FAILURE(start());
    Crowd crowd(bridge_->options().address);
    ASSERT_TRUE(crowd.openStreams(200, hostHeader()));
    crowd.startSlow(50, hostHeader());
    // The page, a view and a command are answered meanwhile, and every
    // stream hears what the command did.
    EXPECT_EQ(client_->Get("/")->status, 200);
    const auto link = client_->Get("/api/link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 200);
    const auto started = post("/api/nmt", R"({"node":2,"command":"start"})");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    std::size_t heard = 0;
    for (std::size_t i = 0; i < crowd.streams(); ++i) heard += crowd.readUntil(i, "\"operational\"") ? 1 : 0;
    EXPECT_EQ(heard, crowd.streams());
}

// With few files, connections are bounded below the limit: the bridge's
// link keeps its descriptor, and slow clients make room for a request.
TEST_F(Http, AtTheOpenFilesLimitSlowClientsMakeRoom) {
    ASSERT_NO_FATAL_FAILURE(start({}, {"prlimit", "--nofile=128:128", "--"}));
    Crowd crowd(bridge_->options().address);
    crowd.startSlow(200, hostHeader());
    for (int i = 0; i < 5; ++i) {
        const auto link = client_->Get("/api/link");
        ASSERT_TRUE(link) << "request " << i;
        EXPECT_EQ(link->status, 200);
        EXPECT_EQ(bodyOf(link).value("link", ""), "open") << link->body;
    }
    // A bridge that goes and comes back is reached again meanwhile.
    const velk::sim::SimulatorOptions options = bridge_->options();
    bridge_.reset();
    ASSERT_TRUE(waitFor("/api/link", [](const json &j) { return j.value("link", "") == "lost"; }));
    bridge_ = std::make_unique<velk::sim::BridgeSimulator>(options);
    std::string error;
    ASSERT_TRUE(bridge_->start(&error)) << error;
    EXPECT_TRUE(waitFor("/api/link", [](const json &j) { return j.value("link", "") == "open"; }));
}

// A token kept in a file outlives a restart; a read token opens the
// telemetry and nothing else.
TEST_F(Http, TokenFilesAndTheReadToken) {
    const std::string dir = ::testing::TempDir() + "velkgate-tokens-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string commandFile = dir + "/command", readFile = dir + "/read";
    ASSERT_NO_FATAL_FAILURE(start({"--http-token-file", commandFile, "--http-read-token-file", readFile}, {}, false));
    std::string line;
    ASSERT_TRUE(daemon_->readLine(&line));
    EXPECT_EQ(line, "velkgate: HTTP token made in " + commandFile);
    ASSERT_TRUE(daemon_->readLine(&line));
    EXPECT_EQ(line, "velkgate: HTTP read token made in " + readFile);
    const auto tokenIn = [](const std::string &path) {
        std::ifstream in(path);
        std::string token;
        std::getline(in, token);
        return token;
    };
    const std::string token = tokenIn(commandFile), readToken = tokenIn(readFile);
    ASSERT_EQ(token.size(), 64u);
    ASSERT_EQ(readToken.size(), 64u);
    EXPECT_NE(token, readToken);
    {
        httplib::Client reader(bridge_->options().address, httpPort);
        reader.set_bearer_token_auth(readToken);
        bool open = false;
        for (int i = 0; i < 200 && !open; ++i, std::this_thread::sleep_for(50ms))
            open = bodyOf(reader.Get("/api/link")).value("link", "") == "open";
        ASSERT_TRUE(open);
    }
    EXPECT_EQ(std::filesystem::status(commandFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const httplib::Headers none, reading{{"Authorization", "Bearer " + readToken}},
        commanding{{"Authorization", "Bearer " + token}};
    const std::string read = R"({"node":1,"index":"0x1008"})";
    struct Case {
        const char *method, *path;
        const httplib::Headers *headers;
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/nodes", &none, 401},
        {"GET", "/api/nodes", &reading, 200},
        {"GET", "/api/nodes", &commanding, 200},
        {"GET", "/api/history", &none, 401},
        {"GET", "/metrics", &none, 401},
        {"GET", "/metrics", &reading, 200},
        {"GET", "/health", &none, 200},
        {"GET", "/", &none, 200},
        {"POST", "/api/sdo/read", &none, 401},
        {"POST", "/api/sdo/read", &reading, 401},
        {"POST", "/api/sdo/read", &commanding, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto r = std::string(c.method) == "GET" ? client_->Get(c.path, *c.headers)
                                                      : client_->Post(c.path, *c.headers, read, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
    }

    // Restarted, velkgate takes the tokens it kept.
    daemon_->interrupt();
    EXPECT_EQ(daemon_->wait(), 0);
    daemon_ = std::make_unique<ChildProcess>(command_);
    ASSERT_TRUE(daemon_->readLine(&line));
    EXPECT_EQ(line, "velkgate: HTTP token from " + commandFile);
    for (int i = 0; i < 200; ++i) {
        const auto r = client_->Post("/api/sdo/read", commanding, read, "application/json");
        if (r && r->status == 200) break;
        std::this_thread::sleep_for(50ms);
        if (i == 199) ADD_FAILURE() << "the kept token is not taken after a restart";
    }
    daemon_->interrupt();
    EXPECT_EQ(daemon_->wait(), 0);
    daemon_.reset();

    // Files that cannot be used stop velkgate at start, in words.
    std::ofstream(dir + "/short") << "0123\n";
    std::filesystem::permissions(dir + "/short",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(dir + "/open") << std::string(64, 'a') << "\n";
    std::filesystem::permissions(dir + "/open", std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write |
                                                    std::filesystem::perms::others_read);
    const std::pair<std::string, const char *> refused[] = {
        {dir + "/short", "must hold one token of 32 to 256"},
        {dir + "/open", "may be read by others than its owner"},
        {dir, "is not a regular file"},
        {dir + "/missing/file", "cannot make the token file"},
    };
    for (const auto &[file, words] : refused) {
        SCOPED_TRACE(file);
        std::vector<std::string> bad(command_.begin(),
                                     std::find(command_.begin(), command_.end(), "--http-token-file"));
        bad.insert(bad.end(), {"--http-token-file", file});
        const auto run = velk::test::runToEnd(bad, true);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(words), std::string::npos) << run.output;
    }
    std::filesystem::remove_all(dir);
}

// HTTPS with a certificate of the test's own, checked by the client; a
// plain request to it gets no answer, and a key that does not fit stops
// velkgate at start.
TEST_F(Http, HttpsServesTheApiWithTheGivenCertificate) {
    const std::string dir = ::testing::TempDir() + "velkgate-tls-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    bridge_ = velk::sim::startOnFreeLoopback(rigOptions());
    ASSERT_TRUE(bridge_);
    const std::string host = bridge_->options().address;
    const auto made =
        velk::test::runToEnd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                              "/CN=velkgate-test", "-addext", "subjectAltName=IP:" + host},
                             true);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    velk::test::runToEnd(
        {"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", dir + "/other.pem"});
    const std::vector<std::string> command{VELKGATE_PATH,
                                           "--rig",
                                           "tls",
                                           "--bridge",
                                           host,
                                           "--http",
                                           host + ":" + std::to_string(httpPort),
                                           "--http-cert",
                                           dir + "/cert.pem",
                                           "--http-key"};
    {
        std::vector<std::string> wrongKey = command;
        wrongKey.push_back(dir + "/other.pem");
        const auto run = velk::test::runToEnd(wrongKey, true);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find("cannot use the key " + dir + "/other.pem"), std::string::npos) << run.output;
    }
    std::vector<std::string> good = command;
    good.push_back(dir + "/key.pem");
    daemon_ = std::make_unique<ChildProcess>(good);
    httplib::SSLClient tls(host, httpPort);
    tls.set_ca_cert_path((dir + "/cert.pem").c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_read_timeout(10s);
    bool open = false;
    for (int i = 0; i < 200 && !open; ++i, std::this_thread::sleep_for(50ms))
        open = bodyOf(tls.Get("/api/link")).value("link", "") == "open";
    ASSERT_TRUE(open);
    const auto page = tls.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const auto read = tls.Post("/api/sdo/read", R"({"node":1,"index":"0x1008"})", "application/json");
    ASSERT_TRUE(read);
    EXPECT_TRUE(bodyOf(read).value("ok", false)) << read->body;

    const RawAnswer plain = sendRaw(host, "GET /api/link HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(plain.status, 0) << plain.text;
    EXPECT_TRUE(plain.closed);
    std::filesystem::remove_all(dir);
}

// A page that opens is given the last minutes: events in the order they
// happened, a COB-ID's PDOs thinned to two a second, counting the others.
TEST_F(Http, TheHistoryHoldsTheLastEventsWithPdosThinned) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto started = post("/api/nmt", R"({"node":1,"command":"start"})");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    std::vector<std::int64_t> times;
    std::uint64_t counted = 0;  // frames the PDOs after the first stand for
    bool nodeSeen = false;
    for (int i = 0; i < 400 && times.size() < 4; ++i) {
        std::this_thread::sleep_for(50ms);
        const json history = bodyOf(client_->Get("/api/history"));
        ASSERT_TRUE(history.contains("events")) << history.dump();
        times.clear();
        counted = 0;
        for (const auto &e : history["events"]) {
            if (e.value("event", "") == "node" && e["data"].value("state", "") == "operational") nodeSeen = true;
            if (e.value("event", "") != "pdo" || e["data"].value("cobId", 0) != 0x181) continue;
            if (!times.empty()) counted += 1 + e["data"].value("skipped", std::uint64_t{0});
            times.push_back(e["data"].value("timeUs", std::int64_t{0}));
        }
    }
    EXPECT_TRUE(nodeSeen);
    ASSERT_GE(times.size(), 4u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 300000) << i;
    // TPDO 1 comes every 100 ms: each PDO kept half a second apart stands
    // for the frames thinned out before it, about five.
    EXPECT_GE(counted, 2 * (times.size() - 1));
}

// One address, one velkgate: a second is refused at start, in words.
TEST_F(Http, ASecondVelkgateOnTheSameAddressIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    ChildProcess second(command_, true);
    // Its first words on HTTP: that it cannot listen, or (wrongly) that it
    // serves, when it is stopped here.
    std::string line;
    const auto serving = [&] { return line.find("serving the dashboard") != std::string::npos; };
    while (second.readLine(&line) && line.find("cannot listen") == std::string::npos && !serving()) {}
    EXPECT_NE(line.find("cannot listen on " + hostHeader() + ": the address is in use"), std::string::npos) << line;
    if (serving()) second.kill();
    EXPECT_EQ(second.wait(), 2) << line;
    // The first still answers all requests.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(client_->Get("/api/link")->status, 200);
}

// Server-Sent Events: "event: NAME" and "data: JSON" lines, a blank line
// after each; lines starting with ':' are comments.
std::map<std::string, std::vector<json>> eventsIn(const std::string &text) {
    std::map<std::string, std::vector<json>> events;
    std::istringstream lines(text);
    std::string line, name;
    while (std::getline(lines, line)) {
        if (line.rfind("event: ", 0) == 0) name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) events[name].push_back(json::parse(line.substr(6), nullptr, false));
    }
    return events;
}

TEST_F(Http, TheStreamCarriesADecodedPdoAndAnEmergencyWithItsMeaning) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::mutex lock;
    std::string received;
    std::atomic<bool> done{false};
    httplib::Client streamClient(bridge_->options().address, httpPort);
    streamClient.set_read_timeout(5s);
    std::thread reader([&] {
        streamClient.Get("/api/stream", [&](const char *data, std::size_t length) {
            std::lock_guard<std::mutex> hold(lock);
            received.append(data, length);
            return !done.load();
        });
    });
    const auto seen = [&](const std::function<bool(const std::map<std::string, std::vector<json>> &)> &wanted) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (wanted(eventsIn(received))) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    // Node 1 started sends its mapped TPDO1 on its event timer.
    const auto started = post("/api/nmt", R"({"node":1,"command":"start"})");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_TRUE(seen([](const auto &events) {
        if (!events.count("pdo")) return false;
        for (const auto &p : events.at("pdo"))
            if (p.value("cobId", 0) == 0x181 && p.value("pdo", "") == "TPDO 1" && p["values"].size() == 3) return true;
        return false;
    })) << received;
    EXPECT_TRUE(seen([](const auto &events) {
        return events.count("node") && events.at("node").back().value("state", "") == "operational";
    })) << received;

    ASSERT_TRUE(bridge_->raiseEmergency(1, 0x4210, 0x09, {1, 2, 3, 4, 5}));
    EXPECT_TRUE(seen([](const auto &events) {
        if (!events.count("emcy")) return false;
        const json &e = events.at("emcy").back();
        return e.value("errorCode", 0) == 0x4210 && e.value("meaning", "").find("emperature") != std::string::npos;
    })) << received;
    done = true;
    reader.join();
}

// On loopback the token is asked for only when told: the rule of any other
// address, seen without leaving loopback.
TEST_F(Http, WithATokenRequiredAPostWithoutItIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start({"--http-token-required"}));
    const std::string token = readToken();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    const std::string read = R"({"node":1,"index":"0x1008"})";
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
        {{{"Authorization", token}}, 401},
        {{{"Cookie", "token=" + token}}, 401},
        {{{"Authorization", "Bearer " + token}}, 200},
        // The scheme's name is case-insensitive.
        {{{"Authorization", "bearer " + token}}, 200},
        {{{"Authorization", "BEARER  " + token}}, 200},
        {{{"Authorization", "Bearer " + token + "0"}}, 401},
        {{{"Authorization", "Basic " + token}}, 401},
    };
    for (const auto &c : cases) {
        const auto r = post("/api/sdo/read", read, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
    }
    // Reading the views needs no token, but the Host check holds still.
    EXPECT_EQ(client_->Get("/api/nodes")->status, 200);
    EXPECT_EQ(client_->Get("/api/nodes", {{"Host", "dashboard.example:" + std::to_string(httpPort)}})->status, 403);
}

}  // namespace
