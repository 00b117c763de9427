// The write journal's cost over the bare durable write: one round trip (prepare, submission and an
// acknowledged completion: three locked read-modify-replace cycles) against the floor of writing
// the same three files' bytes with write, fsync, rename and a folder fsync, in the same run. Journals
// hold 0, 256 or 512 settled records, or 1023 open (1024 during the trip) and 512 settled ones.
// Counters: layer_ms and floor_ms per round trip, trips_per_s, and ratio = layer / floor.
//
// Runs on the disk under $ORVALE_BENCH_DIR (default: the system temp folder): durability costs are
// what is measured, so point it at a disk-backed folder, not a tmpfs.
#include "Server/journal/OrvWriteJournal.h"
#include "bench/BenchDurable.h"
#include "bench/BenchTiming.h"
#include "platform/AtomicFile.h"
#include "tests/support/TestFolder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using State = OrvWriteJournal::State;

const std::string kAccount = "0b7c2f3a-4d5e-4f60-8a71-92b3c4d5e6f7";
const std::string kSpace = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f70812";

// The folder the bench writes in: under $ORVALE_BENCH_DIR, or the system's temporary folder.
std::filesystem::path benchRoot() {
    const char* root = std::getenv("ORVALE_BENCH_DIR");
    return root && *root ? fs::path(root) : fs::temp_directory_path();
}

json::Json bodyFor(std::int64_t n) {
    char id[40];
    std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012lld", static_cast<long long>(n));
    return {{"type", "attachment.rename"}, {"entityId", id}, {"fileName", "Quarterly report " + std::to_string(n) + ".pdf"}};
}

OrvWriteOperation prepare(const OrvWriteJournal& journal, const std::string& requestId, const json::Json& body) {
    return journal.prepare(requestId, body, json::canonical(body), body);
}

// Fills the journal with `settled` acknowledged and `open` submitted records, as real round trips
// would have left them, in one change.
void fill(const OrvWriteJournal& journal, std::int64_t settled, std::int64_t open) {
    journal.mutate([&](State& s) {
        for (std::int64_t i = 0; i < settled + open; ++i) {
            const json::Json body = bodyFor(i);
            OrvWriteJournal::Record record;
            record.requestId = "seed:" + std::to_string(i);
            record.mutation = json::canonical(body);
            record.operation = OrvWriteOperation::build(body, kSpace, s.clientId, ++s.sequence,
                                                        OrvUUIDSource::system()->next(), std::chrono::system_clock::now());
            record.attempts = 1;
            record.state = i < settled ? "acknowledged" : "submitted";
            if (i < settled) record.receipt = OrvWriteReceipt{record.operation.opId, i};
            s.records.emplace(record.requestId, record);
        }
    });
}

void BM_JournalRoundTrip(benchmark::State& state) {
    const std::int64_t settled = state.range(0);
    const std::int64_t open = state.range(1);
    const testsupport::TestFolder dir("orvale-bench", benchRoot());
    const fs::path folder = dir.path() / "write-recovery";
    const OrvWriteJournal journal(OrvWriteJournal::fileURL(folder, kAccount, kSpace), kAccount, kSpace);
    fill(journal, settled, open);
    const fs::path floorFile = dir.path() / "floor.json";

    bench::RatioToFloor ratio("layer", "floor");
    std::int64_t n = settled + open;
    for (auto _ : state) {
        const std::string requestId = "trip:" + std::to_string(n);
        const json::Json body = bodyFor(n++);
        std::string bytes[3];

        const double layer = bench::secondsOf([&] {
            const auto op = prepare(journal, requestId, body);
            journal.beginSubmission(op, false);
            journal.complete(op, OrvWriteResult::success({op.opId, n}));
        });

        // Outside the timing: the three states' bytes for the floor, and the journal put back to
        // its size so every trip meets the same journal.
        const auto encoded = journal.read([](const State& s) { return json::encode(s); });
        bytes[2] = encoded;
        journal.mutate([&](State& s) {
            auto& record = s.records.at(requestId);
            record.state = "submitted";
            record.receipt.reset();
            bytes[1] = json::encode(s);
            record.state = "prepared";
            record.attempts.reset();
            bytes[0] = json::encode(s);
            s.records.erase(requestId);
        });

        const double floor = bench::secondsOf([&] {
            for (const auto& b : bytes) bench::writeDurably(dir.path(), floorFile, b);
        });
        ratio.add(layer, floor);
        state.SetIterationTime(layer);
    }
    ratio.report(state);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["trips_per_s"] = ratio.oursSeconds() > 0 ? iterations / ratio.oursSeconds() : 0;
    state.counters["floor_per_s"] = ratio.floorSeconds() > 0 ? iterations / ratio.floorSeconds() : 0;
}

BENCHMARK(BM_JournalRoundTrip)
    ->Args({0, 0})
    ->Args({256, 0})
    ->Args({512, 0})
    ->Args({512, 1023})
    ->ArgNames({"settled", "open"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
