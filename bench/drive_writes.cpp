// Changes on the drive, each beside its bare floor in the same run:
//
// BM_RenameAndBack renames a file and renames it back through DomainConnection: the local API, the
// account domain's tree builder, a real sync feed with its journal on disk, and the emulator in
// this process over TLS; beside a bare client doing the same service work: for each rename, the
// REST read of the project's write permission on a kept-alive connection, then the dispatch frame
// on a WebSocket, its acknowledgement awaited and a fresh snapshot asked for and awaited.
// Counters drive_ms, bare_ms and ratio (the journal's synced writes are most of the difference).
// The engine's REST reads in the measured rounds are counted as rest_reads_per_rename, so a
// change in what a rename asks the service shows beside the floor.
//
// BM_DeleteIn100kSpace deletes one file of a space of 100,000 files through the tree builder's
// delete (preflight, context, usage check, journal and dispatch on a scripted feed that applies
// the delete, confirmation) beside the two step refreshes the delete runs, alone. Counters
// delete_ms, refreshes_ms and ratio.
#include "Extension/DomainConnection.h"
#include "Common/OrvItemIdentity.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/feed/OrvFeedSession.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/tree/OrvSource.h"
#include "bench/BenchTiming.h"
#include "tests/emulator/EmulatorTestSupport.h"
#include "tests/session/DriveConfigFile.h"
#include "tests/session/MemoryKeychain.h"
#include "tests/support/FakeWritingFeed.h"
#include "tests/support/TestFolder.h"
#include "tests/support/WebSocketTestClient.h"

#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using DomainService::Entry;
using DomainService::ItemIdentifier;
using json::Json;

// ---- a rename and back, end to end ------------------------------------------------------------

// The engine in this process serving Ada's account, whose one space the emulator serves.
struct DriveFixture {
    emulatortest::EmulatorHarness emulator;
    std::filesystem::path container = emulator.folder.path() / "container";
    std::shared_ptr<OrvAuth> auth;
    std::shared_ptr<StandaloneServer> server;
    std::optional<DomainConnection> client;
    ItemIdentifier file;

    DriveFixture() {
        ::setenv(std::string(platform::HttpClient::caFileVariable).c_str(), emulator.certificates.caFile().c_str(), 1);
        std::filesystem::create_directories(container);
        const auto config = sessiontest::emulatorDriveConfig(emulator);
        sessiontest::writeDriveConfig(container, config);
        std::ofstream(container / "shared-defaults.json") << json::dump({{"orv.accountUserId", emulatortest::kAda}});

        OrvAuth::Options options = OrvAuth::systemOptions();
        options.container = container;
        options.keychain = std::make_shared<sessiontest::MemoryKeychain>();
        auth = std::make_shared<OrvAuth>(std::move(options));
        auth->signIn("ada@example.com", "correct horse");

        OrvTreeBuilderFactory::set([this, config](const OrvTreeBuilderAssembly& assembly) -> std::shared_ptr<OrvTreeBuilder> {
            auto setup = OrvSource::Setup::from(assembly);
            setup.spacesProvider = [] { return OrvSource::SpaceList{{emulatortest::kSpace, "Studio"}}; };
            setup.makeFeed = [this, config](const std::string& spaceId) -> std::shared_ptr<OrvFeed> {
                auto environment = orvfeed::liveEnvironment(std::make_shared<OrvSessionFeedAuth>(auth), config, container);
                return OrvSyncFeed::make(spaceId, std::move(environment));
            };
            setup.readAccessAllowed = [] { return true; };
            setup.writableProjectsQuery = [this](const std::vector<std::string>& ids, const std::function<bool()>& cancelled) {
                return auth->writableProjects(ids, cancelled);
            };
            auto source = OrvSource::make(std::move(setup));
            source->fileOrganizationEnabled = [] { return true; };
            return source;
        });
        StandaloneServer::Options serverOptions;
        serverOptions.container = container;
        serverOptions.port = 0;
        server = StandaloneServer::make(serverOptions);
        server->run();
        AccountService::CreateAccountParameter create;
        create.identifier = emulatortest::kAda;
        create.displayName = "Ada";
        auto created = DomainConnection::forAccounts("127.0.0.1", server->port(), container).call(create);
        client.emplace("127.0.0.1", server->port(), emulatortest::kAda, created.account.secret);
        auto folder = created.account.rootEntry.identifier;
        for (const char* name : {"Studio", "Album", "Stems"}) folder = childNamed(folder, name).identifier;
        file = childNamed(folder, "notes.txt").identifier;
    }

    ~DriveFixture() {
        server.reset();
        OrvTreeBuilderFactory::set({});
        ::unsetenv(std::string(platform::HttpClient::caFileVariable).c_str());
    }

