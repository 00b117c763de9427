// The report of unconfirmed changes read from real journals in a temporary container, and the refusals of
// retry and dismiss, which answer before anything is sent.
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvPendingWrites.h"
#include "Server/tree/OrvSource.h"

#include "Common/CommonError.h"
#include "platform/SharedDefaults.h"
#include "tests/journal/JournalTesting.h"
#include "tests/support/FakeOrvFeed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace {

using namespace journal_testing;

// A space whose id sorts before kSpace, and one after it.
const std::string kEarlySpace = "0a0b0c0d-1111-4222-8333-444444444444";
// This id starts with f and sorts last, so a test that writes its journal first can tell file name
// order from the order of creation.
const std::string kLateSpace = "fa0b0c0d-1111-4222-8333-444444444444";
const std::string kOtherAccount = "1c8d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

// Fixture that points a facade scope at a temporary container and a scripted session. The closures
// in the scope capture this and read the members at call time, so a test can change the user or
// the live builder between two calls and the next call sees it.
class PendingWritesTest : public JournalTest {
protected:
    PendingWritesTest() {
        scope.container = container.path();
        // Each read takes the front answer and drops it unless it is the last one. With {kAccount,
        // kOtherAccount} the first read answers kAccount and every later one kOtherAccount, which
        // plays a change of user in the middle of a report. An empty list answers nobody.
        scope.signedInUser = [this]() -> std::optional<std::string> {
            std::lock_guard guard(mutex);
            if (users.empty()) return std::nullopt;
            auto user = users.front();
            if (users.size() > 1) users.erase(users.begin());
            return user;
        };
        scope.defaults = std::make_shared<platform::SharedDefaults>(container.path() / "shared-defaults.json");
        // With no source the list is empty rather than holding a null pointer; that is the "no
        // live builder" state.
        scope.liveSources = [this] {
            std::vector<std::shared_ptr<OrvSource>> live;
            if (source) live.push_back(source);
            return live;
        };
        scope.wallClock = clock;
        signIn(kAccount);
    }
    ~PendingWritesTest() override {
        // The destructor body runs before the members are destroyed, so the builder is stopped
        // while its container and the scope still exist.
        if (source) source->stop();
    }

    // The users the session answers, one per read; the last stays.
    void signIn(std::vector<std::optional<std::string>> answers) {
        std::lock_guard guard(mutex);
        users = std::move(answers);
    }
    // The vector type is spelled out to reach the list overload. A bare {user} would bind to const
    // std::string& just as well and make this function call itself.
    void signIn(const std::string& user) { signIn(std::vector<std::optional<std::string>>{user}); }
    void signOut() { signIn(std::vector<std::optional<std::string>>{std::nullopt}); }

    // One uncertain rename in the journal of `space` of `account`; answers its opId.
    std::string uncertainRename(const std::string& space, const std::string& name,
                                const std::string& account = kAccount) {
        // The journal object is local and gone on return, so the report has to read the change
        // back from the file.
        OrvWriteJournal journal(OrvWriteJournal::fileURL(folder(), account, space), account, space, 1024, 256,
                                {clock, uuids});
        // The answered opId is also the id of the report's row, which lets the tests compare rows
        // with what they wrote.
        return settle(journal, "req-" + name, renameBody(kFile, name), unknown).opId;
    }

    // Replaces the whole file and makes its folders first, since a stream does not create them.
    // The temporary stream closes at the end of its statement, so a report that follows reads the
    // full text.
    void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc) << text;
    }

    // A live builder of the account with `feed` for kSpace.
    void liveBuilder(std::shared_ptr<OrvFeed> feed) {
        OrvSource::Setup setup;
        setup.domainIdentifier = kAccount;
        setup.rootId = OrvSource::ItemIdentifier(1);
        setup.trashId = OrvSource::ItemIdentifier(2);
        setup.container = container.path();
        // Replaces the builder without stopping the old one; a caller that loops stops and resets
        // source first.
        source = OrvSource::make(std::move(setup));
        // A null feed leaves the builder live but without an entry for kSpace, which is how a
        // space that is not shown is set up.
        if (feed) {
            std::lock_guard guard(source->lock);
            source->feeds[kSpace] = std::move(feed);
        }
    }

    // Guards users only; feeds are guarded by the builder's own lock.
    std::mutex mutex;
    std::vector<std::optional<std::string>> users;
    std::shared_ptr<OrvSource> source;
    OrvFacadeScope scope;
};

