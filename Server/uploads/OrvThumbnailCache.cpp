/*
 * Returns poster images by key from a sharded in-memory cache and fetches missing ones within a
 * request budget. A caller first looks in its shard, then under mutex_ either joins the flight
 * already running for the key or starts one, which waits for a slot, asks the route for an address
 * and downloads the poster. The outcome is recorded, even "no poster", and passed to the flight's
 * waiters. mutex_ is taken before a shard's lock, not after it, and no request runs with either
 * held. removeAll raises generation_, which makes flights begun earlier end with nothing.
 */
#include "Server/uploads/OrvThumbnailCache.h"

#include "Common/Json.h"
#include "Server/contract/OrvContractAnswers.h"
#include "Server/feed/OrvFeedWriting.h"

#include <algorithm>
#include <limits>

namespace {

using Answer = OrvThumbnailAnswer;
using Result = OrvThumbnailResult;

Answer transport(std::string message) { return Answer{Answer::Transport{std::move(message)}}; }

}  // namespace

// ---- one poster download ---------------------------------------------------------------------

OrvThumbnailDownload::OrvThumbnailDownload(std::int64_t limit) : limit_(std::max<std::int64_t>(limit, 0)) {}

// The first answer stands; a later one is dropped.
void OrvThumbnailDownload::finish(OrvThumbnailAnswer answer) {
    if (!answer_) answer_ = std::move(answer);
}

void OrvThumbnailDownload::answered(const platform::HttpResponse& response) {
    // A redirect is turned into a transport failure before the general status test, so it is
    // remembered as a temporary failure and its target is not requested.
    if (response.status >= 300 && response.status < 400) return finish(transport("poster redirect refused"));
    // The body of an error answer is dropped, but the status is kept: readImageAnswer treats 403
    // and 404 differently from the rest.
    if (response.status != 200) return finish(Answer{Answer::Http{static_cast<int>(response.status), {}}});
    // The cast to unsigned is sound because the constructor raises a negative limit to 0.
    if (static_cast<std::uint64_t>(response.body.size()) > static_cast<std::uint64_t>(limit_))
        return finish(transport("poster exceeds byte limit"));
    finish(Answer{Answer::Http{200, response.body}});
}

void OrvThumbnailDownload::failed(const platform::HttpError& error) {
    switch (error.kind()) {
        case platform::HttpError::Kind::tooLarge: return finish(transport("poster exceeds byte limit"));
        case platform::HttpError::Kind::timeout: return finish(transport("poster request timed out"));
        case platform::HttpError::Kind::redirect: return finish(transport("poster redirect refused"));
        default: return finish(transport(error.what()));  // names the origin at most
    }
}

// Moves the stored answer out, so it can be called only on an object that is being given up. If
// neither answered nor failed was called, the result still is a proper transport failure.
OrvThumbnailAnswer OrvThumbnailDownload::answer() && {
    if (answer_) return std::move(*answer_);
    return transport("poster request cancelled");
}

// ---- the cache ---------------------------------------------------------------------------------

namespace {

// Takes the smaller of two shares. As an example, 60 requests at a budget fraction of 0.5 give 30;
// a bearer limit of 600 over 4 machines gives 150, less a presign limit of 100 leaves 50, and a
// share of 0.5 makes 25, so the allowance is 25. Fractions are cut off. The divisor is at least 1,
// and a share that comes out at zero or below still leaves an allowance of 1.
std::int64_t allowanceOf(const OrvThumbnailCache::Settings& s) {
    const auto own = static_cast<std::int64_t>(static_cast<double>(s.rateLimit.limit) * s.budgetFraction);
    const std::int64_t perMac = s.bearerLimit.limit / std::max<std::int64_t>(s.macsPerIP, 1) - s.presignLimit.limit;
    const auto shared = static_cast<std::int64_t>(static_cast<double>(perMac) * s.ipShareFraction);
    return std::max<std::int64_t>(1, std::min(own, shared));
}

}  // namespace

// allowance_ reads settings_ and slots_ reads clock_, the members and not the parameters that were
// moved from. Both must therefore be declared ahead of their users in the class, since members are
// initialized in that order.
OrvThumbnailCache::OrvThumbnailCache(Settings settings, std::shared_ptr<platform::MonotonicClock> clock,
                                     std::function<void(std::string_view)> log, Fetch fetch)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : platform::systemMonotonicClock()),
      log_(log ? std::move(log) : [](std::string_view) {}),
      fetch_(std::move(fetch)),
      allowance_(allowanceOf(settings_)),
      slots_(clock_, std::max<std::int64_t>(1, settings_.maxConcurrent)) {}

