// The feed's rows: snapshot intake, attachment pages, delta frames and what the feed does with the
// resume cursor's decisions.
#include "Common/OrvCrashReporting.h"
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/feed/OrvTeammateFile.h"
#include "Server/journal/OrvParkedWrites.h"
#include "platform/Log.h"

#include <algorithm>

namespace {

using json::Json;
using orvfeed::member;
using Kind = OrvResumeCursor::Action::Kind;

platform::Logger& feedLog() {
    static platform::Logger& logger = platform::Log::logger("sync-feed");
    return logger;
}

// The snapshot's "syncId": the integer part of any number, true as 1; 0 for anything else and
// for numbers outside the 64-bit range.
std::int64_t snapshotSyncId(const Json& frame) {
    const Json* value = member(frame, "syncId");
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return orvfeed::truncatedInt64(*value).value_or(0);
}

bool flagIsTrue(const Json* meta, const char* key) {
    const Json* value = meta ? member(*meta, key) : nullptr;
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

void OrvSyncFeed::handleSnapshot(const Json& frame) {
    awaitingSnapshot_ = false;
    completenessWork_.cancel();
    completenessWork_ = {};
    const Json* state = member(frame, "state");
    if (!state || !state->is_object()) {
        feedLog().error("snapshot without state");
        return refuseSnapshot("invalid snapshot");
    }
    for (const auto& name : snapshotBucketNames()) {
        const Json* bucket = member(*state, name);
        if (!bucket || !isArrayOfObjects(*bucket)) {
            feedLog().error("snapshot has an invalid or missing %{public}s bucket; previous tree retained", name);
            return refuseSnapshot("invalid snapshot");
        }
    }
    const std::int64_t syncId = snapshotSyncId(frame);
    const Json* meta = member(frame, "meta");
    if (meta && !meta->is_object()) meta = nullptr;
    const bool truncated = flagIsTrue(meta, "attachmentsTruncated") || flagIsTrue(meta, "foldersTruncated");

    auto decoded = OrvRowStore::decodeRowStore(*state);
    if (decoded.dropped > 0) {
        feedLog().error("snapshot: %ld invalid rows; previous tree retained", static_cast<long>(decoded.dropped));
        return refuseSnapshot("invalid snapshot rows");
    }
    if (decoded.legacy > 0)
        feedLog().info("snapshot: %ld legacy-shaped rows read with the store's defaults (F26)",
                       static_cast<long>(decoded.legacy));

    std::vector<std::string> pages;
    if (truncated) {
        pages.reserve(decoded.rows.items.size());
        for (const auto& [id, item] : decoded.rows.items) pages.push_back(id);
    }
    const auto& rows = decoded.rows;
    const long counts[] = {static_cast<long>(rows.items.size()),    static_cast<long>(rows.folders.size()),
                           static_cast<long>(rows.files.size()),    static_cast<long>(rows.versions.size()),
                           static_cast<long>(rows.docs.size()),     static_cast<long>(rows.docFolders.size())};

    ++pageGeneration_;
    completenessWork_.cancel();
    completenessWork_ = {};
    OrvResumeCursor::Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        outcome = resume_.applySnapshot(std::move(decoded.rows), syncId, !pages.empty());
        snapshotSyncId_ = syncId;
        ++snapshotGeneration_;
        pendingPages_ = std::set<std::string>(pages.begin(), pages.end());
        if (resnapshotAfterPages_) {
            snapshotInvalidated_ = true;
            resume_.stale = true;
        } else if (truncated) {
            snapshotInvalidated_ = pages.empty();
            if (pages.empty()) resume_.stale = true;
        } else {
            snapshotInvalidated_ = false;
        }
        signedOut_ = false;
    }
    notifyProgress();
    feedLog().info("space %{public}s: snapshot syncId %lld — %ld items, %ld folders, %ld files, %ld versions, %ld docs, "
                   "%ld doc folders%s",
                   prefix(), static_cast<long long>(syncId), counts[0], counts[1], counts[2], counts[3], counts[4],
                   counts[5],
                   truncated ? ", TRUNCATED → " + std::to_string(pages.size()) + " pages requested" : std::string());

    const Json* verdict = member(frame, "resumeOutcome");
    std::optional<std::string> verdictText;
    if (verdict && verdict->is_string()) verdictText = verdict->get<std::string>();
    const std::optional<std::string> note =
        outcome.answeredHello ? std::nullopt : std::optional<std::string>("unsolicited");
    if (verdictText == "fallback_full" && outcome.sentCursor && *outcome.sentCursor >= 1) {
        OrvCrashReporting::report(
            OrvDriveSignal::resumeFellBackToSnapshot(*outcome.sentCursor, syncId, counts[0], counts[2], counts[1]),
            env_.wallClock->now());
        logResumeEvent("overflow-fallback", outcome.sentCursor, syncId, verdictText, &outcome, note);
    } else {
        logResumeEvent("reply-snapshot", outcome.sentCursor, syncId, verdictText, &outcome, note);
    }
    announceBackAvailable();
    if (truncated) {
        requestAttachmentPages(pages);
    } else if (resnapshotAfterPages_) {
        sendHello(false, "changes while awaiting snapshot", 0, true);
        return;
    }
    handleResumeOutcome(outcome, false);
    changeWork_.cancel();
    changeWork_ = {};
    notifyChange();
}

void OrvSyncFeed::refuseSnapshot(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        resume_.awaiting.reset();
        resume_.stale = true;
        resume_.buffer.clear();
    }
    scheduleResnapshot(reason, timings_.refusedSnapshotDelay);
}

