// Journal queries and the pending-write report.
#include <gtest/gtest.h>

#include "tests/journal/JournalTesting.h"

using namespace journal_testing;
using State = OrvWriteJournal::State;

namespace {

// The hex letters are lower case, so upper() really changes this id and the case-insensitive
// checks below have something to prove.
const std::string kV1 = "11111111-aaaa-4bbb-8ccc-000000000001";

// expectedItemId goes inside data, and only when owner is true. That single key is the whole
// difference between the "bare" and "owned" records further down.
json::Json newVersion(bool owner) {
    json::Json data = {{"size", 1}, {"contentType", "a/b"}};
    if (owner) data["expectedItemId"] = kItem;
    return {{"type", "attachment.newVersion"}, {"entityId", kFile}, {"versionId", kV1}, {"baseVersionId", nullptr},
            {"data", data}};
}

std::string upper(std::string text) {
    // The cast to unsigned char comes first because std::toupper has undefined behaviour for a
    // negative char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

using Queries = JournalTest;

TEST_F(Queries, AMissingJournalAnswersEmpty) {
    const auto journal = open();
    // Removing the file after open() makes sure the queries meet no journal on disk, whether or
    // not open() wrote one.
    std::filesystem::remove(url());
    EXPECT_FALSE(journal.isUnsettled("r"));
    EXPECT_TRUE(journal.journaledRenames("").empty());
    EXPECT_EQ(journal.acknowledgedAttachmentWrites(), OrvAcknowledgedAttachmentWrites{});
    // The two lookups by operation id report a missing record as a notSent error, while the
    // listing queries around them answer with something empty.
    EXPECT_EQ(writeErrorOf([&] { journal.operation("x"); }), OrvWriteError::notSent("This change is not in recovery history"));
    EXPECT_EQ(writeErrorOf([&] { journal.requestId("x"); }), OrvWriteError::notSent("This change is not in recovery history"));
    EXPECT_TRUE(journal.pendingWrites().empty());
    EXPECT_TRUE(journal.unsettledWrites().empty());
    // This check has to stay last: it shows that none of the queries above brought the file back.
    EXPECT_FALSE(std::filesystem::exists(url()));
}

// A write whose answer was lost stays both unsettled and live; a refused one is neither.
// hasLiveRecord also gives false for an id that was never used, so false alone does not tell a
// finished record from an absent one.
TEST_F(Queries, UnsettledAndLiveRecords) {
    const auto journal = open();
    const auto lost = settle(journal, "lost", deleteBody(kFile), [](const auto& op) { return unknown(op); });
    EXPECT_TRUE(journal.isUnsettled("lost"));
    EXPECT_TRUE(journal.hasLiveRecord("lost"));
    settle(journal, "refused", renameBody(kFile, "a.txt"), [](const auto& op) {
        return OrvWriteResult::failure(OrvWriteError::notApplied(op.opId, std::nullopt));
    });
    EXPECT_FALSE(journal.isUnsettled("refused"));
    EXPECT_FALSE(journal.hasLiveRecord("refused"));
    EXPECT_FALSE(journal.hasLiveRecord("none"));
    // Records are keyed by request id ("lost"), but these two lookups take the operation id, and
    // requestId() maps it back to the key.
    EXPECT_EQ(journal.operation(lost.opId), lost);
    EXPECT_EQ(journal.requestId(lost.opId), "lost");
}

TEST_F(Queries, Receipts) {
    const auto journal = open();
    const auto op = settle(journal, "nv", newVersion(false), [](const auto& o) { return ack(o, 12); });
    EXPECT_EQ(journal.acknowledgedReceipt("nv"), (OrvWriteReceipt{op.opId, 12}));
    // The body holds both ids in lower case and the query passes them in upper case, so the match
    // must ignore case. The next check passes another version id and gets nothing, even though the
    // request itself was acknowledged.
    EXPECT_EQ(journal.acknowledgedVersion("nv", upper(kFile), upper(kV1)), (OrvWriteReceipt{op.opId, 12}));
    EXPECT_EQ(journal.acknowledgedVersion("nv", kFile, kItem), std::nullopt);
    EXPECT_EQ(journal.acknowledgedAttachmentWrites().newVersionIds, (std::set<std::string>{kV1}));
    // The stored receipt now names a different operation than its own record. Such a receipt no
    // longer counts, so the query answers nothing instead of returning the 12.
    journal.mutate([](State& s) { s.records.at("nv").receipt->opId = "other"; });
    EXPECT_EQ(journal.acknowledgedReceipt("nv"), std::nullopt);
    // The entity id goes in as upper case and is expected back in kFolder's own spelling, so the
    // returned set holds normalised ids.
    const json::Json registration = {{"type", "attachment.register"}, {"entityId", upper(kFolder)},
                                     {"data", {{"versionId", kV1}, {"fileName", "a"}}}};
    settle(journal, "reg", registration, [](const auto& o) { return ack(o); });
    EXPECT_EQ(journal.acknowledgedAttachmentWrites().registeredAttachmentIds, (std::set<std::string>{kFolder}));
}

TEST_F(Queries, PreparedVersionOwnerAndConflictedCopies) {
    const auto journal = open();
    const auto bare = prepare(journal, "bare", newVersion(false));
    prepare(journal, "owned", newVersion(true));
    EXPECT_TRUE(journal.preparedVersionLacksExpectedOwner("bare"));
    EXPECT_FALSE(journal.preparedVersionLacksExpectedOwner("owned"));
    // Starting the submission turns the answer to false although the body still has no
    // expectedItemId: the query is about records that are still prepared. It must also run before
    // complete() below.
    journal.beginSubmission(bare, false);
    EXPECT_FALSE(journal.preparedVersionLacksExpectedOwner("bare"));

    // The item id arrives in upper case and comes back as kItem. The verdict is tied to the file
    // as well: asking with kFile in either case would match, while kFolder gets nothing.
    journal.complete(bare, OrvWriteResult::failure(OrvWriteError::conflictedCopy(bare.opId, upper(kItem))));
    EXPECT_EQ(journal.conflictedCopyVerdict("bare", upper(kFile)), kItem);
    EXPECT_EQ(journal.conflictedCopyVerdict("bare", kFolder), std::nullopt);
    // A saved message that is not valid JSON raises DecodeError. It is not folded into the empty
    // answer, so callers can tell a damaged record from one without a verdict.
    journal.mutate([](State& s) { s.records.at("bare").operation.message = "{"; });
    EXPECT_THROW(journal.conflictedCopyVerdict("bare", kFile), json::DecodeError);
}

// Of five records, three come back: "ren:d" has the prefix but is a delete, and "other:e" is a
// rename with another prefix.
TEST_F(Queries, JournaledRenamesComeInSequenceOrder) {
    const auto journal = open();
    prepare(journal, "ren:a", renameBody(kFile, "a"));
    prepare(journal, "ren:b", renameBody(kFile, "b"));
    prepare(journal, "ren:c", renameBody(kFile, "c"));
    prepare(journal, "ren:d", deleteBody(kFile));
    prepare(journal, "other:e", renameBody(kFile, "e"));
    // The sequence numbers are set against the order of preparation and of request ids. Sorting by
    // clientSeq gives b (3), c (5), a (7), where sorting by key would give a, b, c. Record c is
    // also acknowledged, to show that finished renames are still listed.
    journal.mutate([](State& s) {
        s.records.at("ren:a").operation.clientSeq = 7;
        s.records.at("ren:b").operation.clientSeq = 3;
        s.records.at("ren:c").operation.clientSeq = 5;
        s.records.at("ren:c").state = "acknowledged";
    });
    const auto renames = journal.journaledRenames("ren:");
    ASSERT_EQ(renames.size(), 3u);
    EXPECT_EQ(renames[0].name, "b");
    EXPECT_EQ(renames[1].name, "c");
    EXPECT_EQ(renames[1].state, "acknowledged");
    EXPECT_EQ(renames[2].clientSeq, 7);
}

// ---- the pending-write report -----------------------------------------------------------------

TEST_F(Queries, ReportLinesAndTexts) {
    const auto journal = open();
    prepare(journal, "prepared", deleteBody(kFile));
    settle(journal, "acked", deleteBody(kFolder), [](const auto& o) { return ack(o); });
    const auto submitted = prepare(journal, "submitted", {{"type", "folder.delete"}, {"entityId", kFolder}});
    // No complete() follows, so this record stays submitted and its line says it is waiting,
    // unlike the uncertain ones below.
    journal.beginSubmission(submitted, false);
    const auto once = settle(journal, "once", {{"type", "attachment.move"}, {"entityId", kFile}, {"toSpaceId", kOtherSpace},
                                               {"data", {{"name", "Report.pdf"}}}},
                             [](const auto& o) { return unknown(o); });
    const auto twice = prepare(journal, "twice", renameBody(kFile, "new.txt"));
    // Two submissions before the one answer bring the attempt count to 2, which gives the "Sent 2
    // times" text.
    journal.beginSubmission(twice, false);
    journal.beginSubmission(twice, true);
    journal.complete(twice, unknown(twice));
    const auto array = prepare(journal, "array", deleteBody(kItem));
    // "[1]" is valid JSON but not an object, so the report falls back to general texts and no
    // entity id. The state is set by hand without a submission, which is why attempts stays 0.
    journal.mutate([](State& s) {
        s.records.at("array").mutation = "[1]";
        s.records.at("array").state = "submitted";
    });

    // Keying the lines by operation id lets the checks below find each one regardless of the
    // report's order, which is checked separately at the end.
    std::map<std::string, OrvPendingWrite> lines;
    for (const auto& line : journal.pendingWrites()) lines.emplace(line.id, line);
    ASSERT_EQ(lines.size(), 4u);  // neither prepared nor acknowledged
    const auto& folderDelete = lines.at(submitted.opId);
    EXPECT_EQ(folderDelete.title, "Deleted folder " + kFolder.substr(0, 8));
    EXPECT_EQ(folderDelete.action, "folder.delete");
    EXPECT_EQ(folderDelete.detail, "Sent once. Waiting to hear back.");
    EXPECT_EQ(folderDelete.attempts, 1);
    EXPECT_TRUE(folderDelete.canRetry);
    EXPECT_FALSE(folderDelete.canDismiss);
    EXPECT_FALSE(folderDelete.canDiscard);
    EXPECT_EQ(folderDelete.spaceId, kSpace);

    const auto& move = lines.at(once.opId);
    EXPECT_EQ(move.title, "Report.pdf");
    EXPECT_EQ(move.destinationSpaceId, kOtherSpace);
    EXPECT_EQ(move.entityId, kFile);
    EXPECT_EQ(move.detail, "Sent once. No answer came back, so it won't be sent again on its own.");
    EXPECT_FALSE(move.canDismiss);

    const auto& rename = lines.at(twice.opId);
    EXPECT_EQ(rename.title, "new.txt");
    EXPECT_EQ(rename.detail, "Sent 2 times. No answer came back, so it won't be sent again on its own.");
    // The move above was sent once and cannot be dismissed; this rename was sent twice and can.
    EXPECT_TRUE(rename.canDismiss);

    const auto& odd = lines.at(array.opId);
    EXPECT_EQ(odd.action, "folder change");
    EXPECT_EQ(odd.title, "Change");
    EXPECT_EQ(odd.entityId, std::nullopt);
    EXPECT_EQ(odd.attempts, 0);

    std::vector<std::string> ids;
    for (const auto& line : journal.pendingWrites()) ids.push_back(line.id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST_F(Queries, GenericTitles) {
    // A name in the body becomes the title, and data.name wins over fileName ("New", not "x").
    // Without a name, the title is built from the type and the first eight characters of the
    // entity id. A rename without a name, or a delete without an entity id, falls back to
    // "Change".
    const std::vector<std::pair<json::Json, std::string>> cases{
        {deleteBody(kFile), "Deleted file aaaaaaaa"},
        {{{"type", "attachment.move"}, {"entityId", kFile}}, "Moved file aaaaaaaa"},
        {{{"type", "attachment.move"}, {"entityId", kFile}, {"toSpaceId", kSpace}}, "Moved file aaaaaaaa to another space"},
        {{{"type", "attachment.newVersion"}, {"entityId", kFile}}, "Saved over file aaaaaaaa"},
        {{{"type", "attachment.restore"}, {"entityId", kFile}}, "Put back file aaaaaaaa"},
        {{{"type", "folder.move"}, {"entityId", kFile}}, "Moved folder aaaaaaaa"},
        {{{"type", "folder.restore"}, {"entityId", kFile}}, "Put back folder aaaaaaaa"},
        {{{"type", "attachment.rename"}, {"entityId", kFile}}, "Change"},
        {{{"type", "folder.delete"}}, "Change"},
        {{{"type", "folder.rename"}, {"entityId", kFile}, {"name", "Plans"}}, "Plans"},
        {{{"type", "folder.create"}, {"entityId", kFile}, {"data", {{"name", "New"}}}, {"fileName", "x"}}, "New"},
    };
    const auto journal = open();
    int n = 0;
    for (const auto& [body, title] : cases) {
        const std::string id = "t" + std::to_string(n++);
        prepare(journal, id, body);
        journal.mutate([&](State& s) { s.records.at(id).state = "uncertain"; });
        EXPECT_EQ(journal.pendingWrites().front().title, title) << body.dump();
        // Acknowledging the record takes it out of the report, so front() in the next round can
        // only be that round's record.
        journal.mutate([&](State& s) { s.records.at(id).state = "acknowledged"; });
    }
}

TEST_F(Queries, NewerWritersCannotBeRetriedOrDismissed) {
    const auto journal = open();
    const auto op = settle(journal, "r", deleteBody(kFile), [](const auto& o) { return unknown(o); });
    // A state this code does not know marks the record as written by a newer program. That text
    // replaces the attempt count, so the 5 attempts are not mentioned.
    journal.mutate([](State& s) {
        s.records.at("r").attempts = 5;
        s.records.at("r").state = "waiting";
    });
    auto line = journal.pendingWrites().at(0);
    EXPECT_EQ(line.detail, "A newer version of Orvale saved this change. Update Orvale to finish it.");
    EXPECT_FALSE(line.canRetry);
    EXPECT_FALSE(line.canDismiss);

    // With the record back in a known state, minReader on the whole journal is the only obstacle
    // left, and it blocks both actions even after 5 attempts.
    journal.mutate([](State& s) {
        s.records.at("r").state = "uncertain";
        s.minReader = 3;
    });
    line = journal.pendingWrites().at(0);
    EXPECT_EQ(line.id, op.opId);
    EXPECT_FALSE(line.canRetry);
    EXPECT_FALSE(line.canDismiss);
}

TEST_F(Queries, ASupersededPutBackSentOnceCanBeDismissed) {
    const auto journal = open();
    const auto op = prepare(journal, "attachment-restore:1", {{"type", "attachment.restore"}, {"entityId", kFile}});
    journal.beginSubmission(op, false);
    // One submission without an answer is normally not dismissable, as the folder delete in the
    // report test shows. Superseding the restore is what changes that here.
    journal.supersedeRestore(op.opId, false);
    EXPECT_TRUE(journal.pendingWrites().at(0).canDismiss);
}

TEST_F(Queries, AnUnreadableListedBodyFailsTheReport) {
    const auto journal = open();
    settle(journal, "r", deleteBody(kFile), [](const auto& o) { return unknown(o); });
    // Unlike the "[1]" case, this text cannot be parsed at all, and one such listed record makes
    // the whole report throw.
    journal.mutate([](State& s) { s.records.at("r").mutation = "{"; });
    EXPECT_THROW(journal.pendingWrites(), json::DecodeError);
}

}  // namespace
