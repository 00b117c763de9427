// Deletions made in Finder: the entry that sorts an item into uploaded file, attachment folder or
// not deletable; the file and folder deletes with their request identities (an item deleted,
// put back and deleted again from the same base counts "#2" … "#64" on), the durable write and
// the wait until the service and the tree drop the item; and the usage check before a file
// delete, paced by the usage budget, whose warning puts the file back once with a usage stamp.
#include "Server/tree/OrvSource.h"

#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteOperation.h"

#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <chrono>

using DomainService::Entry;
using DomainService::EntryType;

namespace {

constexpr std::string_view recentlyDeletedRefusal =
    "Items in Recently Deleted are removed by the service after a while; nothing was deleted.";

// Whether a usage answer asks for the warning first.
bool warnsBeforeDelete(const OrvUsageAnswer& answer) {
    const auto* answered = std::get_if<OrvUsageAnswer::Answered>(&answer.value());
    // Answers of the other kinds carry no counts, so they ask for no warning here; both callers
    // deal with unknown and rate-limited reads before they get this far.
    if (!answered) return false;
    if (answered->shareLinks > 0) return true;
    // Without share links, silence needs both no versions and a complete answer: 0 versions and
    // complete gives false, 0 versions but incomplete gives true, and 1 version gives true either
    // way.
    return !(answered->versions < 1 && answered->complete);
}

}  // namespace

// Digests the item with its base content version, so a repeat of the same request gets the same
// text and finds its journal record, while a delete from another base counts as a new request. The
// prefix keeps file and folder deletes apart.
std::string OrvSource::deleteIdentity(std::string_view prefix, ItemIdentifier item, std::int64_t baseContent) {
    return std::string(prefix) + requestDigest({{"baseContent", baseContent}, {"id", item.rawValue}});
}

// ---- the entry ---------------------------------------------------------------------------------

DomainService::DeleteItemReturn OrvSource::deleteItem(ItemIdentifier item, DomainService::Version baseVersion,
                                                      bool recursive) {
    waitUntilReady();
    if (!isOn(fileDeletionEnabled) || flat) throw CommonError::notImplemented();
    stepRefresh("deletion preflight");
    checkReadAccess();
    // Built with the file prefix before the kind of item is known, because pending usage notices
    // are filed by file deletes alone. deleteFile derives the same text from the same item and
    // base, so the erase in the handler below hits its entry; for a folder it finds nothing.
    const std::string identity = deleteIdentity("attachment-delete:", item, baseVersion.content);

    // Copies are taken under the lock, so the journal and service work below runs without holding
    // it and a tree rebuild meanwhile cannot invalidate what is read here.
    std::optional<Entry> entry;
    std::optional<OrvRef> ref;
    {
        std::lock_guard guard(lock);
        if (auto found = entries.find(item); found != entries.end()) entry = found->second;
        if (auto known = refs.find(item); known != refs.end()) ref = known->second;
    }
    if (!entry) {
        // Gone already, as after an earlier attempt of the same delete: a kind it recorded
        // without announcing it is announced now.
        announceUnchecked(identity);
        // An acknowledged receipt for this item and base proves that an earlier attempt removed
        // it, so the repeat succeeds. Without a receipt the item is reported as missing.
        if (deletedByThisRequest(item, baseVersion.content)) return {true};
        std::lock_guard guard(lock);
        throw missingItemError(item);
    }
    {
        // Not a change of access: nothing there is the user's to delete, and no notice is due.
        std::lock_guard guard(lock);
        if (inRecentlyDeleted(*entry)) throw CommonError::refused(std::string(recentlyDeletedRefusal));
    }

    try {
        // A folder counts as deletable here when it has no ref, and a file when its ref is an
        // attachment. Other combinations, such as a document's file, end in the rejection branch.
        if (entry->type == EntryType::folder && !ref) {
            deleteFolder(*entry, baseVersion.content, recursive);
        } else if (entry->type == EntryType::file && ref && ref->kind == OrvRef::Kind::attachment) {
            deleteFile(*entry, ref->id, baseVersion.content, baseVersion.metadata);
        } else {
            throw CommonError::deletionRejected(*entry);
        }
    } catch (const CommonError& error) {
        // deleteFile throws invalid parameters when the feed cannot write attachments or the id
        // does not parse; that becomes a notice and a rejection here. Other cases pass through
        // unchanged, so a method that has already posted its own notice does not cause a second
        // one.
        if (error.errorCase() != CommonError::Case::invalidParameters) throw;
        postSnapBack(*entry, OrvRefusal::Verb::remove, OrvRefusal::Cause::notAllowed);
        throw CommonError::deletionRejected(*entry);
    } catch (const OrvWriteError& error) {
        using Kind = OrvWriteError::Kind;
        // These outcomes are not final, so the pending usage notice stays filed under the
        // identity: if a later attempt finds the item gone, the entry above still announces it.
        if (error.isNotSentOrDeferred() || error.is(Kind::outcomeUnknown) ||
            (error.is(Kind::rejected) && error.code() == OrvWriteError::transientRejection))
            throw commonError(error);
        {
            std::lock_guard guard(lock);
            // The write was turned down for good, so nothing was deleted and the filed kind must
            // not be announced by a later request.
            usageUnannounced.erase(identity);
        }
        postSnapBack(*entry, OrvRefusal::Verb::remove, OrvRefusal::Cause::refused);
        throw CommonError::deletionRejected(*entry);
    } catch (const OrvFeedError& error) {
        throw feedFailure(error);
    }
    return {};
}

