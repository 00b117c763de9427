// Document editing on the account drive, as the file manager's extension drives it through orvctl:
// orvale-emulator over TLS, a private keyring, orvale-server as a process. With editing switched
// on for the space, documents are read, overwritten, created, duplicated, renamed and moved; a
// teammate's edit meeting a save over an older base leaves a conflict copy; a save in flight when
// the engine is killed stays in the document edit journal and completes once after a restart.

#include "tests/e2e/AccountDriveFixture.h"

#include "platform/Base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using e2e::readFile;

using e2e::adaId;
using e2e::benId;
using e2e::demoSpace;
using e2e::springAlbum;
constexpr const char* releasePlan = "d0c00000-0000-4000-8000-0000000000d1";

class DocumentEditingEndToEnd : public e2e::AccountDriveFixture {
protected:
    void SetUp() override {
        AccountDriveFixture::SetUp();
        if (HasFatalFailure()) return;
        auto signIn = orvaleServer("sign-in ada@orvale.test", "demo-password");
        ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
        // Documents shown, editing on for Ada in the demo space, renames allowed.
        nlohmann::json defaults{{"orv.showDocs", true},
                                {"orv.fileOrganizationEnabled", true},
                                {std::string("orv.documentEditing.") + adaId + "." + demoSpace, true}};
        std::ofstream(container_ / "shared-defaults.json") << defaults.dump();
        mount();
    }

    // Starts the engine and mounts the account.
    void mount() {
        startEngine();
        auto mounted = orvaleServer("--port " + engine_.port() + " account-drive");
        ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << engine_.output();
    }

    // The item number of the first line of the whole drive's listing that names `fragment`.
    std::string itemNamed(const std::string& fragment) {
        const auto listing = orvctlUntil({"ls", "-r"}, [&](const std::string& out) {
            return out.find(fragment) != std::string::npos;
        });
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (line.find(fragment) != std::string::npos) return line.substr(0, line.find(' '));
        ADD_FAILURE() << "no item named " << fragment << " in\n" << listing;
        return "0";
    }

    std::string local(const std::string& name, const std::string& text) {
        const auto path = folder_.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::string read(const std::string& item) {
        const auto path = folder_.path() / ("read-" + item + ".md");
        auto got = orvctl({"get", item, path.string()});
        EXPECT_EQ(got.exitCode, 0) << got.err << engine_.output();
        return readFile(path);
    }

    // The exact body a kept save sends (JSON holding the Markdown).
    static std::string savedText(const nlohmann::json& record) {
        return platform::base64Decoded(record.at("request").at("body").get<std::string>(), {}).value_or("");
    }

    // The content version the drive shows for the item now.
    std::string contentVersion(const std::string& item) {
        auto stat = orvctl({"stat", item});
        EXPECT_EQ(stat.exitCode, 0) << stat.err;
        return std::to_string(nlohmann::json::parse(stat.out)["version"]["content_version"].get<long long>());
    }

    // The demo space's document edit journal as the engine wrote it.
    nlohmann::json journal() {
        const auto text = readFile(container_ / "document-edit-recovery" /
                                   (std::string(adaId) + "-" + demoSpace + ".json"));
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }

};

TEST_F(DocumentEditingEndToEnd, EditCreateDuplicateRenameAndMove) {
    const auto plan = itemNamed("Release plan");
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));

    auto saved = orvctl({"overwrite", plan, local("plan.md", "# Release plan\n\nShip in June.\n")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err << engine_.output();
    EXPECT_THAT(read(plan), HasSubstr("Ship in June."));

    const auto docs = itemNamed("Docs/");
    auto created = orvctl({"put", docs, local("Tour.md", "# Tour\n\nTen cities.\n"), "--request-id", "tour-1"});
    ASSERT_EQ(created.exitCode, 0) << created.err << engine_.output();
    const auto tour = itemNamed("Tour.md");
    EXPECT_THAT(read(tour), HasSubstr("Ten cities."));
    // The same request again creates nothing more.
    auto again = orvctl({"put", docs, local("Tour.md", "# Tour\n\nTen cities.\n"), "--request-id", "tour-1"});
    EXPECT_EQ(again.exitCode, 0) << again.err;

    auto copied = orvctl({"cp", tour, "Tour copy.md"});
    ASSERT_EQ(copied.exitCode, 0) << copied.err << engine_.output();
    EXPECT_THAT(read(itemNamed("Tour copy.md")), HasSubstr("Ten cities."));

    auto renamed = orvctl({"rename", tour, "Roadshow.md"});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err << engine_.output();
    EXPECT_THAT(renamed.out, HasSubstr("Roadshow.md"));
    auto refused = orvctl({"rename", tour, "Roadshow.txt"});
    EXPECT_NE(refused.exitCode, 0);

    // A teammate's document gives the Spring Album project a Docs folder; Roadshow moves there.
    auto setlist = control("teammate-op", {{"spaceId", demoSpace},
                                           {"actorId", benId},
                                           {"op", {{"type", "doc.create"},
                                                   {"entityId", "d0c00000-0000-4000-8000-0000000000e1"},
                                                   {"data", {{"scopeType", "episode"},
                                                             {"scopeId", springAlbum},
                                                             {"folderId", nullptr},
                                                             {"isPrivate", false},
                                                             {"title", "Setlist"},
                                                             {"markdown", "# Setlist\n"},
                                                             {"contentFormat", 2}}}}}});
    ASSERT_EQ(setlist.status, 200) << setlist.body;
    const auto album = itemNamed("Spring Album/");
    const auto albumDocs = orvctlUntil({"ls", album}, [](const std::string& out) { return out.find("Docs/") != std::string::npos; });
    auto moved = orvctl({"mv", tour, e2e::idOf(albumDocs, "Docs/")});
    ASSERT_EQ(moved.exitCode, 0) << moved.err << engine_.output();
    EXPECT_THAT(orvctl({"ls", e2e::idOf(albumDocs, "Docs/")}).out, HasSubstr("Roadshow.md"));
}

TEST_F(DocumentEditingEndToEnd, ATeammatesEditMeetingASaveLeavesAConflictCopy) {
    const auto plan = itemNamed("Release plan");
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));  // the edit base Ada's copy starts from
    const auto base = contentVersion(plan);

    auto edited = control("teammate-doc-edit", {{"spaceId", demoSpace},
                                                {"actorId", benId},
                                                {"docId", releasePlan},
                                                {"markdown", "Ben: ship in July.\n"}});
    ASSERT_EQ(edited.status, 200) << edited.body;
    // Ada's copy was read at the version before Ben's edit.
    auto saved = orvctl({"overwrite", plan, local("mine.md", "# Release plan\n\nAda: ship in June.\n"), "--base", base});
    ASSERT_EQ(saved.exitCode, 0) << saved.err << engine_.output();

    // The original keeps Ben's text, the copy holds Ada's, both are listed.
    EXPECT_THAT(read(plan), HasSubstr("Ben: ship in July."));
    const auto copy = itemNamed("Release plan (");
    EXPECT_THAT(read(copy), HasSubstr("Ada: ship in June."));

    const auto saves = journal()["saves"];
    ASSERT_EQ(saves.size(), 1u) << journal().dump();
    EXPECT_EQ(saves.begin()->at("state"), "completed");
    EXPECT_EQ(saves.begin()->at("receipt").at("outcome"), "conflict_copy");
}

