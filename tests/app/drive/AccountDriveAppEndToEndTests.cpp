// The account drive as a user meets it: `orvale` on an Xvfb display with the test desktop's
// notification server on a private bus and keyring, the emulator over TLS, orvale-server signing
// in from another process and orvctl acting as the file manager. The application mounts Ben's
// drive by itself; when Ada signs in it removes Ben's, keeps his unsynchronised edit and says so;
// teammates' files and a refused rename become notices; a revoked membership drops the space.
#include "platform/DomainManager.h"
#include "tests/app/support/AppEndToEndFixture.h"
#include "tests/app/support/WindowDumps.h"
#include "tests/e2e/EndToEnd.h"
#include "tests/support/Process.h"
#include "tests/support/TestFolder.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using apptest::eventually;
using apptest::readText;
using nlohmann::json;
using testing::HasSubstr;

constexpr const char* ada = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* ben = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* demoSpace = "5ace0000-0000-4000-8000-0000000000d1";
constexpr const char* springAlbum = "17e00000-0000-4000-8000-000000000001";

class AccountDriveAppEndToEnd : public apptest::AppEndToEndFixture {
protected:
    void SetUp() override {
        AppEndToEndFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(desktop.available());
        desktop.reset();
    }

    testsupport::RunResult orvctl(const std::string& domain, const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", port, "--container", container.string(), "--domain", domain};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }
    std::string orvctlUntil(const std::string& domain, const std::vector<std::string>& args,
                            const std::function<bool(const std::string&)>& accept) {
        return e2e::untilAccepted([&] { return orvctl(domain, args); }, accept, 90s);
    }
    // The item number of `name` in `parent`'s listing once it shows there.
    std::string itemNamed(const std::string& domain, const std::string& parent, const std::string& name) {
        auto listing = orvctlUntil(domain, {"ls", parent}, [&](const std::string& out) {
            return out.find("  " + name + "\n") != std::string::npos || out.find("  " + name + "/\n") != std::string::npos;
        });
        return e2e::idOf(listing, name);
    }

    testsupport::RunResult signIn(const std::string& email) {
        const std::string command = "printf %s demo-password | '" + std::string(ORVALE_SERVER_BIN) + "' --container '" +
                                    container.string() + "' sign-in " + email;
        return testsupport::run({"/bin/sh", "-c", command}, 60s);
    }

    e2e::Reply control(const std::string& action, const json& body) {
        const std::string text = body.dump();
        return e2e::request(emulator.origin() + "/_emulator/" + action, certificates->caFile(),
                            {"X-Emulator-Key: " + emulator.controlKey(), "Content-Type: application/json"}, &text);
    }

    // The first recorded notice whose summary holds `summary`.
    std::optional<apptest::RecordedNotification> notice(const std::string& summary) {
        for (const auto& n : desktop.notifications())
            if (n.summary.find(summary) != std::string::npos) return n;
        return std::nullopt;
    }

    // The widget dump of the first saved window named `name` whose text holds `text`; empty when none.
    std::string savedWindow(const std::string& name, const std::string& text) {
        if (!std::filesystem::exists(shots)) return {};
        for (const auto& entry : std::filesystem::directory_iterator(shots)) {
            const auto file = entry.path().filename().string();
            if (file.find("-" + name + ".widgets.tsv") == std::string::npos) continue;
            auto dump = readText(entry.path());
            if (dump.find(text) != std::string::npos) return dump;
        }
        return {};
    }

};

TEST_F(AccountDriveAppEndToEnd, TheApplicationFollowsTheSignedInAccountAndShowsItsNotices) {
    // Ben is signed in before the application starts; renames and teammates' notices are on.
    auto signedIn = signIn("ben@orvale.test");
    ASSERT_EQ(signedIn.exitCode, 0) << signedIn.out << signedIn.err;
    std::ofstream(container / "shared-defaults.json")
        << json{{"orv.fileOrganizationEnabled", true}, {"orv.notify.teammateFiles", true}};
    startApp();

    // Launch mounts Ben's drive.
    auto listing = orvctlUntil(ben, {"ls"}, [](const std::string& out) { return out.find("Demo Studio/") != std::string::npos; });
    ASSERT_THAT(listing, HasSubstr("Demo Studio/")) << app->output();

    // A file placed by the file manager's stand-in, then edited there.
    const auto album = itemNamed(ben, itemNamed(ben, "root", "Demo Studio"), "Spring Album");
    const auto notes = itemNamed(ben, album, "liner-notes.txt");
    auto placed = orvctl(ben, {"get", notes, "--into-drive"});
    ASSERT_EQ(placed.exitCode, 0) << placed.out << placed.err;
    platform::DomainManager domains(container);
    const auto records = domains.materializedItems(ben);
    ASSERT_EQ(records.size(), 1u);
    const auto placedFile = container / "domains" / ben / records[0].relativePath;
    std::ofstream(placedFile, std::ios::app) << "Ben's edit, not sent yet\n";

    // Ada signs in from another program: the engine notices, and the pass removes Ben's domain,
    // keeping his edit, and says so.
    signedIn = signIn("ada@orvale.test");
    ASSERT_EQ(signedIn.exitCode, 0) << signedIn.out << signedIn.err;
    listing = orvctlUntil(ada, {"ls"}, [](const std::string& out) { return out.find("Demo Studio/") != std::string::npos; });
    ASSERT_THAT(listing, HasSubstr("Demo Studio/")) << app->output();
    ASSERT_TRUE(eventually([&] {
        const auto ids = domains.domains();
        return ids.size() == 1 && ids[0].identifier == ada;
    })) << app->output();
    std::optional<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(container / "preserved"))
        if (entry.is_regular_file() && entry.path().filename() == placedFile.filename()) kept = entry.path();
    ASSERT_TRUE(kept) << app->output();
    EXPECT_THAT(readText(*kept), HasSubstr("Ben's edit, not sent yet"));
    ASSERT_TRUE(eventually([&] { return !savedWindow("alert", "Some changes hadn't synced yet").empty(); })) << app->output();
    const auto alert = savedWindow("alert", "Some changes hadn't synced yet");
    EXPECT_THAT(alert, HasSubstr("Orvale kept them in a folder so nothing is lost."));
    EXPECT_THAT(alert, HasSubstr("Show in File Manager"));
    bool picture = false;
    for (const auto& entry : std::filesystem::directory_iterator(shots))
        picture = picture || (entry.path().extension() == ".png" && entry.path().string().find("-alert") != std::string::npos &&
                              std::filesystem::file_size(entry.path()) > 0);
    EXPECT_TRUE(picture);

