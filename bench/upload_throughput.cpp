// A file going up to the account drive through `orvctl put` and a running engine, against the
// emulator over TLS, beside the bare floor: the same bytes sent by plain libcurl straight to the
// same emulator's multipart routes (create, the same part size and four parts at a time, complete)
// in the same run. orvctl also reads the file once for its SHA-256, asks the engine for every step
// and has the upload registered; the floor does none of that.
//
// Each size starts its own emulator and engine (signed in through a private keyring, see
// tests/session/with-private-keyring) and reports, beside the ratio, the throughput of both sides
// and the peak memory of orvctl and of the engine, which stay flat however large the file.

#include "bench/BenchTiming.h"
#include "tests/support/OrvctlListing.h"
#include "tests/support/Process.h"
#include "tests/support/TestCertificates.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <strings.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn in runMeasured, so orvctl inherits this process's environment, including
// the ORVALE_CA_FILE that UploadRig sets with setenv.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t MiB = 1024 * 1024;
// bareUpload cuts the file by this size, so 64 MiB goes up as one part and 256 MiB as four. The
// floor only compares fairly while this equals the engine's own plan.
constexpr std::int64_t partSize = 64 * MiB;  // what the engine plans a multipart upload with
constexpr int concurrency = 4;               // parts orvctl sends at a time
constexpr const char* adaId = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";
constexpr const char* publishableKey = "sb_publishable_orvale_demo";  // the demo fixture's

// Reads until the stream ends instead of asking for a size first, which files under /proc need
// because they report a size of zero. A file that cannot be opened comes back as an empty string,
// not as an error.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Leading spaces only, but any trailing whitespace, which takes the CR and LF off a header line.
// Text made of spaces alone becomes empty, since erase then runs from 0 to npos.
std::string trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// A program run to its end with its output in a file, and what it cost: its own peak resident
// memory and CPU time, from wait4.
struct Measured {
    // Stays -1 when the program was ended by a signal, so a comparison with 0 catches that as well
    // as an ordinary failure.
    int exitCode = -1;
    std::string output;
    double peakMiB = 0;
    double cpuSeconds = 0;
};

// The output goes to a file and not a pipe, so nobody has to drain it while this thread waits and
// the child cannot block on a full pipe. posix_spawn does not search PATH, so argv[0] must be a
// path to the program.
Measured runMeasured(const std::vector<std::string>& argv, const std::filesystem::path& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1. Duplicating it lets both streams share one file
    // offset, so error text lands after normal output instead of overwriting it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The pointers refer into the strings of argv, which outlive the spawn call. The list has to
    // end in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage usage{};
    // A signal arriving here interrupts the wait without the child having ended, so EINTR only
    // means waiting again. wait4 fills in the usage of this one child, where getrusage would add
    // up all children waited for so far.
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
    Measured out;
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.output = readText(outputFile);
    out.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
    // User and system time together: 1 s and 250000 µs of user time with 0 s and 500000 µs of
    // system time give 1.75.
    out.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return out;
}

// The peak resident memory of a running process (VmHWM), in MiB.
double peakMiBOf(int pid) {
    // The process has to be alive still, because the status file goes away with it and the answer
    // is then 0. strtod skips the blanks after the colon and stops at the unit, so a line with
    // 51200 kB gives 50.
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// libcurl calls this once for each chunk that arrives, hence the append. Returning anything but
// the full byte count would make it fail the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct CurlReply {
    // Remains 0 when the transfer itself failed, so the callers' comparison with 200 covers
    // network and TLS errors too.
    long status = 0;
    std::string body;
    std::string etag;
};

// libcurl passes one whole header line per call. The name is compared without regard to case, and
// the quotes around the value are kept because the complete request sends the ETag back as
// received: a line ETag: "abc" with its line end is stored as "abc", quotes included.
size_t collectETag(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) *static_cast<std::string*>(out) = trimmed(line.substr(5));
    return size * count;
}