    // The entry named `name` under `folder`, once the tree shows it.
    Entry childNamed(ItemIdentifier folder, const std::string& name) const {
        DomainService::ListFolderParameter parameter;
        parameter.folderIdentifier = folder;
        for (int attempt = 0; attempt < 600; ++attempt) {
            for (const auto& entry : client->call(parameter).entries)
                if (entry.name == name) return entry;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first tree is on its way
        }
        throw std::runtime_error("no entry named " + name);
    }

    void rename(const std::string& name) {
        DomainService::ModifyMetadataParameter parameter;
        parameter.identifier = file;
        parameter.baseVersion = client->call(DomainService::FetchItemParameter{file}).entry.version;
        parameter.newName = name;
        if (client->call(parameter).stale) throw std::runtime_error("the rename was refused");
        // The round trip ends when the item as the engine answers it has its new name and version,
        // so the next rename starts from them.
        for (int attempt = 0; client->call(DomainService::FetchItemParameter{file}).entry.name != name; ++attempt) {
            if (attempt == 2000) throw std::runtime_error("the rename never showed");
            std::this_thread::yield();
        }
    }
};

// GETs of the service's REST API on one kept-alive connection, as Ada.
class KeptAliveRest {
public:
    KeptAliveRest(emulatortest::EmulatorHarness& emulator, const std::string& accessToken)
        : origin_(emulator.origin()), curl_(curl_easy_init()) {
        if (!curl_) throw std::runtime_error("curl_easy_init");
        for (const auto& [name, value] : emulator.userHeaders(accessToken))
            headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, emulator.certificates.caFile().c_str());
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~KeptAliveRest() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    KeptAliveRest(const KeptAliveRest&) = delete;
    KeptAliveRest& operator=(const KeptAliveRest&) = delete;

