// Shown spaces and refresh: one feed per shown space, kept equal to the shown spaces; a feed's
// change signal queues a refresh; a refresh reads every feed's rows, builds the tree, shapes it
// with what the switches and the service allow, and installs it. A space that cannot be read
// this time keeps its previous entries; when no space can be read the tree stays as it is.
#include "Server/tree/OrvSource.h"

#include "Server/feed/OrvFeedWriting.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"

#include "platform/ClockSemaphore.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <algorithm>

namespace {

bool revoked(const std::shared_ptr<OrvFeed>& feed) {
    auto* sync = dynamic_cast<OrvSyncFeed*>(feed.get());
    return sync && sync->isRevoked();
}

}  // namespace

void OrvSource::applySpaces() {
    if (isStopped()) return;
    const SpaceList shown = spacesProvider ? spacesProvider() : SpaceList{};
    FeedChanges changed;
    {
        std::lock_guard guard(lock);
        if (isStopped()) return;
        changed = reconcileFeeds(shown);
    }
    for (auto& feed : changed.toStop) stopOnWorkerPool(std::move(feed));
    for (auto& feed : changed.toStart) feed->start();
    logger.info("spaces: %ld shown, %ld feeds started, %ld stopped", static_cast<long>(shown.size()),
                static_cast<long>(changed.started), static_cast<long>(changed.stopped));
    onRefreshQueue([](OrvSource& source) { source.refresh("spaces", true, false); });
}

bool OrvSource::awaitQueuedRefreshes(platform::Duration bound) {
    if (refreshQueue.isCurrent()) return false;
    auto done = std::make_shared<platform::ClockSemaphore>(monotonicClock_);
    // A queue that no longer takes work has run what it will run.
    if (!refreshQueue.async([done] { done->signal(); })) return true;
    return done->waitFor(bound) || isStopped();
}

void OrvSource::stopOnWorkerPool(std::shared_ptr<OrvFeed> feed) {
    {
        std::lock_guard guard(stoppingFeeds_->mutex);
        ++stoppingFeeds_->count;
    }
    platform::WorkerPool::shared().async([feed = std::move(feed), stopping = stoppingFeeds_] {
        try {
            feed->stop();
        } catch (...) {
            // A feed's stop does not throw; the count must fall whatever happens.
        }
        std::lock_guard guard(stopping->mutex);
        if (--stopping->count == 0) stopping->done.notify_all();
    });
}

void OrvSource::awaitStoppingFeeds() {
    std::unique_lock guard(stoppingFeeds_->mutex);
    stoppingFeeds_->done.wait(guard, [&] { return stoppingFeeds_->count == 0; });
}

OrvSource::FeedChanges OrvSource::reconcileFeeds(const SpaceList& shown) {
    FeedChanges changed;
    spaces = shown;
    std::set<std::string> keys;
    for (const auto& [id, name] : shown) keys.insert(asciiLowercased(id));

    // A revoked membership ends its feed for good: a new feed takes its place.
    for (const auto& [id, name] : shown) {
        auto current = feeds.find(asciiLowercased(id));
        if (current == feeds.end() || !revoked(current->second)) continue;
        current->second->setOnChange(nullptr);
        changed.toStop.push_back(current->second);
        feeds.erase(current);
    }

    for (const auto& [id, name] : shown) {
        const std::string key = asciiLowercased(id);
        if (feeds.contains(key) || !makeFeed) continue;
        auto feed = makeFeed(id);
        if (!feed) continue;
        std::weak_ptr<OrvSource> weak = weak_from_this();
        const std::string reason = "feed " + id.substr(0, 8);
        feed->setOnChange([weak, reason] {
            auto source = weak.lock();
            if (!source) return;
            source->feedProgress.signal();
            source->onRefreshQueue([reason](OrvSource& live) { live.refresh(reason, true, false); });
        });
        feeds.emplace(key, feed);
        changed.toStart.push_back(std::move(feed));
        ++changed.started;
    }

    for (auto it = feeds.begin(); it != feeds.end();) {
        if (keys.contains(it->first)) {
            ++it;
            continue;
        }
        it->second->setOnChange(nullptr);
        changed.toStop.push_back(it->second);
        ++changed.stopped;
        it = feeds.erase(it);
    }
    return changed;
}

