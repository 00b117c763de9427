// The feed's rows: snapshot intake, attachment pages, delta frames and what the feed does with the
// resume cursor's decisions.
#include "Common/OrvCrashReporting.h"
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/feed/OrvTeammateFile.h"
#include "Server/journal/OrvParkedWrites.h"
#include "platform/WorkerPool.h"
#include "platform/Log.h"

#include <algorithm>
#include <stdexcept>

namespace {

using json::Json;
using orvfeed::member;
using Kind = OrvResumeCursor::Action::Kind;

// The reference is bound on the first call, so no logger is looked up during static
// initialization.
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

// A null `meta`, a missing key and a value of another type all read as false. A number 1 or the
// text "true" does not set a flag here, unlike the syncId above, where true counts as 1.
bool flagIsTrue(const Json* meta, const char* key) {
    const Json* value = meta ? member(*meta, key) : nullptr;
    return value && value->is_boolean() && value->get<bool>();
}

// Only a string marks a deletion. A row with `deletedAt` null, absent or of another type is
// treated as live.
bool isDeleted(const Json& row) {
    const Json* value = member(row, "deletedAt");
    return value && value->is_string();
}

// ---- a project's rows read page by page from the REST tables ----

// The service's REST answers hold at most this many rows; the feed asks for pages of this size.
constexpr std::size_t restPageRows = 1000;
// A project with more rows of one kind than this many pages is not completed.
constexpr int restMostPages = 250;

// The columns of the REST tables under the names of the sync feed's rows, so the rows go through
// the same decoders as a snapshot's.
constexpr const char* fileColumns =
    "id,itemId:item_id,folderId:folder_id,fileName:file_name,fileSize:file_size,source,"
    "currentVersionId:current_version_id,contentHash:content_hash,clientModifiedAt:client_modified_at,"
    "uploadedBy:uploaded_by,createdAt:created_at,updatedAt:updated_at,deletedAt:deleted_at";
constexpr const char* folderColumns =
    "id,itemId:item_id,parentFolderId:parent_folder_id,name,createdAt:created_at,updatedAt:updated_at,"
    "deletedAt:deleted_at";

// Carries every reason for which a page-by-page read is given up, a stop and a sign-out included.
// Because it derives from std::runtime_error, the std::exception handler in startProjectRowsRead
// can turn its text into the failure that is logged.
struct RestReadFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads every live row of `project` from `table`, in id order, `restPageRows` at a time, each
// page after the last id of the one before; hands each row to `take`.
void readAllPages(OrvFeedAuth& auth, const OrvFeedAuth::Session& as, const std::string& table, const char* columns,
                  const std::string& space, const std::string& project, const std::function<bool()>& stopped,
                  const std::function<void(const Json&)>& take) {
    // Empty for the first page, which therefore has no id filter. Later it holds the last id in
    // the server's own spelling, since that is what goes into the next query; lower case is used
    // for comparing alone.
    std::optional<std::string> after;
    for (int page = 0;; ++page) {
        // Pages 0 to 249 may be requested, which bounds one table at 250 × 1000 = 250,000 rows.
        // Rows already handed to `take` are of no use after the throw, as readProjectRows then
        // returns nothing.
        if (page == restMostPages)
            throw RestReadFailure(table + " holds more than " + std::to_string(restMostPages * restPageRows) +
                                  " rows of the project");
        // Tested before each request, so a stop takes effect between pages. It has to throw: a
        // plain return would pass a partial list off as the complete one.
        if (stopped()) throw RestReadFailure("the feed stopped");
        std::vector<std::pair<std::string, std::string>> query = {
            {"select", columns}, {"space_id", "eq." + space}, {"item_id", "eq." + project}, {"deleted_at", "is.null"}};
        // Continuing after the last id, not at an offset, keeps the pages aligned when rows are
        // added or removed between two requests. An offset would then skip or repeat rows.
        if (after) query.emplace_back("id", "gt." + *after);
        query.emplace_back("order", "id.asc");
        query.emplace_back("limit", std::to_string(restPageRows));
        Json rows;
        try {
            rows = json::parse(auth.restGET(table, query, as, stopped));
        } catch (const json::DecodeError&) {
            throw RestReadFailure(table + " answered something that is not JSON");
        }
        // An answer larger than the limit is refused too, since the size of a page is what tells
        // the loop below whether more rows follow.
        if (!isArrayOfObjects(rows) || rows.size() > restPageRows)
            throw RestReadFailure(table + " answered something that is not a page of rows");
        for (const auto& row : rows) {
            // Strictly increasing ids, or a server could keep the reads going in circles.
            const Json* id = member(row, "id");
            if (!id || !id->is_string()) throw RestReadFailure(table + " answered a row without an id");
            // The order is checked without regard to letter case. An id starting with "B" after
            // one starting with "a" counts as increasing, although "B" is the smaller byte. An
            // equal id fails as well, so a row cannot be taken twice.
            std::string key = orvfeed::asciiLowercased(id->get_ref<const std::string&>());
            if (after && key <= orvfeed::asciiLowercased(*after)) throw RestReadFailure(table + " answered rows out of order");
            after = id->get<std::string>();
            take(row);
        }
        // A page that is not full ends the table. With 2,300 rows the pages hold 1000, 1000 and
        // 300; with 2,000 rows a third, empty page is needed to find the end.
        if (rows.size() < restPageRows) return;
    }
}

}  // namespace

