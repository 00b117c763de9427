// The client of the upload routes against a scripted service: bodies, answers, refusals, holds and
// sign-outs while a request is out.
#include "Server/uploads/OrvMultipartClient.h"

#include "tests/uploads/UploadTesting.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

namespace {

using namespace uploadtest;
using namespace std::chrono_literals;

// Time moves only when a test advances the clock, so the length of a hold can be checked to the
// second. The gate reads the clock through the captured this, and the service keeps a pointer to
// the gate, so clock and gate are declared before what uses them and destroyed after it.
struct Fixture : ::testing::Test {
    platform::ManualWallClock clock{platform::WallTime(std::chrono::seconds(1'700'000'000))};
    OrvRateGate gate{[this] { return clock.now(); }};
    ScriptedService service;
    Fixture() { service.gate = &gate; }
};

TEST_F(Fixture, bodiesAreCompactWithSortedKeys) {
    const auto plan = newFile();
    service.then(created(plan));
    auto [uploadId, urls] = service.client().create(plan);
    EXPECT_EQ(uploadId, "up-1");
    EXPECT_EQ(urls.size(), 2u);
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].route, "create");
    EXPECT_EQ(service.calls[0].account, kAccount);
    // The body is compared as text, not as parsed JSON, so a changed key order or one added space
    // fails here.
    EXPECT_EQ(service.calls[0].body, R"({"bucket":"attachments","contentType":"application/pdf","fileSize":10485760,)"
                                     R"("partCount":2,"path":")" + plan.path() + R"(","spaceId":")" + kSpace + R"("})");

    service.then(success());
    // The parts go in as 2, 1 and must come out as 1, 2. The quotes belong to the ETag and are
    // escaped rather than dropped, and the part sizes are not sent.
    service.client().complete(plan, "up-1", {{2, "\"b\"", 5 * MiB}, {1, "\"a\"", 5 * MiB}});
    EXPECT_EQ(service.calls[1].body, R"({"bucket":"attachments","fileSize":10485760,"parts":[{"ETag":"\"a\"","PartNumber":1},)"
                                     R"({"ETag":"\"b\"","PartNumber":2}],"path":")" + plan.path() +
                                         R"(","spaceId":")" + kSpace + R"(","uploadId":"up-1"})");
}

TEST_F(Fixture, partCountsAndSignedParts) {
    // A file of 0 bytes still has one part, so one URL is a full answer and part 2 is already out
    // of range.
    const auto empty = newFile(0);
    service.then(created(empty));
    EXPECT_EQ(service.client().create(empty).second.size(), 1u);
    EXPECT_EQ(failure([&] { service.client().signParts(empty, "up-1", {2}); }),
              OrvMultipartError::failed("Invalid requested parts"));

    const auto plan = newFile(10 * MiB + 1);  // three parts
    // A number given twice, one below 1, no number at all, and 4 where the plan ends at 3.
    for (const auto& bad : std::vector<std::vector<std::int64_t>>{{2, 2}, {0}, {}, {4}})
        EXPECT_EQ(failure([&] { service.client().signParts(plan, "up-1", bad); }),
                  OrvMultipartError::failed("Invalid requested parts"));
    EXPECT_EQ(service.calls.size(), 1u);  // none of those was sent

    auto signedAnswer = [&](std::vector<std::int64_t> numbers) {
        json::Json list = json::Json::array();
        for (auto n : numbers) list.push_back({{"partNumber", n}, {"url", partURL(plan, n, "up-1")}});
        return answer(200, json::dump(json::Json{{"partUrls", list}}));
    };
    service.then(signedAnswer({3, 1}));
    EXPECT_EQ(service.client().signParts(plan, "up-1", {1, 3}).size(), 2u);
    // Two entries for two requested parts: the count is right, so only the numbers show that 1 is
    // repeated and 3 is absent.
    service.then(signedAnswer({1, 1}));
    EXPECT_EQ(failure([&] { service.client().signParts(plan, "up-1", {1, 3}); }),
              OrvMultipartError::failed("Unexpected signed part"));
    service.then(signedAnswer({1}));
    EXPECT_EQ(failure([&] { service.client().signParts(plan, "up-1", {1, 3}); }),
              OrvMultipartError::failed("Missing signed parts"));
    // An address somewhere else than the plan's path is never handed on.
    service.then(answer(200, json::dump(json::Json{
                                 {"partUrls", {{{"partNumber", 1}, {"url", "https://evil.test/x?partNumber=1&uploadId=up-1"}}}}})));
    // The query names the right part and upload, which leaves the host and path as the reason for
    // the refusal.
    EXPECT_EQ(failure([&] { service.client().signParts(plan, "up-1", {1}); }),
              OrvMultipartError::failed("Invalid upload address"));
}

