// The MCP client and feed against the emulator over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Server/session/OrvMCPFeed.h"
#include "tests/session/SessionNetworkSupport.h"

using namespace std::chrono_literals;

namespace sessiontest {
namespace {

using ClientError = OrvClient::ClientError;
using json::Json;

ClientError clientErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ClientError& e) {
        return e;
    }
    ADD_FAILURE() << "no ClientError";
    return ClientError::rpc("(none)");
}

// A scripted JSON-RPC answer whose tool text is `payload`.
std::string toolReply(const Json& payload, bool isError = false) {
    // The payload is dumped twice, first into a string and then as part of the whole reply,
    // because a tool's answer is JSON text inside the JSON-RPC result.
    return json::dump({{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"result", {{"content", Json::array({{{"type", "text"}, {"text", json::dump(payload)}}})}, {"isError", isError}}}});
}

class OrvClientNetwork : public ::testing::Test {
protected:
    // Must stay above client: the client's initialiser calls net, and members are destroyed in
    // reverse order, so the client goes before the network it uses.
    Network net;
    std::unique_ptr<OrvClient> client = net.makeClient();

    void reply(const std::string& body, int status = 200, Json headers = Json::object()) {
        // Queues one answer for the next request. Several calls queue up in order, each used once,
        // and after that the emulator answers by itself again. A test that leaves an answer unused
        // would therefore disturb its next call.
        net.fault({{"route", "mcp"}, {"status", status}, {"headers", headers}, {"body", body}});
    }
};

TEST_F(OrvClientNetwork, ListsTheSpaceAsJSONAndAsAnEventStream) {
    // Nothing is queued here, so this is the emulator's own listing; the titles must arrive with
    // their fences already removed.
    const auto projects = client->listProjects();
    ASSERT_FALSE(projects.empty());
    EXPECT_THAT(projects[0].title, ::testing::Not(::testing::HasSubstr("orvale_user_content")));
    net.emu.control("POST", "mcp-framing", {{"framing", "event-stream"}});
    // Only the framing of the reply changed, so the parsed projects must be equal to those from
    // plain JSON.
    EXPECT_EQ(client->listProjects(), projects);

    OrvMCPFeed feed(std::shared_ptr<OrvClient>(net.makeClient()));
    // The flag asks for versions: with true they are filled in, with false the map stays empty
    // while the call still succeeds.
    const auto rows = feed.rows(true);
    EXPECT_TRUE(rows.complete);
    // The feed gives one item for each project that the client lists.
    EXPECT_EQ(rows.items.size(), projects.size());
    for (const auto& file : rows.files) EXPECT_EQ(file.folderId, std::nullopt);
    EXPECT_FALSE(rows.versions.empty());
    EXPECT_TRUE(feed.rows(false).versions.empty());
}

TEST_F(OrvClientNetwork, EventStreamsUseTheLastDataLine) {
    // The first data line holds an error and the last an empty project list. Getting an empty
    // list, and not the error "first", shows that the last line wins.
    reply("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"first\"}}\n\ndata: " +
          toolReply({{"projects", Json::array()}}) + "\n\n");
    EXPECT_TRUE(client->listProjects().empty());
    reply("event: message\n\n");
    // With no data line there is nothing to parse. This surfaces as json::DecodeError, not as
    // ClientError, so clientErrorOf can't be used here.
    EXPECT_THROW(client->listProjects(), json::DecodeError);
    // When a reply has both error and result, the error wins.
    reply(json::dump({{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"message", "bad"}}}, {"result", Json::object()}}));
    EXPECT_EQ(clientErrorOf([&] { client->listProjects(); }), ClientError::rpc("bad"));
}

