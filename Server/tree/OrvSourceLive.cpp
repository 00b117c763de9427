// The live builder's own services, its stop, the placeholders of the write side, and the helpers
// its queued work shares.
#include "Server/tree/OrvSource.h"

#include "Common/OrvUpload.h"

#include "platform/Log.h"

namespace {

// What the build asks of its neighbours, answered by the live source itself. Holds the source
// weakly: the source owns it.
class LiveServices final : public OrvSourceServices {
public:
    explicit LiveServices(std::weak_ptr<OrvSource> source) : source_(std::move(source)) {}

    std::set<std::string> writableProjects(OrvFeed& feed, const std::vector<std::string>& projectIds) override {
        auto source = source_.lock();
        if (!source) return {};
        std::shared_ptr<OrvFeed> writer;
        {
            std::lock_guard guard(source->lock);
            for (const auto& [key, candidate] : source->feeds)
                if (candidate.get() == &feed) writer = candidate;
        }
        if (!writer) return {};  // the feed was replaced meanwhile: nothing is writable through it
        return source->writableProjects(projectIds, writer, false, 0);
    }

    bool readTrash(const std::string& spaceKey, std::int64_t signature, bool keepSignature) override {
        auto source = source_.lock();
        return source && source->readTrash(spaceKey, signature, keepSignature);
    }

    void refresh(const RefreshRequest& request) override {
        if (auto source = source_.lock())
            source->refresh(request.reason, request.includeVersions, request.keepVersionEntries);
    }

private:
    std::weak_ptr<OrvSource> source_;
};

}  // namespace

std::shared_ptr<OrvSourceServices> OrvSource::liveServices(const std::shared_ptr<OrvSource>& source) {
    return std::make_shared<LiveServices>(source);
}

void OrvSource::stop() {
    // Once `stopped_` is set under the lock, no refresh installs or saves a tree any more: every
    // install and save checks it with the lock held.
    std::map<std::string, std::shared_ptr<OrvFeed>> stopping;
    std::unique_ptr<platform::Timer> timer;
    {
        std::lock_guard guard(lock);
        if (stopped_.load()) return;
        // A snapshot whose write waits for its pace, or whose save is being written without the
        // lock, is written now, while this builder still owns the files.
        if (snapshotDue || snapshotSavesTaken > snapshotSavesWritten_.load()) persistSnapshot();
        pacedSnapshotWrite.cancel();
        stopped_ = true;
        stopping.swap(feeds);
        timer = std::move(refreshTimer_);
    }
    // A save taken before the stop may still be on its way to the file without the lock: it lands
    // before the stop returns, so a successor never finds the file changing under it.
    { std::lock_guard written(snapshotWriteLock_); }
    // Requests parked for a first tree that will never come now are released (they see the stop
    // and refuse as retryable); each passes the signal on to the next.
    ready.signal();
    if (timer) timer->cancel();
    for (auto& [key, feed] : stopping) {
        feed->setOnChange(nullptr);
        feed->stop();
    }
    // Feeds that an earlier applySpaces let go are stopped too before this returns.
    awaitStoppingFeeds();
    thumbnails.removeAll();
    logger.info("🥝 stopped the tree builder of %{public}s", domainIdentifier.substr(0, 8));
}

platform::WorkItem OrvSource::onRefreshQueue(std::function<void(OrvSource&)> work, double delay) {
    std::weak_ptr<OrvSource> weak = weak_from_this();
    auto run = [weak, work = std::move(work)] {
        auto source = weak.lock();
        if (!source || source->isStopped()) return;
        work(*source);
    };
    if (delay <= 0) {
        refreshQueue.async(std::move(run));
        return {};
    }
    const auto wait = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay));
    return refreshQueue.asyncAfter(wait, std::move(run));
}

double OrvSource::uptime() const {
    return std::chrono::duration<double>(monotonicClock_->now().time_since_epoch()).count();
}

