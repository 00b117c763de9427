/*
 * Builds delta, welcome, snapshot and resume-reply input by hand, feeds it to a cursor and checks
 * both the returned outcome and the state left behind: position, rows, stale flag, buffer and
 * awaited reply. Most tests start from the same two items and two files, placed at a chosen
 * position by a snapshot. Operations at or below the position are skipped and later ones run in
 * order, while a frame that begins above the position is not applied at all. What happens next
 * depends on that state: a resume, a snapshot, a full reset or no action. While a reply is
 * awaited, frames are buffered and replayed after it.
 */
#include "Server/feed/OrvResumeCursor.h"

#include <gtest/gtest.h>

namespace {

using json::Json;
using Action = OrvResumeCursor::Action;
using Kind = OrvResumeCursor::Action::Kind;

constexpr const char* kSpace = "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";

Json op(std::int64_t syncId, Json body) { return {{"syncId", syncId}, {"op", std::move(body)}, {"serverTs", 1.7e12}}; }

// The space id must match the one the cursor was built with, because an operation whose envelope
// lacks it is refused.
Json renameOp(const std::string& file, const std::string& name) {
    return {{"type", "attachment.rename"}, {"spaceId", kSpace}, {"entityId", file}, {"fileName", name}};
}

// last is the position the frame builds on and sync the position it leads to. Both are passed
// separately from ops, so a frame can be empty or leave ids out, as in 200 to 206 with only 201,
// 204, 205 and 206.
Json delta(std::int64_t last, std::int64_t sync, Json ops) {
    return {{"type", "delta"}, {"lastSyncId", last}, {"syncId", sync}, {"ops", std::move(ops)}};
}

// Both files belong to "p" and keep their original names, so a rename that was wrongly applied
// shows up as anything other than "a.txt" or "b.txt".
OrvRowStore rows() {
    OrvRowStore store;
    store.items["p"] = OrvItem{"p", "Project", std::nullopt, "p", std::nullopt, std::nullopt, std::nullopt};
    store.items["q"] = OrvItem{"q", "Other", std::nullopt, "q", std::nullopt, std::nullopt, std::nullopt};
    store.files["a"] = OrvFile{"a", "p", std::nullopt, "a.txt", 1, "upload"};
    store.files["b"] = OrvFile{"b", "p", std::nullopt, "b.txt", 1, "upload"};
    return store;
}

// The last argument, false, says that no attachment pages are outstanding; tests that need that
// state call applySnapshot themselves with true.
OrvResumeCursor at(std::int64_t cursor) {
    OrvResumeCursor c(kSpace);
    c.applySnapshot(rows(), cursor, false);
    return c;
}

}  // namespace

TEST(ResumeCursor, DeltasAgainstCursor100) {
    {  // three new operations: all applied
        // comment.add changes no row, so applied is 2 for three operations, yet the position still
        // moves past it to 103.
        auto c = at(100);
        auto o = c.handleDelta(
            delta(100, 103, {op(101, renameOp("a", "1")), op(102, renameOp("b", "2")), op(103, {{"type", "comment.add"}})}));
        EXPECT_EQ(o.action, Action::changed());
        EXPECT_EQ(o.applied, 2);
        EXPECT_EQ(c.cursor, 103);
        EXPECT_EQ(c.rows.files.at("b").name, "2");
    }
    {  // overlapping: 99 and 100 skipped
        auto c = at(100);
        // Starting below the position is an overlap, not a gap. The decision is made per
        // operation: 99 and 100 are not above 100 and are skipped, 101 and 102 are applied.
        auto o = c.handleDelta(delta(98, 102, {op(99, renameOp("a", "x")), op(100, renameOp("a", "y")),
                                               op(101, renameOp("a", "1")), op(102, renameOp("b", "2"))}));
        EXPECT_EQ(o.skipped, 2);
        EXPECT_EQ(o.applied, 2);
        EXPECT_EQ(c.cursor, 102);
        EXPECT_EQ(c.rows.files.at("a").name, "1");
    }
    {  // already included
        auto c = at(100);
        // The frame ends exactly at the position, so it holds nothing new and the action stays
        // none even though an operation came in.
        auto o = c.handleDelta(delta(99, 100, {op(100, renameOp("a", "x"))}));
        EXPECT_EQ(o.action, Action::none());
        EXPECT_EQ(o.skipped, 1);
        EXPECT_EQ(c.rows.files.at("a").name, "a.txt");
    }
    {  // a gap asks for a resume, the cursor stays
        auto c = at(100);
        // The frame builds on 101 while the cursor stands at 100, so operation 101 was never seen.
        // Applying 102 would lose it for good. Keeping the position at 100 and the rows not stale
        // lets a resume fetch both.
        auto o = c.handleDelta(delta(101, 102, {op(102, renameOp("a", "x"))}));
        EXPECT_EQ(o.action, Action::needsResume("gap: lastSyncId 101 > cursor 100"));
        EXPECT_EQ(c.cursor, 100);
        EXPECT_FALSE(c.stale);
    }
    {  // the same gap while pages are outstanding forces a snapshot
        OrvResumeCursor c(kSpace);
        c.applySnapshot(rows(), 100, true);
        // An empty ops array is enough here, since a gap is judged from lastSyncId alone. With
        // pages outstanding the outcome is a snapshot instead of a resume, and the cursor becomes
        // stale.
        auto o = c.handleDelta(delta(101, 102, Json::array()));
        EXPECT_EQ(o.action, Action::needsSnapshot("gap while pages outstanding"));
        EXPECT_TRUE(c.stale);
    }
}

