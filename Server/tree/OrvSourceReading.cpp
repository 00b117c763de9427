// The reading side of the tree: who may read it, the readiness gate every reading request passes
// first, and the answers to folder listings, item fetches and change listings, all from memory.
// A sync anchor is the pair (rank, token check number); the change history answers anchors down
// to one below its oldest rank.
#include "Server/tree/OrvSource.h"

#include "platform/Log.h"

#include <algorithm>
#include <chrono>

using DomainService::Entry;
using DomainService::EntryType;

// Logs the reason and hands the error back rather than throwing it, so callers write `throw
// retryableRefusal(...)`. The error itself carries no reason; that stands only in the log.
CommonError OrvSource::retryableRefusal(std::string_view reason) {
    static platform::Logger& refusals = platform::Log::logger("refusal");
    refusals.error("retryable refusal: %{public}s", std::string(reason));
    return CommonError::timedOut();
}

// One signed-out feed is enough for true; with no feeds at all the answer is false, so an empty
// feed table does not block reading.
bool OrvSource::anyFeedSignedOut() const {
    std::lock_guard guard(lock);
    return std::any_of(feeds.begin(), feeds.end(), [](const auto& feed) { return feed.second->isSignedOut(); });
}

// An unset readAccessAllowed counts as allowed; a signed-out feed still refuses.
bool OrvSource::readingAllowed() {
    // The switch reads the session under the session client's own lock: never with `lock` held.
    return (!readAccessAllowed || readAccessAllowed()) && !anyFeedSignedOut();
}

void OrvSource::checkReadAccess() {
    if (readingAllowed()) return;
    {
        // The cached signed URLs go with the access, so none cached before a refusal can be served
        // from here after it.
        std::lock_guard guard(lock);
        signedURLs.clear();
    }
    throw CommonError::authenticationRequired();
}

// Returns only when reading is allowed and isReady is set; every other way out is a throw. Access
// is checked before the wait and again after it, because the session can end while the request is
// parked.
void OrvSource::waitUntilReady() {
    checkReadAccess();
    {
        std::lock_guard guard(lock);
        if (isReady) return;
    }
    if (anyFeedSignedOut()) throw CommonError::authenticationRequired();
    // A stopped builder never gets a first tree: nothing waits for one (stop() wakes those who
    // already do), so the engine's stop is not held up by parked requests.
    if (isStopped()) throw retryableRefusal("not ready: the tree builder stopped");
    logger.info("a request waits for the first tree of %{public}s", domainIdentifier.substr(0, 8));
    const auto wait = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(readyWaitSeconds));
    if (!ready.waitFor(wait)) throw retryableRefusal("not ready: no first snapshot within 120 s");
    // Pass the signal on, so that one signal releases every present and future waiter.
    ready.signal();
    // Waking does not prove there is a tree: a refresh refused for want of a session also signals,
    // with isReady still false. Stop, access and readiness are therefore each looked at again.
    if (isStopped()) throw retryableRefusal("not ready: the tree builder stopped");
    checkReadAccess();
    {
        std::lock_guard guard(lock);
        if (isReady) return;
    }
    if (anyFeedSignedOut()) throw CommonError::authenticationRequired();
    throw retryableRefusal("not ready after waiting");
}

// An unknown parent gives an empty list, and an indexed child without an entry is skipped, so the
// result can be shorter than the index says.
std::vector<Entry> OrvSource::childEntries(ItemIdentifier parent) const {
    std::vector<Entry> children;
    auto listed = childIndex.find(parent);
    if (listed == childIndex.end()) return children;
    children.reserve(listed->second.size());
    for (const ItemIdentifier child : listed->second)
        if (auto entry = entries.find(child); entry != entries.end()) children.push_back(entry->second);
    return children;
}

// Not found is a final answer, so it is given only once versionsComplete is set; before that, the
// item may simply not have been read yet.
CommonError OrvSource::missingItemError(ItemIdentifier identifier) const {
    if (versionsComplete) return CommonError::notFound(identifier);
    return retryableRefusal("item not in the projection, and versions are incomplete");
}

