// What every Finder write shares: the folder context that says where a write goes and which feed
// carries it, the check of a new name, name-based identifiers and request digests, the mapping of
// failures to what the extension gets, created revisions, the stale-base test with its history
// walk, the answer to an acknowledged write a later server change overtook, items in transit,
// step refreshes and snap-back notices; and the small checks of bases, rows and folders.
#include "Server/tree/OrvSource.h"

#include "Common/OrvCrashReporting.h"
#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvWriteOperation.h"

#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <cstdio>

using DomainService::Entry;
using DomainService::EntryType;

namespace {

platform::Logger& refusalLog() {
    static platform::Logger& logger = platform::Log::logger("refusal");
    return logger;
}

// A missing date is written as 0 seconds; otherwise the reference-date offset turns the time into
// seconds since 1970.
std::string secondsOf(const std::optional<DomainService::Date>& date) {
    const double seconds = date ? date->secondsSinceReferenceDate + DomainService::Date::referenceDateSince1970 : 0.0;
    return OrvSource::secondsText(seconds);
}

// The history walk's step text of one past state: rank ":" metadata "@" time "/" size.
std::string stepText(std::int64_t rank, const Entry& past) {
    // A state at rank 42 with metadata 7 and size 1024 begins "42:7@" and ends "/1024", with the
    // seconds between.
    return std::to_string(rank) + ":" + std::to_string(past.version.metadata) + "@" +
           secondsOf(past.metadata.creationDate) + "/" + std::to_string(past.size);
}

// The pointer leads into the change history itself, so it may be used only while that history
// can't change, which in practice means under the lock.
const Entry* updatedIn(const OrvSource::RankChanges& changes, OrvSource::ItemIdentifier item) {
    for (const auto& entry : changes.updated)
        if (entry.identifier == item) return &entry;
    return nullptr;
}

bool deletedIn(const OrvSource::RankChanges& changes, OrvSource::ItemIdentifier item) {
    return std::find(changes.deleted.begin(), changes.deleted.end(), item) != changes.deleted.end();
}

}  // namespace

// ---- folder context --------------------------------------------------------------------------

