/*
 * Answers both upload questions by joining the upload histories on disk with the proof merged from
 * the account's live sources. `listed` gathers the two halves for `transferSummary` and
 * `confirmedUploads`, and gives nothing if either half is missing, so neither answers from half
 * the facts. No result is kept between calls.
 */
#include "Server/mounts/OrvTransferReport.h"

#include "Server/journal/OrvUUID.h"
#include "Server/tree/OrvSource.h"

#include "platform/Log.h"

namespace {

platform::Logger& historyLog() { return platform::Log::logger("upload-discard"); }

struct Listed {
    OrvTransferSummary::Proof proof;
    OrvMultipartCoordinator::Histories histories;
};

// The account's proof and histories; none when either cannot be had.
std::optional<Listed> listed(const OrvFacadeScope& scope, const char* purpose) {
    const auto account = scope.recoveryAccount();
    if (!account || !scope.container) return std::nullopt;
    // The proof comes first, so without a live source of the account the histories are not scanned
    // at all.
    auto proof = OrvTransferReport::uploadProof(scope, *account);
    if (!proof) return std::nullopt;
    try {
        return Listed{std::move(*proof),
                      OrvMultipartCoordinator::histories(*scope.container / "upload-control", *account)};
    } catch (const std::exception& failure) {
        historyLog().error("❌ upload histories could not be listed for %{public}s: %{public}s", purpose,
                           std::string(failure.what()));
        return std::nullopt;
    }
}

}  // namespace

std::optional<OrvTransferSummary::Proof> OrvTransferReport::uploadProof(const OrvFacadeScope& scope,
                                                                        const std::string& account) {
    // Stays empty until a source matches, which keeps "no live source" (none) apart from "a source
    // that has seen nothing yet" (an empty proof).
    std::optional<OrvTransferSummary::Proof> proof;
    const std::string wanted = asciiLowercased(account);
    for (const auto& source : scope.sources()) {
        if (!source || asciiLowercased(source->domainIdentifier) != wanted) continue;
        auto evidence = source->uploadConfirmationEvidence();
        if (!proof) proof.emplace();
        // The first source wins: when two hold a different reference for one attachment, the one
        // earlier in `scope.sources()` is kept.
        for (auto& [attachment, reference] : evidence.current) proof->current.try_emplace(attachment, reference);
        // Former versions are united per attachment: {v1, v2} from one source and {v2, v3} from
        // another give {v1, v2, v3}.
        for (auto& [attachment, versions] : evidence.former) proof->former[attachment].merge(versions);
        proof->acknowledgedAttachments.merge(evidence.acknowledgedAttachments);
        proof->acknowledgedVersions.merge(evidence.acknowledgedVersions);
    }
    return proof;
}

std::optional<OrvTransferSummary> OrvTransferReport::transferSummary(const OrvFacadeScope& scope,
                                                                     platform::WallTime now) {
    auto found = listed(scope, "the transfer summary");
    if (!found) return std::nullopt;
    return OrvTransferSummary(found->histories.histories,
                              static_cast<std::int64_t>(found->histories.unreadable.size()), found->proof, now);
}

std::optional<std::vector<OrvConfirmedUpload>> OrvTransferReport::confirmedUploads(const OrvFacadeScope& scope,
                                                                                  platform::WallTime since) {
    auto found = listed(scope, "the upload notice");
    if (!found) return std::nullopt;
    std::vector<OrvConfirmedUpload> confirmed;
    for (const auto& history : found->histories.histories) {
        // A record saved exactly at `since` passes, so a caller that hands back the last
        // `completedAt` gets that upload again and can tell it by its key.
        if (history.phase != OrvMultipartCoordinator::Phase::completed || history.modified < since ||
            !found->proof.confirms(history.plan))
            continue;
        confirmed.push_back({history.key, asciiLowercased(history.plan.spaceId), asciiLowercased(history.plan.itemId),
                             history.plan.fileName, history.modified});
    }
    return confirmed;
}
