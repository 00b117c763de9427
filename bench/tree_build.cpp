// The tree builder's cost over its bare floors, on a seeded space of realistic shape: hundreds of
// projects with nested items three deep, attachment folders four deep, 100,000 files, versions
// and documents.
//
//   BM_BuildTree      buildTree of the space beside a bare nlohmann parse of the same snapshot
//                     JSON (counters build_ms, parse_ms, ratio; goal ratio <= 3).
//   BM_InstalledBytes bytes the installed tree holds per entry (entries, child index, refs and
//                     spaces), from the allocator's statistics (counter bytes_per_entry; goal < 1 KiB).
//   BM_Commit         commitSnapshot of the tree with 1% of its files changed, under the lock,
//                     beside a bare walk that looks every new entry up in the old tree and
//                     compares it (commit_ms, walk_ms, ratio; free_ms: freeing the replaced tree
//                     afterwards, without the lock, as the refresh does).
//   BM_ColdStart      the first tree of the space from a cold start (rows from the feed, build,
//                     shaping, commit and the saved snapshot and rank floor, in a temporary
//                     container) beside a second builder restoring the snapshot that run wrote
//                     (cold_ms, restore_ms, ratio).
//   BM_OneChangeASecond  a minute of one change a second in a 20,000-file space: the bytes the
//                     builder writes per commit with the snapshot paced (and with every commit
//                     saved, pace 0) beside writing each change alone (see the function).
#include "Server/tree/OrvSource.h"

#include "bench/BenchDurable.h"
#include "bench/BenchFeed.h"
#include "bench/BenchSpace.h"
#include "bench/BenchTiming.h"
#include "tests/support/TestFolder.h"

#include "Common/Json.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

// The sanitizer allocator's statistics, present when the program links the sanitizers' runtime
// (the checked build, even though this file itself is compiled without them); its header is not
// always installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using DomainService::ItemIdentifier;

std::size_t allocatedBytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

using bench::Space;
using bench::makeSpace;