TEST_F(OrvClientNetwork, RateLimitedCallsWaitAndRetryThreeTimes) {
    // Four refusals use up one call: the first try and three retries. The error carries the body
    // of the last one, "slow down 3".
    for (int i = 0; i < 4; ++i) reply("slow down " + std::to_string(i), 429, {{"Retry-After", "2"}});
    EXPECT_EQ(clientErrorOf([&] { client->listProjects(); }), ClientError::http(429, "slow down 3"));
    // Each wait is the Retry-After value plus one second: 2 + 1 = 3 s.
    EXPECT_EQ(net.sleeper->sleeps(), (std::vector<platform::Duration>{3s, 3s, 3s}));

    reply("busy", 503, {{"Retry-After", "120"}});
    EXPECT_FALSE(client->listProjects().empty());
    // For a 503 the header is capped at 10 s before the extra second is added, so 120 becomes 10 +
    // 1 = 11 s.
    EXPECT_EQ(net.sleeper->sleeps().back(), 11s);

    // A waiting download fails at once rather than sleep.
    reply("busy", 503, {{"Retry-After", "120"}});
    // The error text gives the capped wait, 10, and not the 120 that the server sent.
    EXPECT_EQ(clientErrorOf([&] { client->downloadURL(emulatortest::kFile); }), ClientError::http(503, "Retry-After 10"));
    reply("slow", 429);
    // A 429 without a Retry-After header counts as 30 s.
    EXPECT_EQ(clientErrorOf([&] { client->downloadURL(emulatortest::kFile); }), ClientError::http(429, "Retry-After 30"));
    reply("busy", 503);
    // A 503 without the header isn't retried: a second try would have reached the emulator's
    // normal answer and succeeded.
    EXPECT_EQ(clientErrorOf([&] { client->listProjects(); }), ClientError::http(503, "busy"));
    reply("slow", 429, {{"Retry-After", "1e999"}});  // not finite: no number, 30 s
    reply("slow", 429, {{"Retry-After", "99999"}});  // at most an hour
    EXPECT_FALSE(client->listProjects().empty());
    const auto sleeps = net.sleeper->sleeps();
    // Only the last two waits belong to this step: 30 + 1 and 3600 + 1 seconds. Both iterators
    // must come from the same vector, which is why the list is taken once above.
    EXPECT_EQ(std::vector<platform::Duration>(sleeps.end() - 2, sleeps.end()), (std::vector<platform::Duration>{31s, 3601s}));
}

TEST_F(OrvClientNetwork, FilePagesMustHaveTheirShapeAndCursorsMustMove) {
    const std::string project = emulatortest::kProject;
    // The page lacks scopeTruncated. Even an empty page is refused then, and the message lists the
    // keys it did have.
    reply(toolReply({{"files", Json::array()}, {"hasMore", false}}));
    EXPECT_EQ(clientErrorOf([&] { client->listFiles(project); }),
              ClientError::decode(R"(list_files: unexpected page shape ["files", "hasMore"])"));
    reply(toolReply({{"files", Json::array()}, {"hasMore", false}, {"scopeTruncated", true}}));
    // A truncated scope is an error, so a shortened list can't pass for the complete one.
    EXPECT_EQ(clientErrorOf([&] { client->listFiles(project); }).kind(), ClientError::Kind::tool);
    // More pages are promised but the cursor is null, so the listing can't go on and must not end
    // as if it were complete.
    reply(toolReply({{"files", Json::array()}, {"hasMore", true}, {"scopeTruncated", false}, {"nextCursor", nullptr}}));
    EXPECT_EQ(clientErrorOf([&] { client->listFiles(project); }), ClientError::decode("list_files: hasMore without a nextCursor"));
    const Json row = {{"id", "f1"}, {"fileName", "a.txt"}, {"fileSizeBytes", nullptr}, {"source", "link"}};
    // Differs from the row above in lacking source, besides its id and name; of the two, one comes
    // back from listFiles.
    const Json skipped = {{"id", "f2"}, {"fileName", "b.txt"}, {"fileSizeBytes", nullptr}};
    // A cursor is followed even though hasMore is false: the second page is requested with c1 and
    // returns c1 again. Without the check for a repeated cursor the listing could go round
    // forever.
    reply(toolReply({{"files", {row, skipped}}, {"hasMore", false}, {"scopeTruncated", false}, {"nextCursor", "c1"}}));
    reply(toolReply({{"files", Json::array()}, {"hasMore", false}, {"scopeTruncated", false}, {"nextCursor", "c1"}}));
    EXPECT_EQ(clientErrorOf([&] { client->listFiles(project); }), ClientError::decode("list_files: cursor repeated"));
    reply(toolReply({{"files", {row, skipped}}, {"hasMore", false}, {"scopeTruncated", false}}));
    const auto files = client->listFiles(project);
    ASSERT_EQ(files.size(), 1u);
    // A null fileSizeBytes is accepted and reads as 0.
    EXPECT_EQ(files[0].size, 0);
    // The rows name no project, so the id comes from the argument of the call.
    EXPECT_EQ(files[0].projectId, project);
    // A size given as a string is refused, not converted, even though "12" would parse. The
    // message names the row, the key and the JSON type found.
    reply(toolReply({{"files", {{{"id", "f3"}, {"fileName", "c"}, {"fileSizeBytes", "12"}}}}, {"hasMore", false}, {"scopeTruncated", false}}));
    EXPECT_EQ(clientErrorOf([&] { client->listFiles(project); }), ClientError::decode("list_files: f3 fileSizeBytes is string"));
    // Project pages carry their position in cursor, and the same rule against repeats applies.
    reply(toolReply({{"projects", {{{"id", "p"}, {"archived_at", nullptr}, {"name", "N"}}}}, {"cursor", "x"}}));
    reply(toolReply({{"projects", Json::array()}, {"cursor", "x"}}));
    EXPECT_EQ(clientErrorOf([&] { client->listProjects(); }), ClientError::decode("list_projects: cursor repeated"));
}

