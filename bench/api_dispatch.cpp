// Round trips through the local API: ListFolder of a 10,000-entry folder and FetchItem, each
// called with DomainConnection against the dispatcher with a fake backend, and against a bare
// Beast server on loopback that answers the same bytes. The "Bare" runs are the floor (curl,
// sockets, one connection per call); the difference is the dispatcher's pipeline. The "/threads:8"
// runs call from eight clients at once against each server, whose eight workers answer the
// connections. The "Encode" runs time the return record's JSON alone: copied and streamed in
// pieces (the reply path), written whole as text, and through a JSON tree (as it was written
// before), each beside the JSON library writing the same bytes from a tree built in advance
// (counters <way>_ms, dump_ms and ratio).
//
// BM_ListFolder10k_RatioToBare alternates the two servers call by call, alone and from eight
// clients; counters dispatcher_ms, bare_ms and ratio (goals: one client <= 1.10, eight <= 1.25).
//
// BM_AccountListFolder10k lists a 10,000-file folder of an account domain: an engine in this
// process (StandaloneServer, its SQLite store and the account's live tree builder following a
// space held in memory) beside the bare server answering the engine's own reply bytes; counters
// engine_ms, bare_ms and ratio (goal <= 1.5).
#include "Common/Routes.h"
#include "Extension/DomainConnection.h"
#include "Server/api/BackendDispatch.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/tree/OrvSource.h"
#include "bench/BenchFeed.h"
#include "bench/BenchTiming.h"
#include "tests/support/TestFolder.h"
#include "platform/SerialQueue.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using DomainService::ItemIdentifier;

constexpr const char* key = "bench-key";
constexpr const char* secret = "bench-secret";
constexpr int folderSize = 10000;

DomainService::ListFolderReturn makeListing() {
    DomainService::ListFolderReturn listing;
    listing.entries.reserve(folderSize);
    for (int i = 0; i < folderSize; ++i) {
        DomainService::Entry entry;
        entry.name = "file " + std::to_string(i) + ".txt";
        entry.identifier = ItemIdentifier(100 + i);
        entry.parent = ItemIdentifier(1);
        entry.version = {i + 1, i + 1};
        entry.size = 1000 + i;
        entry.metadata.fileSystemFlags = 6;
        listing.entries.push_back(std::move(entry));
    }
    listing.complete = true;
    listing.rank = folderSize;
    return listing;
}

DomainService::FetchItemReturn makeItem() {
    DomainService::FetchItemReturn item;
    item.entry.name = "report.pdf";
    item.entry.identifier = ItemIdentifier(4242);
    item.entry.parent = ItemIdentifier(1);
    item.entry.version = {3, 4};
    item.entry.size = 123456;
    return item;
}

class BenchAccountBackend final : public api::DispatchBackend {
public:
    std::string displayName() const override { return "accounts"; }
    DomainService::CodingScope::Info codingInfo() const override { return {}; }
    platform::SerialQueue& queue() override { return queue_; }
    void checkForDomainApproval(const api::HeaderMap&, const std::string&) override {}
    static void registerCalls(api::BackendCallRegistration&) {}

private:
    platform::SerialQueue queue_{"account backend"};
};

class BenchDomainBackend final : public api::DispatchBackend {
public:
    std::string displayName() const override { return "Bench"; }
    DomainService::CodingScope::Info codingInfo() const override { return {ItemIdentifier(1), ItemIdentifier(2)}; }
    platform::SerialQueue& queue() override { return queue_; }
    void checkForDomainApproval(const api::HeaderMap& headers, const std::string&) override {
        auto it = headers.find("x-authorization");
        if (it == headers.end() || it->second != secret) throw CommonError::authenticationRequired();
    }

    DomainService::ListFolderReturn listFolder(const DomainService::ListFolderParameter&) { return listing_; }
    DomainService::FetchItemReturn fetchItem(const DomainService::FetchItemParameter&) { return item_; }

    static void registerCalls(api::BackendCallRegistration& registration) {
        registration.registerBackendCall(&BenchDomainBackend::listFolder);
        registration.registerBackendCall(&BenchDomainBackend::fetchItem);
    }

private:
    platform::SerialQueue queue_{"backend for Bench"};
    DomainService::ListFolderReturn listing_ = makeListing();
    DomainService::FetchItemReturn item_ = makeItem();
};