bool OrvSource::deletedByThisRequest(ItemIdentifier item, std::int64_t baseContent) {
    // The entry is gone, so neither its space nor its kind is at hand: each feed is asked, under
    // both prefixes. The shared pointers keep the feeds alive while the journals are read outside
    // the lock.
    std::vector<std::shared_ptr<OrvFeed>> candidates;
    {
        std::lock_guard guard(lock);
        for (const auto& [_, candidate] : feeds) candidates.push_back(candidate);
    }
    for (const auto& candidate : candidates) {
        auto writer = std::dynamic_pointer_cast<OrvFolderWriting>(candidate);
        if (!writer) continue;
        for (const char* prefix : {"attachment-delete:", "folder-delete:"}) {
            try {
                if (writer->acknowledgedReceipt(deleteIdentity(prefix, item, baseContent))) return true;
            } catch (const std::exception& error) {
                // A record that cannot be read counts as no receipt, and the search goes on with
                // the next prefix or feed.
                logger.error("delete record unreadable: %{public}s", std::string(error.what()));
            }
        }
    }
    return false;
}

// ---- files -------------------------------------------------------------------------------------

void OrvSource::deleteFile(const Entry& entry, const std::string& attachmentId, std::int64_t baseContent,
                           std::int64_t baseMetadata) {
    // A file is deleted through the context of its parent, whereas deleteFolder uses the context
    // of the folder itself.
    const FolderContext context = folderContext(entry.parent, WriteKind::fileDeletion);
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(context.writer);
    auto attachment = OrvUUID::parse(attachmentId);
    if (!writer || !attachment) throw CommonError::invalidParameters();

    const OrvSpaceRows rows = writer->rows(false);
    // The delete goes ahead on proof from complete rows that this exact id is an upload in this
    // very item. Anything less is a retryable refusal, not a final one, since later rows may
    // supply the proof.
    const bool proven = rows.complete && std::any_of(rows.files.begin(), rows.files.end(), [&](const OrvFile& file) {
                            return file.id == attachmentId && file.source == "upload" && file.itemId == context.item.id;
                        });
    if (!proven) throw retryableRefusal("file delete: row missing, incomplete, not an upload, or in another item");

    // The identity without a cycle suffix. Usage notices are filed under it in every cycle, while
    // the journal sees the suffixed identity passed to the attempt.
    const std::string baseIdentity = deleteIdentity("attachment-delete:", entry.identifier, baseContent);
    auto attempt = [&](const std::string& identity) -> DeleteAttempt {
        DeleteAttempt outcome;
        // Read before the write is prepared below, so it tells whether an earlier call recorded
        // this identity, not whether this one did.
        outcome.replayed = writer->hasLiveRecord(identity);
        const std::int64_t base = resolvedBase(baseContent, true, entry);
        // Three cases follow. A current base without a record gets the usage check; an outdated
        // base without a record is put back; a recorded delete goes on whatever the base, because
        // it was already let through when it was recorded.
        if (base == entry.version.content) {
            if (!outcome.replayed) {
                {
                    std::lock_guard guard(lock);
                    // Drops a kind left by an earlier attempt, so that a check which now passes is
                    // not followed by an outdated notice.
                    usageUnannounced.erase(baseIdentity);
                }
                if (auto kind = usageCheck(entry, attachmentId, baseMetadata, *writer)) {
                    std::lock_guard guard(lock);
                    // Filed, not posted, because the write can still fail; announceUnchecked posts
                    // it once the dispatch has returned.
                    usageUnannounced.insert_or_assign(baseIdentity, *kind);
                }
            }
        } else if (!outcome.replayed) {
            postSnapBack(entry, OrvRefusal::Verb::remove, OrvRefusal::Cause::outOfDate);
            throw CommonError::deletionRejected(entry);
        }
        const OrvWriteOperation operation =
            writer->prepareAttachmentMutation(OrvAttachmentMutation{OrvAttachmentMutation::Delete{*attachment}}, identity);
        if (!operation.isDurableAttachmentWrite()) throw OrvWriteError::notSent("Expected an attachment operation");
        writer->dispatchAndWait(operation, false);
        announceUnchecked(baseIdentity);
        const OrvSpaceRows after = writer->rows(false);
        // Incomplete rows cannot prove that something is absent, so they end the attempt instead
        // of counting as gone.
        if (!after.complete) throw retryableRefusal("file delete: rows incomplete after the write");
        // An acknowledged write is not enough: a replayed record may belong to an earlier delete
        // after which the file was put back. Its row then still shows, and deleteThroughCycles
        // moves on to the next identity.
        outcome.gone = std::none_of(after.files.begin(), after.files.end(),
                                    [&](const OrvFile& file) { return file.id == attachmentId; });
        return outcome;
    };

    deleteThroughCycles(baseIdentity, attempt);
    waitUntilGone(entry.identifier, "attachment deletion acknowledged");
    std::lock_guard guard(lock);
    // Cleared once the tree has dropped the file, so that a file put back later starts with a
    // fresh usage read and no pending warning. Both maps are keyed by the lowercased id.
    usage.erase(asciiLowercased(attachmentId));
    usagePending.erase(asciiLowercased(attachmentId));
}

