// Recently Deleted reads and Put Back. A space's deleted files and folders are read through its
// feed and cached with the time of the read (a failed read keeps the old rows), and every Recently
// Deleted identifier keeps a reference back to its row. Put Back restores one item with a durable
// "attachment.restore" or "folder.restore" that carries the deletion time Finder saw, so the
// service restores it only while that deletion still stands, and confirms the row is live again.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteOperation.h"

#include "platform/Log.h"

using DomainService::Entry;

namespace {

// Two halves meet in `trash` and `trashRefs`, both guarded by the lock: trash reads fill them for
// each space, and Put Back uses them to find the service row behind an identifier. Put Back works
// through its items one by one, collects their failures, reads the touched spaces again, refreshes
// the tree once and only then reports. A single item passes from its reference to the deleted row,
// the owning project, the permission and the write, and ends with a check that the row is live.
// Calls to the feed run without the lock.
const std::string openQuote = "\u201C";
const std::string closeQuote = "\u201D";

std::string quoted(const std::string& name) { return openQuote + name + closeQuote; }

std::string noLongerThere(const std::string& name) { return quoted(name) + " is no longer in Recently Deleted."; }

// The suffix keeps a deleted row's identifier apart from the one hashed from the bare id, and
// lower-casing makes the id's letter case irrelevant. A hash cannot be turned back into a row id,
// which is why references are kept.
OrvSource::ItemIdentifier trashIdentifier(const std::string& rowId) {
    return OrvItemIdentity::itemId(asciiLowercased(rowId) + ":trash");
}

}  // namespace

// ---- Recently Deleted reads ------------------------------------------------------------------

bool OrvSource::readTrash(const std::string& space, std::int64_t signature, bool keepSignature) {
    const std::string key = asciiLowercased(space);
    const auto now = wallClock_->now();
    // With no feed, or one without attachment writing, `fresh` stays empty and the attempt is not
    // marked as failed.
    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(feed(key));
    std::optional<OrvTrashRows> fresh;
    bool failed = false;
    if (writer) {
        try {
            fresh = writer->trashedRows();
        } catch (const std::exception& error) {
            logger.error("trash read failed for space %{public}s: %{public}s", key.substr(0, 8), std::string(error.what()));
            failed = true;
        }
    }
    // Taken only after the feed has answered, so a slow read does not block other users of the
    // tree.
    std::lock_guard guard(lock);
    std::optional<OrvTrashState> old;
    if (auto found = trash.find(key); found != trash.end()) old = found->second;
    OrvTrashState state;
    state.rows = fresh ? fresh : (old ? old->rows : std::nullopt);
    state.attemptedAt = now;
    // Put Back reads with `keepSignature` and a signature of 0, which leaves the stored signature
    // as it was. A space without earlier state gets 0.
    state.signature = keepSignature ? (old ? old->signature : 0) : signature;
    state.failed = failed;
    trash.insert_or_assign(key, state);
    if (!fresh) return false;
    recordTrashRefs(*fresh, key);
    // The first successful read of a space counts as a change, even when it finds nothing. Later
    // ones count only if the files or folders differ.
    return !old || !old->rows || old->rows->files != fresh->files || old->rows->folders != fresh->folders;
}

// Reads one space's trash and asks for a tree refresh only if the rows changed. The strong pointer
// taken here keeps the builder alive for the length of the read.
void OrvSource::runTrashRead(const std::weak_ptr<OrvSource>& weak, const std::string& space, std::int64_t signature) {
    auto source = weak.lock();
    if (!source) return;
    bool changed = false;
    try {
        changed = source->services_ && source->services_->readTrash(space, signature, false);
    } catch (const std::exception& error) {
        source->logger.error("trash read failed for space %{public}s: %{public}s", space.substr(0, 8),
                             std::string(error.what()));
    }
    {
        // Reached after a failed read too; otherwise the space would stay marked as scheduled.
        std::lock_guard guard(source->lock);
        source->trashReadsScheduled.erase(space);
    }
    if (!changed) return;
    // The refresh is queued instead of run here. It lists no versions and keeps the version
    // entries the tree has.
    source->onRefreshQueue([](OrvSource& live) {
        if (live.services_) live.services_->refresh({"trash", false, true});
    });
}

