// The crash tests' trial runner: trials of a child killed at a random instant, run a few at a time,
// each with its own seed. The count and the first seed come from the environment (the long run,
// ctest -C long -L long, sets thousands of trials; a failing trial names the seed that repeats it).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace journal_testing {

inline std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

// Runs the trials (40 unless `trialsVariable` says otherwise) from the seed `seedVariable` names
// (random otherwise), `parallel` at a time (trials are independent: each has its own folder and
// seed). `trial` runs one with its seed, answers what went wrong or nothing, and tells whether its
// kill landed before the child's script ended; at least a quarter of the kills must have.
inline void runCrashTrials(const char* trialsVariable, const char* seedVariable,
                           const std::function<std::optional<std::string>(std::uint64_t seed, bool& killedMidway)>& trial,
                           int parallel = 4) {
    const auto trials = environmentNumber(trialsVariable, 40);
    const auto base = environmentNumber(seedVariable, std::random_device{}());

    std::atomic<std::uint64_t> next{0};
    std::atomic<std::size_t> killedMidway{0};
    std::atomic<bool> failed{false};
    const auto run = [&] {
        for (std::uint64_t n = next++; n < trials && !failed; n = next++) {
            const std::uint64_t seed = base + n;
            bool midway = false;
            if (const auto problem = trial(seed, midway)) {
                failed = true;
                ADD_FAILURE() << *problem << " (seed " << seed << "; " << seedVariable << "=" << seed << " "
                              << trialsVariable << "=1 repeats it)";
            }
            if (midway) ++killedMidway;
        }
    };
    if (parallel <= 1) {
        run();  // on this thread alone, so that a trial may fork
    } else {
        std::vector<std::thread> runners;
        for (int r = 0; r < parallel; ++r) runners.emplace_back(run);
        for (auto& r : runners) r.join();
    }
    if (trials >= 20) {
        EXPECT_GT(killedMidway, trials / 4) << "too few kills landed inside the script";
    }
}

}  // namespace journal_testing
