// Journal records: prepare and the same-change rule, the two limits, and the life of a record.
#include <gtest/gtest.h>

#include "platform/HolderMark.h"
#include "tests/journal/JournalTesting.h"

#include <gmock/gmock.h>

using namespace journal_testing;
using Record = OrvWriteJournal::Record;
using State = OrvWriteJournal::State;

namespace {

// Builds a registration body in which only the name and modification time can vary, so two calls
// differ in exactly what a test passes in. Other fields are changed on the returned JSON.
json::Json registration(const std::string& name, std::optional<std::string> modified) {
    json::Json data = {{"itemId", kItem},         {"folderId", nullptr}, {"versionId", kFolder},
                       {"fileName", name},        {"fileType", "text/plain"}, {"fileSize", 3},
                       {"storagePath", "attachments/" + kItem + "/" + kFile}, {"source", "upload"},
                       {"contentHash", std::string(64, 'a')}};
    // Without a time the key is absent rather than null, which gives a different canonical text.
    if (modified) data["clientModifiedAt"] = *modified;
    return {{"type", "attachment.register"}, {"entityId", kFile}, {"data", data}};
}

// Builds a new-version body. An owner adds expectedItemId and expectedIsSubtask together, so a
// body carries both or neither. The two optional parts let the same-change rules for time and
// owner be tried separately.
json::Json newVersion(std::optional<std::string> modified, std::optional<std::string> owner) {
    json::Json data = {{"size", 3}, {"contentType", "text/plain"}, {"contentHash", std::string(64, 'a')}};
    if (modified) data["clientModifiedAt"] = *modified;
    if (owner) {
        data["expectedItemId"] = *owner;
        data["expectedIsSubtask"] = false;
    }
    return {{"type", "attachment.newVersion"}, {"entityId", kFile}, {"versionId", kFolder},
            {"baseVersionId", nullptr}, {"data", data}};
}

// The deletion time sits at the top level of the body, not under data as the optional fields of
// the two builders above do.
json::Json restore(std::optional<std::string> deletedAt) {
    json::Json body = {{"type", "attachment.restore"}, {"entityId", kFile}};
    if (deletedAt) body["expectedDeletedAt"] = *deletedAt;
    return body;
}

// The error expected wherever a request id already in the journal comes back with a change that is
// not the same one. prepare and matchingOperation both raise it.
const auto reused = OrvWriteError::notSent("A request identity was reused for a different change");

// A conflicted copy's id as the service may send it: kept as it came.
std::string upperId() { return "DDDDDDDD-1111-4222-8333-444444444444"; }

// Adds bulk seeding to the journal fixture. The seeded records skip prepare, so the capacity and
// pruning tests can set up hundreds of them in any state with one write.
class Records : public JournalTest {
public:
    // A record written straight into the state, for journals larger than a test wants to prepare
    // one by one.
    Record record(const State& state, const std::string& requestId, std::int64_t seq, const std::string& recordState) {
        Record r;
        r.requestId = requestId;
        // The target id comes from the sequence, so seeded records with different sequences delete
        // different files and have different mutation texts.
        const json::Json body = deleteBody(uuidFor(static_cast<std::uint64_t>(seq)));
        r.mutation = json::canonical(body);
        r.operation = OrvWriteOperation::build(body, kSpace, state.clientId, seq, uuids->next(), clock->now());
        r.state = recordState;
        // An acknowledged record needs its receipt: beginSubmission refuses one without it as an
        // invalid saved write receipt, as RefusedLifeSteps shows.
        if (recordState == "acknowledged") r.receipt = OrvWriteReceipt{r.operation.opId, seq};
        return r;
    }

