// SPDX-License-Identifier: MIT
// Another program started by a test, its standard output (and, if asked,
// its standard error) read line by line.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velk::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &command, bool withErrors = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const;
    // The operating system's id of the process (its /proc entry on Linux),
    // or -1 when it never started.
    long pid() const;
    // One line without its end; false at the end of the output.
    bool readLine(std::string *line);
    std::string readAll();
    // The exit code, or -1 when it was killed or never started.
    int wait();
    void kill();
    // Ctrl-C, as a user at the terminal ends it (POSIX only; not on Windows).
    void interrupt();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A program run to its end: its exit code (as ChildProcess::wait gives it)
// and its output.
struct ProgramRun {
    int exitCode = -1;
    std::string output;
};
ProgramRun runToEnd(const std::vector<std::string> &command, bool withErrors = false);

// Words split at spaces; a 'quoted part' stays one word.
std::vector<std::string> words(const std::string &text);

}  // namespace velk::test