// One pool for the whole process, created on first use. Work that waits for the network or for the
// feed's queue runs here, such as project reads and the check before a retry, so that the queue
// stays free for frames.
platform::WorkerPool& OrvSyncFeed::blockingPool() {
    static auto* pool = new platform::WorkerPool(0, 16);  // never destroyed: work may be queued during exit
    return *pool;
}

// Runs on a worker and touches no member of a feed. The account is compared before the reads, on
// the session used for them and once more afterwards, because the user can change while requests
// are under way and rows read as one user must not reach another user's tree. The result is all or
// nothing: any exception discards both lists.
OrvSyncFeed::ProjectRows OrvSyncFeed::readProjectRows(OrvFeedAuth& auth, const std::string& spaceId,
                                                      const std::string& projectId, const std::string& account,
                                                      const std::function<bool()>& stopped) {
    auto stored = auth.session();
    if (!stored || stored->userId != account) throw RestReadFailure("signed out");
    const auto session = auth.validSession();
    if (session.userId != account) throw RestReadFailure("signed out");
    ProjectRows rows;
    const std::string space = orvfeed::asciiLowercased(spaceId);
    readAllPages(auth, session, "task_attachments", fileColumns, space, projectId, stopped, [&](const Json& row) {
        // Deleted rows are skipped before decoding, so one that no longer decodes cannot fail the
        // read.
        if (isDeleted(row)) return;
        auto file = OrvRowStore::decodeFile(row, true);
        // One refused row fails the whole project. Leaving it out would let the project count as
        // complete with a file missing from it.
        if (!file || file->itemId != projectId) throw RestReadFailure("task_attachments answered a row that is refused");
        rows.files.push_back(std::move(*file));
    });
    readAllPages(auth, session, "attachment_folders", folderColumns, space, projectId, stopped, [&](const Json& row) {
        if (isDeleted(row)) return;
        auto folder = OrvRowStore::decodeFolder(row);
        if (!folder || folder->itemId != projectId)
            throw RestReadFailure("attachment_folders answered a row that is refused");
        rows.folders.push_back(std::move(*folder));
    });
    // Without this last look, a sign-out during the second table would go unnoticed.
    auto after = auth.session();
    if (!after || after->userId != account) throw RestReadFailure("signed out");
    return rows;
}

