// Files of a space under their folders or projects, the pruning of local save times, and the
// "Versions" folders with one file per version whose media are known. Learning a version's media
// may cost a call to the service: the calls of one build are capped by the probe budget and the
// answers cached on the source.
#include "Server/tree/OrvSourceBuild.h"

#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/journal/OrvUUID.h"

#include "platform/Log.h"

#include <chrono>

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::Version;
using orvbuild::makeEntry;

namespace {

// The extension of a path's last component: the text after its last dot, empty when there is
// none or the dot starts the component.
std::string pathExtension(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    // For "a/take.final.mov/" the trailing slash is already gone, the component is
    // "take.final.mov" and the result is "mov". Both ".mov" and "take." give an empty result.
    const auto slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(component.substr(dot + 1));
}

}  // namespace

void OrvSource::buildFiles(SpaceBuild& space, const OrvSpaceRows& rows) {
    for (const OrvFile* file : orvbuild::sorted(rows.files, fileOrder)) {
        if (file->source != "upload") continue;
        std::optional<ItemIdentifier> parent;
        if (file->folderId) {
            if (auto folder = space.folders.find(*file->folderId); folder != space.folders.end()) parent = folder->second;
        }
        // A missing or unknown folder does not hide the file: it goes to its item's root. It is
        // left out only when the item has no entry either.
        if (!parent) {
            auto item = space.projects.find(file->itemId);
            if (item == space.projects.end()) continue;
            parent = item->second;
        }
        const ItemIdentifier identifier = OrvItemIdentity::itemId(file->id);
        // The client's time wins, then the update, then the creation. With all three absent, the
        // entry has no modification date unless a saved one is found below.
        std::optional<double> modified = file->clientModifiedAt;
        if (!modified) modified = file->updatedAt;
        if (!modified) modified = file->createdAt;
        Entry entry = makeEntry(recordName(file->name, identifier, space.names), identifier, *parent,
                                Version{contentRevision(*file), metadataRevision(*file, *parent)}, EntryType::file,
                                file->size, file->createdAt, modified);
        // The date Finder had when this machine saved the version goes first, to the last bit.
        if (saveTimes)
            if (auto saved = saveTimes->savedModificationDate(file->currentVersionId))
                entry.metadata.contentModificationDate = *saved;
        space.add(std::move(entry));
        space.built.refs.insert_or_assign(
            identifier, OrvRef::attachment(space.sharedKey, file->id,
                                           file->currentVersionId ? versionContentIdentity(*file->currentVersionId)
                                                                  : legacyContentIdentity(*file)));
    }

    // Save times of versions that no file holds any more, once the rows are the whole space.
    if (rows.complete && saveTimes) {
        // With only part of the rows, versions of files not listed would look unused. Files that
        // got no entry count here too, whatever their source.
        std::set<std::string> current;
        for (const auto& file : rows.files)
            if (file.currentVersionId) current.insert(asciiLowercased(*file.currentVersionId));
        saveTimes->pruneLocked(space.key, current, wallClock_->now());
    }
}

void OrvSource::buildVersions(SpaceBuild& space, const OrvSpaceRows& rows) {
    std::map<std::string, std::vector<const OrvVersion*>> byProject;
    for (const auto& version : rows.versions) byProject[version.projectId].push_back(&version);

    // Goes by shownProjects, so versions of nested items or of switched-off projects get no
    // folder.
    for (const OrvItem* project : space.shownProjects) {
        auto group = byProject.find(project->id);
        if (group == byProject.end() || group->second.empty()) continue;
        // The identifier is known before the folder exists, so files can name it as their parent.
        // The folder itself is added last, and only if a file was placed.
        const ItemIdentifier folder = OrvItemIdentity::itemId(project->id + ":versions");
        std::unordered_set<std::string> taken;
        std::int64_t placed = 0;
        auto versions = group->second;
        orvbuild::stableSort(versions, versionOrder);
        for (const OrvVersion* version : versions) {
            // A clip without a render hash is passed over before mediaInfo, so it uses none of the
            // probe budget.
            if (version->kind == "clip" && !version->renderHash) continue;
            const auto info = mediaInfo(space, *version);
            if (!info) continue;
            std::string name = versionNamePrefix(version->number) + finderSafeName(version->name);
            // The service's file name wins over the one in the row, and only its extension is
            // used: version "Cut" with media "x.mov" becomes the number prefix plus "Cut.mov".
            std::string mediaFileName = info->fileName.value_or(
                version->media && version->media->fileName ? *version->media->fileName : std::string());
            const std::string extension = pathExtension(mediaFileName);
            if (!extension.empty() &&
                !lowercasedForNameComparison(name).ends_with("." + lowercasedForNameComparison(extension)))
                name += "." + extension;
            name = uniqueSiblingName(name, false, taken);
            const ItemIdentifier identifier = OrvItemIdentity::itemId(version->id);
            const std::int64_t created = wholeSeconds(version->createdAt);
            space.add(makeEntry(std::move(name), identifier, folder, Version{created, created}, EntryType::file,
                                info->size, version->createdAt, version->createdAt));
            space.built.refs.insert_or_assign(identifier, OrvRef::version(space.sharedKey, version->id));
            ++placed;
        }
        if (placed == 0) continue;
        // The metadata version is the number of files placed: three versions give {0, 3}, and a
        // fourth changes it to {0, 4}.
        Entry versionsFolder = makeEntry(recordName("Versions", folder, space.names), folder,
                                         space.projects.at(project->id), Version{0, placed}, EntryType::folder, 0,
                                         std::nullopt, project->updatedAt);
        versionsFolder.childCount = placed;
        space.add(std::move(versionsFolder));
    }
}

