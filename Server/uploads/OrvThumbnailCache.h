// The thumbnail cache of an account domain's tree builder, and the two requests behind one
// thumbnail: the thumbnail-url route, sent by the space's feed with the user's bearer token, and
// the plain download of the poster from the short-lived signed address it answers.
//
// Finder asks for many thumbnails at once and asks again often, while the service limits the
// route and every bearer request. The cache answers repeats from memory (posters for 30 minutes,
// an absent thumbnail for 10, a failure for 30 s), lets one request per key go out while later
// callers wait for its result, bounds the concurrent downloads, spends at most a computed share of
// the route's rate limit per window, and stops asking for a while after the service answered 429.
// Everything runs on the callers' threads and blocks them; the cache has no thread of its own and
// keeps nothing on disk.
//
// One mutex guards the bookkeeping (flights, the budget, the generation, the byte total); the
// cached answers lie in shards of their own, each behind its own small lock, so that the hits of
// many threads at once neither wait for each other nor for the bookkeeping: a hit takes only its
// shard's lock and a stamp from an atomic counter. No lock is held while waiting for a slot or a
// flight, nor during the route request and the download. Times follow the injected monotonic clock,
// so tests drive the TTLs, the window and the waits with a ManualClock.
#pragma once

#include "Server/contract/OrvContract.h"
#include "Server/uploads/OrvThumbnailAnswer.h"
#include "platform/Clock.h"
#include "platform/ClockSemaphore.h"
#include "platform/HttpClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

class OrvFeed;

// What one thumbnail request came to.
struct OrvThumbnailResult {
    struct Image {
        std::string bytes;  // never empty
        friend bool operator==(const Image&, const Image&) = default;
    };
    // A failure for now; the text is for the log.
    struct Unavailable {
        std::string message;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    // The item has no thumbnail, or may not have one.
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // The thumbnail route answered 429.
    struct RateLimited {
        friend bool operator==(const RateLimited&, const RateLimited&) = default;
    };
    // Not sent (the budget refused it at send time), or dropped after it ended.
    struct NotSent {
        friend bool operator==(const NotSent&, const NotSent&) = default;
    };

    std::variant<Image, Unavailable, None, RateLimited, NotSent> value;

    static OrvThumbnailResult image(std::string bytes) { return {Image{std::move(bytes)}}; }
    static OrvThumbnailResult unavailable(std::string message) { return {Unavailable{std::move(message)}}; }
    static OrvThumbnailResult none() { return {None{}}; }
    static OrvThumbnailResult rateLimited() { return {RateLimited{}}; }
    static OrvThumbnailResult notSent() { return {NotSent{}}; }

    friend bool operator==(const OrvThumbnailResult&, const OrvThumbnailResult&) = default;
};

// The outcome of one poster download, built from the events of its send: the first answer set
// wins and later ones are ignored. A redirect is refused, a body over the limit (declared or
// received) is cut off, and any time-out is one answer.
class OrvThumbnailDownload {
public:
    // Most bytes accepted; a negative limit counts as 0.
    explicit OrvThumbnailDownload(std::int64_t limit);

    std::int64_t limit() const { return limit_; }

    // The send's answer arrived (status, headers and the body read within the limit).
    void answered(const platform::HttpResponse& response);
    // The send ended without an answer.
    void failed(const platform::HttpError& error);
    // Sets the answer unless one is set already.
    void finish(OrvThumbnailAnswer answer);

    // The first answer; "poster request cancelled" when none was ever set.
    OrvThumbnailAnswer answer() &&;

private:
    std::int64_t limit_;
    std::optional<OrvThumbnailAnswer> answer_;
};

class OrvThumbnailCache {
public:
    using Bytes = std::string;
    using Seconds = std::chrono::seconds;

