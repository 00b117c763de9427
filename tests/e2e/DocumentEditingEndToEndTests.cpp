// Document editing on the account drive, as the file manager's extension drives it through orvctl:
// orvale-emulator over TLS, a private keyring, orvale-server as a process. With editing switched
// on for the space, documents are read, overwritten, created, duplicated, renamed and moved; a
// teammate's edit meeting a save over an older base leaves a conflict copy; a save in flight when
// the engine is killed stays in the document edit journal and completes once after a restart.

#include "tests/e2e/AccountDrive.h"

#include "platform/Base64.h"
#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::readFile;

using e2e::adaId;
using e2e::benId;
using e2e::demoSpace;
using e2e::springAlbum;
constexpr const char* releasePlan = "d0c00000-0000-4000-8000-0000000000d1";

class DocumentEditingEndToEnd : public e2e::AccountDriveTest {
protected:
    void SetUp() override {
        AccountDriveTest::SetUp();
        if (HasFatalFailure()) return;
        mountWith(mountDefaults());
    }

    // Documents shown, editing on for Ada in the demo space, renames allowed.
    virtual nlohmann::json mountDefaults() {
        return {{"orv.showDocs", true},
                {"orv.fileOrganizationEnabled", true},
                {std::string("orv.documentEditing.") + adaId + "." + demoSpace, true}};
    }

    // orvale-server settings document-editing on the running engine; its exit code.
    int switchEditing(const std::string& state) {
        auto switched = orvaleServer("--port " + engine_.port() + " settings document-editing " + demoSpace + " " + state);
        EXPECT_EQ(switched.out, std::string("document-editing ") + demoSpace + " " + state + "\n") << switched.err;
        return switched.exitCode;
    }