// The frame's "state" was decoded as it was read (OrvFrameReader): a snapshot never exists as one
// JSON tree.
void OrvSyncFeed::handleSnapshot(const Json& frame, OrvFrame::State state) {
    // The wait is over and the old page watchdog is stopped even if the snapshot is refused below.
    // Left set, `awaitingSnapshot_` would make confirmationSnapshot and handleResumeOutcome hold
    // back their requests for a new one.
    awaitingSnapshot_ = false;
    completenessWork_.cancel();
    completenessWork_ = {};
    if (!state.present || !state.object) {
        frameLog_.write(feedLog(), platform::LogLevel::error, "snapshot refused", "snapshot without state");
        return refuseSnapshot("invalid snapshot");
    }
    if (state.invalidBucket) {
        frameLog_.write(feedLog(), platform::LogLevel::error, "snapshot refused",
                        "snapshot has an invalid or missing %{public}s bucket; previous tree retained", *state.invalidBucket);
        return refuseSnapshot("invalid snapshot");
    }
    const std::int64_t syncId = snapshotSyncId(frame);
    const Json* meta = member(frame, "meta");
    // A `meta` that is not an object is treated as absent, so the snapshot then counts as not
    // truncated.
    if (meta && !meta->is_object()) meta = nullptr;
    const bool truncated = flagIsTrue(meta, "attachmentsTruncated") || flagIsTrue(meta, "foldersTruncated");

    auto& decoded = state.decoded;
    // A single row that does not decode refuses the whole snapshot. Applied without it, the new
    // rows would silently lack something the server still has, and that would look like a
    // deletion.
    if (decoded.dropped > 0) {
        frameLog_.write(feedLog(), platform::LogLevel::error, "snapshot refused",
                        "snapshot: %ld invalid rows; previous tree retained", static_cast<long>(decoded.dropped));
        return refuseSnapshot("invalid snapshot rows");
    }
    if (decoded.legacy > 0)
        feedLog().info("snapshot: %ld legacy-shaped rows read with the store's defaults (F26)",
                       static_cast<long>(decoded.legacy));

    std::vector<std::string> pages;
    // The two flags do not say which projects were cut, so a page is requested for each item in
    // the snapshot. The ids are collected now because the rows are moved into the cursor further
    // down.
    if (truncated) {
        pages.reserve(decoded.rows.items.size());
        for (const auto& [id, item] : decoded.rows.items) pages.push_back(id);
    }
    const auto& rows = decoded.rows;
    // Counted before the move into the cursor; the log line and the crash report below still need
    // the numbers.
    const long counts[] = {static_cast<long>(rows.items.size()),    static_cast<long>(rows.folders.size()),
                           static_cast<long>(rows.files.size()),    static_cast<long>(rows.versions.size()),
                           static_cast<long>(rows.docs.size()),     static_cast<long>(rows.docFolders.size())};

    // Page timers, watchdogs and project reads remember the generation they were started in.
    // Raising it makes those left over from an earlier snapshot drop out when they fire, even if
    // they can no longer be cancelled.
    ++pageGeneration_;
    completenessWork_.cancel();
    completenessWork_ = {};
    OrvResumeCursor::Outcome outcome;
    {
        // Rows, syncId, generation and pending pages change under one lock. The threads waiting in
        // dispatchAndWait and freshRows test these together and could otherwise take a truncated
        // snapshot for a complete one.
        std::lock_guard lock(mutex_);
        outcome = resume_.applySnapshot(std::move(decoded.rows), syncId, !pages.empty());
        snapshotSyncId_ = syncId;
        ++snapshotGeneration_;
        pendingPages_ = std::set<std::string>(pages.begin(), pages.end());
        // A change that already called for another snapshot invalidates this one on arrival. A
        // truncated snapshot stays valid as long as there are pages to wait for; without a single
        // item no page could fill the gap, so it is invalidated as well.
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
    // Called after the lock is released, because notifyProgress takes `mutex_` itself.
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
    // Reported as a fallback only if the hello carried a cursor of at least 1. A full snapshot
    // after a hello with no cursor, or with 0, is logged as an ordinary reply.
    if (verdictText == "fallback_full" && outcome.sentCursor && *outcome.sentCursor >= 1) {
        OrvCrashReporting::report(
            OrvDriveSignal::resumeFellBackToSnapshot(*outcome.sentCursor, syncId, counts[0], counts[2], counts[1]),
            env_.wallClock->now());
        logResumeEvent("overflow-fallback", outcome.sentCursor, syncId, verdictText, &outcome, note);
    } else {
        logResumeEvent("reply-snapshot", outcome.sentCursor, syncId, verdictText, &outcome, note);
    }
    announceBackAvailable();
    // With no ids nothing is requested, yet the watchdog is still armed. It finds the snapshot
    // invalidated and reconnects. When pages are requested, a renewed hello that is owed waits for
    // mergePage; without pages it goes out at once, and no change is announced for rows that are
    // already outdated.
    if (truncated) {
        requestAttachmentPages(pages);
    } else if (resnapshotAfterPages_) {
        sendHello(false, "changes while awaiting snapshot", 0, true);
        return;
    }
    handleResumeOutcome(outcome, false);
    // The notice sent now covers whatever the delayed one was scheduled for.
    changeWork_.cancel();
    changeWork_ = {};
    notifyChange();
}

// Leaves the rows alone, so readers keep the previous tree, but marks it stale and drops the
// buffered frames. The next attempt comes after a delay, so a server that repeats a bad snapshot
// is not asked in a tight loop.
void OrvSyncFeed::refuseSnapshot(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        resume_.awaiting.reset();
        resume_.stale = true;
        resume_.buffer.clear();
    }
    scheduleResnapshot(reason, timings_.refusedSnapshotDelay);
}

