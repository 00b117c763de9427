// orvale-load: a load and crash run of the engine, as a program (not a timed test).
//
// Starts orvale-server on a fresh container, makes one plain domain and drives it with clients
// that each work in a folder of their own: create, write, list, fetch, download, rename and trash.
// Every client keeps a model of what the engine acknowledged and checks every download against it.
//
//   1. Load: one client, then N clients (32 by default). Every call must be answered with 200; the
//      report gives throughput and p99 latency of both. Afterwards the engine holds no more
//      descriptors or threads than before the load.
//   2. Crash: rounds of N clients, each ended by kill -9 at a random instant. After each restart
//      every acknowledged write is there (calls that were in flight may have landed or not), and
//      the "contents" folder holds no file that no live item owns.
//
// The default run is short; --long runs 60 s of load and 20 crash rounds. Exit status 0 when
// every check held, 1 otherwise.

#include "Common/AccountService.h"
#include "Common/DomainService.h"
#include "Extension/DomainConnection.h"
#include "platform/SharedDefaults.h"
#include "tests/support/Process.h"
#include "tests/support/TestFolder.h"
#include "tools/support/CommandLine.h"

#include <CLI/CLI.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace DomainService;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the engine ----------------------------------------------------------------------------

class Engine {
public:
    // Only stores the settings; nothing runs until start. The same object starts the engine again
    // on the same container after each crash.
    Engine(std::string binary, fs::path container) : binary_(std::move(binary)), container_(std::move(container)) {}

    void start() {
        // Port 0 lets the system choose a free port, so each start can give another one and
        // clients have to be connected again after it.
        process_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{binary_, "--container", container_.string(), "--port", "0"});
        auto line = process_->waitForLine("serving on 127.0.0.1:", 120s);
        if (!line) throw std::runtime_error("the engine did not start: " + process_->output());
        const auto at = line->find("127.0.0.1:") + 10;
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at)));
    }
    // SIGKILL gives the engine no chance to finish or flush anything, which is the point of the
    // crash rounds. Does nothing when no process is running.
    void kill() {
        if (process_) process_->stop(SIGKILL, 30s);
        process_.reset();
    }
    bool stop() {
        // Clean means that the process ended after SIGTERM with exit status 0. Having no process,
        // or no exit status in time, counts as not clean.
        const bool clean = process_ && process_->stop(SIGTERM, 60s) == std::optional<int>(0);
        process_.reset();
        return clean;
    }
    std::uint16_t port() const { return port_; }
    int pid() const { return process_ ? process_->pid() : -1; }
    const fs::path& container() const { return container_; }

    // Entries of /proc/<pid>/<folder>: open descriptors ("fd") or threads ("task").
    std::size_t count(const char* folder) const {
        // With an error code, a process that has gone gives a count instead of an exception: for a
        // missing folder that is 0.
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid()) + "/" + folder, ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

private:
    std::string binary_;
    fs::path container_;
    std::unique_ptr<testsupport::Process> process_;
    std::uint16_t port_ = 0;
};

// ---- one client's model ----------------------------------------------------------------------

struct FileModel {
    // The plain fields hold the last acknowledged state. A change sets its pending field before
    // the call and clears it after the answer, so a call cut off in between leaves both the old
    // and the possible new value for verify.
    ItemIdentifier id;
    std::string name;
    std::string bytes;
    bool trashed = false;
    // A change whose answer never came (the engine was killed): it may have landed or not.
    std::optional<std::string> pendingName;
    std::optional<std::string> pendingBytes;
    bool pendingTrash = false;
};

// Each client thread has one of its own, so nothing here is locked; they are merged after the
// threads have been joined.
struct Stats {
    std::vector<double> latencies;  // milliseconds
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::vector<std::string> failureTexts;
};

// One thread at a time uses a client: its own thread during run, the main thread otherwise. It
// needs connect first, then prepare, before run. Only the client itself changes its files, which
// is why the model can predict exactly what a download must give.
class Client {
public:
    Client(int number, std::uint64_t seed) : number_(number), random_(seed) {}