std::int64_t OrvThumbnailCache::allowance() const { return allowance_; }

std::int64_t OrvThumbnailCache::requestsStarted() const {
    std::lock_guard guard(mutex_);
    return requestsStarted_;
}

std::int64_t OrvThumbnailCache::flightWaitersForTesting(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto flight = flights_.find(key);
    return flight == flights_.end() ? 0 : flight->second->waiters;
}

// Empties the shards but leaves the running flights, the budget and the block alone: clearing the
// cache does not earn new requests. The raised generation keeps a flight that is still out from
// storing its result. It takes mutex_ itself, so a caller must not hold it.
void OrvThumbnailCache::removeAll() {
    std::lock_guard guard(mutex_);
    ++generation_;
    for (Shard& shard : shards_) {
        std::lock_guard shardGuard(shard.mutex);
        shard.entries.clear();
    }
    entryCount_ = 0;
    totalBytes_ = 0;
}

void OrvThumbnailCache::noteFileOpenRateLimited() {
    std::lock_guard guard(mutex_);
    const auto until = clock_->now() + Seconds(settings_.bearerLimit.blockSeconds);
    // A block that already lasts as long or longer is kept, and then nothing is logged either.
    if (blockedUntil_ >= until) return;
    blockedUntil_ = until;
    log_("a file open answered 429; no thumbnail requests for " + std::to_string(settings_.bearerLimit.blockSeconds) +
         " s");
}

// Only looks, and must be called with mutex_ held; takeBudget is what spends. The block is tested
// first, and at its end time requests are allowed again.
bool OrvThumbnailCache::budgetAllows(platform::MonoTime now) {
    if (now < blockedUntil_) return false;
    // A sliding window: send times are added in order, so the oldest is at the front. With a
    // window of 60 seconds a request sent at second 0 stops counting at second 60.
    const auto window = Seconds(settings_.rateLimit.windowSeconds);
    while (!sent_.empty() && now - sent_.front() >= window) sent_.pop_front();
    if (static_cast<std::int64_t>(sent_.size()) < allowance_) {
        budgetLogged_ = false;
        return true;
    }
    // One log line for each time the budget runs out; the flag is cleared when a request is
    // allowed again.
    if (!budgetLogged_) {
        log_("thumbnail budget spent (" + std::to_string(allowance_) + " per " +
             std::to_string(settings_.rateLimit.windowSeconds) + " s); no thumbnails until the window frees");
        budgetLogged_ = true;
    }
    return false;
}

// Tests and spends under one lock. Several flights may have passed the earlier looks with a single
// request left, and here only one of them gets it. It is handed to the fetch as a callback, so the
// fetch must run without mutex_.
bool OrvThumbnailCache::takeBudget() {
    std::lock_guard guard(mutex_);
    const auto now = clock_->now();
    if (!budgetAllows(now)) return false;
    sent_.push_back(now);
    ++requestsStarted_;
    return true;
}

// The caller holds the shard's lock. The two layers of the result differ: no value means there is
// no fresh entry, while a null pointer inside means a fresh entry that remembers there is no
// poster, which is a hit as well. An entry is stale from the very moment it expires.
std::optional<std::shared_ptr<const OrvThumbnailCache::Bytes>> OrvThumbnailCache::freshHit(
    Shard& shard, const HashedKey& key, platform::MonoTime now) {
    const auto cached = shard.entries.find(key);
    if (cached == shard.entries.end() || cached->second.expires <= now) return std::nullopt;
    cached->second.used = useCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    return cached->second.value.bytes;
}

// Callers hold both mutex_ and the shard's lock. The size is subtracted first, because the
// iterator is no longer valid after the removal.
void OrvThumbnailCache::erase(Shard& shard, Entries::iterator entry) {
    totalBytes_ -= sizeOf(entry->second.value);
    --entryCount_;
    shard.entries.erase(entry);
}

void OrvThumbnailCache::evictLeastRecentlyUsed() {
    // Every shard is held while the oldest is looked for: a hit elsewhere may not make an entry
    // recent between the look and the removal.
    std::array<std::unique_lock<std::mutex>, shardCount> held;
    // Holding several shard locks at once cannot deadlock: the callers own mutex_, so just one
    // thread does it at a time, and the others hold a single shard.
    for (std::size_t i = 0; i < shardCount; ++i) held[i] = std::unique_lock(shards_[i].mutex);
    // Each round scans all shards and removes the entry with the lowest use number: of 3, 7 and 5
    // the entry with 3 goes first. It stops when both the count and the bytes are within their
    // limits.
    while (entryCount_ > 0 && (entryCount_ > settings_.maxEntries || totalBytes_ > settings_.maxBytes)) {
        Shard* oldestShard = nullptr;
        Entries::iterator oldest;
        for (Shard& shard : shards_)
            for (auto it = shard.entries.begin(); it != shard.entries.end(); ++it)
                if (!oldestShard || it->second.used < oldest->second.used) {
                    oldestShard = &shard;
                    oldest = it;
                }
        erase(*oldestShard, oldest);
    }
}

