/*
 * Starts a child by spawn or by fork with both standard streams on pipes, then exchanges lines
 * with it and collects its status. Either constructor leaves this side with the write end of the
 * child's input and the read end of its output. Bytes read past a line feed stay in buffer_ for
 * the next readLine. wait sets ended_, and the destructor kills and reaps only while that is
 * unset.
 */
#include "tests/journal/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace journal_testing {

Child::Child(const std::vector<std::string>& argv) {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the spawned program; dup2 leaves the flag
    // off the copies it makes on descriptors 0 and 1.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns its error number instead of setting errno, and args[0] is used as a path
    // with no PATH search, so argv must not be empty.
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
    if (error != 0) {
        ::close(in_);
        ::close(out_);
        throw std::system_error(error, std::generic_category(), "cannot start " + argv.front());
    }
}

Child::Child(const std::function<int()>& body) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        int code = 70;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
}

Child::~Child() {
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    ::close(in_);
    ::close(out_);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds deadline) {
    // The end is fixed once, so reads that bring no full line and interrupted calls do not extend
    // the wait.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A line already buffered was returned above even with a deadline of zero; less than a
        // whole millisecond left counts as none.
        if (left.count() <= 0) return std::nullopt;
        pollfd poll{out_, POLLIN, 0};
        const int ready = ::poll(&poll, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // the end of the output
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Child::send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::system_error(errno, std::generic_category(), "cannot write to the child");
}

void Child::kill(int signal) { ::kill(pid_, signal); }

int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace journal_testing
