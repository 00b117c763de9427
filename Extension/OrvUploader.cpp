/*
 * Uploads one file in steps that the engine answers, while the bytes go straight to storage.
 * `upload` has the engine plan the upload as another thread hashes the file, then tries a single
 * PUT for a small file that is not a save, and otherwise sends parts; both ways end with the
 * register step, which yields the entry. `Run` holds the state of one upload: `ask` makes the
 * engine steps, `put` the transfers, and both retry through `pause` against one shared deadline.
 * The validated plan must be stored before any address is checked or any part is cut.
 */
#include "Extension/OrvUploader.h"

#include "Extension/DomainConnection.h"
#include "Extension/OrvUploadPacer.h"

#include "Common/CommonError.h"
#include "platform/AsciiText.h"
#include "platform/HttpClient.h"
#include "platform/Sleeper.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A part address storage refused (403: expired or not signed for this request).
struct AddressRefused {};

std::string failureText(const OrvMultipartError& e) {
    switch (e.kind()) {
        case OrvMultipartError::Kind::failed: return e.text();
        case OrvMultipartError::Kind::wait: return "still waiting: " + e.text();
        case OrvMultipartError::Kind::http: return "the service answered HTTP " + std::to_string(e.status());
        default: return e.what();
    }
}

// Turns the answer's text keys into part numbers, "7" into 7. A key that does not begin with a
// number gets 0, which is no part's number since parts count from 1. When two keys give the same
// number the first stays. An answer without addresses gives an empty map, which `multipart` takes
// as an upload the engine already held.
std::map<std::int64_t, std::string> addressesOf(const OrvUploadResponse& answer) {
    std::map<std::int64_t, std::string> out;
    if (!answer.addresses) return out;
    for (const auto& [key, url] : *answer.addresses) {
        std::int64_t number = 0;
        std::from_chars(key.data(), key.data() + key.size(), number);
        out.emplace(number, url);
    }
    return out;
}

}  // namespace

// A null sleeper or clock is replaced by the system's; the engine and the storage client are kept
// as given.
OrvUploader::OrvUploader(Engine engine, std::shared_ptr<platform::HttpClient> storage,
                         std::shared_ptr<platform::Sleeper> sleeper, std::shared_ptr<platform::MonotonicClock> clock)
    : engine_(std::move(engine)),
      storage_(std::move(storage)),
      sleeper_(sleeper ? std::move(sleeper) : platform::systemSleeper()),
      clock_(clock ? std::move(clock) : platform::systemMonotonicClock()) {}