// Keeps the order of the report, so comparing the result checks the order of the rows as well as
// their ids.
std::vector<std::string> idsOf(const std::vector<OrvPendingWrite>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

TEST_F(PendingWritesTest, ListsTheAccountsJournalsInFileNameOrderAndNothingElse) {
    const auto late = uncertainRename(kLateSpace, "late.txt");
    const auto early = uncertainRename(kEarlySpace, "early.txt");
    // Files that are not the account's journals, each left as it is.
    uncertainRename(kSpace, "theirs.txt", kOtherAccount);
    // Each of these names breaks one part of the pattern: the space id, the extension, or the end
    // of the name. The directory below has a fitting name but is no file.
    write(folder() / (kAccount + "-not-a-space.json"), "{}");
    write(folder() / (kAccount + "-" + kSpace + ".txt"), "{}");
    write(folder() / (kAccount + "-" + kSpace + ".json.bak"), "{}");
    std::filesystem::create_directories(folder() / (kAccount + "-" + kOtherSpace + ".json"));
    // The account in upper case names no journal of it.
    std::filesystem::copy_file(url(kLateSpace), folder() / (OrvUUID(kAccount).upperText() + "-" + kSpace + ".json"));

    // The upper case copy holds a valid journal, so its name alone must keep it out of the report.
    const auto report = OrvPendingWrites::report(scope);
    EXPECT_EQ(idsOf(report.writes), (std::vector<std::string>{early, late}));
    // No upload was ever stored here, and that is not an error of the upload listing.
    EXPECT_FALSE(report.uploadsError);
    // An assertion rather than an expectation, because the lines below index the rows.
    ASSERT_EQ(report.writes.size(), 2u);
    EXPECT_EQ(report.writes[0].spaceId, kEarlySpace);
    EXPECT_EQ(report.writes[0].title, "early.txt");
    EXPECT_EQ(report.writes[0].attempts, 1);
    EXPECT_TRUE(report.writes[0].canRetry);
}

TEST_F(PendingWritesTest, AJournalThatCannotBeReadIsOneRowOfItsOwnBesideTheOthers) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> spoil;
        std::string detail;
    };
    const std::string newer =
        "A newer version of Orvale saved them. This computer kept them as they are; update Orvale to see them.";
    const std::string damaged =
        "The saved history for this space is damaged. This computer kept it as it is; nothing was sent or changed.";
    // The version decides which message a row gets. The number 3 is above format 2 and reads as
    // newer; the text "3" is not a number and reads as damaged, as does a format 2 file without
    // its fields.
    const Case cases[] = {
        {"not JSON", [&](const auto& file) { write(file, "{\"version\": 2, \"records\": {"); }, damaged},
        {"format 2 missing its fields", [&](const auto& file) { write(file, R"({"version": 2})"); }, damaged},
        // This build writes format 2: a damaged file of it is not "newer".
        {"format 3", [&](const auto& file) { write(file, R"({"version": 3, "future": true})"); }, newer},
        {"version as text", [&](const auto& file) { write(file, R"({"version": "3"})"); }, damaged},
        {"its lock cannot be opened",
         [&](const auto& file) {
             // A directory at the lock's path makes opening the lock fail. The row then reports a
             // passing problem with the lock's error in brackets, not damage.
             write(file, "{}");
             std::filesystem::create_directories(file.string() + ".lock");
         },
         "It could not be read just now (Cannot open write recovery lock). It will be checked again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the journals and the lock directory of the case before, so each case has one
        // spoiled and one readable journal.
        std::filesystem::remove_all(folder());
        const auto readable = uncertainRename(kLateSpace, "kept.txt");
        const auto spoiled = url(kEarlySpace);
        c.spoil(spoiled);
        // Taken before the report and compared after it: reading a spoiled journal must not
        // repair, rewrite or empty it.
        const std::string before = bytesOf(spoiled);

        const auto report = OrvPendingWrites::report(scope);
        // An unreadable journal has no operation to name, so its row id is built from the space.
        // The row keeps the file's place in name order and here comes before the readable one.
        ASSERT_EQ(idsOf(report.writes), (std::vector<std::string>{"unreadable:" + kEarlySpace, readable}));
        const auto& row = report.writes[0];
        EXPECT_EQ(row.spaceId, kEarlySpace);
        // The title shows the first eight characters of the space id.
        EXPECT_EQ(row.title, "Changes in space 0a0b0c0d could not be read");
        EXPECT_EQ(row.action, "unreadable");
        EXPECT_EQ(row.kind, OrvPendingWrite::Kind::write);
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_FALSE(row.canRetry || row.canDismiss || row.canDiscard);
        EXPECT_EQ(row.attempts, 0);
        EXPECT_EQ(bytesOf(spoiled), before);  // kept as it was
    }
}