TEST_F(DocumentEditingEndToEnd, ASaveInFlightWhenTheEngineIsKilledCompletesOnceAfterARestart) {
    const auto plan = itemNamed("Release plan");
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));
    const auto base = contentVersion(plan);
    auto held = control("faults", {{"route", "api.docs.external-save"}, {"hold", true}, {"times", 1}});
    ASSERT_EQ(held.status, 200) << held.body;

    const auto edit = local("held.md", "# Release plan\n\nShip in August.\n");
    std::thread saving([&] { orvctl({"overwrite", plan, edit, "--base", base}); });
    // The save is in the journal as sent once the engine has written it "uncertain".
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && journal()["saves"].dump().find("uncertain") == std::string::npos)
        std::this_thread::sleep_for(50ms);  // a poll interval of the journal file
    ASSERT_THAT(journal()["saves"].dump(), HasSubstr("uncertain"));
    const std::string saveId = journal()["saves"].begin()->at("request").at("saveId");
    ASSERT_TRUE(engine_.kill());
    saving.join();
    // The killed engine's post may or may not have reached the service: either way it is let
    // through now, and the fault goes.
    ASSERT_EQ(clearFaults().status, 200);
    control("release", nlohmann::json::object());

    startEngine();
    ASSERT_EQ(journal()["saves"].begin()->at("state"), "uncertain");
    EXPECT_THAT(savedText(*journal()["saves"].begin()), HasSubstr("Ship in August."));
    // The held save reached the service once released; the same edit again completes it with the
    // kept request, not a second one.
    auto again = orvctl({"overwrite", plan, edit, "--base", base});
    ASSERT_EQ(again.exitCode, 0) << again.err << engine_.output();
    EXPECT_THAT(read(plan), HasSubstr("Ship in August."));
    const auto saves = journal()["saves"];
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves.begin()->at("request").at("saveId"), saveId) << "the same save, applied once";
    EXPECT_EQ(saves.begin()->at("state"), "completed");
}

TEST_F(DocumentEditingEndToEnd, ASaveInFlightAtSignOutStaysForRecovery) {
    const auto plan = itemNamed("Release plan");
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));
    auto held = control("faults", {{"route", "api.docs.external-save"}, {"hold", true}, {"times", 1}});
    ASSERT_EQ(held.status, 200) << held.body;

    testsupport::RunResult saved;
    std::thread saving([&] { saved = orvctl({"overwrite", plan, local("out.md", "# Release plan\n\nShip in September.\n")}); });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && journal()["saves"].dump().find("uncertain") == std::string::npos)
        std::this_thread::sleep_for(50ms);  // a poll interval of the journal file
    ASSERT_THAT(journal()["saves"].dump(), HasSubstr("uncertain"));
    auto signOut = orvaleServer("sign-out");
    EXPECT_EQ(signOut.exitCode, 0) << signOut.out << signOut.err;
    control("release", nlohmann::json::object());
    saving.join();

    // Whatever the answer, the save is kept with the user's text until it is cleared.
    const auto saves = journal()["saves"];
    ASSERT_EQ(saves.size(), 1u) << journal().dump();
    EXPECT_THAT(savedText(*saves.begin()), HasSubstr("Ship in September."));
    if (saved.exitCode != 0) {
        EXPECT_NE(saves.begin()->at("state"), "prepared");
    }
}

}  // namespace
