// The signed-in account's spaces as a live, read-only drive: orvale-emulator over TLS, a real
// keyring (a private one, see with-private-keyring), orvale-server and orvctl as processes. Sign
// in, start the engine, mount the account, list and download through the local API, see a
// teammate's upload arrive, and restart with the change anchor still answered.

#include "tests/e2e/EndToEnd.h"
#include "tests/support/Eventually.h"
#include "tests/platform/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::idOf;
using e2e::readFile;

constexpr const char* adaId = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* benId = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";

class AccountDriveEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = std::make_unique<testsupport::TestCertificates>(folder_.path() / "tls");
        // The engine and the session commands trust the emulator's test authority.
        ::setenv("ORVALE_CA_FILE", certificates_->caFile().c_str(), 1);
        container_ = folder_.path() / "container";
        ASSERT_TRUE(emulator_.start(*certificates_, container_));
    }

    void TearDown() override {
        EXPECT_TRUE(engine_.stop());
        emulator_.stop();
    }

    void startEngine() { ASSERT_TRUE(engine_.start(container_)); }
    void stopEngine() { ASSERT_TRUE(engine_.stop()); }

    testsupport::RunResult orvaleServer(const std::string& arguments, const std::string& input = "") {
        const std::string command = "printf %s '" + input + "' | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                                    container_.string() + "' " + arguments;
        return testsupport::run({"/bin/sh", "-c", command}, 60s);
    }

    testsupport::RunResult orvctl(std::vector<std::string> args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", engine_.port(), "--container", container_.string(), "--domain", adaId};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }

    // orvctl until `accept` holds for its output or the deadline passes; the last output.
    std::string orvctlUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& accept,
                            std::chrono::seconds deadline = 60s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string out;
        for (;;) {
            auto result = orvctl(args);
            out = result.out + result.err;
            if (result.exitCode == 0 && accept(out)) return out;
            if (std::chrono::steady_clock::now() > until) return out;
            std::this_thread::sleep_for(200ms);  // a poll interval, not a synchronisation
        }
    }

    e2e::Reply control(const std::string& action, const nlohmann::json& body) {
        const std::string text = body.dump();
        return e2e::request(emulator_.origin() + "/_emulator/" + action, certificates_->caFile(),
                            {"X-Emulator-Key: " + emulator_.controlKey(), "Content-Type: application/json"}, &text);
    }

    // The item number of the first listing line that names `fragment`.
    static std::string idContaining(const std::string& listing, const std::string& fragment) {
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (line.find(fragment) != std::string::npos) return line.substr(0, line.find(' '));
        return "0";
    }

    // The rank of the engine's saved snapshot of the account's tree.
    std::string savedRank() {
        const auto text = readFile(container_ / (std::string("orv-snapshot-") + adaId + ".json"));
        if (text.empty()) return {};
        return std::to_string(nlohmann::json::parse(text)["rank"].get<long long>());
    }

    // When the engine last saved the account's tree (it saves after every commit).
    std::optional<double> savedAt() {
        const auto text = readFile(container_ / (std::string("orv-snapshot-") + adaId + ".json"));
        if (text.empty()) return std::nullopt;
        return nlohmann::json::parse(text)["savedAt"].get<double>();
    }

    platform::testing::TestFolder folder_;
    std::unique_ptr<testsupport::TestCertificates> certificates_;
    std::filesystem::path container_;
    e2e::Emulator emulator_;
    e2e::Engine engine_;
};

TEST_F(AccountDriveEndToEnd, TheAccountsSpacesAreALiveReadOnlyDrive) {
    auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
    ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
    EXPECT_THAT(signIn.out, HasSubstr("signed in as ada@orvale.test"));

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
    const auto plan = idContaining(everything, "Release plan");
    const auto planCopy = folder_.path() / "plan.md";
    auto read = orvctl({"get", plan, planCopy.string()});
    ASSERT_EQ(read.exitCode, 0) << read.err << engine_.output();
    EXPECT_THAT(readFile(planCopy), HasSubstr("Ship in May."));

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
    EXPECT_THAT(restored, Not(HasSubstr("409")));
    // Once the restarted engine has committed its first tree, the same anchor still lists only
    // what really changed: the new file and the folder that holds it, not the whole tree.
    ASSERT_TRUE(testsupport::eventually([&] { return savedAt() != savedBefore; })) << engine_.output();
    auto after = orvctl({"changes", "--since", rank}).out;
    EXPECT_THAT(after, HasSubstr("bass.txt")) << after;
    for (const char* unchanged : {"liner-notes.txt", "drums.txt", "Demo Studio/", "Podcast/", ".Trash"})
        EXPECT_THAT(after, Not(HasSubstr(unchanged))) << after;
}

}  // namespace