// Finds the first identity whose write really removes the item. Say X is already recorded and the
// item was put back: the attempt with X is a replay and the item still shows, so X#2 is tried; if
// that is new and the item goes, the loop ends. If X#2 is a replay too, X#3 follows.
void OrvSource::deleteThroughCycles(const std::string& identity,
                                    const std::function<DeleteAttempt(const std::string&)>& attempt) {
    DeleteAttempt outcome = attempt(identity);
    for (int cycle = 2; !outcome.gone; ++cycle) {
        // A fresh write that leaves the item showing is no restore but a view that has not caught
        // up, and another identity would only send a second delete.
        if (!outcome.replayed) throw retryableRefusal("delete: server still shows the item");
        // The last suffix tried equals the limit, which bounds the loop when every identity is a
        // replay.
        if (cycle > deleteCycleLimit)
            throw retryableRefusal("delete: too many delete-and-restore cycles of one unchanged item");
        outcome = attempt(identity + "#" + std::to_string(cycle));
    }
}

// Swaps the placeholder of a version from before the first sync for the revision noted when the
// item was created, so that a delete straight after creation can match. Without such a note the
// placeholder is returned as it came.
std::int64_t OrvSource::resolvedBase(std::int64_t component, bool content, const Entry& entry) {
    if (component != DomainService::Version::beforeFirstSyncComponent) return component;
    auto created = createdRevision(entry.identifier);
    if (!created) return component;
    return content ? created->content : created->metadata;
}

// ---- folders -----------------------------------------------------------------------------------

