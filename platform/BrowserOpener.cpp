#include "platform/BrowserOpener.h"

#include "platform/AsciiText.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace platform {

bool BrowserOpener::isWebAddress(const std::string& url) {
    auto startsWith = [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (asciiLowercased(url[i]) != scheme[i]) return false;
        return true;
    };
    if (!startsWith("http://") && !startsWith("https://")) return false;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

BrowserOpener::Outcome XdgOpenBrowser::open(const std::string& url, std::chrono::milliseconds wait) {
    auto& logger = Log::logger("server");
    std::vector<std::string> arguments = command_;
    arguments.push_back(url);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The child, and a browser it may start that outlives the engine, gets no descriptor of the
    // engine's: the local API's sockets are not close-on-exec, and an inherited listening socket
    // or connection would keep the port taken and the reply open.
    posix_spawn_file_actions_t actions;
    if (const int failed = ::posix_spawn_file_actions_init(&actions); failed != 0) {
        logger.error("❌ cannot start %s: %s", arguments.front(), std::string(std::strerror(failed)));
        return Outcome::refused;
    }
    // Nor does it inherit the signals the engine blocks in its threads (the headless runner waits
    // for SIGINT and SIGTERM that way): a browser that cannot be stopped by them would be a stray.
    posix_spawnattr_t attributes;
    if (const int failed = ::posix_spawnattr_init(&attributes); failed != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        logger.error("❌ cannot start %s: %s", arguments.front(), std::string(std::strerror(failed)));
        return Outcome::refused;
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    pid_t child = -1;
    // Nor the engine's standard streams: a browser that outlives the engine would keep the pipe
    // of whoever started the engine open, and its output does not belong in the engine's.
    int spawned = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (spawned == 0) spawned = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (spawned == 0) spawned = ::posix_spawnattr_setsigmask(&attributes, &noSignals);
    if (spawned == 0) spawned = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (spawned == 0) spawned = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        logger.error("❌ cannot start %s: %s", arguments.front(), std::string(std::strerror(spawned)));
        return Outcome::refused;
    }

    // The child is reaped by a thread of its own, so a browser that never answers leaves no zombie.
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<int> status;  // guarded by mutex
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, child] {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(child, &status, 0);
        } while (result < 0 && errno == EINTR);
        std::lock_guard lock(answer->mutex);
        answer->status = result == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        answer->done.notify_all();
    }).detach();

    std::unique_lock lock(answer->mutex);
    if (!answer->done.wait_for(lock, wait, [&] { return answer->status.has_value(); })) return Outcome::noAnswer;
    return *answer->status == 0 ? Outcome::opened : Outcome::refused;
}

}  // namespace platform
