// Installing a build: the fresh tree is patched with what the build cannot know (bodies already
// served, the previous tree of spaces that could not be read, Recently Deleted not read yet,
// items moving between spaces, versions not listed this time, warnings learnt earlier), then
// committed behind the mass-delete guard. A commit that goes ahead opens the readiness gate,
// saves the snapshot and announces regained write capability and a service that answers again;
// a withheld one asks for a second opinion 30 s later.
//
// Also the project write-permission check with its cache, and the evidence of confirmed uploads.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/journal/OrvUUID.h"

#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <chrono>

using DomainService::Entry;
using DomainService::EntryType;

namespace {

// Two missing references count as equal, so an item without a reference in both trees passes as
// unchanged, while one that gained or lost its reference does not.
bool sameRef(const std::optional<OrvSource::OrvRef>& a, const std::optional<OrvSource::OrvRef>& b) { return a == b; }

// Returns a copy, so the result stays valid while the maps are edited later, and a missing key
// gives nullopt without inserting a default as operator[] would.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const typename Map::key_type& key) {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// Compares ownership rather than addresses: a new feed that happens to be allocated where a
// destroyed one stood is still a different feed. The expired check keeps an empty weak_ptr from
// matching a null feed.
bool sameFeed(const std::weak_ptr<OrvFeed>& known, const std::shared_ptr<OrvFeed>& feed) {
    return !known.owner_before(feed) && !feed.owner_before(known) && !known.expired();
}

}  // namespace

