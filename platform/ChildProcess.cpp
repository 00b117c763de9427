/*
 * Finds programs in a search path and starts them apart from this process's streams, descriptors
 * and signal mask. startProcess() builds the argument vector, records the child's set-up in spawn
 * actions and attributes, spawns it and leaves the waiting to a detached thread. A failed spawn is
 * reported to the caller at once; how the child ended is told only through the callback.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

std::optional<std::filesystem::path> findProgram(std::string_view program, std::string_view searchPath) {
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // For "/a:/b" start runs 0, 3, 6, and 6 is past the size of 5; an empty path gets one pass
    // that finds nothing.
    while (start <= searchPath.size()) {
        auto end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        const auto folder = searchPath.substr(start, end - start);
        // Shells take an empty entry as the current folder; here it is skipped.
        if (!folder.empty()) {
            const auto candidate = std::filesystem::path(folder) / program;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool startProcess(const std::vector<std::string>& arguments, std::function<void(int status)> ended, std::string* failure) {
    auto fail = [&](int error) {
        if (failure) *failure = std::strerror(error);
        return false;
    };
    if (arguments.empty()) return fail(EINVAL);
    // argv points into these strings, so they must stay alive and unchanged until the spawn call
    // returns.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int failed = ::posix_spawn_file_actions_init(&actions); failed != 0) return fail(failed);
    posix_spawnattr_t attributes;
    if (const int failed = ::posix_spawnattr_init(&attributes); failed != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return fail(failed);
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    pid_t child = -1;
    int spawned = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (spawned == 0) spawned = ::posix_spawnattr_setsigmask(&attributes, &noSignals);
    // Without this flag the empty mask set above would be ignored and the child would inherit the
    // caller's blocked signals.
    if (spawned == 0) spawned = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // Returns the error number itself instead of relying on errno, so `spawned` can go straight to
    // fail().
    if (spawned == 0) spawned = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail(spawned);

    // Reaped by a thread of its own, so a child that never ends leaves no zombie and blocks nobody.
    std::thread([child, ended = std::move(ended)] {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(child, &status, 0);
        } while (result < 0 && errno == EINTR);
        // Runs on the reaping thread, possibly before startProcess() has returned. Exit status 3
        // arrives as 3, death by a signal as -1.
        if (ended) ended(result == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }).detach();
    return true;
}

}  // namespace platform