// Bytes [next, next + left) of a file, read with pread as libcurl asks for them.
struct FileRange {
    // Borrowed from bareUpload, which opens and closes it. Several workers read through the same
    // descriptor at once, so each keeps its own offset here and the descriptor's shared file
    // position is left unused.
    int fd = -1;
    std::int64_t next = 0;
    std::int64_t left = 0;
};

// Returning 0 tells libcurl the body is complete, which happens once `left` has run down. A short
// pread is fine, as the next call carries on from the advanced offset.
size_t readRange(char* buffer, size_t size, size_t count, void* data) {
    auto* range = static_cast<FileRange*>(data);
    const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(size * count, static_cast<std::uint64_t>(range->left)));
    if (want == 0) return 0;
    const ssize_t n = ::pread(range->fd, buffer, static_cast<size_t>(want), range->next);
    // `want` is above zero here, so a result of 0 means the file ended before the range did.
    // Aborting is needed because the announced length can no longer be met.
    if (n <= 0) return CURL_READFUNC_ABORT;
    range->next += n;
    range->left -= n;
    return static_cast<size_t>(n);
}

// One HTTPS request with plain libcurl, trusting the test authority, without libcurl's
// "Expect: 100-continue" pause (orvctl sends none either); a `range` is sent as the PUT's body.
CurlReply curlRequest(const std::string& method, const std::string& url, const std::filesystem::path& ca,
                      const std::vector<std::string>& headers, const std::string* body, FileRange* range = nullptr) {
    // The handle lives for this one call, so no connection is carried over and each request of the
    // floor opens its own.
    CURL* curl = curl_easy_init();
    // A header name with nothing after the colon tells libcurl to leave that header out.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    CurlReply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // bareUpload calls this from several threads, where libcurl must not use signals for its
    // timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectETag);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.etag);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    if (range) {
        // Upload mode makes the request a PUT, and giving the size up front sends a Content-Length
        // instead of a chunked body.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(range->left));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readRange);
        curl_easy_setopt(curl, CURLOPT_READDATA, range);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else if (body) {
        // libcurl keeps only the pointer, so the body must live until the transfer is over.
        // Setting it also makes the request a POST, and the explicit size allows zero bytes
        // inside.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // For the three common methods the verb follows from what was passed: a range gives PUT, a
    // body gives POST, neither gives GET. A caller naming PUT or POST therefore has to supply the
    // matching argument.
    if (method != "GET" && method != "POST" && method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// The emulator with the demo fixture, Ada signed in, the engine serving her account drive with
// uploads switched on, all in a throwaway folder.
class UploadRig {
public:
    // The steps depend on each other in this order: the emulator is started with the certificates
    // and told to write the container, sign-in and the engine work on that container, and
    // account-drive needs the engine's port. Any failure throws, and the benchmark reports it as a
    // skipped run.
    UploadRig() {
        char pattern[] = "/tmp/orvale-bench-upload-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary folder");
        folder_ = pattern;
        certificates_ = std::make_unique<testsupport::TestCertificates>(folder_ / "tls");
        ::setenv("ORVALE_CA_FILE", certificates_->caFile().c_str(), 1);
        container_ = folder_ / "container";

        // Port 0 lets the system pick a free port, so runs do not collide; the address is then
        // read from the line the emulator prints.
        emulator_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            ORVALE_EMULATOR_BIN, "--fixture", ORVALE_DEMO_FIXTURE, "--port", "0", "--tls-cert",
            certificates_->loopback().certificate.string(), "--tls-key", certificates_->loopback().key.string(),
            "--write-config", container_.string()});
        auto line = emulator_->waitForLine("serving on", 60s);
        if (!line) throw std::runtime_error("the emulator did not start: " + emulator_->output());
        origin_ = trimmed(line->substr(line->find("https://")));

        // The password reaches sign-in on standard input, without a newline since printf %s adds
        // none. The paths stand in single quotes for the shell, so they must not contain one.
        auto signIn = testsupport::run({"/bin/sh", "-c", "printf %s demo-password | '" + std::string(ORVALE_SERVER_BIN) +
                                                             "' --container '" + container_.string() + "' sign-in ada@orvale.test"});
        if (signIn.exitCode != 0) throw std::runtime_error("sign-in failed: " + signIn.out + signIn.err);
        engine_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{ORVALE_SERVER_BIN, "--container", container_.string(), "--port", "0"});
        auto serving = engine_->waitForLine("serving on", 60s);
        if (!serving) throw std::runtime_error("the engine did not start: " + engine_->output());
        port_ = serving->substr(serving->find("127.0.0.1:") + 10);
        port_ = port_.substr(0, port_.find_first_not_of("0123456789"));

        // The temporary stream closes at the end of this statement, so the file is complete before
        // account-drive starts.
        std::ofstream(container_ / "shared-defaults.json") << json{{"orv.fileUploadsEnabled", true}};
        auto mounted = testsupport::run({ORVALE_SERVER_BIN, "--container", container_.string(), "--port", port_, "account-drive"});
        if (mounted.exitCode != 0) throw std::runtime_error("account-drive failed: " + mounted.out + mounted.err);
        // account-drive wrote the account and its spaces to the shared defaults; uploads go on again.
        json defaults = json::parse(readText(container_ / "shared-defaults.json"), nullptr, false);
        if (!defaults.is_object()) throw std::runtime_error("unreadable shared defaults");
        defaults["orv.fileUploadsEnabled"] = true;
        std::ofstream(container_ / "shared-defaults.json") << defaults;

        // The album is looked up inside the studio, so the studio's id has to be found first.
        const auto studio = listedId("root", "Demo Studio");
        album_ = listedId(studio, "Spring Album");

        const std::string grant = json{{"email", "ada@orvale.test"}, {"password", "demo-password"}}.dump();
        // The floor talks to the emulator without the engine, so it needs an access token of its
        // own.
        auto token = curlRequest("POST", origin_ + "/auth/v1/token?grant_type=password", certificates_->caFile(),
                                 {"apikey: " + std::string(publishableKey), "Authorization: Bearer " + std::string(publishableKey),
                                  "Content-Type: application/json"},
                                 &grant);
        bearer_ = json::parse(token.body, nullptr, false).value("access_token", "");
        if (token.status != 200 || bearer_.empty()) throw std::runtime_error("no token for the floor: " + token.body);
    }

    // The engine stops first, while the emulator it talks to is still up, and the folder goes last
    // because both processes work in it. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    ~UploadRig() {
        if (engine_) engine_->stop(SIGTERM, 30s);
        if (emulator_) emulator_->stop(SIGTERM, 30s);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A file of `size` bytes that no block repeats in.
    std::filesystem::path makeFile(std::int64_t size) {
        const auto path = folder_ / ("upload-" + std::to_string(size) + ".bin");
        std::ofstream out(path, std::ios::binary);
        std::string block(static_cast<std::size_t>(MiB), '\0');
        // This xorshift state must not be zero, or it would stay zero and fill the file with
        // zeros. It carries on from block to block, and the fixed start makes the same bytes in
        // every run.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::int64_t left = size; left > 0; left -= MiB) {
            for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                std::memcpy(block.data() + i, &state, 8);
            }
            // The last block is cut to what remains, so sizes that are not whole MiB come out
            // exact.
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, MiB)));
        }
        return path;
    }

    // `orvctl put` of `file` under `name` into the Spring Album, until the file is registered.
    Measured put(const std::filesystem::path& file, const std::string& name) {
        // The output file is truncated at each call, so the message below shows this run only. The
        // target is the id the engine listed for the album, not the emulator's id that the floor
        // uses.
        auto run = runMeasured({ORVCTL_BIN, "--port", port_, "--container", container_.string(), "--domain", adaId, "put",
                                album_, file.string(), "--name", name},
                               folder_ / "orvctl.out");
        if (run.exitCode != 0) throw std::runtime_error("orvctl put failed: " + run.output);
        return run;
    }

    // The floor: create, the parts PUT `concurrency` at a time straight from the file, complete.
    void bareUpload(const std::filesystem::path& file, std::int64_t size) {
        const std::string path = std::string("attachments/") + springAlbum + "/b0000000-0000-4000-8000-0000000000f1";
        // Rounds up, with one part as the minimum even for an empty file: 64 MiB gives 1, 65 MiB
        // gives 2 and 256 MiB gives 4.
        const std::int64_t parts = std::max<std::int64_t>(1, (size + partSize - 1) / partSize);
        const std::vector<std::string> headers{"Authorization: Bearer " + bearer_, "Content-Type: application/json",
                                               "Accept: application/json"};
        const std::string create = json{{"bucket", "attachments"}, {"path", path}, {"contentType", "application/octet-stream"},
                                        {"partCount", parts}, {"spaceId", demoSpace}, {"fileSize", size}}
                                       .dump();
        auto created = curlRequest("POST", origin_ + "/api/storage/multipart/create", certificates_->caFile(), headers, &create);
        const json answer = json::parse(created.body, nullptr, false);
        if (created.status != 200 || !answer.is_object()) throw std::runtime_error("create failed: " + created.body);
        const std::string uploadId = answer.value("uploadId", "");
        const auto urls = answer.value("partUrls", std::vector<std::string>{});
        if (static_cast<std::int64_t>(urls.size()) != parts) throw std::runtime_error("create answered another part count");

        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot read " + file.string());
        // One slot per part, filled by index, so the ETags end up in part order whichever transfer
        // finishes first.
        std::vector<std::string> etags(static_cast<std::size_t>(parts));
        std::mutex lock;
        std::string failure;
        std::int64_t next = 0;
        // Each worker takes the next free part until none is left. After a failure no new part is
        // begun, but those already under way run to their end before the error is thrown.
        auto work = [&] {
            for (;;) {
                std::int64_t index;
                {
                    // Held just for picking the part; keeping it through the transfer would send
                    // the parts one after another.
                    std::lock_guard guard(lock);
                    if (next >= parts || !failure.empty()) return;
                    index = next++;
                }
                // The last part may be shorter: for 65 MiB, index 1 starts at 64 MiB and has 1 MiB
                // left.
                FileRange range{fd, index * partSize, std::min(partSize, size - index * partSize)};
                auto put = curlRequest("PUT", urls[static_cast<std::size_t>(index)], certificates_->caFile(), {}, nullptr, &range);
                std::lock_guard guard(lock);
                if (put.status != 200 || put.etag.empty()) failure = "part " + std::to_string(index + 1) + ": " + put.body;
                etags[static_cast<std::size_t>(index)] = put.etag;
            }
        };
        std::vector<std::thread> pool;
        for (int i = 0; i < std::min<std::int64_t>(concurrency, parts); ++i) pool.emplace_back(work);
        // The workers use the descriptor, the lock and the vectors of this function by reference,
        // so all must have ended before the file is closed or anything is thrown.
        for (auto& t : pool) t.join();
        ::close(fd);
        if (!failure.empty()) throw std::runtime_error(failure);

        json sent = json::array();
        // Part numbers count from 1, the ETag slots from 0.
        for (std::int64_t n = 1; n <= parts; ++n) sent.push_back({{"ETag", etags[static_cast<std::size_t>(n - 1)]}, {"PartNumber", n}});
        const std::string complete = json{{"bucket", "attachments"}, {"path", path}, {"uploadId", uploadId}, {"parts", sent},
                                          {"spaceId", demoSpace}, {"fileSize", size}}
                                         .dump();
        auto done = curlRequest("POST", origin_ + "/api/storage/multipart/complete", certificates_->caFile(), headers, &complete);
        if (done.status != 200) throw std::runtime_error("complete failed: " + done.body);
    }

    int enginePid() const { return engine_->pid(); }

