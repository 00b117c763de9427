// The live builder's thumbnails, mostly with the cache's route read and poster download scripted:
// which entries may have one, the poster kept per revision, what becomes of a download under way
// when the file changes, the session ends or the builder stops, and a rate-limited file open
// holding thumbnails back. Without a script, the builder's cache follows its setup, reads routes
// through the space's feed and logs on the builder's logger.
#include "tests/tree/LiveTestSupport.h"
#include "tests/support/FakeWritingFeed.h"
#include "tests/uploads/ThumbnailTesting.h"

using namespace livetest;
using namespace std::chrono_literals;

namespace {

// A builder made again with the test's thumbnail settings and step, showing one space whose feed
// reads thumbnail addresses, with its file "a.txt".
class ThumbnailSourceTest : public LiveSourceTest {
protected:
    void rebuild() {
        source->stop();
        source = make();
        feed = show<FakeWritingFeed>(uuid(1), "Team", teamRows());
        applySpaces();
        const Entry* entry = named("a.txt");
        EXPECT_TRUE(entry);
        if (entry) file = entry->identifier;
    }

    std::optional<std::string> image(ItemIdentifier identifier) { return source->fetchThumbnail(identifier).second; }

    std::shared_ptr<FakeWritingFeed> feed;
    ItemIdentifier file{0};
};

class LiveThumbnails : public ThumbnailSourceTest {
protected:
    LiveThumbnails() {
        thumbnailFetch = fetch.step();
        rebuild();
    }

    std::future<std::pair<DomainService::FetchThumbnailReturn, std::optional<std::string>>> imageLater() {
        return std::async(std::launch::async, [this] { return source->fetchThumbnail(file); });
    }

    ScriptedFetch fetch;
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