void OrvSource::deleteFolder(const Entry& entry, std::int64_t baseContent, bool recursive) {
    const FolderContext context = folderContext(entry.identifier, WriteKind::folderDeletion);
    std::optional<OrvUUID> folderId;
    if (context.folder) folderId = OrvUUID::parse(context.folder->id);
    if (!folderId) throw CommonError::deletionRejected(entry);
    const OrvFolder folder = *context.folder;
    auto& writer = *context.writer;

    const OrvSpaceRows rows = writer.rows(false);
    if (!rows.complete) throw retryableRefusal("folder delete: rows incomplete");
    // The set includes the folder itself, so a size above 1 means at least one subfolder. An empty
    // subfolder alone gives size 2 and no files, and still needs a recursive delete.
    const auto subtree = folderSubtree(folder.id, folder.itemId, rows);
    std::vector<OrvFile> files;
    for (const auto& file : rows.files)
        if (file.itemId == folder.itemId && file.folderId && subtree.contains(*file.folderId)) files.push_back(file);
    if ((!files.empty() || subtree.size() > 1) && !recursive) {
        postSnapBack(entry, OrvRefusal::Verb::remove, OrvRefusal::Cause::notEmpty);
        throw CommonError::deletionRejected(entry);
    }
    const std::string identity = deleteIdentity("folder-delete:", entry.identifier, baseContent);
    // A repeat of a delete already journaled completes it without asking again.
    if (!writer.hasLiveRecord(identity)) folderUsageCheck(entry, folder.id, files, writer);

    // The parameter hides the outer identity on purpose of the cycles: each looks up its own
    // suffixed record. The usage check has run once before them, unlike for files, where each
    // unrecorded cycle checks again.
    auto attempt = [&](const std::string& identity) -> DeleteAttempt {
        DeleteAttempt outcome;
        outcome.replayed = writer.hasLiveRecord(identity);
        const std::int64_t base = resolvedBase(baseContent, true, entry);
        if (base != entry.version.content && !outcome.replayed) {
            postSnapBack(entry, OrvRefusal::Verb::remove, OrvRefusal::Cause::outOfDate);
            throw CommonError::deletionRejected(entry);
        }
        const OrvWriteOperation operation = writer.prepare(OrvFolderMutation{OrvFolderMutation::Delete{*folderId}}, identity);
        writer.dispatchAndWait(operation, false);
        const OrvSpaceRows after = writer.rows(false);
        if (!after.complete) throw retryableRefusal("folder delete: rows incomplete after the write");
        // The folder's own row decides; rows of its contents are not looked at here.
        outcome.gone = std::none_of(after.folders.begin(), after.folders.end(),
                                    [&](const OrvFolder& row) { return row.id == folder.id; });
        return outcome;
    };

    deleteThroughCycles(identity, attempt);
    waitUntilGone(entry.identifier, "folder deletion acknowledged");
    std::lock_guard guard(lock);
    // Forgets a warning mark once the folder is gone, so a folder put back later is warned about
    // anew.
    folderUsageWarned.erase(asciiLowercased(folder.id));
}

void OrvSource::folderUsageCheck(const Entry& entry, const std::string& folderId, const std::vector<OrvFile>& files,
                                 OrvFolderWriting& writer) {
    // Returning lets the delete go ahead; throwing puts the folder back with one notice for all
    // its files. A writer without attachment support, or a folder without files, has nothing to
    // ask.
    auto* attachments = dynamic_cast<OrvAttachmentWriting*>(&writer);
    if (!attachments || files.empty()) return;
    const std::string folderKey = asciiLowercased(folderId);
    const auto now = wallClock_->now();
    {
        std::lock_guard guard(lock);
        if (auto warned = folderUsageWarned.find(folderKey); warned != folderUsageWarned.end()) {
            // The mark is used up either way. Inside the window the second delete counts as the
            // user's answer and goes ahead; after it, the files are checked afresh and may warn
            // again.
            const bool again = std::chrono::duration<double>(now - warned->second).count() < usageWarningSeconds;
            folderUsageWarned.erase(warned);
            if (again) return;  // deleted again after the warning: anyway
        }
    }
    std::optional<std::string> first;
    std::int64_t more = 0;
    for (const auto& file : files) {
        const std::string key = asciiLowercased(file.id);
        std::optional<OrvUsageAnswer> answer;
        {
            std::lock_guard guard(lock);
            if (auto cached = usage.find(key); cached != usage.end()) answer = cached->second;
        }
        if (!answer) {
            bool budgetRefused = false;
            OrvUsageAnswer read = attachments->attachmentUsage(file.id, [&] {
                if (usageBudget.take()) return true;
                // Tells a refusal by our own budget from other reasons for an unknown answer: the
                // first ends the loop, the others skip just this file.
                budgetRefused = true;
                return false;
            });
            if (const auto* unknown = std::get_if<OrvUsageAnswer::Unknown>(&read.value())) {
                logger.info("usage unknown (%{public}s); the folder delete goes ahead without a warning for it",
                            unknown->reason);
                if (budgetRefused) break;  // the budget is spent: the rest go unchecked too
                continue;
            }
            if (std::holds_alternative<OrvUsageAnswer::RateLimited>(read.value())) {
                // Further reads are held back for the block time. Leaving the loop still keeps a
                // warning found on an earlier file.
                usageBudget.block();
                logger.log("usage read answered 429; deletes go ahead without the usage warning for %ld s",
                           static_cast<long>(usageBudget.settings.rateLimit.blockSeconds));
                break;
            }
            {
                std::lock_guard guard(lock);
                usage.insert_or_assign(key, read);
            }
            answer = read;
        }
        if (!warnsBeforeDelete(*answer)) continue;
        // The notice names the first file and counts the rest: three files that warn give the name
        // of the first and a count of 2.
        if (first)
            ++more;
        else
            first = file.name;
    }
    if (!first) return;
    {
        std::lock_guard guard(lock);
        // Must be stored before the throw, or the next delete would be warned about again instead
        // of going ahead.
        folderUsageWarned.insert_or_assign(folderKey, now);
    }
    postSnapBack(entry, OrvRefusal::Verb::remove, OrvRefusal::Cause::usedElsewhere, *first, more);
    throw CommonError::deletionRejected(entry);
}