TEST_F(Fixture, unreadableCreateAnswersLeaveTheOutcomeOpen) {
    const auto plan = newFile();
    auto shortOne = created(plan);
    auto body = json::parse(shortOne.body);
    body["partUrls"].erase(1);
    service.then(answer(200, json::dump(body)));
    service.then(answer(200, json::dump(json::Json{{"uploadId", std::string(1025, 'u')}, {"partUrls", {"a", "b"}}})));
    service.then(answer(200, "not json"));
    service.thenLost();
    service.then(answer(500));
    // The answers are taken in the order they were queued, one for each create, and i names the
    // one that went wrong. In all five cases the service may have opened an upload that the client
    // cannot name, so the error is unconfirmed rather than a plain failure or http(500).
    for (int i = 0; i < 5; ++i) EXPECT_EQ(failure([&] { service.client().create(plan); }), OrvMultipartError::unconfirmed("create")) << i;
}

TEST_F(Fixture, retryAfterReadings) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::int64_t> seconds;
    };
    // The whole text has to be digits after at most one sign; the leading space in " 7" is enough
    // to refuse it. The long row of nines exceeds the int64 maximum of about 9.2e18 and counts as
    // unreadable instead of being cut down. Values such as -3 and 100000 are returned unchanged,
    // since the limits are applied by the gate.
    const Case cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt},        {"1.5", std::nullopt},
                          {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},         {" 7", std::nullopt},
                          {"+7", 7},                    {"-3", -3},                {"100000", 100000},
                          {"+", std::nullopt},          {"-", std::nullopt},       {"99999999999999999999", std::nullopt},
                          // One optional sign only.
                          {"+-3", std::nullopt},        {"-+3", std::nullopt},     {"++3", std::nullopt},
                          {"--3", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(OrvMultipartClient::retryAfterSeconds(c.header), c.seconds) << c.header.value_or("(none)");

    // Each reading as the hold it sets on a 429.
    const std::pair<std::string, std::int64_t> holds[] = {{"", 61}, {"1.5", 61}, {"Wed, 21 Oct 2026 07:28:00 GMT", 61},
                                                          {"+7", 8}, {"-3", 2},  {"100000", 300}, {"+-3", 61}};
    // Unreadable text falls back to 61 s. A readable value is raised to at least 1, gets one
    // second added and stops at 300: +7 gives 8, -3 gives 2, 100000 gives 300.
    for (const auto& [header, held] : holds) {
        // A hold can only grow, so with one gate for the whole loop the 61 s of the first rounds
        // would hide the 8 and the 2. The service is pointed at the new gate each round because
        // the last one is gone.
        OrvRateGate fresh([this] { return clock.now(); });
        service.gate = &fresh;
        service.then(answer(429, "{}", header));
        const auto e = failure([&] { service.client().listParts(newFile(), "up-1"); });
        EXPECT_EQ(e.kind(), OrvMultipartError::Kind::http);
        EXPECT_EQ(fresh.remaining(kAccount, "list-parts"), held) << header;
    }
}

