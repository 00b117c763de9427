// The facade's document recovery list and the refusals of its repairs, on real journal files; the
// repairs that reach the service are tested against the emulator (FacadeEmulatorTests).
#include "Server/mounts/OrvDocumentRepairs.h"
#include "Server/mounts/OrvFacadeScope.h"

#include "Common/CommonError.h"
#include "Server/journal/OrvWriteError.h"
#include "platform/SharedDefaults.h"
#include "tests/documents/DocumentTesting.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using namespace documenttest;
using Journal = OrvDocumentEditJournal;

// Each test runs against a fresh folder that holds both the journal files and the shared defaults.
// The scope's callbacks read members of this fixture, so a test steers who is signed in through
// answers() and sees through builderLookups whether a repair got as far as looking for a live
// builder. Since liveSources returns an empty list, a repair that passes its earlier checks still
// ends in a refusal.
class DocumentRepairsTest : public ::testing::Test {
protected:
    DocumentRepairsTest() {
        scope.container = folder.path();
        scope.signedInUser = [this]() -> std::optional<std::string> {
            std::lock_guard guard(mutex);
            auto user = users.front();
            // The last answer is never removed, so it repeats for as long as it is asked for: {A,
            // B} gives A, B, B and so on. This lets a test change the user between two checks
            // inside one call.
            if (users.size() > 1) users.erase(users.begin());
            return user;
        };
        scope.liveSources = [this] {
            ++builderLookups;
            return std::vector<std::shared_ptr<OrvSource>>{};
        };
        scope.websiteOrigin = "https://orvale.example.test";
        scope.defaults = std::make_shared<platform::SharedDefaults>(folder.path() / "shared-defaults.json");
    }

    // Replaces whatever answers were left. The list must hold at least one entry, because
    // signedInUser reads the front without checking; for nobody signed in, pass {std::nullopt}.
    void answers(std::vector<std::optional<std::string>> next) {
        std::lock_guard guard(mutex);
        users = std::move(next);
    }

    // A kept save of kDoc in kSpace: prepared, or uncertain once begun.
    OrvDocumentRecovery keptRow(bool begun) {
        Journal journal(Journal::fileURL(folder.path(), kAccount, kSpace), kAccount, kSpace);
        const auto base = exported();
        {
            std::lock_guard guard(journal.lock);
            journal.recordBase(base);
        }
        const auto request = journal.prepareSave("req-1", kDoc, base.journalKey(), "# Plan\n\nmore\n");
        if (begun) journal.beginSend(request);
        // The row comes from the real listing and not from the request, so it carries the flags
        // the service would show. An empty list makes at(0) throw, which fails the test here.
        return OrvDocumentRepairs::documentRecovery(scope).at(0);
    }

    platform::testing::TestFolder folder;
    std::mutex mutex;
    // Starts with kAccount signed in, so tests that never call answers() run as the owner of the
    // journal.
    std::vector<std::optional<std::string>> users{kAccount};
    std::atomic<int> builderLookups{0};
    // Declared last, so it is destroyed before the members its callbacks point to.
    OrvFacadeScope scope;
};

// Turns the outcome of a call into text that can be compared: the description of a write error, a
// fixed phrase for a missing sign-in, or "none" if nothing was thrown. Exceptions of other types
// pass through and fail the test.
template <class F>
std::string refusalOf(F&& call) {
    try {
        call();
    } catch (const OrvWriteError& error) {
        return error.description();
    } catch (const CommonError& error) {
        return error.errorCase() == CommonError::Case::authenticationRequired ? "authentication required" : "other";
    }
    return "none";
}

TEST_F(DocumentRepairsTest, AConflictCopyIsAnAddressOnTheWebsiteOnlyForAPathFromItsRoot) {
    struct Case {
        const char* origin;
        const char* path;
        std::optional<std::string> address;
    };
    // Plain joining would be enough to change the host: ".evil.example/spaces/a" would extend the
    // host name, and "@evil.example/spaces/a" would turn the origin into user info before another
    // host. The second row expects a trailing slash on the origin not to be doubled.
    const Case cases[] = {
        {"https://orvale.example.test", "/spaces/a/docs/b", "https://orvale.example.test/spaces/a/docs/b"},
        {"https://orvale.example.test/", "/spaces/a", "https://orvale.example.test/spaces/a"},
        // Anything that would name another host gives none.
        {"https://orvale.example.test", "//evil.example/spaces/a", std::nullopt},
        {"https://orvale.example.test", "@evil.example/spaces/a", std::nullopt},
        {"https://orvale.example.test", ".evil.example/spaces/a", std::nullopt},
        {"https://orvale.example.test", "spaces/a", std::nullopt},
        {"https://orvale.example.test", "", std::nullopt},
        {"not an origin", "/spaces/a", std::nullopt},
        {"ftp://orvale.example.test", "/spaces/a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrvDocumentRecovery::conflictCopyAddress(c.origin, c.path), c.address) << c.origin << " " << c.path;
}

TEST_F(DocumentRepairsTest, TheListBelongsToOneAccountFromStartToEnd) {
    const auto row = keptRow(false);
    EXPECT_EQ(row.accountId, kAccount);
    answers({kAccount, upper(kAccount)});  // the same user in another case
    EXPECT_EQ(OrvDocumentRepairs::documentRecovery(scope).size(), 1u);
    // The user differs between the first and a later question within the same call, so the listing
    // must refuse and not return the first user's rows.
    answers({kAccount, kOtherDoc});
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::documentRecovery(scope); }), "authentication required");
    // A stored account that is no UUID lists nothing of the folder.
    answers({std::nullopt});
    // With nobody signed in, the account stored in the defaults decides. The "../" prefix would
    // lead out of the folder if it were used in a path.
    scope.defaults->set(OrvMounts::accountKey, "../" + kAccount);
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::documentRecovery(scope); }), "authentication required");
    scope.defaults->set(OrvMounts::accountKey, kAccount);
    EXPECT_EQ(OrvDocumentRepairs::documentRecovery(scope).size(), 1u);
    // Without a container there is nothing to list, which gives an empty list and no refusal.
    scope.container.reset();
    EXPECT_TRUE(OrvDocumentRepairs::documentRecovery(scope).empty());
}

