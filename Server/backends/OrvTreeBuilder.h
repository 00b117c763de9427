// The tree builder of an account domain, as the domain backend sees it: the read side (readiness,
// listings, items, contents, thumbnails, web pages), the write side (folders, changes, deletions,
// put-back, uploads, documents) and its life cycle. The real builder (`OrvSource`) derives from
// this class; the backend holds it strongly and forwards its domain's requests to it.
//
// Locking: the domain backend calls `waitUntilReady()` without the builder's lock, then holds
// `treeLock()` around `listFolder`, `listChanges`, `fetchItem` and the reads of `currentRank()`
// and `currentTokenCheckNumber()`. Every other operation does its own readiness and locking.
#pragma once

#include "Common/DomainService.h"
#include "Common/JsonRecord.h"
#include "Common/OrvDocument.h"
#include "Common/OrvUpload.h"
#include "Server/api/ReplyData.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/session/OrvSpikeConfig.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class OrvMultipartClient;

namespace platform {
class MonotonicClock;
class NotificationCenter;
class SharedDefaults;
class WallClock;
}  // namespace platform

class OrvTreeBuilder {
public:
    using Bytes = std::string;
    using ItemIdentifier = DomainService::ItemIdentifier;

    // The rank-floor file's record: the highest rank that was committed and saved.
    struct RankFloor {
        std::int64_t rank = 0;
        ORV_JSON_RECORD(RankFloor, ORV_FIELD("rank", rank));
    };

    // "orv-snapshot-" + lower-cased identifier + ".json" in the container; absent without one.
    static std::optional<std::filesystem::path> snapshotFileURL(const std::optional<std::filesystem::path>& container,
                                                                const std::string& domainIdentifier);
    // The rank-floor file beside a snapshot file: "orv-snapshot-" becomes "orv-rank-floor-"; a
    // name without that prefix gets ".rank-floor" appended.
    static std::filesystem::path rankFloorURL(const std::filesystem::path& snapshotFile);
    // Where downloads wait between the service and the local API: "downloads" in the container.
    // Its files have no names while the engine runs; a start sweeps what a killed one left.
    static std::filesystem::path downloadFolder(const std::filesystem::path& container) {
        return container / "downloads";
    }

    virtual ~OrvTreeBuilder() = default;

    // ---- life cycle ----

    // Queues the launch work and the periodic refresh every `intervalSeconds`; returns at once.
    virtual void startRefreshing(double intervalSeconds) = 0;
    // Stops feeds, timers and refreshes for good, so that a successor for the same domain can
    // take over its snapshot and journal files. Idempotent.
    virtual void stop() = 0;

    // ---- read side ----

    // The (recursive) lock over the builder's state.
    virtual std::recursive_mutex& treeLock() = 0;
    // Returns once the first snapshot is there; throws authenticationRequired or timedOut.
    virtual void waitUntilReady() = 0;
    // Under treeLock(): the rank of the committed tree and the token check number of anchors.
    virtual std::int64_t currentRank() const = 0;
    virtual std::int64_t currentTokenCheckNumber() const = 0;
    // Under treeLock(), after waitUntilReady().
    virtual DomainService::ListFolderReturn listFolder(ItemIdentifier folder, bool recursive, std::int64_t cursor) = 0;
    virtual DomainService::ListChangesReturn listChanges(ItemIdentifier folder, bool recursive, std::int64_t anchor,
                                                         std::int64_t tokenCheckNumber) = 0;
    virtual DomainService::FetchItemReturn fetchItem(ItemIdentifier item) = 0;