// Each patch writes into the new containers with insert_or_assign, so where two touch the same
// identifier the later one wins and the step order matters. The members still describe the
// previous tree until commitSnapshot runs. Announcements are only collected in the returned
// InstallPosts, and sendInstallPosts delivers them.
OrvSource::InstallPosts OrvSource::applyBuild(Built built, const std::set<std::string>& failedSpaces,
                                              const RowsBySpace& rowsBySpace, bool showsRecentlyDeleted,
                                              bool keepVersions, bool includeVersions, bool deletionEnabled,
                                              std::map<std::string, OrvWriteCapability> newWriteCapability) {
    auto& next = built.entries;
    auto& nextRefs = built.refs;
    auto& nextSpaces = built.spaceOf;
    auto& nextBodies = built.bodies;
    auto& nextContainers = built.docContainers;
    const auto now = wallClock_->now();

    // 1. Documents already served keep the size of their body while revision and reference hold.
    for (auto& [identifier, entry] : next) {
        // Skips entries where the flag is unset as well as those where it is false.
        if (entry.userInfo->documentReadable != true) continue;
        auto current = entries.find(identifier);
        auto body = docBodies.find(identifier);
        if (current == entries.end() || body == docBodies.end() ||
            current->second.version.content != entry.version.content ||
            !sameRef(lookup(refs, identifier), lookup(nextRefs, identifier)))
            continue;
        // Size, flag and body change together: a kept body of 1200 bytes gives size 1200, and the
        // same body goes into the new tree. A changed content version or reference leaves the
        // entry as built, since the old body may no longer match it.
        entry.size = static_cast<std::int64_t>(body->second.size());
        entry.userInfo.edit().documentReadable.reset();
        nextBodies.insert_or_assign(identifier, body->second);
    }

    // 2. Spaces that could not be read keep their previous entries, without write capabilities.
    if (!failedSpaces.empty()) {
        for (const auto& [identifier, entry] : entries) {
            auto space = entrySpace.find(identifier);
            if (space == entrySpace.end() || !failedSpaces.contains(space->second)) continue;
            // The old entry replaces whatever the build holds under this identifier. Reference,
            // body and container mark are carried along below where they exist, so the item does
            // not lose them over one failed read.
            next.insert_or_assign(identifier, withFileCapabilities(withFolderCapabilities(entry, 0), 0));
            nextSpaces.insert_or_assign(identifier, space->second);
            if (auto ref = refs.find(identifier); ref != refs.end()) nextRefs.insert_or_assign(identifier, ref->second);
            if (auto body = docBodies.find(identifier); body != docBodies.end())
                nextBodies.insert_or_assign(identifier, body->second);
            if (docContainers.contains(identifier)) nextContainers.insert(identifier);
        }
    }

    // 3. Recently Deleted of spaces whose trash rows were not read yet stays as it was.
    if (showsRecentlyDeleted) {
        // Remembers the folder identifier for each space, so it is worked out once instead of for
        // every entry.
        std::map<std::string, ItemIdentifier> folders;
        for (const auto& [identifier, entry] : entries) {
            auto space = entrySpace.find(identifier);
            if (space == entrySpace.end() || !rowsBySpace.contains(space->second)) continue;
            auto state = trash.find(space->second);
            // Once trash rows are held for the space, the build decides; restoring old entries
            // here would bring back items that have left Recently Deleted.
            if (state != trash.end() && state->second.rows) continue;
            auto folder = folders.find(space->second);
            if (folder == folders.end())
                folder = folders.emplace(space->second, recentlyDeletedIdentifier(space->second)).first;
            // Keeps the trashed items and also the folder itself, which need not carry the
            // inRecentlyDeleted mark.
            if (entry.userInfo->inRecentlyDeleted != true && identifier != folder->second) continue;
            next.insert_or_assign(identifier, entry);
            nextSpaces.insert_or_assign(identifier, space->second);
        }
    }

    // 4. Items moving between spaces are held until the destination lists them.
    const auto hold = std::chrono::duration<double>(inTransitHoldTimeout);
    // There is no increment in the loop header because erase already returns the next iterator;
    // each branch that keeps the record advances by itself.
    for (auto it = inTransit.begin(); it != inTransit.end();) {
        auto& [identifier, record] = *it;
        const bool withinHold = now - record.since <= hold;
        if (auto inBuild = next.find(identifier); inBuild != next.end()) {
            auto builtSpace = nextSpaces.find(identifier);
            // The record ends when the build places the item in its destination, or when the hold
            // has run out and the item is listed elsewhere, in which case the build's placement
            // stands.
            if ((builtSpace != nextSpaces.end() && builtSpace->second == record.destinationSpace) || !withinHold) {
                it = inTransit.erase(it);
                continue;
            }
            // Still listed outside the destination: the record takes over the latest entry and
            // reference, so if the item vanishes from the next build, the held copy is current.
            record.entry = inBuild->second;
            record.ref = lookup(nextRefs, identifier);
            ++it;
            continue;
        }
        // A failed read of either space prolongs the hold past the timeout, because the item's
        // absence then proves nothing. Until the destination lists it, the item is shown in the
        // source space without file capabilities.
        if (failedSpaces.contains(record.sourceSpace) || failedSpaces.contains(record.destinationSpace) || withinHold) {
            next.insert_or_assign(identifier, withFileCapabilities(record.entry, 0));
            nextSpaces.insert_or_assign(identifier, record.sourceSpace);
            if (record.ref) nextRefs.insert_or_assign(identifier, *record.ref);
            ++it;
        } else {
            it = inTransit.erase(it);
        }
    }

    // 5. Versions not listed this time stay with their "Versions" folders.
    if (keepVersions && !includeVersions) {
        for (const auto& [identifier, ref] : refs) {
            if (ref.kind != OrvRef::Kind::version) continue;
            auto entry = entries.find(identifier);
            if (entry == entries.end()) continue;
            next.insert_or_assign(identifier, entry->second);
            nextRefs.insert_or_assign(identifier, ref);
            if (auto space = entrySpace.find(identifier); space != entrySpace.end())
                nextSpaces.insert_or_assign(identifier, space->second);
        }
        for (const auto& [identifier, entry] : entries) {
            // The folder is kept only if its parent is in the patched tree, so this check has to
            // come after the steps that put entries back.
            if (entry.type != EntryType::folder || entry.name != "Versions" || !next.contains(entry.parent)) continue;
            next.insert_or_assign(identifier, entry);
            if (auto space = entrySpace.find(identifier); space != entrySpace.end())
                nextSpaces.insert_or_assign(identifier, space->second);
        }
    }

    // 6. Without deletions there is nothing to hold back or announce.
    if (!deletionEnabled) {
        usagePending.clear();
        usageUnannounced.clear();
    }

    // 7. The last delete warning a file showed stays with it.
    for (auto& [identifier, entry] : next) {
        auto current = entries.find(identifier);
        // A new item has no previous entry and passes nullptr. The entry is replaced only when a
        // carried version is returned.
        if (auto carried = carryingLastWarning(entry, current == entries.end() ? nullptr : &current->second))
            entry = std::move(*carried);
    }

    // 8. Child counts of the patched tree.
    stampChildCounts(next);

    // 9. When, and the project titles of the spaces read.
    lastRefresh = now;
    // Spaces without titles in this build keep the ones already known.
    for (auto& [space, titles] : built.titles) projectTitles.insert_or_assign(space, titles);

    // 10, 11. Commit, or ask again later.
    auto result = commitSnapshot(std::move(next), std::move(nextRefs), std::move(nextSpaces), std::move(nextBodies),
                                 std::move(nextContainers), isOn(showsDocuments));
    InstallPosts posts;
    posts.replaced = std::move(result.replaced);
    // A withheld build leaves readiness, write capabilities and the failure flag untouched, so the
    // next committed build still detects and announces those changes.
    if (!result.committed) {
        onRefreshQueue([](OrvSource& source) { source.massDeleteSecondOpinion(); }, secondOpinionDelay);
        return posts;
    }

    // 12. The new tree is in place.
    posts.itemsChanged = result.post;
    documentPlacements = std::move(built.documentPlacements);
    usagePending = pruneUsagePending(std::move(usagePending), entries);
    // The flag is only ever raised here, and only when versions were asked for, no space failed
    // and every row set is complete. One incomplete set is enough to leave it as it was.
    if (includeVersions && failedSpaces.empty() &&
        std::all_of(rowsBySpace.begin(), rowsBySpace.end(), [](const auto& rows) { return rows.second.complete; }))
        versionsComplete = true;
    if (!isReady) {
        isReady = true;
        ready.signal();
    }
    posts.snapshot = persistAfterCommit();
    // Has to be compared before the next line overwrites the old capabilities.
    posts.writeCapabilityGrew = OrvWriteCapability::grew(writeCapability, newWriteCapability);
    writeCapability = std::move(newWriteCapability);
    if (lastRefreshFailed) {
        // Cleared on the first commit after a failure, so the return of the service is announced
        // once and not with every build.
        lastRefreshFailed = false;
        posts.backendAvailable = true;
    }
    return posts;
}