    // The body of a 200 answer to GET `pathAndQuery`.
    const std::string& get(const std::string& pathAndQuery) {
        body_.clear();
        const std::string url = origin_ + pathAndQuery;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        long status = 0;
        if (curl_easy_perform(curl_) != CURLE_OK || curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200)
            throw std::runtime_error("GET " + pathAndQuery + " answered " + std::to_string(status));
        return body_;
    }

private:
    static size_t collect(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    std::string origin_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

// A client of the sync socket that sends durable writes and nothing else, and the REST reads a
// rename makes before its write (the write permission of the file's project) on a kept-alive
// connection.
struct BareWriter {
    testsupport::WebSocketTestClient socket;
    KeptAliveRest rest;
    std::int64_t sequence = 0;

    BareWriter(emulatortest::EmulatorHarness& emulator)
        : socket(emulator.syncURL().substr(0, emulator.syncURL().rfind('/')) + "/space/" + emulatortest::kSpace +
                     "?clientId=c11e0000-0000-4000-8000-0000000000be",
                 testsupport::WebSocketOptions{{{"Authorization", "Bearer " + emulator.tokenOf("ada@example.com")},
                                                {"Origin", emulator.origin()}},
                                               emulator.certificates.caFile()}),
          rest(emulator, emulator.tokenOf("ada@example.com")) {
        snapshot();
    }

    Json next(const std::string& type) {
        for (;;) {
            auto text = socket.receive(std::chrono::seconds(20));
            if (!text) throw std::runtime_error("no " + type + " arrived");
            Json frame = json::parse(*text);
            if (frame["type"] == type) return frame;
        }
    }
    void snapshot() {
        socket.send(json::dump({{"type", "hello"}, {"clientId", "c11e0000-0000-4000-8000-0000000000be"}, {"lastSyncId", 0}}));
        next("snapshot");
    }
    void rename(const std::string& name) {
        benchmark::DoNotOptimize(
            rest.get(std::string("/rest/v1/rpc/get_user_project_levels?p_project_ids=%7B") + emulatortest::kProject + "%7D"));
        ++sequence;
        char opId[64];
        std::snprintf(opId, sizeof opId, "0e000000-0000-4000-8000-%012lld", static_cast<long long>(sequence));
        Json op = {{"type", "attachment.rename"}, {"opId", opId}, {"entityId", emulatortest::kFile}, {"fileName", name},
                   {"clientId", "c11e0000-0000-4000-8000-0000000000be"}, {"clientSeq", sequence},
                   {"spaceId", emulatortest::kSpace}, {"timestamp", 1700000000000}, {"v", 1}};
        socket.send(json::dump({{"type", "dispatch"}, {"durableAttachmentWrite", 1}, {"op", op}}));
        next("ack");
        snapshot();
    }
};

// How many of the emulator's recorded requests are REST reads (paths under "/rest/").
std::int64_t restReads(emulatortest::EmulatorHarness& emulator) {
    const auto listed = emulator.control("GET", "requests");
    if (listed.status != 200) throw std::runtime_error("the emulator listed no requests");
    std::int64_t count = 0;
    for (const auto& request : listed.json())
        if (request.at("path").get<std::string>().rfind("/rest/", 0) == 0) ++count;
    return count;
}

void BM_RenameAndBack(benchmark::State& state) {
    DriveFixture drive;
    BareWriter bare(drive.emulator);
    bench::RatioToFloor ratio("drive", "bare");
    const std::int64_t readsBefore = restReads(drive.emulator);
    int round = 0;
    for (auto _ : state) {
        // A name of its own each round: the bare writer puts the file back as it was, so the same
        // rename again would be the same write, which the service answers once.
        const std::string name = "notes-" + std::to_string(++round) + ".txt";
        const double driveTime = bench::secondsOf([&] {
            drive.rename(name);
            drive.rename("notes.txt");
        });
        const double bareTime = bench::secondsOf([&] {
            bare.rename("notes-b.txt");
            bare.rename("notes.txt");
        });
        ratio.add(driveTime, bareTime);
        state.SetIterationTime(driveTime + bareTime);
    }
    ratio.report(state);
    // Each round the bare side read twice, the drive what it needed for its two renames.
    const double renames = 2.0 * round;
    state.counters["rest_reads_per_rename"] =
        renames > 0 ? static_cast<double>(restReads(drive.emulator) - readsBefore - 2 * round) / renames : 0;
}

// ---- a delete in a large space --------------------------------------------------------------------

constexpr const char* bigSpace = "5ace0000-0000-4000-8000-0000000000b1";
constexpr const char* bigProject = "17e00000-0000-4000-8000-0000000000b1";

OrvSpaceRows bigSpaceRows(int files) {
    OrvSpaceRows rows;
    rows.complete = true;
    rows.syncId = 1;
    rows.items.push_back({bigProject, "Archive", std::nullopt, bigProject, std::nullopt, 1'700'000'000, 1'700'000'000});
    for (int f = 0; f < 100; ++f) {
        char id[64];
        std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", f);
        OrvFolder folder;
        folder.id = id;
        folder.itemId = bigProject;
        folder.name = "Folder " + std::to_string(f);
        rows.folders.push_back(folder);
    }
    rows.files.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
        char id[64], version[64];
        std::snprintf(id, sizeof id, "f11e0000-0000-4000-8000-%012d", i);
        std::snprintf(version, sizeof version, "5e500000-0000-4000-8000-%012d", i);
        rows.files.push_back({id, bigProject, rows.folders[static_cast<std::size_t>(i % 100)].id,
                              "file " + std::to_string(i) + ".txt", 1000 + i, "upload", 1'700'000'000.0 + i,
                              1'700'000'000.0 + i, std::string(version), std::nullopt, std::nullopt, std::nullopt});
    }
    return rows;
}

void BM_DeleteIn100kSpace(benchmark::State& state) {
    testsupport::TestFolder folder{"orvale-bench"};
    platform::NotificationCenter center(std::nullopt);
    auto feed = std::make_shared<FakeWritingFeed>(bigSpace);
    auto rows = std::make_shared<OrvSpaceRows>(bigSpaceRows(100'000));
    feed->setRows(*rows);
    feed->onDispatch([feed, rows](const FakeWritingFeed::Write& write) -> FakeWritingFeed::DispatchAnswer {
        const std::string id = write.body.at("entityId").get<std::string>();
        std::erase_if(rows->files, [&](const OrvFile& file) { return file.id == id; });
        rows->syncId = *rows->syncId + 1;
        feed->setRows(*rows);
        return *rows->syncId;
    });

    OrvSource::Setup setup;
    setup.domainIdentifier = "0a000000-0000-4000-8000-0000000000b1";
    setup.rootId = ItemIdentifier(1);
    setup.trashId = ItemIdentifier(2);
    setup.container = folder.path();
    setup.notificationCenter = &center;
    setup.spacesProvider = [] { return OrvSource::SpaceList{{bigSpace, "Big"}}; };
    setup.makeFeed = [feed](const std::string&) -> std::shared_ptr<OrvFeed> { return feed; };
    setup.readAccessAllowed = [] { return true; };
    setup.writableProjectsQuery = [](const std::vector<std::string>&, const std::function<bool()>&) {
        return std::set<std::string>{bigProject};
    };
    auto source = OrvSource::make(std::move(setup));
    source->fileDeletionEnabled = [] { return true; };
    source->schedulesTrashReads = false;
    source->applySpaces();
    source->refreshQueue.sync([] {});

    bench::RatioToFloor ratio("delete", "refreshes");
    for (auto _ : state) {
        Entry entry;
        {
            std::lock_guard guard(source->lock);
            entry = source->entries.at(OrvItemIdentity::itemId(rows->files.front().id));
        }
        const double deleteTime =
            bench::secondsOf([&] { source->deleteItem(entry.identifier, entry.version, false); });
        const double refreshTime = bench::secondsOf([&] {
            source->stepRefresh("deletion preflight");
            source->stepRefresh("attachment deletion acknowledged");
        });
        ratio.add(deleteTime, refreshTime);
        state.SetIterationTime(deleteTime + refreshTime);
    }
    ratio.report(state);
    source->stop();
}

}  // namespace

BENCHMARK(BM_RenameAndBack)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DeleteIn100kSpace)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
