// The reconcile of uncertain writes against a fresh read of the space.
#include <gtest/gtest.h>

#include "Server/contract/OrvFeedError.h"
#include "Server/journal/OrvReconcile.h"
#include "tests/journal/JournalTesting.h"

using namespace journal_testing;
using State = OrvWriteJournal::State;
using Verdict = OrvReconcileOutcome::Verdict;

namespace {

// No row in the fixture has this id; it appears only as the parent of kFolder, so messages can
// name a parent that was not itself listed.
const std::string kParent = "dddddddd-1111-4222-8333-444444444444";

std::string upperOf(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The fixture holds one server snapshot, and the tests edit rows before judging a write against
// it. GoogleTest builds a new fixture for each test, so those edits do not leak into the next one.
class Reconcile : public JournalTest {
public:
    OrvSpaceRows rows;

    Reconcile() {
        // Nothing is settled from an incomplete read, so the snapshot has to be marked complete.
        // The sync id 41 reappears in the evidence text.
        rows.complete = true;
        rows.syncId = 41;
        // An empty folderId means the file sits directly in its item, which the messages call "the
        // item root".
        rows.files.push_back(OrvFile{.id = kFile, .itemId = kItem, .folderId = std::nullopt, .name = "Report.pdf"});
        rows.folders.push_back(OrvFolder{.id = kFolder, .itemId = kItem, .parentFolderId = kParent, .name = "Plans"});
    }

    // An uncertain write of `body`, sent `attempts` times, prepared at the clock's current time.
    OrvWriteOperation lost(const OrvWriteJournal& journal, const std::string& id, const json::Json& body,
                           int attempts = 1) {
        const auto op = prepare(journal, id, body);
        for (int i = 0; i < attempts; ++i) journal.beginSubmission(op, true);
        // The unknown answer is what moves the record from submitted to uncertain, the only state
        // the reconcile works on.
        journal.complete(op, unknown(op));
        return op;
    }

    std::vector<OrvReconcileOutcome> run(const std::vector<const OrvWriteJournal*>& journals, bool apply,
                                         double ageSeconds = 3600) {
        // The age is made by passing a later "now", not by moving the clock. A write prepared at
        // the clock's time is then ageSeconds old, and a negative value places "now" before the
        // write.
        const auto now = clock->now() + std::chrono::duration_cast<platform::WallTime::duration>(
                                            std::chrono::duration<double>(ageSeconds));
        // The reader ignores the space id, so every journal passed to run() is judged against the
        // same rows.
        return reconcileUncertainWrites(journals, apply, now, [&](const std::string&) { return rows; });
    }

    // The outcome for one write, alone in a fresh journal.
    OrvReconcileOutcome judge(const json::Json& body, bool apply = false, double age = 3600) {
        // Clearing the folder first lets a test call judge() many times with the same request id
        // "w". The journal is left on disk afterwards, so a test can reopen it and inspect the
        // record.
        std::filesystem::remove_all(folder());
        const auto journal = open();
        lost(journal, "w", body);
        const auto lines = run({&journal}, apply, age);
        EXPECT_EQ(lines.size(), 1u);
        // EXPECT_EQ does not stop the function, so the empty case is handled here; front() on an
        // empty vector would be undefined.
        return lines.empty() ? OrvReconcileOutcome{} : lines.front();
    }
};

// Builds the UTC timestamp that opens the evidence text. Fractions of a second are dropped by the
// cast, and the result is 20 characters long, so it fits the buffer with its terminator.
std::string stampOf(platform::WallTime t) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    std::time_t time = seconds;
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

TEST_F(Reconcile, AFileDeleteStillPresentIsSettledWithEvidence) {
    const auto dry = judge(deleteBody(kFile));
    EXPECT_EQ(dry.verdict, Verdict::wouldSettle);
    EXPECT_EQ(dry.action, "attachment.delete");
    // The stamp is the time of the reconcile, one hour after the clock because judge() defaults to
    // 3600 seconds. The same string is compared with the second run too, which relies on the clock
    // standing still between the two.
    const std::string expected = stampOf(clock->now() + std::chrono::hours(1)) + ": snapshot syncId 41 of space " +
                                 kSpace.substr(0, 8) + " shows attachment aaaaaaaa (\"Report.pdf\") is still present, on "
                                 "item cccccccc; the operation asked for it to be deleted. The effect is not present, "
                                 "so Orv never applied it.";
    EXPECT_EQ(dry.reason, expected);
    // A dry run only reports: the record read back from disk is still uncertain. With apply set,
    // the same finding is stored in the record as its reconciliation.
    EXPECT_EQ(stateOf(open()).records.at("w").state, "uncertain");

    const auto applied = judge(deleteBody(kFile), true);
    EXPECT_EQ(applied.verdict, Verdict::settled);
    const auto record = stateOf(open()).records.at("w");
    EXPECT_EQ(record.state, "not_applied");
    EXPECT_EQ(record.reconciliation->evidence, expected);
    EXPECT_EQ(record.reconciliation->snapshotSyncId, 41);
    // line() joins verdict, action, operation id and reason with tabs.
    EXPECT_EQ(applied.line(), "settled\tattachment.delete\t" + applied.opId + "\t" + expected);
}

TEST_F(Reconcile, AgeIncompleteReadsAndState) {
    // The limit is 600 seconds and is tested on the exact age: 599.9 is still too recent although
    // it prints as 599, and 600 is enough. A "now" before the write prints as 0 seconds.
    EXPECT_EQ(judge(deleteBody(kFile), false, 599.9).reason,
              "sent 599s ago \u2014 too recent to tell a lost reply from a write still being applied");
    EXPECT_EQ(judge(deleteBody(kFile), false, 600).verdict, Verdict::wouldSettle);
    EXPECT_EQ(judge(deleteBody(kFile), false, -5).reason,
              "sent 0s ago \u2014 too recent to tell a lost reply from a write still being applied");
    rows.complete = false;
    // At 10 seconds the write is also too recent, yet the reason given is the incomplete read, so
    // that check comes first.
    EXPECT_EQ(judge(deleteBody(kFile), false, 10).reason, "the server read was incomplete, so nothing in it proves absence");
    rows.complete = true;

    // This part calls run() directly, so it must clear out the record the last judge() left
    // behind; otherwise two lines would come back.
    std::filesystem::remove_all(folder());
    const auto journal = open();
    const auto op = prepare(journal, "s", deleteBody(kFile));
    journal.beginSubmission(op, false);
    const auto lines = run({&journal}, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].reason, "state is submitted, not uncertain \u2014 nothing to reconcile");
    // The timestamp becomes a boolean, leaving the envelope valid JSON with no usable time. The
    // state must be set to uncertain as well, or the check for submitted records would answer
    // first.
    journal.mutate([](State& s) {
        auto& message = s.records.at("s").operation.message;
        auto frame = json::parse(message);
        frame["op"]["timestamp"] = true;
        message = json::canonical(frame);
        s.records.at("s").state = "uncertain";
    });
    EXPECT_EQ(run({&journal}, true).at(0).reason,
              "the saved envelope carries no readable timestamp, so its age cannot be checked");
}

TEST_F(Reconcile, IntentRules) {
    struct Case {
        std::string name;
        json::Json body;
        Verdict verdict;
        std::string reason;  // empty: only the verdict is checked
    };
    const std::string a8 = "aaaaaaaa", b8 = "bbbbbbbb", c8 = "cccccccc", d8 = "dddddddd";
    // A well-formed UUID with no row, so these cases test absence and not a malformed id.
    const std::string missing = "eeeeeeee-1111-4222-8333-444444444444";
    // A write is settled only when a row is present and shows something other than what was asked.
    // "Other.pdf" against a file named "Report.pdf" would settle; asking for "Report.pdf" is left
    // alone, because someone else may have set that name. An absent row proves nothing either. A
    // null folderId asks for the item root, while a missing key makes the move impossible to
    // judge. Creations and doc.moveScope are refused by type, before the entity id matters.
    const std::vector<Case> cases{
        {"file delete, gone", deleteBody(missing), Verdict::leftAlone,
         "attachment eeeeeeee is absent from this space's rows, which is what an applied soft delete looks like; this "
         "tool only ever settles a record as not applied, so there is nothing for it to record"},
        {"folder delete, present", {{"type", "folder.delete"}, {"entityId", kFolder}}, Verdict::wouldSettle, ""},
        {"rename to the name it has", renameBody(kFile, "Report.pdf"), Verdict::leftAlone,
         "attachment " + a8 + " is named \"Report.pdf\", which is the name it asked for the name \"Report.pdf\". That "
         "proves what the file is called, not who called it that, so this is not settled"},
        {"rename, other name", renameBody(kFile, "Other.pdf"), Verdict::wouldSettle, ""},
        {"rename, gone", renameBody(missing, "x"), Verdict::leftAlone,
         "attachment eeeeeeee is not among this space's rows; a rename followed by a delete looks exactly the same from "
         "here"},
        {"folder rename to the name it has", folderRenameBody(kFolder, "Plans"), Verdict::leftAlone, ""},
        {"folder move to the root, under a parent", {{"type", "folder.move"}, {"entityId", kFolder}, {"parentFolderId", nullptr}},
         Verdict::wouldSettle, ""},
        {"folder move where it is", {{"type", "folder.move"}, {"entityId", kFolder}, {"parentFolderId", upperOf(kParent)}},
         Verdict::leftAlone,
         "folder " + b8 + " is under parent " + d8 + ", on item " + c8 + " \u2014 the destination it asked for parent "
         "folder " + upperOf(d8) + ". That proves where the folder is, not who put it there, so this is not settled"},
        {"file move where it is", {{"type", "attachment.move"}, {"entityId", kFile}, {"folderId", nullptr}, {"itemId", kItem}},
         Verdict::leftAlone, ""},
        {"file move to another folder", {{"type", "attachment.move"}, {"entityId", kFile}, {"folderId", kFolder}},
         Verdict::wouldSettle, ""},
        {"file move without a folder key", {{"type", "attachment.move"}, {"entityId", kFile}}, Verdict::leftAlone,
         "this tool cannot reason about attachment.move, so it does not guess"},
        {"doc update", {{"type", "doc.update"}, {"entityId", kFile}}, Verdict::leftAlone,
         "this tool cannot reason about doc.update, so it does not guess"},
        {"folder create", {{"type", "folder.create"}, {"entityId", kFolder}}, Verdict::leftAlone,
         "folder.create: a row that was created and then deleted is absent from a snapshot in exactly the same way as "
         "one that was never created, so absence proves nothing here and this is never settled"},
        {"doc create", {{"type", "doc.moveScope"}, {"entityId", "not-a-uuid"}}, Verdict::leftAlone,
         "doc.moveScope: a visible document or placement does not prove this request; retry its frozen server receipt"},
        {"entity not a UUID", deleteBody("x"), Verdict::leftAlone,
         "this tool cannot reason about attachment.delete, so it does not guess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fresh journal and a dry run, so the cases cannot affect one
        // another.
        const auto outcome = judge(c.body);
        EXPECT_EQ(outcome.verdict, c.verdict) << outcome.reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(outcome.reason, c.reason);
        }
    }
}

TEST_F(Reconcile, MoveEvidenceNamesBothPlaces) {
    // Item and space row agree with the fixture except for the folder and the target space. The
    // text still names all three parts on both sides, so a reader can see which ones differ.
    const auto outcome =
        judge({{"type", "attachment.move"}, {"entityId", kFile}, {"folderId", kFolder}, {"toSpaceId", kOtherSpace}, {"itemId", kItem}});
    EXPECT_NE(outcome.reason.find("shows attachment aaaaaaaa is on item cccccccc, folder the item root, space " +
                                  kSpace.substr(0, 8) + "; the operation asked for item cccccccc, folder bbbbbbbb, space " +
                                  kOtherSpace.substr(0, 8) + "."),
              std::string::npos)
        << outcome.reason;
}

TEST_F(Reconcile, LongNamesAreQuotedAndCut) {
    // Names are cut after 48 characters, so 60 letters become 48 with an ellipsis and the word
    // "(truncated)" outside the quotes. Quotes inside a name are escaped.
    rows.files[0].name = std::string(60, 'n');
    const auto outcome = judge(renameBody(kFile, "say \"hi\""));
    EXPECT_NE(outcome.reason.find("is named \"" + std::string(48, 'n') + "\u2026\" (truncated); the operation asked for "
                                  "the name \"say \\\"hi\\\"\""),
              std::string::npos)
        << outcome.reason;
    // Cut at whole characters: 47 letters and a family emoji of several code points.
    rows.files[0].name = std::string(47, 'n') + "\U0001F468\u200D\U0001F469\u200D\U0001F467" + "tail";
    // The emoji is five code points but counts as one character, the 48th. It is therefore kept
    // whole and only "tail" is dropped.
    const auto cut = judge(renameBody(kFile, "x"));
    EXPECT_NE(cut.reason.find(std::string(47, 'n') + "\U0001F468\u200D\U0001F469\u200D\U0001F467\u2026\" (truncated)"),
              std::string::npos)
        << cut.reason;
}

TEST_F(Reconcile, ARecordThatChangesMeanwhileIsNotSettled) {
    const auto journal = open();
    const auto op = lost(journal, "w", deleteBody(kFile));
    const auto now = clock->now() + std::chrono::hours(1);
    // The reader callback itself changes the record. By the time it returns, the record is
    // uncertain again, just as before, so comparing states would miss the extra attempt. The
    // verdict must be dropped even though apply is set and the row is still present.
    const auto lines = reconcileUncertainWrites({&journal}, true, now, [&](const std::string&) {
        journal.beginSubmission(op, true);  // the feed retries while the server is read
        journal.complete(op, unknown(op));
        return rows;
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].verdict, Verdict::leftAlone);
    EXPECT_EQ(lines[0].reason, "the record changed while the server was being read, so the verdict is void; run this again");
    EXPECT_EQ(stateOf(journal).records.at("w").state, "uncertain");
}

TEST_F(Reconcile, FailuresBecomeLinesSortedByOpId) {
    const auto good = open(kSpace);
    const auto other = open(kOtherSpace);
    lost(good, "w1", deleteBody(kFile));
    lost(good, "w2", renameBody(kFile, "x"));
    lost(other, "w3", deleteBody(kFile));
    const auto broken = open("ffffffff-1111-4222-8333-444444444444");
    // The bad text is written after open(), so it is the reconcile that has to cope with it.
    platform::AtomicFile::write(broken.url(), "{oops");

    const auto now = clock->now() + std::chrono::hours(1);
    const auto lines = reconcileUncertainWrites({&good, &broken, &other}, false, now, [&](const std::string& space) {
        // Only the other space's read fails. Its write gets a line with the error as the reason,
        // while the two writes in the first space are still judged.
        if (space == kOtherSpace) throw OrvFeedError::unavailable("space 6a7b8c9d is not mounted on a live Orv connection");
        return rows;
    });
    // One line for the unreadable journal, two for the first space and one for the other space.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].opId, "-");
    EXPECT_EQ(lines[0].action, "-");
    EXPECT_TRUE(lines[0].reason.starts_with("a recovery journal could not be read: ")) << lines[0].reason;
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_LT(lines[i - 1].opId, lines[i].opId);
    // The operation ids decide the position, so the failed read is looked up by its space.
    const auto failedRead = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.spaceId == kOtherSpace; });
    ASSERT_NE(failedRead, lines.end());
    EXPECT_EQ(failedRead->reason,
              "no fresh server read for space 6a7b8c9d: unavailable: space 6a7b8c9d is not mounted on a live Orv connection");
}

TEST_F(Reconcile, NamesCompareInCompositionFormC) {
    // The row holds é as one code point and the first request spells it as e plus a combining
    // accent. Both compose to the same text, so the name already matches and is left alone. Plain
    // "Cafe" really differs and would settle.
    rows.folders[0].name = "Caf\u00e9";
    EXPECT_EQ(judge(folderRenameBody(kFolder, "Cafe\u0301")).verdict, Verdict::leftAlone);
    EXPECT_EQ(judge(folderRenameBody(kFolder, "Cafe")).verdict, Verdict::wouldSettle);
}

TEST(ReconcileOutcome, VerdictTexts) {
    EXPECT_EQ(OrvReconcileOutcome::verdictFromText("would settle"), Verdict::wouldSettle);
    // The text must match exactly: one trailing space is enough to give no verdict.
    EXPECT_EQ(OrvReconcileOutcome::verdictFromText("settled "), std::nullopt);
    EXPECT_EQ(OrvReconcileOutcome::text(Verdict::leftAlone), "left alone");
}

}  // namespace