    void connect(std::uint16_t port, const std::string& domain, const std::string& secret) {
        // Replaces the connection but keeps the folder and the model, so after a restart the
        // client can check what it knew before the crash.
        connection_ = std::make_unique<DomainConnection>("127.0.0.1", port, domain, secret);
        connection_->setTimeout(120s);
    }

    // Makes the client's folder (once).
    void prepare() {
        // The folder outlives reconnecting and crashes, so asking for it twice would only collide
        // with the existing one.
        if (folder_) return;
        CreateParameter p;
        p.parent = ItemIdentifier::rootContainer;
        p.name = "client-" + std::to_string(number_);
        p.type = EntryType::folder;
        folder_ = connection_->call(p, "").entry.identifier;
    }

    // Calls until `stop` is set. With `crashing`, a call that reaches no engine, or whose answer is
    // cut off, means the engine is gone: the call is remembered as in flight and the client stops.
    // A refusal from the engine is a failure either way.
    void run(const std::atomic<bool>& stop, bool crashing, Stats& stats) {
        // The flag is looked at between steps, so a step under way is finished and its answer
        // still enters the model.
        while (!stop) {
            const auto start = Clock::now();
            try {
                step();
            } catch (const DomainConnection::Error& error) {
                // A JSON reply has no length: one cut off by the kill reads as a malformed 200.
                if (crashing && (error.status() == 0 || error.status() == 200)) return;
                // A failed step counts as a failure and not as a call, and its time stays out of
                // the latencies.
                fail(stats, error.what());
                continue;
            } catch (const std::exception& error) {
                fail(stats, error.what());
                continue;
            }
            // A step counts once even when it makes two requests, as a rename does with its fetch
            // and its change. Its latency covers both.
            ++stats.calls;
            stats.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }

    // Checks every file against what the engine acknowledged; settles changes that were in flight
    // by what the engine holds. Returns the problems found.
    std::vector<std::string> verify() {
        std::vector<std::string> problems;
        // One bad file does not end the check. Each problem is collected, so that the report shows
        // how much was lost.
        for (auto& file : files_) {
            auto report = [&](const std::string& what) {
                problems.push_back("client " + std::to_string(number_) + ", item " + file.id.description() + " (" +
                                   file.name + "): " + what);
            };
            try {
                // A single download gives the content and the entry, so bytes, place and name are
                // compared for the same state of the item.
                const auto [download, bytes] = connection_->call(DownloadItemParameter{file.id, std::nullopt, false, {}});
                const Entry& entry = download.entry;
                // If "abc" was acknowledged and "xyz" was in flight, either is accepted, and the
                // one found becomes the expected content from now on. Any other content means that
                // an acknowledged write was lost or mixed up.
                if (bytes == file.bytes || (file.pendingBytes && bytes == *file.pendingBytes))
                    file.bytes = bytes;
                else
                    report("holds " + std::to_string(bytes.size()) + " bytes that were never acknowledged");
                const bool inTrash = entry.parent == ItemIdentifier::trashContainer;
                // The only uncertain move is into the trash. A file acknowledged as trashed that
                // is found outside it is reported even when a change was pending.
                if (inTrash == file.trashed || (file.pendingTrash && inTrash))
                    file.trashed = inTrash;
                else
                    report(inTrash ? "is in the trash" : "left the trash");
                if (entry.name == file.name || (file.pendingName && entry.name == *file.pendingName))
                    file.name = entry.name;
                else
                    report("is named " + entry.name);
            } catch (const std::exception& error) {
                report(std::string("cannot be read: ") + error.what());
            }
            // Cleared whether or not the file passed, since the question has been settled.
            // Otherwise a later round could accept a value that this check had already ruled out.
            file.pendingBytes.reset();
            file.pendingName.reset();
            file.pendingTrash = false;
        }
        return problems;
    }

    std::size_t fileCount() const { return files_.size(); }

private:
    static void fail(Stats& stats, const std::string& text) {
        ++stats.failures;
        // Ten texts are enough to see what went wrong; the count goes on, so a failing run does
        // not fill memory with messages.
        if (stats.failureTexts.size() < 10) stats.failureTexts.push_back(text);
    }
    std::string randomBytes() {
        // The sizes range from nothing to 64 KiB, and up to 63 bytes are added. Content can
        // therefore be empty, when both draws give 0, and at most 65,599 bytes long.
        static const std::vector<std::size_t> sizes = {0, 1, 100, 4096, 20'000, 65'536};
        const std::size_t size = sizes[random_() % sizes.size()] + random_() % 64;
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>('a' + random_() % 26);
        return bytes;
    }
    // The pointer leads into files_ and is valid only until a file is added, so it must not be
    // kept across create. Gives null when no file qualifies.
    FileModel* pick(bool liveOnly) {
        std::vector<FileModel*> candidates;
        for (auto& file : files_)
            if (!liveOnly || !file.trashed) candidates.push_back(&file);
        if (candidates.empty()) return nullptr;
        return candidates[random_() % candidates.size()];
    }
    std::string freshName() {
        // Names are unique across clients through the client number and within one through the
        // counter. The counter moves on even if the call fails, so a name that may have landed in
        // a crash is not used again.
        return "c" + std::to_string(number_) + "-f" + std::to_string(++names_) + ".txt";
    }

    void step() {
        // Of 100 rolls, 15 create, 20 write, 15 list, 15 fetch, 20 download, 10 rename and 5
        // trash.
        const unsigned roll = random_() % 100;
        FileModel* live = pick(true);
        // Without a live file the only possible step is to create one, even at the limit. The 60
        // counts trashed files as well; once it is reached, rolls below 15 fall through to write,
        // which then gets 35 of 100.
        if (!live || (roll < 15 && files_.size() < 60)) return create();
        if (roll < 35) return write(*live);
        if (roll < 50) return list();
        if (roll < 65) {
            connection_->call(FetchItemParameter{live->id});
            return;
        }
        // Trashed files are downloaded too, as they must keep their content. The result cannot be
        // null, since a live file was found above.
        if (roll < 85) return download(*pick(false));
        if (roll < 95) return rename(*live);
        return trash(*live);
    }

    void create() {
        CreateParameter p;
        p.parent = *folder_;
        p.name = freshName();
        p.type = EntryType::file;
        p.contentStorageType = ContentStorageType::inline_();
        const std::string bytes = randomBytes();
        const Entry entry = connection_->call(p, bytes).entry;
        // The file enters the model only after the engine has answered, because its identifier is
        // not known before.
        files_.push_back(FileModel{entry.identifier, p.name, bytes});
    }
    void write(FileModel& file) {
        // A change names the version it is based on, so the current one is fetched just before. No
        // other client touches this file, so it is still current when the change arrives.
        const Entry current = connection_->call(FetchItemParameter{file.id}).entry;
        const std::string bytes = randomBytes();
        // Set before the call: if the engine dies during it, this is the only trace of the bytes
        // that may have been stored.
        file.pendingBytes = bytes;
        connection_->call(ModifyContentsParameter{file.id, current.version, ContentStorageType::inline_(), false}, bytes);
        file.bytes = bytes;
        file.pendingBytes.reset();
    }
    void list() {
        std::int64_t cursor = 0;
        // Follows the cursor from page to page until the engine says the listing is complete. The
        // bound of 100 pages turns a cursor that does not advance into a failure instead of an
        // endless loop.
        for (int page = 0; page < 100; ++page) {
            const auto listing = connection_->call(ListFolderParameter{*folder_, false, cursor});
            if (listing.complete) return;
            cursor = listing.nextCursor.value_or(0);
        }
        throw std::runtime_error("a listing did not end");
    }
    void download(FileModel& file) {
        const auto [answer, bytes] = connection_->call(DownloadItemParameter{file.id, std::nullopt, false, {}});
        // Pending bytes are not considered here: within one run a write has been answered before
        // the same client goes on to its next step.
        if (bytes != file.bytes)
            throw std::runtime_error("download of " + file.id.description() + " answered bytes never written");
    }
    void rename(FileModel& file) {
        const Entry current = connection_->call(FetchItemParameter{file.id}).entry;
        const std::string name = freshName();
        // The same order as in write: note the change, make it, then accept it and clear the note.
        file.pendingName = name;
        connection_->call(ModifyMetadataParameter{file.id, current.version, name, std::nullopt, {}});
        file.name = name;
        file.pendingName.reset();
    }
    void trash(FileModel& file) {
        const Entry current = connection_->call(FetchItemParameter{file.id}).entry;
        file.pendingTrash = true;
        const auto answer = connection_->call(TrashItemParameter{file.id, current.version});
        // A stale version comes back as a normal answer and not as an exception, so it has to be
        // checked, or the model would call the file trashed while it is not.
        if (answer.stale) throw std::runtime_error("trashing " + file.id.description() + " met a stale version");
        file.trashed = true;
        file.pendingTrash = false;
    }

    int number_;
    // Seeded by main, so each client draws its own sequence, and the same seed draws the same one
    // again.
    std::mt19937_64 random_;
    std::unique_ptr<DomainConnection> connection_;
    std::optional<ItemIdentifier> folder_;
    std::vector<FileModel> files_;
    std::uint64_t names_ = 0;
};

// ---- running clients -------------------------------------------------------------------------

struct PhaseResult {
    // The merged outcome of all clients in one run. The percentiles are in milliseconds over all
    // their steps together, not averages of each client's own.
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    double seconds = 0;
    double p50 = 0;
    double p99 = 0;
    std::vector<std::string> failureTexts;
};

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    // Rounds down: with 100 values 0.99 * 99 = 98.01 selects index 98, the second largest. With
    // few values the result is simply one of the slowest.
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    // Puts the wanted value in its place without sorting everything. It reorders the caller's
    // vector, which does not affect a later call for another fraction.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Runs `clients` until `duration` has passed or `stop` is set by someone else.
PhaseResult runClients(std::vector<Client*> clients, std::chrono::milliseconds duration, bool crashing,
                       std::atomic<bool>& stop) {
    // Sized before the threads start, since each thread holds a reference to its element and a
    // growing vector would move them.
    std::vector<Stats> stats(clients.size());
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back([&, i] { clients[i]->run(stop, crashing, stats[i]); });
    while (!stop && Clock::now() - start < duration) std::this_thread::sleep_for(10ms);
    // Set here also when the time ran out, so the caller must clear the flag before it uses it for
    // another run.
    stop = true;
    // Only after the joins may the statistics be read without a lock.
    for (auto& t : threads) t.join();
    PhaseResult result;
    // Taken after the joins, so the time includes the last steps, whose calls are counted as well.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> latencies;
    for (auto& s : stats) {
        result.calls += s.calls;
        result.failures += s.failures;
        latencies.insert(latencies.end(), s.latencies.begin(), s.latencies.end());
        for (auto& text : s.failureTexts)
            if (result.failureTexts.size() < 10) result.failureTexts.push_back(text);
    }
    result.p50 = percentile(latencies, 0.50);
    result.p99 = percentile(latencies, 0.99);
    return result;
}

void report(const char* label, const PhaseResult& r) {
    std::printf("%-12s %8llu calls in %5.1f s: %8.1f calls/s, p50 %7.2f ms, p99 %7.2f ms, %llu failed\n", label,
                static_cast<unsigned long long>(r.calls), r.seconds, static_cast<double>(r.calls) / r.seconds, r.p50,
                r.p99, static_cast<unsigned long long>(r.failures));
    for (const auto& text : r.failureTexts) std::printf("    failure: %s\n", text.c_str());
    std::fflush(stdout);
}

// Waits until `read` gives at most `bound`, or the deadline passes; the last value read.
std::size_t settleAtMost(const std::function<std::size_t()>& read, std::size_t bound, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    // Reads at least once, so a value already within the bound is returned without waiting. If the
    // deadline passes, the value is still above the bound and the caller decides what that means.
    std::size_t value = read();
    while (value > bound && Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        value = read();
    }
    return value;
}

// Waits until `read` has given the same value for `still`, or the deadline passes; the last value
// read.
std::size_t settleSteady(const std::function<std::size_t()>& read, std::chrono::milliseconds still,
                         std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    std::size_t value = read();
    // Each change starts the quiet period again. With 1 s and a read each 100 ms, about ten equal
    // readings in a row are needed; a count that keeps moving is returned as it is at the
    // deadline.
    auto since = Clock::now();
    while (Clock::now() - since < still && Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        const std::size_t next = read();
        if (next != value) since = Clock::now();
        value = next;
    }
    return value;
}

// Content files that no live item's content row owns.
std::vector<std::string> orphanedContentFiles(const fs::path& container) {
    std::set<std::int64_t> owned;
    // Opened read-only, as the engine is running on the same database at this moment.
    SQLite::Database db((container / "files.db").string(), SQLite::OPEN_READONLY);
    // The join leaves out content rows whose item is marked deleted or has no item row, so a file
    // left over from either counts as an orphan.
    SQLite::Statement rows(db, "SELECT contents.externalIdentifier FROM contents INNER JOIN items "
                               "ON items.id = contents.id WHERE items.deleted = 0");
    while (rows.executeStep()) owned.insert(rows.getColumn(0).getInt64());
    std::vector<std::string> orphans;
    for (const auto& entry : fs::directory_iterator(container / "contents")) {
        const std::string name = entry.path().filename().string();
        // Content files are named by a number alone. Other names are passed over, which also keeps
        // stoll below from throwing on them.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!owned.count(std::stoll(name))) orphans.push_back(name);
    }
    return orphans;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"orvale-load: load and crash run of the Orvale drive engine"};
    toolsupport::addVersionFlag(app, "orvale-load");
    std::string server;
    int clientCount = 32;
    double singleSeconds = 3;
    double loadSeconds = 6;
    int crashRounds = 3;
    bool longRun = false;
    // Random unless given, and printed at the start, so a failing run can be repeated with the
    // same choices. The timing of the threads still differs.
    std::uint64_t seed = std::random_device{}();
    app.add_option("--server", server, "the orvale-server program")->required();
    app.add_option("--clients", clientCount, "clients of the load and the crash rounds");
    app.add_option("--load-seconds", loadSeconds, "seconds of load with every client");
    app.add_option("--crash-rounds", crashRounds, "rounds ended by kill -9");
    app.add_option("--seed", seed, "seed of the clients' choices and of the kill instants");
    app.add_flag("--long", longRun, "60 s of load and 20 crash rounds");
    if (auto code = toolsupport::parse(app, argc, argv, "orvale-load")) return *code;
    // Applied after parsing, so --long overrides --load-seconds and --crash-rounds when they are
    // given together.
    if (longRun) {
        singleSeconds = 10;
        loadSeconds = 60;
        crashRounds = 20;
    }
    std::printf("orvale-load: %d clients, seed %llu\n", clientCount, static_cast<unsigned long long>(seed));