// Spreads the requests out: the one at index i leaves after i × pageSpacing. The watchdog grows
// with the list for that reason. With a spacing of 0.1 s, for example, 300 ids add 30 s to the
// base, while a short list still gets at least pageTimeout.
void OrvSyncFeed::requestAttachmentPages(const std::vector<std::string>& ids) {
    completenessWork_.cancel();
    const double watchdog =
        std::max(timings_.pageTimeout, timings_.pageWatchdogBase + timings_.pageSpacing * static_cast<double>(ids.size()));
    watchdogExtensions_ = 0;
    armPageWatchdog(watchdog);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        after(timings_.pageSpacing * static_cast<double>(i), [batch = pageGeneration_, id = ids[i]](OrvSyncFeed& f) {
            // By the time the timer fires, a newer snapshot may have replaced this batch, the
            // socket may be gone, or the page may already be in.
            if (f.pageGeneration_ != batch || !f.task_) return;
            {
                std::lock_guard lock(f.mutex_);
                if (!f.pendingPages_.contains(id)) return;
            }
            f.send(json::dump(Json{{"type", "attachments.request"}, {"itemId", id}}), "send failed: %{public}s");
        });
    }
}

// Replaces a running watchdog. An invalidated snapshot counts as incomplete even with no page
// pending, since no further page would repair it.
void OrvSyncFeed::armPageWatchdog(double seconds) {
    completenessWork_.cancel();
    completenessWork_ = after(seconds, [batch = pageGeneration_](OrvSyncFeed& f) {
        if (f.pageGeneration_ != batch) return;
        bool incomplete;
        {
            std::lock_guard lock(f.mutex_);
            incomplete = !f.pendingPages_.empty() || f.snapshotInvalidated_;
        }
        if (!incomplete) return;
        // A project being read page by page gets more time: each of those reads ends by itself
        // within its requests' time-outs.
        const bool reading = std::any_of(f.restReads_.begin(), f.restReads_.end(),
                                         [batch](const auto& read) { return read.second == batch; });
        // At most ten extensions of pageTimeout each, counted from the last
        // requestAttachmentPages, so a project that is slow to read cannot postpone the reconnect
        // without end. Reads from older generations do not count, as their rows are discarded
        // anyway.
        if (reading && f.watchdogExtensions_ < 10) {
            ++f.watchdogExtensions_;
            return f.armPageWatchdog(f.timings_.pageTimeout);
        }
        feedLog().error("space %{public}s: incomplete attachment pages; retaining previous tree and reconnecting",
                        f.prefix());
        f.socketDown("attachment pages timed out", true);
    });
}

