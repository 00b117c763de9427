/*
 * Checks how a feed builds its rows and keeps them current: whole snapshots, pages that fill in a
 * truncated snapshot, paged REST reads for a project with too many rows for one page, and deltas
 * that move the cursor on. Tests deliver frames through the fake socket, move the clock with
 * advance, and then look at the rows, the change count and the messages sent. When the feed cannot
 * follow what it receives, it keeps the rows it has and asks again with a hello, whose lastSyncId
 * is 0 when it needs a full snapshot.
 */
#include "Server/feed/OrvTeammateFile.h"
#include "tests/feed/FeedHarness.h"

#include "platform/Log.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <cstdio>
#include <latch>

using namespace feedtest;
using json::Json;

namespace {

// One operation as it appears inside a delta, with a sync id of its own. A delta can hold several,
// and their ids need not be consecutive.
Json renameOp(std::int64_t syncId, const std::string& fileId, const std::string& name) {
    return {{"syncId", syncId},
            {"op", {{"type", "attachment.rename"}, {"spaceId", kSpace}, {"entityId", fileId}, {"fileName", name}}}};
}

// "last" is the position the delta continues from and "sync" the position it leads to. A feed at
// 100 can take delta(100, 101), but not delta(104, 105).
Json delta(std::int64_t last, std::int64_t sync, Json ops) {
    return {{"type", "delta"}, {"lastSyncId", last}, {"syncId", sync}, {"ops", std::move(ops)}};
}

class FeedRows : public FeedHarness {
protected:
    void SetUp() override {
        // The feed is made and started in separate steps so that the change callback is in place
        // before anything arrives. No snapshot is delivered here; each test sends its own first
        // one.
        makeFeed();
        feed->setOnChange([this] { ++changes; });
        startFeed();
        socket()->open();
    }
    // Counts change notices, not changed rows: several deltas can share one notice.
    int changes = 0;
};

}  // namespace

TEST_F(FeedRows, ASnapshotWithoutABucketIsRefusedAndAskedAgain) {
    deliver(snapshot(10, {{"attachments", {file("a", "p")}}, {"episodes", {project("p")}}}));
    ASSERT_EQ(feed->rows(false).files.size(), 1u);
    // Settling lets the request go out first, so the broken snapshot arrives as the answer to it.
    feed->requestSnapshot();
    settle();
    platform::LogCapture log;
    Json broken = snapshot(11);
    // The bucket is removed altogether, which is not the same as an empty one: an absent bucket
    // must not be read as "no folders".
    broken["state"].erase("docFolders");
    deliver(broken);
    EXPECT_TRUE(log.contains("snapshot has an invalid or missing docFolders bucket; previous tree retained"));
    EXPECT_EQ(feed->rows(false).files.size(), 1u);
    EXPECT_EQ(feed->rows(false).syncId, 10);
    // The new request waits five seconds: nothing has been sent at 4.9, and exactly one hello at
    // 5.0.
    const auto hellos = sentOfType("hello").size();
    advance(4.9);
    EXPECT_EQ(sentOfType("hello").size(), hellos);
    advance(0.1);
    EXPECT_EQ(sentOfType("hello").size(), hellos + 1);

    // A single row without an id is enough to refuse the whole snapshot, so the position stays at
    // 10 and does not move to 12.
    deliver(snapshot(12, {{"episodes", {{{"title", "no id"}}}}}));
    EXPECT_TRUE(log.contains("snapshot: 1 invalid rows; previous tree retained"));
    EXPECT_EQ(feed->rows(false).syncId, 10);
}