private:
    // Asks again until the name shows up or 60 seconds pass. A failing `ls` counts as not yet
    // ready, and its last output goes into the error.
    std::string listedId(const std::string& folder, const std::string& name) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::string last;
        while (std::chrono::steady_clock::now() < until) {
            auto listing = testsupport::run({ORVCTL_BIN, "--port", port_, "--container", container_.string(), "--domain", adaId, "ls", folder});
            last = listing.out + listing.err;
            if (listing.exitCode == 0)
                if (auto id = testsupport::listedItem(listing.out, name)) return *id;
            std::this_thread::sleep_for(200ms);  // a poll interval while the drive fills, not a synchronisation
        }
        throw std::runtime_error(name + " was never listed: " + last);
    }

    std::filesystem::path folder_;
    std::unique_ptr<testsupport::TestCertificates> certificates_;
    std::filesystem::path container_;
    // Declared before the engine, so if the constructor throws and the destructor body never runs,
    // the engine object is still destroyed first.
    std::unique_ptr<testsupport::Process> emulator_;
    std::unique_ptr<testsupport::Process> engine_;
    std::string origin_;
    std::string port_;
    std::string album_;
    // Fetched once and never renewed, so all rounds have to fit into the 3600 seconds the emulator
    // gives an access token.
    std::string bearer_;
};