void OrvThumbnailCache::store(const std::string& key, Cached value, platform::MonoTime expires) {
    const HashedKey hashed(key);
    Shard& shard = shardOf(hashed);
    {
        std::lock_guard shardGuard(shard.mutex);
        // The old entry for the key goes first, so it is not counted twice. It is gone even when
        // the new value turns out too large to keep.
        if (auto present = shard.entries.find(hashed); present != shard.entries.end()) erase(shard, present);
        const std::uint64_t used = useCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
        // Measured before the value is moved into the entry below.
        const std::int64_t size = sizeOf(value);
        // A poster larger than the whole cache is still returned to its callers, but not kept.
        if (size > settings_.maxBytes) return;
        shard.entries.emplace(key, Entry{std::move(value), expires, used});
        ++entryCount_;
        totalBytes_ += size;
    }
    // Stands outside the block above because the eviction locks every shard, this one included,
    // and a std::mutex must not be locked twice by one thread.
    if (entryCount_ > settings_.maxEntries || totalBytes_ > settings_.maxBytes) evictLeastRecentlyUsed();
}

// Runs with mutex_ held. It stores the outcome for as long as its kind deserves and returns the
// bytes only for an image. An outcome without a branch of its own, such as one that was not sent,
// leaves no trace, so the next caller may try at once.
std::shared_ptr<const OrvThumbnailCache::Bytes> OrvThumbnailCache::record(const OrvThumbnailResult& outcome,
                                                                         const std::string& key,
                                                                         std::uint64_t generation) {
    // The cache was emptied while the flight was out, so its outcome, a block after a 429
    // included, is not applied.
    if (generation != generation_) return nullptr;
    const auto now = clock_->now();
    return std::visit(
        [&](const auto& value) -> std::shared_ptr<const Bytes> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Result::Image>) {
                auto bytes = std::make_shared<const Bytes>(value.bytes);
                store(key, Cached{bytes}, now + settings_.positiveTTL);
                return bytes;
            } else if constexpr (std::is_same_v<T, Result::Unavailable>) {
                store(key, Cached{}, now + settings_.failureTTL);
                log_("thumbnail unavailable for now: " + value.message);
            } else if constexpr (std::is_same_v<T, Result::None>) {
                // An empty Cached stands for "no poster": until it expires, callers get nothing
                // without a request.
                store(key, Cached{}, now + settings_.negativeTTL);
            } else if constexpr (std::is_same_v<T, Result::RateLimited>) {
                // Nothing is stored for the key. The block applies to all keys, as budgetAllows
                // tests it before anything else.
                blockedUntil_ = now + Seconds(settings_.rateLimit.blockSeconds);
                log_("thumbnail-url answered 429; no thumbnail requests for " +
                     std::to_string(settings_.rateLimit.blockSeconds) + " s");
            }
            return nullptr;
        },
        outcome.value);
}