    const testsupport::TestFolder folder("orvale-load");
    const fs::path& container = folder.path();
    bool ok = true;
    try {
        // Idle connection threads end soon, so that their count can be seen to settle (honoured
        // by builds with test hooks; others wait a minute).
        platform::SharedDefaults::inContainer(container).set("serverWorkerIdleLifetime", 1000);
        // The engine is started after the setting above has been written, so that it is in place
        // when the engine comes up.
        Engine engine(server, container);
        engine.start();
        auto accounts = DomainConnection::forAccounts("127.0.0.1", engine.port(), container);
        const auto account =
            accounts.call(AccountService::CreateAccountParameter{"Load", "load-1", std::nullopt, true}).account;

        // One generator gives the clients' seeds first and the kill instants later, so another
        // number of clients also changes the instants for the same seed.
        std::mt19937_64 random(seed);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < clientCount; ++i) clients.push_back(std::make_unique<Client>(i, random()));
        // Asks the engine for its port at each call and not once, because the port can change with
        // each restart.
        auto connectAll = [&] {
            for (auto& client : clients) client->connect(engine.port(), "load-1", account.secret);
        };
        connectAll();
        // Done before the measurements, so the clients' first calls do not weigh on the latencies
        // and the baseline is taken from an engine that has already served each of them.
        for (auto& client : clients) client->prepare();

