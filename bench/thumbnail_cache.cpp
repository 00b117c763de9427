// The thumbnail cache's answer from memory: hits on 512 warm posters (the whole cache) from 1 and
// 4 threads, beside the floor of a bare std::unordered_map lookup and copy of the same poster
// under one mutex, in the same run. Posters of 2 KiB and 32 KiB (small and large thumbnails).
// Counters: cache_ms and map_ms per round of 512 hits, and ratio = cache / map.
#include "Server/uploads/OrvThumbnailCache.h"
#include "bench/BenchFeed.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kPosters = 512;

struct Warm {
    std::vector<std::string> keys;
    std::unique_ptr<OrvThumbnailCache> cache;
    BenchFeed feed{"5ace0000-0000-4000-8000-000000000000", {}};
    // The floor: the same posters in a map under one mutex.
    std::mutex mutex;
    std::unordered_map<std::string, std::string> map;
};

std::unique_ptr<Warm> warm;

void makeWarm(std::size_t posterBytes) {
    auto w = std::make_unique<Warm>();
    OrvThumbnailCache::Settings settings;
    settings.rateLimit.limit = 1000000;  // warming fetches 512 posters at once
    settings.bearerLimit.limit = 1000000000;
    auto fetch = [posterBytes](OrvFeed&, const std::string& id, bool, const std::function<bool()>& takeBudget) {
        if (!takeBudget()) return OrvThumbnailResult::notSent();
        return OrvThumbnailResult::image(std::string(posterBytes, static_cast<char>('a' + id.size() % 26)));
    };
    // The engine's clock: posters stay fresh for 30 minutes, far longer than a run.
    w->cache = std::make_unique<OrvThumbnailCache>(settings, platform::systemMonotonicClock(), nullptr, fetch);
    for (int i = 0; i < kPosters; ++i) {
        char key[96];
        std::snprintf(key, sizeof key, "a:5ace0000-0000-4000-8000-000000000000:e0000000-0000-4000-8000-%012d:v%d:3", i, i);
        w->keys.emplace_back(key);
        auto poster = w->cache->thumbnail(key, w->feed, key, false, [] { return true; });
        if (!poster) throw std::runtime_error("warming failed");
        w->map.emplace(key, std::move(*poster));
    }
    warm = std::move(w);
}

void BM_WarmHits(benchmark::State& state) {
    if (state.thread_index() == 0) makeWarm(static_cast<std::size_t>(state.range(0)));
    bench::RatioToFloor ratio("cache", "map");
    const int offset = state.thread_index() * 97;
    std::size_t bytes = 0;
    for (auto _ : state) {
        Warm& w = *warm;
        ratio.add(bench::secondsOf([&] {
                      for (int i = 0; i < kPosters; ++i) {
                          auto poster = w.cache->thumbnail(w.keys[(i + offset) % kPosters], w.feed, {}, false, nullptr);
                          bytes += poster->size();
                          benchmark::DoNotOptimize(poster);
                      }
                  }),
                  bench::secondsOf([&] {
                      for (int i = 0; i < kPosters; ++i) {
                          std::optional<std::string> poster;
                          {
                              std::lock_guard lock(w.mutex);
                              auto found = w.map.find(w.keys[(i + offset) % kPosters]);
                              if (found != w.map.end()) poster = found->second;
                          }
                          bytes += poster->size();
                          benchmark::DoNotOptimize(poster);
                      }
                  }));
    }
    ratio.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (state.thread_index() == 0 && warm->cache->requestsStarted() != kPosters)
        state.SkipWithError("a hit went to the service");
}

}  // namespace

BENCHMARK(BM_WarmHits)->Arg(2048)->Arg(32768)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
