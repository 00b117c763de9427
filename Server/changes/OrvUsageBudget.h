// The request budget of usage reads, one per tree builder: a sliding window sized from the
// service's rate limits so that one machine stays well inside its share, a block after the
// service answered 429, and the counting windows of the deletions made without their usage check.
#pragma once

#include "Server/changes/OrvRefusal.h"
#include "Server/contract/OrvContract.h"

#include "platform/Clock.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class OrvUsageBudget {
public:
    struct Settings {
        OrvContract::RateLimit rateLimit = OrvContract::RateLimits::attachmentUsage;
        double budgetFraction = 0.8;
        OrvContract::RateLimit bearerLimit = OrvContract::RateLimits::bearerAuth;
        OrvContract::RateLimit presignLimit = OrvContract::RateLimits::attachmentDownloadURL;
        std::int64_t macsPerIP = OrvContract::RateLimits::bearerAuthMacsPerIP;
        double ipShareFraction = 0.25;
    };

    // `clock`: the current date (none: the system's).
    OrvUsageBudget(Settings settings, std::shared_ptr<platform::WallClock> clock);

    const Settings settings;

    // Reads allowed per window: the smaller of the usage route's limit times budgetFraction and
    // ipShareFraction of what one machine's share of the bearer limit leaves after presigning;
    // never below 1. 96 with the standard settings.
    std::int64_t allowance() const;

    // Whether a usage read may be sent now; records it when so.
    bool take();
    // No reads for the rule's block time from now (replaces an earlier block).
    void block();
    // Counts a deletion of `kind` made without its usage check in the kind's window (a new window
    // starts 60 s or more after the current one began) and answers the notice to post.
    OrvUncheckedDeletes noteUnchecked(OrvUncheckedDeletes::Kind kind);

    std::int64_t sends() const;
    std::optional<platform::WallTime> blockedUntil() const;

private:
    const std::shared_ptr<platform::WallClock> clock_;
    mutable std::mutex lock_;  // guards every member below; never held while calling out
    std::deque<platform::WallTime> sent_;
    std::optional<platform::WallTime> blockedUntil_;
    std::int64_t sends_ = 0;
    std::map<OrvUncheckedDeletes::Kind, platform::WallTime> uncheckedStart_;
    std::map<OrvUncheckedDeletes::Kind, std::int64_t> uncheckedCount_;
};