TEST_F(FeedRows, TruncatedSnapshotsAreCompletedPageByPage) {
    // One truncated table is enough to make the rows incomplete; here the attachments are marked
    // whole and only the folders are cut. The rows are announced all the same, as incomplete.
    deliver(snapshot(20, {{"episodes", {project("p1"), project("p2"), project("p3")}}},
                     {{"meta", {{"attachmentsTruncated", false}, {"foldersTruncated", true}}}}));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(feed->rows(false).complete);
    // Page requests are spaced 0.04 seconds apart, one project each, so that three projects do not
    // all ask at once.
    EXPECT_EQ(sentOfType("attachments.request").size(), 1u);
    advance(0.04);
    EXPECT_EQ(sentOfType("attachments.request").size(), 2u);
    advance(0.04);
    const auto requests = sentOfType("attachments.request");
    ASSERT_EQ(requests.size(), 3u);
    // Compared as a set, since the order in which projects are asked for is not part of the rule.
    std::set<std::string> asked;
    for (const auto& r : requests) asked.insert(r["itemId"].get<std::string>());
    EXPECT_EQ(asked, (std::set<std::string>{"p1", "p2", "p3"}));

    platform::LogCapture log;
    // Exactly 5000 rows is the limit, where a full page cannot be told from one that was cut. p2
    // therefore stays pending although its page has arrived.
    Json full = Json::array();
    for (int i = 0; i < 5000; ++i) full.push_back(file("f" + std::to_string(i), "p2"));
    deliver({{"type", "attachments.page"}, {"itemId", "p2"}, {"attachments", full}, {"folders", Json::array()}});
    EXPECT_TRUE(log.contains("attachment page reached the server row limit; reading the project's rows page by page"));
    deliver({{"type", "attachments.page"}, {"itemId", "p3"}, {"attachments", {file("c", "p3")}}, {"folders", Json::array()}});
    deliver({{"type", "attachments.page"}, {"itemId", "p1"}, {"attachments", {file("a", "p1")}}, {"folders", Json::array()}});
    // One row fewer is below the limit, so this page is accepted and completes p2. The total is
    // 4999 + 1 + 1 = 5001, and the second change notice comes only with completion, not with each
    // page.
    full.erase(full.begin());
    deliver({{"type", "attachments.page"}, {"itemId", "p2"}, {"attachments", full}, {"folders", Json::array()}});
    auto rows = feed->rows(false);
    EXPECT_TRUE(rows.complete);
    EXPECT_EQ(rows.files.size(), 5001u);
    EXPECT_EQ(changes, 2);
}

// The REST tables of one project as the service answers them: rows in id order, "limit" at a
// time after the "id=gt." one, in the feed's row shape (the select renames the columns).
struct RestTables {
    // Rows must be added in id order: answer() filters and cuts them but does not sort, which lets
    // a test put them out of order on purpose.
    std::vector<Json> files, folders;
    // Runs before each answer is built, on the thread that asks, so a test can block a read here.
    std::function<void()> beforeAnswer;

    std::string answer(const std::string& table, const FakeFeedAuth::Query& query) {
        if (beforeAnswer) beforeAnswer();
        std::string after;
        std::size_t limit = 1000;
        for (const auto& [name, value] : query) {
            // Skips the three characters of "gt." to leave the bare id. A first page has no such
            // entry, and the empty string then sorts before all ids.
            if (name == "id") after = value.substr(3);
            if (name == "limit") limit = std::stoul(value);
        }
        Json page = Json::array();
        // Ids are compared as text. That agrees with their numbers only because numberedId pads
        // them with zeros.
        for (const auto& row : table == "task_attachments" ? files : folders)
            if (row["id"].get<std::string>() > after && page.size() < limit) page.push_back(row);
        return page.dump();
    }
};

// With an eight-character prefix the result has the 36 characters of a UUID, which fit in the
// buffer with the terminator. The twelve padded digits make text order the same as number order.
std::string numberedId(const char* prefix, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", prefix, n);
    return text;
}

constexpr const char* kBigProject = "0e000000-0000-4000-8000-000000000001";

class FeedRowsOverTheLimit : public FeedRows {
protected:
    // A truncated snapshot of one project, whose page comes back at the row limit.
    void pageAtTheLimit() {
        deliver(snapshot(30, {{"episodes", {project(kBigProject)}}}, {{"meta", {{"attachmentsTruncated", true}}}}));
        Json full = Json::array();
        // These ids start differently from the ones the REST tables use, so rows wrongly kept from
        // this page would show up in the final count.
        for (int i = 0; i < 5000; ++i) full.push_back(file(numberedId("0f000000", i), kBigProject));
        deliver({{"type", "attachments.page"}, {"itemId", kBigProject}, {"attachments", full}, {"folders", Json::array()}});
    }
    // The rows read page by page are merged on the feed's queue, which may be running the merge
    // when the rows first read complete: a last settle lets it finish, change notice included.
    bool completed() {
        const bool complete = testsupport::eventually([&] {
            settle();
            return feed->rows(false).complete;
        });
        settle();
        return complete;
    }
    RestTables tables;
};