// Answers every request with one fixed JSON body, as the dispatcher's JSON replies look.
class BareServer {
public:
    BareServer() : acceptor_(context_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
        for (int i = 0; i < 8; ++i) workers_.emplace_back([this] { serve(); });
    }
    ~BareServer() {
        stopping_ = true;
        // Wake the blocking accept with one last connection.
        asio::io_context wake;
        asio::ip::tcp::socket socket(wake);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
        thread_.join();
        {
            std::lock_guard guard(mutex_);
            accepted_.clear();
        }
        waiting_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    std::uint16_t port() const { return port_; }
    void setBody(std::string body) {
        std::lock_guard guard(mutex_);
        reply_ = std::make_shared<const std::string>("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n" + body);
    }

private:
    void run() {
        while (!stopping_) {
            asio::ip::tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) continue;
            {
                std::lock_guard guard(mutex_);
                accepted_.push_back(std::move(socket));
            }
            waiting_.notify_one();
        }
    }

    // Each worker answers one accepted connection at a time.
    void serve() {
        for (;;) {
            std::unique_lock lock(mutex_);
            waiting_.wait(lock, [this] { return stopping_ || !accepted_.empty(); });
            if (accepted_.empty()) return;
            asio::ip::tcp::socket socket = std::move(accepted_.front());
            accepted_.pop_front();
            lock.unlock();
            answer(socket);
        }
    }

    void answer(asio::ip::tcp::socket& socket) {
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(8u << 20);
        http::read(socket, buffer, parser, ec);
        std::shared_ptr<const std::string> reply;
        {
            std::lock_guard guard(mutex_);
            reply = reply_;
        }
        asio::write(socket, asio::buffer(*reply), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }

    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable waiting_;
    std::deque<asio::ip::tcp::socket> accepted_;
    std::shared_ptr<const std::string> reply_ = std::make_shared<const std::string>();
};

struct Fixture {
    std::shared_ptr<BenchAccountBackend> accounts = std::make_shared<BenchAccountBackend>();
    api::BackendDispatch dispatch{std::optional<std::uint16_t>(0), accounts,
                                  api::domainBackendType<BenchDomainBackend>,
                                  api::BackendDispatch::Options{key, nullptr, nullptr}};
    BareServer bare;
    Fixture() { dispatch["bench"] = std::make_shared<BenchDomainBackend>(); }