// Call with the lock held, since it reads the space map. True for entries flagged as lying in
// Recently Deleted and for that container itself.
bool OrvSource::inRecentlyDeleted(const Entry& entry) const {
    if (entry.userInfo->inRecentlyDeleted == true) return true;
    auto space = entrySpace.find(entry.identifier);
    return space != entrySpace.end() && entry.identifier == recentlyDeletedIdentifier(space->second);
}

std::set<std::string> OrvSource::folderSubtree(const std::string& folderId, const std::string& itemId,
                                               const OrvSpaceRows& rows) {
    // Walks down from the folder, which is in the result even if it has no row. With B in A and C
    // in B, starting at A gives A, B and C. A folder is pushed just when it is new to the set, so
    // rows whose parents form a loop still end.
    std::set<std::string> subtree{folderId};
    std::vector<std::string> stack{folderId};
    while (!stack.empty()) {
        const std::string parent = std::move(stack.back());
        stack.pop_back();
        for (const auto& folder : rows.folders)
            if (folder.itemId == itemId && folder.parentFolderId == parent && subtree.insert(folder.id).second)
                stack.push_back(folder.id);
    }
    return subtree;
}

void OrvSource::waitUntilGone(ItemIdentifier item, const std::string& reason) {
    // Refreshes once and looks once, without polling. If the tree still shows the item, the
    // retryable refusal brings the request back, and it then finds its journal record.
    stepRefresh(reason);
    checkReadAccess();
    std::lock_guard guard(lock);
    if (entries.contains(item)) throw retryableRefusal("delete: projection still shows the item");
}

// ---- the usage check -----------------------------------------------------------------------------