// At most one read per project and generation. An entry from an older generation is overwritten,
// and the old read's answer is dropped in projectRowsRead. With no account nothing starts, and the
// project stays pending until the watchdog acts.
void OrvSyncFeed::startProjectRowsRead(const std::string& projectId) {
    if (!accountUserId_) return;
    if (auto running = restReads_.find(projectId); running != restReads_.end() && running->second == pageGeneration_)
        return;
    restReads_[projectId] = pageGeneration_;
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    // The worker gets copies of all it needs and a weak pointer, so it neither reads the feed's
    // members off the queue nor keeps the feed alive. `reach` lets it see a stop even when the
    // feed itself is gone.
    blockingPool().async([weak, reach = reach_, auth = env_.auth, space = spaceId_, projectId,
                          account = *accountUserId_, batch = pageGeneration_] {
        auto stopped = [reach] { return reach->stopping.load(); };
        std::variant<ProjectRows, std::string> result;
        try {
            // The id came from a frame and is about to become part of a REST filter.
            if (!OrvContract::isUUID(projectId)) throw RestReadFailure("the project id is not a UUID");
            result = readProjectRows(*auth, space, projectId, account, stopped);
        } catch (const OrvFeedAuth::Error& error) {
            result = error.description;
        } catch (const std::exception& error) {
            result = std::string(error.what());
        }
        // Success and failure take the same way back: a string in the variant is a failure text,
        // and projectRowsRead sorts them out.
        reachFrom(weak, reach, [batch, projectId, result = std::move(result)](OrvSyncFeed& f) mutable {
            f.projectRowsRead(batch, projectId, std::move(result));
        });
    });
}

void OrvSyncFeed::projectRowsRead(std::int64_t batch, const std::string& projectId,
                                  std::variant<ProjectRows, std::string> result) {
    // The entry is removed only if it belongs to this batch. A late answer from generation 4 must
    // not clear the entry of generation 5, or a second read could start beside the running one and
    // the watchdog would stop granting it time.
    if (auto running = restReads_.find(projectId); running != restReads_.end() && running->second == batch)
        restReads_.erase(running);
    if (batch != pageGeneration_) return;
    {
        std::lock_guard lock(mutex_);
        // A page that arrived over the socket in the meantime has already settled the project.
        if (!pendingPages_.contains(projectId)) return;
    }
    if (auto* failure = std::get_if<std::string>(&result)) {
        // The project stays pending: the page watchdog reconnects and the next snapshot tries again.
        frameLog_.write(feedLog(), platform::LogLevel::error, "project rows",
                        "space %{public}s: rows of project %{public}s could not be read page by page: %{public}s",
                        prefix(), OrvFrameLog::quote(projectId), OrvFrameLog::quote(*failure));
        return;
    }
    auto& rows = std::get<ProjectRows>(result);
    feedLog().info("space %{public}s: project %{public}s read page by page: %ld files, %ld folders", prefix(),
                   OrvFrameLog::quote(projectId), static_cast<long>(rows.files.size()),
                   static_cast<long>(rows.folders.size()));
    mergePage(projectId, std::move(rows.files), std::move(rows.folders));
}

