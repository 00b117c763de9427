// The thumbnail cache of an account domain's tree builder. Thumbnails are not fetched yet: this
// cache answers no image, keeps nothing and never contacts the service, so Finder shows its own
// icons. The tree builder already asks it exactly as it will ask the real cache (with the key of
// the entry's revision and a still-wanted check), and tells it when its images must go.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class OrvFeed;

class OrvThumbnailCache {
public:
    using Bytes = std::string;

    // The image of `key` (a reference key and content version), fetched through `feed` for the
    // service object `id`; none when there is none. `stillWanted` is asked before a result is kept.
    std::optional<Bytes> thumbnail(const std::string& key, OrvFeed& feed, const std::string& id, bool isVersion,
                                   const std::function<bool()>& stillWanted) {
        (void)key, (void)feed, (void)id, (void)isVersion, (void)stillWanted;
        return std::nullopt;
    }

    // Forgets every image and drops the results of fetches still under way.
    void removeAll() {}

    // A file open was rate limited: thumbnail requests wait until the limit's block time passed.
    void noteFileOpenRateLimited() {}
};