TEST(ResumeCursor, RowOperationsWhilePagesAreOutstanding) {
    OrvResumeCursor c(kSpace);
    c.applySnapshot(rows(), 100, true);
    // chat.post touches no rows, so it can pass while the rows are still incomplete, and the
    // position moves to 101.
    auto o = c.handleDelta(delta(100, 101, {op(101, {{"type", "chat.post"}})}));
    EXPECT_EQ(c.cursor, 101);
    EXPECT_EQ(o.action, Action::none());
    // Operation 102 passes as before, but the rename at 103 needs rows that are not complete yet.
    // The position therefore stops at 102, the last operation dealt with, and the file keeps its
    // name.
    o = c.handleDelta(delta(101, 103, {op(102, {{"type", "chat.post"}}), op(103, renameOp("a", "x"))}));
    EXPECT_EQ(o.action, Action::needsSnapshot("attachment.rename while pages outstanding"));
    EXPECT_EQ(o.forcing, 1);
    EXPECT_EQ(c.cursor, 102);
    EXPECT_TRUE(c.stale);
    EXPECT_EQ(c.rows.files.at("a").name, "a.txt");
}

TEST(ResumeCursor, ARefusedOperationKeepsThoseBeforeIt) {
    // Operations run in order until one fails: 201 and 204 take effect, 205 names a file that is
    // not held, and 206 is never tried, so "a" ends as "1" and not "4". The missing ids 202 and
    // 203 do not count as a gap, because only the frame's lastSyncId is compared with the
    // position.
    auto c = at(200);
    auto o = c.handleDelta(delta(200, 206, {op(201, renameOp("a", "1")), op(204, renameOp("b", "2")),
                                            op(205, renameOp("zz", "3")), op(206, renameOp("a", "4"))}));
    ASSERT_EQ(o.action.kind, Kind::needsSnapshot);
    EXPECT_EQ(o.action.reason, "attachment.rename @205: attachment the feed does not hold");
    EXPECT_EQ(o.forcing, 1);
    EXPECT_EQ(c.cursor, 204);
    EXPECT_EQ(c.rows.files.at("a").name, "1");
    EXPECT_EQ(c.rows.files.at("b").name, "2");
    EXPECT_TRUE(c.stale);
}

TEST(ResumeCursor, MalformedFramesForceASnapshot) {
    // A fraction, a string, a boolean and null: none of them can be read as a whole number.
    const Json syncIds[] = {101.5, "101", true, nullptr};
    for (const auto& syncId : syncIds) {
        auto c = at(100);
        // The frame is written out because delta() takes integers only. Each value gets its own
        // cursor, as the first failure leaves the cursor stale.
        auto o = c.handleDelta(Json{{"type", "delta"}, {"lastSyncId", 100}, {"syncId", syncId}, {"ops", Json::array()}});
        EXPECT_EQ(o.action, Action::needsSnapshot("malformed delta")) << syncId.dump();
        EXPECT_TRUE(c.stale);
    }
    auto c = at(100);
    // A floating-point 101.0 has no fraction and is read as 101, so the empty frame is valid and
    // moves the position from 100 to 101.
    auto o = c.handleDelta(Json{{"type", "delta"}, {"lastSyncId", 100}, {"syncId", 101.0}, {"ops", Json::array()}});
    EXPECT_EQ(o.action, Action::none());
    EXPECT_EQ(c.cursor, 101);
    // The frame's own fields are valid here; the operation's type is a number instead of a string,
    // and that makes the whole delta malformed.
    o = c.handleDelta(delta(101, 102, {{{"syncId", 102}, {"op", {{"type", 5}}}}}));
    EXPECT_EQ(o.action, Action::needsSnapshot("malformed delta"));
}

