/*
 * Exercises the reads a feed makes on request: signed download and media addresses, attachment
 * usage, size probes and byte fetches. Calls to the service go through the fake auth object, which
 * is given an answer per address, while calls to storage go through a hook that records each
 * request and returns one settable answer. A test therefore sets the answer first, then makes the
 * call, then checks the result or error and what was sent. The last test holds the answers back
 * and checks how each kind of read ends when the feed is stopped.
 */
#include "tests/feed/FeedHarness.h"

#include "platform/Log.h"

using namespace feedtest;
using json::Json;
using Error = OrvFeedAuth::Error;

namespace {

constexpr const char* kFile = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Differs from kVersion0 in letter case and in the first digit of the third group, which is a
// UUID's version: 4 here, 0 there. The upper case also lets a test see where the feed changes
// case.
constexpr const char* kVersion4 = "9F0E1D2C-3B4A-4958-8776-655443322110";
constexpr const char* kVersion0 = "9f0e1d2c-3b4a-0958-8776-655443322110";
const std::string kOrigin = "https://app.example.test";

class FeedReads : public FeedHarness {
protected:
    void SetUp() override {
        // The wait comes before the recording, so a request still being held is not yet in
        // signedRequests.
        environment.signedGET = [this](const OrvSyncFeed::SignedRequest& request) {
            auth->waitIfHeld(request.cancelled);
            signedRequests.push_back(request);
            return signedAnswer;
        };
        startFeed();
        socket()->open();
        deliver(snapshot(1));
    }
    // Gives the address without a query. A test that expects a version in the request appends the
    // query itself.
    std::string downloadPath(const std::string& id = kFile) { return kOrigin + "/api/attachments/" + id + "/download-url"; }
    void presign(const std::string& url, Json body) {
        auth->answer(url, [body] { return OrvFeedAuth::Response{200, body.dump()}; });
    }
    // A refused call reaches the feed as a thrown http error with the status and body inside, not
    // as a Response with that status.
    void fail(const std::string& url, int status, std::string body = "no") {
        auth->answer(url, [status, body]() -> OrvFeedAuth::Response {
            throw Error(Error::Kind::http, "http", status, body);
        });
    }
    // Returns the error so that a test can compare it whole or look at its kind and text. A call
    // that throws nothing fails the test, and notReady is returned just to have a value. Only
    // OrvFeedError is caught; another exception type leaves the helper.
    template <class F>
    OrvFeedError errorOf(F&& call) {
        try {
            call();
        } catch (const OrvFeedError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return OrvFeedError::notReady();
    }
    // The name is matched with exact case, and nullopt means the request had no Range header at
    // all.
    std::optional<std::string> rangeOf(const OrvSyncFeed::SignedRequest& request) {
        for (const auto& [name, value] : request.headers)
            if (name == "Range") return value;
        return std::nullopt;
    }

    std::vector<OrvSyncFeed::SignedRequest> signedRequests;
    // Stays in force until a test assigns another, so it must be set before the call it is meant
    // for.
    OrvSyncFeed::SignedResponse signedAnswer{200, {}, "bytes"};
};

const Json kSigned = {{"url", "https://storage.example.test/o?sig=1"},
                      {"expiresAt", "2030-01-01T00:00:00Z"},
                      {"fileName", "a.wav"},
                      {"attachmentVersionId", "9F0E1D2C-3B4A-4958-8776-655443322110"}};

}  // namespace

TEST_F(FeedReads, DownloadAddresses) {
    // The address carries the version in the upper case it was passed in, while the id in the
    // answer is handed back in lower case.
    presign(downloadPath() + "?expectedVersionId=" + kVersion4, kSigned);
    auto signedURL = feed->downloadURL(kFile, std::string(kVersion4));
    EXPECT_EQ(signedURL.url, "https://storage.example.test/o?sig=1");
    EXPECT_EQ(signedURL.attachmentVersionId, "9f0e1d2c-3b4a-4958-8776-655443322110");

    presign(downloadPath(), kSigned);
    EXPECT_NO_THROW(feed->downloadURL(kFile, std::string(kVersion0)));  // not a versioned UUID: plain path
    EXPECT_EQ(auth->requested().back(), downloadPath());

    // Counted before the two bad inputs, to show that both are refused without a request. "latest"
    // does not have the shape of a UUID and is an error, unlike kVersion0, which has the shape and
    // only loses the query.
    const auto sent = auth->requested().size();
    EXPECT_EQ(errorOf([&] { feed->downloadURL(kFile, std::string("latest")); }),
              OrvFeedError::decode("invalid expected attachment version"));
    EXPECT_EQ(errorOf([&] { feed->downloadURL("../../admin"); }), OrvFeedError::decode("bad presign URL"));
    EXPECT_EQ(auth->requested().size(), sent);

    // For a download, an answer with no expiry counts as an external link and is refused.
    // versionMedia treats the same gap differently and fills in an expiry.
    Json external = kSigned;
    external.erase("expiresAt");
    presign(downloadPath(), external);
    EXPECT_EQ(errorOf([&] { feed->downloadURL(kFile); }), OrvFeedError::unavailable("external link — no bytes to serve"));
    Json plain = kSigned;
    plain["url"] = "http://storage.example.test/o";
    presign(downloadPath(), plain);
    EXPECT_EQ(errorOf([&] { feed->downloadURL(kFile); }).kind(), OrvFeedError::Kind::decode);
}

// An answer off the contract is described by its first bytes, never with the query of the
// signed address it carries (its signature).
TEST_F(FeedReads, AnAnswerOffTheContractNeverCarriesASignedAddressesQuery) {
    // Two query parameters, so the checks below can tell whether the whole query was dropped or
    // just the signature.
    const std::string secret = "https://storage.example.test/o?expires=9&sig=SECRET";
    // Each answer breaks a different rule: a missing field, a scheme other than https, and an
    // expiry that is not a date. In the last one the expiry text carries a query too, so cutting
    // only the "url" field would not be enough.
    const std::vector<Json> answers = {
        {{"url", secret}},  // no "fileName"
        {{"url", "ftp://storage.example.test/o?sig=SECRET"}, {"fileName", "a"}, {"expiresAt", "2030-01-01T00:00:00Z"}},
        {{"url", secret}, {"fileName", "a"}, {"expiresAt", "soon?sig=SECRET"}},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        presign(downloadPath(), answer);
        const auto error = errorOf([&] { feed->downloadURL(kFile); });
        EXPECT_EQ(error.kind(), OrvFeedError::Kind::decode);
        EXPECT_EQ(error.text().find("SECRET"), std::string::npos) << error.text();
        EXPECT_EQ(error.text().find("expires=9"), std::string::npos) << error.text();
        // The cut must be visible: the address is still quoted up to its question mark, with an
        // ellipsis in place of the rest.
        EXPECT_NE(error.text().find("?\u2026"), std::string::npos) << error.text();
    }
}

TEST_F(FeedReads, ServiceRefusals) {
    // The body is 200 characters long and the expected error quotes the first 80, so a long
    // refusal does not end up whole in the message.
    fail(downloadPath(), 429, std::string(200, 'x'));
    EXPECT_EQ(errorOf([&] { feed->downloadURL(kFile); }),
              OrvFeedError::rateLimited("429 from /api/attachments/" + std::string(kFile) + "/download-url: " +
                                        std::string(80, 'x')));
    // A 409 does two things: the read fails as unavailable, and the feed sends one more hello. The
    // count is taken first and settle lets the feed's pending work run before it is compared.
    const auto hellos = sentOfType("hello").size();
    fail(downloadPath(), 409);
    EXPECT_EQ(errorOf([&] { feed->downloadURL(kFile); }).kind(), OrvFeedError::Kind::unavailable);
    settle();
    EXPECT_EQ(sentOfType("hello").size(), hellos + 1);

    // For version media a 403 is an ordinary result, no media, while a 404 is still thrown as an
    // error.
    const std::string media = kOrigin + "/api/versions/" + std::string(kFile) + "/media-url";
    fail(media, 403);
    EXPECT_EQ(feed->versionMedia(kFile), std::nullopt);
    fail(media, 404);
    EXPECT_TRUE(errorOf([&] { feed->versionMedia(kFile); }).text().starts_with("404 from "));
    Json noExpiry = kSigned;
    noExpiry.erase("expiresAt");
    presign(media, noExpiry);
    // With no expiry in the answer, the feed counts 300 seconds from the wall clock: 1000 + 300 =
    // 1300.
    wallClock->set(std::chrono::system_clock::from_time_t(1000));
    EXPECT_EQ(feed->versionMedia(kFile)->expiresAt, 1300.0);

    // Comes last because a 401 leaves the feed signed out, which would affect any read after it.
    fail(downloadPath(), 401);
    EXPECT_EQ(errorOf([&] { feed->downloadURL(kFile); }), OrvFeedError::notAuthenticated());
    EXPECT_TRUE(feed->isSignedOut());
}

// Usage reports its failures as an "unknown" answer with a reason and does not throw, so the
// results are compared directly, without errorOf.
TEST_F(FeedReads, Usage) {
    const std::string url = kOrigin + "/api/attachments/" + std::string(kFile) + "/usage";
    auth->answer(url, [] { return OrvFeedAuth::Response{200, R"({"shareLinks":1,"versions":2,"complete":true})"}; });
    // The id goes in upper case, but the answer is registered under the lower-case address, so the
    // feed has to lower it before asking.
    EXPECT_EQ(feed->attachmentUsage("1B4E28BA-2FA1-41D2-883F-0016D3CCA427", nullptr), OrvUsageAnswer::answered(1, 2, true));
    EXPECT_EQ(auth->pinnedTokens.back(), "token-1");
    EXPECT_EQ(feed->attachmentUsage("x/../y", nullptr), OrvUsageAnswer::unknown("bad usage URL"));
    // The callback says whether the caller still has time; false ends the read with a reason of
    // its own.
    EXPECT_EQ(feed->attachmentUsage(kFile, [] { return false; }), OrvUsageAnswer::unknown("usage budget spent"));
    const auto sent = auth->requested().size();
    // Once another user is signed in, the feed must not ask with that user's session. The
    // unchanged request count shows that the check comes before the request.
    auth->signIn(kOtherUser);
    EXPECT_EQ(feed->attachmentUsage(kFile, nullptr), OrvUsageAnswer::unknown("account changed"));
    EXPECT_EQ(auth->requested().size(), sent);
}

TEST_F(FeedReads, ProbesAndFetches) {
    const std::string url = "https://storage.example.test/o";
    // The probe asks for one byte and takes the size from the total after the slash, ignoring the
    // spaces around it.
    signedAnswer = {206, {{"content-range", "bytes 0-0/ 1234 "}}, "x"};
    EXPECT_EQ(feed->probeSize(url), 1234);
    EXPECT_EQ(rangeOf(signedRequests.back()), "bytes=0-0");
    // A total of "*" means the size is not known. The probe fails and does not take the one-byte
    // body for the size.
    signedAnswer = {206, {{"content-range", "bytes 0-0/*"}}, "x"};
    EXPECT_EQ(errorOf([&] { feed->probeSize(url); }), OrvFeedError::unavailable("probe: HTTP 206"));
    // A 200 means the range was ignored. The content-length header then wins over the body, 987
    // against one byte, and the body's length is used only when the header is absent.
    signedAnswer = {200, {{"content-length", "987"}}, "x"};
    EXPECT_EQ(feed->probeSize(url), 987);
    signedAnswer = {200, {}, "four"};
    EXPECT_EQ(feed->probeSize(url), 4);

    signedAnswer = {200, {}, "body"};
    // A range of length zero sends no Range header and returns the whole body.
    EXPECT_EQ(feed->fetch(url, DomainService::ByteRange{0, 0}), "body");
    EXPECT_EQ(rangeOf(signedRequests.back()), std::nullopt);
    // The range is an offset and a length, but the header names the last byte inclusively: 100 +
    // 50 - 1 = 149.
    feed->fetch(url, DomainService::ByteRange{100, 50});
    EXPECT_EQ(rangeOf(signedRequests.back()), "bytes=100-149");
    signedAnswer = {403, {}, ""};
    EXPECT_EQ(errorOf([&] { feed->fetch(url, std::nullopt); }), OrvFeedError::unavailable("403 on the signed URL"));

    // A negative offset, a range whose end passes INT64_MAX and an address without https must all
    // be refused before the storage hook is reached.
    const auto sent = signedRequests.size();
    EXPECT_EQ(errorOf([&] { feed->fetch(url, DomainService::ByteRange{-1, 5}); }).kind(), OrvFeedError::Kind::decode);
    EXPECT_EQ(errorOf([&] { feed->fetch(url, DomainService::ByteRange{INT64_MAX, 2}); }).kind(),
              OrvFeedError::Kind::decode);
    EXPECT_EQ(errorOf([&] { feed->fetch("http://storage.example.test/o", std::nullopt); }).kind(),
              OrvFeedError::Kind::decode);
    EXPECT_EQ(signedRequests.size(), sent);
}

// A service that holds its answer holds a caller's read only until the feed stops: each read made
// for a caller ends then with a failure to try again, instead of keeping the caller (and the
// engine's stop waiting behind it) until the service answers.
TEST_F(FeedReads, ReadsMadeForACallerEndWhenTheFeedStops) {
    const std::string storage = "https://storage.example.test/o";
    // Turns a read into a function returning text, because the reads fail with two unrelated
    // exception types and the table below needs one type to compare. "answered" means that the
    // read ended normally.
    const auto failure = [&](auto read) {
        return [read](OrvSyncFeed& f) -> std::string {
            try {
                read(f);
            } catch (const OrvFeedError& error) {
                return "feed error " + std::to_string(static_cast<int>(error.kind()));
            } catch (const OrvFeedAuth::Error& error) {
                return "session error " + std::to_string(static_cast<int>(error.kind)) + ": " + error.description;
            }
            return "answered";
        };
    };
    const std::string unavailable = "feed error " + std::to_string(static_cast<int>(OrvFeedError::Kind::unavailable));
    const std::string cancelled =
        "session error " + std::to_string(static_cast<int>(Error::Kind::transport)) + ": the read was cancelled";
    struct Case {
        const char* name;
        std::function<std::string(OrvSyncFeed&)> read;
        std::string expected;
    };
    // The same stop shows up in three ways: as an unavailable feed error, as a transport error
    // from the session, or as a returned value for the thumbnail route and usage. The last two
    // cases wait in the storage hook set by SetUp.
    const std::vector<Case> cases = {
        {"download address", failure([](OrvSyncFeed& f) { f.downloadURL(kFile); }), unavailable},
        {"version media", failure([](OrvSyncFeed& f) { f.versionMedia(kFile); }), unavailable},
        {"thumbnail route",
         [](OrvSyncFeed& f) -> std::string {
             const auto answer = f.fetchThumbnailAnswer(kFile, false, nullptr);
             return answer && std::holds_alternative<OrvThumbnailAnswer::Transport>(answer->value) ? "transport" : "other";
         },
         "transport"},
        {"usage",
         [](OrvSyncFeed& f) -> std::string {
             return f.attachmentUsage(kFile, nullptr) == OrvUsageAnswer::unknown("the read was cancelled") ? "unknown"
                                                                                                           : "other";
         },
         "unknown"},
        {"Recently Deleted", failure([](OrvSyncFeed& f) { f.trashedRows(); }), unavailable},
        {"one trashed row (Put Back)", failure([](OrvSyncFeed& f) { f.trashedRow(kFile, false); }), unavailable},
        {"document read", failure([](OrvSyncFeed& f) { f.readDocument(kFile); }), cancelled},
        {"membership", failure([](OrvSyncFeed& f) { f.memberRole(); }), cancelled},
        {"size probe", failure([&](OrvSyncFeed& f) { f.probeSize(storage); }), unavailable},
        {"storage fetch", failure([&](OrvSyncFeed& f) { f.fetch(storage, std::nullopt); }), unavailable},
    };
    auth->holdReads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auth->heldReads() > 0) openIdleFeed();  // a stopped feed stays stopped
        // Taken after the new feed is opened, so the wait below is met by this turn's read and not
        // by earlier ones.
        const int held = auth->heldReads();
        // The feed is captured by value, so the reading thread stays with this turn's feed.
        auto read = std::async(std::launch::async, [&, target = feed] { return c.read(*target); });
        ASSERT_TRUE(auth->awaitHeldReads(held + 1));
        // The read must still be waiting after 50 ms; otherwise its end could not be put down to
        // the stop.
        EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        feed->stop();
        ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(read.get(), c.expected);
    }
}