// The order of checks shows in the messages: no feed is live here, so a repair that looked for one
// first would answer enableSpace for each row.
TEST_F(DocumentRepairsTest, RepairsRefuseRowsTheyMayNotTouchBeforeLookingForAFeed) {
    const auto uncertain = keptRow(true);
    // The copies are altered by hand, so the row's own flags and record bring about the refusals
    // while the journal on disk stays the same.
    auto completed = uncertain;
    completed.canRetry = false;
    completed.canClear = true;
    auto unreadable = uncertain;
    unreadable.record.reset();
    unreadable.canRetry = unreadable.canClear = false;

    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::retryDocumentSave(scope, completed); }),
              OrvDocumentRepairs::cannotRetry);
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::clearDocumentSave(scope, uncertain); }), OrvDocumentRepairs::mustKeep);
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::retryDocumentSave(scope, unreadable); }),
              OrvDocumentRepairs::cannotRetry);
    // No live builder of the account.
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::retryDocumentSave(scope, uncertain); }),
              OrvDocumentRepairs::enableSpace);
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::clearDocumentSave(scope, completed); }),
              OrvDocumentRepairs::enableSpace);
    // Another user signed in.
    answers({kOtherDoc});
    // This row got as far as enableSpace above, so the new answer shows that the user is checked
    // before the feed.
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::retryDocumentSave(scope, uncertain); }), "authentication required");
}

TEST_F(DocumentRepairsTest, TheMarkdownCopyReadsTheJournalOfAUsableIdentityOnly) {
    const auto row = keptRow(true);
    EXPECT_EQ(OrvDocumentRepairs::documentRecoveryMarkdown(scope, row), "# Plan\n\nmore\n");

    auto unreadable = row;
    unreadable.record.reset();
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::documentRecoveryMarkdown(scope, unreadable); }),
              "authentication required");
    answers({kOtherDoc});
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::documentRecoveryMarkdown(scope, row); }), "authentication required");
    // The owner must be back before the forged rows, or the refusals would be about the user and
    // not about the space.
    answers({kAccount});
    // A row from outside whose space would lead out of the folder forms no path.
    for (const std::string& space : std::vector<std::string>{"../../escape", "", kSpace + "/..", "."}) {
        auto forged = row;
        forged.spaceId = space;
        EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::documentRecoveryMarkdown(scope, forged); }),
                  "Invalid document recovery identity")
            << space;
    }
    // The messages alone would not show whether something had been created before the refusal, so
    // the disk is checked too.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape"));
    // A record that is not the journal's any more.
    auto stale = row;
    // Only the row's copy of the request changes. Its identity still leads to the right journal,
    // where the kept request no longer matches.
    stale.record->request.body = "{}";
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::documentRecoveryMarkdown(scope, stale); }),
              "This document save changed; refresh before continuing");
}

TEST_F(DocumentRepairsTest, ResetRefusesWhileEditingIsOnOrForAnotherUserOrSpace) {
    const auto editingKey = OrvMounts::documentEditingKey(kAccount, kSpace);
    scope.defaults->set(editingKey, true);
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::resetDocumentEditing(scope, kAccount, kSpace); }),
              "authentication required");
    // Turned off so that the switch cannot be the cause of the refusals that follow, which all
    // carry the same message.
    scope.defaults->set(editingKey, false);
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::resetDocumentEditing(scope, kOtherDoc, kSpace); }),
              "authentication required");
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::resetDocumentEditing(scope, kAccount, "../x"); }),
              "authentication required");
    // Editing off, but no live feed of the space.
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::resetDocumentEditing(scope, upper(kAccount), kSpace); }),
              "authentication required");
}

// The switch that stops a reset is the switch of the user the reset was checked for: another user
// signing in right after the check (whose editing is off) does not let it go on to the builder.
TEST_F(DocumentRepairsTest, ResetWeighsTheSwitchOfTheUserItCheckedNotOfOneWhoSignedInSince) {
    scope.defaults->set(OrvMounts::documentEditingKey(kAccount, kSpace), true);
    // The check sees kAccount, and any later question gets kOtherDoc, for whom no switch was set.
    // Looking up the switch by asking again would find it off.
    answers({kAccount, kOtherDoc});
    EXPECT_EQ(refusalOf([&] { OrvDocumentRepairs::resetDocumentEditing(scope, kAccount, kSpace); }),
              "authentication required");
    // A reset without a live feed is refused with the same message, so only the untouched counter
    // proves that the switch stopped it.
    EXPECT_EQ(builderLookups, 0) << "refused before any builder's feed was looked for";
}

}  // namespace