TEST_F(FeedRowsOverTheLimit, AProjectAtTheRowLimitIsCompletedThroughPagedRestReads) {
    for (int i = 0; i < 2500; ++i) tables.files.push_back(file(numberedId("0a000000", i), kBigProject));
    // The fake does not filter on deletion and still sends this row, so it is the feed that has to
    // leave it out: 2500 - 1 = 2499 files.
    tables.files[7]["deletedAt"] = "2024-01-01T00:00:00Z";  // left out, as in a page
    tables.folders.push_back({{"id", numberedId("0c000000", 1)}, {"itemId", kBigProject}, {"name", "Stems"},
                              {"parentFolderId", nullptr}});
    auth->answerRest([&](const std::string& table, const FakeFeedAuth::Query& query) { return tables.answer(table, query); });
    pageAtTheLimit();
    ASSERT_TRUE(completed());
    auto rows = feed->rows(false);
    EXPECT_EQ(rows.files.size(), 2499u);
    EXPECT_EQ(rows.folders.size(), 1u);
    // One notice for the truncated snapshot and one for completion; the separate REST pages are
    // not announced.
    EXPECT_EQ(changes, 2);

    // Three pages of files (1,000, 1,000, 500) and one of folders, each after the last id seen.
    const auto reads = auth->restRequested();
    ASSERT_EQ(reads.size(), 4u);
    // The first read has no "id" entry. In later reads it stands at index 4, after the select and
    // the three filters, which is where the checks below look for it. The third page holds 500
    // rows, fewer than the limit, so no fourth read of files follows.
    const FakeFeedAuth::Query first = reads[0].second;
    EXPECT_EQ(reads[0].first, "task_attachments");
    EXPECT_EQ(first[0].first, "select");
    EXPECT_NE(first[0].second.find("fileName:file_name"), std::string::npos);
    EXPECT_EQ(std::vector(first.begin() + 1, first.end()),
              (FakeFeedAuth::Query{{"space_id", "eq." + std::string(kSpace)}, {"item_id", "eq." + std::string(kBigProject)},
                                   {"deleted_at", "is.null"}, {"order", "id.asc"}, {"limit", "1000"}}));
    EXPECT_EQ(reads[1].second[4], (std::pair<std::string, std::string>{"id", "gt." + numberedId("0a000000", 999)}));
    EXPECT_EQ(reads[2].second[4], (std::pair<std::string, std::string>{"id", "gt." + numberedId("0a000000", 1999)}));
    EXPECT_EQ(reads[3].first, "attachment_folders");
    // Read as the feed's account, with its token pinned.
    EXPECT_EQ(auth->pinnedTokens.back(), "token-1");
}