        // Before the load: what the engine holds once its connection threads have ended.
        const std::size_t threads = settleSteady([&] { return engine.count("task"); }, 1s, 30s);
        const std::size_t descriptors = settleSteady([&] { return engine.count("fd"); }, 1s, 30s);

        // 1. Load.
        std::atomic<bool> stop{false};
        // Converted to milliseconds before the cut to a whole number, so half seconds are kept:
        // 0.5 becomes 500 ms.
        const auto single = runClients({clients[0].get()}, std::chrono::milliseconds(static_cast<int>(singleSeconds * 1000)),
                                       false, stop);
        report("1 client", single);
        // The run before has set the flag; without this the next clients would stop before their
        // first step.
        stop = false;
        std::vector<Client*> all;
        for (auto& client : clients) all.push_back(client.get());
        const auto load = runClients(all, std::chrono::milliseconds(static_cast<int>(loadSeconds * 1000)), false, stop);
        report((std::to_string(clientCount) + " clients").c_str(), load);
        if (single.failures > 0 || load.failures > 0) ok = false;

        const std::size_t descriptorsAfter = settleAtMost([&] { return engine.count("fd"); }, descriptors, 30s);
        // Has longer than the descriptors because an engine without the short idle time keeps its
        // threads for about a minute.
        const std::size_t threadsAfter = settleAtMost([&] { return engine.count("task"); }, threads, 90s);
        std::printf("descriptors %zu before, %zu after; threads %zu before, %zu after\n", descriptors, descriptorsAfter,
                    threads, threadsAfter);
        if (descriptorsAfter > descriptors || threadsAfter > threads) {
            std::printf("FAILED: the engine kept descriptors or threads after the load\n");
            ok = false;
        }
        // Checks the load phase by itself, so that a problem from it is not put down to a crash.
        // It also leaves the model settled for the first round.
        for (auto& client : clients)
            for (const auto& problem : client->verify()) {
                std::printf("FAILED: %s\n", problem.c_str());
                ok = false;
            }

