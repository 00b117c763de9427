// Timing a layer of ours beside its bare floor in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>
#include <utility>

namespace bench {

// The seconds `work` takes on the steady clock.
template <class Work>
double secondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's CPU time in seconds, all threads together.
inline double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What `work` takes: seconds on the steady clock, and CPU seconds of the whole process (every
// thread, servers in the same process included), which a busy machine inflates far less.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

template <class Work>
Sample sampleOf(Work&& work) {
    const double cpu = processCpuSeconds();
    const double wall = secondsOf(std::forward<Work>(work));
    return {wall, processCpuSeconds() - cpu};
}

// Sums our layer's time and its floor's over the iterations, and reports the means in
// milliseconds as "<ours>_ms" and "<floor>_ms" beside "ratio" (ours / floor), and the same of
// their CPU time when given. In a benchmark run
// by several threads, each keeps its own and the counters are their average.
class RatioToFloor {
public:
    RatioToFloor(std::string ours, std::string floor) : ours_(std::move(ours)), floor_(std::move(floor)) {}

    void add(double oursSeconds, double floorSeconds) {
        oursTotal_ += oursSeconds;
        floorTotal_ += floorSeconds;
    }
    // Also reports the CPU time of both sides: "<ours>_cpu_ms", "<floor>_cpu_ms" and "cpu_ratio".
    void add(const Sample& ours, const Sample& floor) {
        add(ours.wall, floor.wall);
        oursCpu_ += ours.cpu;
        floorCpu_ += floor.cpu;
        withCpu_ = true;
    }

    double oursSeconds() const { return oursTotal_; }
    double floorSeconds() const { return floorTotal_; }

    void report(benchmark::State& state) const {
        const double iterations = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1;
        const auto averaged = [](double value) { return benchmark::Counter(value, benchmark::Counter::kAvgThreads); };
        state.counters[ours_ + "_ms"] = averaged(1000.0 * oursTotal_ / iterations);
        state.counters[floor_ + "_ms"] = averaged(1000.0 * floorTotal_ / iterations);
        state.counters["ratio"] = averaged(floorTotal_ > 0 ? oursTotal_ / floorTotal_ : 0);
        if (!withCpu_) return;
        state.counters[ours_ + "_cpu_ms"] = averaged(1000.0 * oursCpu_ / iterations);
        state.counters[floor_ + "_cpu_ms"] = averaged(1000.0 * floorCpu_ / iterations);
        state.counters["cpu_ratio"] = averaged(floorCpu_ > 0 ? oursCpu_ / floorCpu_ : 0);
    }

private:
    std::string ours_;
    std::string floor_;
    double oursTotal_ = 0;
    double floorTotal_ = 0;
    double oursCpu_ = 0;
    double floorCpu_ = 0;
    bool withCpu_ = false;
};

}  // namespace bench
