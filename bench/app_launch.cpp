// The application's launch and idle, against a bare Qt tray icon program in the same run, on an
// Xvfb display with the test desktop's tray watcher (the program runs itself again under
// tests/app/desktop's with-desktop-session --xvfb):
//   launch_s      spawn to the tray item's RegisterStatusNotifierItem at the watcher;
//   idle_ms_min   CPU time of all the process's threads, ended ones included, in the idle
//                 minute after it (the process's CPU-time clock);
//   launch_ratio  app / bare;  idle_ratio  (app + 1 ms) / (bare + 1 ms).
// `orvale` runs without an account on a fresh container and a free port. One run.
#include "bench/BenchDesktop.h"
#include "tests/app/support/DesktopProbe.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr auto idleWindow = std::chrono::seconds(60);

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Nanoseconds on CPU of every thread `pid` has run, ended ones included: the process's CPU-time
// clock sums the live threads and keeps the time of those that have ended (a sum over
// /proc/<pid>/task would lose an ended worker's time and read too low).
std::int64_t cpuNanoseconds(pid_t pid) {
    clockid_t clock{};
    if (clock_getcpuclockid(pid, &clock) != 0) throw std::runtime_error("no CPU-time clock for the process");
    timespec used{};
    if (clock_gettime(clock, &used) != 0) throw std::runtime_error("cannot read the process's CPU time");
    return std::int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
}

struct Measure {
    double launchSeconds = 0;
    double idleMilliseconds = 0;
};

Measure measure(const std::vector<std::string>& arguments) {
    // The desktop never calls back into the benchmark, so its calls simply block: a wait that ran
    // the event loop meanwhile could miss its answer among thousands of quick calls and stand still.
    apptest::DesktopProbe desktop(apptest::DesktopProbe::Wait::blocked);
    const auto before = desktop.registrations().size();
    std::vector<char*> argv;
    auto copies = arguments;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto spawned = monotonicNanoseconds();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    posix_spawn_file_actions_destroy(&actions);
    std::int64_t registered = 0;
    const auto deadline = spawned + std::int64_t(120) * 1000000000;
    while (!registered && monotonicNanoseconds() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error(arguments[0] + " ended before its tray item registered");
        const auto all = desktop.registrations();
        // The desktop stamps the registration itself: how often it is asked changes only when the
        // benchmark sees it, not what it measures.
        if (all.size() > before) registered = all.back().second;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Measure m;
    if (!registered) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error(arguments[0] + " registered no tray item");
    }
    m.launchSeconds = double(registered - spawned) / 1e9;
    const auto cpuBefore = cpuNanoseconds(pid);
    std::this_thread::sleep_for(idleWindow);  // the idle minute being measured
    m.idleMilliseconds = double(cpuNanoseconds(pid) - cpuBefore) / 1e6;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    desktop.reset();
    return m;
}

void BM_AppLaunchAndIdle(benchmark::State& state) {
    const std::filesystem::path container =
        std::filesystem::temp_directory_path() / ("orvale-bench-" + std::to_string(getpid()));
    Measure bare, app;
    std::string failure;
    for (auto _ : state) {
        try {
            bare = measure({ORVALE_BARE_TRAY_BIN});
            app = measure({ORVALE_APP_BIN, "--container", container.string(), "--port", "0"});
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(container, ignored);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    state.counters["bare_launch_s"] = bare.launchSeconds;
    state.counters["app_launch_s"] = app.launchSeconds;
    state.counters["launch_ratio"] = app.launchSeconds / bare.launchSeconds;
    state.counters["bare_idle_ms_min"] = bare.idleMilliseconds;
    state.counters["app_idle_ms_min"] = app.idleMilliseconds;
    state.counters["idle_ratio"] = (app.idleMilliseconds + 1) / (bare.idleMilliseconds + 1);
}
BENCHMARK(BM_AppLaunchAndIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);  // the probe's D-Bus calls
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (int code = benchdesktop::ensureDesktop(argc, argv, ORVALE_DESKTOP_LAUNCHER, true, "bench_app_launch")) return code;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
