// The signed-in account's spaces as a live, read-only drive: orvale-emulator over TLS, a real
// keyring (a private one, see with-private-keyring), orvale-server and orvctl as processes. Sign
// in, start the engine, mount the account, list and download through the local API, see a
// teammate's upload arrive, and restart with the change anchor still answered.

#include "platform/Base64.h"
#include "tests/e2e/AccountDrive.h"
#include "tests/support/Eventually.h"
#include "tests/platform/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::idOf;
using e2e::readFile;

using e2e::adaId;
using e2e::benId;
using e2e::demoSpace;
using e2e::springAlbum;

class AccountDriveEndToEnd : public e2e::AccountDriveTest {
protected:
    // The rank of the engine's saved snapshot of the account's tree.
    std::string savedRank() {
        const auto text = readFile(container_ / (std::string("orv-snapshot-") + adaId + ".json"));
        if (text.empty()) return {};
        return std::to_string(nlohmann::json::parse(text)["rank"].get<long long>());
    }

    // Signs in, starts the engine and mounts the account; the Demo Studio listing.
    std::string mountAccount() {
        mountWith({{"orv.showDocs", true}});
        return orvctl({"ls"}).out;
    }

    // When the engine last saved the account's tree (it saves after every commit).
    std::optional<double> savedAt() {
        const auto text = readFile(container_ / (std::string("orv-snapshot-") + adaId + ".json"));
        if (text.empty()) return std::nullopt;
        return nlohmann::json::parse(text)["savedAt"].get<double>();
    }

    static std::size_t countOf(const std::string& text, const std::string& what) {
        std::size_t count = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
        return count;
    }
};

TEST_F(AccountDriveEndToEnd, TheAccountsSpacesAreALiveReadOnlyDrive) {
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    EXPECT_THAT(signIn.out, HasSubstr("signed in as ada@orvale.test"));

    // Without an engine, mounting says so in one line and records nothing.
    auto early = orvaleServer("account-drive");
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_EQ(early.err, "orvale-server: account-drive failed: no local API key in " + container_.string() +
                             " (is the drive engine running?)\n");
    EXPECT_FALSE(std::filesystem::exists(container_ / "shared-defaults.json"));

    startEngine();
    // Documents are shown (the application's setting), as read-only Markdown files.
    std::ofstream(container_ / "shared-defaults.json") << R"({"orv.showDocs": true})";
    auto mounted = orvaleServer("--port " + engine_.port() + " account-drive");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output();
    EXPECT_THAT(mounted.out, HasSubstr(std::string("account drive ") + adaId));
    EXPECT_THAT(mounted.out, HasSubstr("Demo Studio"));

    // The space appears with the fixture's projects, folders and files.
    auto root = orvctlUntil({"ls"}, [](const std::string& out) { return out.find("Demo Studio") != std::string::npos; });
    ASSERT_THAT(root, HasSubstr("Demo Studio/")) << engine_.output();
    const auto studio = idOf(root, "Demo Studio");
    auto tree = orvctl({"tree", studio}).out;
    EXPECT_THAT(tree, HasSubstr("Spring Album/"));
    EXPECT_THAT(tree, HasSubstr("Podcast/"));
    EXPECT_THAT(tree, HasSubstr("liner-notes.txt"));
    EXPECT_THAT(tree, HasSubstr("drums.txt"));
    EXPECT_THAT(tree, HasSubstr("show-notes.md"));

    // A file's bytes come from the emulator's storage through its signed address.
    auto album = orvctl({"ls", studio}).out;
    auto notesListing = orvctl({"ls", idOf(album, "Spring Album")}).out;
    const auto notes = idOf(notesListing, "liner-notes.txt");
    const auto copy = folder_.path() / "liner-notes.txt";
    auto got = orvctl({"get", notes, copy.string()});
    ASSERT_EQ(got.exitCode, 0) << got.err << engine_.output();
    EXPECT_EQ(readFile(copy), "Recorded in one week of April.\n");

    // A document reads as Markdown.
    auto everything = orvctl({"ls", "-r"}).out;
    ASSERT_THAT(everything, HasSubstr("Release plan")) << everything;
    const auto plan = e2e::idContaining(everything, "Release plan");
    const auto planCopy = folder_.path() / "plan.md";
    auto read = orvctl({"get", plan, planCopy.string()});
    ASSERT_EQ(read.exitCode, 0) << read.err << engine_.output();
    EXPECT_THAT(readFile(planCopy), HasSubstr("Ship in May."));

    // Signing in, starting and mounting as a user does is no fault: the log has no error line.
    {
        std::istringstream log(readFile(container_ / "orvale-drive.log"));
        for (std::string line; std::getline(log, line);)
            EXPECT_EQ(line.find(" error: "), std::string::npos) << line;
    }

    // The drive is read-only: a change made on it is refused and nothing is lost.
    auto mkdir = orvctl({"mkdir", studio, "New"});
    EXPECT_NE(mkdir.exitCode, 0);

    // A teammate's upload arrives by itself.
    const auto rank = savedRank();
    ASSERT_FALSE(rank.empty());
    auto added = control("teammate-file", {{"spaceId", demoSpace},
                                                    {"actorId", benId},
                                                    {"itemId", springAlbum},
                                                    {"fileName", "bass.txt"},
                                                    {"content", "low notes\n"}});
    ASSERT_EQ(added.status, 200) << added.body;
    auto arrived = orvctlUntil({"ls", idOf(album, "Spring Album")},
                               [](const std::string& out) { return out.find("bass.txt") != std::string::npos; });
    EXPECT_THAT(arrived, HasSubstr("bass.txt")) << engine_.output();
    auto since = orvctl({"changes", "--since", rank}).out;
    EXPECT_THAT(since, HasSubstr("bass.txt"));

    // After a restart the earlier anchor is answered from the restored history, not expired.
    stopEngine();
    const auto savedBefore = savedAt();
    startEngine();
    auto restored = orvctlUntil({"changes", "--since", rank},
                                [](const std::string& out) { return out.find("bass.txt") != std::string::npos; });
    EXPECT_THAT(restored, HasSubstr("bass.txt")) << engine_.output();
    EXPECT_THAT(restored, Not(HasSubstr("HTTP 409")));
    // Once the restarted engine has committed its first tree, the same anchor still lists only
    // what really changed: the new file and the folder that holds it, not the whole tree.
    ASSERT_TRUE(testsupport::eventually([&] { return savedAt() != savedBefore; })) << engine_.output();
    auto after = orvctl({"changes", "--since", rank}).out;
    EXPECT_THAT(after, HasSubstr("bass.txt")) << after;
    for (const char* unchanged : {"liner-notes.txt", "drums.txt", "Demo Studio/", "Podcast/", ".Trash"})
        EXPECT_THAT(after, Not(HasSubstr(unchanged))) << after;

    // With the service gone, showing the session fails, in one line: the read did not happen.
    stopEngine();
    ASSERT_TRUE(emulator_.stop());
    auto session = orvaleServer("session");
    EXPECT_EQ(session.exitCode, 1) << session.out;
    EXPECT_THAT(session.out, HasSubstr(std::string("user id: ") + adaId));
    EXPECT_THAT(session.err, ::testing::StartsWith("orvale-server: reading the spaces with this session failed: "));
    EXPECT_EQ(std::count(session.err.begin(), session.err.end(), '\n'), 1) << session.err;
}