OrvSource::FolderContext OrvSource::folderContext(ItemIdentifier parent, WriteKind kind,
                                                  std::optional<double> permissionMaxAge) {
    waitUntilReady();
    // Deleting a file needs attachment writes, while deleting a folder needs folder writes,
    // although both obey the same feature switch below.
    const bool attachments =
        kind == WriteKind::fileOrganization || kind == WriteKind::fileDeletion || kind == WriteKind::upload;
    const std::function<bool()>* decides = &folderChangesEnabled;
    switch (kind) {
        case WriteKind::folderChange: decides = &folderChangesEnabled; break;
        case WriteKind::fileOrganization: decides = &fileOrganizationEnabled; break;
        case WriteKind::fileDeletion:
        case WriteKind::folderDeletion: decides = &fileDeletionEnabled; break;
        case WriteKind::upload: decides = &uploadBridgeEnabled; break;
    }
    // Checked before any feed or row is touched: with the switch off, or in a flat tree, the write
    // counts as not implemented rather than as something to retry.
    if (!isOn(*decides) || flat) throw CommonError::notImplemented();

    std::string space;
    std::shared_ptr<OrvFeed> spaceFeed;
    {
        // The lock covers only the lookup of the space; the feed, its rows and the permission
        // check are used after it is released.
        std::lock_guard guard(lock);
        auto recorded = entrySpace.find(parent);
        if (recorded == entrySpace.end()) throw retryableRefusal("folder context: no live feed for the space");
        space = recorded->second;
    }
    spaceFeed = feed(asciiLowercased(space));
    // The cast also yields null for a missing feed, so one test covers both a space without a feed
    // and a feed that can't write.
    auto writer = std::dynamic_pointer_cast<OrvFolderWriting>(spaceFeed);
    if (!writer) throw retryableRefusal("folder context: no live feed for the space");

    bool available = false;
    if (attachments) {
        auto* attachmentWriter = dynamic_cast<OrvAttachmentWriting*>(writer.get());
        available = attachmentWriter && attachmentWriter->attachmentWritesAvailable();
    } else {
        available = writer->folderWritesAvailable();
    }
    if (!available)
        throw retryableRefusal("folder context: writes unavailable on this socket (offline, old server or handshake pending)");

    const OrvSpaceRows rows = writer->rows(false);
    // Must precede the searches below. In incomplete rows a missing folder or item proves nothing,
    // so the write is retried; in complete rows the same absence is a final refusal.
    if (!rows.complete) throw retryableRefusal("folder context: rows incomplete");

    std::optional<OrvFolder> folder;
    // The parent may be a folder inside an item or the item itself. A matching folder row leads to
    // its item through itemId; without one, the parent's identifier has to match an item directly.
    for (const auto& row : rows.folders)
        if (OrvItemIdentity::itemId(row.id) == parent) {
            folder = row;
            break;
        }
    const OrvItem* item = nullptr;
    for (const auto& row : rows.items)
        if (folder ? row.id == folder->itemId : OrvItemIdentity::itemId(row.id) == parent) {
            item = &row;
            break;
        }
    if (!item || item->archivedAt) throw CommonError::invalidParameters();
    if (attachments) {
        // A sub-item can be live while the project above it is archived or gone, so attachment
        // writes also require the root project's row to be present, top-level and not archived.
        const bool rootLive = std::any_of(rows.items.begin(), rows.items.end(), [&](const OrvItem& row) {
            return row.id == item->rootProjectId && !row.parentId && !row.archivedAt;
        });
        if (!rootLive) throw CommonError::invalidParameters();
    }

    std::set<std::string> writable;
    try {
        // Without a given maximum age, 0 is passed for it. Common and feed errors pass through
        // unchanged; other standard exceptions turn into a retryable refusal, since an unknown
        // permission is not a denial.
        writable = writableProjects({item->rootProjectId}, spaceFeed, false, permissionMaxAge.value_or(0));
    } catch (const CommonError&) {
        throw;
    } catch (const OrvFeedError&) {
        throw;
    } catch (const std::exception& error) {
        // The service could not say whether the project is writable: ask again later.
        logger.error("write permission of project %{public}s unknown: %{public}s", item->rootProjectId.substr(0, 8),
                     std::string(error.what()));
        throw retryableRefusal("folder context: write permission unknown");
    }
    // The set is searched for the lower-cased id and for the id as written, so a difference in
    // letter case doesn't look like a missing permission.
    if (!writable.contains(asciiLowercased(item->rootProjectId)) && !writable.contains(item->rootProjectId))
        throw CommonError::invalidParameters();
    checkReadAccess();
    return FolderContext{space, *item, folder, writer};
}

// ---- names and identities ---------------------------------------------------------------------

std::string OrvSource::checkName(std::string_view name, ItemIdentifier parent, std::optional<ItemIdentifier> excluding,
                                 bool isFolder) {
    // Folder names get this extra check first because its refusal carries a text for the user,
    // unlike the plain invalid-parameters error below.
    if (isFolder)
        if (auto refusal = folderNameRefusal(name)) throw CommonError::refused(*refusal);
    // The name is composed to NFC and then has to survive finderSafeName unchanged: a name that
    // would need altering is refused, not silently changed. Callers should go on with the returned
    // composed form, as that is what was checked.
    std::string composed = OrvText::nfc(name);
    if (finderSafeName(composed) != composed) throw CommonError::invalidParameters();
    const std::string key = siblingKey(composed);
    std::lock_guard guard(lock);
    // Siblings are compared by key, not by raw name. The excluded item is skipped so that renaming
    // it to another spelling of its own name doesn't collide with itself. The error carries the
    // child that is in the way.
    for (const auto& child : childEntries(parent)) {
        if (excluding && child.identifier == *excluding) continue;
        if (siblingKey(child.name) == key) throw CommonError::itemExists(child);
    }
    return composed;
}