// The caller holds the lock. A reference can outlive its row in the cached list, so a later Put
// Back still knows the space, row id and name.
void OrvSource::recordTrashRefs(const OrvTrashRows& rows, const std::string& space) {
    for (const auto& file : rows.files)
        trashRefs.insert_or_assign(trashIdentifier(file.id), OrvTrashRef{space, asciiLowercased(file.id), false, file.name});
    for (const auto& folder : rows.folders)
        trashRefs.insert_or_assign(trashIdentifier(folder.id),
                                   OrvTrashRef{space, asciiLowercased(folder.id), true, folder.name});
    if (trashRefs.size() <= trashRefLimit) return;
    // Over the limit, references without a cached row are dropped. Those with one stay, even if
    // the map then remains above the limit. The caller stores the new state first, so rows just
    // read count as cached.
    std::unordered_set<ItemIdentifier> cached;
    for (const auto& [key, state] : trash) {
        if (!state.rows) continue;
        for (const auto& file : state.rows->files) cached.insert(trashIdentifier(file.id));
        for (const auto& folder : state.rows->folders) cached.insert(trashIdentifier(folder.id));
    }
    std::erase_if(trashRefs, [&](const auto& ref) { return !cached.contains(ref.first); });
}

// ---- Put Back --------------------------------------------------------------------------------------

DomainService::PutBackReturn OrvSource::putBack(const DomainService::PutBackParameter& request) {
    waitUntilReady();
    if (!isOn(fileDeletionEnabled) || flat) throw CommonError::notImplemented();
    if (request.identifiers.empty()) throw CommonError::invalidParameters();

    // `touched` holds the spaces to read again, `refusals` the texts meant for the user, `kept`
    // the first other error, and `already` the items that needed no write.
    std::set<std::string> touched;
    std::vector<std::string> refusals;
    std::exception_ptr kept;
    std::int64_t already = 0;
    for (const ItemIdentifier item : request.identifiers) {
        try {
            if (restoreItem(item, touched)) ++already;
        } catch (const CommonError& error) {
            // One failing item does not stop the rest. Refusals with a text can be joined into one
            // message; of the other errors only the first survives.
            if (error.errorCase() == CommonError::Case::refused && error.message())
                refusals.push_back(*error.message());
            else if (!kept)
                kept = std::current_exception();
        } catch (...) {
            if (!kept) kept = std::current_exception();
        }
    }
    // Done even when items failed, since others may have been restored. A failed read is only
    // logged, because it does not undo a restore.
    for (const auto& space : touched) {
        try {
            if (services_) services_->readTrash(space, 0, true);
        } catch (const std::exception& error) {
            logger.error("trash read failed for space %{public}s: %{public}s", space.substr(0, 8),
                         std::string(error.what()));
        }
    }
    stepRefresh("put back");
    // Another error outranks the refusals: with one item refused and one failing otherwise, the
    // caller gets the second error.
    if (kept) std::rethrow_exception(kept);
    if (refusals.size() == 1) throw CommonError::refused(refusals.front());
    if (refusals.size() > 1) {
        // With three refusals the text is the first one followed by "2 other items could not be
        // put back either."; with two it says "1 other item".
        const std::size_t others = refusals.size() - 1;
        throw CommonError::refused(refusals.front() + " " + std::to_string(others) + " other item" +
                                   (others == 1 ? "" : "s") + " could not be put back either.");
    }
    DomainService::PutBackReturn answer;
    if (already > 0) answer.alreadyDone = already;
    return answer;
}

