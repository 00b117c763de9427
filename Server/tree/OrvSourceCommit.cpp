// The commit of a build: what was added, changed or removed since the last commit, the mass-delete
// guard that withholds a build removing a large part of the tree until a second build agrees,
// the rank that Finder's change enumeration counts in, the change history and the install.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"

#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

using DomainService::Entry;

namespace {

std::int64_t incremented(std::int64_t value) { return value == INT64_MAX ? value : value + 1; }

}  // namespace

bool OrvSource::liesInRecentlyDeleted(ItemIdentifier identifier) const {
    std::unordered_map<std::string, ItemIdentifier> folders;
    return liesInRecentlyDeleted(identifier, folders);
}

bool OrvSource::liesInRecentlyDeleted(ItemIdentifier identifier,
                                      std::unordered_map<std::string, ItemIdentifier>& folders) const {
    if (auto entry = entries.find(identifier); entry != entries.end() && entry->second.userInfo->inRecentlyDeleted == true)
        return true;
    auto space = entrySpace.find(identifier);
    if (space == entrySpace.end()) return false;
    auto folder = folders.find(space->second);
    if (folder == folders.end()) folder = folders.emplace(space->second, recentlyDeletedIdentifier(space->second)).first;
    return identifier == folder->second;
}

OrvSource::CommitResult OrvSource::commitSnapshot(EntryMap newEntries, RefMap newRefs, SpaceMap spaceOf,
                                                  BodyMap bodies, IdentifierSet newDocContainers, bool documentsShown) {
    // 1, 2. Classify against the tree Finder has now.
    RankChanges record;
    for (const auto& [identifier, entry] : newEntries) {
        auto current = entries.find(identifier);
        if (current == entries.end()) {
            record.updated.push_back(entry);
        } else if (!finderEqual(current->second, entry)) {
            record.updated.push_back(entry);
            if (isRestamp(current->second, entry)) record.restamped.insert(identifier);
        }
    }
    for (const auto& [identifier, entry] : entries)
        if (!newEntries.contains(identifier)) record.deleted.push_back(identifier);

    // 3-5. The mass-delete guard, on the state before the commit. Recently Deleted entries count
    // neither as deletions nor as live entries.
    std::unordered_map<std::string, ItemIdentifier> recentlyDeletedFolders;  // by space, computed once
    std::set<ItemIdentifier> guarded;
    for (const ItemIdentifier identifier : record.deleted)
        if (!liesInRecentlyDeleted(identifier, recentlyDeletedFolders)) guarded.insert(identifier);
    // The live count matters only to a build that deletes enough to be suspicious.
    std::size_t live = 0;
    if (rank != 0 && guarded.size() >= 6) {
        for (const auto& [identifier, entry] : entries)
            if (!liesInRecentlyDeleted(identifier, recentlyDeletedFolders)) ++live;
    }
    const bool onlyHiddenDocuments =
        !documentsShown && std::all_of(guarded.begin(), guarded.end(), [&](ItemIdentifier identifier) {
            auto ref = refs.find(identifier);
            return (ref != refs.end() && ref->second.kind == OrvRef::Kind::doc) || docContainers.contains(identifier);
        });
    if (!onlyHiddenDocuments && rank != 0 && guarded.size() >= 6 && live < 2 * guarded.size() &&
        pendingMassDelete != guarded) {
        logger.error("snapshot would delete %ld of %ld live entries; withheld until the next refresh agrees",
                     static_cast<long>(guarded.size()), static_cast<long>(live));
        pendingMassDelete = std::move(guarded);
        CommitResult withheld;
        withheld.replaced = {std::move(newEntries), std::move(newRefs), std::move(spaceOf), std::move(bodies),
                             std::move(newDocContainers)};
        return withheld;
    }
    pendingMassDelete.reset();

    // 7, 8. Rank and history.
    CommitResult result{true, std::nullopt};
    const bool first = rank == 0;
    const bool changed = !record.updated.empty() || !record.deleted.empty();
    if (first || changed) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(wallClock_->now().time_since_epoch()).count();
        if (first) {
            rank = std::max({static_cast<std::int64_t>(now), incremented(rankFloor), incremented(rank)});
        } else if (rank == INT64_MAX) {
            restartRanks(now);
            result.post = ItemsChangedPost{rank, rootId.description(), true};
        } else {
            rank = rank + 1;
            changes.insert_or_assign(rank, record);
        }
        if (changes.size() >= 501) changes.erase(changes.begin());
        logger.info("snapshot rank %lld: %ld entries, +%ld changed, -%ld deleted", static_cast<long long>(rank),
                    static_cast<long>(newEntries.size()), static_cast<long>(record.updated.size()),
                    static_cast<long>(record.deleted.size()));
        if (!first && !result.post) result.post = ItemsChangedPost{rank, rootId.description()};
    }

    // 9. Install. Former versions compare the refs as they were before.
    for (const auto& [identifier, ref] : newRefs) {
        if (ref.kind != OrvRef::Kind::attachment) continue;
        auto current = refs.find(identifier);
        if (current == refs.end() || current->second.kind != OrvRef::Kind::attachment || current->second.id != ref.id ||
            current->second.contentIdentity == ref.contentIdentity)
            continue;
        formerVersions.remember(ref.id, versionId(current->second.contentIdentity), versionId(ref.contentIdentity));
    }
    // The replaced maps go to the caller, who frees them without the lock held.
    const bool indexFollows = followChildIndex(record);
    auto& replaced = result.replaced;
    replaced.entries = std::exchange(entries, std::move(newEntries));
    if (!indexFollows) childIndex = makeChildIndex(entries);
    if (!signedURLs.empty()) {
        std::unordered_set<std::string> keys;
        for (const auto& [identifier, ref] : newRefs) keys.insert(ref.cacheKey());
        std::erase_if(signedURLs, [&](const auto& cached) { return !keys.contains(cached.first); });
    }
    replaced.refs = std::exchange(refs, std::move(newRefs));
    replaced.spaceOf = std::exchange(entrySpace, std::move(spaceOf));
    replaced.bodies = std::exchange(docBodies, std::move(bodies));
    replaced.docContainers = std::exchange(docContainers, std::move(newDocContainers));
    return result;
}

