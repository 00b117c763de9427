// The thumbnail cache with its route-and-download step scripted: one result per call, taken
// after the send guard let the request through, as the feed does. Time is a ManualClock; the
// tests that need threads wait on conditions, never on time.
#include "Server/uploads/OrvThumbnailCache.h"

#include "tests/support/Eventually.h"
#include "tests/uploads/ThumbnailTesting.h"
#include "tests/support/FakeOrvFeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::eventually;


namespace {

using Result = OrvThumbnailResult;

// Each ask sends this same attachment id, so the tests tell entries apart by cache key alone. It
// is a well-formed UUID, which routePath requires.
constexpr const char* kId = "e0000000-0000-4000-8000-000000000001";

// The cache is not built by the fixture: a test calls make, or fills the pointer itself, before
// ask, which dereferences it. The cache is declared last so that it is destroyed first, while the
// fetch, the log vector and the mutex its callbacks use still exist.
class ThumbnailCacheTest : public ::testing::Test {
protected:
    // A second call replaces the cache and everything it kept, but the scripted fetch and its call
    // count carry on, so such a test compares against a count taken beforehand.
    void make(OrvThumbnailCache::Settings settings = {}) {
        cache = std::make_unique<OrvThumbnailCache>(
            settings, clock,
            [this](std::string_view line) {
                // Callers started by askLater run on their own threads and can log while the test
                // thread reads the lines.
                std::lock_guard lock(logMutex);
                logs.emplace_back(line);
            },
            fetch.step());
    }
    std::optional<std::string> ask(const std::string& key, std::function<bool()> stillWanted = [] { return true; },
                                   std::function<bool()> cancelled = nullptr) {
        // The key names the cache entry and the flight that callers share; the feed, the id and
        // the false for "not a version" are the same for each test.
        return cache->thumbnail(key, feed, kId, false, stillWanted, cancelled);
    }
    std::future<std::optional<std::string>> askLater(const std::string& key) {
        // The key is copied because the caller's string may be gone before the thread runs.
        // launch::async forces a real thread: a deferred call would start only at get and could
        // never overlap another. The future's destructor waits for the thread, so a held step must
        // be released before its futures go away.
        return std::async(std::launch::async, [this, key] { return ask(key); });
    }
    // Holds the step and starts the owner of a flight for `key`, then `waiters` callers that
    // join it; answers the owner's and the waiters' results, in that order.
    std::vector<std::future<std::optional<std::string>>> flight(const std::string& key, int waiters) {
        // The hold comes before the owner starts; otherwise the owner could finish at once and
        // leave no flight to join.
        fetch.hold();
        std::vector<std::future<std::optional<std::string>>> callers;
        const int before = fetch.calls();
        callers.push_back(askLater(key));
        // Once the step has been called, the owner's flight is open, so the callers that follow
        // become waiters and not a second owner.
        EXPECT_TRUE(fetch.waitForCalls(before + 1));
        for (int n = 1; n <= waiters; ++n) {
            callers.push_back(askLater(key));
            // Each waiter is seen to be counted before the next one starts. Without this a late
            // caller could arrive after the release and be answered from memory, and the test
            // would pass without having tested a joined flight.
            EXPECT_TRUE(eventually([&] { return cache->flightWaitersForTesting(key) == n; }));
        }
        // The step is still held on return. The owner cannot answer until the test calls
        // fetch.release().
        return callers;
    }
    // Advances the clock a second at a time until `caller` answers; the seconds it took.
    int secondsUntilAnswered(const std::future<std::optional<std::string>>& caller) {
        // The result can overshoot the real limit: the clock may move a few more seconds before
        // the woken thread has set its answer. Callers therefore check it with EXPECT_GE and not
        // for equality.
        int seconds = 0;
        EXPECT_TRUE(eventually([&] {
            // A wait of zero only polls the future, so the clock moves on just when there is no
            // answer yet.
            if (caller.wait_for(0s) == std::future_status::ready) return true;
            clock->advance(1s);
            ++seconds;
            return false;
        }));
        return seconds;
    }
    // Counts lines that contain the text, not occurrences, so a line holding it twice counts once.
    std::size_t logsContaining(std::string_view text) {
        std::lock_guard lock(logMutex);
        return static_cast<std::size_t>(
            std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    // Lifts the request budget out of the way for tests that send many requests or are about
    // something else. By the arithmetic in the first test the smaller side is 100000, and × 0.75
    // that allows 75000 requests.
    static OrvThumbnailCache::Settings generous() {
        OrvThumbnailCache::Settings s;
        s.rateLimit.limit = 100000;
        s.bearerLimit.limit = 100000000;
        return s;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    FakeOrvFeed feed{"5ace0000-0000-4000-8000-000000000000"};
    ScriptedFetch fetch;
    std::mutex logMutex;
    std::vector<std::string> logs;
    std::unique_ptr<OrvThumbnailCache> cache;
};

TEST_F(ThumbnailCacheTest, SettingsDefaultToTheServiceRulesAndGiveAnAllowanceOf240) {
    make();
    const auto& s = cache->settings();
    EXPECT_EQ(s.rateLimit, OrvContract::RateLimits::attachmentThumbnailURL);
    EXPECT_EQ(s.bearerLimit, OrvContract::RateLimits::bearerAuth);
    EXPECT_EQ(s.presignLimit, OrvContract::RateLimits::attachmentDownloadURL);
    EXPECT_EQ(s.maxEntries, 512);
    EXPECT_EQ(s.maxBytes, 33554432);
    EXPECT_EQ(s.positiveTTL, 1800s);
    EXPECT_EQ(s.negativeTTL, 600s);
    EXPECT_EQ(s.failureTTL, 30s);
    EXPECT_EQ(s.maxConcurrent, 4);
    EXPECT_EQ(s.posterLimit, 8388608);
    EXPECT_EQ(cache->allowance(), 240);

    // The shared bearer budget is the smaller one here; never below one request.
    OrvThumbnailCache::Settings shared;
    // Only the bearer limit changes here; the divisor 5 and the 120 taken off are the defaults of
    // macsPerIP and presignLimit.
    shared.bearerLimit.limit = 1000;  // 1000 / 5 - 120 = 80, × 0.75 = 60
    EXPECT_EQ(OrvThumbnailCache(shared, clock, nullptr).allowance(), 60);
    shared.macsPerIP = 0;  // counts as one: (1000 - 120) × 0.75 = 660, so the route's 240
    EXPECT_EQ(OrvThumbnailCache(shared, clock, nullptr).allowance(), 240);
    // macsPerIP is still 0 and counts as one, so this is 100 - 120 = -20, which is raised to the
    // minimum of one request.
    shared.bearerLimit.limit = 100;
    EXPECT_EQ(OrvThumbnailCache(shared, clock, nullptr).allowance(), 1);
}

// How long each kind of answer is kept, and when it is asked again.
TEST_F(ThumbnailCacheTest, AnswersAreKeptForTheirLifeThenAskedAgain) {
    struct Case {
        const char* name;
        Result first;
        std::optional<std::string> returned;
        // Zero means that nothing is kept, so the very next ask goes to the step again without the
        // clock moving.
        std::chrono::seconds life;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"poster", Result::image("P"), "P", 1800s, nullptr},
        {"no thumbnail", Result::none(), std::nullopt, 600s, nullptr},
        {"failure", Result::unavailable("route HTTP 503"), std::nullopt, 30s,
         "thumbnail unavailable for now: route HTTP 503"},
        {"not sent", Result::notSent(), std::nullopt, 0s, nullptr},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = fetch.calls();
        // The second result shows a new fetch: "again" can only come back once the first answer is
        // no longer served. Each row uses its own name as key, so the "again" kept by one row does
        // not answer the next.
        fetch.script({c.first, Result::image("again")});
        EXPECT_EQ(ask(c.name), c.returned);
        if (c.logged) {
            EXPECT_EQ(logsContaining(c.logged), 1u);
        }
        if (c.life > 0s) {
            // Checks both sides of the boundary. A poster is still served at 1799 s and is asked
            // for again at exactly 1800 s, so an entry's life excludes its last instant.
            clock->advance(c.life - 1s);
            EXPECT_EQ(ask(c.name), c.returned);
            EXPECT_EQ(fetch.calls(), before + 1) << "answered from memory";
            clock->advance(1s);
        }
        EXPECT_EQ(ask(c.name), "again");
        EXPECT_EQ(fetch.calls(), before + 2);
    }
}

TEST_F(ThumbnailCacheTest, The513thEntryEvictsTheLeastRecentlyStoredOrServed) {
    // The test makes 514 requests without moving the clock, far beyond the default allowance of
    // 240.
    make(generous());
    // The last scripted result repeats for all further calls, so one entry serves the whole test.
    fetch.script({Result::image("P")});
    for (int i = 0; i < 512; ++i) ASSERT_EQ(ask("k" + std::to_string(i)), "P");
    ASSERT_EQ(ask("k0"), "P");  // served: now the most recent
    ASSERT_EQ(fetch.calls(), 512);
    ASSERT_EQ(ask("k512"), "P");
    // The kept keys are asked before k1 on purpose. A miss stores its answer and evicts another
    // entry, so asking k1 first would disturb what the test is about to check.
    EXPECT_EQ(ask("k0"), "P");
    EXPECT_EQ(ask("k2"), "P");
    EXPECT_EQ(fetch.calls(), 513) << "k0 and k2 were kept";
    EXPECT_EQ(ask("k1"), "P");
    EXPECT_EQ(fetch.calls(), 514) << "k1 was evicted";
}

TEST_F(ThumbnailCacheTest, APosterOfExactlyTheByteLimitIsKeptAloneALargerOneOnlyReturned) {
    make();
    const std::string whole(33554432, 'w');
    const std::string over(33554433, 'o');
    // Four results serve five fetches: small, whole, over, over again and small again. The fifth
    // repeats "fresh".
    fetch.script({Result::image("small"), Result::image(whole), Result::image(over), Result::image("fresh")});
    ASSERT_EQ(ask("small"), "small");
    // 33554432 bytes fill maxBytes completely, so the 5 bytes of "small" have to go before this
    // one fits.
    ASSERT_EQ(ask("whole"), whole);
    EXPECT_EQ(ask("whole"), whole);
    EXPECT_EQ(fetch.calls(), 2) << "the poster of exactly the limit is kept";
    EXPECT_EQ(ask("over"), over);
    EXPECT_EQ(fetch.calls(), 3);
    EXPECT_EQ(ask("over"), "fresh") << "a larger poster is not kept";
    EXPECT_EQ(ask("small"), "fresh") << "the whole-limit poster evicted the others";
    EXPECT_EQ(fetch.calls(), 5);
}

TEST_F(ThumbnailCacheTest, TwoCallersOfOneKeySendOneRequestAndBothGetThePoster) {
    make();
    fetch.script({Result::image("P")});
    auto callers = flight("k", 2);
    fetch.release();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), "P");
    EXPECT_EQ(fetch.calls(), 1);
}

TEST_F(ThumbnailCacheTest, AWaiterPastTheFlightWaitGetsNothing) {
    make();
    fetch.script({Result::image("P")});
    auto callers = flight("k", 1);
    // The owner stays held all this time, so only the waiter's own limit on the manual clock can
    // end its wait.
    EXPECT_GE(secondsUntilAnswered(callers[1]), 10);
    EXPECT_EQ(callers[1].get(), std::nullopt);
    fetch.release();
    EXPECT_EQ(callers[0].get(), "P");
    // A waiter giving up does not cancel the owner's request. The owner's poster is stored as
    // usual, and this ask is answered from memory, which keeps the count at one.
    EXPECT_EQ(ask("k"), "P");
    EXPECT_EQ(fetch.calls(), 1);
}

TEST_F(ThumbnailCacheTest, SlotsBoundTheDownloadsAndNoneStillLeavesOne) {
    auto settings = generous();
    // Zero is treated as one slot; taken literally, no download could ever start.
    settings.maxConcurrent = 0;
    make(settings);
    fetch.script({Result::image("P")});
    auto first = flight("a", 0);  // one slot even with maxConcurrent 0
    // Another key waits for the only slot, and gives up after the slot wait.
    auto second = askLater("b");
    EXPECT_GE(secondsUntilAnswered(second), 10);
    EXPECT_EQ(second.get(), std::nullopt);
    // The second caller gave up before reaching the step, so only the request for "a" was made.
    EXPECT_EQ(fetch.calls(), 1);
    fetch.release();
    EXPECT_EQ(first[0].get(), "P");
    EXPECT_EQ(ask("b"), "P") << "the slot came back, and the give-up was not kept";
}

// The owner stopping ends a caller's wait for another caller's request of its key or for a slot
// at once, with the clock standing still; it gets nothing and leaves nothing kept.
TEST_F(ThumbnailCacheTest, AStopEndsTheWaitsForAFlightOrASlot) {
    struct Row {
        const char* name;
        std::string key;  // the waiting caller's; the held owner asks for "a"
        int callsAfter;   // fetches once the owner ended and the key was asked again
    };
    // In the flight row the owner's poster for "a" answers the last ask from memory, so one fetch.
    // In the slot row "b" was never fetched, so its last ask adds a second.
    const std::vector<Row> rows = {{"flight", "a", 1}, {"slot", "b", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto settings = generous();
        settings.maxConcurrent = 1;
        // A new cache for each row: the "a" kept by the row before would otherwise answer the
        // owner at once and no flight would open.
        make(settings);
        const int before = fetch.calls();
        fetch.script({Result::image("P")});
        auto owner = flight("a", 0);
        // Declared before the waiter's future, whose destructor joins the thread, so the flag
        // outlives the thread that reads it.
        std::atomic<bool> stopping = false;
        auto waiter = std::async(std::launch::async, [&] {
            return ask(row.key, [] { return true; }, [&] { return stopping.load(); });
        });
        // The stop is raised only once the caller is counted as waiting; raised earlier, it might
        // end the call before any wait began.
        EXPECT_TRUE(eventually([&] {
            return row.key == "a" ? cache->flightWaitersForTesting("a") == 1 : cache->slotWaitersForTesting() == 1;
        }));
        stopping = true;
        // These are ten real seconds while the manual clock stands still, so neither the flight
        // wait nor the slot wait can run out and pass for the stop.
        const bool ended = waiter.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the wait ignored the stop";
        fetch.release();
        // Only after a failed check: the clock is moved past both waits so that get below does not
        // hang.
        if (!ended) clock->advance(settings.flightWait + settings.slotWait);
        EXPECT_EQ(waiter.get(), std::nullopt);
        EXPECT_EQ(owner[0].get(), "P");
        EXPECT_EQ(ask(row.key), "P");
        EXPECT_EQ(fetch.calls() - before, row.callsAfter);
    }
}

TEST_F(ThumbnailCacheTest, RemoveAllMidFlightDropsTheResultForTheOwnerAndItsWaiters) {
    make();
    fetch.script({Result::image("old"), Result::image("new")});
    auto callers = flight("k", 1);
    // The owner is inside the step and both callers are waiting on its result. What the step
    // brings back afterwards belongs to the emptied cache, so it is neither returned nor stored.
    cache->removeAll();
    fetch.release();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), std::nullopt);
    EXPECT_EQ(ask("k"), "new") << "nothing was stored";
    EXPECT_EQ(fetch.calls(), 2);
}

