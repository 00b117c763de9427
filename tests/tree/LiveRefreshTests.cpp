// Shown spaces, refresh, installing a build, and launch with its timers.
#include "tests/tree/LiveTestSupport.h"

#include "Server/journal/OrvParkedWrites.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"

using namespace livetest;
using namespace std::chrono_literals;

namespace {

// A second space: project "Beta" with one file.
OrvSpaceRows betaRows(const std::string& fileName = "b.txt") {
    // One file row under project uuid(12), with current version uuid(41). A caller that passes
    // another fileName gets the same row id under a new name, so a second set of rows reads as a
    // rename, not as a delete and an add.
    OrvSpaceRows rows;
    rows.items = {project(uuid(12), "Beta")};
    OrvFile row = file(uuid(14), uuid(12), fileName);
    row.currentVersionId = uuid(41);
    rows.files = {row};
    rows.complete = true;
    return rows;
}

class LiveRefresh : public LiveSourceTest {
protected:
    // Reads the rank under the source's lock, for comparing it across a refresh: an accepted
    // change raises it by one, while a refresh without rows or with a withheld delete leaves it as
    // it was.
    std::int64_t rank() {
        std::lock_guard guard(source->lock);
        return source->rank;
    }
};

TEST_F(LiveRefresh, showingAndHidingSpacesStartsAndStopsTheirFeeds) {
    platform::LogCapture log;
    auto alpha = show(uuid(1), "Alpha", teamRows());
    applySpaces();
    EXPECT_TRUE(log.contains("spaces: 1 shown, 1 feeds started, 0 stopped"));
    EXPECT_TRUE(log.contains("snapshot rank"));
    EXPECT_NE(named("a.txt"), nullptr);

    auto beta = show(uuid(5), "Beta", betaRows());
    applySpaces();
    // The started and stopped numbers count what this call did, not totals: two spaces are shown,
    // but only Beta's feed is new. Alpha's start count below stays at 1 because a feed that is
    // already running is not started again.
    EXPECT_TRUE(log.contains("spaces: 2 shown, 1 feeds started, 0 stopped"));
    EXPECT_EQ(alpha->startCount(), 1);
    EXPECT_EQ(beta->startCount(), 1);
    EXPECT_NE(named("b.txt"), nullptr);

    hide(uuid(1));
    applySpaces();
    EXPECT_TRUE(log.contains("spaces: 1 shown, 0 feeds started, 1 stopped"));
    // A removed feed stops on the worker pool.
    EXPECT_TRUE(eventually([&] { return alpha->stopCount() == 1; }));
    EXPECT_EQ(named("a.txt"), nullptr);
    std::lock_guard guard(source->lock);
    EXPECT_EQ(source->feeds.size(), 1u);
    EXPECT_TRUE(source->feeds.contains(uuid(5)));
}

TEST_F(LiveRefresh, aFeedWithoutAFeedMadeIsAskedForAgainNextTime) {
    {
        // Puts the space in the shown list by hand instead of through show(), so there is no feed
        // to hand out when one is asked for. The failed request is not remembered as an answer:
        // the request count goes from 1 to 2 with the second applySpaces.
        std::lock_guard guard(mutex_);
        shown_.emplace_back(uuid(1), "Alpha");
    }
    applySpaces();
    EXPECT_EQ(feedRequests().size(), 1u);
    applySpaces();
    EXPECT_EQ(feedRequests().size(), 2u);
}

TEST_F(LiveRefresh, aSpaceThatFailsKeepsItsEntriesWhileTheOtherMovesOn) {
    auto alpha = show(uuid(1), "Alpha", teamRows());
    auto beta = show(uuid(5), "Beta", betaRows());
    applySpaces();
    const auto before = rank();
    // Copied by value, because the refresh below may replace the entry that named() points to.
    const Entry kept = *named("a.txt");

    platform::LogCapture log;
    alpha->failRows(OrvFeedError::unavailable("down"));
    beta->setRows(betaRows("c.txt"));
    refresh("feed");
    EXPECT_TRUE(log.contains("refresh (feed): space " + uuid(1).substr(0, 8) + " rows failed: unavailable: down"));
    ASSERT_NE(named("a.txt"), nullptr);
    EXPECT_EQ(named("a.txt")->identifier, kept.identifier);
    EXPECT_NE(named("c.txt"), nullptr);
    // Beta's file keeps its id and changes its name from b.txt to c.txt, so the old name must be
    // gone.
    EXPECT_EQ(named("b.txt"), nullptr);
    // Both spaces go into one build, so the refresh takes one rank, although one space failed and
    // the other changed.
    EXPECT_EQ(rank(), before + 1);
    std::lock_guard guard(source->lock);
    // The reference and the space of a kept entry must survive along with the entry itself; an
    // entry without them could not be traced back to its space.
    EXPECT_TRUE(source->refs.contains(kept.identifier));
    EXPECT_EQ(source->entrySpace.at(kept.identifier), uuid(1));
}

TEST_F(LiveRefresh, noRowsAtAllKeepsTheTreeAndTheNextTreeAnnouncesTheService) {
    auto alpha = show(uuid(1), "Alpha", teamRows());
    applySpaces();
    const auto before = rank();
    int announced = 0;
    // Registered after the first tree is in, so the count covers only what the refreshes below
    // announce.
    auto token = center.addObserver(OrvSource::backendAvailableNotification, std::nullopt,
                                    [&](const auto&) { ++announced; });

    platform::LogCapture log;
    alpha->failRows(OrvFeedError::notReady());
    refresh("timer");
    EXPECT_TRUE(log.contains("refresh (timer): no space has rows yet"));
    // With no rows from any space there is nothing to build from. The old tree stands and no rank
    // is used up, instead of an empty tree being installed.
    EXPECT_EQ(rank(), before);
    EXPECT_NE(named("a.txt"), nullptr);

    alpha->setRows(teamRows("renamed.txt"));
    refresh("timer");
    refresh("timer");
    // Two refreshes succeed after the failure, but only the first of them announces; the second
    // finds the service already known to be available.
    EXPECT_EQ(announced, 1);
    EXPECT_NE(named("renamed.txt"), nullptr);
}

TEST_F(LiveRefresh, withTheSwitchKeysAbsentNoPermissionIsRead) {
    show(uuid(1), "Alpha", teamRows());
    applySpaces();
    refresh("timer");
    EXPECT_TRUE(permissionReads().empty());
    std::lock_guard guard(source->lock);
    // The space still gets a capability record, with switches at 0, even though no permission was
    // read for it.
    ASSERT_TRUE(source->writeCapability.contains(uuid(1)));
    EXPECT_EQ(source->writeCapability.at(uuid(1)).switches, 0);
}

TEST_F(LiveRefresh, anEntryInTransitIsHeldFor600Seconds) {
    show(uuid(1), "Alpha", teamRows());
    applySpaces();
    // No feed row stands behind this entry, so it can stay in the tree only through its in-transit
    // record.
    Entry moving = fileEntry(777, 1);
    moving.name = "moving.txt";
    {
        std::lock_guard guard(source->lock);
        source->inTransit[moving.identifier] =
            OrvSource::OrvInTransit{moving, OrvSource::OrvRef::attachment(uuid(1), uuid(9), std::nullopt), uuid(1),
                                    uuid(5), wall->now()};
    }
    refresh("feed");
    ASSERT_NE(named("moving.txt"), nullptr);
    // The limit is inclusive: at an age of exactly 600 s the entry is still held, and at 601 s it
    // goes. The age is measured on the wall clock, from the time put in the record above.
    wall->advance(600s);
    refresh("feed");
    EXPECT_NE(named("moving.txt"), nullptr);
    wall->advance(1s);
    refresh("feed");
    EXPECT_EQ(named("moving.txt"), nullptr);
    std::lock_guard guard(source->lock);
    // Expiry removes the record as well as the entry, so a later refresh cannot bring the entry
    // back.
    EXPECT_TRUE(source->inTransit.empty());
}

TEST_F(LiveRefresh, versionsNotListedThisTimeAreKept) {
    OrvSpaceRows rows = teamRows();
    rows.versions = {version(uuid(60), uuid(2), "Cut", 1)};
    auto alpha = show(uuid(1), "Alpha", rows);
    alpha->setVersionMedia(uuid(60), std::optional<OrvVersionMedia>(OrvVersionMedia{"https://m/1", 9e9, "cut.mov", {}}));
    alpha->setProbeSize("https://m/1", std::optional<std::int64_t>(5));
    applySpaces();
    const ItemIdentifier cut = idOf(uuid(60));
    // The folder that holds a file's versions has an id of its own, made from the file's id and
    // the suffix ":versions".
    const ItemIdentifier versions = idOf(uuid(2) + ":versions");
    auto present = [&](ItemIdentifier identifier) {
        std::lock_guard guard(source->lock);
        return source->entries.contains(identifier);
    };
    ASSERT_TRUE(present(cut));
    ASSERT_TRUE(present(versions));

    alpha->setRows(teamRows());  // a feed that lists no versions this time
    // The same rows give opposite results depending on the flags. Here the missing version and its
    // folder are kept; with the flags of the "spaces" refresh below, their absence counts as a
    // removal.
    refresh("prewarm", false, true);
    EXPECT_TRUE(present(cut));
    EXPECT_TRUE(present(versions));
    refresh("spaces", true, false);
    EXPECT_FALSE(present(cut));
    EXPECT_FALSE(present(versions));
}

TEST_F(LiveRefresh, aWithheldMassDeleteAsksEveryFeedAgainAfter30Seconds) {
    OrvSpaceRows many = teamRows();
    for (int i = 0; i < 8; ++i) many.files.push_back(file(uuid(200 + i), uuid(2), "f" + std::to_string(i)));
    auto alpha = show(uuid(1), "Alpha", many);
    applySpaces();
    const auto before = rank();
    // The saved bytes are kept for comparison, since a withheld delete must not reach the disk
    // either: a restart would otherwise restore the emptied tree.
    const auto saved = platform::AtomicFile::read(folder_.path() / ("orv-snapshot-" + uuid(900) + ".json"));

    OrvSpaceRows none = teamRows();
    none.files.clear();
    alpha->setRows(none);
    refresh("feed");
    EXPECT_EQ(rank(), before);
    EXPECT_NE(named("f0"), nullptr);
    EXPECT_EQ(platform::AtomicFile::read(folder_.path() / ("orv-snapshot-" + uuid(900) + ".json")), saved);

    // One second short of the delay, to show that the feed is not asked early; the next second
    // completes the 30 s.
    mono->advance(29s);
    drain();
    EXPECT_EQ(alpha->snapshotRequests(), 0);
    mono->advance(1s);
    drain();
    EXPECT_EQ(alpha->snapshotRequests(), 1);
    refresh("feed");  // the second opinion agrees
    EXPECT_EQ(named("f0"), nullptr);
    EXPECT_EQ(rank(), before + 1);
}

TEST_F(LiveRefresh, writeCapabilityGrowthIsAnnouncedOnce) {
    show(uuid(1), "Alpha", teamRows());
    applySpaces();
    OrvSpaceRows rows = teamRows();
    // Builds and applies a tree under one hold of the lock, from the same rows each time, so that
    // only the capability differs between calls.
    auto install = [&](std::int64_t switches, std::set<std::string> writable) {
        std::lock_guard guard(source->lock);
        OrvSource::Built built = source->buildTree({{uuid(1), "Alpha"}}, {{uuid(1), rows}}, true, {});
        return source->applyBuild(std::move(built), {}, {{uuid(1), rows}}, false, false, true, false,
                                  {{uuid(1), OrvWriteCapability{switches, std::move(writable)}}});
    };
    // Growth is judged against the capability installed just before. The first call adds to it,
    // the second repeats it, and the third takes everything away, which is no growth. The fourth
    // grows again, through the writable set alone, with switches still at 0.
    EXPECT_TRUE(install(8, {uuid(2)}).writeCapabilityGrew);
    EXPECT_FALSE(install(8, {uuid(2)}).writeCapabilityGrew);
    EXPECT_FALSE(install(0, {}).writeCapabilityGrew);
    EXPECT_TRUE(install(0, {uuid(2)}).writeCapabilityGrew);

    int posted = 0;
    auto token = platform::NotificationCenter::shared().addObserver(OrvParkedWrites::mayProceed, std::nullopt,
                                                                    [&](const auto&) { ++posted; });
    // applyBuild only reports the growth; the notification goes out when the posts are sent, here
    // without the source's lock held.
    OrvSource::InstallPosts posts;
    posts.writeCapabilityGrew = true;
    source->sendInstallPosts(posts);
    EXPECT_EQ(posted, 1);
}

TEST_F(LiveRefresh, theFirstTreeOpensTheGateOnce) {
    auto alpha = show(uuid(1), "Alpha", teamRows());
    applySpaces();
    alpha->setRows(teamRows("b.txt"));
    refresh("feed");
    // One signal was given: exactly one waiter gets through without passing it on.
    EXPECT_TRUE(source->ready.waitFor(platform::Duration::zero()));
    // The second tree came from the refresh above. Had it signalled too, this wait would succeed.
    EXPECT_FALSE(source->ready.waitFor(platform::Duration::zero()));
}

// ---- launch and timers ------------------------------------------------------------------------

class LiveLaunch : public LiveSourceTest {
protected:
    void launch(double interval = 240) {
        source->startRefreshing(interval);
        // Drained twice, so that a refresh queued while the first drain runs is also done before
        // the test looks.
        drain();
        drain();
    }
    // Moves the monotonic clock that drives the timers. The wall clock stays put, so ages measured
    // on it do not change.
    void tick(platform::Duration by) {
        mono->advance(by);
        drain();
    }
};

TEST_F(LiveLaunch, pushingFeedsGetTheResumeTimerAndNoPrewarm) {
    auto alpha = show(uuid(1), "Alpha", teamRows());
    const auto start = mono->now();
    launch();
    EXPECT_EQ(alpha->rowsRequests().size(), 1u);  // the "spaces" refresh only
    // The 240 s passed by launch() does not apply to a feed that pushes its changes.
    EXPECT_EQ(source->refreshTimerFireTime(), start + 600s);
    // Each tick asks for either a snapshot or a resume, never both: of 12 ticks, the 6th and 12th
    // take snapshots and the other 10 resume.
    for (int i = 1; i <= 12; ++i) tick(600s);
    EXPECT_EQ(alpha->snapshotRequests(), 2);  // ticks 6 and 12
    EXPECT_EQ(alpha->resumeRequests(), 10);
}

TEST_F(LiveLaunch, polledFeedsPrewarmAndListVersionsEveryThirdTick) {
    auto alpha = show(uuid(1), "Alpha", teamRows(), /*pushes=*/false);
    const auto start = mono->now();
    launch();
    // prewarm without versions, prewarm-versions, then the queued "spaces" refresh.
    EXPECT_EQ(alpha->rowsRequests(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(source->refreshTimerFireTime(), start + 240s);
    for (int i = 1; i <= 3; ++i) tick(240s);
    // True marks a request that lists versions. The first three values are the launch; ticks 1 and
    // 2 then go without versions and tick 3 lists them.
    EXPECT_EQ(alpha->rowsRequests(), (std::vector<bool>{false, true, true, false, false, true}));
}

TEST_F(LiveLaunch, aRecentSnapshotSkipsThePrewarm) {
    struct Case {
        std::chrono::seconds age;
        bool prewarm;
    };
    auto alpha = show(uuid(1), "Alpha", teamRows(), false);
    applySpaces();  // a first tree, saved
    for (const auto& c : {Case{599s, false}, Case{600s, true}}) {
        SCOPED_TRACE(c.age.count());
        {
            std::lock_guard guard(source->lock);
            // Saved anew in each round so the age starts from zero; otherwise the second case
            // would measure the sum of both ages rather than the 600 s boundary.
            source->persistSnapshot();
        }
        source->stop();
        wall->advance(c.age);
        // A new feed starts with no recorded requests, so the counts below belong to this launch
        // alone. It does not push, since a pushing feed gets no prewarm at any age.
        auto feed = std::make_shared<FakeOrvFeed>(uuid(1), false);
        feed->setRows(teamRows());
        replaceFeed(uuid(1), feed);
        source = make();
        platform::LogCapture log;
        launch();
        EXPECT_EQ(log.contains("snapshot is 599 s old — skipping the launch prewarm; the timer refreshes it"), !c.prewarm);
        EXPECT_EQ(feed->rowsRequests().size(), c.prewarm ? 3u : 1u);
    }
}

TEST_F(LiveLaunch, stoppingEndsFeedsTimersAndQueuedWork) {
    auto alpha = show(uuid(1), "Alpha", teamRows());
    launch();
    const auto snapshot = folder_.path() / ("orv-snapshot-" + uuid(900) + ".json");
    const auto saved = platform::AtomicFile::read(snapshot);
    source->stop();
    // Checked without waiting, unlike the stop of a hidden space's feed, because the source's stop
    // returns only after its feeds have stopped.
    EXPECT_EQ(alpha->stopCount(), 1);
    EXPECT_FALSE(source->refreshTimerFireTime());
    // New rows are on offer from here on, so any work that still got through would show as
    // late.txt in the tree or as changed bytes in the snapshot.
    alpha->setRows(teamRows("late.txt"));
    alpha->emitChange();  // a late change signal of the stopped feed
    refresh("late");
    tick(600s);
    EXPECT_EQ(alpha->resumeRequests(), 0);
    EXPECT_EQ(named("late.txt"), nullptr);
    EXPECT_EQ(platform::AtomicFile::read(snapshot), saved);
}

}  // namespace

namespace {

// A feed whose stop waits until the test lets it end, as a feed's stop waits behind a session
// renewal running on its queue.
class SlowStoppingFeed : public FakeOrvFeed {
public:
    using FakeOrvFeed::FakeOrvFeed;
    // Announces that it has been entered, then waits; the wait gives up the mutex, which lets
    // release() in. The base stop, which does the counting, runs after the release and without the
    // mutex. If release() came first, this does not wait at all.
    void stop() override {
        std::unique_lock guard(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
        guard.unlock();
        FakeOrvFeed::stop();
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Returns false if no stop begins within 60 s. The flag is never reset, so a call made after
    // the stop began returns at once.
    bool waitUntilStopping() {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 60s, [&] { return entered_; });
    }

private:
    std::mutex mutex_;
    // Shared by two waits with different conditions, hence notify_all on both sides.
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace

TEST_F(LiveRefresh, aHiddenSpacesFeedStopsWithoutHoldingTheCallerAndStopWaitsForIt) {
    auto alpha = show<SlowStoppingFeed>(uuid(1), "Alpha", teamRows());
    auto beta = show(uuid(5), "Beta", betaRows());
    applySpaces();

    // The setter's caller (the application's UI thread) gets its applySpaces back while the
    // removed feed is still stopping; the feed has left the builder's feeds at once.
    hide(uuid(1));
    // Declared before releaseOnExit so that they are destroyed after it. A future from std::async
    // blocks in its destructor until its task ends, so the feed has to be released first or a
    // failed assertion would hang the test.
    std::future<void> applied, stopped;
    struct ReleaseOnExit {
        SlowStoppingFeed& feed;
        ~ReleaseOnExit() { feed.release(); }
    } releaseOnExit{*alpha};  // a failed assertion leaves no thread waiting on the feed
    // Run on a thread of its own, so that a blocked call shows up as a timeout instead of stalling
    // the test.
    applied = std::async(std::launch::async, [&] { source->applySpaces(); });
    ASSERT_EQ(applied.wait_for(60s), std::future_status::ready) << "applySpaces waited for a feed's stop";
    ASSERT_TRUE(alpha->waitUntilStopping());
    {
        std::lock_guard guard(source->lock);
        EXPECT_FALSE(source->feeds.contains(uuid(1)));
        EXPECT_TRUE(source->feeds.contains(uuid(5)));
    }

    // The builder's stop ends only after the feed it let go has stopped.
    stopped = std::async(std::launch::async, [&] { source->stop(); });
    // A short wait is enough for a check that something has not happened: a slow machine cannot
    // make it fail wrongly.
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stop returned while a feed was stopping";
    alpha->release();
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    // Alpha was let go before the source stopped, and must not be stopped a second time by it;
    // Beta is stopped by that call itself.
    EXPECT_EQ(alpha->stopCount(), 1);
    EXPECT_EQ(beta->stopCount(), 1);
}