// Both ways of filling a project end here, the page from the socket and the read from the REST
// tables. The waiting threads are woken for each project, but a change is announced after the last
// one, so readers are not sent to a half-filled tree.
void OrvSyncFeed::mergePage(const std::string& id, std::vector<OrvFile> files, std::vector<OrvFolder> folders) {
    bool remaining;
    {
        std::lock_guard lock(mutex_);
        resume_.mergeAttachmentPages(id, std::move(files), std::move(folders));
        pendingPages_.erase(id);
        if (pendingPages_.empty()) resume_.pagesOutstanding = false;
        remaining = !pendingPages_.empty();
    }
    notifyProgress();
    if (remaining) return;
    completenessWork_.cancel();
    completenessWork_ = {};
    // A change during the fetch made these rows outdated, so a new snapshot is requested in place
    // of the change notice.
    if (resnapshotAfterPages_) {
        resnapshotAfterPages_ = false;
        sendHello(false, "changes during page fetch", 0, true);
    } else {
        feedLog().info("space %{public}s: all attachment pages in", prefix());
        notifyChange();
    }
}

// A page that nobody waits for, or that is malformed, is dropped without an answer. Its project
// then stays pending, which leaves the decision to the page watchdog.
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
    // Reaching the budget exactly is enough, because a full page and a cut one look the same. With
    // a budget of N, N - 1 rows are accepted and N are not. Deleted rows count here, as the
    // server's limit applies before they are skipped below.
    if (static_cast<std::int64_t>(attachments->size()) >= OrvContract::Sync::snapshotAttachmentBudget ||
        static_cast<std::int64_t>(folders->size()) >= OrvContract::Sync::snapshotFolderBudget) {
        // The page may be cut short: the project's rows are read from the REST tables instead.
        frameLog_.write(feedLog(), platform::LogLevel::error, "page limit",
                        "attachment page reached the server row limit; reading the project's rows page by page");
        return startProjectRowsRead(id);
    }
    std::vector<OrvFile> files;
    files.reserve(attachments->size());
    for (const auto& row : *attachments) {
        if (isDeleted(row)) continue;
        auto file = OrvRowStore::decodeFile(row, true);
        // Returning drops the entire page, including the rows decoded so far; nothing has been
        // merged yet.
        if (!file || file->itemId != id) return;
        files.push_back(std::move(*file));
    }
    std::vector<OrvFolder> pageFolders;
    pageFolders.reserve(folders->size());
    for (const auto& row : *folders) {
        if (isDeleted(row)) continue;
        auto folder = OrvRowStore::decodeFolder(row);
        if (!folder || folder->itemId != id) return;
        pageFolders.push_back(std::move(*folder));
    }
    mergePage(id, std::move(files), std::move(pageFolders));
}