TEST(ResumeCursor, BufferWhileAReplyIsAwaited) {
    auto c = at(50);
    c.awaiting = OrvResumeCursor::Awaiting::full();
    // Fills the buffer exactly to its capacity; while a reply is awaited these frames are held
    // back and not applied.
    for (std::size_t i = 0; i < OrvResumeCursor::bufferCapacity; ++i)
        EXPECT_TRUE(c.acceptOpFrame(delta(50, 51, Json::array())).buffered);
    // One frame over capacity. Dropping just this one would leave a hole in the replay, so the
    // whole buffer is emptied and the cursor goes stale, after which further frames are not kept
    // either.
    auto o = c.acceptOpFrame(delta(50, 51, Json::array()));
    EXPECT_FALSE(o.buffered);
    EXPECT_EQ(o.note, "buffer overflow while awaiting the hello reply");
    EXPECT_TRUE(c.buffer.empty());
    EXPECT_TRUE(c.stale);
    EXPECT_FALSE(c.acceptOpFrame(delta(50, 51, Json::array())).buffered);  // dropped while stale
}

TEST(ResumeCursor, SnapshotReplaysTheBufferUntilAGap) {
    OrvResumeCursor c(kSpace);
    c.awaiting = OrvResumeCursor::Awaiting::full();
    c.acceptOpFrame(delta(12, 13, {op(13, renameOp("a", "x"))}));
    c.acceptOpFrame(delta(13, 14, {op(14, renameOp("a", "y"))}));
    // The snapshot puts the position at 10, and the first buffered frame builds on 12, so 11 and
    // 12 are missing. Replay stops there: received is 1, the second frame's operation is not
    // counted, and the buffer is emptied all the same.
    auto o = c.applySnapshot(rows(), 10, false);
    EXPECT_TRUE(o.answeredHello);
    EXPECT_EQ(o.sentCursor, 0);
    EXPECT_EQ(o.action, Action::needsResume("gap: lastSyncId 12 > cursor 10"));
    EXPECT_EQ(o.received, 1);
    EXPECT_TRUE(c.buffer.empty());
    EXPECT_EQ(c.rows.files.at("a").name, "a.txt");
}

TEST(ResumeCursor, WelcomeBelowTheCursor) {
    {
        auto c = at(80);
        // A server position of 50 below the held 80 means the two no longer share a history. With
        // no reply pending the reset happens at once and the position is discarded.
        auto o = c.handleWelcome(50);
        EXPECT_EQ(o.action, Action::reset("welcome.currentSyncId 50 < cursor 80"));
        EXPECT_EQ(c.cursor, std::nullopt);
        EXPECT_TRUE(c.stale);
    }
    {
        auto c = at(80);
        // With a resume in flight the same welcome only leaves a note and sets resetOnReply. The
        // reset waits until the reply has come in.
        c.awaiting = OrvResumeCursor::Awaiting::resume(80);
        auto o = c.handleWelcome(50);
        EXPECT_EQ(o.action, Action::none());
        EXPECT_EQ(o.note, "welcome.currentSyncId 50 < cursor 80; resume reply will be discarded");
        // This reply is well formed and matches the awaited position 80, so the flag set by the
        // welcome is the only ground for the reset. The flag is cleared once used.
        Json reply = delta(80, 85, Json::array());
        reply["resumeOutcome"] = "delta_resumed";
        o = c.handleResumeReply(reply);
        EXPECT_EQ(o.action, Action::reset("welcome clock fell below the cursor before this reply"));
        EXPECT_FALSE(c.resetOnReply);
    }
    {
        auto c = at(80);
        // An equal position is not below the cursor, so nothing happens.
        EXPECT_EQ(c.handleWelcome(80).action, Action::none());
        EXPECT_EQ(c.cursor, 80);
    }
}