    // The item number of the first line of the whole drive's listing that holds `fragment`.
    std::string itemAnywhere(const std::string& fragment) {
        const auto listing = orvctlUntil({"ls", "-r"}, [&](const std::string& out) {
            return out.find(fragment) != std::string::npos;
        });
        const auto id = e2e::idContaining(listing, fragment);
        if (id == "0") ADD_FAILURE() << "no item named " << fragment << " in\n" << listing;
        return id;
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

    // How many external saves the emulator answered with `status`.
    int savesAnswered(int status) { return answered("api.docs.external-save", status); }

    // An overwrite of `item` run on its own thread while the service holds its save.
    struct HeldSave {
        std::string plan, base, file, line;  // the document, the version read, the edit and its line
        std::thread thread;
        testsupport::RunResult result;
        std::string saveId;
        ~HeldSave() {
            if (thread.joinable()) thread.join();
        }
    };

    // Ada reads the release plan, edits it to say `line` and saves it with `orvctl overwrite` on its
    // own thread while the emulator holds the save; returns once the save is journaled "uncertain"
    // and its POST waits at the service.
    void startHeldSave(HeldSave& save, const std::string& line) {
        save.plan = itemAnywhere("Release plan");
        EXPECT_THAT(read(save.plan), HasSubstr("Ship in May."));
        save.base = contentVersion(save.plan);
        save.file = local("edit.md", "# Release plan\n\n" + line + "\n");
        save.line = line;
        auto held = control("faults", {{"route", "api.docs.external-save"}, {"hold", true}, {"times", 1}});
        ASSERT_EQ(held.status, 200) << held.body;
        save.thread = std::thread([this, &save] { save.result = orvctl({"overwrite", save.plan, save.file, "--base", save.base}); });
        ASSERT_TRUE(testsupport::eventually([&] {
            return journal()["saves"].dump().find("uncertain") != std::string::npos && heldAtTheService() == 1;
        })) << journal().dump() << engine_.output();
        save.saveId = journal()["saves"].begin()->at("request").at("saveId");
    }

    // The same edit again completes the kept save with its own request, applied once: the plan says
    // the line, the save is "completed" under its first save id, and no conflict copy appears.
    void expectTheSameEditCompletesIt(const HeldSave& save) {
        auto again = orvctl({"overwrite", save.plan, save.file, "--base", save.base});
        ASSERT_EQ(again.exitCode, 0) << again.err << engine_.output();
        EXPECT_THAT(read(save.plan), HasSubstr(save.line));
        EXPECT_EQ(onlySave().at("request").at("saveId"), save.saveId);
        EXPECT_EQ(onlySave().value("state", ""), "completed");
        EXPECT_EQ(onlySave().at("receipt").at("outcome"), "applied");
        EXPECT_THAT(orvctl({"ls", "-r"}).out, Not(HasSubstr("conflict copy")));
    }

    // The only kept save of the demo space's journal.
    nlohmann::json onlySave() {
        const auto saves = journal()["saves"];
        EXPECT_EQ(saves.size(), 1u) << saves.dump();
        return saves.empty() ? nlohmann::json::object() : *saves.begin();
    }
};

TEST_F(DocumentEditingEndToEnd, EditCreateDuplicateRenameAndMove) {
    const auto plan = itemAnywhere("Release plan");
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));

    auto saved = orvctl({"overwrite", plan, local("plan.md", "# Release plan\n\nShip in June.\n")});
    ASSERT_EQ(saved.exitCode, 0) << saved.err << engine_.output();
    EXPECT_THAT(read(plan), HasSubstr("Ship in June."));

    const auto docs = itemAnywhere("Docs/");
    const std::string request = "70c00000-0000-4000-8000-000000000001";
    auto created = orvctl({"put", docs, local("Tour.md", "# Tour\n\nTen cities.\n"), "--request-id", request});
    ASSERT_EQ(created.exitCode, 0) << created.err << engine_.output();
    const auto tour = itemAnywhere("Tour.md");
    EXPECT_THAT(read(tour), HasSubstr("Ten cities."));
    // The same request again creates nothing more.
    auto again = orvctl({"put", docs, local("Tour.md", "# Tour\n\nTen cities.\n"), "--request-id", request});
    EXPECT_EQ(again.exitCode, 0) << again.err;

    auto copied = orvctl({"cp", tour, "Tour copy.md"});
    ASSERT_EQ(copied.exitCode, 0) << copied.err << engine_.output();
    EXPECT_THAT(read(itemAnywhere("Tour copy.md")), HasSubstr("Ten cities."));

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
    const auto album = itemAnywhere("Spring Album/");
    const auto albumDocs = orvctlUntil({"ls", album}, [](const std::string& out) { return out.find("Docs/") != std::string::npos; });
    auto moved = orvctl({"mv", tour, e2e::idOf(albumDocs, "Docs/")});
    ASSERT_EQ(moved.exitCode, 0) << moved.err << engine_.output();
    EXPECT_THAT(orvctl({"ls", e2e::idOf(albumDocs, "Docs/")}).out, HasSubstr("Roadshow.md"));
}

TEST_F(DocumentEditingEndToEnd, ATeammatesEditMeetingASaveLeavesAConflictCopy) {
    const auto plan = itemAnywhere("Release plan");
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
    const auto copy = itemAnywhere("Release plan (");
    EXPECT_THAT(read(copy), HasSubstr("Ada: ship in June."));

    const auto saves = journal()["saves"];
    ASSERT_EQ(saves.size(), 1u) << journal().dump();
    EXPECT_EQ(saves.begin()->at("state"), "completed");
    EXPECT_EQ(saves.begin()->at("receipt").at("outcome"), "conflict_copy");
}

