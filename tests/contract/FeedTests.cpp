/*
 * Checks the feed contract from two sides: the defaults that the interface gives an adopter
 * overriding just the required calls, and the scripted fake used in place of a feed. The fake is
 * loaded through its setters first and then asked through the feed's own calls, so a case can
 * check both the answer and the recorded requests. Failures travel as OrvFeedError exceptions,
 * whether they were scripted or come from asking for something that was not set. The last case
 * drives the thumbnail route through a small local class with a fixed answer.
 */
#include "Server/contract/OrvFeed.h"
#include "tests/support/FakeOrvFeed.h"
#include "Server/feed/OrvFeedWriting.h"

#include <gtest/gtest.h>

namespace {

// A feed that supplies only what it must, so the interface's defaults apply.
class MinimalFeed : public OrvFeed {
public:
    std::string spaceId() const override { return "s"; }
    bool pushesChanges() const override { return false; }
    bool isSignedOut() const override { return false; }
    std::function<void()> onChange() const override { return callback; }
    void setOnChange(std::function<void()> c) override { callback = std::move(c); }
    void start() override {}
    void stop() override {}
    OrvSpaceRows rows(bool) override { return {}; }
    // Counted because the default requestResume is expected to end up here.
    void requestSnapshot() override { ++snapshots; }
    OrvSignedURL downloadURL(const std::string& fileId) override {
        return {"https://storage/" + fileId, 100.0, std::nullopt};
    }
    std::optional<OrvVersionMedia> versionMedia(const std::string&) override { return std::nullopt; }
    std::optional<std::int64_t> probeSize(const std::string&) override { return std::nullopt; }
    std::string fetch(const std::string&, const std::optional<DomainService::ByteRange>&) override { return {}; }

    std::function<void()> callback;
    int snapshots = 0;
};

}  // namespace

TEST(Feed, DefaultsFallBackToTheAdoptersOwnCalls) {
    MinimalFeed feed;
    // The call goes through the base type because the one-argument downloadURL above hides the
    // base's two-argument overload in MinimalFeed.
    OrvFeed& asFeed = feed;
    asFeed.requestResume();
    EXPECT_EQ(feed.snapshots, 1);
    EXPECT_EQ(asFeed.downloadURL("f", std::string("v9")), asFeed.downloadURL("f"));
}

TEST(FakeFeed, ScriptedRowsInOrderThenTheLastStays) {
    FakeOrvFeed feed("space-1");
    // With no rows set the fake throws instead of returning an empty space, and this call is still
    // recorded.
    EXPECT_THROW(feed.rows(false), OrvFeedError);
    OrvSpaceRows first{.items = {OrvItem{.id = "p", .title = "P", .rootProjectId = "p"}},
                       .versions = {OrvVersion{.id = "v", .projectId = "p", .name = "V"}},
                       .complete = true};
    feed.setRows(first);
    feed.queueRows(OrvFeedError::rateLimited("slow down"));
    // Passing false leaves the versions out: the scripted rows hold version v, yet the answer has
    // none.
    EXPECT_TRUE(feed.rows(false).versions.empty());
    try {
        feed.rows(true);
        FAIL() << "scripted failure not thrown";
    } catch (const OrvFeedError& e) {
        EXPECT_EQ(e.description(), "rate limited: slow down");
    }
    // The queued error was the last script entry, so it is not used up and a further call throws
    // it again.
    EXPECT_THROW(feed.rows(true), OrvFeedError);
    // Four calls are recorded, including the three that threw.
    EXPECT_EQ(feed.rowsRequests(), (std::vector<bool>{false, false, true, true}));
}

TEST(FakeFeed, AddressesMediaAndBytes) {
    FakeOrvFeed feed("space-1", false);
    const OrvSignedURL current{"https://s/f?sig=1", 10.0, "v1"};
    const OrvSignedURL pinned{"https://s/f?sig=2", 20.0, "v2"};
    feed.setDownloadURL("f", current);
    feed.setDownloadURL("f", "v2", pinned);
    feed.setDownloadURL("gone", OrvFeedError::unavailable("404"));
    EXPECT_EQ(feed.downloadURL("f"), current);
    EXPECT_EQ(feed.downloadURL("f", std::string("v2")), pinned);
    // No answer was set for v3, so the one set without a version is used.
    EXPECT_EQ(feed.downloadURL("f", std::string("v3")), current);
    EXPECT_THROW(feed.downloadURL("gone"), OrvFeedError);
    // The count includes the request for "gone", which threw.
    EXPECT_EQ(feed.downloadRequests().size(), 4u);
    EXPECT_EQ(feed.downloadRequests()[1], (FakeOrvFeed::DownloadRequest{"f", "v2"}));

    feed.setFetch("https://s/f?sig=1", std::string("0123456789"));
    EXPECT_EQ(feed.fetch("https://s/f?sig=1", std::nullopt), "0123456789");
    // The range is an offset and a length: from offset 2, three bytes are 2, 3 and 4. An inclusive
    // end of 3 would give "23".
    EXPECT_EQ(feed.fetch("https://s/f?sig=1", DomainService::ByteRange{2, 3}), "234");
    EXPECT_THROW(feed.fetch("https://s/other", std::nullopt), OrvFeedError);
    feed.setProbeSize("https://s/f?sig=1", std::optional<std::int64_t>(10));
    EXPECT_EQ(feed.probeSize("https://s/f?sig=1"), 10);
    EXPECT_FALSE(feed.versionMedia("v"));
    EXPECT_FALSE(feed.pushesChanges());
}

TEST(FakeFeed, LifecycleAndChanges) {
    FakeOrvFeed feed("space-1");
    int changes = 0;
    feed.setOnChange([&] { ++changes; });
    feed.start();
    feed.requestSnapshot();
    feed.requestResume();
    feed.emitChange();
    feed.setSignedOut(true);
    feed.stop();
    // One emitted change gives one callback; start, the two requests, the sign-out and stop add
    // none.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(feed.startCount(), 1);
    EXPECT_EQ(feed.stopCount(), 1);
    // The fake counts the two requests apart. If it passed a resume on as a snapshot, as the
    // interface default does, this would be 2.
    EXPECT_EQ(feed.snapshotRequests(), 1);
    EXPECT_EQ(feed.resumeRequests(), 1);
    EXPECT_TRUE(feed.isSignedOut());
    EXPECT_EQ(feed.spaceId(), "space-1");
}

TEST(Feed, ThumbnailRouteAnswerIsReadOnlyWhenSent) {
    // A thumbnailing feed whose answer is fixed.
    class Thumbnails : public OrvThumbnailing {
    public:
        std::optional<OrvThumbnailAnswer> fetchThumbnailAnswer(const std::string& id, bool,
                                                               const std::function<bool()>& send) override {
            if (!send()) return std::nullopt;
            return OrvThumbnailAnswer{OrvThumbnailAnswer::Http{200, id}};
        }
    } feed;
    auto read = [](OrvThumbnailAnswer answer) { return std::get<OrvThumbnailAnswer::Http>(answer.value).data; };
    EXPECT_EQ(feed.fetchThumbnailURL<std::string>("abc", false, [] { return true; }, read, "not sent"), "abc");
    // When send returns false there is no answer to read, so the fallback text comes back
    // unchanged.
    EXPECT_EQ(feed.fetchThumbnailURL<std::string>("abc", false, [] { return false; }, read, "not sent"), "not sent");
}
