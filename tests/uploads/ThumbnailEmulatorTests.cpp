// Thumbnails against the emulator over TLS on a loopback port: the feed's route read with the
// real session client (on a private gnome-keyring, see with-private-keyring), and the poster
// download from the emulator's signed storage, each route and poster answer scripted by the
// emulator's faults. Storage refuses any request that carries a credential, so a poster that
// arrives shows that none went along.
#include "Server/feed/OrvFeedSession.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/uploads/OrvThumbnailCache.h"
#include "platform/Log.h"
#include "tests/session/SessionNetworkSupport.h"
#include "tests/uploads/ThumbnailTesting.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using emulatortest::kFile;
using emulatortest::kSpace;
using emulatortest::kVersion;

namespace {

using Result = OrvThumbnailResult;
using json::Json;

const std::string kPoster("\x89PNG\r\n\x1a\n", 8);  // the test fixture's poster of kFile

class ThumbnailEmulatorTest : public ::testing::Test {
protected:
    ThumbnailEmulatorTest() {
        // The poster download's client trusts the test authority through the variable.
        ::setenv(std::string(platform::HttpClient::caFileVariable).c_str(), emulator.certificates.caFile().c_str(), 1);
        token = auth->signIn("ada@example.com", sessiontest::kPassword).accessToken;
        OrvDriveConfig config;
        config.supabaseURL = config.appOrigin = emulator.origin();
        config.supabasePublishableKey = emulatortest::kPublishableKey;
        config.syncURL = emulator.syncURL();
        // The route read needs no socket: the feed is made, not started.
        auto environment = orvfeed::liveEnvironment(std::make_shared<OrvSessionFeedAuth>(auth), config, net.container);
        environment.clock = net.mono;
        environment.notifications = &net.center;
        feed = OrvSyncFeed::make(kSpace, std::move(environment));
    }
    ~ThumbnailEmulatorTest() override {
        feed->stop();
        feed->drainForTesting();
        ::unsetenv(std::string(platform::HttpClient::caFileVariable).c_str());
    }

    static OrvThumbnailCache::Settings quickSettings() {
        OrvThumbnailCache::Settings s;
        s.posterTimeout = 1s;
        return s;
    }

    // One route read and poster download, as `through` makes it.
    Result read(const std::string& id, bool isVersion = false) { return readThrough(cache, id, isVersion); }
    Result readThrough(OrvThumbnailCache& through, const std::string& id, bool isVersion = false) {
        return feed->fetchThumbnailURL(
            id, isVersion, [&] { return through.takeBudget(); },
            [&](const OrvThumbnailAnswer& answer) { return through.readRouteAnswer(answer); }, Result::notSent());
    }
    // The statuses the emulator answered on `route`, in order.
    std::vector<long> answered(const std::string& route) {
        std::vector<long> out;
        for (const auto& request : emulator.control("GET", "requests").json())
            if (request["route"] == route) out.push_back(request["status"].get<long>());
        return out;
    }
    // The signed poster address the route answers now.
    std::string signedPosterURL() {
        auto reply = emulator.get(std::string("/api/attachments/") + kFile + "/thumbnail-url", emulator.userHeaders(token));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["url"].get<std::string>();
    }
    static Json routeAnswering(const std::string& url) {
        return {{"route", "api.thumbnail-url"},
                {"status", 200},
                {"body", json::dump({{"url", url}, {"expiresAt", "2030-01-01T00:00:00Z"}})}};
    }