// A file name is the service's text: `orvctl stat` prints the item as JSON with every character
// past ASCII escaped, so an escape sequence or a C1 control in a name reaches the terminal as
// "\u001b" text, and the JSON still reads back to the name the drive shows.
TEST_F(AccountDriveEndToEnd, StatPrintsAServiceNameWithoutControlCharacters) {
    const auto root = mountAccount();
    ASSERT_THAT(root, HasSubstr("Demo Studio/")) << engine_.output();
    const auto album = idOf(orvctl({"ls", idOf(root, "Demo Studio")}).out, "Spring Album");
    const std::string name = "red\x1b[31m\xc2\x9b" "2J caf\xc3\xa9.txt";
    auto added = control("teammate-file", {{"spaceId", demoSpace}, {"actorId", benId}, {"itemId", springAlbum},
                                           {"fileName", name}, {"content", "notes\n"}});
    ASSERT_EQ(added.status, 200) << added.body;
    const auto listing = orvctlUntil({"ls", album}, [](const std::string& out) { return out.find("2J caf") != std::string::npos; });
    const auto id = idOf(listing, "red?[31m?2J caf\xc3\xa9.txt");  // as ls shows it
    ASSERT_FALSE(id.empty()) << listing;
    auto stat = orvctl({"stat", id});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    for (const char c : stat.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(static_cast<unsigned char>(c)) << " in " << stat.out;
    const auto entry = nlohmann::json::parse(stat.out, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << stat.out;
    EXPECT_THAT(entry.value("name", std::string()), HasSubstr("2J caf\xc3\xa9.txt")) << stat.out;
}

// The service ends the access token before its expiry and drops the socket: the upgrade answers
// 401, the feed renews the session once and resumes from its cursor, and a teammate's file arrives
// as before. When the service then refuses the renewal too, the user is signed out: the keychain
// item is gone and the drive answers 401.
TEST_F(AccountDriveEndToEnd, ARejectedTokenRenewsTheFeedAndARefusedRenewalSignsOut) {
    const auto root = mountAccount();
    ASSERT_THAT(root, HasSubstr("Demo Studio/")) << engine_.output();
    const auto studio = idOf(root, "Demo Studio");
    const auto album = idOf(orvctl({"ls", studio}).out, "Spring Album");
    auto teammateFile = [&](const std::string& name) {
        auto added = control("teammate-file", {{"spaceId", demoSpace},
                                               {"actorId", benId},
                                               {"itemId", springAlbum},
                                               {"fileName", name},
                                               {"content", "notes\n"}});
        EXPECT_EQ(added.status, 200) << added.body;
    };
    auto listsAlbum = [](const std::string& name) {
        return [name](const std::string& out) { return out.find(name) != std::string::npos; };
    };
    // A first change gives the feed a cursor to resume from.
    teammateFile("bass.txt");
    ASSERT_THAT(orvctlUntil({"ls", album}, listsAlbum("bass.txt")), HasSubstr("bass.txt")) << engineLog();

    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);
    ASSERT_EQ(control("sync-close", {{"spaceId", demoSpace}, {"code", 1012}, {"reason", "restarting"}}).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return answered("sync.upgrade", 401) >= 1 && answered("sync.upgrade", 101) >= 2; }))
        << engineLog();
    EXPECT_EQ(answered("auth.token", 200), 2);  // the sign-in and one renewal
    EXPECT_THAT(engineLog(), HasSubstr("connecting (token renewed)"));
    // The socket opened with the renewed token asked for the changes after its cursor.
    EXPECT_TRUE(testsupport::eventually([&] {
        const auto log = engineLog();
        const auto renewed = log.find("connecting (token renewed)");
        return renewed != std::string::npos && log.find("hello{", renewed) != std::string::npos &&
               log.find("hello{0}", renewed) == std::string::npos;
    })) << engineLog();

    teammateFile("keys.txt");
    EXPECT_THAT(orvctlUntil({"ls", album}, listsAlbum("keys.txt"), 5s), HasSubstr("keys.txt")) << engineLog();

    // Now the service refuses the renewal as well.
    ASSERT_EQ(control("faults", {{"route", "auth.token"}, {"status", 400}, {"times", 0},
                                 {"body", R"({"error_description":"Invalid Refresh Token"})"}})
                  .status,
              200);
    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);
    ASSERT_EQ(control("sync-close", {{"spaceId", demoSpace}, {"code", 1012}, {"reason", "restarting"}}).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return answered("auth.token", 400) >= 1; })) << engineLog();
    std::string listing;
    EXPECT_TRUE(testsupport::eventually([&] {
        auto result = orvctl({"ls"});
        listing = result.out + result.err;
        return result.exitCode != 0 && listing.find("HTTP 401") != std::string::npos;
    })) << listing << engineLog();
    auto session = orvaleServer("session");
    EXPECT_THAT(session.out, HasSubstr("not signed in")) << session.out << session.err;
    EXPECT_THAT(engineLog(), HasSubstr("session revoked"));
}