    struct Settings {
        // The thumbnail route's own rule: the budget's window, and the block after its 429.
        OrvContract::RateLimit rateLimit = OrvContract::RateLimits::attachmentThumbnailURL;
        double budgetFraction = 0.8;  // share of rateLimit.limit the cache may spend
        // The bearer rule: the block after a file open's 429.
        OrvContract::RateLimit bearerLimit = OrvContract::RateLimits::bearerAuth;
        // The download-address rule, set aside from one machine's bearer budget.
        OrvContract::RateLimit presignLimit = OrvContract::RateLimits::attachmentDownloadURL;
        std::int64_t macsPerIP = OrvContract::RateLimits::bearerAuthMacsPerIP;
        double ipShareFraction = 0.75;  // share of one machine's bearer budget left to thumbnails
        std::int64_t maxEntries = 512;
        std::int64_t maxBytes = std::int64_t{32} << 20;
        Seconds positiveTTL{1800};  // a poster
        Seconds negativeTTL{600};   // an absent thumbnail
        Seconds failureTTL{30};     // a failure
        std::int64_t maxConcurrent = 4;  // download slots; at least one
        Seconds slotWait{10};
        Seconds flightWait{10};  // for another caller's request of the same key
        // The poster download: at most this many bytes, and this long idle and in total.
        std::int64_t posterLimit = std::int64_t{8} << 20;
        std::chrono::milliseconds posterTimeout{std::chrono::seconds(30)};
    };

    // The route request and the poster download of one thumbnail, through the feed of the item's
    // space; `takeBudget` is asked right before the route request is sent.
    using Fetch = std::function<OrvThumbnailResult(OrvFeed& feed, const std::string& id, bool isVersion,
                                                   const std::function<bool()>& takeBudget)>;

    // `fetch` replaces the real route-and-download step (tests script it).
    OrvThumbnailCache(Settings settings, std::shared_ptr<platform::MonotonicClock> clock,
                      std::function<void(std::string_view)> log, Fetch fetch = nullptr);
    OrvThumbnailCache(const OrvThumbnailCache&) = delete;
    OrvThumbnailCache& operator=(const OrvThumbnailCache&) = delete;

    // The poster of `key` (the caller's name for one poster), fetched through `feed` for the
    // service's attachment or version `id`; none when there is none or it cannot be had now.
    // `stillWanted` is asked after the fetch: false empties the cache and drops the result.
    // `cancelled` (the owner is stopping) ends the poster's download, and the waits for a slot or
    // for another caller's request of `key`, once it answers true; what a cancelled fetch came to
    // is dropped, never kept.
    std::optional<Bytes> thumbnail(const std::string& key, OrvFeed& feed, const std::string& id, bool isVersion,
                                   const std::function<bool()>& stillWanted,
                                   const std::function<bool()>& cancelled = nullptr);

    // Forgets every poster and drops the results of requests still under way.
    void removeAll();

    // A file open was rate limited: no route request until the bearer rule's block passed (an
    // earlier, longer block stays).
    void noteFileOpenRateLimited();

    // The send guard of a route request: true, and the request counted, while the budget allows.
    bool takeBudget();

    // Route requests let through per window.
    std::int64_t allowance() const;
    // Route requests let through since the cache was made.
    std::int64_t requestsStarted() const;

    const Settings& settings() const { return settings_; }
    // Callers waiting for the request of `key` under way (tests wait for a waiter to join).
    std::int64_t flightWaitersForTesting(const std::string& key) const;
    // Callers waiting for a download slot.
    std::int64_t slotWaitersForTesting() const { return slots_.waiting(); }

    // ---- the route and the poster ----