std::optional<OrvThumbnailCache::Bytes> OrvThumbnailCache::thumbnail(const std::string& key, OrvFeed& feed,
                                                                     const std::string& id, bool isVersion,
                                                                     const std::function<bool()>& stillWanted,
                                                                     const std::function<bool()>& cancelled) {
    // The caller gets its own copy, made without a lock. The shared pointer keeps the bytes alive
    // even if the entry is evicted meanwhile.
    const auto copy = [](const std::shared_ptr<const Bytes>& bytes) -> std::optional<Bytes> {
        if (!bytes) return std::nullopt;
        return *bytes;
    };
    const auto now = clock_->now();
    const HashedKey hashed(key);
    Shard& shard = shardOf(hashed);
    {
        // A hit takes its shard's lock alone; the copy of a large poster holds up nobody.
        std::unique_lock shardGuard(shard.mutex);
        if (auto hit = freshHit(shard, hashed, now)) {
            shardGuard.unlock();
            return copy(*hit);
        }
    }
    std::shared_ptr<Flight> flight;
    std::uint64_t generation = 0;
    {
        std::unique_lock guard(mutex_);
        {
            // Stored or expired meanwhile: looked at again where entries come and go.
            std::unique_lock shardGuard(shard.mutex);
            if (auto hit = freshHit(shard, hashed, now)) {
                shardGuard.unlock();
                guard.unlock();
                return copy(*hit);
            }
            // A fresh entry has returned above, so whatever is found here has expired. Removing it
            // now frees its bytes even if the fetch brings nothing.
            if (auto expired = shard.entries.find(hashed); expired != shard.entries.end()) erase(shard, expired);
        }
        // One flight for each key: lookup and insertion happen under the same hold of mutex_, so
        // of two callers arriving together the second joins the first.
        if (auto running = flights_.find(key); running != flights_.end()) {
            auto joined = running->second;
            ++joined->waiters;
            guard.unlock();
            // A stop ends the wait: the caller answers as a stopped read does, whatever the flight brings.
            const bool woken = joined->done.waitFor(settings_.flightWait, cancelled);
            guard.lock();
            // With three waiters the flight signals once; the first to wake lowers the count to 2
            // and signals, the second lowers it to 1 and signals, the third reaches 0 and stops.
            --joined->waiters;
            // One signal wakes one waiter: each passes it on to the next.
            if (woken && joined->waiters > 0) joined->done.signal();
            auto bytes = joined->result;  // none when the wait ran out or was cancelled first
            guard.unlock();
            return copy(bytes);
        }
        // A spent budget or a block answers with no thumbnail and remembers nothing for the key.
        if (!budgetAllows(now)) return std::nullopt;
        // Taken under the same lock as the entry in flights_, so a removeAll at any later moment
        // shows as a different number.
        generation = generation_;
        flight = std::make_shared<Flight>(clock_);
        flights_.emplace(key, flight);
    }

    std::shared_ptr<const Bytes> result;
    // A stop ends the wait for a slot too: the flight ends with nothing, and nothing is kept.
    if (slots_.waitFor(settings_.slotWait, cancelled)) {
        bool allowed = false;
        if (!(cancelled && cancelled())) {
            std::lock_guard guard(mutex_);
            // Looked at again after the wait for a slot: another flight may have met a 429 or
            // spent the budget in the meantime.
            allowed = budgetAllows(clock_->now());
        }
        if (allowed) {
            const auto takeBudget = [this] { return this->takeBudget(); };
            OrvThumbnailResult outcome = OrvThumbnailResult::notSent();
            // Nothing may leave the flight and the slot taken: a failure is an answer like others.
            try {
                outcome = fetch_ ? fetch_(feed, id, isVersion, takeBudget)
                                 : fetchRouteAndPoster(feed, id, isVersion, takeBudget, cancelled);
                if (cancelled && cancelled()) {
                    // Cut short by the stop: neither a poster nor a failure to remember.
                    outcome = OrvThumbnailResult::notSent();
                } else if (stillWanted && !stillWanted()) {
                    // The caller no longer wants what was fetched, so the whole cache is dropped,
                    // not just this outcome. It has to run before the guard below is taken, as
                    // removeAll locks mutex_ itself.
                    removeAll();
                    outcome = OrvThumbnailResult::notSent();
                }
            } catch (const std::exception& error) {
                // Kept as a temporary failure, so the same key is not fetched again until
                // failureTTL has passed.
                outcome = OrvThumbnailResult::unavailable(error.what());
            }
            // The slot is given back before the outcome is recorded, so the next flight need not
            // wait for the bookkeeping. The branch for a refused budget gives its slot back as
            // well.
            slots_.signal();
            std::lock_guard guard(mutex_);
            result = record(outcome, key, generation);
        } else {
            slots_.signal();
        }
    }

    std::unique_lock guard(mutex_);
    // record tested the generation too, but mutex_ was free between that and this point, and a
    // removeAll may have come in.
    if (generation_ != generation) result = nullptr;
    // Every path of a started flight must get here. An entry left behind would make each later
    // caller for the key wait on a flight that has ended.
    flights_.erase(key);
    flight->result = result;
    // The result is set before the signal, under the lock that waiters take to read it. A joiner
    // has raised the count under mutex_ before it waits, so it is seen here.
    if (flight->waiters > 0) flight->done.signal();
    guard.unlock();
    return copy(result);
}

// ---- the route and the poster --------------------------------------------------------------

std::optional<std::string> OrvThumbnailCache::routePath(std::string_view id, bool isVersion) {
    if (!OrvContract::isUUID(id)) return std::nullopt;
    return isVersion ? OrvContract::Paths::versionThumbnailURL(id) : OrvContract::Paths::attachmentThumbnailURL(id);
}