// SIGTERM while requests wait for a first tree that does not come (the service holds the
// snapshot): they are released at once and the engine is gone within 2 s.
TEST_F(AccountDriveEndToEnd, SigtermWithRequestsParkedOnANeverReadyTreeStopsWithin2Seconds) {
    ASSERT_EQ(control("faults", {{"frame", "snapshot"}, {"hold", true}, {"times", 0}}).status, 200);
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    startEngine();
    auto mounted = orvaleServer("--port " + engine_.port() + " account-drive");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output();
    std::vector<std::unique_ptr<testsupport::Process>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::make_unique<testsupport::Process>(std::vector<std::string>{
            ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string(), "--domain", adaId, "ls"}));
    ASSERT_TRUE(testsupport::eventually([&] { return engineLog().find("waits for the first tree") != std::string::npos; }))
        << engineLog();
    EXPECT_TRUE(engine_.stop(2s)) << engineLog();
    EXPECT_THAT(engineLog(), HasSubstr("retryable refusal: not ready: the tree builder stopped"));
    control("release", nlohmann::json::object());
}

// Starting the engine and mounting the account, again and again from a fresh container: every
// CreateAccount is answered and the space is listed. One start in about ten once waited for ever;
// a start that hangs fails here with the engine's stacks.
TEST_F(AccountDriveEndToEnd, EveryStartOfTheAccountDriveIsAnswered) {
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& item : std::filesystem::directory_iterator(container_)) {
            const auto name = item.path().filename().string();
            if (name != "orvale-drive.json" && name != "orvale-spike.json") std::filesystem::remove_all(item.path());
        }
        startEngine();
        std::ofstream(container_ / "shared-defaults.json") << R"({"orv.showDocs": true})";
        auto mounted = orvaleServer("--port " + engine_.port() + " account-drive");
        ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output() << engine_.stacks();
        auto root = orvctlUntil({"ls"}, [](const std::string& out) { return out.find("Demo Studio") != std::string::npos; });
        ASSERT_THAT(root, HasSubstr("Demo Studio/")) << engine_.output() << engine_.stacks();
        stopEngine();
    }
}

