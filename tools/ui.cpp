// SPDX-License-Identifier: MIT
// velkgate is the dashboard; the tool only saves its user the setting up: it
// finds the program, hands it the one bridge (the simulated one with --sim)
// and its data sheets, says where to point the browser, and takes velkgate
// down with itself.
#include "ui.h"

#include "commands.h"
#include "output.h"

#ifdef _WIN32

namespace velk::tool {

void ui(const UiOptions &) {
    throw Failure{
        "velkcan ui starts velkgate, which runs on Linux only: run velkgate --http on a Linux host and "
        "open its address from here"};
}

}  // namespace velk::tool

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "node_sheets.h"

extern char **environ;

namespace velk::tool {

namespace {

using namespace std::chrono_literals;

// Long enough for velkgate to read its data sheets on a loaded machine.
constexpr auto servingWait = 10s;
const std::string tokenLine = "velkgate: HTTP token ";

bool runnable(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string directoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The installed layout first, then the build tree the tool was built in, so
// that a build's velkcan does not run an older velkgate from PATH.
std::string findVelkgate() {
    if (const char *given = std::getenv("VELKGATE"); given && *given) {
        if (!runnable(given))
            throw Failure{std::string("VELKGATE names ") + given + ", which is not a program velkcan can run"};
        return given;
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof self) {
        const std::string beside = directoryOf(std::string(self, static_cast<std::size_t>(length))) + "/velkgate";
        if (runnable(beside)) return beside;
    }
#ifdef VELKGATE_BUILD_PATH
    if (runnable(VELKGATE_BUILD_PATH)) return VELKGATE_BUILD_PATH;
#endif
    const char *path = std::getenv("PATH");
    for (std::string rest = path ? path : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::string directory = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (directory.empty() ? "." : directory) + "/velkgate";
        if (runnable(candidate)) return candidate;
    }
    throw Failure{
        "velkcan ui needs velkgate, which is built where libmosquitto is installed (Debian's "
        "libmosquitto-dev and libcpp-httplib-dev); there is none beside velkcan, in its build tree or "
        "on PATH: build it, or name it in VELKGATE"};
}

struct Endpoint {
    std::string host;
    int port = 0;
    sockaddr_in probe{};  // where the tool sees whether velkgate is serving
};

Endpoint endpointOf(const std::string &text) {
    const auto colon = text.rfind(':');
    Endpoint e;
    in_addr address{};
    char *end = nullptr;
    const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1 ||
        end == text.c_str() + colon + 1 || *end != '\0' || port < 1 || port > 65535)
        throw Failure{"--http '" + text + "' must be ADDRESS:PORT, a dotted IPv4 address and a port 1..65535"};
    e.host = text.substr(0, colon);
    e.port = static_cast<int>(port);
    // A server on all addresses answers on loopback too.
    if (address.s_addr == htonl(INADDR_ANY)) address.s_addr = htonl(INADDR_LOOPBACK);
    e.probe.sin_family = AF_INET;
    e.probe.sin_port = htons(static_cast<std::uint16_t>(port));
    e.probe.sin_addr = address;
    return e;
}

bool accepts(const sockaddr_in &to) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool connected = connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    close(s);
    return connected;
}

std::string systemError(const std::string &what) { return what + ": " + std::strerror(errno); }

// The compiled-in data sheet as the file velkgate reads, in a directory of
// the user's own, gone when the tool is.
class SheetFile {
public:
    SheetFile() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkcan-ui-XXXXXX";
        if (!mkdtemp(pattern.data())) throw Failure{systemError("cannot make a directory for the data sheet")};
        directory_ = pattern;
        path_ = directory_ + "/velk_io.eds";
        std::ofstream out(path_, std::ios::binary);
        out << sim::defaultNodeSheetText();
        if (!out.flush()) {
            removeAll();
            throw Failure{"cannot write the data sheet " + path_};
        }
    }
    ~SheetFile() { removeAll(); }
    SheetFile(const SheetFile &) = delete;
    SheetFile &operator=(const SheetFile &) = delete;
    const std::string &path() const { return path_; }

private:
    void removeAll() {
        unlink(path_.c_str());
        rmdir(directory_.c_str());
    }
    std::string directory_, path_;
};

// Ctrl-C, SIGTERM and velkgate's end as a byte on a pipe, so that one poll
// waits for them and for velkgate's output alike, whichever thread of the
// tool (the simulator has some) the signal lands on.
int wakeWriteEnd = -1;

void onSignal(int signal) {
    if (signal != SIGCHLD) interrupt();
    const int saved = errno;
    const char byte = 0;
    const ssize_t written = write(wakeWriteEnd, &byte, 1);
    static_cast<void>(written);  // a full pipe is a wake-up already pending
    errno = saved;
}

class Wakeup {
public:
    Wakeup() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure{systemError("cannot make a pipe")};
        readEnd_ = ends[0];
        wakeWriteEnd = ends[1];
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        for (std::size_t i = 0; i < std::size(signals_); ++i) sigaction(signals_[i], &action, &previous_[i]);
    }
    ~Wakeup() {
        for (std::size_t i = 0; i < std::size(signals_); ++i) sigaction(signals_[i], &previous_[i], nullptr);
        close(wakeWriteEnd);
        close(readEnd_);
        wakeWriteEnd = -1;
    }
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;
    int readEnd() const { return readEnd_; }
    void drain() {
        char bytes[64];
        while (read(readEnd_, bytes, sizeof bytes) > 0) {}
    }