bool OrvSource::followChildIndex(const RankChanges& record) {
    // Only an entry added, moved or removed changes a folder's list, so the index follows the
    // commit's changes instead of being made again from the whole tree under the lock. An index
    // that does not cover the installed tree (entries put in some other way) is made anew.
    std::size_t indexed = 0;
    for (const auto& [parent, children] : childIndex) indexed += children.size();
    if (indexed != entries.size()) return false;
    // Entries leaving a folder are taken out of its list in one pass per folder, so that many
    // leaving one large folder cost its length once.
    std::unordered_map<ItemIdentifier, std::unordered_set<ItemIdentifier>> leaving;
    for (const Entry& entry : record.updated) {
        auto current = entries.find(entry.identifier);
        if (current != entries.end()) {
            if (current->second.parent == entry.parent) continue;
            leaving[current->second.parent].insert(entry.identifier);
        }
        childIndex[entry.parent].push_back(entry.identifier);
    }
    for (const ItemIdentifier identifier : record.deleted)
        if (auto current = entries.find(identifier); current != entries.end())
            leaving[current->second.parent].insert(identifier);
    for (const auto& [parent, children] : leaving) {
        auto listed = childIndex.find(parent);
        if (listed == childIndex.end()) continue;
        std::erase_if(listed->second, [&](ItemIdentifier child) { return children.contains(child); });
        if (listed->second.empty()) childIndex.erase(listed);
    }
    return true;
}

void OrvSource::restartRanks(std::int64_t nowSeconds) {
    // No rank follows the last one: the anchors expire as they do after a damaged rank floor. The
    // account gets a new token check number, so every anchor Finder holds answers as expired and
    // Finder lists everything again; ranks start again from the clock, and the floor with them.
    std::int64_t rotated = 0;
    try {
        if (!rotateTokenCheckNumber_) throw std::runtime_error("no account to rotate it for");
        rotated = rotateTokenCheckNumber_();
    } catch (const std::exception& error) {
        // This process still expires every anchor; a restart goes by the stored number again.
        rotated = tokenCheckNumber == INT64_MAX ? 0 : tokenCheckNumber + 1;
        logger.error("rank at its end: the tokenCheckNumber rotation failed, changed for this run only: %{public}s",
                     std::string(error.what()));
    }
    logger.error("rank %lld is the last one: every file manager anchor expires (new tokenCheckNumber), ranks start again "
                 "from the clock",
                 static_cast<long long>(rank));
    tokenCheckNumber = rotated;
    changes.clear();
    lostRanks.reset();
    rankFloor = 0;  // the floor is written anew below the old one: the old ranks mean nothing now
    rank = std::max<std::int64_t>(nowSeconds, 1);
}

void OrvSource::sendItemsChanged(const ItemsChangedPost& post) {
    // Held while posting so that two commits' posts cannot overtake each other.
    std::lock_guard guard(postLock_);
    if (post.rank <= lastPostedRank_ && !post.ranksRestarted) return;
    lastPostedRank_ = post.rank;
    notificationCenter_.postDistributed(itemsChangedNotification, post.object);
}
