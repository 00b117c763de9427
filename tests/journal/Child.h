// A child process of a test, started with an argument vector (no shell), with its standard input
// and output on pipes. Every read is bounded by a deadline; a child still running at destruction is
// killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace journal_testing {

class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    // Runs `body` in a forked copy of this process, its standard output on the pipe; the copy ends
    // with _exit of what `body` returns (or 70 when it throws). Fork only while no other thread of
    // this process runs: a lock another thread held would stay held in the copy.
    explicit Child(const std::function<int()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of standard output; none at its end or when the deadline passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline);
    // Writes `line` and a line feed to standard input.
    void send(const std::string& line);
    void kill(int signal);
    // Waits for the end; the exit code, or 128 + the signal that ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

}  // namespace journal_testing