// range(0): the file's size in MiB.
void BM_UploadThroughOrvctl(benchmark::State& state) {
    // Setting up the rig and the file happens before the loop and is not timed. Exceptions are
    // turned into SkipWithError, since one leaving the function would end the whole benchmark
    // program.
    const std::int64_t size = state.range(0) * MiB;
    std::unique_ptr<UploadRig> rig;
    std::filesystem::path file;
    try {
        rig = std::make_unique<UploadRig>();
        file = rig->makeFile(size);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    bench::RatioToFloor ratio("orvctl_put", "bare_libcurl");
    double orvctlPeak = 0, orvctlCpu = 0, floorCpu = 0;
    int round = 0;
    for (auto _ : state) {
        try {
            Measured run;
            // The counter gives each round a file name of its own.
            const double ours = bench::secondsOf([&] { run = rig->put(file, "bench-" + std::to_string(++round) + ".bin"); });
            const auto floor = bench::sampleOf([&] { rig->bareUpload(file, size); });
            ratio.add(ours, floor.wall);
            // The peak is the highest of the rounds, while CPU time is summed here and divided by
            // the rounds further down.
            orvctlPeak = std::max(orvctlPeak, run.peakMiB);
            orvctlCpu += run.cpuSeconds;
            floorCpu += floor.cpu;
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    ratio.report(state);
    const double iterations = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(size) / static_cast<double>(MiB);
    // Total data over total time: three rounds of 256 MiB taking 6 s together give 128 MiB/s.
    state.counters["orvctl_MiB_per_s"] = mib * iterations / ratio.oursSeconds();
    state.counters["bare_MiB_per_s"] = mib * iterations / ratio.floorSeconds();
    // orvctl's own CPU (its SHA-256 pass and TLS) against the floor's threads in this process.
    state.counters["orvctl_cpu_ms"] = 1000.0 * orvctlCpu / iterations;
    state.counters["bare_cpu_ms"] = 1000.0 * floorCpu / iterations;
    state.counters["orvctl_peak_MiB"] = orvctlPeak;
    // Read while the rig still exists, as the engine must be running. The figure covers the
    // engine's whole life, its start and the drive setup included.
    state.counters["engine_peak_MiB"] = peakMiBOf(rig->enginePid());
}
// The two sizes cover a single part and four parallel parts. The time the library prints holds
// both sides of a round, so the comparison is in the counters.
BENCHMARK(BM_UploadThroughOrvctl)->Arg(64)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