private:
    static constexpr int signals_[] = {SIGINT, SIGTERM, SIGCHLD};
    struct sigaction previous_[std::size(signals_)]{};
    int readEnd_ = -1;
};

std::string endText(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "ended";
}

// velkgate as the tool's child: its standard output on a pipe to the tool,
// its standard error the tool's.
class Velkgate {
public:
    explicit Velkgate(const std::vector<std::string> &command) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw Failure{systemError("cannot make a pipe")};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        // The tool's own dispositions and mask are not velkgate's.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char *> args;
        for (const auto &word : command) args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        const int error = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (error != 0) {
            close(ends[0]);
            pid_ = -1;
            throw Failure{"cannot start " + command[0] + ": " + std::strerror(error)};
        }
        output_ = ends[0];
        fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    ~Velkgate() {
        if (pid_ > 0) stop();
        if (output_ >= 0) close(output_);
    }
    Velkgate(const Velkgate &) = delete;
    Velkgate &operator=(const Velkgate &) = delete;

    // -1 once its end of the pipe is closed.
    int output() const { return output_; }
    // Its lines so far; the token once it has printed it.
    void readOutput() {
        if (output_ < 0) return;
        char bytes[4096];
        ssize_t got;
        while ((got = read(output_, bytes, sizeof bytes)) > 0) pending_.append(bytes, static_cast<std::size_t>(got));
        if (got == 0) {
            close(output_);
            output_ = -1;
        }
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.rfind(tokenLine, 0) == 0)
                token_ = line.substr(tokenLine.size());
            else
                std::printf("%s\n", line.c_str());
        }
    }
    const std::string &token() const { return token_; }
    // Its wait status once it has ended.
    std::optional<int> ended() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
        }
        return status_;
    }
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            pid_ = -1;
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_, token_;
    std::optional<int> status_;
};

enum class Happened { nothing, interrupted, ended };

// Waits up to `timeoutMs` (-1: without end) for Ctrl-C, velkgate's end or
// its output, reading the output.
Happened waitFor(Velkgate &gate, Wakeup &wakeup, int timeoutMs) {
    if (interrupted()) return Happened::interrupted;
    if (gate.ended()) return Happened::ended;
    pollfd watched[] = {{wakeup.readEnd(), POLLIN, 0}, {gate.output(), POLLIN, 0}};
    if (poll(watched, std::size(watched), timeoutMs) > 0) {
        if (watched[0].revents) wakeup.drain();
        if (watched[1].revents) gate.readOutput();
    }
    if (interrupted()) return Happened::interrupted;
    if (gate.ended()) return Happened::ended;
    return Happened::nothing;
}

bool stoppedCleanly(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) == 0
                             : WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT);
}

}  // namespace

void ui(const UiOptions &ui) {
    const Endpoint http = endpointOf(ui.http);
    const std::string program = findVelkgate();
    if (accepts(http.probe)) throw Failure{"something already serves " + ui.http + ": give --http another address"};
    std::vector<std::string> command{program,  "--bridge", options().bridge, "--rig",    "ui",
                                     "--http", ui.http,    "--commands",     ui.commands};
    std::optional<SheetFile> sheet;
    if (ui.sheets.empty() && simulated()) {
        sheet.emplace();
        for (const std::uint8_t node : simulated()->options().nodes)
            command.insert(command.end(), {"--eds", std::to_string(node) + ":" + sheet->path()});
    }
    for (const auto &s : ui.sheets) command.insert(command.end(), {"--eds", s});

    Wakeup wakeup;
    Velkgate gate(command);
    const auto deadline = Clock::now() + servingWait;
    while (!accepts(http.probe)) {
        if (Clock::now() >= deadline) {
            gate.stop();
            throw Failure{"velkgate did not serve " + ui.http + " within 10 s"};
        }
        switch (waitFor(gate, wakeup, 100)) {
        case Happened::interrupted: gate.stop(); return;
        case Happened::ended: throw Failure{"velkgate " + endText(*gate.ended()) + " before serving " + ui.http};
        case Happened::nothing: break;
        }
    }
    // It prints the token before it listens: the line is in the pipe by now.
    gate.readOutput();
    const bool everywhere = http.host == "0.0.0.0";
    std::string url =
        "http://" + (everywhere ? std::string("127.0.0.1") : http.host) + ":" + std::to_string(http.port) + "/";
    if (!gate.token().empty()) url += "#token=" + gate.token();
    showDashboard(url, options().bridge, everywhere);

    for (;;) {
        switch (waitFor(gate, wakeup, -1)) {
        case Happened::interrupted: {
            const int status = gate.stop();
            if (!stoppedCleanly(status)) throw Failure{"velkgate " + endText(status) + " as it stopped"};
            return;
        }
        case Happened::ended:
            throw Failure{"velkgate " + endText(*gate.ended()) + " on its own: the dashboard is gone"};
        case Happened::nothing: break;
        }
    }
}

}  // namespace velk::tool

#endif
