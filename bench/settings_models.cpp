// The settings models over a busy account, each beside the bare floor of the same work in the
// same run:
//   - OrvAccountModel::refresh() for 20 spaces of about 5,200 items each (100,000 in all) whose
//     tree a live builder holds, 20 write journals of 100 open records and 200 unfinished uploads
//     (as bench/drive_status makes them); the spaces listing is answered from memory, the projects
//     come from the live tree. Floor: the facade's reports alone (the pending-writes report and the
//     document recovery list). Goal: at most 1.3.
//   - OrvLocalStorageModel::measure() over 10,000 files placed in the account's domain. Floor: an
//     lstat of each of the same files. Goal: at most 2.
// Counters: <ours>_ms, <floor>_ms and ratio = ours / floor.
#include "app/menubar/OrvAccountModel.h"
#include "app/settings/OrvLocalStorageModel.h"

#include "bench/BenchAccount.h"
#include "bench/BenchTiming.h"
#include "tests/app/menubar/TestMainThread.h"
#include "tests/support/TestFolder.h"

#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/tree/OrvSource.h"

#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int spaceCount = bench::busySpaceCount;

void BM_AccountRefresh(benchmark::State& state) {
    platform::Log::setLevel(platform::LogLevel::fault);
    const testsupport::TestFolder dir("orvale-bench-settings");
    auto account = bench::busyAccount(dir.path(), 20'260'300);
    const auto& spaces = account.spaces;
    auto source = account.source;
    auto defaults = account.defaults;
    // The projects' titles come with a pass of the live builder, as its feeds deliver them.
    source->refresh("projects", true, true);

    OrvAuth auth(OrvAuth::Options{});
    auto facade = OrvAccountFacade::engine(auth, defaults, nullptr, "orvale.test");
    OrvAuth::Session session;
    session.userId = bench::kAccount;
    session.email = "ada@example.com";
    facade->session = [session] { return std::optional<OrvAuth::Session>(session); };
    std::vector<OrvAuth::Space> listing;
    for (const auto& space : spaces) listing.push_back({space.id, "Space " + space.id.substr(0, 4), {}, {}});
    facade->listSpaces = [listing] { return listing; };
    platform::WorkerPool workers(4);
    std::atomic<int> inFlight = 0;
    facade->background = [&](std::function<void()> work) {
        ++inFlight;
        workers.async([&inFlight, work = std::move(work)] {
            work();
            --inFlight;
        });
    };
    auto main = std::make_shared<menubartest::TestMainThread>();
    OrvAccountModel::Context context;
    context.mainThread = main;
    context.workers = &workers;
    context.auth = &auth;
    context.facade = facade;
    OrvAccountModel model(context);

    bench::RatioToFloor ratio("refresh", "reports");
    for (auto _ : state) {
        const auto ours = bench::sampleOf([&] {
            model.refresh();
            if (!main->runUntil([&] { return inFlight == 0 && model.spaces().size() == spaceCount; },
                                std::chrono::minutes(2)))
                throw std::logic_error("no refresh");
            main->runPending();
        });
        if (model.pendingWrites().size() != spaceCount * 100 + 200 || model.spaces().front().projects.empty())
            throw std::logic_error("the refresh read less than the account holds: " +
                                   std::to_string(model.pendingWrites().size()) + " rows, " +
                                   std::to_string(model.spaces().front().projects.size()) + " projects");
        const auto floor = bench::sampleOf([&] {
            const auto scope = OrvFacadeScope::current();
            benchmark::DoNotOptimize(OrvPendingWrites::report(scope).writes.size());
            benchmark::DoNotOptimize(OrvDocumentRepairs::documentRecovery(scope).size());
        });
        ratio.add(ours, floor);
    }
    ratio.report(state);
    source->stop();
}
BENCHMARK(BM_AccountRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MeasureStorage(benchmark::State& state) {
    platform::Log::setLevel(platform::LogLevel::fault);
    const testsupport::TestFolder dir("orvale-bench-storage");
    auto domains = std::make_shared<platform::DomainManager>(dir.path());
    domains->addAndWait({bench::kAccount, "Orvale", true, {}});
    const auto root = domains->domains().front().rootFolder;
    std::vector<fs::path> files;
    for (int n = 0; n < 10'000; ++n) {
        const auto relative = "Space " + std::to_string(n % 20) + "/file " + std::to_string(n) + ".bin";
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << std::string(1000 + n % 7000, 'x');
        struct stat st {};
        ::stat((root / relative).c_str(), &st);
        domains->recordPlaced(bench::kAccount, platform::MaterializedItem{std::to_string(1000 + n), relative, false,
                                                                          st.st_size,
                                                                          std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 +
                                                                              st.st_mtim.tv_nsec});
        files.push_back(root / relative);
    }
    OrvStorageScan::Drive drive;
    drive.domains = domains;
    drive.isAccountDomain = [](const std::string& id) { return id == bench::kAccount; };
    drive.mountedSpaces = [] { return OrvMounts::SpaceList{}; };
    auto inline_ = [](std::function<void()> work) { work(); };
    OrvLocalStorageModel model(drive, OrvSettingsExecutors{inline_, inline_}, {});

    bench::RatioToFloor ratio("measure", "lstat");
    for (auto _ : state) {
        const auto ours = bench::sampleOf([&] { model.measure(); });
        if (!model.downloadedBytes() || *model.downloadedBytes() == 0 || model.unmeasured() != 0)
            throw std::logic_error("the measurement missed files");
        const auto floor = bench::sampleOf([&] {
            std::int64_t bytes = 0;
            for (const auto& file : files) {
                struct stat st {};
                if (::lstat(file.c_str(), &st) == 0) bytes += static_cast<std::int64_t>(st.st_blocks) * 512;
            }
            benchmark::DoNotOptimize(bytes);
        });
        ratio.add(ours, floor);
    }
    ratio.report(state);
}
BENCHMARK(BM_MeasureStorage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