TEST_F(PendingWritesTest, TheReportBelongsToOneAccountFromStartToEnd) {
    // Both accounts have a journal for the same space, so only the account part of the file name
    // separates them.
    const auto mine = uncertainRename(kSpace, "mine.txt");
    uncertainRename(kSpace, "theirs.txt", kOtherAccount);

    // Signed out: the stored account's, in any case.
    signOut();
    // The journal's name has the account in lower case, so this row is found only if the stored id
    // is brought to the same form first.
    scope.defaults->set(OrvMounts::accountKey, OrvUUID(kAccount).upperText());
    EXPECT_EQ(idsOf(OrvPendingWrites::report(scope).writes), std::vector<std::string>{mine});

    // Another user signs in while the report is read: it throws instead of answering the first one's.
    signIn(std::vector<std::optional<std::string>>{kAccount, kOtherAccount});
    // The throw depends on the session being asked again after the first answer. A report that
    // asked once would return the first user's rows to the second.
    try {
        OrvPendingWrites::report(scope);
        ADD_FAILURE() << "a report read across a change of account was answered";
    } catch (const CommonError& error) {
        EXPECT_EQ(error.errorCase(), CommonError::Case::authenticationRequired);
    }
    // Signed out in the middle: the stored account is another one.
    scope.defaults->set(OrvMounts::accountKey, kOtherAccount);
    // The second answer is nobody, so the account falls back to the stored one, which differs from
    // the account the report began with.
    signIn(std::vector<std::optional<std::string>>{kAccount, std::nullopt});
    EXPECT_THROW(OrvPendingWrites::report(scope), CommonError);

    // Nobody at all, or no container: an empty report.
    signOut();
    scope.defaults->remove(OrvMounts::accountKey);
    // The whole report is compared, so uploadsError has to be unset too.
    EXPECT_EQ(OrvPendingWrites::report(scope), OrvPendingWritesReport{});
    signIn(kAccount);
    // The user is signed in again before this, so the missing container alone makes the report
    // empty.
    scope.container.reset();
    EXPECT_EQ(OrvPendingWrites::report(scope), OrvPendingWritesReport{});
}

TEST_F(PendingWritesTest, NoFolderListsNothingAndAFolderThatCannotBeListedThrows) {
    // Nothing has created the folder yet in this test, and a missing folder counts as no journals.
    EXPECT_TRUE(OrvPendingWrites::report(scope).writes.empty());
    write(folder(), "a file where the folder belongs");
    EXPECT_THROW(OrvPendingWrites::report(scope), std::filesystem::filesystem_error);
}

// A row that allows both actions, so a refusal comes from what a case changes in the row, the
// session or the builder. No journal holds op-1; the refusals need none.
OrvPendingWrite writeRow() {
    OrvPendingWrite row;
    row.id = "op-1";
    row.spaceId = kSpace;
    row.title = "a.txt";
    row.action = "attachment.rename";
    row.canRetry = true;
    row.canDismiss = true;
    row.attempts = 2;
    return row;
}

TEST_F(PendingWritesTest, RetryAndDismissRefuseBeforeSendingAnything) {
    struct Case {
        const char* name;
        std::function<void(OrvPendingWrite&)> shape;
        bool signedIn;
        int builder;  // 0 none, 1 without the space's feed, 2 with a feed that is no sync feed
        std::string retry;
        std::string dismiss;
    };
    const std::string enableRetry = "Enable this space and sign in before retrying";
    const std::string enableDismiss = "Enable this space and sign in before dismissing";
    const std::string notHere = "This change cannot be dismissed here";
    // The cases fix the order of the checks. Retry looks at the kind, then canRetry, then the
    // session, then the builder and its feed. Dismiss looks at whether the row can be dismissed
    // before the rest, and has one message for a missing sign-in and a missing feed.
    const Case cases[] = {
        // An upload is refused as such even while nobody is signed in.
        {"upload", [](auto& row) { row.kind = OrvPendingWrite::Kind::upload; }, false, 0,
         "Repeat the same orvctl put to finish an upload (it resumes from the parts already stored), or discard it", notHere},
        {"cannot retry, with its detail", [](auto& row) {
             row.canRetry = false;
             row.canDismiss = false;
             row.detail = "A newer version of Orvale saved this change. Update Orvale to finish it.";
         }, true, 2, "A newer version of Orvale saved this change. Update Orvale to finish it.", notHere},
        {"cannot retry, without a detail", [](auto& row) { row.canRetry = false; }, true, 2,
         "This change cannot be retried here", enableDismiss},
        {"signed out", [](auto&) {}, false, 2, OrvPendingWrites::signInToActMessage, enableDismiss},
        {"no live builder", [](auto&) {}, true, 0, enableRetry, enableDismiss},
        {"the space is not shown", [](auto&) {}, true, 1, enableRetry, enableDismiss},
        {"the feed cannot write", [](auto&) {}, true, 2, enableRetry, enableDismiss},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder of the case before is stopped before it is let go, and "no live builder"
        // needs source to be null.
        if (source) source->stop();
        source.reset();
        if (c.builder > 0) liveBuilder(c.builder == 2 ? std::make_shared<FakeOrvFeed>(kSpace) : nullptr);
        if (c.signedIn)
            signIn(kAccount);
        else
            signOut();
        auto row = writeRow();
        c.shape(row);

        std::optional<OrvWriteResult> retried;
        // The callback writes to a local by reference, which holds only because the refusal comes
        // before retryWrite returns.
        OrvPendingWrites::retryWrite(scope, row, [&](const OrvWriteResult& result) { retried = result; });
        ASSERT_TRUE(retried);  // answered before the call returned
        EXPECT_EQ(*retried, OrvWriteResult::failure(OrvWriteError::notSent(c.retry)));

        std::optional<std::variant<bool, OrvWriteError>> dismissed;
        OrvPendingWrites::dismissWrite(scope, row, [&](const auto& answer) { dismissed = answer; });
        ASSERT_TRUE(dismissed);
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ(*dismissed, (std::variant<bool, OrvWriteError>(OrvWriteError::notSent(c.dismiss))));
    }
}

}  // namespace
