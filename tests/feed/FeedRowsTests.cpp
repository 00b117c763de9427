#include "Server/feed/OrvTeammateFile.h"
#include "tests/feed/FeedHarness.h"

#include "platform/Log.h"

using namespace feedtest;
using json::Json;

namespace {

Json renameOp(std::int64_t syncId, const std::string& fileId, const std::string& name) {
    return {{"syncId", syncId},
            {"op", {{"type", "attachment.rename"}, {"spaceId", kSpace}, {"entityId", fileId}, {"fileName", name}}}};
}

Json delta(std::int64_t last, std::int64_t sync, Json ops) {
    return {{"type", "delta"}, {"lastSyncId", last}, {"syncId", sync}, {"ops", std::move(ops)}};
}

class FeedRows : public FeedHarness {
protected:
    void SetUp() override {
        makeFeed();
        feed->setOnChange([this] { ++changes; });
        startFeed();
        socket()->open();
    }
    int changes = 0;
};

}  // namespace

TEST_F(FeedRows, ASnapshotWithoutABucketIsRefusedAndAskedAgain) {
    deliver(snapshot(10, {{"attachments", {file("a", "p")}}, {"episodes", {project("p")}}}));
    ASSERT_EQ(feed->rows(false).files.size(), 1u);
    feed->requestSnapshot();
    settle();
    platform::LogCapture log;
    Json broken = snapshot(11);
    broken["state"].erase("docFolders");
    deliver(broken);
    EXPECT_TRUE(log.contains("snapshot has an invalid or missing docFolders bucket; previous tree retained"));
    EXPECT_EQ(feed->rows(false).files.size(), 1u);
    EXPECT_EQ(feed->rows(false).syncId, 10);
    const auto hellos = sentOfType("hello").size();
    advance(4.9);
    EXPECT_EQ(sentOfType("hello").size(), hellos);
    advance(0.1);
    EXPECT_EQ(sentOfType("hello").size(), hellos + 1);

    deliver(snapshot(12, {{"episodes", {{{"title", "no id"}}}}}));
    EXPECT_TRUE(log.contains("snapshot: 1 invalid rows; previous tree retained"));
    EXPECT_EQ(feed->rows(false).syncId, 10);
}

TEST_F(FeedRows, TruncatedSnapshotsAreCompletedPageByPage) {
    deliver(snapshot(20, {{"episodes", {project("p1"), project("p2"), project("p3")}}},
                     {{"meta", {{"attachmentsTruncated", false}, {"foldersTruncated", true}}}}));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(feed->rows(false).complete);
    EXPECT_EQ(sentOfType("attachments.request").size(), 1u);
    advance(0.04);
    EXPECT_EQ(sentOfType("attachments.request").size(), 2u);
    advance(0.04);
    const auto requests = sentOfType("attachments.request");
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::string> asked;
    for (const auto& r : requests) asked.insert(r["itemId"].get<std::string>());
    EXPECT_EQ(asked, (std::set<std::string>{"p1", "p2", "p3"}));

    platform::LogCapture log;
    Json full = Json::array();
    for (int i = 0; i < 5000; ++i) full.push_back(file("f" + std::to_string(i), "p2"));
    deliver({{"type", "attachments.page"}, {"itemId", "p2"}, {"attachments", full}, {"folders", Json::array()}});
    EXPECT_TRUE(log.contains("attachment page reached the server row limit; previous tree retained"));
    deliver({{"type", "attachments.page"}, {"itemId", "p3"}, {"attachments", {file("c", "p3")}}, {"folders", Json::array()}});
    deliver({{"type", "attachments.page"}, {"itemId", "p1"}, {"attachments", {file("a", "p1")}}, {"folders", Json::array()}});
    full.erase(full.begin());
    deliver({{"type", "attachments.page"}, {"itemId", "p2"}, {"attachments", full}, {"folders", Json::array()}});
    auto rows = feed->rows(false);
    EXPECT_TRUE(rows.complete);
    EXPECT_EQ(rows.files.size(), 5001u);
    EXPECT_EQ(changes, 2);
}

TEST_F(FeedRows, MissingPagesTakeTheSocketDown) {
    deliver(snapshot(20, {{"episodes", {project("p1")}}}, {{"meta", {{"attachmentsTruncated", true}}}}));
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
    deliver(delta(200, 206, {renameOp(201, "a", "1"), renameOp(204, "b", "2"), renameOp(205, "zz", "3"), renameOp(206, "a", "4")}));
    auto cursor = feed->cursorForTesting();
    EXPECT_EQ(cursor.cursor, 204);
    EXPECT_EQ(cursor.rows.files.at("a").name, "1");
    EXPECT_EQ(cursor.rows.files.at("b").name, "2");
    const auto hellos = sentOfType("hello").size();
    advance(1.5);
    ASSERT_EQ(sentOfType("hello").size(), hellos + 1);
    EXPECT_EQ(lastHello()["lastSyncId"], 0);
    EXPECT_NE(resumeLog().find("forced-snapshot"), std::string::npos);
}

TEST_F(FeedRows, FramesBufferedWhileAHelloIsAnswered) {
    deliver(snapshot(100, {{"episodes", {project("p")}}, {"attachments", {file("a", "p")}}}));
    feed->requestSnapshot();
    settle();
    deliver(delta(100, 101, {renameOp(101, "a", "during")}));
    deliver(snapshot(100, {{"episodes", {project("p")}}, {"attachments", {file("a", "p")}}}));
    EXPECT_EQ(feed->cursorForTesting().rows.files.at("a").name, "during");
    EXPECT_EQ(feed->rows(false).syncId, 101);

    // A stray resume reply marks the rows stale.
    deliver({{"type", "delta"}, {"resumeOutcome", "delta_resumed"}, {"lastSyncId", 70}, {"syncId", 72}, {"ops", Json::array()}});
    EXPECT_TRUE(feed->cursorForTesting().stale);
}

TEST_F(FeedRows, TeammatesUploadsAreAnnouncedWithTheirProject) {
    std::vector<OrvTeammateFile> announced;
    auto token = notifications.addObserver(OrvSyncFeed::teammateFilesAdded, std::nullopt,
                                           [&](const platform::Notification& n) {
                                               announced = std::any_cast<std::vector<OrvTeammateFile>>(n.payload);
                                           });
    deliver(snapshot(10, {{"episodes", {project("p")}}}));
    Json op = {{"type", "attachment.register"}, {"spaceId", kSpace}, {"entityId", "N1"}, {"actorId", kOtherUser},
               {"data", {{"itemId", "p"}, {"fileName", "mix.wav"}, {"fileSize", 3}}}};
    Json own = op;
    own["actorId"] = kUser;
    own["entityId"] = "N2";
    deliver(delta(10, 12, {{{"syncId", 11}, {"op", op}, {"serverTs", "2024-01-01T00:00:00Z"}},
                           {{"syncId", 12}, {"op", own}, {"serverTs", "2024-01-01T00:00:00Z"}}}));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].attachmentId, "n1");
    EXPECT_EQ(announced[0].projectId, "p");
    EXPECT_EQ(feed->rows(false).files.size(), 2u);
}