std::optional<OrvUncheckedDeletes::Kind> OrvSource::usageCheck(const Entry& entry, const std::string& attachmentId,
                                                               std::int64_t baseMetadata, OrvAttachmentWriting& writer) {
    using Kind = OrvUncheckedDeletes::Kind;
    // No value means the delete needs no notice, a kind means it goes ahead and is announced
    // afterwards, and an exception holds it back. A base taken from a version that already carried
    // the warning stamp means the user has seen it, so nothing is asked again.
    if (usageWarningSeen(resolvedBase(baseMetadata, false, entry), entry)) return std::nullopt;

    const std::string key = asciiLowercased(attachmentId);
    std::optional<OrvUsageAnswer> answer;
    {
        std::lock_guard guard(lock);
        // A retry while the stamp is awaited reuses the stored answer and spends no budget.
        answer = pendingUsageWarning(key);
    }
    if (!answer) {
        bool budgetRefused = false;
        OrvUsageAnswer read = writer.attachmentUsage(attachmentId, [&] {
            if (usageBudget.take()) return true;
            budgetRefused = true;
            return false;
        });
        if (const auto* unknown = std::get_if<OrvUsageAnswer::Unknown>(&read.value())) {
            logger.info("usage unknown (%{public}s); the delete goes ahead without a warning", unknown->reason);
            // Only a read refused by the budget is announced as unchecked; an answer unknown for
            // another reason passes with a log line.
            return budgetRefused ? std::optional(Kind::unchecked) : std::nullopt;
        }
        if (std::holds_alternative<OrvUsageAnswer::RateLimited>(read.value())) {
            usageBudget.block();
            logger.log("usage read answered 429; deletes go ahead without the usage warning for %ld s",
                       static_cast<long>(usageBudget.settings.rateLimit.blockSeconds));
            return Kind::unchecked;
        }
        {
            std::lock_guard guard(lock);
            // Kept so that a retry can pick it up through pendingUsageWarning.
            usage.insert_or_assign(key, read);
        }
        answer = read;
    }
    if (!warnsBeforeDelete(*answer)) return std::nullopt;

    // The warning: rebuild so the tree stamps the file, then put it back once showing the stamp.
    stepRefresh("usage warning");
    checkReadAccess();
    std::optional<Entry> current;
    {
        std::lock_guard guard(lock);
        if (auto found = entries.find(entry.identifier); found != entries.end()) current = found->second;
        if (!current) usagePending.erase(key);
    }
    if (!current) {
        logger.error("usage warning not stamped: the file left the projection; the delete goes ahead without it");
        return std::nullopt;
    }
    // The stamp is in the tree, so the file is put back showing it. A further delete from that
    // version passes usageWarningSeen.
    if (current->userInfo->deleteWarningState == 1) {
        {
            std::lock_guard guard(lock);
            usagePending.erase(key);
        }
        postSnapBack(*current, OrvRefusal::Verb::remove, OrvRefusal::Cause::usedElsewhere);
        throw CommonError::deletionRejected(*current);
    }
    const auto now = wallClock_->now();
    {
        std::lock_guard guard(lock);
        auto pending = usagePending.find(key);
        OrvUsagePending record = pending == usagePending.end() ? OrvUsagePending{now, 0} : pending->second;
        // Counts this try before testing it. With a limit of 3, tries one to three ask for a retry
        // as long as the time window is open, and the fourth goes ahead. The window runs from the
        // first try, since the stored start time is carried over.
        record.attempts += 1;
        if (record.attempts <= usageWarningTries &&
            std::chrono::duration<double>(now - record.since).count() < usageWarningSeconds) {
            usagePending.insert_or_assign(key, record);
            throw retryableRefusal("usage warning not stamped yet");
        }
        usagePending.erase(key);
    }
    logger.error("usage warning still not stamped after %ld tries or %ld s; the delete goes ahead without it",
                 static_cast<long>(usageWarningTries), static_cast<long>(usageWarningSeconds));
    // Unlike unchecked, this kind says that the use elsewhere was known but the warning could not
    // be shown.
    return Kind::shared;
}

// Call with the lock held. A pending mark is good only while the stored answer still warns;
// otherwise the mark is dropped and the caller reads usage again.
std::optional<OrvUsageAnswer> OrvSource::pendingUsageWarning(const std::string& attachmentKey) {
    if (!usagePending.contains(attachmentKey)) return std::nullopt;
    if (auto cached = usage.find(attachmentKey); cached != usage.end() && cached->second.isAnswer() &&
                                                 cached->second.warns())
        return cached->second;
    usagePending.erase(attachmentKey);
    return std::nullopt;
}

bool OrvSource::usageWarningSeen(std::int64_t base, const Entry& entry) {
    if (entry.type != EntryType::file || entry.userInfo->deleteWarningState != 1) return false;
    // A version does not tell its generation, so the base is compared with the identities of
    // generations 0 to 31 for the stamped entry. A match shows that the delete started from a
    // version with the stamp.
    for (std::int64_t generation = 0; generation < 32; ++generation)
        if (base == fileVersionIdentity(entry, generation, true)) return true;
    return false;
}

void OrvSource::announceUnchecked(const std::string& identity) {
    std::optional<OrvUncheckedDeletes::Kind> kind;
    {
        std::lock_guard guard(lock);
        auto recorded = usageUnannounced.find(identity);
        if (recorded == usageUnannounced.end()) return;
        kind = recorded->second;
        // Taken out under the same lock hold that found it, so two callers cannot announce one
        // delete twice. The notice is posted after the lock is released, so observers may call
        // back into the tree.
        usageUnannounced.erase(recorded);
    }
    OrvUncheckedDeletes notice = usageBudget.noteUnchecked(*kind);
    notificationCenter_.post(OrvUncheckedDeletes::posted, std::nullopt, std::move(notice));
}