TEST_F(OrvClientNetwork, ToolFailuresAndPayloads) {
    reply(toolReply({{"message", "nope"}}, true));
    EXPECT_EQ(clientErrorOf([&] { client->listProjects(); }).kind(), ClientError::Kind::tool);
    // This reply has no isError key, and the complaint is still about the text: 42 parses as JSON,
    // but it is neither an object nor an array.
    reply(json::dump({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", "42"}}}}}}}));
    EXPECT_EQ(clientErrorOf([&] { client->listProjects(); }), ClientError::decode("list_projects: non-JSON text: 42"));
    reply(toolReply(Json::array({1, 2})));
    // A bare array is wrapped under "items", so callTool's caller gets an object here too.
    EXPECT_EQ(client->callTool("list_projects", {{"space_id", kSpace}}, false), Json({{"items", {1, 2}}}));
}

TEST_F(OrvClientNetwork, SignedAddressesAreFetchedAndProbed) {
    const auto address = client->downloadURL(emulatortest::kFile);
    EXPECT_EQ(client->probeSize(address.url), static_cast<std::int64_t>(std::string(emulatortest::kFileContent).size()));
    EXPECT_EQ(client->fetch(address.url, std::nullopt), emulatortest::kFileContent);
    // A length of 0 means the whole file, not an empty range.
    EXPECT_EQ(client->fetch(address.url, DomainService::ByteRange{0, 0}), emulatortest::kFileContent);
    // The range is an offset and a length: four bytes from offset 6.
    EXPECT_EQ(client->fetch(address.url, DomainService::ByteRange{6, 4}), "from");
    // The "*" after the slash means the total is unknown. The probe then fails with the reply's
    // own status, 206, and doesn't take the size from the one-byte body.
    net.fault({{"route", "storage.get"}, {"status", 206}, {"headers", {{"Content-Range", "bytes 0-0/*"}}}, {"body", "h"}});
    EXPECT_EQ(clientErrorOf([&] { client->probeSize(address.url); }).status(), 206);
    // A signed address elsewhere in plain http is never fetched.
    EXPECT_EQ(clientErrorOf([&] { client->fetch("http://storage.example.test/x", std::nullopt); }).kind(),
              ClientError::Kind::transport);
}

TEST_F(OrvClientNetwork, TheFeedMapsRefusalsAndOutages) {
    OrvMCPFeed feed(std::shared_ptr<OrvClient>(net.makeClient()));
    reply("no", 403);
    try {
        feed.rows(false);
        ADD_FAILURE();
    } catch (const OrvFeedError& e) {
        // A 403 becomes the feed's notAuthenticated, so callers needn't know HTTP codes.
        EXPECT_EQ(e, OrvFeedError::notAuthenticated());
    }
    reply("down", 500);
    try {
        feed.rows(false);
        ADD_FAILURE();
    } catch (const OrvFeedError& e) {
        // A 500 becomes unavailable and keeps the HTTP status at the start of its text.
        EXPECT_EQ(e.kind(), OrvFeedError::Kind::unavailable);
        EXPECT_THAT(e.text(), ::testing::StartsWith("HTTP 500"));
    }
    int changes = 0;
    // No handler is set yet, so this request is not counted and must do no harm.
    feed.requestResume();
    feed.setOnChange([&] { ++changes; });
    feed.requestSnapshot();
    feed.requestResume();
    // One call for the snapshot and one for the resume made after the handler was set.
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace sessiontest
