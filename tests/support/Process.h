// Child processes for tests: started with an argument vector (no shell), their output
// read through pipes, every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
    int exitCode = -1;  // -1 when the process did not end in time (it is killed)
    std::string out;
    std::string err;
};

// Changes to this process's environment for a child: a value sets the variable, none removes it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs a program to its end (at most `deadline`) and collects its output.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = std::chrono::seconds(60));
RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
              std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A long-running child (a server). Killed with SIGKILL when still running at destruction.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads standard output until a line contains `text`; returns that line, or nothing when the
    // process ends or the deadline passes first.
    std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds deadline);
    // Sends `signal` and waits for the exit; the exit code, or nothing when it did not end in time.
    std::optional<int> stop(int signal, std::chrono::milliseconds deadline);
    // Everything read from standard output so far.
    const std::string& output() const { return out_; }
    // The child's process id; -1 once it has been reaped.
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int outFd_ = -1;
    std::string out_;
    std::size_t scanned_ = 0;
};

}  // namespace testsupport