        // 2. Crash rounds.
        std::uniform_int_distribution<int> killAfter(300, longRun ? 5000 : 2000);
        for (int round = 1; round <= crashRounds; ++round) {
            stop = false;
            const auto instant = std::chrono::milliseconds(killAfter(random));
            // Kills from a thread of its own, because runClients keeps this one busy until all
            // clients have ended.
            std::thread killer([&] {
                const auto end = Clock::now() + instant;
                while (!stop && Clock::now() < end) std::this_thread::sleep_for(5ms);
                // The engine goes before the flag is set, so clients are caught in the middle of
                // calls. The other way round they would finish their steps first and nothing would
                // be in flight.
                engine.kill();
                stop = true;
            });
            // The extra 60 s make the kill, and not the duration, end the round.
            const auto result = runClients(all, instant + 60s, true, stop);
            // Joined before the start below, since both change the engine's process and must not
            // overlap.
            killer.join();
            engine.start();
            connectAll();
            std::size_t problems = 0, files = 0;
            for (auto& client : clients) {
                files += client->fileCount();
                // The model carries over from round to round, so files written in round 1 are
                // checked again after each later crash.
                for (const auto& problem : client->verify()) {
                    std::printf("FAILED: %s\n", problem.c_str());
                    ++problems;
                }
            }
            // Looked at after the restart, when the engine has come up again on what the crash
            // left behind.
            const auto orphans = orphanedContentFiles(container);
            std::printf("crash %2d: killed after %4lld ms and %6llu acknowledged calls; %zu files checked, %zu lost, "
                        "%zu orphaned content files\n",
                        round, static_cast<long long>(instant.count()), static_cast<unsigned long long>(result.calls),
                        files, problems, orphans.size());
            std::fflush(stdout);
            for (const auto& text : result.failureTexts) std::printf("    failure: %s\n", text.c_str());
            // Cut-off calls are not failures in a crash round, so anything counted here was
            // refused by the engine or gave a wrong answer.
            if (problems > 0 || !orphans.empty() || result.failures > 0) ok = false;
        }
        // A last stop by SIGTERM shows that the engine still shuts down in order after all the
        // crashes.
        if (!engine.stop()) {
            std::printf("FAILED: the engine did not stop cleanly\n");
            ok = false;
        }
    } catch (const std::exception& error) {
        // Anything thrown, such as an engine that does not come up again after a kill, ends the
        // run as failed, with the final line and exit status still given.
        std::printf("FAILED: %s\n", error.what());
        ok = false;
    }
    std::printf("%s\n", ok ? "orvale-load: every check held" : "orvale-load: FAILED");
    return ok ? 0 : 1;
}