// Derives the same UUID from the same three strings, so a repeated request gets the same
// identifier. The first two are lower-cased for comparison, while the third is hashed as given and
// therefore stays case-sensitive. Changing the text or its separators changes the identifiers it
// yields.
OrvUUID OrvSource::nameBasedUUID(std::string_view a, std::string_view b, std::string_view c) {
    const std::string text = lowercasedForNameComparison(a) + ":" + lowercasedForNameComparison(b) + ":" + std::string(c);
    auto digest = OrvText::sha256(text);
    // The first 16 bytes of the SHA-256 digest form the UUID. These two lines set the version
    // digit to 5 and the variant bits to binary 10: a byte 0xA7 becomes 0x57 here, and 0xFF
    // becomes 0xBF below.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                  digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                  digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return OrvUUID(out);
}

// Hashes the canonical form of the fields, so requests are equal for comparison when their
// canonical texts are equal.
std::string OrvSource::requestDigest(const json::Json& fields) { return OrvText::sha256Hex(json::canonical(fields)); }

// ---- failures ---------------------------------------------------------------------------------

CommonError OrvSource::commonError(const OrvWriteError& error) {
    using Kind = OrvWriteError::Kind;
    // Translating an error has side effects: the two deferred branches count a parked write and
    // send a report. Translate each failure once, or it is counted twice.
    const auto now = std::chrono::system_clock::now();
    if (error.is(Kind::deferred)) {
        OrvParkedWrites::park();
        OrvCrashReporting::report(OrvDriveSignal::writeParked(OrvDriveSignal::parkReason(error.message())), now);
        return CommonError::deferred(error.message());
    }
    // A rejection with the transient code is parked like a deferred write, since access may come
    // back; other rejections fall through to the tests below.
    if (error.is(Kind::rejected) && error.code() == OrvWriteError::transientRejection) {
        OrvParkedWrites::park();
        OrvCrashReporting::report(OrvDriveSignal::writeParked(OrvDriveSignal::ParkReason::forbidden), now);
        return CommonError::deferred("This change wasn't allowed. Refresh the folder and check your access.");
    }
    if (error.isAwaitingUser()) return CommonError::refused(error.description());
    // The server may already have carried out a write with an unknown outcome, so it must not be
    // reported as failed for good. Whatever reaches the line after this one is final.
    if (error.is(Kind::outcomeUnknown)) return retryableRefusal("write outcome unknown; recovery owns the replay");
    return CommonError::invalidParameters();
}

std::exception_ptr OrvSource::mapWriteFailure(std::exception_ptr error) {
    // Rethrows to recover the concrete type, so the pointer must not be null. Write and feed
    // errors are translated; anything else goes back unchanged.
    try {
        std::rethrow_exception(error);
    } catch (const OrvWriteError& writeError) {
        return std::make_exception_ptr(commonError(writeError));
    } catch (const OrvFeedError& feedError) {
        return std::make_exception_ptr(feedFailure(feedError));
    } catch (...) {
        return error;
    }
}

// ---- created revisions ---------------------------------------------------------------------

Entry OrvSource::recordCreatedRevision(const Entry& entry, const std::string& requestKey, OrvFolderWriting& writer) {
    {
        // The revision goes into memory first, so it can be found even if the journal write below
        // fails. That failure is only logged: the create itself has succeeded and its entry must
        // still be returned.
        std::lock_guard guard(lock);
        createdRevisions.insert_or_assign(entry.identifier, entry.version);
    }
    try {
        writer.journalCreatedRevision(requestKey, entry.identifier.rawValue, entry.version.content,
                                      entry.version.metadata);
    } catch (const std::exception& error) {
        logger.error("created revision not journaled: %{public}s", std::string(error.what()));
    }
    return entry;
}