// Answers from the cache where it can and otherwise asks the service. An empty result leaves the
// version out of this build; built.unprobed counts just those caused by a spent budget or a failed
// call, where the answer is still open.
std::optional<OrvSource::VersionMediaInfo> OrvSource::mediaInfo(SpaceBuild& space, const OrvVersion& version) {
    const bool pushes = space.feed->pushesChanges();
    if (pushes && !version.media) return std::nullopt;
    const auto now = wallClock_->now();
    {
        std::lock_guard guard(cacheLock);
        if (auto cached = versionMedia.find(version.id); cached != versionMedia.end()) {
            if (cached->second) return cached->second;
            // A cached "no media" is asked again only when the feed pushes changes, the row lists
            // media and the retry time has passed. Asked at 100 s with a delay of 60 s, it is
            // still refused at 160 s and asked after that.
            auto retry = mediaRetryAfter.find(version.id);
            const bool retryDue = retry == mediaRetryAfter.end() || retry->second < now;
            if (!(pushes && version.media && retryDue)) return std::nullopt;
        }
    }
    if (space.probeBudget <= 0) {
        ++space.built.unprobed;
        return std::nullopt;
    }
    // Spent before the call, so a failed call costs as much as a good one; the size probe below is
    // not charged. With 2 left and 5 uncached versions to ask about, 2 are asked and 3 count as
    // unprobed.
    --space.probeBudget;

    const auto retryAfter = now + std::chrono::duration_cast<platform::WallTime::duration>(
                                      std::chrono::duration<double>(mediaRetryDelay));
    std::optional<OrvVersionMedia> media;
    try {
        media = space.feed->versionMedia(version.id);
    } catch (const std::exception& error) {
        logger.error("version media probe failed for %{public}s: %{public}s", version.id, error.what());
        // Nothing is cached after an exception, so a later build can ask again.
        ++space.built.unprobed;
        return std::nullopt;
    }
    if (!media) {
        std::lock_guard guard(cacheLock);
        // The empty value records a definite answer, which the lookup above tells apart from a
        // version never asked about.
        versionMedia.insert_or_assign(version.id, std::nullopt);
        mediaRetryAfter.insert_or_assign(version.id, retryAfter);
        return std::nullopt;
    }
    std::int64_t size = 0;
    try {
        size = space.feed->probeSize(media->url).value_or(0);
    } catch (const std::exception& error) {
        // An unknown size still shows the version.
        logger.debug("version media size probe failed for %{public}s: %{public}s", version.id, error.what());
    }
    {
        // Signed URLs are guarded by lock, not cacheLock. This block ends before cacheLock is
        // taken, so the two are not held together here, and neither is held during the service
        // calls.
        std::lock_guard guard(lock);
        signedURLs.insert_or_assign("v:" + space.key + ":" + version.id,
                                    OrvSignedURL{media->url, media->expiresAt, std::nullopt});
    }
    VersionMediaInfo info{media->fileName, media->mediaType, size};
    std::lock_guard guard(cacheLock);
    versionMedia.insert_or_assign(version.id, info);
    mediaRetryAfter.insert_or_assign(version.id, retryAfter);
    return info;
}