namespace {

// SHA-256 of a file, its reads running ahead of the hashing on a thread of their own (two blocks
// of 1 MiB take turns), so the hashing does not wait on the copies out of the file. Ends early
// with an empty answer once `stop` is set.
std::string sha256Of(const std::filesystem::path& file, const std::atomic<bool>& stop) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw OrvUploader::Failure("cannot read " + file.string() + ": " + std::error_code(errno, std::generic_category()).message());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);

    // `filled` tells the hashing what the read gave: a positive count is data, 0 ends the work,
    // and a negative value means that `error` holds the reason.
    struct Block {
        std::vector<char> bytes = std::vector<char>(std::size_t{1} << 20);
        ssize_t filled = 0;  // 0 at the end of the file
        int error = 0;
    };
    // Memory stays at 2 MiB however large the file is. Both threads begin with block 0 and
    // alternate, so the blocks are hashed in file order without a queue.
    Block blocks[2];
    std::mutex lock;
    std::condition_variable changed;
    int readyBlocks = 0;  // guarded by lock: blocks read and not yet hashed
    bool done = false;    // guarded by lock: the hashing ended (the reader stops too)
    std::thread reader([&] {
        for (int turn = 0;; turn ^= 1) {
            {
                std::unique_lock guard(lock);
                // A count below 2 means that the block whose turn it is has been hashed and given
                // back, so it can be filled outside the lock.
                changed.wait(guard, [&] { return readyBlocks < 2 || done; });
                if (done) return;
            }
            Block& block = blocks[turn];
            ssize_t n;
            do {
                // A stop looks like the end of the file, so both loops end the way they normally
                // do.
                n = stop ? 0 : ::read(fd, block.bytes.data(), block.bytes.size());
            } while (n < 0 && errno == EINTR);
            // `errno` belongs to the reading thread, so its value travels in the block to the
            // thread that reports it.
            block.error = n < 0 ? errno : 0;
            block.filled = n;
            // Raising the count under the lock also makes the block's bytes, length and error
            // visible to the hashing thread.
            std::lock_guard guard(lock);
            ++readyBlocks;
            changed.notify_all();
            if (n <= 0) return;
        }
    });
    int failure = 0;
    for (int turn = 0;; turn ^= 1) {
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return readyBlocks > 0; });
        }
        const Block& block = blocks[turn];
        if (block.filled < 0) failure = block.error;
        // The reader has returned after such a block, so waiting for another one would never end.
        if (block.filled <= 0) break;
        EVP_DigestUpdate(context.get(), block.bytes.data(), static_cast<std::size_t>(block.filled));
        // The block is given back only after it has been hashed, because the reader may overwrite
        // it from here on.
        std::lock_guard guard(lock);
        --readyBlocks;
        changed.notify_all();
    }
    {
        std::lock_guard guard(lock);
        done = true;
    }
    changed.notify_all();
    reader.join();
    ::close(fd);
    // A read error waits until the thread is joined and the file closed; throwing earlier would
    // destroy a running thread object, which ends the process.
    if (failure)
        throw OrvUploader::Failure("cannot read " + file.string() + ": " + std::error_code(failure, std::generic_category()).message());
    // After a stop the context may hold just a part of the file, so no digest is made from it.
    if (stop) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return platform::hexEncoded(digest, length);
}

}  // namespace

// The flag is never set, so this runs to the end of the file and gives either the whole digest or
// a Failure.
std::string OrvUploader::sha256OfFile(const std::filesystem::path& file) {
    const std::atomic<bool> never{false};
    return sha256Of(file, never);
}

std::string OrvUploader::newIdentity() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure("cannot make an upload identity: no random bytes");
    // These two lines set the version and variant bits of a random UUID (version 4). The upper
    // half of byte 6 becomes 4, so 0xAB turns into 0x4B, and the top bits of byte 8 become 10, so
    // 0xFF turns into 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = platform::hexEncoded(bytes, sizeof bytes);
    // Groups of 8, 4, 4, 4 and 12 digits, 36 characters with the dashes.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

// ---- one upload ------------------------------------------------------------------------------

struct OrvUploader::Run {
    // The order of the fields matters: `upload` fills them by position, and the initializer of
    // `pacer` reads `up` and `options`, which must be set before it. Both are references, so a run
    // must not outlive the call that made it.
    OrvUploader& up;
    const Options& options;
    std::function<void(std::string_view)> progress;
    // What the requests of this upload have in common; `ask` copies it and puts in the command of
    // the step. Its own command holds nothing until `upload` stores the plan there.
    OrvUploadRequest base;
    std::string digest;
    std::int64_t size = 0;
    OrvMultipartPlan plan;  // as the engine answered it at prepare
    // Shared by the engine steps and the parts on all threads, so their waits overlap against one
    // budget instead of having one each.
    platform::MonoTime deadline;  // guarded by deadlineLock
    std::mutex deadlineLock;      // also guards toldPaused
    bool toldPaused = false;
    std::mutex engineLock;    // one step of this upload at a time (the engine would answer "busy")
    std::mutex progressLock;  // progress lines come whole
    // The speed limit's budget, shared by the parts that go at once.
    OrvUploadPacer pacer{options.uploadLimit, up.sleeper_, up.clock_};

    void say(const std::string& line) {
        if (!progress) return;
        std::lock_guard guard(progressLock);
        progress(line);
    }

