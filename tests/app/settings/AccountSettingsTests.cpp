// The account model's settings part over a scripted facade, the background and the main thread
// stepped by hand: who is signed in, the space and project rows and their switches, the repair
// lists, and every outcome of the repairs, with the account changing while work is out.
#include "tests/app/settings/SettingsTesting.h"

#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>

namespace {

using namespace settingstest;

class AccountSettings : public ::testing::Test, public SettingsWorld {};

TEST_F(AccountSettings, RowsFollowTheSessionAndAListingThatFailsKeepsThem) {
    script.listing = [] {
        return std::vector<Space>{{"S1", "Alpha", std::nullopt, 1.0}, {"s2", "Beta", 5.0, 2.0}, {"s3", "Gamma", {}, {}}};
    };
    script.projects["S1"] = {{"p1", "Episode 1"}, {"p2", "Episode 2"}};
    defaults->set("orv.disabledSpaces", nlohmann::json::array({"s3"}));
    defaults->set("orv.disabledProjects.s1", nlohmann::json::array({"p2"}));
    script.switches["orv.fileSavesEnabled"] = true;
    script.report = [] { return OrvPendingWritesReport{{writeRow("w1")}, "some uploads unreadable"}; };
    model->start();
    settle();
    EXPECT_TRUE(model->fileSaves());
    EXPECT_FALSE(model->fileUploads());
    EXPECT_EQ(model->signedInAs(), "ada@example.com");
    ASSERT_EQ(model->spaces().size(), 3u);
    const auto& alpha = model->spaces()[0];
    EXPECT_EQ(alpha.id, "S1");
    EXPECT_FALSE(alpha.archived);
    EXPECT_TRUE(alpha.enabled);
    EXPECT_EQ(alpha.projects, (std::vector<OrvAccountModel::ProjectRow>{{"p1", "Episode 1", true},
                                                                          {"p2", "Episode 2", false}}));
    EXPECT_TRUE(model->spaces()[1].archived);
    EXPECT_TRUE(model->spaces()[1].projects.empty());
    EXPECT_FALSE(model->spaces()[2].enabled);
    ASSERT_EQ(model->pendingWrites().size(), 1u);
    EXPECT_EQ(model->uploadsReadError(), "some uploads unreadable");
    EXPECT_EQ(script.reports, 2);  // once by the refresh, once after the listing

    // A failed listing says so and keeps the rows.
    script.listing = []() -> std::vector<Space> { throw OrvAuth::AuthError::http(500, "down"); };
    model->loadSpaces();
    settle();
    EXPECT_EQ(model->status(), "Could not list spaces: HTTP 500: down");
    EXPECT_EQ(model->spaces().size(), 3u);

    // A session without an e-mail shows its user id; a sign-out empties the rows and reads the
    // repair lists again for the stored account.
    signInAs(sessionOf("u-ben", std::nullopt));
    main->runPending();
    EXPECT_EQ(model->signedInAs(), "u-ben");
    EXPECT_TRUE(model->pendingWrites().empty());
    settle();
    script.storedAccount = "u-ben";
    script.report = [] { return OrvPendingWritesReport{{writeRow("kept")}, std::nullopt}; };
    const auto reportsBefore = script.reports;
    signInAs(std::nullopt);
    main->runPending();
    EXPECT_EQ(model->signedInAs(), std::nullopt);
    EXPECT_TRUE(model->spaces().empty());
    settle();
    EXPECT_EQ(script.reports, reportsBefore + 1);
    ASSERT_EQ(model->pendingWrites().size(), 1u);
    EXPECT_EQ(model->pendingWrites()[0].id, "kept");
}

// A read whose account changed while it ran is dropped: the listing, the report and the document
// list each check when they come back.
TEST_F(AccountSettings, AnswersForAnotherAccountAreDropped) {
    script.listing = [] { return std::vector<Space>{{"s1", "Ada's", {}, {}}}; };
    script.report = [] { return OrvPendingWritesReport{{writeRow("ada")}, std::nullopt}; };
    model->start();
    // The listing and the report are out; Ben signs in before they come back.
    script.session = sessionOf("u-ben", "ben@example.com");
    step();
    EXPECT_TRUE(model->spaces().empty());
    EXPECT_TRUE(model->pendingWrites().empty());
    EXPECT_EQ(model->status(), "");
    EXPECT_TRUE(script.background.empty());  // the document read after a dropped report is skipped
}

TEST_F(AccountSettings, SwitchesWriteSortedListsAndTellWhomTheyShould) {
    script.listing = [] { return std::vector<Space>{{"b", "B", {}, {}}, {"a", "A", {}, {}}}; };
    script.projects["a"] = {{"p", "P"}};
    model->start();
    settle();
    model->setSpace("b", false);
    model->setSpace("a", false);
    model->setSpace("a", false);
    EXPECT_EQ(stored("orv.disabledSpaces"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(model->spaces()[0].enabled);
    model->setSpace("gone", true);  // no row: still posted
    model->setSpace("b", true);
    EXPECT_EQ(stored("orv.disabledSpaces"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(script.posts, 5);

    // A project: its space's list and a refresh of that space, nothing posted.
    model->setProject("p", "a", false);
    EXPECT_EQ(stored("orv.disabledProjects.a"), (std::vector<std::string>{"p"}));
    EXPECT_FALSE(model->spaces()[1].projects[0].enabled);
    model->setProject("unknown", "A", false);
    EXPECT_EQ(stored("orv.disabledProjects.a"), (std::vector<std::string>{"p", "unknown"}));
    EXPECT_EQ(script.refreshed, (std::vector<std::string>{"a", "A"}));
    EXPECT_EQ(script.posts, 5);

    // The change switches: the flag at once, then the facade's setter.
    model->setFileSaves(true);
    model->setShowDocs(true);
    EXPECT_TRUE(model->fileSaves());
    EXPECT_TRUE(script.switches["orv.fileSavesEnabled"]);
    EXPECT_TRUE(script.switches["orv.showDocs"]);

    // Document editing: nothing while signed out; a reset switches it off first, and its outcome
    // shows only for the same user.
    model->setDocumentEditing(true, "a");
    EXPECT_TRUE(model->spaces()[1].documentEditing);
    model->resetDocumentEditing("a");
    EXPECT_TRUE(model->recoveringDocument());
    EXPECT_FALSE(script.switches["edit.a"]);
    model->resetDocumentEditing("a");  // ignored while one runs
    settle();
    EXPECT_EQ(script.resets, 1);
    EXPECT_FALSE(model->recoveringDocument());
    EXPECT_EQ(model->status(), "Editing reset. Reopen documents before enabling editing again. Saved edits were kept.");
    model->resetDocumentEditing("a");
    script.session = sessionOf("u-ben", std::nullopt);
    settle();
    EXPECT_EQ(model->status(), "Editing reset. Reopen documents before enabling editing again. Saved edits were kept.");
    EXPECT_FALSE(model->recoveringDocument());
    script.session.reset();
    signInAs(std::nullopt);
    settle();
    model->setDocumentEditing(true, "b");
    EXPECT_FALSE(script.switches["edit.b"]);
}

TEST_F(AccountSettings, SignOutStaysBusyUntilTheLogoutReturns) {
    model->start();
    settle();
    model->beginSignOut();
    EXPECT_TRUE(model->busy());
    main->runPending();
    EXPECT_TRUE(model->busy());
    step();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(script.signOuts, 1);
}

// Each outcome of a write repair, as its status line reads.
TEST_F(AccountSettings, WriteRepairOutcomes) {
    const std::string d = "orvale.test";
    struct Case {
        std::optional<OrvWriteError> error;
        std::string text;
    } retries[] = {
        {std::nullopt, "This change is confirmed online. The file manager is refreshing."},
        {OrvWriteError::notSent("Enable this space and sign in before retrying"),
         "Enable this space and sign in before retrying"},
        {OrvWriteError::rejected("forbidden"), "This change wasn't allowed. Refresh the folder and check your access."},
        {OrvWriteError::outcomeUnknown("op"), "Orv still can't say whether this change was saved, and retrying won't "
                                              "change that. Check it on orvale.test, then choose Dismiss."},
        {OrvWriteError::notApplied("op", "name taken"),
         "This change was never saved online. It was checked and closed; make it again if you still want it. "
         "(name taken)"},
        {OrvWriteError::notApplied("op", std::nullopt),
         "This change was never saved online. It was checked and closed; make it again if you still want it."},
        {OrvWriteError::staleBase("op", "x"), "Someone else changed this item online before your change arrived, so "
                                              "theirs was kept. Check the item and make your change again if you "
                                              "still want it."},
    };
    for (const auto& c : retries) EXPECT_EQ(OrvAccountModel::retryOutcome(c.error, d), c.text);
    // The reason is shown on a retry only.
    EXPECT_EQ(OrvAccountModel::dismissOutcome(OrvWriteError::notApplied("op", "name taken"), d),
              "Not dismissed: This change was never saved online. It was checked and closed; make it again if you "
              "still want it.");
    EXPECT_EQ(OrvAccountModel::dismissOutcome(true, d), "Dismissed. Nothing was changed on orvale.test or on this computer.");
    EXPECT_EQ(OrvAccountModel::dismissOutcome(false, d),
              "This change was updated while you looked, so it was not dismissed. Check it again.");
    EXPECT_EQ(OrvAccountModel::dismissOutcome(OrvWriteError::outcomeUnknown("op"), d),
              "Not dismissed: This change may already be saved online. Refresh and check before trying again.");
    struct Discard {
        std::optional<OrvMultipartError> error;
        std::string text;
    } discards[] = {
        {std::nullopt, "Upload discarded. Nothing was deleted on orvale.test or on this computer."},
        {OrvMultipartError::http(409), "The upload was not discarded yet: the server answered HTTP 409. It stays "
                                       "listed so you can try again."},
        {OrvMultipartError::wait(std::string(OrvMultipartError::controlBusyStage)),
         "The upload was not discarded yet: this upload is busy on this computer; try again in a moment. It stays "
         "listed so you can try again."},
        {OrvMultipartError::wait("abort"),
         "The upload was not discarded yet: it was not confirmed online. It stays listed so you can try again."},
        {OrvMultipartError::failed("This upload is no longer waiting"),
         "The upload was not discarded yet: This upload is no longer waiting. It stays listed so you can try again."},
        {OrvMultipartError::accountChanged(),
         "The upload was not discarded yet: the account changed. It stays listed so you can try again."},
        {OrvMultipartError::contentMismatch(),
         "The upload was not discarded yet: it could not be sent. It stays listed so you can try again."},
    };
    for (const auto& c : discards) EXPECT_EQ(OrvAccountModel::discardOutcome(c.error, d), c.text);
}

// A repair's outcome lands for the account that began it, after a reload; for another account
// only the busy flag goes.
TEST_F(AccountSettings, RepairsLandForTheirAccountOnly) {
    model->start();
    settle();
    model->retryWrite(writeRow("w"));
    EXPECT_TRUE(model->recovering());
    EXPECT_EQ(model->recoveryStatus(), "Checking the saved change\u2026");
    settle();
    ASSERT_EQ(script.retries.size(), 1u);
    const auto reports = script.reports;
    script.retries.front()(std::nullopt);
    script.retries.pop_front();
    settle();
    EXPECT_FALSE(model->recovering());
    EXPECT_EQ(model->recoveryStatus(), "This change is confirmed online. The file manager is refreshing.");
    EXPECT_EQ(script.reports, reports + 1);

    // A sign-out while a discard is out: the answer clears the flag and nothing else.
    model->discardUpload(writeRow("u"));
    settle();
    signInAs(std::nullopt);
    settle();
    const auto afterSignOut = script.reports;
    script.discards.front()(std::nullopt);
    settle();
    EXPECT_FALSE(model->recovering());
    EXPECT_EQ(model->uploadStatus(), "");
    EXPECT_EQ(script.reports, afterSignOut);

    // Signed out: retry and discard say so without calling; dismissal still goes.
    model->retryWrite(writeRow("w"));
    model->discardUpload(writeRow("u"));
    EXPECT_EQ(model->recoveryStatus(), "Sign in to retry or discard these changes.");
    EXPECT_EQ(model->uploadStatus(), "Sign in to retry or discard these changes.");
    EXPECT_FALSE(model->recovering());
    model->dismissWrite(writeRow("w", false, true));
    settle();
    ASSERT_EQ(script.dismissals.size(), 1u);
    script.dismissals.front()(OrvWriteError::notSent("Enable this space and sign in before dismissing"));
    settle();
    EXPECT_EQ(model->recoveryStatus(), "Not dismissed: Enable this space and sign in before dismissing");

    // Another user signs in while a document retry runs: no status, no reload, the flag back.
    signInAs(sessionOf("u-ada", "ada@example.com"));
    settle();
    model->retryDocumentSave(documentRow("d"));
    EXPECT_EQ(model->documentRecoveryStatus(), "Checking the saved document edit\u2026");
    model->clearDocumentSave(documentRow("d"));  // ignored while one runs
    script.session = sessionOf("u-ben", std::nullopt);
    const auto beforeSwitch = script.reports;
    step();
    EXPECT_FALSE(model->recoveringDocument());
    EXPECT_EQ(model->documentRecoveryStatus(), "Checking the saved document edit\u2026");
    EXPECT_EQ(script.reports, beforeSwitch);

    // A conflict copy, then a reload before the flag goes.
    script.documentRetry = [] { return std::optional<std::string>("https://orvale.test/d/copy"); };
    model->retryDocumentSave(documentRow("d"));
    step();
    EXPECT_EQ(model->documentRecoveryStatus(), "Orvale kept your edit as a conflict copy. Open it below to review it.");
    EXPECT_TRUE(model->recoveringDocument());
    settle();
    EXPECT_FALSE(model->recoveringDocument());
}

// A Markdown copy: cancelled, changed between the two reads, written, and a file that cannot be.
TEST_F(AccountSettings, AMarkdownCopyIsWrittenOnlyWhenBothReadsAgree) {
    model->start();
    settle();
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<OrvAccountModel::SaveRequest> asked;
    model->setSavePanel([&](const OrvAccountModel::SaveRequest& request, auto answer) {
        asked.push_back(request);
        answer(answers.front());
        answers.pop_front();
    });
    const auto file = folder.path() / "copy.md";
    struct Case {
        std::optional<std::filesystem::path> chosen;
        std::function<std::string()> markdown;
        std::string status;
        bool written;
    } cases[] = {
        {std::nullopt, [] { return std::string("# Plan\n"); }, "", false},
        {file, [n = std::make_shared<int>(0)] { return std::string(++*n == 1 ? "# Plan\n" : "# Plan v2\n"); }, "",
         false},
        {folder.path() / "missing" / "copy.md", [] { return std::string("# Plan\n"); },
         "The copy could not be saved. Your recovery history was kept.", false},
        {file, [] { return std::string("# Plan\n"); }, "A Markdown copy was saved. Your recovery history was kept.",
         true},
    };
    for (const auto& c : cases) {
        answers.push_back(c.chosen);
        script.markdown = c.markdown;
        model->saveDocumentCopy(documentRow("d"));
        EXPECT_TRUE(model->recoveringDocument());
        settle();
        EXPECT_FALSE(model->recoveringDocument());
        EXPECT_EQ(model->documentRecoveryStatus(), c.status);
        EXPECT_EQ(std::filesystem::exists(file), c.written);
    }
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].proposedName, "Document recovery.md");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Plan\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccountFacade, TheWebDomainIsTheHostWithAPortOfItsOwn) {
    EXPECT_EQ(OrvAccountFacade::webDomainOf("https://app.orvale.test"), "app.orvale.test");
    EXPECT_EQ(OrvAccountFacade::webDomainOf("https://app.orvale.test:443/x"), "app.orvale.test");
    EXPECT_EQ(OrvAccountFacade::webDomainOf("https://127.0.0.1:8443/"), "127.0.0.1:8443");
    EXPECT_EQ(OrvAccountFacade::webDomainOf("http://[::1]:80"), "[::1]");
    EXPECT_EQ(OrvAccountFacade::webDomainOf(""), "");
}

}  // namespace