TEST_F(FeedRowsOverTheLimit, RestRowsThatFailTheRowChecksLeaveTheProjectIncomplete) {
    struct Case {
        const char* name;
        std::function<void(RestTables&)> spoil;
    };
    // Each case spoils one thing in an otherwise good table of ten rows, and one bad row must be
    // enough to reject the read. The last case leaves the tables alone, because its answer is
    // replaced as a whole further down.
    const std::vector<Case> cases = {
        {"a row that does not decode", [](RestTables& t) { t.files[3].erase("fileName"); }},
        {"a row of another project", [](RestTables& t) { t.files[3]["itemId"] = "0e000000-0000-4000-8000-000000000002"; }},
        {"rows out of order", [](RestTables& t) { std::swap(t.files[1], t.files[2]); }},
        {"not JSON", [](RestTables&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from empty tables, so that the damage done by the previous case is not carried
        // over.
        tables = {};
        for (int i = 0; i < 10; ++i) tables.files.push_back(file(numberedId("0a000000", i), kBigProject));
        c.spoil(tables);
        const bool notJson = std::string(c.name) == "not JSON";
        auth->answerRest([&, notJson](const std::string& table, const FakeFeedAuth::Query& query) -> std::string {
            return notJson ? "<html>busy</html>" : tables.answer(table, query);
        });
        // A new capture for each case, made before the read starts, so a message from an earlier
        // case cannot satisfy the wait.
        platform::LogCapture log;
        pageAtTheLimit();
        // Waits for the log line because "incomplete" is already true before the read has ended,
        // and checking it alone would prove nothing.
        ASSERT_TRUE(testsupport::eventually([&] {
            settle();
            return log.contains("could not be read page by page");
        }));
        EXPECT_FALSE(feed->rows(false).complete);
    }
    // The project stays pending: the page watchdog reconnects, and asks for a whole snapshot.
    advance(60);
    EXPECT_EQ(socket()->closedWith(), 1001);
}

TEST_F(FeedRowsOverTheLimit, ThePageWatchdogWaitsForARestReadStillRunning) {
    for (int i = 0; i < 10; ++i) tables.files.push_back(file(numberedId("0a000000", i), kBigProject));
    // Holds the first REST answer back until the test releases it. Once counted down the latch
    // stays open, so the reads after that pass straight through.
    std::latch answer(1);
    std::atomic<bool> asked = false;
    tables.beforeAnswer = [&] {
        asked = true;
        answer.wait();
    };
    auth->answerRest([&](const std::string& table, const FakeFeedAuth::Query& query) { return tables.answer(table, query); });
    pageAtTheLimit();
    // The read has to be under way before the clock moves; otherwise the test would not show that
    // a running read holds the watchdog off.
    ASSERT_TRUE(testsupport::eventually([&] { return asked.load(); }));
    // Twice the 60 seconds after which missing pages close the socket in the next test, and here
    // it must remain open.
    advance(60);
    advance(60);
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
    answer.count_down();
    ASSERT_TRUE(completed());
    EXPECT_EQ(feed->rows(false).files.size(), 10u);
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
}

TEST_F(FeedRows, MissingPagesTakeTheSocketDown) {
    deliver(snapshot(20, {{"episodes", {project("p1")}}}, {{"meta", {{"attachmentsTruncated", true}}}}));
    // No page is ever delivered. The socket is still open at 59.9 seconds and is closed with 1001
    // at 60.
    advance(59.9);
    EXPECT_EQ(socket()->closedWith(), std::nullopt);
    advance(0.1);
    EXPECT_EQ(socket()->closedWith(), 1001);
    advance(1);
    EXPECT_EQ(lastHello()["lastSyncId"], 0);  // pages were outstanding: a full snapshot again
}

TEST_F(FeedRows, DeltasFollowTheCursorAndAnnounceOnce) {
    deliver(snapshot(100, {{"episodes", {project("p")}}, {"attachments", {file("a", "p"), file("b", "p")}}}));
    const int before = changes;
    // Both renames fall inside the 0.25 second window, so they are announced by a single notice,
    // although the cursor has already moved to 102.
    deliver(delta(100, 101, {renameOp(101, "a", "A")}));
    deliver(delta(101, 102, {renameOp(102, "b", "B")}));
    EXPECT_EQ(changes, before);
    advance(0.25);
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(feed->rows(false).syncId, 102);

    // A gap asks for a resume at once.
    deliver(delta(104, 105, {renameOp(105, "a", "x")}));
    EXPECT_EQ(lastHello()["lastSyncId"], 102);
    EXPECT_NE(resumeLog().find("\tgap\t102\t105\t-\t1\t0\t0\t"), std::string::npos);

    // The resume reply is applied and announced at once.
    deliver({{"type", "delta"}, {"resumeOutcome", "delta_resumed"}, {"lastSyncId", 102}, {"syncId", 103},
             {"ops", {renameOp(103, "a", "resumed")}}});
    EXPECT_EQ(feed->cursorForTesting().rows.files.at("a").name, "resumed");
}

TEST_F(FeedRows, AnOperationTheRowsCannotFollowAsksForASnapshot) {
    deliver(snapshot(200, {{"episodes", {project("p")}}, {"attachments", {file("a", "p"), file("b", "p")}}}));
    // Operations are applied in order until one names a file the rows do not have, here "zz" at
    // 205. The cursor stops at 204, and the later rename at 206 is not applied either, so "a"
    // keeps the name "1".
    deliver(delta(200, 206, {renameOp(201, "a", "1"), renameOp(204, "b", "2"), renameOp(205, "zz", "3"), renameOp(206, "a", "4")}));
    auto cursor = feed->cursorForTesting();
    EXPECT_EQ(cursor.cursor, 204);
    EXPECT_EQ(cursor.rows.files.at("a").name, "1");
    EXPECT_EQ(cursor.rows.files.at("b").name, "2");
    const auto hellos = sentOfType("hello").size();
    // The hello asks from 0 and not from 204, since resuming there would bring back the same
    // operation that could not be followed.
    advance(1.5);
    ASSERT_EQ(sentOfType("hello").size(), hellos + 1);
    EXPECT_EQ(lastHello()["lastSyncId"], 0);
    EXPECT_NE(resumeLog().find("forced-snapshot"), std::string::npos);
}

TEST_F(FeedRows, FramesBufferedWhileAHelloIsAnswered) {
    deliver(snapshot(100, {{"episodes", {project("p")}}, {"attachments", {file("a", "p")}}}));
    // From here a hello is waiting for its answer, which is the state the next two frames depend
    // on.
    feed->requestSnapshot();
    settle();
    // Arrives ahead of the snapshot that answers the hello. It has to be kept and applied on top:
    // the snapshot puts the rows back at 100 and the delta takes them to 101. Dropping it would
    // lose the rename.
    deliver(delta(100, 101, {renameOp(101, "a", "during")}));
    deliver(snapshot(100, {{"episodes", {project("p")}}, {"attachments", {file("a", "p")}}}));
    EXPECT_EQ(feed->cursorForTesting().rows.files.at("a").name, "during");
    EXPECT_EQ(feed->rows(false).syncId, 101);

    // A stray resume reply marks the rows stale.
    deliver({{"type", "delta"}, {"resumeOutcome", "delta_resumed"}, {"lastSyncId", 70}, {"syncId", 72}, {"ops", Json::array()}});
    EXPECT_TRUE(feed->cursorForTesting().stale);
}

TEST_F(FeedRows, TeammatesUploadsAreAnnouncedWithTheirProject) {
    // Each notification replaces the list, so it holds the files of the latest notification only.
    std::vector<OrvTeammateFile> announced;
    auto token = notifications.addObserver(OrvSyncFeed::teammateFilesAdded, std::nullopt,
                                           [&](const platform::Notification& n) {
                                               announced = std::any_cast<std::vector<OrvTeammateFile>>(n.payload);
                                           });
    deliver(snapshot(10, {{"episodes", {project("p")}}}));
    Json op = {{"type", "attachment.register"}, {"spaceId", kSpace}, {"entityId", "N1"}, {"actorId", kOtherUser},
               {"data", {{"itemId", "p"}, {"fileName", "mix.wav"}, {"fileSize", 3}}}};
    // The same upload made by the feed's own user. It must enter the rows like the other one but
    // not be announced as a teammate's.
    Json own = op;
    own["actorId"] = kUser;
    own["entityId"] = "N2";
    deliver(delta(10, 12, {{{"syncId", 11}, {"op", op}, {"serverTs", "2024-01-01T00:00:00Z"}},
                           {{"syncId", 12}, {"op", own}, {"serverTs", "2024-01-01T00:00:00Z"}}}));
    ASSERT_EQ(announced.size(), 1u);
    // The operation named the file "N1"; the feed announces the id in lower case.
    EXPECT_EQ(announced[0].attachmentId, "n1");
    EXPECT_EQ(announced[0].projectId, "p");
    EXPECT_EQ(feed->rows(false).files.size(), 2u);
}