void OrvSyncFeed::requestAttachmentPages(const std::vector<std::string>& ids) {
    completenessWork_.cancel();
    const double watchdog =
        std::max(timings_.pageTimeout, timings_.pageWatchdogBase + timings_.pageSpacing * static_cast<double>(ids.size()));
    completenessWork_ = after(watchdog, [batch = pageGeneration_](OrvSyncFeed& f) {
        if (f.pageGeneration_ != batch) return;
        bool incomplete;
        {
            std::lock_guard lock(f.mutex_);
            incomplete = !f.pendingPages_.empty() || f.snapshotInvalidated_;
        }
        if (!incomplete) return;
        feedLog().error("space %{public}s: incomplete attachment pages; retaining previous tree and reconnecting",
                        f.prefix());
        f.socketDown("attachment pages timed out", true);
    });
    for (std::size_t i = 0; i < ids.size(); ++i) {
        after(timings_.pageSpacing * static_cast<double>(i), [batch = pageGeneration_, id = ids[i]](OrvSyncFeed& f) {
            if (f.pageGeneration_ != batch || !f.task_) return;
            {
                std::lock_guard lock(f.mutex_);
                if (!f.pendingPages_.contains(id)) return;
            }
            f.send(json::dump(Json{{"type", "attachments.request"}, {"itemId", id}}), "send failed: %{public}s");
        });
    }
}

void OrvSyncFeed::handleAttachmentsPage(const Json& frame) {
    const Json* item = member(frame, "itemId");
    if (!item || !item->is_string()) return;
    const std::string& id = item->get_ref<const std::string&>();
    {
        std::lock_guard lock(mutex_);
        if (!pendingPages_.contains(id)) return;
    }
    const Json* attachments = member(frame, "attachments");
    const Json* folders = member(frame, "folders");
    if (!attachments || !folders || !isArrayOfObjects(*attachments) || !isArrayOfObjects(*folders)) return;
    if (static_cast<std::int64_t>(attachments->size()) >= OrvContract::Sync::snapshotAttachmentBudget ||
        static_cast<std::int64_t>(folders->size()) >= OrvContract::Sync::snapshotFolderBudget) {
        feedLog().error("attachment page reached the server row limit; previous tree retained");
        return;
    }
    auto deleted = [](const Json& row) {
        const Json* value = member(row, "deletedAt");
        return value && value->is_string();
    };
    std::vector<OrvFile> files;
    files.reserve(attachments->size());
    for (const auto& row : *attachments) {
        if (deleted(row)) continue;
        auto file = OrvRowStore::decodeFile(row, true);
        if (!file || file->itemId != id) return;
        files.push_back(std::move(*file));
    }
    std::vector<OrvFolder> pageFolders;
    pageFolders.reserve(folders->size());
    for (const auto& row : *folders) {
        if (deleted(row)) continue;
        auto folder = OrvRowStore::decodeFolder(row);
        if (!folder || folder->itemId != id) return;
        pageFolders.push_back(std::move(*folder));
    }
    bool remaining;
    {
        std::lock_guard lock(mutex_);
        resume_.mergeAttachmentPages(id, std::move(files), std::move(pageFolders));
        pendingPages_.erase(id);
        if (pendingPages_.empty()) resume_.pagesOutstanding = false;
        remaining = !pendingPages_.empty();
    }
    notifyProgress();
    if (remaining) return;
    completenessWork_.cancel();
    completenessWork_ = {};
    if (resnapshotAfterPages_) {
        resnapshotAfterPages_ = false;
        sendHello(false, "changes during page fetch", 0, true);
    } else {
        feedLog().info("space %{public}s: all attachment pages in", prefix());
        notifyChange();
    }
}