    // Adds count records inside a single mutate, carrying on from the state's current sequence. On
    // a fresh journal the first call with 512 creates bulk:1 to bulk:512. A prepare in between
    // takes a number too, so the next fill starts after it and the number in a bulk id is always
    // that record's sequence.
    void fill(const OrvWriteJournal& journal, int count, const std::string& recordState, bool withBases = false) {
        journal.mutate([&](State& state) {
            for (int i = 0; i < count; ++i) {
                // Incremented before use, because state.sequence holds the last number given out,
                // not the next free one.
                const std::int64_t seq = ++state.sequence;
                const std::string id = "bulk:" + std::to_string(seq);
                state.records.emplace(id, record(state, id, seq, recordState));
                if (withBases) {
                    // saveBases is optional in the state and has to be created before the first
                    // entry is stored.
                    if (!state.saveBases) state.saveBases.emplace();
                    (*state.saveBases)[id] = OrvWriteJournal::SaveBase{kFile, seq, std::nullopt, "fenced", std::nullopt};
                }
            }
        });
    }
};

// ---- prepare -------------------------------------------------------------------------------

TEST_F(Records, APrepareAddsAPreparedRecordWithTheNextSequence) {
    // A new journal starts at sequence 0, so the first prepare gets 1 and the second 2, and the
    // state keeps 2 as the last number used.
    const auto journal = open();
    const auto first = prepare(journal, "r1", deleteBody(kFile));
    const auto second = prepare(journal, "r2", renameBody(kFile, "b.txt"));
    EXPECT_EQ(first.clientSeq, 1);
    EXPECT_EQ(second.clientSeq, 2);
    const auto state = stateOf(journal);
    EXPECT_EQ(state.sequence, 2);
    EXPECT_EQ(first.clientId, state.clientId);
    const Record& r = state.records.at("r2");
    EXPECT_EQ(r.state, "prepared");
    EXPECT_EQ(r.mutation, json::canonical(renameBody(kFile, "b.txt")));
    EXPECT_EQ(r.operation, second);
    // All four are optionals and this tests presence, not value: a serverVerdict holding false
    // would fail here as well.
    EXPECT_FALSE(r.attempts || r.receipt || r.serverVerdict || r.reconciliation);
}

// Repeating a prepare with the same id and change must be harmless: it gives back the saved
// operation, with the same op id and sequence, so a caller can repeat it after a restart without
// creating a second write.
TEST_F(Records, TheSameChangeReturnsTheSavedOperationWithoutRewriting) {
    const auto journal = open();
    const auto first = prepare(journal, "r1", deleteBody(kFile));
    // Comparing the whole file catches a second record, a raised sequence or a changed operation
    // at once.
    const auto bytes = bytesOf(url());
    EXPECT_EQ(prepare(journal, "r1", deleteBody(kFile)), first);
    EXPECT_EQ(bytesOf(url()), bytes);
    EXPECT_EQ(journal.matchingOperation("r1", json::canonical(deleteBody(kFile))), first);
    // An unknown request id is an ordinary miss and gives nullopt. The error is kept for a known
    // id with a different change.
    EXPECT_EQ(journal.matchingOperation("r9", json::canonical(deleteBody(kFile))), std::nullopt);
}

// The first text of each case plays the saved mutation and the second the new request. The letters
// name the rules by which two texts count as one change; the unlettered cases show where a rule
// stops. The second half runs the same rules through prepare and matchingOperation.
TEST_F(Records, SameChangeRules) {
    struct Case {
        std::string name;
        json::Json first;
        json::Json second;
        bool same;
    };
    const std::vector<Case> cases{
        {"a: equal bytes", deleteBody(kFile), deleteBody(kFile), true},
        {"rename to another name", renameBody(kFile, "a.txt"), renameBody(kFile, "b.txt"), false},
        {"b: new version, other modification time", newVersion("2025-01-01T00:00:00Z", std::nullopt),
         newVersion("2025-02-01T00:00:00Z", std::nullopt), true},
        {"c: registration, other name and time", registration("a.txt", "2025-01-01T00:00:00Z"),
         registration("b.txt", std::nullopt), true},
        {"c: registration, other content", registration("a.txt", std::nullopt),
         [] {
             auto b = registration("a.txt", std::nullopt);
             // One byte more in the size is enough to make it another change, while another name
             // or modification time is not.
             b["data"]["fileSize"] = 4;
             return b;
         }(),
         false},
        {"d: restore, then with a deletion time", restore(std::nullopt), restore("2025-03-01T10:00:00Z"), true},
        {"d: restore, two deletion times", restore("2025-03-01T10:00:00Z"), restore("2025-03-02T10:00:00Z"), false},
        {"e: new version, then with an owner", newVersion(std::nullopt, std::nullopt), newVersion(std::nullopt, kItem),
         true},
        {"e: new version, two owners", newVersion(std::nullopt, kItem), newVersion(std::nullopt, kFolder), false},
        {"not JSON", json::Json("{"), deleteBody(kFile), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "not JSON" case holds a bare string, which is passed on unquoted so that
        // isSameChange really receives the broken text {. Canonicalising it would give a quoted
        // string, which is valid JSON.
        const std::string first = c.first.is_string() ? c.first.get<std::string>() : json::canonical(c.first);
        EXPECT_EQ(OrvWriteJournal::isSameChange(first, json::canonical(c.second)), c.same);
    }

    // Through prepare: the first operation wins and keeps its own text.
    const auto journal = open();
    // A registration repeated under another name counts as the same change, so the saved operation
    // comes back with a.txt inside it. A caller that needs the registered name must read it from
    // the operation, not from its own request.
    const auto first = prepare(journal, "reg", registration("a.txt", "2025-01-01T00:00:00Z"));
    const auto again = prepare(journal, "reg", registration("b.txt", "2025-02-01T00:00:00Z"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(OrvWriteOperation::registeredFileName(again), "a.txt");
    prepare(journal, "ren", renameBody(kFile, "a.txt"));
    EXPECT_EQ(writeErrorOf([&] { prepare(journal, "ren", renameBody(kFile, "b.txt")); }), reused);
    EXPECT_EQ(writeErrorOf([&] { journal.matchingOperation("ren", json::canonical(renameBody(kFile, "b.txt"))); }), reused);
}

// The canonical text in the third argument decides whether a change is the same; the expectations
// in the fourth only go into the message. Here the body is equal and expectedFileName goes from
// a.txt to c.txt, so the first operation is returned and its message still says a.txt.
TEST_F(Records, OtherExpectationsKeepTheFirstMessage) {
    const auto journal = open();
    const auto body = renameBody(kFile, "b.txt");
    json::Json expected = body;
    expected["expectedFileName"] = "a.txt";
    const auto first = journal.prepare("r", body, json::canonical(body), expected);
    json::Json other = body;
    other["expectedFileName"] = "c.txt";
    EXPECT_EQ(journal.prepare("r", body, json::canonical(body), other), first);
    EXPECT_EQ(json::parse(first.message)["op"]["expectedFileName"], "a.txt");
}

// Both halves end in a record that was not applied. What separates them is who said so: after the
// service's own refusal the identity may start a new operation, but after a user's dismissal the
// outcome is still unknown, and a new operation could apply the change twice.
TEST_F(Records, AServiceVerdictMakesARecordReplaceableADismissalDoesNot) {
    const auto journal = open();
    const auto body = renameBody(kFile, "b.txt");
    const auto refused = settle(journal, "r", body, [](const auto& op) {
        return OrvWriteResult::failure(OrvWriteError::notApplied(op.opId, "gone"));
    });
    EXPECT_TRUE(OrvWriteJournal::isReplaceable(stateOf(journal).records.at("r")));
    EXPECT_FALSE(journal.hasLiveRecord("r"));
    // Same id and same body, yet a new operation with a higher sequence, because the refused
    // record is replaced. The old operation is then no longer in the journal, so trying to submit
    // it fails as missing.
    const auto fresh = prepare(journal, "r", body);
    EXPECT_NE(fresh.opId, refused.opId);
    EXPECT_GT(fresh.clientSeq, refused.clientSeq);
    EXPECT_EQ(writeErrorOf([&] { journal.beginSubmission(refused, false); }),
              OrvWriteError::notSent("Operation is missing from durable recovery history"));
    // The replacement is a live record, so the usual rule holds again and a different body is
    // refused.
    EXPECT_EQ(writeErrorOf([&] { prepare(journal, "r", renameBody(kFile, "c.txt")); }), reused);

    // Dismissed: the same change keeps its old operation, which answers the dismissal.
    const auto lost = prepare(journal, "d", body);
    // Two sends without a clear answer come first, because dismiss refuses a write sent only once.
    // The second passes true for recovering; without it an uncertain record answers from the
    // journal and is not sent.
    journal.beginSubmission(lost, false);
    journal.complete(lost, unknown(lost));
    journal.beginSubmission(lost, true);
    journal.complete(lost, unknown(lost));
    ASSERT_TRUE(journal.dismiss(lost.opId, 2, clock->now()));
    // The record counts as live although its state is not_applied, since no service verdict stands
    // behind it.
    EXPECT_TRUE(journal.hasLiveRecord("d"));
    EXPECT_EQ(prepare(journal, "d", body), lost);
    const auto answer = journal.beginSubmission(lost, false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error().kind(), OrvWriteError::Kind::notApplied);
    EXPECT_EQ(answer->error().reason(),
              "Dismissed in Drive Changes. Orv kept answering write_outcome_unknown, so whether it applied this change "
              "was never known.");
}

TEST_F(Records, CapacityCountsOpenRecordsOnly) {
    const auto journal = open();
    // 1000 prepared, 12 submitted and 12 uncertain records make 1024 open ones, and at that number
    // a new identity is deferred. The five acknowledged records are settled and take no part in
    // the sum.
    fill(journal, 1000, "prepared");
    fill(journal, 12, "submitted");
    fill(journal, 12, "uncertain");
    fill(journal, 5, "acknowledged");
    const auto deferred = OrvWriteError::deferred(
        "Too many changes are still waiting to be confirmed. Open the Orvale window to review them.");
    const auto bytes = bytesOf(url());
    EXPECT_EQ(writeErrorOf([&] { prepare(journal, "new", deleteBody(kFile)); }), deferred);
    // The refusal leaves the file as it was, so no sequence number is used up by it.
    EXPECT_EQ(bytesOf(url()), bytes);
    const auto state = stateOf(journal);
    const auto& existing = state.records.at("bulk:7");
    // A full journal still answers for an identity it already holds; otherwise waiting changes
    // could not be finished and the journal would never drain. The body may be empty because the
    // match is made on the saved mutation text.
    EXPECT_EQ(journal.prepare("bulk:7", {}, existing.mutation, {}), existing.operation);
}

// Pruning works in batches: up to 512 settled records are left alone, and one more cuts them down
// to the 256 with the highest sequences. Each pruned record takes its save base with it.
TEST_F(Records, SettledRecordsArePrunedWithTheirSaveBases) {
    const auto journal = open();
    fill(journal, 512, "acknowledged", true);
    prepare(journal, "next", deleteBody(kFile));
    // 512 settled records plus the new prepared one, which took sequence 513. Nothing is removed
    // yet.
    EXPECT_EQ(stateOf(journal).records.size(), 513u);

    // This record gets sequence 514, the three uncertain ones 515 to 517, and the prepare below
    // 518.
    fill(journal, 1, "rejected", true);  // 513 settled
    fill(journal, 3, "uncertain", true);
    prepare(journal, "after", deleteBody(kFile));
    const auto state = stateOf(journal);
    std::size_t settled = 0;
    for (const auto& [id, r] : state.records) settled += OrvWriteJournal::isSettledState(r.state);
    EXPECT_EQ(settled, 256u);
    // 513 settled less 257 pruned leaves 256: sequences 258 to 512, which are 255 records, and
    // 514. The three uncertain and two prepared records are open and stay whatever their age.
    EXPECT_EQ(state.records.size(), 256u + 3 + 2);
    // The 257 lowest sequences went, bases and all; open records stayed.
    EXPECT_FALSE(state.records.contains("bulk:257"));
    EXPECT_FALSE(state.saveBases->contains("bulk:257"));
    EXPECT_TRUE(state.records.contains("bulk:259"));
    EXPECT_TRUE(state.saveBases->contains("bulk:259"));
    EXPECT_TRUE(state.records.contains("bulk:515"));
}

// The sequence must not pass maxClientSeq. When the last number is already used, prepare fails
// before anything is saved.
TEST_F(Records, ASequenceAtTheEnvelopeLimitRefusesNewWrites) {
    const auto journal = open();
    journal.mutate([](State& s) { s.sequence = OrvWriteOperation::maxClientSeq; });
    const auto bytes = bytesOf(url());
    EXPECT_EQ(writeErrorOf([&] { prepare(journal, "r", deleteBody(kFile)); }),
              OrvWriteError::notSent("Invalid operation identity"));
    EXPECT_EQ(bytesOf(url()), bytes);
    // One below the limit there is still one number to give, and it is the limit itself.
    journal.mutate([](State& s) { s.sequence = OrvWriteOperation::maxClientSeq - 1; });
    EXPECT_EQ(prepare(journal, "r", deleteBody(kFile)).clientSeq, OrvWriteOperation::maxClientSeq);
}

// Such a write needs a file of version 2, and minReader 2 records that readers must know that
// version too. The format has to be raised even when prepare only returns a saved operation.
TEST_F(Records, DocumentStructureWritesRaiseTheFormat) {
    const auto journal = open();
    const json::Json move = {{"type", "doc.moveScope"}, {"entityId", kFile}};
    prepare(journal, "m", move);
    auto state = stateOf(journal);
    EXPECT_EQ(state.version, 2);
    EXPECT_EQ(state.minReader, 2);
    // Puts the old format numbers back while the record stays, so that the second prepare takes
    // the path that reuses an operation.
    journal.mutate([](State& s) {
        s.version = 1;
        s.minReader = 1;
    });
    prepare(journal, "m", move);  // again: the saved operation, and the format is raised again
    state = stateOf(journal);
    EXPECT_EQ(state.version, 2);
    EXPECT_EQ(state.minReader, 2);
}

// ---- the life of a record ----------------------------------------------------------------------

TEST_F(Records, SubmissionAndCompletionTable) {
    using E = OrvWriteError;
    // One completion: the state put into the record, the answer given and the state expected
    // afterwards. The answer is a function because most answers must carry the operation's id,
    // which exists only after prepare.
    struct Row {
        std::string from;
        std::function<std::optional<OrvWriteResult>(const OrvWriteOperation&)> result;
        std::string to;
    };
    // The position of a row becomes its record id, c0 for the first, and the checks after the loop
    // use those ids. Add new rows at the end, or c1 to c8 will point at other cases.
    const std::vector<Row> completions{
        {"prepared", [](const auto& op) { return OrvWriteResult::success({op.opId, 3}); }, "acknowledged"},
        {"submitted", [](const auto&) { return OrvWriteResult::failure(E::rejected("bad_op")); }, "rejected"},
        {"submitted", [](const auto& op) { return OrvWriteResult::failure(E::notApplied(op.opId, std::nullopt)); }, "not_applied"},
        {"submitted", [](const auto& op) { return OrvWriteResult::failure(E::staleBase(op.opId, "R")); }, "not_applied"},
        {"submitted", [](const auto& op) { return OrvWriteResult::failure(E::conflictedCopy(op.opId, upperId())); }, "conflicted_copy"},
        {"submitted", [](const auto& op) { return OrvWriteResult::failure(E::outcomeUnknown(op.opId)); }, "uncertain"},
        {"submitted", [](const auto&) { return OrvWriteResult::failure(E::notSent("x")); }, "uncertain"},
        {"uncertain", [](const auto& op) { return OrvWriteResult::success({op.opId, 3}); }, "acknowledged"},
        // Refused before sending: a write that never left stays prepared.
        {"prepared", [](const auto&) { return OrvWriteResult::failure(E::notSent("x")); }, "prepared"},
        {"prepared", [](const auto&) { return OrvWriteResult::failure(E::deferred("x")); }, "prepared"},
        {"prepared", [](const auto& op) { return OrvWriteResult::failure(E::outcomeUnknown(op.opId)); }, "uncertain"},
        {"acknowledged", [](const auto&) { return OrvWriteResult::failure(E::rejected("bad_op")); }, "acknowledged"},
        {"rejected", [](const auto& op) { return OrvWriteResult::success({op.opId, 3}); }, "rejected"},
    };
    const auto journal = open();
    int n = 0;
    for (const auto& row : completions) {
        SCOPED_TRACE(row.from + " -> " + row.to);
        const std::string id = "c" + std::to_string(n++);
        const auto op = prepare(journal, id, deleteBody(uuidFor(static_cast<std::uint64_t>(n))));
        // The state is set by hand, without beginSubmission, so attempts stays empty; the last
        // check in the loop shows that complete does not count a send either.
        journal.mutate([&](State& s) { s.records.at(id).state = row.from; });
        journal.complete(op, *row.result(op));
        const auto state = stateOf(journal);
        ASSERT_TRUE(state.records.contains(id));
        EXPECT_EQ(state.records.at(id).state, row.to);
        EXPECT_FALSE(state.records.at(id).attempts.has_value());
    }
    const auto state = stateOf(journal);
    EXPECT_EQ(state.records.at("c1").rejection, "bad_op");
    EXPECT_EQ(state.records.at("c2").reconciliation->evidence, "Orv answered write_not_applied: no reason given");
    // This mark is what makes the refusal the service's own. A dismissed record has the same state
    // without it.
    EXPECT_EQ(state.records.at("c2").serverVerdict, true);
    EXPECT_EQ(state.records.at("c3").reconciliation->evidence, "Orv answered write_stale_base: R");
    EXPECT_EQ(state.records.at("c4").conflictedCopyId, upperId());

    // Submission answers from what is saved.
    const auto answerOf = [&](const std::string& id, bool recovering) {
        // Takes the operation from the saved state, so the answers below depend on what the
        // journal stored and not on objects left over from the loop.
        return journal.beginSubmission(stateOf(journal).records.at(id).operation, recovering);
    };
    const auto acked = answerOf("c0", false);
    ASSERT_TRUE(acked && acked->isSuccess());
    EXPECT_EQ(acked->receipt().syncId, 3);
    EXPECT_EQ(answerOf("c1", false)->error(), E::rejected("bad_op"));
    EXPECT_EQ(answerOf("c2", false)->error().kind(), E::Kind::notApplied);
    const auto stale = answerOf("c3", false)->error();
    EXPECT_EQ(stale.kind(), E::Kind::staleBase);
    // The answer is rebuilt from the saved evidence, so the reason carries the whole sentence and
    // not the bare R the service gave.
    EXPECT_EQ(stale.reason(), "Orv answered write_stale_base: R");
    EXPECT_EQ(answerOf("c4", false)->error().siblingId(), upperId());
    EXPECT_EQ(answerOf("c5", false)->error().kind(), E::Kind::outcomeUnknown);  // uncertain, not recovering
    EXPECT_EQ(stateOf(journal).records.at("c5").attempts, std::nullopt);
    // nullopt tells the caller to send. The record is moved to submitted and the attempt counted
    // before that, so a crash during the send leaves a trace.
    EXPECT_EQ(answerOf("c5", true), std::nullopt);  // recovering: sent again
    EXPECT_EQ(stateOf(journal).records.at("c5").state, "submitted");
    EXPECT_EQ(stateOf(journal).records.at("c5").attempts, 1);
    EXPECT_EQ(answerOf("c8", false), std::nullopt);  // prepared: send it
    // The call just before moved c8 from prepared to submitted, so an identical call must not send
    // it a second time.
    EXPECT_EQ(answerOf("c8", false)->error().kind(), E::Kind::outcomeUnknown);  // now submitted
}

// A record is "submitted" while the process that sent it lives (its mark on the journal's lock
// file); once it is gone, the record is uncertain for everyone else: listed as such, open to the
// reconcile and the user's retry, and a repeat is told to go there instead of waiting.
TEST_F(Records, ASubmittedRecordWhoseSenderIsGoneIsUncertain) {
    // Opened before the sender and still open after it. It has sent nothing, and its mere presence
    // does not keep the sender's records submitted.
    const auto reader = open();
    OrvWriteOperation op, other;
    {
        // Lives only in this block. Its destruction stands for the sending process ending.
        const auto sender = open();
        op = prepare(sender, "s", deleteBody(kFile));
        other = prepare(sender, "t", deleteBody(kFolder));
        ASSERT_EQ(sender.beginSubmission(op, false), std::nullopt);
        ASSERT_EQ(sender.beginSubmission(other, false), std::nullopt);
        EXPECT_EQ(stateOf(reader).records.at("s").state, "submitted");
        EXPECT_EQ(reader.pendingWrites().at(0).detail, "Sent once. Waiting to hear back.");
        EXPECT_EQ(stateOf(sender).records.at("s").state, "submitted");
    }
    // The sender is gone: a read sees the record uncertain, the file keeps it until a change.
    EXPECT_EQ(stateOf(reader).records.at("s").state, "uncertain");
    EXPECT_EQ(reader.pendingWrites().at(0).detail, "Sent once. No answer came back, so it won't be sent again on its own.");
    // Decodes the file directly, because a read through the journal shows the adjusted state.
    // Reading alone writes nothing back.
    EXPECT_EQ(json::decode<State>(bytesOf(url())).records.at("s").state, "submitted");
    // Another live process's mark keeps them submitted.
    {
        // The uncertain view is worked out on each read: while any other holder exists the same
        // record shows as submitted again, since that holder might be its sender.
        platform::HolderMark elsewhere(url());
        EXPECT_EQ(stateOf(reader).records.at("s").state, "submitted");
    }
    // Settles s with its one attempt. Saving that change writes the whole adjusted state, so t,
    // which nobody touched, is now uncertain in the file too.
    EXPECT_TRUE(reader.settleNotApplied(op.opId, 1, clock->now(), 10, "evidence"));
    EXPECT_EQ(json::decode<State>(bytesOf(url())).records.at("t").state, "uncertain");  // written with the change

    // A new sender: a repeat is not sent again and names where the user can act.
    const auto next = open();
    const auto repeat = next.beginSubmission(other, false);
    ASSERT_TRUE(repeat && !repeat->isSuccess());
    EXPECT_TRUE(repeat->error().isAwaitingUser());
    EXPECT_THAT(repeat->error().description(), ::testing::HasSubstr("orvale-server pending"));
    EXPECT_EQ(next.beginSubmission(other, true), std::nullopt);  // the user's retry sends it
    EXPECT_EQ(stateOf(reader).records.at("t").state, "submitted");
    // One send by the first sender and one by the retry: the count goes on across processes.
    EXPECT_EQ(stateOf(reader).records.at("t").attempts, 2);
}

TEST_F(Records, ASenderThatFindsNoOtherMarksWhatAGoneOneLeftUncertain) {
    OrvWriteOperation op;
    {
        const auto gone = open();
        op = prepare(gone, "s", deleteBody(kFile));
        gone.beginSubmission(op, false);
    }
    const auto sender = open();
    // With no other holder present, no one can still be waiting for the old send, so it is marked
    // uncertain in the file itself. This has to come before the sender's own mark could make the
    // leftover look like its own live write.
    sender.markSending();
    EXPECT_EQ(json::decode<State>(bytesOf(url())).records.at("s").state, "uncertain");
    // What it sends itself stays submitted while it lives.
    const auto mine = prepare(sender, "m", deleteBody(kFolder));
    sender.beginSubmission(mine, false);
    EXPECT_EQ(stateOf(open()).records.at("m").state, "submitted");
}

// A forbidden answer differs from other rejections, which are kept and repeated: the record is
// removed, so the same request can be tried again as a new operation.
TEST_F(Records, ForbiddenRemovesTheRecordAndFreesTheIdentity) {
    const auto journal = open();
    // Fenced first under the same id, to show that removing the record leaves its save base in
    // place. Pruning, by contrast, removes both.
    journal.fenceSaveBase("r", kFile, 5, 5, 5, std::nullopt, {}, [](const std::string&) { return 0; });
    const auto op = settle(journal, "r", deleteBody(kFile), [](const auto&) {
        return OrvWriteResult::failure(OrvWriteError::rejected("forbidden"));
    });
    const auto state = stateOf(journal);
    EXPECT_FALSE(state.records.contains("r"));
    EXPECT_TRUE(state.saveBases->contains("r"));
    EXPECT_NE(prepare(journal, "r", deleteBody(kFile)).opId, op.opId);
}

TEST_F(Records, RefusedLifeSteps) {
    const auto journal = open();
    const auto op = prepare(journal, "r", deleteBody(kFile));
    OrvWriteOperation other = op;
    // Only a trailing space differs and the op id is the same, so this shows that the whole
    // operation is compared and not just its id.
    other.message += " ";
    EXPECT_EQ(writeErrorOf([&] { journal.beginSubmission(other, false); }),
              OrvWriteError::notSent("Operation is missing from durable recovery history"));
    EXPECT_EQ(writeErrorOf([&] { journal.complete(other, ack(op)); }), OrvWriteError::notSent("Unknown write completion"));
    EXPECT_EQ(writeErrorOf([&] { journal.complete(op, OrvWriteResult::success({"other", 1})); }),
              OrvWriteError::notSent("Mismatched saved write receipt"));
    EXPECT_EQ(writeErrorOf([&] {
                  journal.complete(op, OrvWriteResult::failure(OrvWriteError::conflictedCopy(op.opId, "copy")));
              }),
              OrvWriteError::notSent("Invalid conflicted-copy id"));
    // A state this code does not know is taken to come from a newer version. Both steps refuse it
    // instead of guessing, so the record is not overwritten.
    journal.mutate([](State& s) { s.records.at("r").state = "paused"; });
    const auto newer = OrvWriteError::notSent("A newer version of Orvale saved this change. Update Orvale to finish it.");
    EXPECT_EQ(writeErrorOf([&] { journal.beginSubmission(op, false); }), newer);
    EXPECT_EQ(writeErrorOf([&] { journal.complete(op, ack(op)); }), newer);
    // Set by hand, so the receipt is missing. The conflicted copy below lacks its id in the same
    // way, and neither can be answered from the journal.
    journal.mutate([](State& s) { s.records.at("r").state = "acknowledged"; });
    EXPECT_EQ(writeErrorOf([&] { journal.beginSubmission(op, false); }), OrvWriteError::notSent("Invalid saved write receipt"));
    journal.mutate([](State& s) { s.records.at("r").state = "conflicted_copy"; });
    EXPECT_EQ(writeErrorOf([&] { journal.beginSubmission(op, false); }),
              OrvWriteError::notSent("Invalid saved conflicted-copy verdict"));
}

// dismiss takes the number of attempts the caller has seen. It succeeds only if that number still
// matches and there were at least two, or if the record is a restore that has been superseded.
TEST_F(Records, DismissalNeedsTwoSendsOrASupersededRestore) {
    const auto journal = open();
    const auto sent = [&](const std::string& id, const json::Json& body, int times) {
        const auto op = prepare(journal, id, body);
        // Recovering is true so that every pass counts as a send; otherwise the second would be
        // answered from the submitted record.
        for (int i = 0; i < times; ++i) journal.beginSubmission(op, true);
        journal.complete(op, unknown(op));
        return op;
    };
    const auto once = sent("once", deleteBody(kFile), 1);
    // The number matches, but one send is not enough. For the next record there are enough sends,
    // but 3 attempts do not match the 2 the caller saw.
    EXPECT_FALSE(journal.dismiss(once.opId, 1, clock->now()));
    const auto thrice = sent("thrice", deleteBody(kFolder), 3);
    EXPECT_FALSE(journal.dismiss(thrice.opId, 2, clock->now()));
    const auto twice = sent("twice", deleteBody(kItem), 2);
    EXPECT_TRUE(journal.dismiss(twice.opId, 2, clock->now()));
    EXPECT_EQ(stateOf(journal).records.at("twice").state, "not_applied");
    EXPECT_FALSE(stateOf(journal).records.at("twice").serverVerdict.has_value());
    EXPECT_EQ(writeErrorOf([&] { journal.dismiss("nope", 2, clock->now()); }),
              OrvWriteError::notSent("This change is not in recovery history"));

    // A Put Back deleted again: superseded, dismissable without attempts, then forgettable.
    const auto putBack = prepare(journal, "attachment-restore:x", restore(std::nullopt));
    journal.mutate([](State& s) { s.records.at("attachment-restore:x").state = "submitted"; });
    EXPECT_FALSE(journal.supersedeRestore(putBack.opId, true));
    EXPECT_TRUE(journal.supersedeRestore(putBack.opId, false));
    // Superseding does not settle the restore. It leaves it uncertain and lifts the need for two
    // sends, so dismissing it with 0 attempts works below.
    EXPECT_EQ(stateOf(journal).records.at("attachment-restore:x").state, "uncertain");
    EXPECT_FALSE(journal.supersedeRestore(twice.opId, false));  // not a restore
    EXPECT_FALSE(journal.supersedeRestore("nope", false));
    EXPECT_TRUE(journal.dismiss(putBack.opId, 0, clock->now()));
    // This record is dismissed too, but it is a deletion, and only a dismissed restore can be
    // forgotten.
    EXPECT_FALSE(journal.forgetDismissedRestore("twice"));
    EXPECT_TRUE(journal.forgetDismissedRestore("attachment-restore:x"));
    EXPECT_FALSE(stateOf(journal).records.contains("attachment-restore:x"));
}

// Evidence is gathered for a certain number of attempts. If another send happened meanwhile the
// numbers differ and the settlement is refused, because the evidence says nothing about the later
// send. Here 2 fails against the one real attempt and 1 succeeds.
TEST_F(Records, ReconcileSettlementChecksTheAttempts) {
    const auto journal = open();
    const auto op = prepare(journal, "r", deleteBody(kFile));
    journal.beginSubmission(op, false);
    journal.complete(op, unknown(op));
    EXPECT_FALSE(journal.settleNotApplied(op.opId, 2, clock->now(), 9, "evidence"));
    EXPECT_TRUE(journal.settleNotApplied(op.opId, 1, clock->now(), 9, "evidence"));
    const auto r = stateOf(journal).records.at("r");
    EXPECT_EQ(r.state, "not_applied");
    EXPECT_EQ(r.reconciliation, (OrvWriteReconciliation{OrvWriteReconciliation::referenceSeconds(clock->now()), 9, "evidence"}));
    EXPECT_FALSE(journal.forgetDismissedRestore("r"));
}

TEST_F(Records, CreatedRevisions) {
    const auto journal = open();
    const json::Json create = {{"type", "folder.create"}, {"entityId", kFolder}, {"data", {{"name", "A"}}}};
    prepare(journal, "c1", create);
    prepare(journal, "ren", renameBody(kFile, "a.txt"));
    // A rename creates nothing, so no revision is recorded for it. An unknown request id also
    // gives false, not an error.
    EXPECT_FALSE(journal.recordCreatedRevision("ren", 5, 1, 2));
    EXPECT_FALSE(journal.recordCreatedRevision("none", 5, 1, 2));
    EXPECT_TRUE(journal.recordCreatedRevision("c1", 5, 1, 2));
    prepare(journal, "c2", registration("a.txt", std::nullopt));
    EXPECT_TRUE(journal.recordCreatedRevision("c2", 5, 3, 4));
    // Two creations recorded a revision under 5, first {1, 2} and then {3, 4}, and the lookup
    // gives the later pair.
    EXPECT_EQ(journal.createdRevision(5), (OrvCreatedRevision{3, 4}));
    EXPECT_EQ(journal.createdRevision(6), std::nullopt);
}

}  // namespace