TEST_F(ThumbnailCacheTest, AStepThatThrowsIsAFailureAndGivesItsSlotBack) {
    auto settings = generous();
    settings.maxConcurrent = 1;
    // A plain int is enough: the step runs on one thread at a time here, and the future of "b" is
    // ready before the count is read.
    int calls = 0;
    cache = std::make_unique<OrvThumbnailCache>(
        settings, clock,
        [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logs.emplace_back(line);
        },
        [&](OrvFeed&, const std::string&, bool, const std::function<bool()>&) -> Result {
            if (++calls == 1) throw std::runtime_error("boom");
            return Result::image("P");
        });
    EXPECT_EQ(ask("a"), std::nullopt);
    EXPECT_EQ(logsContaining("thumbnail unavailable for now: boom"), 1u);
    auto next = askLater("b");
    // The clock never moves, so a slot lost to the exception would keep "b" waiting; the real-time
    // limit turns that into a failure. The thrown text becomes the reason in the log line.
    ASSERT_EQ(next.wait_for(60s), std::future_status::ready) << "the slot was not given back";
    EXPECT_EQ(next.get(), "P");
    // The step would now succeed, so getting nothing, with the count still at 2, shows that the
    // failure was answered from memory.
    EXPECT_EQ(ask("a"), std::nullopt) << "kept as a failure for 30 s";
    EXPECT_EQ(calls, 2);
}