// Looks up the revision an item had when it was created, first in memory and then in the journal
// of its space's feed. A journal hit is stored in memory for later calls. The journal is read
// between the two lock scopes, not under the lock.
std::optional<OrvSource::Revision> OrvSource::createdRevision(ItemIdentifier item) {
    std::string space;
    {
        std::lock_guard guard(lock);
        if (auto known = createdRevisions.find(item); known != createdRevisions.end()) return known->second;
        auto recorded = entrySpace.find(item);
        if (recorded == entrySpace.end()) return std::nullopt;
        space = recorded->second;
    }
    auto writer = std::dynamic_pointer_cast<OrvFolderWriting>(feed(asciiLowercased(space)));
    if (!writer) return std::nullopt;
    std::optional<OrvCreatedRevision> journaled;
    try {
        journaled = writer->createdRevision(item.rawValue);
    } catch (const std::exception& error) {
        // An unreadable journal counts as no record: the caller then can't resolve a marker base,
        // which leads to a refusal rather than to a guess.
        logger.error("created revision of item %{public}lld unreadable, marker base refused: %{public}s",
                     item.rawValue, std::string(error.what()));
        return std::nullopt;
    }
    if (!journaled) return std::nullopt;
    const Revision revision{journaled->content, journaled->metadata};
    {
        std::lock_guard guard(lock);
        createdRevisions.insert_or_assign(item, revision);
    }
    logger.log("marker base resolved from the create's journal record: %{public}lld", item.rawValue);
    return revision;
}

// ---- base checks -----------------------------------------------------------------------------

bool OrvSource::matchesBase(std::int64_t content, std::int64_t metadata, const Entry& entry, const OrvFile* file) {
    // Content has to be equal, with no tolerance. Metadata may also equal a value computed for the
    // same entry in another way, so a base isn't called stale merely because its metadata revision
    // was derived differently.
    if (content != entry.version.content) return false;
    if (metadata == entry.version.metadata) return true;
    if (file && metadata == metadataRevision(*file, entry.parent)) return true;
    // Tries generations 0 to 31. Folders have one candidate per generation and files two, so up to
    // 64 values are compared for a file before the base is rejected.
    for (std::int64_t generation = 0; generation < 32; ++generation) {
        if (entry.type == EntryType::folder) {
            if (metadata == folderVersionIdentity(entry, generation)) return true;
        } else if (metadata == fileVersionIdentity(entry, generation, false) ||
                   metadata == fileVersionIdentity(entry, generation, true)) {
            return true;
        }
    }
    return false;
}

// Decides whether a change was made against a state that still holds: the current entry first,
// then earlier states that differ from it in nothing that matters.
bool OrvSource::baseIsCurrent(std::int64_t content, std::int64_t metadata, const Entry& entry, const OrvFile* file) {
    constexpr auto marker = DomainService::Version::beforeFirstSyncComponent;
    // A client that hasn't synced the item since creating it sends the marker instead of a real
    // revision. Each component is replaced on its own, so a base with a marker for metadata and a
    // real content value keeps that value. Without a record the marker stays and is compared as it
    // is.
    if (content == marker || metadata == marker) {
        if (auto created = createdRevision(entry.identifier)) {
            if (content == marker) content = created->content;
            if (metadata == marker) metadata = created->metadata;
        }
    }
    if (matchesBase(content, metadata, entry, file)) return true;
    // Taken only now, because createdRevision above locks for itself and may read the journal.
    std::lock_guard guard(lock);
    return baseMatchesHistory(entry, content, metadata);
}

// Walks the history from the newest rank back and accepts a base that matches an older state, as
// long as type, name, parent and content have stayed the same since. If states at ranks 8 and 11
// agree with the entry, a base from rank 8 is accepted; a different name at rank 9 stops the walk
// and the base is refused. The caller holds the lock.
bool OrvSource::baseMatchesHistory(const Entry& entry, std::int64_t content, std::int64_t metadata) const {
    for (auto rank = changes.rbegin(); rank != changes.rend(); ++rank) {
        // Tested before the updates of the same rank: states older than a deletion must not
        // justify a base for the item as it is now.
        if (deletedIn(rank->second, entry.identifier)) return false;
        const Entry* past = updatedIn(rank->second, entry.identifier);
        if (!past) continue;
        if (past->type != entry.type || past->name != entry.name || past->parent != entry.parent ||
            past->version.content != entry.version.content)
            return false;
        // No file row is passed, since the row describes the present file and not this past state.
        if (matchesBase(content, metadata, *past, nullptr)) return true;
    }
    return false;
}