// The file manager's thumbnails are the service's posters: one route request and one download
// from signed storage per poster (no credential goes to storage, which refuses one), then from
// memory; also when the route answers an address on another origin.
TEST_F(AccountDriveEndToEnd, ThumbnailsAreTheServicesPostersFetchedOnce) {
    const auto fixture = nlohmann::json::parse(readFile(ORVALE_DEMO_FIXTURE));
    std::map<std::string, std::string> posters;  // attachment id to poster bytes
    for (const auto& a : fixture["spaces"][0]["attachments"])
        if (a.contains("thumbnailBase64"))
            posters[a["id"]] = platform::base64Decoded(a["thumbnailBase64"].get<std::string>(), {}).value();
    ASSERT_EQ(posters.size(), 2u);
    const std::string linerNotes = "a1000000-0000-4000-8000-000000000001";
    const std::string drums = "a1000000-0000-4000-8000-000000000002";

    ASSERT_EQ(orvaleServer("sign-in ada@orvale.test", "demo-password").exitCode, 0);
    startEngine();
    auto mounted = orvaleServer("--port " + engine_.port() + " account-drive");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output();
    auto everything = orvctlUntil({"ls", "-r"}, [](const std::string& out) { return out.find("drums.txt") != std::string::npos; });
    const auto notes = idOf(everything, "liner-notes.txt");
    const auto drumsItem = idOf(everything, "drums.txt");

    for (const char* copy : {"first.png", "second.png"}) {
        auto got = orvctl({"thumbnail", notes, (folder_.path() / copy).string()});
        ASSERT_EQ(got.exitCode, 0) << got.out << got.err << engine_.output();
        EXPECT_THAT(got.out, HasSubstr("liner-notes.txt"));
        EXPECT_EQ(readFile(folder_.path() / copy), posters[linerNotes]) << copy;
    }
    EXPECT_EQ(answered("api.thumbnail-url", 200, "/api/attachments/" + linerNotes), 1);
    EXPECT_EQ(answered("storage.get", 200, "/storage/thumbnails/" + linerNotes), 1);

    // The route points at "localhost" instead of "127.0.0.1": another origin, the same storage.
    const std::string key = fixture["publishableKey"];
    const std::string grant = R"({"email":"ada@orvale.test","password":"demo-password"})";
    auto token = e2e::request(emulator_.origin() + "/auth/v1/token?grant_type=password", certificates_->caFile(),
                              {"apikey: " + key, "Authorization: Bearer " + key, "Content-Type: application/json"}, &grant);
    ASSERT_EQ(token.status, 200) << token.body;
    auto route = e2e::request(emulator_.origin() + "/api/attachments/" + drums + "/thumbnail-url", certificates_->caFile(),
                              {"apikey: " + key,
                               "Authorization: Bearer " + nlohmann::json::parse(token.body)["access_token"].get<std::string>()});
    ASSERT_EQ(route.status, 200) << route.body;
    std::string url = nlohmann::json::parse(route.body)["url"];
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    url.replace(8, 9, "localhost");
    auto faulted = control("faults", {{"route", "api.thumbnail-url"},
                                      {"status", 200},
                                      {"body", nlohmann::json{{"url", url}, {"expiresAt", "2030-01-01T00:00:00Z"}}.dump()}});
    ASSERT_EQ(faulted.status, 200) << faulted.body;
    auto other = orvctl({"thumbnail", drumsItem, (folder_.path() / "drums.png").string()});
    ASSERT_EQ(other.exitCode, 0) << other.out << other.err << engine_.output();
    EXPECT_EQ(readFile(folder_.path() / "drums.png"), posters[drums]);
    EXPECT_EQ(answered("storage.get", 200, "/storage/thumbnails/" + drums), 1);
    EXPECT_EQ(answered("storage.get", 400), 0) << "a credential reached storage";

    // A file without a poster, and a folder, have none.
    auto none = orvctl({"thumbnail", idOf(everything, "show-notes.md"), (folder_.path() / "none.png").string()});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_THAT(none.out, HasSubstr("no thumbnail"));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "none.png"));
}

}  // namespace