// Looks for the item among the restores the feeds have recorded as acknowledged: in the given
// space's feed, or in every feed when the space is unknown. Records that cannot be read count as
// no match, and the next feed is tried.
bool OrvSource::restoredByThisRequest(ItemIdentifier item, const std::optional<std::string>& space) {
    std::vector<std::shared_ptr<OrvFeed>> candidates;
    {
        std::lock_guard guard(lock);
        if (space) {
            if (auto found = feeds.find(asciiLowercased(*space)); found != feeds.end()) candidates.push_back(found->second);
        } else {
            for (const auto& [_, candidate] : feeds) candidates.push_back(candidate);
        }
    }
    for (const auto& candidate : candidates) {
        auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(candidate);
        if (!writer) continue;
        try {
            for (const auto& id : writer->acknowledgedAttachmentWrites().restoredIds)
                if (trashIdentifier(id) == item) return true;
        } catch (const std::exception& error) {
            logger.error("put-back records unreadable: %{public}s", std::string(error.what()));
        }
    }
    return false;
}

// The caller must hold the lock. Entry, space and reference are looked up separately, and each may
// be missing. Without a stored reference, the cached rows of the item's space are searched by
// hashing each id; without a space too, `ref` stays empty.
OrvSource::RestoreTarget OrvSource::restoreTarget(ItemIdentifier item) const {
    RestoreTarget target;
    if (auto entry = entries.find(item); entry != entries.end()) target.entry = entry->second;
    if (auto space = entrySpace.find(item); space != entrySpace.end()) target.space = space->second;
    if (auto ref = trashRefs.find(item); ref != trashRefs.end()) {
        target.ref = ref->second;
        return target;
    }
    if (!target.space) return target;
    auto state = trash.find(*target.space);
    if (state == trash.end() || !state->second.rows) return target;
    for (const auto& file : state->second.rows->files)
        if (trashIdentifier(file.id) == item) {
            target.ref = OrvTrashRef{*target.space, asciiLowercased(file.id), false, file.name};
            return target;
        }
    for (const auto& folder : state->second.rows->folders)
        if (trashIdentifier(folder.id) == item) {
            target.ref = OrvTrashRef{*target.space, asciiLowercased(folder.id), true, folder.name};
            return target;
        }
    return target;
}

// Returns the row as just read, so the restore carries the deletion time the service reports now.
// `rowId` is already lower-case, so only the row's side is converted.
std::optional<OrvSource::TrashedRow> OrvSource::matchTrashedRow(const OrvTrashRows& rows, const OrvTrashRef& ref) {
    if (ref.folder) {
        for (const auto& folder : rows.folders)
            if (asciiLowercased(folder.id) == ref.rowId)
                return TrashedRow{asciiLowercased(folder.id), folder.itemId, folder.deletedAt};
    } else {
        for (const auto& file : rows.files)
            if (asciiLowercased(file.id) == ref.rowId)
                return TrashedRow{asciiLowercased(file.id), file.itemId, file.deletedAt};
    }
    return std::nullopt;
}

bool OrvSource::rowIsLive(const OrvSpaceRows& rows, const OrvTrashRef& ref) {
    if (ref.folder)
        return std::any_of(rows.folders.begin(), rows.folders.end(),
                           [&](const OrvFolder& folder) { return asciiLowercased(folder.id) == ref.rowId; });
    return std::any_of(rows.files.begin(), rows.files.end(),
                       [&](const OrvFile& file) { return asciiLowercased(file.id) == ref.rowId; });
}

// No text for `other`: the caller then reads the row again and words the refusal by what it finds.
std::optional<std::string> OrvSource::putBackRejectionText(OrvRestoreRejectionKind kind, const std::string& name) {
    switch (kind) {
        case OrvRestoreRejectionKind::deletedAgain:
            return quoted(name) +
                   " was deleted again on Orv after you chose Put Back, so it stays in Recently Deleted. Put it back "
                   "again if you still want it.";
        case OrvRestoreRejectionKind::deletionTimeMismatch:
            return "Orvale couldn't put " + quoted(name) +
                   " back because Recently Deleted changed on Orv. It is still there; try Put Back again.";
        case OrvRestoreRejectionKind::notFound: return noLongerThere(name);
        case OrvRestoreRejectionKind::other: break;
    }
    return std::nullopt;
}