TEST_F(ThumbnailCacheTest, NotStillWantedAfterTheFetchEmptiesTheCache) {
    make();
    fetch.script({Result::image("kept"), Result::image("unwanted"), Result::image("again")});
    ASSERT_EQ(ask("a"), "kept");
    // The answer is fetched and then dropped, because stillWanted is asked again afterwards. A no
    // discards not only this result but also the poster kept for "a".
    EXPECT_EQ(ask("b", [] { return false; }), std::nullopt);
    EXPECT_EQ(ask("a"), "again") << "the cache was emptied";
    EXPECT_EQ(fetch.calls(), 3);
}

TEST_F(ThumbnailCacheTest, ASpentBudgetRefusesWithOneLogLinePerExhaustion) {
    make();
    const std::string spent = "thumbnail budget spent (240 per 60 s); no thumbnails until the window frees";
    // No result is scripted, so each ask ends without a poster, yet each one passes the send guard
    // and spends one unit. The keys differ so that none is answered from memory.
    for (int i = 0; i < 240; ++i) ASSERT_EQ(ask("k" + std::to_string(i)), std::nullopt);
    ASSERT_EQ(fetch.sent(), 240);
    EXPECT_EQ(ask("over"), std::nullopt);
    EXPECT_EQ(ask("over2"), std::nullopt);
    // A spent budget is noticed before the step is called, so the two refused asks leave both the
    // call count and requestsStarted at 240.
    EXPECT_EQ(fetch.calls(), 240) << "refused before any request";
    EXPECT_EQ(logsContaining(spent), 1u);
    EXPECT_EQ(cache->requestsStarted(), 240);

    clock->advance(59s);
    EXPECT_EQ(ask("still"), std::nullopt);
    EXPECT_EQ(fetch.calls(), 240);
    clock->advance(1s);  // the window frees: the next request is let through and clears the flag
    // New key names again, so that all 240 reach the step and use up the second window. Its first
    // request clears the flag, which is why the next refusal logs the line a second time.
    for (int i = 0; i < 240; ++i) ASSERT_EQ(ask("m" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(fetch.sent(), 480);
    EXPECT_EQ(ask("over3"), std::nullopt);
    EXPECT_EQ(logsContaining(spent), 2u);
}

TEST_F(ThumbnailCacheTest, ABudgetTakenMeanwhileStopsTheRequestAtSendTime) {
    auto settings = generous();
    // With the fraction at 1 the allowance is exactly these 2 requests.
    settings.rateLimit.limit = 2;
    settings.budgetFraction = 1;
    make(settings);
    fetch.script({Result::image("P")});
    auto first = flight("a", 0);
    // Others spend the budget while the first request is about to be sent.
    ASSERT_TRUE(cache->takeBudget());
    ASSERT_TRUE(cache->takeBudget());
    fetch.release();
    EXPECT_EQ(first[0].get(), std::nullopt);
    // The step was called but nothing went out: after the release the guard found the budget at 2
    // of 2 and refused.
    EXPECT_EQ(fetch.sent(), 0);
    // Frees the window. A kept "no thumbnail" answer would last 600 s and still hide the poster at
    // this point.
    clock->advance(60s);
    EXPECT_EQ(ask("a"), "P") << "a request the guard refused leaves no entry";
}

TEST_F(ThumbnailCacheTest, A429BlocksRouteRequestsAndAFileOpen429NeverShortensABlock) {
    auto settings = generous();
    // Sets the length of a block caused by a file open. The block after a 429 from the route stays
    // at 30 s.
    settings.bearerLimit.blockSeconds = 10;
    make(settings);
    fetch.script({Result::rateLimited(), Result::image("P")});
    EXPECT_EQ(ask("a"), std::nullopt);
    EXPECT_EQ(logsContaining("thumbnail-url answered 429; no thumbnail requests for 30 s"), 1u);

    cache->noteFileOpenRateLimited();  // now + 10 s is within the route's 30 s block
    EXPECT_EQ(logsContaining("a file open answered 429"), 0u);
    clock->advance(29s);
    // Refused without calling the step and without keeping an entry, so the same key gets its
    // poster one second later, when the 30 s are over.
    EXPECT_EQ(ask("b"), std::nullopt);
    EXPECT_EQ(fetch.calls(), 1) << "nothing sent while blocked";
    clock->advance(1s);
    EXPECT_EQ(ask("b"), "P");

    // No block is running now, so this one takes effect and is logged; the earlier call fell
    // inside a longer block and did neither.
    cache->noteFileOpenRateLimited();  // a block of its own
    EXPECT_EQ(logsContaining("a file open answered 429; no thumbnail requests for 10 s"), 1u);
    clock->advance(9s);
    EXPECT_EQ(ask("c"), std::nullopt);
    clock->advance(1s);
    EXPECT_EQ(ask("c"), "P");
    EXPECT_EQ(fetch.calls(), 3);
}

TEST(ThumbnailRoutePath, BuiltOnlyForUUIDs) {
    EXPECT_EQ(OrvThumbnailCache::routePath(kId, false), std::string("/api/attachments/") + kId + "/thumbnail-url");
    // The flag selects the versions route, and capital hex digits are accepted and left as
    // written.
    EXPECT_EQ(OrvThumbnailCache::routePath("E0000000-0000-4000-8000-000000000001", true),
              "/api/versions/E0000000-0000-4000-8000-000000000001/thumbnail-url");
    // The id becomes part of the request path, so the whole string must be a UUID. The third value
    // starts with a valid one and still fails because of what follows it.
    for (const char* bad : {"", "../x", "e0000000-0000-4000-8000-000000000001/../../admin",
                            "e0000000-0000-4000-8000-00000000000?", "not-a-uuid"})
        EXPECT_EQ(OrvThumbnailCache::routePath(bad, false), std::nullopt) << bad;
}

// The route's and the poster's answers as results, without the network.
TEST(ThumbnailAnswers, RouteAndImageAnswersTable) {
    using A = OrvThumbnailAnswer;
    const OrvThumbnailCache cache({}, std::make_shared<platform::ManualClock>(), nullptr);
    const auto http = [](int status, std::string body = {}) { return A{A::Http{status, std::move(body)}}; };
    struct Case {
        const char* name;
        A answer;
        // The expected result; the image table further down uses the same field.
        Result route;
    };
    // The split decides how long an answer is kept: "none" lasts 600 s, "unavailable" only 30 s. A
    // usable URL has no row, because that answer leads on to the poster download.
    const std::vector<Case> route = {
        {"200 empty", http(200), Result::none()},
        {"204", http(204), Result::none()},
        {"400", http(400, "x"), Result::none()},
        {"403", http(403), Result::none()},
        {"404", http(404), Result::none()},
        {"410", http(410), Result::none()},
        {"429", http(429), Result::rateLimited()},
        {"401", http(401), Result::unavailable("route HTTP 401")},
        {"503", http(503), Result::unavailable("route HTTP 503")},
        {"not JSON", http(200, "<html>"), Result::unavailable("thumbnail-url response off contract")},
        {"no url", http(200, R"({"expiresAt":"x"})"), Result::unavailable("thumbnail-url response off contract")},
        {"http", http(200, R"({"url":"http://127.0.0.1/p","expiresAt":"x"})"),
         Result::unavailable("thumbnail-url response off contract")},
        {"no host", http(200, R"({"url":"https://:8443/p","expiresAt":"x"})"),
         Result::unavailable("thumbnail-url response off contract")},
        {"not a URL", http(200, R"({"url":"poster.png","expiresAt":"x"})"),
         Result::unavailable("thumbnail-url response off contract")},
        {"user name", http(200, R"({"url":"https://ada@127.0.0.1/p?sig=s","expiresAt":"x"})"),
         Result::unavailable("image transport: invalid poster URL")},
        {"transport", A{A::Transport{"offline"}}, Result::unavailable("route transport: offline")},
        {"signed out", A{A::NotAuthenticated{}}, Result::unavailable("not signed in")},
    };
    for (const auto& c : route) EXPECT_EQ(cache.readRouteAnswer(c.answer), c.route) << c.name;

    // A 410 reads differently here: from the route it means there is no thumbnail, from storage it
    // is a failure to be tried again sooner.
    const std::vector<Case> image = {
        {"200", http(200, "PNG"), Result::image("PNG")},
        {"200 empty", http(200), Result::none()},
        {"403", http(403), Result::none()},
        {"404", http(404), Result::none()},
        {"500", http(500), Result::unavailable("image HTTP 500")},
        {"410", http(410), Result::unavailable("image HTTP 410")},
        {"transport", A{A::Transport{"poster redirect refused"}}, Result::unavailable("image transport: poster redirect refused")},
        {"signed out", A{A::NotAuthenticated{}}, Result::unavailable("not signed in")},
    };
    for (const auto& c : image) EXPECT_EQ(OrvThumbnailCache::readImageAnswer(c.answer), c.route) << c.name;
}

TEST(ThumbnailDownload, TheFirstAnswerWins) {
    using A = OrvThumbnailAnswer;
    const auto response = [](long status, std::string body) {
        platform::HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    struct Case {
        const char* name;
        // Plays what the transport reports, in order, on a fresh download; the answer is read only
        // after the last event.
        std::function<void(OrvThumbnailDownload&)> events;
        A answer;
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&) {}, A{A::Transport{"poster request cancelled"}}},
        {"200", [&](auto& d) { d.answered(response(200, "PNG")); }, A{A::Http{200, "PNG"}}},
        {"302", [&](auto& d) { d.answered(response(302, "")); }, A{A::Transport{"poster redirect refused"}}},
        {"404 body dropped", [&](auto& d) { d.answered(response(404, "nope")); }, A{A::Http{404, ""}}},
        {"over the limit", [&](auto& d) { d.answered(response(200, "12345")); }, A{A::Transport{"poster exceeds byte limit"}}},
        {"too large", [](auto& d) { d.failed(platform::HttpError(platform::HttpError::Kind::tooLarge, "x")); },
         A{A::Transport{"poster exceeds byte limit"}}},
        {"time-out", [](auto& d) { d.failed(platform::HttpError(platform::HttpError::Kind::timeout, "x")); },
         A{A::Transport{"poster request timed out"}}},
        {"first wins",
         [&](auto& d) {
             // The time-out settles the answer, and the complete poster that arrives afterwards
             // changes nothing.
             d.failed(platform::HttpError(platform::HttpError::Kind::timeout, "x"));
             d.answered(response(200, "PNG"));
         },
         A{A::Transport{"poster request timed out"}}},
    };
    for (const auto& c : cases) {
        // With a limit of 4 the 3 bytes of "PNG" fit and the 5 of "12345" do not. The 404's "nope"
        // is exactly 4, so its body is dropped for the status and not for its size.
        OrvThumbnailDownload download(4);
        c.events(download);
        EXPECT_EQ(std::move(download).answer(), c.answer) << c.name;
    }
    // A negative limit is raised to zero.
    EXPECT_EQ(OrvThumbnailDownload(-5).limit(), 0);
}

}  // namespace