TEST_F(Fixture, heldRoutesAreAnsweredWithoutSending) {
    platform::LogCapture log;
    const auto plan = newFile();
    service.then(answer(429, "{}", "30"));
    EXPECT_EQ(failure([&] { service.client().listParts(plan, "up-1"); }), OrvMultipartError::http(429, 30));
    EXPECT_TRUE(log.contains(platform::LogLevel::error,
                             "Orv rate-limited or unavailable multipart list-parts (Retry-After 30); holding that route"));
    clock.advance(10s);
    // The first error carried the 30 the service gave, but the hold lasts 31 s. This one is
    // answered from the hold: 31 - 10 = 21 s are left, and it looks like a 429 although no call
    // was made.
    EXPECT_EQ(failure([&] { service.client().listParts(plan, "up-1"); }), OrvMultipartError::http(429, 21));
    EXPECT_EQ(service.calls.size(), 1u);
    // The empty list lacks part 1, so the call throws either way, and it is the call count that
    // shows it went out.
    service.then(answer(200, R"({"partUrls":[]})"));
    EXPECT_THROW(service.client().signParts(plan, "up-1", {1}), OrvMultipartError);  // sent all the same
    EXPECT_EQ(service.calls.size(), 2u);

    // Complete and abort share one hold; a 503 with Retry-After on complete is held and open.
    service.then(answer(503, "{}", "5"));
    EXPECT_EQ(failure([&] { service.client().complete(plan, "up-1", allParts(plan)); }),
              OrvMultipartError::unconfirmed("complete"));
    // Held for 5 + 1 = 6 s by the complete before it. The caller sees a 429 even though the
    // service had answered 503.
    EXPECT_EQ(failure([&] { service.client().abort(plan, "up-1"); }), OrvMultipartError::http(429, 6));
    EXPECT_EQ(service.calls.size(), 3u);
    clock.advance(6s);
    service.then(answer(503));
    EXPECT_EQ(failure([&] { service.client().complete(plan, "up-1", allParts(plan)); }),
              OrvMultipartError::unconfirmed("complete"));
    // A 429 without a readable value would hold for 61 s here; a 503 does not.
    EXPECT_EQ(gate.remaining(kAccount, "complete"), std::nullopt);  // no hold without Retry-After
    clock.advance(20s);  // the list-parts hold is over
    service.then(answer(503));
    // 36 s have passed since the 31 s hold began. A failed listing leaves nothing to settle, so
    // its 503 is reported as it is and not as unconfirmed.
    EXPECT_EQ(failure([&] { service.client().listParts(plan, "up-1"); }), OrvMultipartError::http(503));
}

TEST_F(Fixture, refusalsByRouteAndBody) {
    const auto plan = newFile();
    const std::string storageLimit = R"({"code":"STORAGE_LIMIT"})";
    // The same 403 body is read by route: complete turns the code into its own message, abort
    // leaves it a plain http(403).
    service.then(answer(403, storageLimit));
    EXPECT_EQ(failure([&] { service.client().complete(plan, "up-1", allParts(plan)); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::storageLimitMessage)));
    service.then(answer(403, storageLimit));
    EXPECT_EQ(failure([&] { service.client().abort(plan, "up-1"); }), OrvMultipartError::http(403));
    service.then(answer(413, R"({"code":"FILE_TOO_LARGE"})"));
    EXPECT_EQ(failure([&] { service.client().create(plan); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::planFileTooLargeMessage)));
    // Without a code, the refusal is known by its error text together with numeric usedBytes and
    // limitBytes. With true in place of a number the body is not recognised and the plain status
    // remains.
    service.then(answer(403, R"({"error":"Storage limit exceeded","usedBytes":1,"limitBytes":2})"));
    EXPECT_EQ(failure([&] { service.client().create(plan); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::spaceFullMessage)));
    service.then(answer(403, R"({"error":"Storage limit exceeded","usedBytes":true,"limitBytes":2})"));
    EXPECT_EQ(failure([&] { service.client().create(plan); }), OrvMultipartError::http(403));
    service.then(answer(413, R"({"code":"SINGLE_PUT_TOO_LARGE"})"));
    EXPECT_EQ(failure([&] { service.client().uploadURL(plan); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage)));

    // A 401 is neither retried nor renewed.
    for (int i = 0; i < 3; ++i) service.then(answer(401));
    EXPECT_EQ(failure([&] { service.client().create(plan); }), OrvMultipartError::http(401));
    EXPECT_EQ(failure([&] { service.client().listParts(plan, "up-1"); }), OrvMultipartError::http(401));
    // The 401 says only that the question was refused. Whether the earlier complete took effect is
    // still unknown, so recover reports complete as open.
    EXPECT_EQ(failure([&] { service.client().recover(plan, "up-1", allParts(plan)); }),
              OrvMultipartError::unconfirmed("complete"));
}

TEST_F(Fixture, strictAnswers) {
    const auto plan = newFile();
    // An answer counts only if it is an object with the single key completed and a boolean value,
    // so 1 or an extra key makes it unreadable. The empty optional stands for unreadable, not for
    // false.
    const std::pair<std::string, std::optional<bool>> recoverAnswers[] = {
        {R"({"completed":true})", true},   {R"({"completed":false})", false}, {R"({"completed":1})", std::nullopt},
        {R"({"completed":true,"x":1})", std::nullopt}, {"[true]", std::nullopt}, {"nope", std::nullopt}};
    for (const auto& [body, completed] : recoverAnswers) {
        EXPECT_EQ(OrvMultipartClient::recoverAnswer(body), completed) << body;
        service.then(answer(200, body));
        // Asks whether the answer could be read, not whether it was true: a readable false takes
        // this branch and recover returns false.
        if (completed)
            EXPECT_EQ(service.client().recover(plan, "up-1", allParts(plan)), *completed);
        else
            EXPECT_EQ(failure([&] { service.client().recover(plan, "up-1", allParts(plan)); }),
                      OrvMultipartError::unconfirmed("complete"));
    }
    service.then(success(false));
    EXPECT_EQ(failure([&] { service.client().complete(plan, "up-1", allParts(plan)); }),
              OrvMultipartError::unconfirmed("complete"));
    service.then(answer(200, "<html>"));
    EXPECT_EQ(failure([&] { service.client().abort(plan, "up-1"); }), OrvMultipartError::unconfirmed("abort"));
    EXPECT_EQ(failure([&] { service.client().complete(plan, "up-1", {allParts(plan)[0]}); }),
              OrvMultipartError::failed("Upload is incomplete"));
    EXPECT_EQ(failure([&] { service.client().listParts(plan, ""); }), OrvMultipartError::failed("Invalid upload ID"));
}