const Space& benchSpace() {
    static const Space space = makeSpace(20'260'101, 300, 100'000);
    return space;
}

// A builder of the bench space following it through a feed held in memory, with every version's
// media known, so a steady tree asks the service nothing. It saves its snapshot and rank floor in
// `container` when one is given.
std::shared_ptr<OrvSource> makeSource(const Space& space, std::optional<std::filesystem::path> container = std::nullopt,
                                      std::shared_ptr<platform::MonotonicClock> clock = platform::systemMonotonicClock()) {
    static platform::NotificationCenter center(std::nullopt);
    OrvSource::Setup setup;
    setup.monotonicClock = std::move(clock);
    setup.domainIdentifier = "bench-account";
    setup.rootId = ItemIdentifier(1);
    setup.trashId = ItemIdentifier(2);
    setup.container = std::move(container);
    setup.notificationCenter = &center;
    auto source = OrvSource::make(std::move(setup));
    source->showsDocuments = [] { return true; };
    std::lock_guard guard(source->lock);
    source->spaces = {{space.id, "Bench space"}};
    source->feeds[space.id] = std::make_shared<BenchFeed>(space.id, space.rows);
    for (const auto& version : space.rows.versions)
        source->versionMedia[version.id] = OrvSource::VersionMediaInfo{"cut.mov", "video/quicktime", 5'000'000};
    return source;
}

OrvSource::Built buildOnce(OrvSource& source, const Space& space) {
    return source.buildTree({{space.id, "Bench space"}}, {{space.id, space.rows}}, true, {});
}

void BM_BuildTree(benchmark::State& state) {
    const Space& space = benchSpace();
    auto source = makeSource(space);
    bench::RatioToFloor ratio("build", "parse");
    std::size_t entries = 0;
    for (auto _ : state) {
        const double build = bench::secondsOf([&] { entries = buildOnce(*source, space).entries.size(); });
        const double parse = bench::secondsOf([&] {
            auto parsed = json::Json::parse(space.snapshotJson);
            benchmark::DoNotOptimize(parsed);
        });
        ratio.add(build, parse);
        state.SetIterationTime(build);
    }
    state.counters["entries"] = static_cast<double>(entries);
    ratio.report(state);
}

void BM_InstalledBytes(benchmark::State& state) {
    const Space& space = benchSpace();
    double perEntry = 0;
    for (auto _ : state) {
        auto source = makeSource(space);
        auto built = buildOnce(*source, space);
        const auto rowsByKey = OrvSource::RowsBySpace{{space.id, space.rows}};
        source->shapeBuild(built, rowsByKey);
        OrvSource::stampChildCounts(built.entries);
        std::lock_guard guard(source->lock);
        source->commitSnapshot(std::move(built.entries), std::move(built.refs), std::move(built.spaceOf),
                               std::move(built.bodies), std::move(built.docContainers), true);
        const std::size_t count = source->entries.size();
        const std::size_t installed = allocatedBytes();
        {
            OrvSource::EntryMap entries;
            OrvSource::ChildIndex children;
            OrvSource::RefMap refs;
            OrvSource::SpaceMap spaces;
            entries.swap(source->entries);
            children.swap(source->childIndex);
            refs.swap(source->refs);
            spaces.swap(source->entrySpace);
        }
        perEntry = static_cast<double>(installed - allocatedBytes()) / static_cast<double>(count);
    }
    state.counters["bytes_per_entry"] = perEntry;
}

void BM_Commit(benchmark::State& state) {
    const Space& space = benchSpace();
    auto source = makeSource(space);
    auto built = buildOnce(*source, space);
    OrvSource::EntryMap base = built.entries;
    OrvSource::EntryMap changed = base;
    std::size_t flipped = 0;
    std::size_t fileCount = 0;
    for (auto& [identifier, entry] : changed) {
        if (entry.type != DomainService::EntryType::file) continue;
        if (fileCount++ % 100 == 0) {
            ++entry.version.content;
            ++flipped;
        }
    }
    {
        std::lock_guard guard(source->lock);
        source->commitSnapshot(base, built.refs, built.spaceOf, built.bodies, built.docContainers, true);
    }
    bench::RatioToFloor ratio("commit", "walk");
    double freeing = 0;
    bool toChanged = true;
    for (auto _ : state) {
        state.PauseTiming();
        OrvSource::EntryMap next = toChanged ? changed : base;
        OrvSource::RefMap refs = built.refs;
        OrvSource::SpaceMap spaces = built.spaceOf;
        state.ResumeTiming();
        OrvSource::CommitResult result;
        const double commit = bench::secondsOf([&] {
            std::lock_guard guard(source->lock);
            result = source->commitSnapshot(std::move(next), std::move(refs), std::move(spaces), {},
                                            built.docContainers, true);
        });
        // As the refresh does: the replaced tree is freed after the lock is released.
        freeing += bench::secondsOf([&] { result = {}; });

        // The floor: look every new entry up in the old tree and compare.
        const auto& old = toChanged ? base : changed;
        const auto& fresh = toChanged ? changed : base;
        const double walk = bench::secondsOf([&] {
            std::size_t differing = 0;
            for (const auto& [identifier, entry] : fresh) {
                auto found = old.find(identifier);
                if (found == old.end() || !(found->second == entry)) ++differing;
            }
            for (const auto& [identifier, entry] : old)
                if (!fresh.contains(identifier)) ++differing;
            benchmark::DoNotOptimize(differing);
        });
        ratio.add(commit, walk);
        toChanged = !toChanged;
        state.SetIterationTime(commit);
    }
    state.counters["changed"] = static_cast<double>(flipped);
    state.counters["free_ms"] = 1000.0 * freeing / static_cast<double>(state.iterations());
    ratio.report(state);
}

void BM_ColdStart(benchmark::State& state) {
    const Space& space = benchSpace();
    bench::RatioToFloor ratio("cold", "restore");
    std::size_t restored = 0;
    for (auto _ : state) {
        testsupport::TestFolder container("orvale-bench");
        auto cold = makeSource(space, container.path());
        const double coldTime = bench::secondsOf([&] { cold->refresh("cold start", true, true); });
        cold->stop();

        auto warm = makeSource(space, container.path());
        std::optional<double> age;
        const double restoreTime = bench::secondsOf([&] { age = warm->restoreSnapshot(); });
        {
            std::lock_guard guard(warm->lock);
            restored = warm->entries.size();
        }
        if (!age || restored == 0) state.SkipWithError("the snapshot was not restored");
        warm->stop();
        ratio.add(coldTime, restoreTime);
        state.SetIterationTime(coldTime);
    }
    state.counters["entries"] = static_cast<double>(restored);
    ratio.report(state);
}

// The bytes this process has handed to write() so far.
double writtenBytes() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return 0;
    char line[128];
    double bytes = 0;
    while (std::fgets(line, sizeof line, io))
        if (std::sscanf(line, "wchar: %lf", &bytes) == 1) break;
    std::fclose(io);
    return bytes;
}