// kill -9 while a save waits for the service's answer: after a restart the journal still holds it
// "uncertain" with the user's text, and the same edit completes it once.
TEST_F(DocumentEditingEndToEnd, ASaveInFlightWhenTheEngineIsKilledCompletesOnceAfterARestart) {
    HeldSave save;
    startHeldSave(save, "Ship in August.");
    ASSERT_TRUE(engine_.kill());
    save.thread.join();
    EXPECT_NE(save.result.exitCode, 0) << save.result.out;
    // The killed engine's post reached the service: it is let through now, and applied.
    ASSERT_EQ(control("faults", nullptr, "DELETE").status, 200);
    control("release", nlohmann::json::object());
    ASSERT_TRUE(testsupport::eventually([&] { return savesAnswered(200) == 1; }));

    startEngine();
    EXPECT_EQ(onlySave().value("state", ""), "uncertain");
    EXPECT_THAT(savedText(onlySave()), HasSubstr(save.line));
    // Answered by the service from its record of that save id.
    expectTheSameEditCompletesIt(save);
    EXPECT_EQ(savesAnswered(200), 2);
}

// SIGTERM while a save waits for the service's answer: the engine stops at once instead of
// waiting out the request, the user's orvctl fails in one line, and the save stays "uncertain"
// until the same edit after a restart completes it.
TEST_F(DocumentEditingEndToEnd, ASaveInFlightWhenTheEngineStopsEndsUncertainAndCompletesAfterARestart) {
    HeldSave save;
    startHeldSave(save, "Ship in October.");
    ASSERT_TRUE(engine_.stop(5s)) << engine_.stacks();
    save.thread.join();
    EXPECT_NE(save.result.exitCode, 0) << save.result.out;
    EXPECT_EQ(std::count(save.result.err.begin(), save.result.err.end(), '\n'), 1) << save.result.err;
    EXPECT_EQ(onlySave().value("state", ""), "uncertain");
    EXPECT_THAT(savedText(onlySave()), HasSubstr(save.line));

    // The post never got its answer; released now, the service applies it.
    control("release", nlohmann::json::object());
    startEngine();
    expectTheSameEditCompletesIt(save);
    EXPECT_EQ(savesAnswered(200), 2) << "the held post and the repeat, answered from the same save id";
}

// The session's token renewed while a save waits for its answer: the service refuses the post
// that carried the old token before it looks at it, so the save goes once more with the renewed
// token: the user's save succeeds, completed under its first save id and applied once.
TEST_F(DocumentEditingEndToEnd, ATokenRenewedWhileASaveWaitsSendsItOnceMoreWithTheNewToken) {
    HeldSave save;
    startHeldSave(save, "Ship in November.");

    // The service expires Ada's tokens; the feed, reconnecting, renews the session.
    const int renewals = answered("auth.token", 200);
    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);
    ASSERT_EQ(control("sync-close", {{"spaceId", demoSpace}, {"code", 1012}, {"reason", "restarting"}}).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return answered("auth.token", 200) > renewals; })) << engine_.output();

    control("release", nlohmann::json::object());
    save.thread.join();
    EXPECT_EQ(save.result.exitCode, 0) << save.result.err << engine_.output();
    EXPECT_EQ(savesAnswered(401), 1);
    EXPECT_EQ(savesAnswered(200), 1);
    EXPECT_EQ(onlySave().at("request").at("saveId"), save.saveId);
    EXPECT_EQ(onlySave().value("state", ""), "completed");
    EXPECT_EQ(opsOf("doc.update", releasePlan).size(), 1u);
    EXPECT_THAT(read(save.plan), HasSubstr(save.line));
    EXPECT_THAT(orvaleServer("session").out, HasSubstr("ada@orvale.test")) << "still signed in";
}

// Signed out while a save waits for its answer: the answer comes for a session that is gone, so the
// save is not confirmed and stays kept with the user's text, "uncertain", for the recovery list.
TEST_F(DocumentEditingEndToEnd, ASaveInFlightAtSignOutStaysForRecovery) {
    HeldSave save;
    startHeldSave(save, "Ship in September.");
    auto signOut = orvaleServer("sign-out");
    EXPECT_EQ(signOut.exitCode, 0) << signOut.out << signOut.err;
    control("release", nlohmann::json::object());
    save.thread.join();
    EXPECT_NE(save.result.exitCode, 0) << save.result.out;
    EXPECT_THAT(savedText(onlySave()), HasSubstr(save.line));
    EXPECT_EQ(onlySave().value("state", ""), "uncertain");
}