void OrvSource::sendInstallPosts(const InstallPosts& posts) {
    if (posts.itemsChanged) sendItemsChanged(*posts.itemsChanged);
    if (posts.writeCapabilityGrew) OrvParkedWrites::releaseAll();
    if (posts.backendAvailable) {
        notificationCenter_.postDistributed(backendAvailableNotification);
        OrvParkedWrites::postMayProceedIfParked();
    }
}

// The feeds are copied under the lock and asked after it is released. With no feeds there is
// nobody to request a snapshot from, so a refresh is started directly.
void OrvSource::massDeleteSecondOpinion() {
    std::vector<std::shared_ptr<OrvFeed>> current;
    {
        std::lock_guard guard(lock);
        for (const auto& [key, feed] : feeds) current.push_back(feed);
    }
    if (current.empty()) {
        refresh("mass-delete second opinion", true, false);
        return;
    }
    for (const auto& feed : current) feed->requestSnapshot();
}

// ---- write permissions ---------------------------------------------------------------------

std::set<std::string> OrvSource::writableProjects(const std::vector<std::string>& projectIds,
                                                  const std::shared_ptr<OrvFeed>& writer, bool trustDenials,
                                                  double maxAge) {
    std::set<std::string> wanted;
    for (const auto& id : projectIds) wanted.insert(asciiLowercased(id));
    if (wanted.empty() || !writer) return {};
    const double now = uptime();

    // A signed-out writer bypasses the cache.
    if (!writer->isSignedOut()) {
        std::lock_guard guard(lock);
        std::set<std::string> known;
        bool usable = true;
        for (const auto& id : wanted) {
            auto cached = knownPermissions.find(id);
            // The cache answers for all ids or for none. With maxAge 60, a record made at 100
            // serves at 159 but not at 160, and a maxAge of 0 always misses. A cached denial
            // counts only with trustDenials, so other callers notice a newly granted permission.
            if (cached == knownPermissions.end() || !sameFeed(cached->second.feed, writer) ||
                !(maxAge > now - cached->second.at) || (!cached->second.writable && !trustDenials)) {
                usable = false;
                break;
            }
            if (cached->second.writable) known.insert(id);
        }
        if (usable) return known;
    }

    auto* folderWriting = dynamic_cast<OrvFolderWriting*>(writer.get());
    auto* attachmentWriting = dynamic_cast<OrvAttachmentWriting*>(writer.get());
    const bool accepts = (folderWriting && folderWriting->folderWritesAvailable()) ||
                         (attachmentWriting && attachmentWriting->attachmentWritesAvailable());
    std::set<std::string> answer;
    // The query runs without the lock, since the cache guard ended with its block, and it can poll
    // isStopped. Ids that were not asked for are dropped from its answer.
    if (accepts && writableProjectsQuery_) {
        for (const auto& id : writableProjectsQuery_(std::vector<std::string>(wanted.begin(), wanted.end()),
                                                     [this] { return isStopped(); })) {
            const std::string key = asciiLowercased(id);
            if (wanted.contains(key)) answer.insert(key);
        }
    }
    std::lock_guard guard(lock);
    // Denials are stored too, including when the writer accepts no writes and no query ran. The
    // timestamp was taken before the query, so the time spent asking counts towards the record's
    // age.
    for (const auto& id : wanted) knownPermissions.insert_or_assign(id, KnownPermission{writer, answer.contains(id), now});
    return answer;
}

