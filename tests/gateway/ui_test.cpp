// SPDX-License-Identifier: MIT
// velkcan ui with the simulator: velkgate found, given the simulated nodes'
// data sheet and served, then stopped with velkcan; and what velkcan says
// when velkgate cannot serve.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace {

using nlohmann::json;
using velk::test::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An address of these tests alone; velkgate's other tests take the
// simulator's 127.10.x.y.
const std::string host = "127.0.0.44";

// TMPDIR of velkcan's own, to see its data sheet file come and go.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = fs::temp_directory_path() / "ui-test-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }
    std::vector<fs::path> files() const {
        std::vector<fs::path> found;
        for (const auto &e : fs::recursive_directory_iterator(path_))
            if (e.is_regular_file()) found.push_back(e.path());
        return found;
    }

private:
    fs::path path_;
};

// velkcan ui started with `words` after the tool, its TMPDIR `tmp`.
std::vector<std::string> velkcanUi(const fs::path &tmp, std::vector<std::string> words) {
    std::vector<std::string> command{"env", "TMPDIR=" + tmp.string(), VELKCAN_PATH};
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

// The line velkcan prints once velkgate serves; empty if it ended first.
std::string urlLine(ChildProcess &velkcan) {
    for (std::string line; velkcan.readLine(&line);)
        // velkcan's own line, not velkgate's log of where it serves.
        if (line.rfind("open http://", 0) == 0) return line;
    return "";
}

json getJson(httplib::Client &client, const std::string &path) {
    const auto reply = client.Get(path);
    return reply && reply->status == 200 ? json::parse(reply->body, nullptr, false) : json();
}

bool nodesListed(httplib::Client &client, const std::vector<int> &wanted) {
    for (int i = 0; i < 200; ++i) {
        std::set<int> listed;
        for (const auto &n : getJson(client, "/api/nodes").value("nodes", json::array()))
            listed.insert(n.value("node", 0));
        if (std::all_of(wanted.begin(), wanted.end(), [&](int n) { return listed.count(n) != 0; })) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::vector<long> childrenOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<long> children;
    for (long child; in >> child;) children.push_back(child);
    return children;
}

// The global --sim before the command and after it, as users write both.
class UiWithTheSimulator : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UiWithTheSimulator, ServesTheSimulatedNodesAndStopsVelkgateWithItself) {
    TemporaryDirectory tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string http = host + ":18090";
    std::vector<std::string> words = GetParam();
    words.insert(words.end(), {"--http", http});
    ChildProcess velkcan(velkcanUi(tmp.path(), words));
    ASSERT_TRUE(velkcan.started());
    const std::string line = urlLine(velkcan);
    EXPECT_NE(line.find("http://" + http + "/ "), std::string::npos) << line;

    httplib::Client client(host, 18090);
    client.set_read_timeout(10s);
    EXPECT_TRUE(nodesListed(client, {1, 2, 3}));
    const json sheets = getJson(client, "/api/sheets").value("sheets", json::object());
    for (const char *node : {"1", "2", "3"}) {
        ASSERT_TRUE(sheets.contains(node)) << sheets.dump();
        EXPECT_FALSE(sheets[node].empty()) << node;
    }
    // The compiled-in data sheet as a file while velkgate reads it, no longer.
    EXPECT_EQ(tmp.files().size(), 1u);

    velkcan.interrupt();
    EXPECT_EQ(velkcan.wait(), 0);
    EXPECT_FALSE(client.Get("/api/nodes")) << "velkgate still serves";
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(EitherPlaceOfSim, UiWithTheSimulator,
                         ::testing::Values(std::vector<std::string>{"--sim", "ui"},
                                           std::vector<std::string>{"ui", "--sim"}),
                         [](const auto &instance) { return instance.param[0] == "--sim" ? "SimFirst" : "SimAfterUi"; });

TEST(Ui, FailsWhenVelkgateEndsOnItsOwn) {
    TemporaryDirectory tmp;
    ChildProcess velkcan(velkcanUi(tmp.path(), {"--sim", "ui", "--http", host + ":18091"}), true);
    ASSERT_FALSE(urlLine(velkcan).empty());
    const auto children = childrenOf(velkcan.pid());
    if (children.size() != 1) GTEST_SKIP() << "this kernel does not list a process's children";
    ::kill(static_cast<pid_t>(children[0]), SIGKILL);
    EXPECT_NE(velkcan.readAll().find("velkgate was killed by signal 9 (Killed) on its own"), std::string::npos);
    EXPECT_EQ(velkcan.wait(), 1);
}

TEST(Ui, SaysWhyVelkgateCannotServe) {
    struct Case {
        std::string environment;  // NAME=VALUE, or empty
        std::vector<std::string> words;
        std::string said;
    };
    const std::string http = host + ":18092";
    const Case cases[] = {
        {"VELKGATE=/nonexistent/velkgate",
         {"--sim", "ui", "--http", http},
         "velkcan: VELKGATE names /nonexistent/velkgate, which is not a program velkcan can run"},
        {"", {"--sim", "ui", "--http", host}, "must be ADDRESS:PORT"},
        // velkgate's own refusal, then velkcan's word on it.
        {"",
         {"--sim", "ui", "--http", http, "--commands", "everything"},
         "velkcan: velkgate exited with status 2 before serving " + http},
    };
    for (const auto &c : cases) {
        TemporaryDirectory tmp;
        std::vector<std::string> command = velkcanUi(tmp.path(), c.words);
        if (!c.environment.empty()) command.insert(command.begin() + 1, c.environment);
        const auto run = velk::test::runToEnd(command, true);
        EXPECT_EQ(run.exitCode, 1) << c.said;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.said;
    }
}

}  // namespace