TEST(ResumeCursor, ResumeReplies) {
    auto reply = [](std::int64_t last, std::int64_t sync, Json ops = Json::array()) {
        Json frame = delta(last, sync, std::move(ops));
        frame["resumeOutcome"] = "delta_resumed";
        return frame;
    };
    {  // stray, then the awaited one finds a snapshot owed
        auto c = at(80);
        c.awaiting = OrvResumeCursor::Awaiting::resume(80);
        // The reply builds on 70 but the request was sent at 80. It forces a snapshot, yet the
        // wait is kept so that the real reply can still be recognised.
        auto o = c.handleResumeReply(reply(70, 75));
        EXPECT_EQ(o.action, Action::needsSnapshot("resume reply this socket did not ask for"));
        EXPECT_EQ(o.note, "stray resume reply (lastSyncId 70, awaiting resume(80))");
        EXPECT_EQ(c.awaiting, OrvResumeCursor::Awaiting::resume(80));
        // The right reply does answer the hello, but it cannot cancel the snapshot that the stray
        // one made necessary.
        o = c.handleResumeReply(reply(80, 81));
        EXPECT_TRUE(o.answeredHello);
        EXPECT_EQ(o.action, Action::needsSnapshot("snapshot still owed"));
    }
    {  // applied, then the buffered frame
        auto c = at(80);
        c.awaiting = OrvResumeCursor::Awaiting::resume(80);
        // This frame builds on 82 and would be a gap at 80. Held until the reply has moved the
        // position from 80 to 82, it then fits exactly and takes it to 83. The applied count of 2
        // covers one rename from the reply and one from the buffer.
        c.acceptOpFrame(delta(82, 83, {op(83, renameOp("b", "B"))}));
        auto o = c.handleResumeReply(reply(80, 82, {op(81, renameOp("a", "A"))}));
        EXPECT_EQ(o.action, Action::changed());
        EXPECT_EQ(o.applied, 2);
        EXPECT_EQ(c.cursor, 83);
    }
    {  // reply below its own lastSyncId
        auto c = at(80);
        c.awaiting = OrvResumeCursor::Awaiting::resume(80);
        // The reply ends at 79, below the 80 it was asked to continue from, so the position is
        // given up altogether instead of being moved back.
        auto o = c.handleResumeReply(reply(80, 79));
        EXPECT_EQ(o.action, Action::reset("resume reply syncId 79 < cursor sent 80"));
        EXPECT_EQ(c.cursor, std::nullopt);
    }
    {  // not "delta_resumed"
        auto c = at(80);
        c.awaiting = OrvResumeCursor::Awaiting::resume(80);
        Json frame = reply(80, 81);
        // Another outcome makes the reply unusable as a delta, but it still counts as the answer
        // and ends the wait.
        frame["resumeOutcome"] = "fallback_full";
        auto o = c.handleResumeReply(frame);
        EXPECT_EQ(o.action, Action::needsSnapshot("malformed resume reply"));
        EXPECT_TRUE(o.answeredHello);
        EXPECT_EQ(c.awaiting, std::nullopt);
    }
}

TEST(ResumeCursor, PagesReplaceOneProject) {
    auto c = at(5);
    // A file in the other project, to show that merging pages for "p" leaves "q" alone.
    c.rows.files["c"] = OrvFile{"c", "q", std::nullopt, "c.txt", 1, "upload"};
    // The pages are the full list for "p": "a" is not among them and disappears, while "n" is
    // added.
    c.mergeAttachmentPages("p", {OrvFile{"n", "p", std::nullopt, "new.txt", 2, "upload"}}, {});
    EXPECT_FALSE(c.rows.files.contains("a"));
    EXPECT_TRUE(c.rows.files.contains("n"));
    EXPECT_TRUE(c.rows.files.contains("c"));
}

TEST(ResumeCursor, OutcomeNoteText) {
    OrvResumeCursor::Outcome o;
    EXPECT_EQ(o.noteText(), std::nullopt);
    o.note = "n";
    EXPECT_EQ(o.noteText(), "n");
    // With both present, the action's reason comes first and the note follows after a semicolon.
    o.action = Action::needsResume("r");
    EXPECT_EQ(o.noteText(), "r; n");
}