    // The engine hands out storage addresses; the bytes of the user's file go only to one that
    // names this upload's storage path over https (http to this machine only).
    std::string checkedPartAddress(const std::string& url, std::int64_t number, const std::string& uploadId) const {
        try {
            // Checks against `plan.path()`, so `plan` must be set before the first address
            // arrives.
            return OrvMultipartURL::validate(url, number, uploadId, plan.path());
        } catch (const OrvMultipartError& e) {
            throw Failure("the engine answered an address the file may not go to (part " + std::to_string(number) + ")", e);
        }
    }

    // Sleeps before another attempt; gives up once the wait budget is spent.
    void pause(const std::string& why, double seconds) {
        const auto now = up.clock_->now();
        platform::MonoTime until;
        {
            std::lock_guard guard(deadlineLock);
            until = deadline;
        }
        // The deadline is looked at only when something has to be retried, so a long transfer that
        // keeps succeeding is not cut off by it.
        if (now >= until) throw Failure("gave up after waiting " + std::to_string(options.wait.count()) + " s: " + why);
        const auto left = std::chrono::duration<double>(until - now).count();
        // The last sleep is shortened to what is left, which gives one more attempt at the
        // deadline before giving up. With 12.4 s left, a delay of 30 s becomes 12.4 s and is told
        // as 13 s.
        const double wait = std::min(seconds, left);
        say(why + "; trying again in " + std::to_string(static_cast<long long>(std::ceil(wait))) + " s");
        up.sleeper_->sleep(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(wait)));
    }

    // Returns once uploads are not paused; the caller then starts one part. A pause makes the
    // upload wait without spending its wait budget: the budget starts afresh once it ends.
    // Each look at the pause and what it tells happen as one step, so that the parts waiting out
    // one pause tell it once between them: a part that sees the pause end cannot clear the note
    // while another is about to tell the pause it saw a moment before.
    void waitWhilePaused() {
        if (!options.pausedUntil) return;
        // Local to each part: one that found no pause returns without touching the shared deadline
        // or the note.
        bool waited = false;
        for (;;) {
            {
                std::lock_guard guard(deadlineLock);
                if (!options.pausedUntil()) {
                    if (waited) {
                        toldPaused = false;
                        // With a budget of 600 s, a pause that ends at second 1000 moves the
                        // deadline to at least 1600. `max` keeps a part that notices the end from
                        // ever bringing the deadline forward.
                        deadline = std::max(deadline, up.clock_->now() + options.wait);
                    }
                    return;
                }
                if (!toldPaused) {
                    toldPaused = true;
                    say("uploads are paused; waiting until they resume");
                }
            }
            waited = true;
            // The sleep is outside the lock, so other parts can look at the pause and `pause` can
            // read the deadline meanwhile.
            up.sleeper_->sleep(pausePollInterval);
        }
    }

    // Asks the engine for one step. Waits, 429s, a retryable refusal and an engine that cannot be
    // reached are tried again; a failure `keep` accepts is answered; any other failure ends the
    // upload.
    OrvUploadResponse ask(OrvUploadRequest::Command command,
                          const std::function<bool(const OrvMultipartError&)>& keep = nullptr) {
        OrvUploadRequest request = base;
        // Every step carries the plan the engine answered at prepare, so that the engine sees
        // when the upload's destination changed since.
        if (!command.plan) command.plan = base.command.plan;
        request.command = std::move(command);
        // The delays run 1, 2, 4, 8, 16 and then 30 s, starting again at 1 for each step.
        double backoff = 1;
        for (;;) {
            std::string why;
            double delay = backoff;
            try {
                OrvUploadResponse answer;
                {
                    // Held for the call alone and not for the wait after a failure, so a step that
                    // is being retried does not keep other parts from having addresses signed.
                    std::lock_guard guard(engineLock);
                    answer = up.engine_(request);
                }
                if (answer.kind != OrvUploadResponse::Kind::failure) return answer;
                if (!answer.failure) throw Failure("the engine answered a failure without its reason");
                const OrvMultipartError& e = *answer.failure;
                // Asked before the retry rules, so a caller can take an answer that would
                // otherwise be waited out; `multipart` does so for an open completion.
                if (keep && keep(e)) return answer;
                if (e.kind() == OrvMultipartError::Kind::wait) {
                    why = "waiting: " + e.text();
                } else if (e.kind() == OrvMultipartError::Kind::conflictedCopy) {
                    why = "waiting for the conflicted copy to be confirmed";
                } else if (e.kind() == OrvMultipartError::Kind::http && e.status() == 429) {
                    why = "the service holds the " + std::string(request.command.name()) + " step";
                    // The service's own delay replaces the backoff for this wait only, and 0 is
                    // raised to 1 s. With a backoff of 4 and an answer of 60, the wait is 60 s and
                    // the next backoff is 8.
                    if (e.retryAfter()) delay = std::max<double>(1, static_cast<double>(*e.retryAfter()));
                } else {
                    throw Failure(failureText(e), e);
                }
            } catch (const CommonError& e) {
                // A domain that takes no uploads through upload control says so before anything
                // is sent; the caller decides what to do instead.
                if (e.errorCase() == CommonError::Case::notImplemented) throw;
                if (e.errorCase() == CommonError::Case::timedOut) {
                    why = "the engine is busy";
                } else if (e.errorCase() == CommonError::Case::unknownDomain) {
                    // A restarted engine serves its port before it has made its domains again.
                    why = "the engine does not serve the domain yet";
                } else {
                    throw Failure("the engine refused: " + std::string(e.what()));
                }
            } catch (const DomainConnection::Error& e) {
                // Any status other than 0 means that something did reply, but not as the local API
                // does, so asking again is not tried.
                if (e.status() != 0) throw Failure(e.what());
                why = "the engine cannot be reached";
            }
            pause(why, delay);
            backoff = std::min(backoff * 2, 30.0);
        }
    }

    // Sends bytes [offset, offset + length) of the file to `url`; the ETag storage answered. A
    // request that got no answer is sent again after a pause; one refused before it went out (the
    // file no longer holds the bytes, an address or certificate refused) ends the upload.
    std::string put(const std::string& url, std::int64_t offset, std::int64_t length, const std::string& what) {
        platform::HttpRequest request;
        request.method = "PUT";
        request.url = url;
        // The request names a range of the file instead of holding its bytes, so the same request
        // can be sent again and a large part is not copied into it.
        request.bodyFile = platform::HttpRequest::FileRange{options.file, static_cast<std::uint64_t>(offset),
                                                            static_cast<std::uint64_t>(length)};
        // A redirect would take the user's bytes to an address that was never checked.
        request.followRedirects = false;
        double backoff = 1;
        for (;;) {
            platform::HttpResponse response;
            // Inside the loop, because an attempt that failed may have used the line too: each new
            // attempt pays for the whole length again.
            pacer.pace(length);
            try {
                response = up.storage_->send(request);
            } catch (const platform::HttpError& e) {
                using Kind = platform::HttpError::Kind;
                if (e.kind() == Kind::refused || e.kind() == Kind::tls || e.kind() == Kind::redirect)
                    throw Failure(what + " was not sent: " + e.what());
                pause(what + " was not sent (" + std::string(e.what()) + ")", backoff);
                backoff = std::min(backoff * 2, 30.0);
                continue;
            }
            // Repeating the request with the same address would not help, so the caller gets a new
            // one signed; `put` does not know the upload or the part number.
            if (response.status == 403) throw AddressRefused{};
            if (response.status >= 500 || response.status == 429) {
                pause("storage answered HTTP " + std::to_string(response.status) + " for " + what, backoff);
                backoff = std::min(backoff * 2, 30.0);
                continue;
            }
            if (response.status < 200 || response.status > 299)
                throw Failure("storage answered HTTP " + std::to_string(response.status) + " for " + what);
            auto etag = response.header("ETag");
            // The ETag is what the complete step names the part by, so a transfer without a usable
            // one cannot count as sent.
            if (!etag || etag->empty() || etag->size() > 1024) throw Failure("storage answered " + what + " without an ETag");
            return *etag;
        }
    }

    // One address per part, signed afresh.
    std::map<std::int64_t, std::string> sign(const std::string& uploadId, const std::vector<std::int64_t>& numbers) {
        std::map<std::int64_t, std::string> out;
        // At most 100 numbers go into one step: 250 parts are asked for as 100, 100 and 50.
        for (std::size_t from = 0; from < numbers.size(); from += 100) {
            OrvUploadRequest::Command command;
            command.step = OrvUploadRequest::Command::Step::sign;
            command.uploadId = uploadId;
            command.partNumbers = std::vector<std::int64_t>(
                numbers.begin() + static_cast<std::ptrdiff_t>(from),
                numbers.begin() + static_cast<std::ptrdiff_t>(std::min(numbers.size(), from + 100)));
            auto answer = ask(command);
            for (auto& [number, url] : addressesOf(answer)) out[number] = checkedPartAddress(url, number, uploadId);
        }
        // The answers are compared with the request, so that `sendParts` can rely on finding an
        // address for each number it asked for.
        for (auto n : numbers)
            if (!out.count(n)) throw Failure("the engine signed no address for part " + std::to_string(n));
        return out;
    }

    // Sends each part of `numbers`, `concurrency` at a time; the parts as storage holds them.
    std::vector<OrvMultipartPart> sendParts(const std::string& uploadId,
                                           const std::vector<std::int64_t>& numbers,
                                           std::map<std::int64_t, std::string> addresses) {
        // The create step may have answered addresses for some parts or none; the rest are signed
        // here, before any thread starts.
        std::vector<std::int64_t> unsignedParts;
        for (auto n : numbers)
            if (!addresses.count(n)) unsignedParts.push_back(n);
        if (!unsignedParts.empty())
            for (auto& [n, url] : sign(uploadId, unsignedParts)) addresses[n] = std::move(url);

        std::mutex lock;  // guards the members below and `addresses`
        std::vector<OrvMultipartPart> sent;
        std::exception_ptr failure;
        // Each thread takes the next index from this counter, so no part is taken twice and a
        // quick thread simply takes more parts.
        std::atomic<std::size_t> next{0};
        const std::int64_t count = plan.partCount();
        auto work = [&] {
            for (;;) {
                {
                    std::lock_guard guard(lock);
                    // After a failure no thread begins another part, but parts already under way
                    // run to their own end.
                    if (failure) return;
                }
                const std::size_t index = next.fetch_add(1);
                if (index >= numbers.size()) return;
                const std::int64_t number = numbers[index];
                try {
                    // Part numbers start at 1: with a part size of 8,000,000, part 3 starts at
                    // byte 16,000,000. The length comes from the plan.
                    const std::int64_t offset = (number - 1) * plan.partSize;
                    const std::int64_t length = plan.partBytes(number);
                    std::string url;
                    {
                        std::lock_guard guard(lock);
                        url = addresses.at(number);
                    }
                    std::string etag;
                    // Three new signatures are allowed for a part, so the fourth refusal ends the
                    // upload. Network errors and server errors do not count here; `put` retries
                    // those against the wait budget.
                    for (int resigned = 0;;) {
                        try {
                            // Looked at again before each new attempt after a refusal, so a pause
                            // also holds back a part that was signed anew.
                            waitWhilePaused();
                            etag = put(url, offset, length, "part " + std::to_string(number));
                            break;
                        } catch (const AddressRefused&) {
                            // An address past its time is signed again, a few times at most.
                            if (++resigned > 3) throw Failure("storage refused part " + std::to_string(number) + " again after it was signed anew");
                            url = sign(uploadId, {number}).at(number);
                        }
                    }
                    say("part " + std::to_string(number) + "/" + std::to_string(count) + " sent (" +
                        std::to_string(length) + " bytes)");
                    std::lock_guard guard(lock);
                    sent.push_back({number, etag, length});
                } catch (...) {
                    // No exception may leave a thread's function, as that would end the process,
                    // so it is kept for the caller. The first one wins; later ones are dropped.
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                    return;
                }
            }
        };
        // The calling thread works too, so the pool gets one thread less: a concurrency of 4 with
        // 2 missing parts gives one extra thread. A concurrency of 0 or less still sends, one part
        // at a time.
        const int threads = std::max(1, std::min<int>(options.concurrency, static_cast<int>(numbers.size())));
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i) pool.emplace_back(work);
        work();
        // The threads use this call's locals by reference, so all of them must have ended before
        // the failure is thrown on or the result returned.
        for (auto& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);
        // In the order the parts finished; `multipart` sorts them afterwards.
        return sent;
    }

    DomainService::Entry entryOf(const OrvUploadResponse& answer, Result& result) {
        // A conflicted copy still counts as a registered file: its id is noted for the caller and
        // its entry is returned like any other.
        if (answer.kind == OrvUploadResponse::Kind::conflictedCopy) result.conflictedCopyId = answer.conflictedCopyId;
        if ((answer.kind != OrvUploadResponse::Kind::item && answer.kind != OrvUploadResponse::Kind::conflictedCopy) ||
            !answer.entry)
            throw Failure("the engine did not answer the registered file");
        return *answer.entry;
    }

    void registerUpload(const std::string& uploadId, Result& result) {
        OrvUploadRequest::Command command;
        command.step = OrvUploadRequest::Command::Step::registerUpload;
        command.uploadId = uploadId;
        // The register step repeats the digest, and it comes after a completion that succeeded or
        // that recovery reported.
        command.digest = digest;
        result.entry = entryOf(ask(command), result);
    }

    void requireOurContent(const std::optional<std::string>& saved) {
        // Resuming with a changed file would join parts of two contents, so a saved digest must
        // equal this file's. Where none was saved there is nothing to compare, and the upload goes
        // on.
        if (saved && *saved != digest)
            throw Failure("this upload identity holds other content; upload the file under a new identity",
                          OrvMultipartError::contentMismatch());
    }

    // Whole single-request upload; false when the engine offers none.
    bool singleRequest(Result& result) {
        OrvUploadRequest::Command presign;
        presign.step = OrvUploadRequest::Command::Step::presign;
        // A refused address leads round to a new presign step, for four transfers at most,
        // attempts 0 to 3.
        for (int attempt = 0;; ++attempt) {
            auto answer = ask(presign, [](const OrvMultipartError& e) {
                return e.isFailed(OrvMultipartError::singlePutUnavailableMessage);
            });
            // The filter lets through just one failure, the one saying that no single PUT is
            // available; it makes `upload` fall back to parts.
            if (answer.kind == OrvUploadResponse::Kind::failure) return false;
            // An earlier run with this identity already got its bytes to storage, so nothing is
            // sent again and only the registration is left.
            if (answer.kind == OrvUploadResponse::Kind::recovery && answer.recovery) {
                requireOurContent(answer.recovery->digest);
                registerUpload(answer.recovery->uploadId, result);
                return true;
            }
            const auto addresses = addressesOf(answer);
            // A single PUT is treated as part 1, so its address has to stand under that number.
            if (answer.kind != OrvUploadResponse::Kind::signedAddresses || !addresses.count(1))
                throw Failure("the engine answered no single upload address");
            std::string address;
            try {
                address = OrvSinglePutURL::validate(addresses.at(1), plan.path());
            } catch (const OrvMultipartError& e) {
                throw Failure("the engine answered an address the file may not go to", e);
            }
            std::string etag;
            try {
                waitWhilePaused();
                etag = put(address, 0, size, "the file");
            } catch (const AddressRefused&) {
                if (attempt >= 3) throw Failure("storage refused the upload again after it was signed anew");
                continue;
            }
            say("file sent (" + std::to_string(size) + " bytes)");
            OrvUploadRequest::Command complete;
            complete.step = OrvUploadRequest::Command::Step::complete;
            complete.uploadId = std::string(OrvMultipartPlan::singlePutUploadId);
            // The whole file is reported as one part under the fixed upload id that stands for
            // single PUTs, so this way shares the complete and register steps with uploads in
            // parts.
            complete.parts = std::vector<OrvMultipartPart>{{1, etag, size}};
            complete.digest = digest;
            // The answer is not needed: with no filter given, `ask` returns only on success and
            // throws otherwise.
            ask(complete);
            registerUpload(std::string(OrvMultipartPlan::singlePutUploadId), result);
            return true;
        }
    }

    std::vector<OrvMultipartPart> listed(const std::string& uploadId) {
        OrvUploadRequest::Command list;
        list.step = OrvUploadRequest::Command::Step::list;
        list.uploadId = uploadId;
        auto answer = ask(list);
        // No list in the answer is read as no parts held, so all of them count as missing.
        return answer.parts.value_or(std::vector<OrvMultipartPart>{});
    }

    void multipart(Result& result) {
        OrvUploadRequest::Command recover;
        recover.step = OrvUploadRequest::Command::Step::recover;
        // Asked before anything is created, so that an upload begun under this identity is
        // continued instead of started twice.
        auto state = ask(recover);
        if (state.kind != OrvUploadResponse::Kind::recovery || !state.recovery)
            throw Failure("the engine did not say where the upload stands");

        std::string uploadId;
        std::map<std::int64_t, std::string> addresses;
        std::vector<OrvMultipartPart> held;
        switch (state.recovery->verdict) {
            case OrvMultipartRecovery::Verdict::completed:
                // The bytes are already joined online; after the content check only the
                // registration remains.
                requireOurContent(state.recovery->digest);
                registerUpload(state.recovery->uploadId, result);
                return;
            case OrvMultipartRecovery::Verdict::notStarted: {
                OrvUploadRequest::Command create;
                create.step = OrvUploadRequest::Command::Step::create;
                create.digest = digest;
                auto created = ask(create);
                if (created.kind != OrvUploadResponse::Kind::created || !created.uploadId)
                    throw Failure("the engine did not answer the created upload");
                uploadId = *created.uploadId;
                // Addresses that come with the creation spare a sign step for those parts.
                for (auto& [number, url] : addressesOf(created)) addresses[number] = checkedPartAddress(url, number, uploadId);
                // An upload the engine already held answers no addresses: see what storage has.
                if (addresses.empty()) held = listed(uploadId);
                break;
            }
            case OrvMultipartRecovery::Verdict::openForParts:
                // Checked before any part is listed or sent, so no bytes of another content join
                // the parts already held.
                requireOurContent(state.recovery->digest);
                uploadId = state.recovery->uploadId;
                held = listed(uploadId);
                say("resuming: storage holds " + std::to_string(held.size()) + " of " + std::to_string(plan.partCount()) + " parts");
                break;
        }

        // Each round sends what storage lacks and asks for completion. It runs again only when the
        // completion stayed open and the upload turns out to be still open for parts.
        for (;;) {
            std::set<std::int64_t> have;
            for (const auto& part : held) have.insert(part.partNumber);
            std::vector<std::int64_t> missing;
            // With 5 parts planned and 1, 2 and 4 held, this gives 3 and 5. With none missing, the
            // round goes straight to the completion.
            for (std::int64_t n = 1; n <= plan.partCount(); ++n)
                if (!have.count(n)) missing.push_back(n);
            auto parts = held;
            if (!missing.empty()) {
                auto sent = sendParts(uploadId, missing, addresses);
                parts.insert(parts.end(), sent.begin(), sent.end());
            }
            // Held parts come first and sent ones follow in the order they finished, so the list
            // is put in part order for the completion.
            std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.partNumber < b.partNumber; });

            OrvUploadRequest::Command complete;
            complete.step = OrvUploadRequest::Command::Step::complete;
            complete.uploadId = uploadId;
            complete.parts = parts;
            complete.digest = digest;
            // The open completion is taken out of the usual retries, because it may have succeeded
            // unseen; the recover step below finds that out before anything is repeated.
            auto done = ask(complete, [](const OrvMultipartError& e) { return e.isWait("complete"); });
            if (done.kind != OrvUploadResponse::Kind::failure) break;

            // The completion's outcome is open: the engine asks the service where it stands.
            say("the completion was not confirmed; asking where the upload stands");
            auto again = ask(recover);
            if (!again.recovery) throw Failure("the engine did not say where the upload stands");
            // The completion had worked and only its answer was missing, so it is not asked for
            // again.
            if (again.recovery->verdict == OrvMultipartRecovery::Verdict::completed) break;
            if (again.recovery->verdict != OrvMultipartRecovery::Verdict::openForParts)
                throw Failure("the upload was not started online after all; add the file again");
            // Storage is asked again instead of trusting `parts`, so the next round sends exactly
            // what it does not hold.
            held = listed(uploadId);
            // The old addresses may have run out by now; with an empty map, `sendParts` has the
            // missing parts signed afresh.
            addresses.clear();
        }
        registerUpload(uploadId, result);
    }
};

