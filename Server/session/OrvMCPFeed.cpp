/*
 * Builds the row tables of one space by asking the client for its projects, then for the files
 * and, on request, the versions of each project. Nothing is kept between calls: ten projects with
 * versions take 21 listing calls. After construction, calls to the client go through mapped(),
 * which turns the client's errors into the feed's own. requestSnapshot() fetches nothing itself
 * and only runs the owner's callback.
 */
#include "Server/session/OrvMCPFeed.h"

#include "Server/session/OrvClient.h"

namespace {

// The client's failures as the feed's: 401 and 403 are a refused key, the rest unavailability.
// Anything else (a JSON reader's error) passes on unchanged.
template <class F>
auto mapped(F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const OrvClient::ClientError& e) {
        if (e.kind() == OrvClient::ClientError::Kind::http && (e.status() == 401 || e.status() == 403))
            throw OrvFeedError::notAuthenticated();
        throw OrvFeedError::unavailable(e.description());
    }
}

}  // namespace

// spaceId_ is declared before client_, so it is initialised first and reads the client before the
// pointer is moved away. The client must not be null.
OrvMCPFeed::OrvMCPFeed(std::shared_ptr<OrvClient> client) : spaceId_(client->spaceId()), client_(std::move(client)) {}

OrvSpaceRows OrvMCPFeed::rows(bool includeVersions) {
    return mapped([&] {
        OrvSpaceRows rows;
        for (const auto& project : client_->listProjects()) {
            // Each project becomes one item under the project's own id, which its files repeat in
            // itemId to point back to it.
            rows.items.push_back(OrvItem{project.id, project.title, std::nullopt, project.id, std::nullopt, std::nullopt,
                                         project.updatedAt});
            for (const auto& file : client_->listFiles(project.id)) {
                OrvFile row;
                row.id = file.id;
                row.itemId = project.id;
                row.name = file.name;
                row.size = file.size;
                // A file that names no source counts as an upload.
                row.source = file.source.value_or("upload");
                row.createdAt = file.createdAt;
                row.updatedAt = file.updatedAt;
                rows.files.push_back(std::move(row));
            }
            if (!includeVersions) continue;
            for (const auto& version : client_->listVersions(project.id)) {
                OrvVersion row;
                row.id = version.id;
                row.projectId = project.id;
                row.name = version.name;
                row.number = version.number;
                row.kind = version.kind;
                row.createdAt = version.createdAt;
                rows.versions.push_back(std::move(row));
            }
        }
        // Reached only when each listing succeeded. An exception part-way drops the rows gathered
        // so far, so a partial space is never returned.
        rows.complete = true;
        return rows;
    });
}

void OrvMCPFeed::requestSnapshot() {
    if (onChange_) onChange_();
}

OrvSignedURL OrvMCPFeed::downloadURL(const std::string& fileId) {
    return mapped([&] {
        auto signed_ = client_->downloadURL(fileId);
        return OrvSignedURL{signed_.url, signed_.expiresAt, std::nullopt};
    });
}

std::optional<OrvVersionMedia> OrvMCPFeed::versionMedia(const std::string& versionId) {
    return mapped([&]() -> std::optional<OrvVersionMedia> {
        auto media = client_->versionMedia(versionId);
        if (!media) return std::nullopt;
        return OrvVersionMedia{media->url, media->expiresAt, media->fileName, media->mediaType};
    });
}

std::optional<std::int64_t> OrvMCPFeed::probeSize(const std::string& url) {
    return mapped([&] { return std::optional<std::int64_t>(client_->probeSize(url)); });
}

std::string OrvMCPFeed::fetch(const std::string& url, const std::optional<DomainService::ByteRange>& range) {
    return mapped([&] { return client_->fetch(url, range); });
}
