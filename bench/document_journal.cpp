// The document edit journal's cost over the bare work it stands on, in the same run:
//
// - BM_DocumentSaveRoundTrip: one save's round trip through the journal (prepare, the durable step
//   before the POST, completion with the receipt: three locked, verified, durable replacements)
//   with 0 or 63 saves already kept, against the floor of writing the journal's final bytes three
//   times with write, fsync, rename and a folder fsync (the three states differ only by a state word
//   and the receipt).
// - BM_DocumentJournalOpen: opening a full journal (64 bases, 64 kept saves, 2048 retired ones),
//   which reads, decodes and validates every entry, against the floor of reading the same bytes,
//   parsing them as JSON and taking their SHA-256.
//
// Counters: layer_ms and floor_ms per operation, and ratio = layer / floor. Runs on the disk under
// $ORVALE_BENCH_DIR (default: the system temp folder): point it at a disk-backed folder.
#include "Common/Json.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditJournal.h"
#include "bench/BenchDurable.h"
#include "bench/BenchTiming.h"
#include "platform/AtomicFile.h"
#include "tests/support/TestFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using Journal = OrvDocumentEditJournal;

const std::string kAccount = "2d3e9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";
const std::string kSpace = "1c2d9b7a-9a38-4d5b-8e31-0c2d9b7a6e11";

fs::path benchRoot() {
    const char* root = std::getenv("ORVALE_BENCH_DIR");
    return root && *root ? fs::path(root) : fs::temp_directory_path();
}

std::string documentId(std::int64_t n) {
    char id[48];
    std::snprintf(id, sizeof id, "0b7e1a52-9a38-4d5b-8e31-%012lld", static_cast<long long>(n));
    return id;
}

// A page of Markdown, about 6 KB.
std::string page(std::int64_t n) {
    std::string text = "# Chapter " + std::to_string(n) + "\n\n";
    for (int line = 0; line < 80; ++line)
        text += "Line " + std::to_string(line) + " of the draft, with a link to https://example.test/a/b and \"quotes\".\n";
    return text;
}

OrvDocumentEditBase baseOf(std::int64_t n) {
    OrvDocumentEditBase base;
    base.accountId = kAccount;
    base.docId = documentId(n);
    base.spaceId = kSpace;
    base.title = "Chapter " + std::to_string(n);
    base.updatedAt = "2024-01-02T03:04:05.123Z";
    base.baseContentRev = n + 1;
    base.baseToken = "token-" + std::to_string(n);
    base.markdown = page(n);
    return base;
}

// Keeps `saves` completed saves, each over its own base, and `retired` cleared ones.
void fill(Journal& journal, std::int64_t saves, std::int64_t retired) {
    std::lock_guard lock(journal.lock);
    Journal::Disk disk = journal.disk();
    for (std::int64_t i = 0; i < saves; ++i) {
        auto base = baseOf(i);
        base.finderContentRevision = 1000 + i;
        disk.bases.emplace(base.journalKey(), base);
        OrvDocumentSaveRequest request;
        request.requestIdentifier = "doc-save:" + std::to_string(i);
        request.accountId = kAccount;
        request.spaceId = kSpace;
        request.docId = base.docId;
        request.contentVersion = base.journalKey();
        request.saveId = "5f0c7d1e-2b3a-4c5d-8e9f-" + documentId(i).substr(24);
        request.body = OrvDocumentSaveRequest::saveBody(base, base.markdown + "Edited.\n", request.saveId);
        request.bodyDigest = OrvText::sha256Hex(request.body);
        OrvDocumentSaveReceipt receipt;
        receipt.docId = base.docId;
        receipt.seq = i;
        disk.saves.emplace(Journal::requestKey(request.requestIdentifier),
                           Journal::Record{request, Journal::State::completed, receipt});
    }
    if (retired > 0) {
        disk.format = 2;
        disk.retired.emplace();
        for (std::int64_t i = 0; i < retired; ++i) {
            const std::string key = OrvText::sha256Hex("retired:" + std::to_string(i));
            OrvDocumentSaveReceipt receipt;
            receipt.docId = documentId(i % 64);
            receipt.seq = i;
            disk.retired->emplace(key, Journal::Retired{OrvText::sha256Hex(key), receipt.docId, receipt});
        }
    }
    journal.persist(disk);
}

void BM_DocumentSaveRoundTrip(benchmark::State& state) {
    const std::int64_t kept = state.range(0);
    const testsupport::TestFolder dir("orvale-bench", benchRoot());
    const fs::path url = Journal::fileURL(dir.path(), kAccount, kSpace);
    Journal journal(url, kAccount, kSpace);
    fill(journal, kept, 0);
    const auto edited = baseOf(kept);
    {
        std::lock_guard lock(journal.lock);
        journal.recordBase(edited);
    }
    const fs::path floorFile = dir.path() / "floor.json";

    bench::RatioToFloor ratio("layer", "floor");
    std::int64_t n = 0;
    for (auto _ : state) {
        const Journal::Disk before = [&] {
            std::lock_guard lock(journal.lock);
            return journal.disk();
        }();
        const std::string id = "trip:" + std::to_string(n++);
        const double layer = bench::secondsOf([&] {
            const auto request = journal.prepareSave(id, edited.docId, edited.journalKey(), edited.markdown + "One more line.\n");
            journal.beginSend(request);
            OrvDocumentSaveReceipt receipt;
            receipt.docId = edited.docId;
            receipt.seq = n;
            journal.completeSave(request, receipt);
        });

        // Outside the timing: the final bytes for the floor, and the journal put back as it was.
        const std::string bytes = *platform::AtomicFile::read(url);
        {
            std::lock_guard lock(journal.lock);
            journal.persist(before);
        }
        const double floor = bench::secondsOf([&] {
            for (int i = 0; i < 3; ++i) bench::writeDurably(dir.path(), floorFile, bytes);
        });
        ratio.add(layer, floor);
        state.SetIterationTime(layer);
    }
    ratio.report(state);
}

BENCHMARK(BM_DocumentSaveRoundTrip)->Arg(0)->Arg(63)->ArgName("kept")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DocumentJournalOpen(benchmark::State& state) {
    const testsupport::TestFolder dir("orvale-bench", benchRoot());
    const fs::path url = Journal::fileURL(dir.path(), kAccount, kSpace);
    {
        Journal journal(url, kAccount, kSpace);
        fill(journal, 64, 2048);
    }
    bench::RatioToFloor ratio("layer", "floor");
    std::size_t kept = 0;
    for (auto _ : state) {
        const double layer = bench::secondsOf([&] {
            Journal opened(url, kAccount, kSpace);
            kept += opened.disk().saves.size();
        });
        const double floor = bench::secondsOf([&] {
            const auto bytes = *platform::AtomicFile::read(url);
            const auto parsed = json::parse(bytes);
            benchmark::DoNotOptimize(parsed.size());
            benchmark::DoNotOptimize(OrvText::sha256Hex(bytes));
        });
        ratio.add(layer, floor);
        state.SetIterationTime(layer);
    }
    if (kept != 64 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("the journal lost saves");
    ratio.report(state);
    state.counters["file_kb"] = static_cast<double>(fs::file_size(url)) / 1024.0;
}

BENCHMARK(BM_DocumentJournalOpen)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
