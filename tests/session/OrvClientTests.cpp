// The MCP client's shared rules and its pacing. Replies from the service are tested against the
// emulator in OrvClientNetworkTests.
#include <gtest/gtest.h>

#include "Common/Json.h"
#include "Server/session/OrvClient.h"
#include "platform/Sleeper.h"

using namespace std::chrono_literals;

namespace {

using json::Json;
using ClientError = OrvClient::ClientError;

// A client on hand-moved clocks. The recording sleeper shares the steady clock, so a recorded
// sleep also moves time forward, and the pacing sums below depend on that.
struct Harness {
    // Members are initialised in the order they are declared: the sleeper needs the clock, and the
    // client needs both.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RecordingSleeper> sleeper = std::make_shared<platform::RecordingSleeper>(clock);
    OrvClient client;
    Harness(std::string origin = "https://app.example.test")
        : client(OrvSpikeConfig{std::move(origin), "mcp-key", "space-1", "Team"},
                 OrvClient::Options{nullptr, std::make_shared<platform::ManualWallClock>(), clock, sleeper}) {}
};

// Returns the ClientError that f throws. If none comes, the failure is recorded and a placeholder
// returned, so later checks still run.
ClientError errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ClientError& e) {
        return e;
    }
    ADD_FAILURE() << "no ClientError";
    return ClientError::rpc("none");
}

TEST(OrvClient, TheFiftyFirstCallWaitsForTheOldestToBe60Point5SecondsOld) {
    Harness h;
    // Records calls at 0.0, 0.1 and so on up to 4.9 s, which fills the limit of 50; the clock then
    // stands at 5.0 s.
    for (int i = 0; i < 50; ++i) {
        h.client.pace(false);
        h.clock->advance(100ms);
    }
    EXPECT_TRUE(h.sleeper->sleeps().empty());
    // A call behind a waiting download does not wait more than 5 s: it goes out unrecorded.
    h.client.pace(true);
    EXPECT_TRUE(h.sleeper->sleeps().empty());
    h.client.pace(false);
    ASSERT_EQ(h.sleeper->sleeps().size(), 1u);
    EXPECT_EQ(h.sleeper->sleeps()[0], std::chrono::milliseconds(60500 - 5000));
    // It went out at 60.5 s, when the calls older than 0.5 s had left the minute: four more fit,
    // then the next waits for the call made at 0.5 s.
    for (int i = 0; i < 4; ++i) h.client.pace(false);
    EXPECT_EQ(h.sleeper->sleeps().size(), 1u);
    h.client.pace(false);
    ASSERT_EQ(h.sleeper->sleeps().size(), 2u);
    // The oldest call left was made at 0.5 s and is 60.5 s old at 61.0 s; the clock stands at 60.5
    // s, so 0.5 s remain.
    EXPECT_EQ(h.sleeper->sleeps()[1], 500ms);
}

TEST(OrvClient, AnAPIKeyGoesOnlyToHttpsOrThisMachine) {
    Harness h("http://mcp.example.test");
    // Plain http to another host is refused as a transport error, and no retry wait follows.
    EXPECT_EQ(errorOf([&] { h.client.callTool("list_projects", Json::object(), false); }).kind(), ClientError::Kind::transport);
    EXPECT_TRUE(h.sleeper->sleeps().empty());
}

TEST(OrvClient, StrictTextRule) {
    const Json fenced = "<orvale_user_content type=\"title\">Plan</orvale_user_content>";
    const Json plain = "Plan";
    const Json twoFences = "<orvale_user_content type=\"t\">a</orvale_user_content><orvale_user_content type=\"t\">b</orvale_user_content>";
    const Json stray = "a </ORVALE_USER_CONTENT> b";
    // toolText takes a pointer, so a JSON null here stays distinct from a null pointer, which
    // stands for a missing key; each has its own message.
    const Json number = 3, null = nullptr;
    EXPECT_EQ(OrvClient::toolText(&fenced, "l"), "Plan");
    EXPECT_EQ(OrvClient::toolText(&plain, "l"), "Plan");
    EXPECT_EQ(errorOf([&] { OrvClient::toolText(nullptr, "l"); }), ClientError::decode("l: expected a string, got no key"));
    EXPECT_EQ(errorOf([&] { OrvClient::toolText(&number, "l"); }), ClientError::decode("l: expected a string, got number"));
    EXPECT_EQ(errorOf([&] { OrvClient::toolText(&null, "l"); }), ClientError::decode("l: expected a string, got null"));
    // rfind with position 0 tests for a prefix only, so what follows the label and the rule isn't
    // fixed here.
    EXPECT_EQ(errorOf([&] { OrvClient::toolText(&twoFences, "l"); }).text().rfind("l: not exactly one <orvale_user_content> fence: ", 0), 0u);
    // One stray closing tag, in any letter case, is enough to refuse the text, where unwrap would
    // have let it through.
    EXPECT_EQ(errorOf([&] { OrvClient::toolText(&stray, "l"); }).kind(), ClientError::Kind::decode);
}

TEST(OrvClient, RowsCursorsAndDates) {
    // The rows must be found in the array although the object "meta" comes first, and the empty
    // prevCursor must not be taken for the next page.
    const Json reply = json::parse(R"({"meta":{"n":1},"projects":[{"id":"a"}],"nextCursor":"c2","prevCursor":""})");
    ASSERT_EQ(OrvClient::replyRows(reply).size(), 1u);
    EXPECT_EQ(OrvClient::nextPageCursor(reply), "c2");
    EXPECT_TRUE(OrvClient::replyRows(json::parse(R"({"items":[]})")).empty());
    // An empty cursor means there is no further page, the same as none at all.
    EXPECT_EQ(OrvClient::nextPageCursor(json::parse(R"({"cursor":""})")), std::nullopt);
    const Json withFraction = "2024-01-02T03:04:05.250Z", withoutFraction = "2024-01-02T03:04:05+01:00", day = "2024-01-02",
               number = 5;
    EXPECT_TRUE(OrvClient::parseToolDate(&withFraction));
    EXPECT_TRUE(OrvClient::parseToolDate(&withoutFraction));
    // A day alone is no date here: the accepted forms have a time and an offset, with or without a
    // fraction.
    EXPECT_FALSE(OrvClient::parseToolDate(&day));
    EXPECT_FALSE(OrvClient::parseToolDate(&number));
    // A missing key gives no date and doesn't throw, unlike toolText.
    EXPECT_FALSE(OrvClient::parseToolDate(nullptr));
}

TEST(OrvClient, ErrorTexts) {
    // The description cuts a long body to its first 200 characters: 250 go in and 200 come out.
    EXPECT_EQ(ClientError::http(429, std::string(250, 'x')).description(), "HTTP 429: " + std::string(200, 'x'));
    EXPECT_EQ(ClientError::rpc("m").description(), "rpc: m");
    EXPECT_EQ(ClientError::tool("m").description(), "tool: m");
}

}  // namespace