// Returns true if an acknowledged restore had already brought the item back, so nothing was sent.
// Returns false after a write of its own, or if the row is live without such a record. Everything
// else is an exception.
bool OrvSource::restoreItem(ItemIdentifier item, std::set<std::string>& touched) {
    RestoreTarget target;
    {
        std::lock_guard guard(lock);
        target = restoreTarget(item);
    }
    if (target.space) touched.insert(*target.space);
    // An item shown outside Recently Deleted cannot be put back. A missing entry is accepted,
    // because a reference alone can be enough.
    if (target.entry && target.entry->userInfo->inRecentlyDeleted != true) throw CommonError::invalidParameters();
    if (!target.ref && target.entry && target.space && services_) {
        // After a restart the tree shows Recently Deleted as it saved it, before the space's trash
        // is read again: read it now rather than call a shown item gone.
        bool unread;
        {
            std::lock_guard guard(lock);
            auto state = trash.find(*target.space);
            // Only a space without any cached rows is read here; where rows exist, the item's
            // absence from them stands.
            unread = state == trash.end() || !state->second.rows;
        }
        if (unread) {
            try {
                services_->readTrash(*target.space, 0, true);
            } catch (const std::exception& error) {
                logger.error("trash read failed for space %{public}s: %{public}s", target.space->substr(0, 8),
                             std::string(error.what()));
            }
            // Looked up again because a successful read records new references.
            std::lock_guard guard(lock);
            target = restoreTarget(item);
        }
    }
    if (!target.ref) {
        // A missing reference can also mean that an earlier attempt succeeded, which counts as
        // done and not as a refusal.
        if (restoredByThisRequest(item, target.space)) return true;
        throw CommonError::refused("This item is no longer in Recently Deleted.");
    }
    const OrvTrashRef ref = *target.ref;
    // Messages use the name Finder shows where there is one, since it can differ from the
    // service's.
    const std::string name = target.entry ? target.entry->name : ref.name;
    touched.insert(ref.space);

    auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(feed(asciiLowercased(ref.space)));
    if (!writer) throw retryableRefusal("put back: no live feed for the space");

    // The refusal after a write the service turned down: what Recently Deleted says now.
    auto reread = [&]() -> CommonError {
        // Failures of this read are caught here, so they become a refusal of their own and do not
        // escape from the error mapping that calls it.
        try {
            if (!matchTrashedRow(writer->trashedRow(ref.rowId, ref.folder), ref))
                return CommonError::refused(noLongerThere(name));
        } catch (const std::exception&) {
            return CommonError::refused("Orvale couldn't put " + quoted(name) + " back.");
        }
        return CommonError::refused("Orvale couldn't put " + quoted(name) + " back. It is still in Recently Deleted.");
    };
    // Failures of the reads and the write itself.
    auto mapped = [&](std::exception_ptr error) -> std::exception_ptr {
        using Kind = OrvWriteError::Kind;
        // Rethrown to sort it by type. The transient rejection must be tested before the general
        // one, which would match it too. Errors of other types pass through unchanged.
        try {
            std::rethrow_exception(error);
        } catch (const OrvWriteError& writeError) {
            if (writeError.is(Kind::rejected) && writeError.code() == OrvWriteError::transientRejection)
                return std::make_exception_ptr(CommonError::refused(
                    "Orv refused to put " + quoted(name) + " back. If you can still edit its project, try again."));
            if (writeError.is(Kind::rejected) || writeError.is(Kind::conflictedCopy) || writeError.is(Kind::staleBase))
                return std::make_exception_ptr(reread());
            if (writeError.is(Kind::notApplied)) {
                if (auto text = putBackRejectionText(restoreRejectionKind(writeError.reason()), name))
                    return std::make_exception_ptr(CommonError::refused(*text));
                return std::make_exception_ptr(reread());
            }
            return std::make_exception_ptr(commonError(writeError));
        } catch (const OrvFeedError& feedError) {
            return std::make_exception_ptr(feedFailure(feedError));
        } catch (...) {
            return error;
        }
    };

    std::optional<TrashedRow> row;
    OrvSpaceRows rows;
    try {
        // The deleted row is read before the live rows. In the opposite order, an item restored
        // between the two reads could appear in neither and be reported as gone.
        row = matchTrashedRow(writer->trashedRow(ref.rowId, ref.folder), ref);
        rows = writer->rows(false);
    } catch (...) {
        std::rethrow_exception(mapped(std::current_exception()));
    }
    // Incomplete rows cannot prove that something is absent, and the checks below depend on that.
    if (!rows.complete) throw retryableRefusal("put back: rows incomplete");
    if (!row) {
        // Back already: by an earlier attempt of this request, or by someone else.
        if (rowIsLive(rows, ref)) return restoredByThisRequest(item, ref.space);
        throw CommonError::refused(noLongerThere(name));
    }
    const bool accepts = ref.folder ? writer->folderWritesAvailable() : writer->attachmentWritesAvailable();
    if (!accepts) throw retryableRefusal("put back: writes unavailable on this socket (offline, old server or handshake pending)");
    auto rowId = OrvUUID::parse(row->id);
    if (!rowId) throw CommonError::invalidParameters();

    const std::string archivedText =
        quoted(name) + " can't be put back because its project is archived or no longer available.";
    // The work item holding the row must be present and not archived. Its root project is checked
    // separately, so an active item under an archived project is refused as well.
    auto owner = std::find_if(rows.items.begin(), rows.items.end(), [&](const OrvItem& candidate) {
        return asciiLowercased(candidate.id) == asciiLowercased(row->itemId);
    });
    if (owner == rows.items.end() || owner->archivedAt) throw CommonError::refused(archivedText);
    const std::string rootProjectId = owner->rootProjectId;
    const bool rootLive = std::any_of(rows.items.begin(), rows.items.end(), [&](const OrvItem& candidate) {
        return candidate.id == rootProjectId && !candidate.parentId && !candidate.archivedAt;
    });
    if (!rootLive) throw CommonError::refused(archivedText);

    std::set<std::string> writable;
    try {
        // A failed permission check is retryable because the answer is unknown; a project missing
        // from the result is a plain refusal.
        writable = writableProjects({rootProjectId}, std::dynamic_pointer_cast<OrvFeed>(writer), false, 0);
    } catch (const std::exception& error) {
        logger.error("write permission of project %{public}s unknown: %{public}s", rootProjectId.substr(0, 8),
                     std::string(error.what()));
        throw retryableRefusal("put back: write permission unknown");
    }
    if (!writable.contains(asciiLowercased(rootProjectId)))
        throw CommonError::refused("You don't have permission to put " + quoted(name) + " back.");
    checkReadAccess();

    // Built from the row id and its deletion time. Retrying the same deletion gives the same
    // identity, while an item deleted again at another time gets a new one and so a new write.
    const std::string identity = std::string(ref.folder ? "folder-restore:" : "attachment-restore:") +
                                 requestDigest({{"deletedAt", row->deletedAt}, {"id", row->id}});
    try {
        // Comes before the prepare call, which uses this same identity.
        writer->forgetDismissedRestore(identity);
        if (ref.folder) {
            const auto operation = writer->prepare(OrvFolderMutation{OrvFolderMutation::Restore{*rowId, row->deletedAt}}, identity);
            writer->dispatchAndWait(operation, false);
        } else {
            const auto operation = writer->prepareAttachmentMutation(
                OrvAttachmentMutation{OrvAttachmentMutation::Restore{*rowId, row->deletedAt}}, identity);
            // Tested between prepare and dispatch, so an operation of another kind is not sent.
            if (!operation.isDurableAttachmentWrite()) throw OrvWriteError::notSent("Expected an attachment operation");
            writer->dispatchAndWait(operation, false);
        }
        rows = writer->rows(false);
    } catch (...) {
        std::rethrow_exception(mapped(std::current_exception()));
    }
    if (!rows.complete) throw retryableRefusal("put back: rows incomplete after the write");
    // An acknowledgement without a live row is not reported as success. If the row has left the
    // trash by the next attempt, that attempt settles the item without a second write.
    if (!rowIsLive(rows, ref)) throw retryableRefusal("put back: acknowledged but the row is not live");
    return false;
}