// Switched off while a save waits for the service's answer: the save ends once, applied online and
// "completed" in the journal with the service's receipt, and the file manager is answered that it
// may not keep writing; the next save is refused until editing is on again.
TEST_F(DocumentEditingEndToEnd, ASaveInFlightWhenEditingIsSwitchedOffEndsOnce) {
    HeldSave save;
    startHeldSave(save, "Ship in October.");
    ASSERT_EQ(switchEditing("off"), 0);
    control("release", nlohmann::json::object());
    save.thread.join();
    EXPECT_NE(save.result.exitCode, 0) << save.result.out;
    EXPECT_THAT(save.result.err, HasSubstr("Authentication required")) << save.result.err;
    EXPECT_EQ(onlySave().value("state", ""), "completed");
    EXPECT_EQ(onlySave().at("receipt").at("outcome"), "applied");
    EXPECT_EQ(savesAnswered(200), 1);
    // The drive shows the saved text once the service's snapshot is in.
    const auto after = (folder_.path() / "after.md").string();
    orvctlUntil({"get", save.plan, after}, [&](const std::string&) { return readFile(after).find(save.line) != std::string::npos; });
    EXPECT_THAT(readFile(after), HasSubstr(save.line)) << "the service holds the saved text";

    auto refused = orvctl({"overwrite", save.plan, local("later.md", "# Release plan\n\nLater.\n"), "--base",
                           contentVersion(save.plan)});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.err, HasSubstr("Document editing is off or unavailable"));
    EXPECT_EQ(savesAnswered(200), 1) << "nothing more was sent";
}

// The account is mounted with editing off; the switch is then flipped on the running engine.
class DocumentEditingSwitchedLive : public DocumentEditingEndToEnd {
protected:
    nlohmann::json mountDefaults() override { return {{"orv.showDocs", true}, {"orv.fileOrganizationEnabled", true}}; }
};

// The switch takes effect on the live drive when the command returns, without a restart: right
// after it, the document is shown at its editable version and saves are taken; switched off again,
// it is read-only at once and a save is refused before anything is journaled or sent.
TEST_F(DocumentEditingSwitchedLive, EditingTakesEffectOnTheLiveDriveWhenTheCommandReturns) {
    const auto plan = itemAnywhere("Release plan");
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));
    const auto readOnly = contentVersion(plan);
    auto refused = orvctl({"overwrite", plan, local("off.md", "# Release plan\n\nShip in June.\n"), "--base", readOnly});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.err, HasSubstr("Document editing is off or unavailable"));

    ASSERT_EQ(switchEditing("on"), 0);
    // No waiting: the tree the command leaves behind is the editable one.
    const auto editable = contentVersion(plan);
    EXPECT_NE(editable, readOnly) << "the document is shown at its editable version";
    EXPECT_THAT(read(plan), HasSubstr("Ship in May."));
    auto edit = orvctl({"overwrite", plan, local("on.md", "# Release plan\n\nShip in June.\n"), "--base", editable});
    ASSERT_EQ(edit.exitCode, 0) << edit.err << engine_.output();
    EXPECT_THAT(read(plan), HasSubstr("Ship in June."));
    EXPECT_EQ(onlySave().value("state", ""), "completed");
    const auto saved = contentVersion(plan);

    ASSERT_EQ(switchEditing("off"), 0);
    const auto offAgain = contentVersion(plan);
    EXPECT_NE(offAgain, saved) << "shown at its read-only version again";
    auto late = orvctl({"overwrite", plan, local("late.md", "# Release plan\n\nShip in July.\n"), "--base", offAgain});
    EXPECT_NE(late.exitCode, 0);
    EXPECT_THAT(late.err, HasSubstr("Document editing is off or unavailable"));
    EXPECT_EQ(journal()["saves"].size(), 1u) << "the refused save left nothing in the journal";
    EXPECT_THAT(read(plan), HasSubstr("Ship in June."));
}

}  // namespace

