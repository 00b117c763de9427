// Launch and timers: restore the saved tree, start the feeds of the shown spaces, then keep the
// tree fresh for the builder's lifetime. Feeds that push their changes are only nudged: a resume
// every ten minutes and a full snapshot every hour. Feeds that must be polled (or no feed at
// launch) get a refresh timer at the backend's interval, listing versions on every third tick.
#include "Server/tree/OrvSource.h"

#include "platform/Log.h"

#include <chrono>
#include <cmath>

namespace {

platform::Duration timerSeconds(double value) {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

void OrvSource::startRefreshing(double intervalSeconds) {
    onRefreshQueue([intervalSeconds](OrvSource& source) { source.launch(intervalSeconds); });
}

void OrvSource::launch(double intervalSeconds) {
    if (isStopped()) return;
    const std::optional<double> age = restoreSnapshot();
    applySpaces();

    std::weak_ptr<OrvSource> weak = weak_from_this();
    if (allFeedsPushChanges()) {
        // The tick counter belongs to the handler: every sixth tick asks for a full snapshot.
        auto ticks = std::make_shared<std::int64_t>(0);
        auto timer = std::make_unique<platform::Timer>(refreshQueue, [weak, ticks] {
            auto source = weak.lock();
            if (!source || source->isStopped()) return;
            source->resumeTimerTick(++*ticks);
        });
        timer->schedule(timerSeconds(resumeTimerInterval), timerSeconds(resumeTimerInterval));
        setRefreshTimer(std::move(timer));
        return;
    }

    if (!age || *age >= prewarmSkipAge) {
        refresh("prewarm", false, true);
        refresh("prewarm-versions", true, false);
    } else {
        logger.info("snapshot is %ld s old — skipping the launch prewarm; the timer refreshes it",
                    static_cast<long>(std::trunc(*age)));
    }
    if (isStopped()) return;
    auto timer = std::make_unique<platform::Timer>(refreshQueue, [weak] {
        auto source = weak.lock();
        if (!source || source->isStopped()) return;
        source->refreshTimerTick();
    });
    const double interval = intervalSeconds > 0 ? intervalSeconds : 240;
    timer->schedule(timerSeconds(interval), timerSeconds(interval));
    setRefreshTimer(std::move(timer));
}

void OrvSource::resumeTimerTick(std::int64_t tick) {
    std::vector<std::shared_ptr<OrvFeed>> current;
    {
        std::lock_guard guard(lock);
        for (const auto& [key, feed] : feeds) current.push_back(feed);
    }
    for (const auto& feed : current) {
        if (tick % 6 == 0)
            feed->requestSnapshot();
        else
            feed->requestResume();
    }
}

void OrvSource::refreshTimerTick() {
    std::int64_t count = 0;
    {
        std::lock_guard guard(lock);
        count = ++refreshCount;
    }
    refresh("timer", count % 3 == 0, true);
}

void OrvSource::setRefreshTimer(std::unique_ptr<platform::Timer> timer) {
    std::unique_ptr<platform::Timer> replaced;
    {
        std::lock_guard guard(lock);
        if (isStopped()) {
            replaced = std::move(timer);  // stop() already ran: this timer must not run on
        } else {
            replaced = std::move(refreshTimer_);
            refreshTimer_ = std::move(timer);
        }
    }
    if (replaced) replaced->cancel();
}

std::optional<platform::MonoTime> OrvSource::refreshTimerFireTime() const {
    std::lock_guard guard(lock);
    if (!refreshTimer_) return std::nullopt;
    return refreshTimer_->nextFireTime();
}