// A frame with "resumeOutcome" answers a hello; any other is a live change. The cursor's value is
// taken under the same lock just before the frame is applied, since announceTeammateFiles needs
// the position from before it.
void OrvSyncFeed::handleDeltaFrame(OrvResumeCursor::DeltaFrame delta) {
    // Shared with the cursor's buffer when it holds the frame back, never copied.
    const auto frame = std::make_shared<const OrvResumeCursor::DeltaFrame>(std::move(delta));
    std::optional<std::int64_t> before;
    OrvResumeCursor::Outcome outcome;
    const bool isReply = frame->members.contains("resumeOutcome");
    {
        std::lock_guard lock(mutex_);
        before = resume_.cursor;
        outcome = isReply ? resume_.handleResumeReply(*frame) : resume_.acceptOpFrame(frame);
    }
    if (isReply) {
        const Json* verdict = member(frame->members, "resumeOutcome");
        logResumeEvent("reply-delta", outcome.sentCursor, outcome.replySyncId,
                       verdict->is_string() ? std::optional(verdict->get<std::string>()) : std::nullopt, &outcome,
                       outcome.noteText());
        handleResumeOutcome(outcome, outcome.answeredHello);
        // When the outcome calls for a new snapshot, no change is announced here; handleSnapshot
        // does that once the snapshot is in. An answered hello is announced at once and makes a
        // delayed notice needless.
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
        // Frames that the cursor holds back are skipped here, as their outcome is not known yet.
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
    // Runs for a held-back frame too, so its announcement does not wait for the snapshot.
    announceTeammateFiles(*frame, before);
}

// Turns the cursor's decision into hellos. A reset sends its hello inside the switch; resume and
// snapshot requests are left to the end, where they are dropped if a snapshot is already awaited.
// `mutex_` must not be held by the caller, because it is locked in here.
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
            frameLog_.write(feedLog(), platform::LogLevel::error, "resuming", "space %{public}s: %{public}s — resuming",
                            prefix(), OrvFrameLog::quote(action.reason));
            break;
        case Kind::reset:
            frameLog_.write(feedLog(), platform::LogLevel::error, "reset", "space %{public}s: resume cursor reset — %{public}s",
                            prefix(), OrvFrameLog::quote(action.reason));
            logResumeEvent("reset", outcome.sentCursor, outcome.replySyncId, std::nullopt, &outcome, action.reason);
            sendHello(false, action.reason, 0, true);
            break;
        case Kind::needsSnapshot: {
            // Picks the log level: an ordinary debt of a snapshot is information, while malformed
            // input, an unrequested reply or an outcome with a note is logged as an error.
            const bool loud = action.reason.starts_with("malformed") ||
                              action.reason.find("did not ask") != std::string::npos || outcome.note.has_value();
            frameLog_.write(feedLog(), loud ? platform::LogLevel::error : platform::LogLevel::info, "snapshot owed",
                            "space %{public}s: full snapshot owed — %{public}s", prefix(), OrvFrameLog::quote(action.reason));
            std::lock_guard lock(mutex_);
            // Pages still being fetched are allowed to finish. The flags make mergePage ask for a
            // fresh snapshot after the last page and keep waiting threads from accepting the
            // current one.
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

// The first reason wins: requests that arrive during the delay are dropped, since the one snapshot
// answers them too. The handle is cleared before the hello so that a new request can be scheduled
// from then on.
void OrvSyncFeed::scheduleResnapshot(const std::string& reason, double delay) {
    if (resnapshotWork_) return;
    resnapshotWork_ = after(delay, [reason](OrvSyncFeed& f) {
        f.resnapshotWork_ = {};
        f.sendHello(false, "delta " + reason, 0, true);
    });
}

// Gathers a burst of changes into one notice. Later changes do not push the timer back, so under a
// steady stream readers still hear of the first change after changeNoticeDelay.
void OrvSyncFeed::scheduleChangeNotice() {
    if (changeWork_) return;
    changeWork_ = after(timings_.changeNoticeDelay, [](OrvSyncFeed& f) {
        f.changeWork_ = {};
        f.notifyChange();
    });
}

// Does something only for the first success after an outage. Both a snapshot and an answered hello
// lead here, and the flag keeps the second from announcing again.
void OrvSyncFeed::announceBackAvailable() {
    if (!wasDown_) return;
    wasDown_ = false;
    env_.notifications->postDistributed(backendAvailable);
    OrvParkedWrites::postMayProceedIfParked();
}

// The lookup locks `mutex_` for each item it resolves, so this must be called without the lock;
// the mutex is not recursive.
void OrvSyncFeed::announceTeammateFiles(const OrvResumeCursor::DeltaFrame& frame, std::optional<std::int64_t> cursorBefore) {
    auto files = OrvTeammateFile::announcements(frame, cursorBefore, accountUserId_, spaceId_,
                                                [this](const std::string& itemId) {
                                                    std::lock_guard lock(mutex_);
                                                    return OrvTeammateFile::projectOfItem(resume_.rows, itemId);
                                                });
    if (!files.empty()) env_.notifications->post(teammateFilesAdded, std::nullopt, std::move(files));
}