OrvSource::UploadEvidence OrvSource::uploadConfirmationEvidence() {
    UploadEvidence evidence;
    std::vector<std::shared_ptr<OrvAttachmentWriting>> writers;
    {
        std::lock_guard guard(lock);
        // An attachment without a content identity is still recorded, with an empty string, so its
        // presence remains visible.
        for (const auto& [identifier, ref] : refs)
            if (ref.kind == OrvRef::Kind::attachment)
                evidence.current.insert_or_assign(asciiLowercased(ref.id), asciiLowercased(ref.contentIdentity.value_or("")));
        for (const auto& [attachment, entry] : formerVersions.entries)
            evidence.former[attachment].insert(entry.versions.begin(), entry.versions.end());
        // The cast pointer shares ownership, which keeps the writer alive after the lock is
        // released even if its feed is removed meanwhile.
        for (const auto& [space, feed] : feeds)
            if (auto writer = std::dynamic_pointer_cast<OrvAttachmentWriting>(feed)) writers.push_back(std::move(writer));
    }
    // The registrations and new versions each writer's journal holds as acknowledged, read
    // without `lock`; a journal that cannot be read proves nothing.
    for (const auto& writer : writers) {
        // The try block sits inside the loop so that one unreadable journal costs only its own
        // evidence and the remaining writers are still asked.
        try {
            const auto acknowledged = writer->acknowledgedAttachmentWrites();
            for (const auto& id : acknowledged.registeredAttachmentIds)
                evidence.acknowledgedAttachments.insert(asciiLowercased(id));
            for (const auto& id : acknowledged.newVersionIds) evidence.acknowledgedVersions.insert(asciiLowercased(id));
        } catch (const std::exception& e) {
            logger.error("upload evidence: a write journal could not be read: %{public}s", std::string(e.what()));
        }
    }
    return evidence;
}