OrvUploader::Result OrvUploader::upload(const Options& options, const std::function<void(std::string_view)>& progress) {
    // The wait budget starts here, so retries of the prepare step already draw on it.
    Run run{*this, options, progress, {}, {}, 0, {}, clock_->now() + options.wait, {}, {}};
    struct stat st {};
    // `stat` follows links, so a link to a regular file is accepted, while a directory or a pipe
    // is refused.
    if (::stat(options.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure("cannot read " + options.file.string() + ": not a regular file");
    run.size = static_cast<std::int64_t>(st.st_size);

    Result result;
    result.identity = options.identity ? *options.identity : newIdentity();

    run.base.identity = result.identity;
    run.base.parent = options.parent;
    run.base.name = options.name;
    run.base.size = run.size;
    run.base.contentType = options.contentType;
    run.base.existingItem = options.existingItem;
    run.base.saveRevision = options.saveRevision;
    run.base.modificationDate = options.modificationDate;

    // The file's digest is taken while the engine plans the upload; a plan that fails stops it.
    std::atomic<bool> stopDigest{false};
    auto digesting = std::async(std::launch::async, [&] { return sha256Of(options.file, stopDigest); });
    // Locals are destroyed in reverse order, so on an early exit this sets the flag before the
    // future's destructor waits for the hashing thread. Declared before `digesting`, it would let
    // that destructor wait for the whole file to be read.
    struct StopDigest {
        std::atomic<bool>& stop;
        ~StopDigest() { stop = true; }
    } stopOnFailure{stopDigest};

    OrvUploadRequest::Command prepare;
    prepare.step = OrvUploadRequest::Command::Step::prepare;
    auto planned = run.ask(prepare);
    if (planned.kind != OrvUploadResponse::Kind::plan || !planned.plan) throw Failure("the engine answered no upload plan");
    const OrvMultipartPlan plan = *planned.plan;
    try {
        // Part sizes, the part count and the storage path are all taken from this plan later, so
        // it is checked before any of them is used.
        plan.validate();
    } catch (const OrvMultipartError& e) {
        throw Failure("the engine answered an upload plan that is not valid", e);
    }
    // The byte ranges of the parts come from the plan's size, so a different size would leave
    // bytes out or reach past the end of the file.
    if (plan.size != run.size) throw Failure("the engine's upload plan does not fit the file");
    // The engine took the upload: its identity is what resumes it.
    run.say("upload identity " + result.identity);
    // Waits for the hashing to end, and throws here the Failure of a file that could not be read.
    run.digest = digesting.get();
    // The plan was made for the size measured at the start, so a file that has since grown or
    // shrunk is refused before any byte is sent.
    if (::stat(options.file.c_str(), &st) != 0 || static_cast<std::int64_t>(st.st_size) != run.size)
        throw Failure(options.file.string() + " changed while it was read");
    // From here on `ask` adds the plan to the steps; prepare went out without one.
    run.base.command.plan = plan;
    run.plan = plan;

    // The size is tested first, so `singleRequest` asks the engine only for files that may go
    // whole. An empty file, a save, a file above the maximum and an engine without single PUTs all
    // continue with `multipart`.
    if (!plan.isSave() && run.size >= 1 && run.size <= OrvMultipartPlan::singlePutMaximumSize && run.singleRequest(result))
        return result;
    run.multipart(result);
    return result;
}
