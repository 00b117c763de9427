// The upload speed limit as one budget for every part of an upload, whichever thread sends it:
// before a part goes out it takes its bytes from the budget and waits, on the injected sleeper,
// until the limit has paid for them. Parts sent at once share the budget, so together they keep
// to the limit. The limit is asked for each part, so a change applies from the next one; a limit
// below 1 sends at once.
#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class Sleeper;
}

class OrvUploadPacer {
public:
    OrvUploadPacer(std::function<std::int64_t()> limit, std::shared_ptr<platform::Sleeper> sleeper,
                   std::shared_ptr<platform::MonotonicClock> clock);

    // Waits until `bytes` more may go. Any thread.
    void pace(std::int64_t bytes);

private:
    std::function<std::int64_t()> limit_;
    std::shared_ptr<platform::Sleeper> sleeper_;
    std::shared_ptr<platform::MonotonicClock> clock_;
    std::mutex mutex_;
    std::optional<platform::MonoTime> paidUntil_;  // guarded by mutex_: the end of the bytes taken so far
};
