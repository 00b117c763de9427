// The item database's cost over bare SQLite: create N items in one folder and list them page by
// page (200 a page), through ItemDatabase and through plain SQLite statements on the same table
// layout, in the same run. Counters: layer_ms, bare_ms and ratio = layer / bare.
//
// Both sides write their N rows in one transaction so that the numbers show the layer's own work
// (statement building, rank bookkeeping, clash checks, entry assembly), not the disk's sync time.
#include "Server/store/ItemDatabase.h"
#include "Server/store/StoreSchema.h"
#include "platform/Log.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t pageSize = 200;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvale-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::string nameOf(std::int64_t i) { return "item " + std::to_string(i) + ".txt"; }

// Through the store: createItem for each item, then childItems page by page.
double layerSeconds(std::int64_t n) {
    TempDir dir;
    ItemDatabase db(dir.path / "files.db", [](DomainService::ItemIdentifier) {},
                    [](const std::vector<AccountService::Account>&) {});
    const auto root = db.setAccountRoot("bench-account", "Bench", std::nullopt).identifier;
    const auto start = Clock::now();
    const auto folder = db.transaction([&] {
        const auto f = db.createItem("folder", root, DomainService::EntryType::folder,
                                     DomainService::EntryMetadata::emptyFolder, NameClashPolicy::refuse)
                           .first;
        for (std::int64_t i = 0; i < n; ++i)
            db.createItem(nameOf(i), f, DomainService::EntryType::file, DomainService::EntryMetadata::empty,
                          NameClashPolicy::refuse);
        return f;
    });
    std::int64_t listed = 0;
    std::int64_t anchor = 0;
    for (;;) {
        auto page = db.transaction([&] { return db.childItems(folder, anchor, false, pageSize); });
        if (page.done) break;
        listed += static_cast<std::int64_t>(page.entries.size());
        benchmark::DoNotOptimize(page.entries.data());
        anchor = page.lastRowId;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (listed != n) throw std::runtime_error("layer listed " + std::to_string(listed) + " of " + std::to_string(n));
    return seconds;
}

// Bare SQLite: the same table, one INSERT per row and the same paged SELECT, columns read out.
double bareSeconds(std::int64_t n) {
    TempDir dir;
    SQLite::Database conn((dir.path / "bare.db").string(),
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    conn.exec(schema::createTableStatements().front());
    for (const auto& sql : schema::createIndexStatements())
        if (sql.find("\"contents\"") == std::string::npos) conn.exec(sql);
    const auto metadata = itemstore::storedForm(DomainService::EntryMetadata::empty);
    const auto start = Clock::now();
    {
        conn.exec("BEGIN DEFERRED TRANSACTION");
        conn.exec("INSERT INTO items (id, name, parent, rank, type) VALUES (1, 'folder', 0, 1, 'folder')");
        SQLite::Statement insert(conn,
                                 "INSERT INTO items (name, parent, rank, type, metadata) VALUES (?, 1, ?, 'file', ?)");
        for (std::int64_t i = 0; i < n; ++i) {
            insert.bind(1, nameOf(i));
            insert.bind(2, static_cast<int64_t>(i + 2));
            insert.bind(3, metadata.data(), static_cast<int>(metadata.size()));
            insert.exec();
            insert.reset();
        }
        conn.exec("COMMIT TRANSACTION");
    }
    SQLite::Statement select(conn,
                             "SELECT * FROM items WHERE parent = 1 AND deleted = 0 AND id > ? ORDER BY id LIMIT ?");
    std::int64_t listed = 0;
    std::int64_t anchor = 0;
    for (;;) {
        conn.exec("BEGIN DEFERRED TRANSACTION");
        select.bind(1, static_cast<int64_t>(anchor));
        select.bind(2, static_cast<int64_t>(pageSize));
        std::int64_t rows = 0;
        while (select.executeStep()) {
            anchor = select.getColumn(0).getInt64();
            benchmark::DoNotOptimize(select.getColumn(1).getText());
            benchmark::DoNotOptimize(select.getColumn(10).getBlob());
            ++rows;
        }
        select.reset();
        conn.exec("COMMIT TRANSACTION");
        if (rows == 0) break;
        listed += rows;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (listed != n) throw std::runtime_error("bare listed " + std::to_string(listed));
    return seconds;
}

void BM_StoreItems(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    double layerTotal = 0;
    double bareTotal = 0;
    for (auto _ : state) {
        const double layer = layerSeconds(n);
        const double bare = bareSeconds(n);
        layerTotal += layer;
        bareTotal += bare;
        state.SetIterationTime(layer);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["layer_ms"] = 1000.0 * layerTotal / iterations;
    state.counters["bare_ms"] = 1000.0 * bareTotal / iterations;
    state.counters["ratio"] = bareTotal > 0 ? layerTotal / bareTotal : 0;
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_StoreItems)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Every iteration opens a new database; its start-up lines would bury the results.
    platform::Log::setLevel(platform::LogLevel::fault);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
