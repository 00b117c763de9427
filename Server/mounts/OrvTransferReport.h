// What the drive is uploading, for the menu bar, and the uploads confirmed online since a time,
// for the notices: a fresh scan of the recovery account's upload histories judged against what the
// account's live tree builder has seen online. Nothing is written and nothing is sent; a question
// that cannot be answered whole answers nothing.
#pragma once

#include "Server/mounts/OrvFacadeScope.h"
#include "Server/uploads/OrvTransferSummary.h"

#include "platform/Clock.h"

#include <optional>
#include <string>
#include <vector>

struct OrvConfirmedUpload {
    std::string key;      // "<attachment folder>/<version folder>"
    std::string spaceId;  // lower case
    std::string itemId;   // lower case
    std::optional<std::string> fileName;
    platform::WallTime completedAt;  // when its record was last saved

    friend bool operator==(const OrvConfirmedUpload&, const OrvConfirmedUpload&) = default;
};

class OrvTransferReport {
public:
    // The merged proof of the live builders of `account` (lower case); none without one.
    static std::optional<OrvTransferSummary::Proof> uploadProof(const OrvFacadeScope& scope, const std::string& account);
    // None without an account, a container or a live builder of the account, or when the
    // histories cannot be listed.
    static std::optional<OrvTransferSummary> transferSummary(const OrvFacadeScope& scope, platform::WallTime now);
    // The completed uploads the proof confirms whose record changed at or after `since`, in the
    // listing's order; none for the same reasons as the summary.
    static std::optional<std::vector<OrvConfirmedUpload>> confirmedUploads(const OrvFacadeScope& scope,
                                                                          platform::WallTime since);

    OrvTransferReport() = delete;
};