    platform::LogCapture logs;
    sessiontest::Network net;
    emulatortest::EmulatorHarness& emulator = net.emu;
    std::shared_ptr<OrvAuth> auth{net.makeAuth()};
    std::string token;
    std::shared_ptr<platform::ManualClock> clock = net.mono;
    std::shared_ptr<OrvSyncFeed> feed;
    OrvThumbnailCache cache{{}, clock, nullptr};
    // Its poster downloads time out after a second, not 30.
    OrvThumbnailCache quick{quickSettings(), clock, nullptr};
};

TEST_F(ThumbnailEmulatorTest, RouteAndPosterAnswersBecomeResults) {
    const std::string url = signedPosterURL();
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    const std::int64_t tooLarge = 8388609;  // one byte past the poster limit, made by the emulator
    struct Case {
        const char* name;
        std::vector<Json> faults;
        Result expected;
        std::optional<std::size_t> posterRequests;  // storage requests answered for this case
        bool quick = false;                         // through the cache with the short time-out
    };
    const std::vector<Case> cases = {
        {"the poster", {}, Result::image(kPoster), 1},
        {"HTTPS in capitals", {routeAnswering("HTTPS" + url.substr(5))}, Result::image(kPoster), 1},
        {"http", {routeAnswering("http" + url.substr(5))}, Result::unavailable("thumbnail-url response off contract"), 0},
        {"a user name", {routeAnswering("https://ada@" + url.substr(8))},
         Result::unavailable("image transport: invalid poster URL"), 0},
        {"route 204", {{{"route", "api.thumbnail-url"}, {"status", 204}}}, Result::none(), 0},
        {"route 410", {{{"route", "api.thumbnail-url"}, {"status", 410}}}, Result::none(), 0},
        // The session renews once after a 401 and asks again.
        {"route 401, then renewed", {{{"route", "api.thumbnail-url"}, {"status", 401}}}, Result::image(kPoster), 1},
        {"route 401", {{{"route", "api.thumbnail-url"}, {"status", 401}, {"times", 2}}},
         Result::unavailable("route HTTP 401"), 0},
        {"route 503", {{{"route", "api.thumbnail-url"}, {"status", 503}}}, Result::unavailable("route HTTP 503"), 0},
        {"route 429", {{{"route", "api.thumbnail-url"}, {"status", 429}}}, Result::rateLimited(), 0},
        {"poster 302",
         {{{"route", "storage.get"}, {"status", 302}, {"headers", {{"Location", url}}}}},
         Result::unavailable("image transport: poster redirect refused"), 1},
        {"poster 404", {{{"route", "storage.get"}, {"status", 404}}}, Result::none(), 1},
        {"poster 500", {{{"route", "storage.get"}, {"status", 500}}}, Result::unavailable("image HTTP 500"), 1},
        {"poster of 0 bytes", {{{"route", "storage.get"}, {"status", 200}, {"body", ""}}}, Result::none(), 1},
        {"poster over 8 MiB, declared", {{{"route", "storage.get"}, {"status", 200}, {"bodyBytes", tooLarge}}},
         Result::unavailable("image transport: poster exceeds byte limit"), std::nullopt},
        {"poster over 8 MiB, undeclared",
         {{{"route", "storage.get"}, {"status", 200}, {"bodyBytes", tooLarge}, {"undeclaredLength", true}}},
         Result::unavailable("image transport: poster exceeds byte limit"), std::nullopt},
        {"poster held past the time-out", {{{"route", "storage.get"}, {"hold", true}}},
         Result::unavailable("image transport: poster request timed out"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = answered("storage.get").size();
        for (const auto& f : c.faults) net.fault(f);
        EXPECT_EQ(readThrough(c.quick ? quick : cache, kFile), c.expected);
        if (c.posterRequests) {
            EXPECT_EQ(answered("storage.get").size() - before, *c.posterRequests);
        }
        emulator.control("DELETE", "faults");
        emulator.control("POST", "release");
    }
    for (long status : answered("storage.get")) EXPECT_NE(status, 400) << "a credential reached storage";
    for (const auto& line : logs.records()) EXPECT_EQ(line.message.find("sig="), std::string::npos) << line.message;

    // A version without a poster, and an id that is not one: nothing, and the latter never sent.
    EXPECT_EQ(read(kVersion, true), Result::none());
    const std::size_t routes = answered("api.thumbnail-url").size();
    EXPECT_EQ(read("../../rest/v1/spaces"), Result::unavailable("route transport: bad thumbnail-url URL"));
    EXPECT_EQ(answered("api.thumbnail-url").size(), routes);

    auth->signOut();
    EXPECT_EQ(read(kFile), Result::unavailable("not signed in"));
}

TEST_F(ThumbnailEmulatorTest, TheCacheSendsOneRouteRequestAndOneDownloadPerPoster) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(cache.thumbnail("a:poster", *feed, kFile, false, [] { return true; }), kPoster);
    EXPECT_EQ(answered("api.thumbnail-url"), std::vector<long>{200});
    EXPECT_EQ(answered("storage.get"), std::vector<long>{200});
    EXPECT_EQ(cache.requestsStarted(), 1);
}

}  // namespace