// A minute of one teammate change a second in a 20,000-file space, on a manual clock: each change
// commits and goes through the builder's save path (the rank floor at every commit, the snapshot
// at most once per pace; argument: the shortest pace in seconds, the size of the snapshot making
// it longer, or 0 for saving every commit). The floor writes
// each changed entry alone, durably. Counters: bytes_per_commit (goal: at most 1 MB on average
// over the minute), change_bytes per change, snapshot_bytes, saves_ms and change_ms for the
// minute, ratio of the two.
void BM_OneChangeASecond(benchmark::State& state) {
    static const Space space = makeSpace(20'260'102, 60, 20'000);
    testsupport::TestFolder container("orvale-bench");
    auto clock = std::make_shared<platform::ManualClock>();
    auto source = makeSource(space, container.path(), clock);
    source->snapshotWritePace = static_cast<double>(state.range(0));
    if (state.range(0) == 0) source->snapshotWriteRate = 0;  // every commit saved, as before pacing
    auto built = buildOnce(*source, space);
    std::vector<ItemIdentifier> files;
    for (const auto& [identifier, entry] : built.entries)
        if (entry.type == DomainService::EntryType::file) files.push_back(identifier);
    std::shared_ptr<const OrvSource::SnapshotSave> save;
    {
        std::lock_guard guard(source->lock);
        source->commitSnapshot(built.entries, built.refs, built.spaceOf, built.bodies, built.docContainers, true);
        save = source->persistAfterCommit();
    }
    if (save) source->writeSnapshot(*save);
    const auto snapshotBytes = std::filesystem::file_size(*source->snapshotLocation());
    const std::filesystem::path changeFile = container.path() / "change.json";

    bench::RatioToFloor ratio("saves", "change");
    double ourBytes = 0, changeBytes = 0, commits = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        double saves = 0, change = 0;
        for (int second = 0; second < 60; ++second) {
            auto entries = source->entries;  // the next tree, built outside the timing
            auto& entry = entries.at(files[next++ % files.size()]);
            ++entry.version.content;
            const std::string entryText = json::encode(entry);
            auto refs = source->refs;
            auto spaces = source->entrySpace;
            const double before = writtenBytes();
            saves += bench::secondsOf([&] {
                clock->advance(std::chrono::seconds(1));
                source->refreshQueue.sync([] {});  // a paced write that came due
                std::shared_ptr<const OrvSource::SnapshotSave> save;
                {
                    std::lock_guard guard(source->lock);
                    source->commitSnapshot(std::move(entries), std::move(refs), std::move(spaces), {},
                                           source->docContainers, true);
                    save = source->persistAfterCommit();
                }
                if (save) source->writeSnapshot(*save);  // as the refresh does, once the lock is released
            });
            ourBytes += writtenBytes() - before;
            const double beforeChange = writtenBytes();
            change += bench::secondsOf([&] { bench::writeDurably(container.path(), changeFile, entryText); });
            changeBytes += writtenBytes() - beforeChange;
            ++commits;
        }
        ratio.add(saves, change);
        state.SetIterationTime(saves);
    }
    source->stop();
    state.counters["bytes_per_commit"] = ourBytes / commits;
    state.counters["change_bytes"] = changeBytes / commits;
    state.counters["snapshot_bytes"] = static_cast<double>(snapshotBytes);
    ratio.report(state);
}

BENCHMARK(BM_BuildTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InstalledBytes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Commit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneChangeASecond)->Arg(0)->Arg(5)->ArgName("pace_s")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