    // Waits for readiness itself. A file's bytes come in a spool file (see downloadFolder).
    virtual std::pair<DomainService::DownloadItemReturn, api::ReplyData> downloadContents(
        const DomainService::DownloadItemParameter& parameter) = 0;
    virtual DomainService::ContentStorageType contentStorageType(
        const DomainService::FetchItemContentStorageTypeParameter& parameter) = 0;
    // Logs and records a fetch the extension made itself; never throws.
    virtual void reportRemoteFetch(const DomainService::ReportRemoteFetchParameter& parameter) noexcept = 0;
    // Runs on the caller's thread; no bytes when there is no thumbnail.
    virtual std::pair<DomainService::FetchThumbnailReturn, std::optional<Bytes>> fetchThumbnail(ItemIdentifier item) = 0;
    // The address of the item's page on the service's website; throws refused.
    virtual std::string webPageURL(const DomainService::OpenOnWebParameter& parameter,
                                   const std::optional<std::string>& origin) = 0;

    // ---- write side ----

    virtual DomainService::CreateReturn createFolder(const DomainService::CreateParameter& parameter) = 0;
    virtual DomainService::ModifyMetadataReturn modifyItem(const DomainService::ModifyMetadataParameter& parameter) = 0;
    virtual DomainService::DeleteItemReturn deleteItem(ItemIdentifier item, DomainService::Version baseVersion,
                                                       bool recursive) = 0;
    virtual DomainService::PutBackReturn putBack(const DomainService::PutBackParameter& parameter) = 0;
    // Reports failures inside the response; `controlFolder` is the container's "upload-control",
    // `client` the upload routes as the signed-in user.
    virtual OrvUploadResponse uploadControl(const OrvUploadRequest& request, const std::filesystem::path& controlFolder,
                                            const OrvMultipartClient& client) = 0;
    virtual OrvDocumentSaveReturn createDocument(const OrvDocumentCreateParameter& parameter, const Bytes& body) = 0;
    virtual OrvDocumentSaveReturn saveDocument(const OrvDocumentSaveParameter& parameter, const Bytes& body) = 0;
};

// Which kind of tree builder a domain gets.
enum class OrvTreeBuilderKind {
    accountDomain,  // the signed-in account's domain: one sync feed per shown space
    testSpace,      // the one space of "orvale-spike.json", read through the MCP client
};

// Everything the domain backend decided and gathered for a new tree builder.
struct OrvTreeBuilderAssembly {
    OrvTreeBuilderKind kind = OrvTreeBuilderKind::accountDomain;
    // The domain identifier, unchanged (not lower-cased).
    std::string domainIdentifier;
    DomainService::ItemIdentifier rootItemIdentifier;
    DomainService::ItemIdentifier trashItemIdentifier;
    // The result of the backend's seedTokenCheckNumber().
    std::int64_t tokenCheckNumber = 0;
    // Gives the account a new token check number in the item database and answers it; throws
    // when it cannot. Every anchor Finder holds for the domain then expires.
    std::function<std::int64_t()> rotateTokenCheckNumber;
    // The backend's display name, or "Orvale" when it is empty.
    std::string displayName;
    std::optional<std::filesystem::path> container;
    std::shared_ptr<platform::SharedDefaults> defaults;
    // The environment's clocks and notification center (the process's shared one when null).
    std::shared_ptr<platform::WallClock> wallClock;
    std::shared_ptr<platform::MonotonicClock> monotonicClock;
    platform::NotificationCenter* notificationCenter = nullptr;
    // "orv-save-times-" + lower-cased identifier + ".json" in the container; absent without one.
    std::optional<std::filesystem::path> saveTimesFile;
    // Account domains: the configuration read while deciding.
    std::optional<OrvDriveConfig> driveConfig;
    // Test spaces: the configuration read while deciding (holds the API key; never log it).
    std::optional<OrvSpikeConfig> spikeConfig;
};

// The process-wide maker of tree builders. Until one is set, every domain stays plain. The
// factory builds the kind of builder the assembly names (idle: nothing runs before
// startRefreshing) and registers it with the drive facade; a factory that throws leaves the
// domain plain.
class OrvTreeBuilderFactory {
public:
    using Function = std::function<std::shared_ptr<OrvTreeBuilder>(const OrvTreeBuilderAssembly&)>;

    // Replaces the factory; an empty function removes it.
    static void set(Function factory);
    // The current factory (empty when none is set).
    static Function get();
};
