/*
 * Starts programs with posix_spawnp and collects what they print through pipes. run() and Process
 * both go through spawn(), which connects the child to the pipes, drain(), which does one read
 * after poll() reports something, and reap(), which turns the wait status into an exit code. run()
 * reads two pipes until both end and then reaps, while Process keeps its pipe open and reads it
 * during waitForLine(). Time limits become a fixed point on the steady clock, so repeated waits
 * share one budget instead of restarting it.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `changes` made.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // An entry without '=' makes find() return npos, and substr then takes the whole entry as
        // the name.
        const std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) out.push_back(text);
    }
    // The old entries of the changed names were left out above, so a new value does not end up
    // beside the old one. With A=1 inherited, a change of A to 2 leaves just A=2, and a change of
    // A to nothing leaves no A.
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// Needs at least one element in `argv`, the program, which is looked up on PATH when it has no
// slash. The caller keeps ownership of `outFd` and `errFd` and closes them itself.
int spawn(const std::vector<std::string>& argv, int outFd, int errFd, const EnvironmentChanges& changes = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, while the pipe ends opened with
    // O_CLOEXEC close at exec. The child therefore holds a pipe as its standard streams and not
    // under further numbers.
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Must outlive the posix_spawnp call, because `envp` holds pointers into these strings.
    const std::vector<std::string> environment = environmentWith(changes);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Reads what is available on `fd` into `into`; false at end of file.
bool drain(int fd, std::string& into) {
    // One read of at most 4096 bytes; longer output takes several rounds of poll and read. A read
    // error also gives false, so callers close the descriptor then too.
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
}

// Clamped at 0 because poll() takes a negative timeout as "wait without limit".
int remainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the child's exit until `end`; its exit code, or nothing.
std::optional<int> reap(int pid, Clock::time_point end) {
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gets the shell's convention: SIGKILL (9) gives 137, SIGTERM
        // (15) gives 143.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Checked after waitpid, so a child that has already ended is still reaped when `end` lies
        // in the past.
        if (Clock::now() >= end) return std::nullopt;
        // A process file descriptor becomes readable when the child ends.
        int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidFd < 0) return std::nullopt;
        pollfd fd{pidFd, POLLIN, 0};
        ::poll(&fd, 1, remainingMs(end));
        ::close(pidFd);
    }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    return run(argv, EnvironmentChanges{}, deadline);
}

RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
              std::chrono::milliseconds deadline) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The parent's write ends are closed right after the spawn; while they stayed open, the pipes
    // would never report end of file.
    int pid = spawn(argv, out[1], err[1], environment);
    ::close(out[1]);
    ::close(err[1]);
    RunResult result;
    auto end = Clock::now() + deadline;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() < end) {
        if (::poll(fds, 2, remainingMs(end)) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone may report POLLHUP without POLLIN; reading it then
            // gives 0 bytes, which closes it below.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                if (!drain(fds[i].fd, i == 0 ? result.out : result.err)) {
                    ::close(fds[i].fd);
                    // poll() skips negative descriptors, so the entry can stay in place and index
                    // 0 remains standard output.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Uses the same `end` as the reading, so a child that closes its outputs early but runs on
    // gets just the time that is left.
    auto code = reap(pid, end);
    if (!code) {
        ::kill(pid, SIGKILL);
        // Collects the killed child so that it does not stay a zombie. The result is dropped on
        // purpose of the contract: exitCode becomes -1, not 137.
        reap(pid, Clock::now() + std::chrono::seconds(10));
    }
    result.exitCode = code.value_or(-1);
    return result;
}

Process::Process(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The server's log lines go to this test's own standard error, where ctest shows them on failure.
    pid_ = spawn(argv, out[1], STDERR_FILENO);
    ::close(out[1]);
    outFd_ = out[0];
}

// After a successful stop() `pid_` is -1, so no signal goes to an id that the system may have
// given to another process.
Process::~Process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_, Clock::now() + std::chrono::seconds(10));
    }
    if (outFd_ >= 0) ::close(outFd_);
}

// `scanned_` marks the start of the first unread line and persists between calls, so each complete
// line is looked at once and a line passed over is not found by a later call. With "a\nready\nb"
// and the text "ready", "a" is skipped, "ready" is returned with `scanned_` at 8, and "b" waits
// for its newline.
std::optional<std::string> Process::waitForLine(const std::string& text, std::chrono::milliseconds deadline) {
    auto end = Clock::now() + deadline;
    for (;;) {
        for (auto nl = out_.find('\n', scanned_); nl != std::string::npos; nl = out_.find('\n', scanned_)) {
            std::string line = out_.substr(scanned_, nl - scanned_);
            scanned_ = nl + 1;
            if (line.find(text) != std::string::npos) return line;
        }
        // Comes after the scan, so lines already buffered are still found when the process has
        // ended or the deadline is 0.
        if (outFd_ < 0 || Clock::now() >= end) return std::nullopt;
        pollfd fd{outFd_, POLLIN, 0};
        if (::poll(&fd, 1, remainingMs(end)) <= 0) continue;
        if (!drain(outFd_, out_)) {
            ::close(outFd_);
            // The next pass scans what the buffer still holds and then returns nothing.
            outFd_ = -1;
        }
    }
}

std::optional<int> Process::stop(int signal, std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    auto code = reap(pid_, Clock::now() + deadline);
    // On a timeout `pid_` is kept, so the caller can try a stronger signal and the destructor can
    // still kill the child.
    if (code) pid_ = -1;
    return code;
}

}  // namespace testsupport