    // The builder stops meanwhile: the caller is told to ask again (of the next engine).
    source->thumbnails.removeAll();
    fetch.script({OrvThumbnailResult::image("late")});
    fetch.hold();
    const int before = fetch.calls();
    auto pending = imageLater();
    ASSERT_TRUE(fetch.waitForCalls(before + 1));
    source->stop();
    fetch.release();
    try {
        const auto answer = pending.get();
        ADD_FAILURE() << "a thumbnail cut by the stop was answered, image " << answer.second.value_or("none");
    } catch (const CommonError& error) {
        EXPECT_EQ(error, CommonError::timedOut());
    }
}

// Only a file of a ready tree, outside Recently Deleted and in a space whose feed reads thumbnail
// addresses, asks the cache; a document answers its entry without an image.
TEST_F(LiveThumbnails, DocumentsTrashAndSpacesWithoutThumbnailsAskNothing) {
    fetch.script({OrvThumbnailResult::image("P")});
    const ItemIdentifier doc(500), trashed(501);
    {
        std::lock_guard guard(source->lock);
        Entry notes = fileEntry(500, 1, 9);
        notes.name = "Notes.md";
        source->entries[doc] = notes;
        source->refs.insert_or_assign(doc, OrvSource::OrvRef::doc(uuid(1), uuid(77)));
        Entry deleted = fileEntry(501, 2, 3);
        deleted.userInfo.edit().inRecentlyDeleted = true;
        source->entries[trashed] = deleted;
        source->refs.insert_or_assign(trashed, OrvSource::OrvRef::attachment(uuid(1), uuid(78), std::nullopt));
    }
    auto [docAnswer, docImage] = source->fetchThumbnail(doc);
    ASSERT_TRUE(docAnswer.entry);
    EXPECT_EQ(docAnswer.entry->name, "Notes.md");
    EXPECT_EQ(docImage, std::nullopt);
    auto [trashAnswer, trashImage] = source->fetchThumbnail(trashed);
    EXPECT_EQ(trashAnswer.entry, std::nullopt);
    EXPECT_EQ(trashImage, std::nullopt);

    // A space whose feed cannot read thumbnail addresses answers the file's entry alone.
    OrvSpaceRows rows;
    rows.items = {project(uuid(12), "Beta")};
    rows.files = {treetest::file(uuid(14), uuid(12), "b.txt")};
    rows.complete = true;
    show(uuid(11), "Plain", rows);
    applySpaces();
    const Entry* plain = named("b.txt");
    ASSERT_TRUE(plain);
    auto [plainAnswer, plainImage] = source->fetchThumbnail(plain->identifier);
    ASSERT_TRUE(plainAnswer.entry);
    EXPECT_EQ(plainAnswer.entry->name, "b.txt");
    EXPECT_EQ(plainImage, std::nullopt);
    EXPECT_EQ(fetch.calls(), 0);

    // Before a builder's first tree: nothing, at once.
    source->stop();
    source = make();
    EXPECT_EQ(source->fetchThumbnail(file).first.entry, std::nullopt);
    EXPECT_EQ(fetch.calls(), 0);
}

// A request while signed out forgets every poster, so none outlives the session in memory.
TEST_F(LiveThumbnails, ARequestWhileSignedOutEmptiesTheCache) {
    fetch.script({OrvThumbnailResult::image("P1"), OrvThumbnailResult::image("P2")});
    ASSERT_EQ(image(file), "P1");
    feed->setSignedOut(true);
    EXPECT_EQ(source->fetchThumbnail(file).first.entry, std::nullopt);
    feed->setSignedOut(false);
    EXPECT_EQ(image(file), "P2");
    EXPECT_EQ(fetch.calls(), 2);
}

// A file open that the service rate limited holds route requests back for the bearer rule's
// block, with one line on the builder's log.
TEST_F(LiveThumbnails, ARateLimitedFileOpenHoldsThumbnailsBack) {
    platform::LogCapture log;
    fetch.script({OrvThumbnailResult::image("P")});
    feed->setDownloadURL(uuid(4), uuid(40), OrvFeedError::rateLimited("slow down"));
    const Entry entry = *named("a.txt");
    EXPECT_EQ(outcomeOf([&] { source->contentStorageType({file, entry.version, std::nullopt}); }), "status 408");
    EXPECT_TRUE(log.contains(platform::LogLevel::info, "🖼️ a file open answered 429; no thumbnail requests for 30 s"));

    EXPECT_EQ(image(file), std::nullopt);
    EXPECT_EQ(fetch.calls(), 0);
    mono->advance(29s);
    EXPECT_EQ(image(file), std::nullopt);
    mono->advance(1s);
    EXPECT_EQ(image(file), "P");
    EXPECT_EQ(fetch.calls(), 1);
}

// The builder's cache without a scripted step: the route read goes through the space's feed, the
// cache keeps the setup's settings, and its lines go to the builder's logger.
class LiveThumbnailRoutes : public ThumbnailSourceTest {
protected:
    LiveThumbnailRoutes() {
        thumbnailSettings.failureTTL = 5s;
        rebuild();
    }
};

TEST_F(LiveThumbnailRoutes, TheCacheFollowsTheSetupAndLogsOnTheBuildersLogger) {
    using A = OrvThumbnailAnswer;
    platform::LogCapture log;
    EXPECT_EQ(source->thumbnails.settings().failureTTL, 5s);
    feed->setThumbnail(uuid(4), A{A::Http{503, ""}});
    EXPECT_EQ(image(file), std::nullopt);
    EXPECT_EQ(source->thumbnails.requestsStarted(), 1);
    const auto line = [&](std::string_view text) {
        for (const auto& record : log.records())
            if (record.message == text) return record.level == platform::LogLevel::info && record.category == "orv-source";
        return false;
    };
    EXPECT_TRUE(line("🖼️ thumbnail unavailable for now: route HTTP 503"));

    // The failure is kept for the setup's 5 s, not the default 30.
    mono->advance(4s);
    EXPECT_EQ(image(file), std::nullopt);
    EXPECT_EQ(source->thumbnails.requestsStarted(), 1);
    mono->advance(1s);
    feed->setThumbnail(uuid(4), A{A::Http{429, ""}});
    EXPECT_EQ(image(file), std::nullopt);
    EXPECT_EQ(source->thumbnails.requestsStarted(), 2);
    EXPECT_TRUE(line("🖼️ thumbnail-url answered 429; no thumbnail requests for 30 s"));

    // A route answer naming a plain-http address is refused before any download.
    mono->advance(30s);
    feed->setThumbnail(uuid(4), A{A::Http{200, R"({"url":"http://127.0.0.1:9/p?sig=s","expiresAt":"x"})"}});
    EXPECT_EQ(image(file), std::nullopt);
    EXPECT_TRUE(line("🖼️ thumbnail unavailable for now: thumbnail-url response off contract"));
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("sig="), std::string::npos) << record.message;
}

}  // namespace
