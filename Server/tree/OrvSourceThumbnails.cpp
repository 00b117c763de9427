// Thumbnails and web pages. A thumbnail is asked of the thumbnail cache only for a file entry of
// a ready tree, keyed by its reference and content version; an image that became stale while it
// was fetched (a new revision, a replaced or signed-out feed, a lost session) is thrown away with
// every other cached image. A web page is the item's page on the service's website.
#include "Server/tree/OrvSource.h"

#include "Server/feed/OrvFeedWriting.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"
#include "Server/session/OrvDriveConfig.h"

using DomainService::Entry;
using DomainService::EntryType;

namespace {

// Looks an item up under the lock, fetches its image with the lock released, and compares the item
// with its earlier state before handing the image out. thumbnailTarget copies the entry and
// reference that the later comparisons use. thumbnailStillCurrent reads the maps and relies on its
// caller holding the lock, while thumbnailStillWanted checks session and feed first and then takes
// the lock itself. The web page part copies the item's name for use in a refusal, then joins the
// item's page to the given origin.
bool revoked(const OrvFeed& feed) {
    auto* sync = dynamic_cast<const OrvSyncFeed*>(&feed);
    return sync && sync->isRevoked();
}

}  // namespace

// Call with the lock held. The pair is a copy, so it stays usable after the lock is released and
// the maps change.
std::optional<std::pair<Entry, OrvSource::OrvRef>> OrvSource::thumbnailTarget(ItemIdentifier identifier) const {
    if (!isReady) return std::nullopt;
    auto entry = entries.find(identifier);
    auto ref = refs.find(identifier);
    if (entry == entries.end() || entry->second.type != EntryType::file ||
        entry->second.userInfo->inRecentlyDeleted == true || ref == refs.end())
        return std::nullopt;
    return std::pair{entry->second, ref->second};
}

// Call with the lock held. The feed is compared by address: a new feed object under the same space
// key counts as a change.
bool OrvSource::thumbnailStillCurrent(ItemIdentifier identifier, const Entry& entry, const OrvRef& ref,
                                      const OrvFeed* spaceFeed) const {
    if (!isReady) return false;
    auto current = entries.find(identifier);
    if (current == entries.end() || current->second.type != EntryType::file ||
        current->second.userInfo->inRecentlyDeleted == true || current->second.version.content != entry.version.content)
        return false;
    auto currentRef = refs.find(identifier);
    if (currentRef == refs.end() || currentRef->second != ref) return false;
    auto currentFeed = feeds.find(asciiLowercased(ref.space));
    return currentFeed != feeds.end() && currentFeed->second.get() == spaceFeed;
}

bool OrvSource::thumbnailStillWanted(ItemIdentifier identifier, const Entry& entry, const OrvRef& ref,
                                     const std::shared_ptr<OrvFeed>& spaceFeed) {
    if (!readingAllowed() || spaceFeed->isSignedOut() || revoked(*spaceFeed)) return false;
    std::lock_guard guard(lock);
    return thumbnailStillCurrent(identifier, entry, ref, spaceFeed.get());
}

std::pair<DomainService::FetchThumbnailReturn, std::optional<OrvSource::Bytes>> OrvSource::fetchThumbnail(
    ItemIdentifier identifier) {
    const auto nothing = [] { return std::pair<DomainService::FetchThumbnailReturn, std::optional<Bytes>>{}; };
    // Clears the whole cache, not just this item's image; plain nothing() leaves the cache alone
    // and serves the case of an item that has no target.
    const auto forget = [&] {
        thumbnails.removeAll();
        return nothing();
    };
    if (!readingAllowed()) return forget();

    std::optional<std::pair<Entry, OrvRef>> target;
    // Holding the feed here keeps it alive during the fetch even if the map drops it, so its
    // address cannot be reused and the later comparison by address stays meaningful.
    std::shared_ptr<OrvFeed> spaceFeed;
    {
        std::lock_guard guard(lock);
        target = thumbnailTarget(identifier);
        if (!target) return nothing();
        if (auto found = feeds.find(asciiLowercased(target->second.space)); found != feeds.end())
            spaceFeed = found->second;
    }
    const auto& [entry, ref] = *target;
    // The entry still goes back without an image, so the caller can tell a file that has no
    // thumbnail from an item that was not found.
    if (ref.kind == OrvRef::Kind::doc || !spaceFeed || !dynamic_cast<OrvThumbnailing*>(spaceFeed.get()))
        return {{entry}, std::nullopt};
    if (!thumbnailStillWanted(identifier, entry, ref, spaceFeed)) return forget();

    // With content version 7 the key ends in ":7"; new content gets another key and does not find
    // the older image.
    const std::string key = ref.cacheKey() + ":" + std::to_string(entry.version.content);
    // The callback must not keep the source alive; a source that is gone counts as no longer
    // wanting the image.
    std::weak_ptr<OrvSource> weak = weak_from_this();
    auto image = thumbnails.thumbnail(key, *spaceFeed, ref.id, ref.kind == OrvRef::Kind::version,
                                      [weak, identifier, entry = entry, ref = ref, spaceFeed] {
                                          auto source = weak.lock();
                                          return source && source->thumbnailStillWanted(identifier, entry, ref, spaceFeed);
                                      },
                                      [this] { return isStopped(); });
    // The builder stopped while the service held the thumbnail: the caller may ask again of the
    // next engine.
    if (isStopped()) throw CommonError::timedOut();
    // State can change after the callback last answered, so the same conditions are tested once
    // more before the image is returned.
    if (!readingAllowed() || spaceFeed->isSignedOut() || revoked(*spaceFeed)) return forget();
    {
        std::lock_guard guard(lock);
        if (!thumbnailStillCurrent(identifier, entry, ref, spaceFeed.get())) {
            thumbnails.removeAll();
            return nothing();
        }
    }
    return {{entry}, std::move(image)};
}

std::string OrvSource::websiteDomain() {
    std::string_view origin = OrvDriveConfig::defaultAppOrigin;
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    return std::string(origin.substr(0, origin.find_first_of(":/")));
}

std::string OrvSource::webPageURL(const DomainService::OpenOnWebParameter& request,
                                  const std::optional<std::string>& origin) {
    std::optional<std::string> name;
    {
        std::lock_guard guard(lock);
        if (auto entry = entries.find(request.identifier); entry != entries.end()) name = entry->second.name;
    }
    const auto page = webPage(request.identifier);
    if (!page) {
        if (name) throw CommonError::refused("\xE2\x80\x9C" + *name + "\xE2\x80\x9D has no page on " + websiteDomain() + ".");
        throw CommonError::refused("This item has no page on " + websiteDomain() + ".");
    }
    // A missing origin and a page that yields no address both fall through to the refusal below.
    if (origin)
        if (auto url = page->url(*origin)) return *url;
    throw CommonError::refused("Orvale couldn't build the " + websiteDomain() + " address for this item.");
}
