/*
 * Turns upload histories into batch counts and two lines of display text. The constructor drops
 * old records, sets aside those that are finished or aborted, and derives the counts, the start
 * time and the current file from what is left. It then goes back over the recent records to count
 * the confirmed ones, which needs the start time found before. The text methods only read these
 * fields.
 */
#include "Server/uploads/OrvTransferSummary.h"

#include "platform/AsciiText.h"

namespace {

using Phase = OrvMultipartCoordinator::Phase;

// Negative when `to` is earlier, so a record stamped in the future still passes the recency test.
double secondsBetween(platform::WallTime from, platform::WallTime to) {
    return std::chrono::duration<double>(to - from).count();
}

bool isSending(Phase phase) {
    return phase == Phase::creating || phase == Phase::uploading || phase == Phase::completing;
}

}  // namespace

bool OrvTransferSummary::Proof::confirms(const OrvMultipartPlan& plan) const {
    const std::string attachment = platform::asciiLowercased(plan.attachmentId);
    // A plan with a version is judged by that version alone: finding just its attachment proves
    // nothing about the new content.
    if (plan.versionId) {
        const std::string version = platform::asciiLowercased(*plan.versionId);
        if (acknowledgedVersions.count(version)) return true;
        if (auto it = current.find(attachment); it != current.end() && it->second == "version:" + version) return true;
        // A version that was already replaced by a newer one still reached the service.
        auto it = former.find(attachment);
        return it != former.end() && it->second.count(version);
    }
    return current.count(attachment) || acknowledgedAttachments.count(attachment);
}

OrvTransferSummary::OrvTransferSummary(const std::vector<OrvMultipartCoordinator::History>& histories,
                                       std::int64_t unreadableCount, const Proof& proof, platform::WallTime now)
    : unreadable(unreadableCount) {
    std::vector<const OrvMultipartCoordinator::History*> recent;
    for (const auto& history : histories)
        if (secondsBetween(history.modified, now) < activeWindow) recent.push_back(&history);

    std::vector<const OrvMultipartCoordinator::History*> open;
    for (const auto* history : recent) {
        if (history->phase == Phase::aborting || history->phase == Phase::aborted) continue;
        if (history->phase == Phase::completed && proof.confirms(history->plan)) continue;
        open.push_back(history);
    }
    // With nothing open, the counts stay 0 even if confirmed uploads exist; only `unreadable` is
    // set.
    if (open.empty()) return;

    startedAt = open.front()->started;
    const OrvMultipartCoordinator::History* newest = nullptr;
    for (const auto* history : open) {
        if (history->started < *startedAt) startedAt = history->started;
        // On equal times the earlier entry in the list stays.
        if (isSending(history->phase) && (!newest || history->modified > newest->modified)) newest = history;
        switch (history->phase) {
            case Phase::prepared: ++waiting; break;
            case Phase::creating:
            case Phase::uploading:
            case Phase::completing: ++sending; break;
            case Phase::completed: ++awaitingConfirmation; break;
            default: break;
        }
    }
    if (newest) currentFile = newest->plan.fileName;
    // With open uploads started at 10:00 and 10:20, one confirmed and last changed at 10:05
    // counts, one at 9:55 belongs to an earlier batch.
    for (const auto* history : recent)
        if (history->phase == Phase::completed && history->modified >= *startedAt && proof.confirms(history->plan))
            ++confirmed;
}

std::optional<std::string> OrvTransferSummary::menuDetail() const {
    // Unreadable uploads alone give no text.
    if (unfinished() < 1) return std::nullopt;
    std::string out = std::to_string(confirmed) + " confirmed online so far";
    if (waiting + sending > 0) out += " · " + std::to_string(waiting + sending) + " uploading";
    if (awaitingConfirmation > 0) out += " · " + std::to_string(awaitingConfirmation) + " waiting to be confirmed";
    if (unreadable == 1) out += " · 1 upload can't be read";
    if (unreadable > 1) out += " · " + std::to_string(unreadable) + " uploads can't be read";
    return out;
}

std::optional<std::string> OrvTransferSummary::progressDetail(platform::WallTime now) const {
    if (sending < 1 || !startedAt) return std::nullopt;
    // Fractions are cut off: 3,700 s gives 61, shown as "1 h 1 min".
    const auto minutes = static_cast<std::int64_t>(secondsBetween(*startedAt, now) / 60);
    std::string elapsed;
    if (minutes < 1)
        elapsed = "under a minute so far";
    else if (minutes < 60)
        elapsed = std::to_string(minutes) + " min so far";
    else
        elapsed = std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min so far";
    std::string head = currentFile ? "Sending “" + *currentFile + "”" : std::string("Sending a saved file");
    // The named file is itself among `sending`, so 3 gives "and 2 more".
    if (sending != 1) head += " and " + std::to_string(sending - 1) + " more";
    return head + " · " + elapsed;
}
