// The live builder's thumbnails with the cache's route read and poster download scripted: which
// entries may have one, the poster kept per revision, and what becomes of a download under way
// when the file changes, the session ends or the builder stops.
#include "tests/tree/LiveTestSupport.h"
#include "tests/support/FakeWritingFeed.h"
#include "tests/uploads/ThumbnailTesting.h"

using namespace livetest;
using namespace std::chrono_literals;

namespace {

class LiveThumbnails : public LiveSourceTest {
protected:
    LiveThumbnails() {
        source->stop();
        thumbnailFetch = fetch.step();
        source = make();
        feed = show<FakeWritingFeed>(uuid(1), "Team", teamRows());
        applySpaces();
        const Entry* entry = named("a.txt");
        EXPECT_TRUE(entry);
        if (entry) file = entry->identifier;
    }

    std::optional<std::string> image(ItemIdentifier identifier) { return source->fetchThumbnail(identifier).second; }
    std::future<std::pair<DomainService::FetchThumbnailReturn, std::optional<std::string>>> imageLater() {
        return std::async(std::launch::async, [this] { return source->fetchThumbnail(file); });
    }

    ScriptedFetch fetch;
    std::shared_ptr<FakeWritingFeed> feed;
    ItemIdentifier file{0};
};

TEST_F(LiveThumbnails, AFilesPosterIsFetchedOncePerRevision) {
    fetch.script({OrvThumbnailResult::image("P1"), OrvThumbnailResult::image("P2")});
    auto [answer, poster] = source->fetchThumbnail(file);
    ASSERT_TRUE(answer.entry);
    EXPECT_EQ(answer.entry->name, "a.txt");
    EXPECT_EQ(poster, "P1");
    EXPECT_EQ(image(file), "P1");
    EXPECT_EQ(fetch.calls(), 1);

    feed->setRows(teamRows("a.txt", uuid(41)));  // a new version: a new revision of the file
    refresh();
    EXPECT_EQ(image(file), "P2");
    EXPECT_EQ(fetch.calls(), 2);
}

TEST_F(LiveThumbnails, OnlyFilesOfAReadyTreeAskTheService) {
    const Entry* folder = named("Specs");
    ASSERT_TRUE(folder);
    EXPECT_EQ(image(folder->identifier), std::nullopt);
    EXPECT_EQ(image(ItemIdentifier(987654)), std::nullopt);
    readAccess = false;
    EXPECT_EQ(source->fetchThumbnail(file).first.entry, std::nullopt);
    EXPECT_EQ(fetch.calls(), 0);
}

// A download under way ends with no image, and nothing kept, at each of these.
TEST_F(LiveThumbnails, ADownloadOverTakenByAChangeASignOutOrAStopKeepsNothing) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::function<void()> after;
    };
    const std::vector<Case> cases = {
        {"a new revision",
         [&] {
             feed->setRows(teamRows("a.txt", uuid(42)));
             refresh();
         },
         [] {}},
        {"a sign-out", [&] { feed->setSignedOut(true); }, [&] { feed->setSignedOut(false); }},
        {"read access withdrawn", [&] { readAccess = false; }, [&] { readAccess = true; }},
    };
    fetch.script({OrvThumbnailResult::image("P")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(image(file), "P");  // a poster kept from before
        const int before = fetch.calls();
        fetch.script({OrvThumbnailResult::image("stale"), OrvThumbnailResult::image("P")});
        source->thumbnails.removeAll();
        fetch.hold();
        auto pending = imageLater();
        ASSERT_TRUE(fetch.waitForCalls(before + 1));
        c.meanwhile();
        fetch.release();
        auto [answer, poster] = pending.get();
        EXPECT_EQ(answer.entry, std::nullopt);
        EXPECT_EQ(poster, std::nullopt);
        c.after();
        EXPECT_EQ(image(file), "P") << "the stale poster was not kept";
        EXPECT_EQ(fetch.calls(), before + 2);
    }

    // The builder stops meanwhile.
    source->thumbnails.removeAll();
    fetch.script({OrvThumbnailResult::image("late")});
    fetch.hold();
    const int before = fetch.calls();
    auto pending = imageLater();
    ASSERT_TRUE(fetch.waitForCalls(before + 1));
    source->stop();
    fetch.release();
    EXPECT_EQ(pending.get().second, std::nullopt);
}

}  // namespace