    DomainConnection dispatcherClient() const {
        return DomainConnection("127.0.0.1", dispatch.port(), "bench", secret, DomainService::CodingScope::Info{ItemIdentifier(1), ItemIdentifier(2)});
    }
    DomainConnection bareClient() const {
        return DomainConnection("127.0.0.1", bare.port(), "bench", secret, DomainService::CodingScope::Info{ItemIdentifier(1), ItemIdentifier(2)});
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The bytes the dispatcher sends for a return record.
template <class R>
std::string wireBytes(const R& value) {
    DomainService::CodingScope scope(ItemIdentifier(1), ItemIdentifier(2));
    return json::encode(value);
}

DomainService::ListFolderParameter listParameter() {
    DomainService::ListFolderParameter parameter;
    parameter.folderIdentifier = ItemIdentifier(1);
    return parameter;
}

void BM_ListFolder10k_Dispatcher(benchmark::State& state) {
    auto client = fixture().dispatcherClient();
    for (auto _ : state) {
        auto listing = client.call(listParameter());
        benchmark::DoNotOptimize(listing.entries.data());
        if (listing.entries.size() != folderSize) state.SkipWithError("short listing");
    }
}

void BM_ListFolder10k_Bare(benchmark::State& state) {
    if (state.thread_index() == 0) fixture().bare.setBody(wireBytes(makeListing()));
    auto client = fixture().bareClient();
    for (auto _ : state) {
        auto listing = client.call(listParameter());
        benchmark::DoNotOptimize(listing.entries.data());
        if (listing.entries.size() != folderSize) state.SkipWithError("short listing");
    }
}

// Each listing from the dispatcher beside the same listing from the bare server, so both sides
// meet the same load (with eight clients, the calls in flight are of both kinds). Each client
// first lists once from each server untimed: a thread's first listing pays for the memory its
// allocator takes from the system, which would otherwise be charged to whichever side comes first.
void BM_ListFolder10k_RatioToBare(benchmark::State& state) {
    if (state.thread_index() == 0) fixture().bare.setBody(wireBytes(makeListing()));
    auto dispatcher = fixture().dispatcherClient();
    auto bare = fixture().bareClient();
    dispatcher.call(listParameter());
    bare.call(listParameter());
    bench::RatioToFloor ratio("dispatcher", "bare");
    for (auto _ : state) {
        std::size_t listed = 0;
        std::size_t floorListed = 0;
        const double ours = bench::secondsOf([&] { listed = dispatcher.call(listParameter()).entries.size(); });
        const double floor = bench::secondsOf([&] { floorListed = bare.call(listParameter()).entries.size(); });
        if (listed != folderSize || floorListed != folderSize) state.SkipWithError("short listing");
        ratio.add(ours, floor);
        state.SetIterationTime(ours);
    }
    ratio.report(state);
}

void BM_FetchItem_Dispatcher(benchmark::State& state) {
    auto client = fixture().dispatcherClient();
    for (auto _ : state) {
        auto item = client.call(DomainService::FetchItemParameter{ItemIdentifier(4242)});
        benchmark::DoNotOptimize(item.entry.size);
    }
}

void BM_FetchItem_Bare(benchmark::State& state) {
    fixture().bare.setBody(wireBytes(makeItem()));
    auto client = fixture().bareClient();
    for (auto _ : state) {
        auto item = client.call(DomainService::FetchItemParameter{ItemIdentifier(4242)});
        benchmark::DoNotOptimize(item.entry.size);
    }
}

// Our encoding of the listing beside its floor: the JSON library writing the same bytes from a
// tree built in advance. `encode` returns the number of bytes it wrote.
template <class Encode>
void encodeBesideDump(benchmark::State& state, const char* name, Encode&& encode) {
    const auto listing = makeListing();
    DomainService::CodingScope scope(ItemIdentifier(1), ItemIdentifier(2));
    const json::Json tree = json::encodeValue(listing);
    bench::RatioToFloor ratio(name, "dump");
    for (auto _ : state) {
        std::size_t written = 0;
        std::size_t dumped = 0;
        const double ours = bench::secondsOf([&] { written = encode(listing); });
        const double floor = bench::secondsOf([&] { dumped = json::canonical(tree).size(); });
        if (written != dumped) state.SkipWithError("the encodings differ in length");
        ratio.add(ours, floor);
        state.SetIterationTime(ours);
    }
    ratio.report(state);
}

// The share of the dispatcher's time that is the return record's copy and JSON encoding alone,
// streamed in pieces as the reply writes it.
void BM_ListFolder10k_CopyAndEncodeOnly(benchmark::State& state) {
    encodeBesideDump(state, "streamed", [](const DomainService::ListFolderReturn& listing) {
        auto copy = listing;
        std::size_t sent = 0;
        json::writeStreaming(copy, [&](std::string_view piece) { sent += piece.size(); });
        return sent;
    });
}

void BM_ListFolder10k_EncodeAsText(benchmark::State& state) {
    encodeBesideDump(state, "text", [](const DomainService::ListFolderReturn& listing) {
        return json::encode(listing).size();
    });
}

void BM_ListFolder10k_EncodeThroughTree(benchmark::State& state) {
    encodeBesideDump(state, "tree", [](const DomainService::ListFolderReturn& listing) {
        return json::canonical(json::encodeValue(listing)).size();
    });
}

// ---- an account domain --------------------------------------------------------------------

constexpr const char* benchUser = "0a000000-0000-4000-8000-0000000000be";
constexpr const char* benchSpace = "5ace0000-0000-4000-8000-0000000000be";
constexpr const char* benchProject = "17e00000-0000-4000-8000-0000000000be";

// One project whose top level holds every file.
OrvSpaceRows accountFolderRows() {
    OrvSpaceRows rows;
    rows.complete = true;
    const double created = 1'700'000'000;
    rows.items.push_back({benchProject, "Album", std::nullopt, benchProject, std::nullopt, created, created});
    rows.files.reserve(folderSize);
    for (int i = 0; i < folderSize; ++i) {
        char id[40];
        char version[40];
        std::snprintf(id, sizeof id, "f11e0000-0000-4000-8000-%012d", i);
        std::snprintf(version, sizeof version, "5e500000-0000-4000-8000-%012d", i);
        rows.files.push_back({id, benchProject, std::nullopt, "file " + std::to_string(i) + ".txt", 1000 + i, "upload",
                              created + i, created + i, std::string(version), std::nullopt, std::nullopt, std::nullopt});
    }
    return rows;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An engine serving the signed-in account's domain from a temporary container; its tree builder
// follows one space from memory, so only the engine's own work is timed.
struct AccountFixture {
    testsupport::TestFolder folder{"orvale-bench"};
    std::filesystem::path container = folder.path();
    std::shared_ptr<StandaloneServer> server;
    std::optional<DomainConnection> client;
    DomainService::ListFolderParameter listing;
    std::string replyBytes;  // the engine's reply body for `listing`

    AccountFixture() {
        writeFile(container / "orvale-drive.json",
                  R"({"supabaseURL": "https://127.0.0.1:9", "supabasePublishableKey": "bench"})");
        writeFile(container / "shared-defaults.json", std::string(R"({"orv.accountUserId": ")") + benchUser + "\"}");
        OrvTreeBuilderFactory::set([](const OrvTreeBuilderAssembly& assembly) -> std::shared_ptr<OrvTreeBuilder> {
            auto setup = OrvSource::Setup::from(assembly);
            setup.spacesProvider = [] { return OrvSource::SpaceList{{benchSpace, "Bench space"}}; };
            auto rows = std::make_shared<const OrvSpaceRows>(accountFolderRows());
            setup.makeFeed = [rows](const std::string& id) -> std::shared_ptr<OrvFeed> {
                return std::make_shared<BenchFeed>(id, *rows);
            };
            return OrvSource::make(std::move(setup));
        });
        StandaloneServer::Options options;
        options.container = container;
        options.port = 0;
        server = StandaloneServer::make(options);
        server->run();
        AccountService::CreateAccountParameter create;
        create.identifier = benchUser;
        create.displayName = "Bench";
        auto created = DomainConnection::forAccounts("127.0.0.1", server->port(), container).call(create);
        client.emplace("127.0.0.1", server->port(), benchUser, created.account.secret);
        // The root holds the space, the space the project, the project the files.
        auto folder = created.account.rootEntry.identifier;
        for (const char* name : {"Bench space", "Album"}) folder = childNamed(folder, name);
        listing.folderIdentifier = folder;
        const auto reply = client->perform(DomainService::ListFolderParameter::method,
                                           DomainService::ListFolderParameter::endpoint, json::encode(listing), {});
        if (reply.status != 200) throw std::runtime_error("the engine refused the listing");
        replyBytes = reply.body;
    }

    ~AccountFixture() {
        server.reset();
        OrvTreeBuilderFactory::set({});
    }

    ItemIdentifier childNamed(ItemIdentifier folder, const std::string& name) const {
        DomainService::ListFolderParameter parameter;
        parameter.folderIdentifier = folder;
        for (const auto& entry : client->call(parameter).entries)
            if (entry.name == name) return entry.identifier;
        throw std::runtime_error("no folder named " + name);
    }
};

void BM_AccountListFolder10k(benchmark::State& state) {
    AccountFixture account;
    fixture().bare.setBody(account.replyBytes);
    auto bare = fixture().bareClient();
    bench::RatioToFloor ratio("engine", "bare");
    for (auto _ : state) {
        std::size_t listed = 0;
        const double engine = bench::secondsOf([&] { listed = account.client->call(account.listing).entries.size(); });
        if (listed != folderSize) state.SkipWithError("short listing from the engine");
        const double bareTime = bench::secondsOf([&] { listed = bare.call(account.listing).entries.size(); });
        if (listed != folderSize) state.SkipWithError("short listing from the bare server");
        ratio.add(engine, bareTime);
        state.SetIterationTime(engine);
    }
    ratio.report(state);
}

BENCHMARK(BM_ListFolder10k_CopyAndEncodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder10k_EncodeAsText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder10k_EncodeThroughTree)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder10k_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder10k_Dispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder10k_Bare)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder10k_Dispatcher)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
// At least a few seconds of listings: with eight clients, the default would stop after one each.
BENCHMARK(BM_ListFolder10k_RatioToBare)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListFolder10k_RatioToBare)->Threads(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_FetchItem_Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchItem_Dispatcher)->Unit(benchmark::kMicrosecond);
// Bounded by the engine's time rather than a count: some 20 listings in an optimised build, one
// or two where the libraries carry the sanitizers (there a listing's decode alone takes seconds).
BENCHMARK(BM_AccountListFolder10k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
