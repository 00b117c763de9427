// Timing a layer of ours beside its bare floor in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace bench {

// The seconds `work` takes on the steady clock.
template <class Work>
double secondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sums our layer's time and its floor's over the iterations, and reports the means in
// milliseconds as "<ours>_ms" and "<floor>_ms" beside "ratio" (ours / floor). In a benchmark run
// by several threads, each keeps its own and the counters are their average.
class RatioToFloor {
public:
    RatioToFloor(std::string ours, std::string floor) : ours_(std::move(ours)), floor_(std::move(floor)) {}

    void add(double oursSeconds, double floorSeconds) {
        oursTotal_ += oursSeconds;
        floorTotal_ += floorSeconds;
    }

    double oursSeconds() const { return oursTotal_; }
    double floorSeconds() const { return floorTotal_; }

    void report(benchmark::State& state) const {
        const double iterations = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1;
        const auto averaged = [](double value) { return benchmark::Counter(value, benchmark::Counter::kAvgThreads); };
        state.counters[ours_ + "_ms"] = averaged(1000.0 * oursTotal_ / iterations);
        state.counters[floor_ + "_ms"] = averaged(1000.0 * floorTotal_ / iterations);
        state.counters["ratio"] = averaged(floorTotal_ > 0 ? oursTotal_ / floorTotal_ : 0);
    }

private:
    std::string ours_;
    std::string floor_;
    double oursTotal_ = 0;
    double floorTotal_ = 0;
};

}  // namespace bench
