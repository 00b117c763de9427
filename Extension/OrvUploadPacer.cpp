/*
 * Keeps the moment until which the limit has paid for the bytes taken so far; each part moves it
 * on by its own cost and sleeps until then.
 */
#include "Extension/OrvUploadPacer.h"

#include "platform/Sleeper.h"

#include <algorithm>
#include <chrono>

OrvUploadPacer::OrvUploadPacer(std::function<std::int64_t()> limit, std::shared_ptr<platform::Sleeper> sleeper,
                               std::shared_ptr<platform::MonotonicClock> clock)
    : limit_(std::move(limit)), sleeper_(std::move(sleeper)), clock_(std::move(clock)) {}

void OrvUploadPacer::pace(std::int64_t bytes) {
    const std::int64_t limit = limit_ ? limit_() : 0;
    if (limit < 1 || bytes <= 0) return;
    platform::Duration wait{};
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        // The budget does not save up while nothing is sent: a pause never buys a burst.
        const auto start = paidUntil_ ? std::max(*paidUntil_, now) : now;
        // At a limit of 1,000,000, two parts of 5,000,000 bytes arriving together wait 5 s and 10
        // s.
        const auto cost = std::chrono::duration_cast<platform::Duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(limit)));
        paidUntil_ = start + cost;
        wait = *paidUntil_ - now;
    }
    // Sleeping outside the lock lets other threads take their turn meanwhile.
    if (wait > platform::Duration::zero()) sleeper_->sleep(wait);
}