// Describes for the log why a base found no match. The walk stops under the same conditions as
// baseMatchesHistory, so a change to either has to be made in both or the log will tell another
// story than the decision. It reads shared maps without locking, so the caller must hold the lock.
std::string OrvSource::historyWalkDescription(const Entry& entry, Revision base) const {
    std::string text;
    if (auto created = createdRevisions.find(entry.identifier); created != createdRevisions.end())
        text += "created " + std::to_string(created->second.content) + "/" + std::to_string(created->second.metadata) + ", ";
    else
        text += "no create on record, ";
    const std::int64_t lowest = changes.empty() ? 0 : changes.begin()->first;
    const std::int64_t highest = changes.empty() ? 0 : changes.rbegin()->first;
    text += "history ranks " + std::to_string(lowest) + "..." + std::to_string(highest) + " (" +
            std::to_string(changes.size()) + "), rank " + std::to_string(rank) + ", ";
    text += "current @" + secondsOf(entry.metadata.creationDate) + "/" + std::to_string(entry.size) + " parent " +
            entry.parent.description() + "; ";

    std::vector<std::string> steps;
    // Remains if the walk passes the oldest rank without a deletion, a difference or a match.
    std::string outcome = "exhausted";
    for (auto at = changes.rbegin(); at != changes.rend(); ++at) {
        if (deletedIn(at->second, entry.identifier)) {
            outcome = "deleted@" + std::to_string(at->first);
            break;
        }
        const Entry* past = updatedIn(at->second, entry.identifier);
        if (!past) continue;
        // Only the text is limited to 12 states; the walk goes on, so the outcome can name a rank
        // that isn't in the list.
        if (steps.size() < 12) steps.push_back(stepText(at->first, *past));
        // Gathers all differing fields instead of stopping at the first, giving for example
        // "differs@9(name,content)".
        std::vector<std::string> differing;
        if (past->type != entry.type) differing.push_back("type");
        if (past->name != entry.name) differing.push_back("name");
        if (past->parent != entry.parent) differing.push_back("parent " + past->parent.description());
        if (past->version.content != entry.version.content) differing.push_back("content");
        if (!differing.empty()) {
            std::string fields;
            for (const auto& field : differing) fields += (fields.empty() ? "" : ",") + field;
            outcome = "differs@" + std::to_string(at->first) + "(" + fields + ")";
            break;
        }
        if (matchesBase(base.content, base.metadata, *past, nullptr)) {
            outcome = "matched@" + std::to_string(at->first);
            break;
        }
    }
    std::string walk;
    for (const auto& step : steps) walk += (walk.empty() ? "" : " ") + step;
    return text + "walk [" + walk + "] " + outcome;
}

// Refreshes the tree and then reads the item again. The lock is taken after the refresh, not
// around it. Nullopt means the refreshed tree no longer holds the item.
std::optional<Entry> OrvSource::refreshedEntry(const Entry& entry, const std::string& reason) {
    stepRefresh(reason);
    std::lock_guard guard(lock);
    auto current = entries.find(entry.identifier);
    if (current == entries.end()) return std::nullopt;
    return current->second;
}

// Used when the server accepted a write but a later change there already replaced its result. The
// answer is the server's present item plus a notice to the user; if the item has gone, an error is
// thrown instead.
DomainService::ModifyMetadataReturn OrvSource::overtakenAnswer(const Entry& entry,
                                                               const DomainService::ModifyMetadataParameter& parameter) {
    auto refreshed = refreshedEntry(entry, "write overtaken by a later server change");
    checkReadAccess();
    if (!refreshed) {
        std::lock_guard guard(lock);
        throw missingItemError(entry.identifier);
    }
    logger.error("modify of %lld acknowledged but overtaken by a later server write; answering with the server's item",
                 entry.identifier.rawValue);
    // A request that both moves and renames is reported as a move.
    postSnapBack(*refreshed, parameter.newParent ? OrvRefusal::Verb::move : OrvRefusal::Verb::rename,
                 OrvRefusal::Cause::outOfDate);
    return DomainService::ModifyMetadataReturn{*refreshed, true};
}

