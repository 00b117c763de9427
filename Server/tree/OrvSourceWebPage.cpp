// The website page of an item of the tree: a document's page, or the panel of the project or
// sub-item the item lies in, found by walking up from the item.
#include "Server/tree/OrvSource.h"

#include "Common/CommonError.h"
#include "Common/OrvItemIdentity.h"
#include "Server/journal/OrvUUID.h"

namespace {

constexpr std::string_view stillConnecting = "Orvale is still connecting to this space. Try again in a moment.";
// Bounds the ancestor chain, so parents that form a loop cannot keep webPage walking while it
// holds the lock.
constexpr std::size_t walkLimit = 256;

}  // namespace

// Keys the rows by the identifier the tree uses. If two rows map to the same identifier, emplace
// keeps the first.
std::unordered_map<DomainService::ItemIdentifier, OrvItem> OrvSource::itemsById(const std::vector<OrvItem>& items) {
    std::unordered_map<ItemIdentifier, OrvItem> byId;
    for (const auto& item : items) byId.emplace(OrvItemIdentity::itemId(item.id), item);
    return byId;
}

// Nullopt means the item has no page; an exception means the answer can't be given now, because
// the feed is missing, its rows can't be read or sign-in is required.
std::optional<OrvWebPage> OrvSource::webPage(ItemIdentifier item) {
    if (item == rootId || item == trashId) return std::nullopt;

    // Under the lock, copy only what the walk reads: the item's reference and space, and the
    // chain of its ancestors (at most the walk's length).
    std::optional<OrvRef> ref;
    std::string space;
    struct Step {
        ItemIdentifier identifier;
        bool hasEntry = false;
    };
    std::vector<Step> chain;  // the item, its parent, ...; ends at the root or a missing entry
    {
        std::lock_guard guard(lock);
        auto entry = entries.find(item);
        if (entry == entries.end() || entry->second.userInfo->inRecentlyDeleted == true) return std::nullopt;
        auto spaceOf = entrySpace.find(item);
        if (spaceOf == entrySpace.end()) return std::nullopt;
        space = spaceOf->second;
        if (auto found = refs.find(item); found != refs.end()) ref = found->second;
        // The root is treated like a missing entry, so both end the chain with a step whose
        // hasEntry is false. A file in a folder of project P gives file, folder, P, the space
        // folder and the root.
        for (ItemIdentifier at = item; chain.size() < walkLimit;) {
            auto current = at == rootId ? entries.end() : entries.find(at);
            chain.push_back({at, current != entries.end()});
            if (current == entries.end()) break;
            at = current->second.parent;
        }
    }
    // A document's page needs only the space and the reference, so it is answered before the feed
    // is read and works without one.
    if (ref && ref->kind == OrvRef::Kind::doc) return OrvWebPage::docPage(space, ref->id);

    auto spaceFeed = feed(asciiLowercased(space));
    if (!spaceFeed) throw CommonError::refused(std::string(stillConnecting));
    OrvSpaceRows rows;
    try {
        rows = spaceFeed->rows(true);
    } catch (const OrvFeedError& error) {
        // Missing authentication keeps its own error so that the caller can ask for sign-in; other
        // read failures become the "still connecting" refusal.
        if (error.kind() == OrvFeedError::Kind::notAuthenticated) throw CommonError::authenticationRequired();
        throw CommonError::refused(std::string(stillConnecting));
    } catch (const std::exception&) {
        throw CommonError::refused(std::string(stillConnecting));
    }
    const auto items = itemsById(rows.items);
    const ItemIdentifier spaceFolder = OrvItemIdentity::itemId(space);

    for (const auto& [at, hasEntry] : chain) {
        if (at == rootId || !hasEntry) return std::nullopt;
        // The space's own page is tried before the item rows, and only in a tree that is not flat.
        if (!flat && at == spaceFolder) return OrvWebPage::spacePage(space);
        auto row = items.find(at);
        // Folders and files have no row among the items, so the walk passes over them to the
        // nearest project or sub-item above.
        if (row == items.end()) continue;
        const OrvItem& itemRow = row->second;
        // A row with a parent is a sub-item and names its project in rootProjectId; a row without
        // one is the project itself.
        const std::string project = itemRow.parentId ? itemRow.rootProjectId : itemRow.id;
        const std::optional<std::string> subtask = itemRow.parentId ? std::optional<std::string>(itemRow.id) : std::nullopt;
        if (ref && ref->kind == OrvRef::Kind::attachment) return OrvWebPage::filePage(space, project, subtask, ref->id);
        if (ref && ref->kind == OrvRef::Kind::version) {
            // ref belongs to the item the walk began with, not to the ancestor reached here. The
            // version's own row decides the project; if the rows don't hold that version, the
            // sub-item or project found by the walk is used instead.
            const std::string wanted = asciiLowercased(ref->id);
            for (const auto& version : rows.versions)
                if (asciiLowercased(version.id) == wanted) return OrvWebPage::versionPage(space, version.projectId, ref->id);
            if (subtask) return OrvWebPage::subtaskPage(space, project, *subtask);
            return OrvWebPage::versionPage(space, itemRow.id, ref->id);
        }
        if (subtask) return OrvWebPage::subtaskPage(space, project, *subtask);
        return OrvWebPage::projectPage(space, itemRow.id);
    }
    return std::nullopt;
}