    // A teammate's new file: one notice a few seconds later.
    auto added = control("teammate-file", {{"spaceId", demoSpace}, {"actorId", ben}, {"itemId", springAlbum},
                                           {"fileName", "vocals.wav"}, {"content", "la la\n"}});
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(eventually([&] { return notice("New files from your team").has_value(); })) << app->output();
    const auto team = *notice("New files from your team");
    EXPECT_EQ(team.app, "Orvale");
    EXPECT_EQ(team.body, "\u201Cvocals.wav\u201D was added to Spring Album.");
    EXPECT_EQ(team.actions, (std::vector<std::string>{"default", "Open"}));

    // A rename from an outdated view is refused and the file snaps back: a notice says so.
    const auto adasAlbum = itemNamed(ada, itemNamed(ada, "root", "Demo Studio"), "Spring Album");
    const auto vocals = itemNamed(ada, adasAlbum, "vocals.wav");
    auto stat = orvctl(ada, {"stat", vocals});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    const auto version = json::parse(stat.out).at("version");
    const auto base = std::to_string(version.value("content_version", 0LL)) + ":" +
                      std::to_string(version.value("metadata_version", 0LL));
    const auto attachment = json::parse(added.body).at("attachmentId").get<std::string>();
    auto renamedByBen = control("teammate-op", {{"spaceId", demoSpace},
                                                {"actorId", ben},
                                                {"op", {{"type", "attachment.rename"}, {"entityId", attachment}, {"fileName", "vocals-ben.wav"}}}});
    ASSERT_EQ(renamedByBen.status, 200) << renamedByBen.body;
    itemNamed(ada, adasAlbum, "vocals-ben.wav");
    auto refused = orvctl(ada, {"rename", "--base", base, vocals, "vocals-ada.wav"});
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    ASSERT_TRUE(eventually([&] { return notice("Couldn't rename").has_value(); })) << app->output();
    EXPECT_THAT(notice("Couldn't rename")->summary, HasSubstr("vocals"));

    // Ada's membership revoked: the next pass drops the space from her drive.
    auto revoked = control("revoke", {{"spaceId", demoSpace}, {"userId", ada}});
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    listing = orvctlUntil(ada, {"ls"}, [](const std::string& out) { return out.find("Demo Studio/") == std::string::npos; });
    EXPECT_THAT(listing, testing::Not(HasSubstr("Demo Studio/"))) << app->output();
    EXPECT_EQ(json::parse(readText(container / "shared-defaults.json")).value("orv.spaces", json()), json::array());
}

}  // namespace
