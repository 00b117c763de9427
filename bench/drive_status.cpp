// The drive status's refresh pass with the folder list (OrvDriveStatus::refresh(true)) for a busy
// account, beside the three facade reads the pass makes, alone, on the same container:
//   - 20 spaces of about 5,200 items each (100,000 in all), their tree restored from the snapshot a
//     first builder wrote, registered with the facade as the account's live builder;
//   - 20 write journals of 100 open records and 200 unfinished uploads, as bench/facade_reports
//     makes them;
//   - the account's domain with 20 space folders placed in its root.
// The floor is the pending-writes report, the document recovery list and the transfer summary.
// Counters: refresh_ms, reads_ms and ratio = refresh / reads (the goal is at most 1.3).
#include "app/menubar/OrvDriveStatus.h"

#include "bench/BenchAccount.h"
#include "bench/BenchTiming.h"
#include "tests/app/menubar/TestMainThread.h"
#include "tests/support/TestFolder.h"

#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/mounts/OrvTransferReport.h"
#include "Server/tree/OrvSource.h"

#include "Extension/SharedUploadSettings.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int spaceCount = bench::busySpaceCount;

void BM_RefreshWithFolders(benchmark::State& state) {
    platform::Log::setLevel(platform::LogLevel::fault);
    const testsupport::TestFolder dir("orvale-bench-status");
    auto account = bench::busyAccount(dir.path(), 20'260'200);
    const auto& spaces = account.spaces;
    auto source = account.source;
    auto defaults = account.defaults;

    auto domains = std::make_shared<platform::DomainManager>(dir.path());
    domains->addAndWait({bench::kAccount, "Orvale", true, {}});
    const auto root = domains->domains().front().rootFolder;
    for (const auto& space : spaces) fs::create_directory(root / ("Space " + space.id.substr(0, 8)));

    auto services = OrvDriveStatus::engineServices(
        domains, std::make_shared<OrvUploadSettings>(sharedUploadSettings(defaults)));
    services.isConfigured = [] { return true; };  // the keychain and the configuration are not what is timed
    services.signedInUser = [] { return OrvDriveStatus::Services::User{"ada@example.com", bench::kAccount}; };
    services.refreshRecentActivity = nullptr;
    auto main = std::make_shared<menubartest::TestMainThread>();
    platform::WorkerPool workers(4);
    OrvDriveStatus status({main, &workers, platform::systemWallClock(), nullptr}, services);

    bench::RatioToFloor ratio("refresh", "reads");
    for (auto _ : state) {
        const auto ours = bench::sampleOf([&] {
            bool done = false;
            status.refresh(true, [&] { done = true; });
            if (!main->runUntil([&] { return done; }, std::chrono::minutes(2))) throw std::logic_error("no refresh");
        });
        if (status.pendingCount() != spaceCount * 100 || status.spaceFolders().size() != spaceCount || !status.transfer())
            throw std::logic_error("the refresh read less than the account holds");
        const auto floor = bench::sampleOf([&] {
            const auto scope = OrvFacadeScope::current();
            benchmark::DoNotOptimize(OrvPendingWrites::report(scope).writes.size());
            benchmark::DoNotOptimize(OrvDocumentRepairs::documentRecovery(scope).size());
            benchmark::DoNotOptimize(OrvTransferReport::transferSummary(scope, std::chrono::system_clock::now()));
        });
        ratio.add(ours, floor);
    }
    ratio.report(state);
    source->stop();
}
BENCHMARK(BM_RefreshWithFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
