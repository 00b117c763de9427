// How far the current batch of uploads got, for the menu bar: how many wait, are being sent or
// wait for the service to confirm them, how many are confirmed online, which file is being sent
// and for how long. Computed afresh from the account's upload histories and what the service's
// rows and the write journals prove; it keeps no state.
#pragma once

#include "Server/uploads/OrvMultipartCoordinator.h"

#include "platform/Clock.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct OrvTransferSummary {
    // What the service's rows and journals show, gathered across the account's live trees.
    struct Proof {
        // Attachment id (lower case) -> its current content identity ("version:" + version id).
        std::map<std::string, std::string> current;
        // Attachment id (lower case) -> the ids of its superseded versions.
        std::map<std::string, std::set<std::string>> former;
        std::set<std::string> acknowledgedAttachments;
        std::set<std::string> acknowledgedVersions;

        // Whether the rows prove that the upload of `plan` reached the service.
        bool confirms(const OrvMultipartPlan& plan) const;
    };

    // Only histories whose record changed within the last hour take part.
    static constexpr double activeWindow = 3600;

    std::int64_t waiting = 0;
    std::int64_t sending = 0;
    std::int64_t awaitingConfirmation = 0;
    std::int64_t confirmed = 0;
    std::int64_t unreadable = 0;
    std::optional<std::string> currentFile;
    std::optional<platform::WallTime> startedAt;

    OrvTransferSummary() = default;
    OrvTransferSummary(const std::vector<OrvMultipartCoordinator::History>& histories, std::int64_t unreadable,
                       const Proof& proof, platform::WallTime now);

    std::int64_t unfinished() const { return waiting + sending + awaitingConfirmation; }
    std::int64_t total() const { return unfinished() + confirmed; }

    // "3 confirmed online so far · 2 uploading · 1 waiting to be confirmed · 1 upload can't be read".
    std::optional<std::string> menuDetail() const;
    // "Sending “a.pdf” and 2 more · 1 h 1 min so far".
    std::optional<std::string> progressDetail(platform::WallTime now) const;

    friend bool operator==(const OrvTransferSummary&, const OrvTransferSummary&) = default;
};
