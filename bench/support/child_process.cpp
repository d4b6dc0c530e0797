// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Runs another program and captures its output through a pipe, once over Win32 handles and once
// over POSIX spawn and wait. The constructor starts the child and keeps the pipe's read end in
// Impl, where readLine and readAll consume it in turn; a failed start shows in started(). wait()
// collects the exit code and forgets the process, and kill() ends in wait(), so a child is
// collected at most once.
extern char **environ;
#endif

namespace velk::test {

// `any` records that a word has begun, even an empty one: a 'b c' '' gives "a", "b c" and "",
// while a run of spaces adds nothing. An unclosed quote runs to the end of the text.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) out.push_back(word);
    return out;
}

#ifdef _WIN32

struct ChildProcess::Impl {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
    // Bytes read from the pipe but not yet handed out as lines.
    std::string pending;
    bool running = false;
};

ChildProcess::ChildProcess(const std::vector<std::string> &command, bool withErrors) : impl_(new Impl) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
    // The child must not inherit the read end, or it would itself keep the pipe open for reading
    // after the parent closed its end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = withErrors ? writeEnd : GetStdHandle(STD_ERROR_HANDLE);
    std::string line;
    for (const auto &word : command) line += (line.empty() ? "\"" : " \"") + word + "\"";
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &impl_->process))
        impl_->running = true;
    // The parent's copy of the write end must go, or ReadFile would never report the end of the
    // output.
    CloseHandle(writeEnd);
    impl_->output = readEnd;
}

ChildProcess::~ChildProcess() {
    kill();
    if (impl_->output) CloseHandle(impl_->output);
}

bool ChildProcess::started() const { return impl_->running; }

long ChildProcess::pid() const { return impl_->running ? static_cast<long>(impl_->process.dwProcessId) : -1; }

bool ChildProcess::readLine(std::string *line) {
    for (;;) {
        const auto end = impl_->pending.find('\n');
        if (end != std::string::npos) {
            *line = impl_->pending.substr(0, end);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            impl_->pending.erase(0, end + 1);
            return true;
        }
        char buffer[512];
        DWORD got = 0;
        if (!ReadFile(impl_->output, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            // A last line without a newline is still delivered: "a\nb" gives "a", then "b", then
            // false.
            if (impl_->pending.empty()) return false;
            *line = impl_->pending;
            impl_->pending.clear();
            return true;
        }
        impl_->pending.append(buffer, got);
    }
}

// Built on readLine, so line ends are normalised: "a\r\nb" comes back as "a\nb\n".
std::string ChildProcess::readAll() {
    std::string all;
    for (std::string line; readLine(&line);) all += line + "\n";
    return all;
}

int ChildProcess::wait() {
    if (!impl_->running) return -1;
    WaitForSingleObject(impl_->process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl_->process.hProcess, &code);
    CloseHandle(impl_->process.hProcess);
    CloseHandle(impl_->process.hThread);
    // From here pid() gives -1, and a second wait() or kill() leaves the closed handles alone.
    impl_->running = false;
    return static_cast<int>(code);
}

void ChildProcess::kill() {
    if (!impl_->running) return;
    TerminateProcess(impl_->process.hProcess, 255);
    wait();
}

#else

struct ChildProcess::Impl {
    pid_t pid = -1;
    FILE *output = nullptr;
};

ChildProcess::ChildProcess(const std::vector<std::string> &command, bool withErrors) : impl_(new Impl) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A child that reads its input meets the end at once instead of taking the terminal's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const auto &word : command) args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&impl_->pid, args[0], &actions, nullptr, args.data(), environ) != 0) impl_->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // As long as the parent held a write end, reads would never reach the end of the output.
    close(out[1]);
    impl_->output = fdopen(out[0], "r");
}

ChildProcess::~ChildProcess() {
    // Ends a child that is still running; a caller who wants its exit code calls wait() first.
    kill();
    if (impl_->output) fclose(impl_->output);
}

bool ChildProcess::started() const { return impl_->pid > 0; }

long ChildProcess::pid() const { return impl_->pid > 0 ? static_cast<long>(impl_->pid) : -1; }

bool ChildProcess::readLine(std::string *line) {
    char text[4096];
    if (!impl_->output || !std::fgets(text, sizeof text, impl_->output)) return false;
    *line = text;
    // Lines from programs under Wine end in CR LF.
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
}

std::string ChildProcess::readAll() {
    std::string all;
    char buffer[4096];
    if (!impl_->output) return all;
    // Shares the FILE's buffer with readLine, so it returns what earlier readLine calls left, line
    // ends unchanged.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, impl_->output)) > 0;) all.append(buffer, n);
    return all;
}

int ChildProcess::wait() {
    if (impl_->pid <= 0) return -1;
    int status = 0;
    waitpid(impl_->pid, &status, 0);
    // Once reaped, the id may be given to another process; clearing it keeps kill() and
    // interrupt() from signalling that one.
    impl_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::kill() {
    if (impl_->pid <= 0) return;
    ::kill(impl_->pid, SIGKILL);
    // Reaps the killed child, which would otherwise remain a zombie.
    wait();
}

void ChildProcess::interrupt() {
    // Only sends the signal: the child may still be shutting down, and wait() collects it.
    if (impl_->pid > 0) ::kill(impl_->pid, SIGINT);
}

#endif

ProgramRun runToEnd(const std::vector<std::string> &command, bool withErrors) {
    ChildProcess child(command, withErrors);
    ProgramRun run;
    // Read before waiting: a child that fills the pipe blocks until someone reads, and wait()
    // would then never return.
    run.output = child.readAll();
    run.exitCode = child.wait();
    return run;
}

}  // namespace velk::test