bool OrvSource::allFeedsPushChanges() const {
    std::lock_guard guard(lock);
    return !feeds.empty() &&
           std::all_of(feeds.begin(), feeds.end(), [](const auto& feed) { return feed.second->pushesChanges(); });
}

void OrvSource::refresh(const std::string& reason, bool includeVersions, bool keepVersions) {
    if (isStopped()) return;
    SpaceList shown;
    std::map<std::string, std::shared_ptr<OrvFeed>> spaceFeeds;
    {
        std::lock_guard guard(lock);
        shown = spaces;
        spaceFeeds = feeds;
    }

    // 1. Rows of every shown space.
    RowsBySpace rowsBySpace;
    std::set<std::string> failedSpaces;
    bool sessionRefused = false;
    for (const auto& [id, name] : shown) {
        const std::string key = asciiLowercased(id);
        auto spaceFeed = spaceFeeds.find(key);
        if (spaceFeed == spaceFeeds.end()) {
            failedSpaces.insert(key);
            continue;
        }
        try {
            OrvSpaceRows rows = spaceFeed->second->rows(includeVersions || spaceFeed->second->pushesChanges());
            if (rows.complete)
                rowsBySpace.insert_or_assign(key, std::move(rows));
            else
                failedSpaces.insert(key);
        } catch (const OrvFeedError& error) {
            failedSpaces.insert(key);
            if (error.kind() == OrvFeedError::Kind::notAuthenticated) {
                sessionRefused = true;
            } else if (error.kind() != OrvFeedError::Kind::notReady) {
                logger.error("refresh (%{public}s): space %{public}s rows failed: %{public}s", reason, id.substr(0, 8),
                             error.description());
            }
        } catch (const std::exception& error) {
            failedSpaces.insert(key);
            logger.error("refresh (%{public}s): space %{public}s rows failed: %{public}s", reason, id.substr(0, 8),
                         std::string(error.what()));
        }
    }

    // 2. Nothing read: the tree stays as it is.
    if (!shown.empty() && rowsBySpace.empty()) {
        std::lock_guard guard(lock);
        if (sessionRefused) {
            logger.error("refresh (%{public}s): not authenticated — the mount answers notAuthenticated until sign-in",
                         reason);
            if (!isReady) ready.signal();  // waiting requests wake and answer 401
        } else {
            logger.info("refresh (%{public}s): no space has rows yet", reason);
            lastRefreshFailed = true;
        }
        return;
    }

    // 3. Build and shape.
    const bool deletionEnabled = isOn(fileDeletionEnabled);
    const bool showsRecentlyDeleted = deletionEnabled && !flat;
    const TrashBySpace trashRows = showsRecentlyDeleted ? cachedTrashRows() : TrashBySpace{};
    Built built = buildTree(shown, rowsBySpace, includeVersions, trashRows);
    const std::int64_t unprobed = built.unprobed;
    auto newWriteCapability = shapeBuild(built, rowsBySpace);

    // 4. Install; the notifications go out once the lock is released.
    InstallPosts posts;
    {
        std::lock_guard guard(lock);
        if (isStopped()) return;
        posts = applyBuild(std::move(built), failedSpaces, rowsBySpace, showsRecentlyDeleted, keepVersions,
                           includeVersions, deletionEnabled, std::move(newWriteCapability));
    }
    sendInstallPosts(posts);
    posts.replaced = {};  // the tree the install replaced, freed without the lock held
    if (posts.snapshot) writeSnapshot(*posts.snapshot);

    if (showsRecentlyDeleted) scheduleTrashReads(rowsBySpace);

    // 5. Versions whose size is still unknown are probed by follow-ups, one at a time.
    if (unprobed > 0 && allFeedsPushChanges()) {
        std::lock_guard guard(lock);
        if (!probeFollowUpScheduled) {
            probeFollowUpScheduled = true;
            onRefreshQueue([](OrvSource& source) { source.probeContinue(); }, probeFollowUpDelay);
        }
    }
}

void OrvSource::probeContinue() {
    {
        std::lock_guard guard(lock);
        probeFollowUpScheduled = false;
    }
    refresh("probe-continue", true, false);
}