    // "/api/versions/<id>/thumbnail-url" or "/api/attachments/<id>/thumbnail-url"; none unless
    // `id` is a UUID.
    static std::optional<std::string> routePath(std::string_view id, bool isVersion);
    // The route's answer as a result; a usable signed address is downloaded first (ended once
    // `cancelled` answers true).
    OrvThumbnailResult readRouteAnswer(const OrvThumbnailAnswer& answer,
                                       const std::function<bool()>& cancelled = nullptr) const;
    // One poster download: a GET of `url` carrying no header, with `profile` made to follow no
    // redirect and to read at most `limit` bytes. Refuses, without sending, an address that is not
    // https with a host or that carries a user name or password.
    static OrvThumbnailAnswer fetchImage(const std::string& url, platform::HttpClient::Profile profile,
                                         std::int64_t limit, const std::function<bool()>& cancelled = nullptr);
    static OrvThumbnailResult readImageAnswer(const OrvThumbnailAnswer& answer);

private:
    struct Cached {
        std::shared_ptr<const Bytes> bytes;  // none: no thumbnail to show
    };
    struct Entry {
        Cached value;
        platform::MonoTime expires;
        std::uint64_t used = 0;
    };
    // A key with its hash, computed once for the choice of its shard and the lookup in it.
    struct HashedKey {
        std::string_view text;
        std::size_t hash;
        explicit HashedKey(std::string_view key) : text(key), hash(std::hash<std::string_view>{}(key)) {}
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
        std::size_t operator()(const HashedKey& key) const { return key.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
        bool operator()(const HashedKey& a, std::string_view b) const { return a.text == b; }
        bool operator()(std::string_view a, const HashedKey& b) const { return a == b.text; }
    };
    using Entries = std::unordered_map<std::string, Entry, KeyHash, KeyEqual>;
    // A part of the cached answers. Entries come and go only under mutex_ and the shard's lock;
    // a hit, under the shard's lock alone, changes nothing but its entry's stamp. Lock order:
    // mutex_ before any shard, shards in ascending order.
    // Each on cache lines of its own: hits on two shards from two threads do not pass one line
    // back and forth between their cores.
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        Entries entries;  // guarded by mutex
    };
    static constexpr std::size_t shardCount = 16;
    struct Flight {
        explicit Flight(std::shared_ptr<platform::MonotonicClock> clock) : done(std::move(clock)) {}
        platform::ClockSemaphore done;
        std::shared_ptr<const Bytes> result;  // guarded by mutex_; none until the request ended
        std::int64_t waiters = 0;             // guarded by mutex_
    };

    OrvThumbnailResult fetchRouteAndPoster(OrvFeed& feed, const std::string& id, bool isVersion,
                                           const std::function<bool()>& takeBudget,
                                           const std::function<bool()>& cancelled) const;
    Shard& shardOf(const HashedKey& key) { return shards_[key.hash % shardCount]; }
    // The bytes of a fresh entry of `key` stamped as used now (none: none to show); nothing when
    // the key has no fresh entry. [the shard's lock]
    std::optional<std::shared_ptr<const Bytes>> freshHit(Shard& shard, const HashedKey& key, platform::MonoTime now);
    bool budgetAllows(platform::MonoTime now);                                   // [mutex_]
    std::shared_ptr<const Bytes> record(const OrvThumbnailResult& outcome, const std::string& key,
                                        std::uint64_t generation);               // [mutex_]
    void store(const std::string& key, Cached value, platform::MonoTime expires);  // [mutex_]
    void erase(Shard& shard, Entries::iterator entry);  // [mutex_, shard]
    void evictLeastRecentlyUsed();                                                // [mutex_]
    static std::int64_t sizeOf(const Cached& image) {
        return image.bytes ? static_cast<std::int64_t>(image.bytes->size()) : 0;
    }

    const Settings settings_;
    const std::shared_ptr<platform::MonotonicClock> clock_;
    const std::function<void(std::string_view)> log_;
    const Fetch fetch_;
    const std::int64_t allowance_;

    mutable std::mutex mutex_;
    std::array<Shard, shardCount> shards_;
    std::int64_t entryCount_ = 0;                                     // guarded by mutex_
    std::int64_t totalBytes_ = 0;                                     // guarded by mutex_
    alignas(64) std::atomic<std::uint64_t> useCounter_{0};            // the last use stamp given out
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mutex_
    std::uint64_t generation_ = 0;                                    // guarded by mutex_
    std::deque<platform::MonoTime> sent_;                             // guarded by mutex_
    platform::MonoTime blockedUntil_{};                               // guarded by mutex_
    bool budgetLogged_ = false;                                       // guarded by mutex_
    std::int64_t requestsStarted_ = 0;                                // guarded by mutex_
    platform::ClockSemaphore slots_;
};