TEST_F(Fixture, singleRequestAddress) {
    // One byte over the limit, an empty file and a save are each refused before sending, as the
    // empty call list shows.
    auto large = newFile(OrvMultipartPlan::singlePutMaximumSize + 1);
    auto empty = newFile(0);
    auto save = saveOver(1);
    for (const auto* plan : {&large, &empty, &save})
        EXPECT_EQ(failure([&] { service.client().uploadURL(*plan); }),
                  OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage)));
    EXPECT_TRUE(service.calls.empty());

    const auto plan = newFile(OrvMultipartPlan::singlePutMaximumSize);
    service.then(answer(404));
    EXPECT_EQ(failure([&] { service.client().uploadURL(plan); }),
              OrvMultipartError::failed(std::string(OrvMultipartError::singlePutUnavailableMessage)));
    service.then(answer(200, R"({"upload":"x"})"));
    EXPECT_EQ(failure([&] { service.client().uploadURL(plan); }), OrvMultipartError::failed("Invalid upload URL response"));
    const std::string url = "https://storage.test/storage/attachments/" + plan.path() + "?sig=x";
    service.then(answer(200, json::dump(json::Json{{"uploadUrl", url}})));
    EXPECT_EQ(service.client().uploadURL(plan), url);
}

TEST_F(Fixture, signOutWhileTheRequestIsOut) {
    // One plan has to pass the checks of all seven routes before sending: at exactly the
    // single-request limit uploadURL still accepts it, and it has parts for the others.
    const auto plan = newFile(OrvMultipartPlan::singlePutMaximumSize);
    struct Case {
        const char* route;
        std::function<void(OrvMultipartClient&)> call;
        OrvMultipartError expected;
    };
    // The expected error follows from what the request may have done. Create, complete and abort
    // may have taken effect, and recover asks about a complete, so these are unconfirmed; listing,
    // signing and the upload address leave nothing to settle and give accountChanged.
    const Case cases[] = {
        {"create", [&](OrvMultipartClient& c) { c.create(plan); }, OrvMultipartError::unconfirmed("create")},
        {"complete", [&](OrvMultipartClient& c) { c.complete(plan, "u", allParts(plan)); },
         OrvMultipartError::unconfirmed("complete")},
        {"abort", [&](OrvMultipartClient& c) { c.abort(plan, "u"); }, OrvMultipartError::unconfirmed("abort")},
        {"recover", [&](OrvMultipartClient& c) { c.recover(plan, "u", allParts(plan)); },
         OrvMultipartError::unconfirmed("complete")},
        {"list-parts", [&](OrvMultipartClient& c) { c.listParts(plan, "u"); }, OrvMultipartError::accountChanged()},
        {"sign-parts", [&](OrvMultipartClient& c) { c.signParts(plan, "u", {1}); }, OrvMultipartError::accountChanged()},
        {"upload-url", [&](OrvMultipartClient& c) { c.uploadURL(plan); }, OrvMultipartError::accountChanged()},
    };
    for (const auto& c : cases) {
        ScriptedService out;
        out.signedInAfter = std::optional<std::string>();  // signed out while the request was out
        out.then(success());
        auto client = out.client();
        EXPECT_EQ(failure([&] { c.call(client); }), c.expected) << c.route;
        EXPECT_EQ(out.calls.size(), 1u) << c.route;
    }
    // Nobody signed in, or another user: nothing is sent.
    service.signedIn = kOther;
    EXPECT_EQ(failure([&] { service.client().listParts(plan, "u"); }), OrvMultipartError::accountChanged());
    EXPECT_TRUE(service.calls.empty());
}

}  // namespace