// Built on each call, not looked up in `entries`: the root is its own parent, has version zero and
// carries no write flag.
Entry OrvSource::rootEntry() const {
    Entry root;
    root.name = displayName;
    root.identifier = rootId;
    root.parent = rootId;
    root.version = DomainService::Version::zero;
    root.deleted = false;
    root.size = 0;
    auto children = childIndex.find(rootId);
    root.childCount = children == childIndex.end() ? 0 : static_cast<std::int64_t>(children->second.size());
    root.type = EntryType::root;
    root.metadata.fileSystemFlags =
        DomainService::FileSystemFlags::userReadable | DomainService::FileSystemFlags::userExecutable;
    return root;
}

DomainService::ListFolderReturn OrvSource::listFolder(ItemIdentifier parent, bool recursive, std::int64_t) {
    std::vector<Entry> listed;
    if (parent == rootId) {
        if (recursive) {
            listed.reserve(entries.size());
            for (const auto& [identifier, entry] : entries) listed.push_back(entry);
        } else {
            listed = childEntries(rootId);
        }
    } else if (parent != trashId) {
        // The trash never gets here and is answered with an empty list, while any other parent
        // without an entry is an error.
        if (!entries.contains(parent)) throw CommonError::notFound(parent);
        listed = childEntries(parent);
    }
    // Sorting by identifier gives the same tree the same order in each listing, whatever order the
    // containers yield.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Entry& a, const Entry& b) { return a.identifier < b.identifier; });

    DomainService::ListFolderReturn answer;
    answer.entries = std::move(listed);
    answer.complete = true;
    answer.rank = rank;
    answer.tokenCheckNumber = tokenCheckNumber;
    return answer;
}

DomainService::FetchItemReturn OrvSource::fetchItem(ItemIdentifier identifier) {
    if (identifier == rootId) return {rootEntry(), domainIdentifier};
    auto entry = entries.find(identifier);
    if (entry == entries.end()) throw missingItemError(identifier);
    return {entry->second, domainIdentifier};
}

DomainService::ListChangesReturn OrvSource::listChanges(ItemIdentifier parent, bool recursive, std::int64_t since,
                                                        std::int64_t token) {
    if (token != tokenCheckNumber) throw CommonError::syncTokenExpired();
    if (rank < since) throw CommonError::syncTokenExpired();
    // The lost range excludes its first rank and includes its second: with (4, 7), anchors 5, 6
    // and 7 expire, while 4 passes this check.
    if (lostRanks && since > lostRanks->first && since <= lostRanks->second) throw CommonError::syncTokenExpired();
    if (since < rank) {
        // With the oldest record at rank 5 and the tree at 9, reach is 4: anchor 4 is answered
        // from records 5 to 9, anchor 3 expires. With no records, each anchor below the current
        // rank expires.
        const std::int64_t reach = changes.empty() ? rank : changes.begin()->first - 1;
        if (since < reach) throw CommonError::syncTokenExpired();
    }

    // Records are folded in rank order so the last one wins: an item updated at 6 and deleted at 7
    // is reported only as deleted, and the reverse only as updated. The pointers lead into
    // `changes`, which must not be altered until the answer has copied the entries.
    std::unordered_map<ItemIdentifier, const Entry*> updated;
    std::set<ItemIdentifier> deleted;
    for (auto record = changes.upper_bound(since); record != changes.end() && record->first <= rank; ++record) {
        for (const Entry& entry : record->second.updated) {
            updated[entry.identifier] = &entry;
            deleted.erase(entry.identifier);
        }
        for (const ItemIdentifier identifier : record->second.deleted) {
            updated.erase(identifier);
            deleted.insert(identifier);
        }
    }

    DomainService::ListChangesReturn answer;
    const bool everything = parent == rootId && recursive;
    for (const auto& [identifier, entry] : updated)
        if (everything || entry->parent == parent) answer.updatedEntries.push_back(*entry);
    // Deletions are kept as bare identifiers with no parent to filter by, so they go out
    // unfiltered for whichever folder was asked about.
    answer.deletedIdentifiers.assign(deleted.begin(), deleted.end());
    answer.rank = rank;
    answer.tokenCheckNumber = token;
    answer.more = false;
    return answer;
}

// Copies the rows under the lock so the caller can build without holding it. A space whose trash
// has no rows yet is left out, which keeps it distinct from one with an empty trash.
OrvSource::TrashBySpace OrvSource::cachedTrashRows() const {
    std::lock_guard guard(lock);
    TrashBySpace rows;
    for (const auto& [space, state] : trash)
        if (state.rows) rows.emplace(space, *state.rows);
    return rows;
}