OrvThumbnailResult OrvThumbnailCache::fetchRouteAndPoster(OrvFeed& feed, const std::string& id, bool isVersion,
                                                          const std::function<bool()>& takeBudget,
                                                          const std::function<bool()>& cancelled) const {
    // A feed that cannot ask for thumbnails counts as not sent: no budget is spent and nothing is
    // remembered.
    auto* thumbnailing = dynamic_cast<OrvThumbnailing*>(&feed);
    if (!thumbnailing) return Result::notSent();
    // The feed gets takeBudget for its route request, and the poster download inside the callback
    // is not charged to the budget. The callback holds cancelled by reference, so it must not be
    // used after this call.
    return thumbnailing->fetchThumbnailURL(
        id, isVersion, takeBudget,
        [this, &cancelled](const Answer& answer) { return readRouteAnswer(answer, cancelled); }, Result::notSent());
}

OrvThumbnailResult OrvThumbnailCache::readRouteAnswer(const OrvThumbnailAnswer& answer,
                                                      const std::function<bool()>& cancelled) const {
    if (const auto* failure = std::get_if<Answer::Transport>(&answer.value))
        return Result::unavailable("route transport: " + failure->message);
    if (std::holds_alternative<Answer::NotAuthenticated>(answer.value)) return Result::unavailable("not signed in");
    const auto& http = std::get<Answer::Http>(answer.value);
    // The group of 204 to 410 means there is no poster and is remembered for negativeTTL. A 429
    // blocks all keys for a while. Any other status, 500 for instance, counts as temporary and
    // lasts for failureTTL.
    switch (http.status) {
        case 200: break;
        case 204: case 400: case 403: case 404: case 410: return Result::none();
        case 429: return Result::rateLimited();
        default: return Result::unavailable("route HTTP " + std::to_string(http.status));
    }
    if (http.data.empty()) return Result::none();
    std::string url;
    try {
        url = json::decode<OrvContract::ThumbnailUrlResponse>(http.data).url;
    } catch (const std::exception&) {
        return Result::unavailable("thumbnail-url response off contract");
    }
    auto parts = platform::HttpClient::parseURL(url);
    if (!parts || parts->scheme != "https" || parts->host.empty())
        return Result::unavailable("thumbnail-url response off contract");
    platform::HttpClient::Profile profile;
    // Both timeouts have the same value, so a server that keeps sending a little at a time cannot
    // stretch the download past posterTimeout.
    profile.idleTimeout = settings_.posterTimeout;
    profile.totalTimeout = settings_.posterTimeout;
    return readImageAnswer(fetchImage(url, std::move(profile), settings_.posterLimit, cancelled));
}

OrvThumbnailAnswer OrvThumbnailCache::fetchImage(const std::string& url, platform::HttpClient::Profile profile,
                                                 std::int64_t limit, const std::function<bool()>& cancelled) {
    // The address is tested again because this function can be called with any URL. It is also
    // stricter than the route's check: an address with user information is refused.
    auto parts = platform::HttpClient::parseURL(url);
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->userInfo)
        return transport("invalid poster URL");
    OrvThumbnailDownload download(limit);
    // The signed address is the only credential: no header, cookie, user agent or redirect, and a
    // client of this download's own, gone when it returns.
    profile.userAgent.clear();
    profile.maxRedirects = 0;
    profile.allowAnyHttpHost = false;
    // The client stops reading at the same limit, and its tooLarge error ends in the same message
    // as the size test in answered.
    profile.maxBodyBytes = static_cast<std::size_t>(download.limit());
    platform::HttpRequest request;
    request.url = url;
    request.followRedirects = false;
    request.cancelled = cancelled;
    try {
        download.answered(platform::HttpClient(std::move(profile)).send(request));
    } catch (const platform::HttpError& error) {
        download.failed(error);
    }
    return std::move(download).answer();
}

// An empty 200, a 403 and a 404 mean there is no poster. A 429 from the image host is an ordinary
// temporary failure for this one key; it does not block the others as a 429 from the route does.
OrvThumbnailResult OrvThumbnailCache::readImageAnswer(const OrvThumbnailAnswer& answer) {
    if (const auto* failure = std::get_if<Answer::Transport>(&answer.value))
        return Result::unavailable("image transport: " + failure->message);
    if (std::holds_alternative<Answer::NotAuthenticated>(answer.value)) return Result::unavailable("not signed in");
    const auto& http = std::get<Answer::Http>(answer.value);
    if (http.status == 200) return http.data.empty() ? Result::none() : Result::image(http.data);
    if (http.status == 403 || http.status == 404) return Result::none();
    return Result::unavailable("image HTTP " + std::to_string(http.status));
}