// Finds the newest mention of an item in the history: an update means it is not deleted, a
// deletion means it is. If a name is wanted, the walk continues to the state before the deletion:
// updated as "a.txt" at rank 5 and deleted at rank 8 gives true and "a.txt". If no older state is
// kept, the name is left untouched. The caller holds the lock.
bool OrvSource::deletedFromTree(ItemIdentifier identifier, std::string* name) const {
    bool deleted = false;
    for (auto at = changes.rbegin(); at != changes.rend(); ++at) {
        if (const Entry* past = updatedIn(at->second, identifier)) {
            if (deleted && name) *name = past->name;
            return deleted;
        }
        if (!deleted && deletedIn(at->second, identifier)) {
            deleted = true;
            // Without a wanted name the older ranks have nothing to add.
            if (!name) return true;
        }
    }
    return deleted;
}

// Tells an item that was deleted from one that is merely absent. Only a deletion on record gives
// "not found"; otherwise the absence may be temporary and the caller gets a retryable refusal.
CommonError OrvSource::vanishedItemError(ItemIdentifier identifier, std::string_view retryText) {
    std::string name;
    bool gone;
    {
        std::lock_guard guard(lock);
        gone = deletedFromTree(identifier, &name);
    }
    if (!gone) return retryableRefusal(retryText);
    logger.info("change of \"%{public}s\" (item %lld) refused: the item is no longer on the service", name,
                identifier.rawValue);
    return CommonError::notFound(identifier);
}

// Keeps a snapshot of an item on its way to another space: its entry, reference, both spaces and
// the time. It takes no lock although it reads and writes shared maps, so the caller must hold it.
// An unknown item or a move within the same space records nothing, and a second move replaces the
// first record.
void OrvSource::recordInTransit(ItemIdentifier item, const std::string& destinationSpace) {
    auto entry = entries.find(item);
    auto space = entrySpace.find(item);
    if (entry == entries.end() || space == entrySpace.end()) return;
    const std::string destination = asciiLowercased(destinationSpace);
    if (space->second == destination) return;
    std::optional<OrvRef> ref;
    if (auto found = refs.find(item); found != refs.end()) ref = found->second;
    inTransit.insert_or_assign(item, OrvInTransit{entry->second, ref, space->second, destination, wallClock_->now()});
}

// ---- refreshes and notices --------------------------------------------------------------------

void OrvSource::stepRefresh(const std::string& reason) {
    // Waits for the block to finish, which is why refreshedEntry can read the tree right
    // afterwards and why capturing by reference is sound here. The stop test runs on the queue,
    // directly before the refresh it guards.
    refreshQueue.sync([&] {
        if (services_ && !isStopped()) services_->refresh({reason, false, true});
    });
}

void OrvSource::postSnapBack(const Entry& entry, OrvRefusal::Verb verb, OrvRefusal::Cause cause,
                             std::optional<std::string> inUse, std::int64_t moreInUse) {
    refusalLog().error("snap-back: %{public}s put back (%{public}s)", OrvRefusal::rawValue(verb),
                       OrvRefusal::caseName(cause));
    // The notice's identifier joins item and verb, so two refused renames of one item share an
    // identifier while a refused move of it has another.
    OrvRefusal refusal{entry.identifier.description() + ":" + std::string(OrvRefusal::rawValue(verb)),
                       entry.name,
                       verb,
                       cause,
                       std::move(inUse),
                       moreInUse};
    notificationCenter_.post(OrvRefusal::posted, std::nullopt, std::move(refusal));
}

// Sorts a failed modify into three outcomes: an error for the caller to handle, the refreshed item
// after a stale base, or the unchanged item after a final refusal. The last two return normally
// and post a notice, so that the user learns why the change was undone. Exceptions of other types
// pass through.
DomainService::ModifyMetadataReturn OrvSource::answerModifyFailure(std::exception_ptr error, const Entry& entry,
                                                                   bool move, const std::string& staleBaseReason) {
    using Kind = OrvWriteError::Kind;
    const auto verb = move ? OrvRefusal::Verb::move : OrvRefusal::Verb::rename;
    try {
        std::rethrow_exception(error);
    } catch (const OrvWriteError& writeError) {
        // These writes may still succeed or have succeeded already, so no snap-back is posted: it
        // would tell the user that a pending change was undone.
        if (writeError.isNotSentOrDeferred() || writeError.is(Kind::outcomeUnknown) ||
            (writeError.is(Kind::rejected) && writeError.code() == OrvWriteError::transientRejection))
            throw commonError(writeError);
        if (writeError.is(Kind::staleBase)) {
            // If the refresh finds the item gone, the entry passed in serves as the answer.
            Entry answer = refreshedEntry(entry, staleBaseReason).value_or(entry);
            postSnapBack(answer, verb, OrvRefusal::Cause::outOfDate);
            return {answer, true};
        }
        postSnapBack(entry, verb, OrvRefusal::Cause::refused);
        return {entry, true};
    } catch (const OrvFeedError& feedError) {
        throw feedFailure(feedError);
    }
}