namespace {

// A save whose answer was lost (the engine stopped while the service held the save; released, the
// service applied it): the facade's `documents` lists it unconfirmed; `export` copies its Markdown
// into a new 0600 file and never writes over or through what is there; `clear` keeps it while
// unconfirmed; `retry`, though the service no longer takes the session's token, completes it under
// its first save id, applied once at the service; then `clear` removes it and the line is gone.
TEST_F(DocumentEditingEndToEnd, ASaveWhoseAnswerWasLostIsExportedRetriedOnceAndClearedThroughTheFacade) {
    HeldSave save;
    startHeldSave(save, "Ship in December.");
    ASSERT_TRUE(engine_.stop(5s)) << engine_.stacks();
    save.thread.join();
    control("release", nlohmann::json::object());
    ASSERT_TRUE(testsupport::eventually([&] { return savesAnswered(200) == 1; }));
    ASSERT_EQ(opsOf("doc.update", releasePlan).size(), 1u);
    startEngine();
    const std::string id = std::string(demoSpace) + ":" + save.saveId;

    auto listed = facade({"documents", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto rows = nlohmann::json::parse(listed.out, nullptr, false)["rows"];
    ASSERT_EQ(rows.size(), 1u) << listed.out;
    EXPECT_EQ(rows[0]["id"], id);
    EXPECT_EQ(rows[0]["title"], "Release plan");
    EXPECT_EQ(rows[0]["can_retry"], true);
    EXPECT_EQ(rows[0]["can_clear"], false);
    EXPECT_EQ(rows[0]["can_export"], true);
    EXPECT_THAT(facade({"documents"}).out,
                HasSubstr("Orvale has not confirmed the result. Your edited copy is kept on this computer."));

    const auto exported = folder_.path() / "kept.md";
    auto written = facade({"documents", "export", id, exported.string()});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_THAT(readFile(exported), HasSubstr(save.line));
    EXPECT_EQ(std::filesystem::status(exported).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Never over a file, nor through a link to one.
    const auto other = folder_.path() / "other.md";
    std::ofstream(other) << "mine";
    std::filesystem::create_symlink(other, folder_.path() / "link.md");
    for (const auto& target : {exported, other, folder_.path() / "link.md"}) {
        SCOPED_TRACE(target.string());
        const auto before = readFile(target);
        auto refused = facade({"documents", "export", id, target.string()});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err, HasSubstr("exists; nothing was written"));
        EXPECT_EQ(readFile(target), before);
    }

    auto kept = facade({"documents", "clear", id});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_THAT(kept.err, HasSubstr("An unconfirmed document save must be kept"));

    // The retry needs the space's live feed. The service no longer takes the session's token: the
    // retry is refused once, renews the session and goes again.
    itemAnywhere("Release plan");
    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);
    auto retried = facade({"documents", "retry", id});
    ASSERT_EQ(retried.exitCode, 0) << retried.err << engine_.output();
    EXPECT_EQ(retried.out, "sent\n");
    EXPECT_EQ(savesAnswered(401), 1);
    EXPECT_EQ(savesAnswered(200), 2) << "the held post and the retry, answered from the same save id";
    EXPECT_EQ(opsOf("doc.update", releasePlan).size(), 1u) << "applied once";
    EXPECT_EQ(onlySave().value("state", ""), "completed");
    EXPECT_THAT(facade({"documents"}).out, HasSubstr("Orvale confirmed this edit."));
    EXPECT_THAT(read(save.plan), HasSubstr(save.line));

    auto cleared = facade({"documents", "clear", id});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(facade({"documents"}).out, "no kept document saves\n");
    auto gone = facade({"documents", "retry", id});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_THAT(gone.err, HasSubstr("no such row"));
}

}  // namespace