void OrvSyncFeed::handleDeltaFrame(Json frame) {
    std::optional<std::int64_t> before;
    OrvResumeCursor::Outcome outcome;
    const bool isReply = frame.contains("resumeOutcome");
    {
        std::lock_guard lock(mutex_);
        before = resume_.cursor;
        outcome = isReply ? resume_.handleResumeReply(frame) : resume_.acceptOpFrame(frame);
    }
    if (isReply) {
        const Json* verdict = member(frame, "resumeOutcome");
        logResumeEvent("reply-delta", outcome.sentCursor, outcome.replySyncId,
                       verdict->is_string() ? std::optional(verdict->get<std::string>()) : std::nullopt, &outcome,
                       outcome.noteText());
        handleResumeOutcome(outcome, outcome.answeredHello);
        if (outcome.action.kind != Kind::needsSnapshot && outcome.action.kind != Kind::reset) {
            if (outcome.answeredHello) {
                changeWork_.cancel();
                changeWork_ = {};
                notifyChange();
            } else if (outcome.rowsChanged) {
                scheduleChangeNotice();
            }
        }
    } else if (!outcome.buffered) {
        if (outcome.action.kind == Kind::needsSnapshot)
            logResumeEvent("forced-snapshot", outcome.sentCursor, outcome.replySyncId, std::nullopt, &outcome,
                           outcome.noteText());
        else if (outcome.action.kind == Kind::needsResume)
            logResumeEvent("gap", outcome.sentCursor, outcome.replySyncId, std::nullopt, &outcome, outcome.noteText());
        else if (outcome.note)
            logResumeEvent("live", outcome.sentCursor, outcome.replySyncId, std::nullopt, &outcome, outcome.note);
        handleResumeOutcome(outcome, false);
        if (outcome.rowsChanged) scheduleChangeNotice();
    }
    announceTeammateFiles(frame, before);
}

void OrvSyncFeed::handleResumeOutcome(const OrvResumeCursor::Outcome& outcome, bool answeredHello) {
    if (answeredHello) {
        awaitingSnapshot_ = false;
        completenessWork_.cancel();
        completenessWork_ = {};
        announceBackAvailable();
    }
    const auto& action = outcome.action;
    switch (action.kind) {
        case Kind::needsResume:
            feedLog().error("space %{public}s: %{public}s — resuming", prefix(), action.reason);
            break;
        case Kind::reset:
            feedLog().error("space %{public}s: resume cursor reset — %{public}s", prefix(), action.reason);
            logResumeEvent("reset", outcome.sentCursor, outcome.replySyncId, std::nullopt, &outcome, action.reason);
            sendHello(false, action.reason, 0, true);
            break;
        case Kind::needsSnapshot: {
            const bool loud = action.reason.starts_with("malformed") ||
                              action.reason.find("did not ask") != std::string::npos || outcome.note.has_value();
            feedLog().write(loud ? platform::LogLevel::error : platform::LogLevel::info,
                            "space %{public}s: full snapshot owed — %{public}s", prefix(), action.reason);
            std::lock_guard lock(mutex_);
            if (!pendingPages_.empty()) {
                resnapshotAfterPages_ = true;
                snapshotInvalidated_ = true;
            }
            break;
        }
        case Kind::none:
        case Kind::changed: break;
    }
    if (answeredHello && resnapshotAfterPages_ && !awaitingSnapshot_ && !pagesPending())
        sendHello(false, "changes while awaiting the reply", 0, true);
    if (awaitingSnapshot_) return;
    if (action.kind == Kind::needsResume) sendHello(true, action.reason, 0, true);
    if (action.kind == Kind::needsSnapshot) scheduleResnapshot(action.reason, timings_.resnapshotDelay);
}

void OrvSyncFeed::scheduleResnapshot(const std::string& reason, double delay) {
    if (resnapshotWork_) return;
    resnapshotWork_ = after(delay, [reason](OrvSyncFeed& f) {
        f.resnapshotWork_ = {};
        f.sendHello(false, "delta " + reason, 0, true);
    });
}

void OrvSyncFeed::scheduleChangeNotice() {
    if (changeWork_) return;
    changeWork_ = after(timings_.changeNoticeDelay, [](OrvSyncFeed& f) {
        f.changeWork_ = {};
        f.notifyChange();
    });
}

void OrvSyncFeed::announceBackAvailable() {
    if (!wasDown_) return;
    wasDown_ = false;
    env_.notifications->postDistributed(backendAvailable);
    OrvParkedWrites::postMayProceedIfParked();
}

void OrvSyncFeed::announceTeammateFiles(const Json& frame, std::optional<std::int64_t> cursorBefore) {
    auto files = OrvTeammateFile::announcements(frame, cursorBefore, accountUserId_, spaceId_,
                                                [this](const std::string& itemId) {
                                                    std::lock_guard lock(mutex_);
                                                    return OrvTeammateFile::projectOfItem(resume_.rows, itemId);
                                                });
    if (!files.empty()) env_.notifications->post(teammateFilesAdded, std::nullopt, std::move(files));
}
