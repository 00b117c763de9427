// The facade's reports over a busy container, each beside the bare floor of reading and parsing
// the same files with the JSON library in the same run:
//   - the Finder Changes list over 20 space journals of 100 open writes each and 200 unfinished
//     uploads (floor: read and parse the 20 journals and the 200 upload records);
//   - the transfer summary over 1,000 upload histories (floor: read and parse the 1,000 records).
// Counters: report_ms, floor_ms and ratio = report / floor (the goal is at most 2).
#include "Server/journal/OrvWriteJournal.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/tree/OrvSource.h"
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "bench/BenchFacade.h"
#include "bench/BenchTiming.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "tests/support/TestFolder.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using State = OrvWriteJournal::State;
using Phase = OrvMultipartCoordinator::Phase;

using bench::kAccount;
using bench::fillJournal;
using bench::saveUpload;
using bench::uuid;

// Reads and parses every file of `files` with the JSON library: the floor.
std::size_t readAndParse(const std::vector<fs::path>& files) {
    // The sum of top-level element counts gives each parse a result that the callers pass to
    // DoNotOptimize, so the work can't be dropped as unused.
    std::size_t members = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        // The empty braces are the end-of-stream iterator, so the whole file is read. A file that
        // didn't open leaves the text empty, and parse throws on that instead of making the floor
        // look cheaper.
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        members += nlohmann::json::parse(text).size();
    }
    return members;
}

// Walks the tree below `root` and matches only the end of each file name, in whatever order the
// file system gives. A missing `root` throws, so the fixtures must be written first.
std::vector<fs::path> filesNamed(const fs::path& root, const std::string& suffix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(suffix)) files.push_back(entry.path());
    return files;
}

// The source is captured by value, so the scope shares ownership of it for as long as the scope
// lives.
OrvFacadeScope scopeOf(const fs::path& container, std::shared_ptr<OrvSource> source) {
    OrvFacadeScope scope;
    scope.container = container;
    scope.signedInUser = [] { return std::optional<std::string>(kAccount); };
    scope.liveSources = [source] { return std::vector<std::shared_ptr<OrvSource>>{source}; };
    return scope;
}

// Uses the same account as signedInUser in scopeOf, so the source and the scope agree on whose
// data is reported. The caller stops the source when its loop is done.
std::shared_ptr<OrvSource> liveSource(const fs::path& container) {
    OrvSource::Setup setup;
    setup.domainIdentifier = kAccount;
    setup.rootId = OrvSource::ItemIdentifier(1);
    setup.trashId = OrvSource::ItemIdentifier(2);
    setup.container = container;
    return OrvSource::make(std::move(setup));
}

void BM_PendingWritesReport(benchmark::State& state) {
    platform::Log::setLevel(platform::LogLevel::fault);
    const testsupport::TestFolder dir("orvale-bench-facade");
    const fs::path journals = dir.path() / OrvWriteJournal::folderName;
    // Adding `space` to the id's first part gives every journal a space of its own, 20 in all.
    for (unsigned space = 0; space < 20; ++space) fillJournal(journals, uuid(0x5e000000 + space, space), 100);
    const fs::path uploads = dir.path() / "upload-control";
    // These uploads share one space id and differ by `n`.
    for (unsigned long long n = 0; n < 200; ++n) saveUpload(uploads, uuid(0x5e000000, 0), n, Phase::uploading);
    // The file list is gathered before the loop, so the floor pays for reading and parsing but not
    // for walking folders.
    auto files = filesNamed(journals, ".json");
    const auto records = filesNamed(uploads, "control.json");
    files.insert(files.end(), records.begin(), records.end());
    const auto scope = scopeOf(dir.path(), nullptr);

    bench::RatioToFloor ratio("report", "floor");
    for (auto _ : state) {
        std::size_t rows = 0;
        const auto ours = bench::sampleOf([&] { rows = OrvPendingWrites::report(scope).writes.size(); });
        // 20 journals of 100 writes plus 200 uploads must give 2,200 rows. A report that skipped
        // some would look faster than it is, so the run stops instead.
        if (rows != 20 * 100 + 200) throw std::logic_error("the report lost rows");
        std::size_t members = 0;
        const auto floor = bench::sampleOf([&] { members = readAndParse(files); });
        benchmark::DoNotOptimize(members);
        ratio.add(ours, floor);
    }
    ratio.report(state);
}
// Real time here spans the whole loop body, report and floor together; only the counters tell the
// two apart.
BENCHMARK(BM_PendingWritesReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransferSummary(benchmark::State& state) {
    platform::Log::setLevel(platform::LogLevel::fault);
    const testsupport::TestFolder dir("orvale-bench-facade");
    const fs::path uploads = dir.path() / "upload-control";
    constexpr Phase phases[] = {Phase::prepared, Phase::uploading, Phase::completed, Phase::aborted};
    // The phases rotate with n % 4, so 1,000 records hold 250 of each: record 5, for instance, is
    // uploading.
    for (unsigned long long n = 0; n < 1000; ++n) saveUpload(uploads, uuid(0x5e000000, 0), n, phases[n % 4]);
    const auto files = filesNamed(uploads, "control.json");
    auto source = liveSource(dir.path());
    const auto scope = scopeOf(dir.path(), source);
    // Taken once, so every iteration summarises the same records against the same instant.
    const auto now = std::chrono::system_clock::now();

    bench::RatioToFloor ratio("report", "floor");
    for (auto _ : state) {
        std::optional<OrvTransferSummary> summary;
        const auto ours = bench::sampleOf([&] { summary = OrvTransferReport::transferSummary(scope, now); });
        // Asks only for a summary that isn't empty, unlike the exact row count in
        // BM_PendingWritesReport.
        if (!summary || summary->total() == 0) throw std::logic_error("no transfer summary");
        std::size_t members = 0;
        const auto floor = bench::sampleOf([&] { members = readAndParse(files); });
        benchmark::DoNotOptimize(members);
        ratio.add(ours, floor);
    }
    ratio.report(state);
    // Stopped while its container still exists: `dir` was declared first and so is removed last.
    source->stop();
}
BENCHMARK(BM_TransferSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