std::optional<DomainService::ModifyMetadataReturn> OrvSource::staleBaseAnswer(
    bool folder, const std::vector<std::string>& requestIds, OrvFolderWriting& writer,
    const DomainService::ModifyMetadataParameter& request, const Entry& entry, const OrvFile* file) {
    // Nullopt lets the modify go on. Live records are tested first: a write already under way is
    // continued without measuring its base against a tree that it may itself have changed.
    if (allRecordsLive(requestIds, writer) ||
        baseIsCurrent(request.baseVersion.content, request.baseVersion.metadata, entry, file))
        return std::nullopt;
    logger.error(folder ? "folder modify stale base: base content %lld, metadata %lld; current content %lld, metadata %lld"
                        : "file modify stale base: base content %lld, metadata %lld; current content %lld, metadata %lld",
                 request.baseVersion.content, request.baseVersion.metadata, entry.version.content,
                 entry.version.metadata);
    std::string walk;
    {
        // historyWalkDescription needs the lock, but logging and posting the notice happen after
        // its release.
        std::lock_guard guard(lock);
        walk = historyWalkDescription(entry, request.baseVersion);
    }
    logger.error(folder ? "ORV-347 folder %lld base refused; %{public}s" : "file %lld base refused; %{public}s",
                 entry.identifier.rawValue, walk);
    postSnapBack(entry, request.newParent ? OrvRefusal::Verb::move : OrvRefusal::Verb::rename,
                 OrvRefusal::Cause::outOfDate);
    return DomainService::ModifyMetadataReturn{entry, true};
}

// ---- write checks ------------------------------------------------------------------------------

bool OrvSource::rowsIncludeAcknowledged(const std::vector<std::string>& requestIds, const OrvSpaceRows& rows,
                                        OrvFolderWriting& writer) {
    // True when the rows are recent enough to contain each of the given writes. With receipts at
    // 40 and 42, rows at 42 qualify and rows at 41 do not. Incomplete rows, rows without a sync
    // id, a missing receipt and an empty list all count as not included.
    if (!rows.complete || !rows.syncId || requestIds.empty()) return false;
    for (const auto& requestId : requestIds) {
        auto receipt = writer.acknowledgedReceipt(requestId);
        if (!receipt || receipt->syncId > *rows.syncId) return false;
    }
    return true;
}

bool OrvSource::showsChange(const Entry& entry, const DomainService::ModifyMetadataParameter& request,
                            const std::string& acceptedName, ItemIdentifier destinationParent) {
    // A part that wasn't requested counts as fulfilled, so a pure rename is judged by name alone.
    // The name is compared with the accepted one, which may differ from the requested spelling.
    return (!request.newName || entry.name == acceptedName) && (!request.newParent || entry.parent == destinationParent);
}

// An empty list gives true here, unlike in rowsIncludeAcknowledged.
bool OrvSource::allRecordsLive(const std::vector<std::string>& requestIds, OrvFolderWriting& writer) {
    for (const auto& requestId : requestIds)
        if (!writer.hasLiveRecord(requestId)) return false;
    return true;
}

std::optional<std::string> OrvSource::liveFolderId(const OrvFile& file, const OrvSpaceRows& rows) {
    if (!file.folderId) return std::nullopt;
    // The folder must exist and belong to the same item as the file. A folder id that fails either
    // test is treated as no folder.
    for (const auto& folder : rows.folders)
        if (folder.id == *file.folderId && folder.itemId == file.itemId) return file.folderId;
    return std::nullopt;
}
