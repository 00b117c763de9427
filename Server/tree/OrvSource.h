// The tree builder of an account domain: turns the rows that the feeds of the shown spaces hold
// into the File Provider entry tree Finder sees, with stable identifiers and versions, safe and
// unique names, capabilities and deletion warnings, and commits each build as a new rank behind
// the mass-delete guard.
//
// The class is split into files by concern:
//   OrvSourceIdentity.cpp   identifiers, versions and content identities of entries
//   OrvSourceNames.cpp      Finder-safe names, sibling disambiguation, name refusals
//   OrvSourceOrders.cpp     the sibling orders rows are visited in
//   OrvSourceBuild*.cpp     the build: spaces, projects and folders; files, versions and media;
//                           documents; Recently Deleted
//   OrvSourceShaping.cpp    capabilities, child counts and the comparisons of the commit
//   OrvSourceWarnings.cpp   deletion warnings and linked-file notices
//   OrvSourceCommit.cpp     the commit of a build as a rank, and the mass-delete guard
//   OrvSourceDocuments.cpp  document export bodies and revisions
//   OrvSourceWebPage.cpp    the website page of an item
//   OrvSourceTrash.cpp      scheduling of Recently Deleted reads
//   OrvSourceLedger.cpp     the download ledger, range texts and reference keys
// The live builder adds:
//   OrvSourceLive.cpp        construction of the live state, stop, the write side's placeholders
//   OrvSourceReading.cpp     the readiness gate, read access, folder listings, items and changes
//   OrvSourceContents.cpp    content storage types, downloads, signed addresses, fetch reports
//   OrvSourceThumbnails.cpp  thumbnails and web page addresses
//   OrvSourceRefresh.cpp     shown spaces, feeds and the refresh
//   OrvSourceApply.cpp       installing a build, write permissions, upload evidence
//   OrvSourceSnapshot.cpp    the snapshot and rank-floor files
//   OrvSourceLaunch.cpp      launch and timers
// The write side (Finder's changes) adds:
//   OrvSourceWriteSteps.cpp  what every write shares: folder context, names, identities, the
//                            mapping of failures, created revisions, base checks, overtaken
//                            writes, step refreshes and snap-back notices
//   OrvSourceFolderWrites.cpp  create, rename and move of attachment folders
//   OrvSourceFileWrites.cpp  rename and move of files (also into another space)
//   OrvSourceDeletes.cpp     deletion of files and folders, the usage check and its budget
//   OrvSourcePutBack.cpp     Recently Deleted reads and Put Back
//   OrvSourceDocumentWrites.cpp  documents: create, duplicate, save, rename and move
//
// Locking: `lock` (recursive) guards the installed tree, the rank history, the caches named
// below and the feeds; `cacheLock` guards the media caches. `lock` may be held while taking
// `cacheLock`, never the reverse. A snapshot save is encoded and written under its own lock,
// without `lock`, from a copy taken under it. `ready` and the thumbnail cache have their own locks, taken
// without `lock` held when they wait.
// The build takes `lock` only for short reads; the commit runs with `lock` held by its caller.
// Feeds are called without any lock of the source held.
#pragma once

#include "Common/CommonError.h"
#include "Common/Entry.h"
#include "Common/SharedString.h"
#include "Server/contract/OrvDocumentPlacement.h"
#include "Server/contract/OrvFeed.h"
#include "Server/contract/OrvRows.h"
#include "Server/contract/OrvUsageAnswer.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "Server/changes/OrvRefusal.h"
#include "Server/changes/OrvUsageBudget.h"
#include "Server/tree/OrvDownloadLedger.h"
#include "Server/tree/OrvSourceServices.h"
#include "Server/tree/OrvWebPage.h"
#include "Server/journal/OrvFormerVersions.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "Server/uploads/OrvMultipartCoordinator.h"
#include "Server/uploads/OrvThumbnailCache.h"

#include "platform/Clock.h"
#include "platform/ClockSemaphore.h"
#include "platform/SerialQueue.h"
#include "platform/Timer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class OrvAttachmentWriting;
class OrvDocumentStructureWriting;
struct OrvAttachmentRegistration;
struct OrvNewVersionOwner;
struct OrvWriteOperation;
class OrvFolderWriting;
class OrvWriteError;
enum class OrvRestoreRejectionKind;

namespace platform {
class Logger;
class NotificationCenter;
class Sleeper;
class SharedDefaults;
}  // namespace platform

class OrvSource final : public OrvTreeBuilder, public std::enable_shared_from_this<OrvSource> {
public:
    using ItemIdentifier = DomainService::ItemIdentifier;
    using Entry = DomainService::Entry;
    using Bytes = OrvTreeBuilder::Bytes;

    // ---- nested types ----

    // The service object behind an entry: an attachment (a file, with the content identity of
    // its current version), a version's media, or a document. `space` is the lower-cased space
    // id (one text shared by the refs of a space), `id` the row id as the service gives it.
    struct OrvRef {
        enum class Kind { attachment, version, doc };

        Kind kind = Kind::attachment;
        SharedString space;
        std::string id;
        std::optional<std::string> contentIdentity;  // attachments only

        static OrvRef attachment(SharedString space, std::string id, std::optional<std::string> contentIdentity) {
            return {Kind::attachment, std::move(space), std::move(id), std::move(contentIdentity)};
        }
        static OrvRef version(SharedString space, std::string id) {
            return {Kind::version, std::move(space), std::move(id), std::nullopt};
        }
        static OrvRef doc(SharedString space, std::string id) {
            return {Kind::doc, std::move(space), std::move(id), std::nullopt};
        }

        // The key signed addresses, thumbnails and fetch records are cached under:
        // "a:" + space + ":" + id + ":" + content identity (or "legacy"), "v:" + space + ":" + id,
        // "d:" + space + ":" + id.
        std::string cacheKey() const;

        friend bool operator==(const OrvRef&, const OrvRef&) = default;
    };

    // What is known of a version's media.
    struct VersionMediaInfo {
        std::optional<std::string> fileName;
        std::optional<std::string> mediaType;
        std::int64_t size = 0;
        friend bool operator==(const VersionMediaInfo&, const VersionMediaInfo&) = default;
    };

    // The cached Recently Deleted rows of one space and its last read attempt.
    struct OrvTrashState {
        std::optional<OrvTrashRows> rows;
        platform::WallTime attemptedAt;
        std::int64_t signature = 0;
        bool failed = false;
    };

    // The snapshot file's record as read (OrvSourceSnapshot.cpp).
    struct PersistedSnapshot;
    // What one save of the snapshot file writes: a copy of the tree, its rank and history, taken
    // with `lock` held and encoded and written without it (OrvSourceSnapshot.cpp).
    struct SnapshotSave;

    // A deletion held back until its warning reached Finder.
    struct OrvUsagePending {
        platform::WallTime since;
        std::int64_t attempts = 0;
    };

    using EntryMap = std::unordered_map<ItemIdentifier, Entry>;
    using RefMap = std::unordered_map<ItemIdentifier, OrvRef>;
    // Entry -> lower-cased space id; the entries of one space share one text.
    using SpaceMap = std::unordered_map<ItemIdentifier, SharedString>;
    using BodyMap = std::unordered_map<ItemIdentifier, std::string>;
    using IdentifierSet = std::unordered_set<ItemIdentifier>;
    using ChildIndex = std::unordered_map<ItemIdentifier, std::vector<ItemIdentifier>>;
    // (identifier, wanted name) in the order the build named entries.
    using NameList = std::vector<std::pair<ItemIdentifier, std::string>>;

    // The result of one build.
    struct Built {
        EntryMap entries;  // the whole tree without the root
        RefMap refs;
        SpaceMap spaceOf;  // every entry but the trash container
        // Lower-cased space id -> (id, title) of its projects in item order, switched-off ones too.
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> titles;
        std::int64_t unprobed = 0;  // versions left out because their media could not be learnt
        BodyMap bodies;             // Markdown of documents
        IdentifierSet docContainers;
        std::unordered_map<ItemIdentifier, OrvDocumentPlacement> documentPlacements;
    };

    // One rank of the change history.
    struct RankChanges {
        std::vector<Entry> updated;
        std::vector<ItemIdentifier> deleted;
        std::set<ItemIdentifier> restamped;
    };

    // The "items changed" notification a commit leaves to its caller, who sends it after
    // releasing `lock` (see sendItemsChanged).
    struct ItemsChangedPost {
        std::int64_t rank = 0;
        std::string object;  // the decimal text of the root's identifier
        bool ranksRestarted = false;  // the rank ran out and started again lower
    };
    // The maps a commit took out of the tree (or the build it withheld), for its caller to free
    // after releasing `lock`: freeing a large tree takes longer than installing one.
    struct ReplacedTree {
        EntryMap entries;
        RefMap refs;
        SpaceMap spaceOf;
        BodyMap bodies;
        IdentifierSet docContainers;
    };
    struct CommitResult {
        bool committed = false;  // false: withheld by the mass-delete guard
        std::optional<ItemsChangedPost> post;
        ReplacedTree replaced;
    };

    // ---- construction ----

    static constexpr std::uint64_t defaultDownloadCeilingBytes = 671'088'640'000;

    struct Setup {
        std::string domainIdentifier;
        bool flat = false;
        ItemIdentifier rootId;
        ItemIdentifier trashId;
        // Writable projects, trash reads and refreshes; none: the source's own live ones.
        std::shared_ptr<OrvSourceServices> services;
        // Shared-container defaults (switched-off projects); none switched off without them.
        std::shared_ptr<platform::SharedDefaults> defaults;
        std::shared_ptr<OrvLocalSaveTimes> saveTimes;
        // The application-group container; without one no ledger is written.
        std::optional<std::filesystem::path> container;
        // Where a file's bytes wait between the service and the local API; none: the container's
        // download folder (OrvTreeBuilder::downloadFolder), else the system's temporary folder.
        std::optional<std::filesystem::path> downloadFolder;
        // The most bytes a download of a file without a recorded size may bring (a file with one
        // may bring exactly that many): the largest file the service stores.
        std::uint64_t downloadCeilingBytes = defaultDownloadCeilingBytes;
        std::shared_ptr<platform::WallClock> wallClock = platform::systemWallClock();
        std::shared_ptr<platform::MonotonicClock> monotonicClock = platform::systemMonotonicClock();
        // The pauses between the polls of the document writes' waits; none: real sleeps.
        std::shared_ptr<platform::Sleeper> sleeper;
        // The thumbnail cache's limits, lives and waits; tests may replace its route read and
        // poster download with a scripted step.
        OrvThumbnailCache::Settings thumbnailSettings;
        OrvThumbnailCache::Fetch thumbnailFetch;
        // Where "items changed" is posted; the process's center when none is given.
        platform::NotificationCenter* notificationCenter = nullptr;

        // ---- the live builder ----
        std::string displayName;  // of the domain root; "Orvale" when empty
        // The account's token check number: anchors carrying another one have expired.
        std::int64_t tokenCheckNumber = 0;
        // Gives the account a new token check number and answers it (throws when it cannot);
        // asked when the rank reaches the end of its range. None: the number changes in memory.
        std::function<std::int64_t()> rotateTokenCheckNumber;
        // The shown spaces as (id, name), asked at each applySpaces.
        std::function<std::vector<std::pair<std::string, std::string>>()> spacesProvider;
        // The feed that follows a space (id as listed); none when it cannot be made now.
        std::function<std::shared_ptr<OrvFeed>(const std::string& spaceId)> makeFeed;
        // Whether Finder may read the domain at all; none: always.
        std::function<bool()> readAccessAllowed;
        // Replaces the default snapshot location ("orv-snapshot-<id>.json" in the container).
        std::optional<std::filesystem::path> snapshotFile;
        // The service's answer which of the project ids the signed-in user may write; throws when
        // it cannot answer, and as soon as `cancelled` (the builder stopped) answers true. None: no
        // project is writable.
        std::function<std::set<std::string>(const std::vector<std::string>& projectIds,
                                            const std::function<bool()>& cancelled)>
            writableProjectsQuery;

        // The domain, its files and its environment as the domain backend gathered them (flat
        // for a test space); the spaces, feeds, services and access checks are the caller's.
        static Setup from(const OrvTreeBuilderAssembly& assembly);
    };

    // The notification the item store announces changed items under; a commit posts it for the
    // domain root.
    static constexpr const char* itemsChangedNotification = "io.orvale.drive.ItemsChanged";

    static std::shared_ptr<OrvSource> make(Setup setup);
    ~OrvSource();
    OrvSource(const OrvSource&) = delete;
    OrvSource& operator=(const OrvSource&) = delete;

    // ---- configuration ----

    const std::string domainIdentifier;
    const bool flat;
    const ItemIdentifier rootId;
    const ItemIdentifier trashId;
    platform::Logger& logger;  // category "orv-source"
    std::int64_t versionProbeBudget = 6;
    static constexpr double mediaRetryDelay = 3600;

    // Switches, each read at the moment of use. Unset switches answer false.
    std::function<bool()> showsDocuments;
    std::function<bool()> folderChangesEnabled;
    std::function<bool()> uploadBridgeEnabled;
    std::function<bool()> fileOrganizationEnabled;
    std::function<bool()> fileDeletionEnabled;
    std::function<bool()> fileSavesEnabled;
    std::function<bool(const std::string& space)> documentEditingEnabled;  // lower-cased space id
    std::function<bool(const std::string& space)> keepsDownloaded;          // space id as listed

    // ---- state guarded by `lock` ----

    mutable std::recursive_mutex lock;
    std::map<std::string, std::shared_ptr<OrvFeed>> feeds;  // lower-cased space id
    EntryMap entries;
    ChildIndex childIndex;
    RefMap refs;
    SpaceMap entrySpace;
    BodyMap docBodies;
    IdentifierSet docContainers;
    OrvFormerVersions formerVersions;
    std::int64_t rank = 0;
    std::int64_t rankFloor = 0;
    // Ranks handed out for trees that were lost (a snapshot restored behind its floor): anchors
    // above `first` and up to `second` have expired.
    std::optional<std::pair<std::int64_t, std::int64_t>> lostRanks;
    std::map<std::int64_t, RankChanges> changes;
    std::optional<std::set<ItemIdentifier>> pendingMassDelete;
    std::map<std::string, OrvSignedURL> signedURLs;
    std::map<std::string, OrvUsageAnswer> usage;  // lower-cased file id
    std::map<std::string, OrvUsagePending> usagePending;
    std::map<std::string, OrvTrashState> trash;  // space key
    std::set<std::string> trashReadsScheduled;
    bool schedulesTrashReads = true;
    double trashMaxAge = 600;
    double trashDebounce = 30;

    // ---- media caches, guarded by `cacheLock` ----

    std::mutex cacheLock;
    std::map<std::string, std::optional<VersionMediaInfo>> versionMedia;
    std::map<std::string, platform::WallTime> mediaRetryAfter;

    const std::shared_ptr<OrvLocalSaveTimes> saveTimes;

    // ---- identities and revisions ----

    // A file row's content version: the content revision of its current version id (as given),
    // else hash("legacy:" + seconds + ":" + size).
    static std::int64_t contentRevision(const OrvFile& row);
    // hash(seconds + ":" + name + ":" + parent).
    static std::int64_t metadataRevision(const OrvFile& row, ItemIdentifier parent);
    // hash("folder:" + name + ":" + parent + ":" + seconds + ":" + capabilities + hidden + keep).
    static std::int64_t folderVersionIdentity(const Entry& entry, std::int64_t capabilities);
    // hash("file:" + name + ":" + parent + ":" + seconds + ":" + capabilities + used); without
    // `used`, a delete warning state of 1 counts as used.
    static std::int64_t fileVersionIdentity(const Entry& entry, std::int64_t capabilities,
                                            std::optional<bool> used = std::nullopt);
    // "version:" + the version id lower-cased.
    static std::string versionContentIdentity(std::string_view versionId);
    // "legacy:" + seconds of the row + ":" + size.
    static std::string legacyContentIdentity(const OrvFile& row);
    // The Recently Deleted folder of a space: hash(space id lower-cased + ":recently-deleted").
    static ItemIdentifier recentlyDeletedIdentifier(std::string_view spaceId);
    // The version id a content identity carries: "version:" + a UUID, lower-cased; else none.
    static std::optional<std::string> versionId(const std::optional<std::string>& contentIdentity);
    // The shortest decimal text that reads back to `seconds`, with ".0" when whole.
    static std::string secondsText(double seconds);
    // Seconds since 1970 cut toward zero; beyond the signed 64-bit range they saturate.
    static std::int64_t wholeSeconds(std::optional<double> seconds);

    // ---- names ----

    static std::string finderSafeName(std::string_view name);
    // The safe name of `serviceName`, appended to `list` under `identifier`.
    static std::string recordName(std::string_view serviceName, ItemIdentifier identifier, NameList& list);
    // `wanted` made unique among `taken` (sibling-name keys, updated).
    static std::string uniqueSiblingName(std::string_view wanted, bool folder, std::unordered_set<std::string>& taken);
    // The key under which two sibling names clash: NFC, lower-cased under "en_US".
    static std::string siblingKey(std::string_view name);
    static void disambiguateSiblings(EntryMap& entries, const NameList& list, ItemIdentifier root);
    static std::optional<std::string> folderNameRefusal(std::string_view name);
    static std::optional<std::string> fileNameRefusal(std::string_view name);
    static std::string versionNamePrefix(std::optional<std::int64_t> number);

    // ---- orders (stable sorts; absent dates first) ----

    static bool itemOrder(const OrvItem& a, const OrvItem& b);
    static bool folderOrder(const OrvFolder& a, const OrvFolder& b);
    static bool fileOrder(const OrvFile& a, const OrvFile& b);
    static bool documentOrder(const OrvDoc& a, const OrvDoc& b);
    static bool versionOrder(const OrvVersion& a, const OrvVersion& b);

    // ---- the build ----

    using SpaceList = std::vector<std::pair<std::string, std::string>>;  // (id, name) as shown
    using RowsBySpace = std::map<std::string, OrvSpaceRows>;             // lower-cased space id
    using TrashBySpace = std::map<std::string, OrvTrashRows>;            // lower-cased space id

    // The whole tree of the shown spaces. Never throws; rows that cannot be placed are left out.
    Built buildTree(const SpaceList& spaces, const RowsBySpace& rows, bool includeVersions, const TrashBySpace& trash);

    // ---- shaping at refresh ----

    // Capabilities, linked-file notices, deletion warnings and document-container marks of a
    // fresh build, in the refresh's order; answers each space's write capability.
    std::map<std::string, OrvWriteCapability> shapeBuild(Built& built, const RowsBySpace& rows);

    static Entry withFileCapabilities(Entry entry, std::int64_t capabilities);
    static Entry withFolderCapabilities(Entry entry, std::int64_t capabilities);
    static DomainService::EntryMetadata withWritableFlag(DomainService::EntryMetadata metadata, bool writable);
    static Entry unshaped(Entry entry);
    static bool finderEqual(const Entry& a, const Entry& b);
    static bool isRestamp(const Entry& previous, const Entry& next);
    static void stampChildCounts(EntryMap& entries);
    static ChildIndex makeChildIndex(const EntryMap& entries);
    // Whether the tree holds the entry of hash(key); takes `lock`.
    bool entryExists(std::string_view key) const;

    // ---- deletion warnings ----

    using LinkedFileMap = std::map<std::string, std::vector<std::string>>;  // "itemId/folderId" -> ids or names
    struct LinkedFileMaps {
        LinkedFileMap childFolders;
        LinkedFileMap hiddenFiles;
    };
    static std::optional<std::string> deleteWarningText(const OrvUsageAnswer& answer);
    static Entry withDeleteWarning(Entry entry, const std::optional<OrvUsageAnswer>& answer);
    static std::optional<Entry> carryingLastWarning(const Entry& next, const Entry* previous);
    static LinkedFileMaps linkedFileMaps(const OrvSpaceRows& rows);
    static std::vector<std::string> hiddenLinkedFileNames(const std::string& folderId, const std::string& itemId,
                                                          const LinkedFileMaps& maps);
    static std::optional<std::string> linkedFilesNotice(const std::vector<std::string>& names);
    static Entry withLinkedFiles(Entry entry, const std::vector<std::string>& names);
    static std::map<std::string, OrvUsagePending> pruneUsagePending(std::map<std::string, OrvUsagePending> pending,
                                                                    const EntryMap& entries);

    // ---- commit ----

    // Installs a build as the tree Finder sees (with `lock` held by the caller). See the file.
    CommitResult commitSnapshot(EntryMap newEntries, RefMap newRefs, SpaceMap spaceOf, BodyMap bodies,
                                IdentifierSet newDocContainers, bool documentsShown);
    bool liesInRecentlyDeleted(ItemIdentifier identifier) const;
    // Brings the child index from the installed tree to the one `record` leads to; false when
    // the index does not cover the installed tree and must be made anew instead.
    bool followChildIndex(const RankChanges& record);
    // With `lock` held, when a commit finds the rank at INT64_MAX: a new token check number, no
    // history, and ranks from the clock again.
    void restartRanks(std::int64_t nowSeconds);
    // Posts a commit's "items changed" (without `lock` held). Posts of several commits go out in
    // rank order: one older than a post already sent is dropped, unless the ranks restarted.
    void sendItemsChanged(const ItemsChangedPost& post);

    // ---- documents ----

    // The revision of a document's export read body.
    static std::int64_t documentExportBody(const OrvDoc& document);
    static std::int64_t documentRevision(const OrvDoc& document, bool editable);

    // ---- web pages ----

    // The page of an item on the website; none when it has none. Throws CommonError when the
    // space's rows cannot be read.
    std::optional<OrvWebPage> webPage(ItemIdentifier item);
    static std::unordered_map<ItemIdentifier, OrvItem> itemsById(const std::vector<OrvItem>& items);

    // ---- Recently Deleted reads ----

    void scheduleTrashReads(const RowsBySpace& rows);
    static std::int64_t trashSignature(const OrvSpaceRows& rows);

    // ---- download ledger ----

    void appendDownloadLedger(std::string_view text);
    // One ledger record of tab-separated fields; tabs and line breaks inside a field become spaces.
    void appendDownloadLedger(const std::vector<std::string>& fields);
    static std::string rangeText(std::int64_t offset, std::int64_t length, bool whole);

    // =========================================================================================
    // ---- the live builder ----

    // An entry moving to another space, held in the tree until the destination lists it.
    struct OrvInTransit {
        Entry entry;
        std::optional<OrvRef> ref;
        std::string sourceSpace;
        std::string destinationSpace;
        platform::WallTime since;
    };
    // The row a Recently Deleted entry stands for.
    struct OrvTrashRef {
        std::string space;
        std::string rowId;
        bool folder = false;
        std::string name;
    };
    // A cached answer whether one project is writable, with the feed that asked and when
    // (seconds of the monotonic clock).
    struct KnownPermission {
        std::weak_ptr<OrvFeed> feed;
        bool writable = false;
        double at = 0;
    };
    // What shows that uploads reached the service: the current content identity of every
    // attachment (lower-case ids; "" without one), the versions each attachment went through,
    // and the acknowledged registrations and new versions of the writers' journals.
    struct UploadEvidence {
        std::map<std::string, std::string> current;
        std::map<std::string, std::set<std::string>> former;
        std::set<std::string> acknowledgedAttachments;
        std::set<std::string> acknowledgedVersions;
    };
    // The notifications an install leaves to its caller, who sends them (sendInstallPosts) after
    // releasing `lock`, in this order.
    struct InstallPosts {
        std::optional<ItemsChangedPost> itemsChanged;
        bool writeCapabilityGrew = false;
        bool backendAvailable = false;
        ReplacedTree replaced;  // freed by the caller once `lock` is released
        std::shared_ptr<const SnapshotSave> snapshot;  // written by the caller once `lock` is released
    };

    static constexpr const char* backendAvailableNotification = "io.orvale.drive.backendAvailable";
    static constexpr double readyWaitSeconds = 120;
    static constexpr double signedURLMinimumLife = 30;
    static constexpr double resumeTimerInterval = 600;
    static constexpr double resumeTimerLeeway = 30;
    static constexpr double refreshTimerLeeway = 5;
    static constexpr double prewarmSkipAge = 600;
    static constexpr double probeFollowUpDelay = 5;
    static constexpr double secondOpinionDelay = 30;
    static constexpr std::size_t historyRankLimit = 500;
    static constexpr std::int64_t snapshotFormat = 1;

    const std::string displayName;
    std::int64_t tokenCheckNumber;  // guarded by `lock`: changes when the rank runs out
    const std::optional<std::filesystem::path> snapshotFile;
    const std::function<SpaceList()> spacesProvider;
    const std::function<std::shared_ptr<OrvFeed>(const std::string& spaceId)> makeFeed;
    const std::function<bool()> readAccessAllowed;

    double inTransitHoldTimeout = 600;
    double crossSpaceConfirmTimeout = 15;
    double documentConfirmTimeout = 15;
    double uploadPermissionMaxAge = 30;
    std::int64_t persistedHistoryEntryLimit = 5000;
    // While commits keep coming, the snapshot is written at most once in this many seconds, or
    // in as many as writing the last one's bytes at `snapshotWriteRate` bytes a second takes when
    // that is longer (a large tree written often would keep the disk busy); the rank floor at
    // every commit. A crash in between restores an older tree past the floor.
    double snapshotWritePace = 5;
    double snapshotWriteRate = 768 * 1024;

    // ---- live state guarded by `lock` ----

    SpaceList spaces;
    std::unordered_map<ItemIdentifier, OrvInTransit> inTransit;
    std::unordered_map<ItemIdentifier, OrvDocumentPlacement> documentPlacements;
    std::map<std::string, OrvUncheckedDeletes::Kind> usageUnannounced;
    // Folders (lower-cased id) whose delete was refused once for files below them that others
    // use, with when: a delete again within usageWarningSeconds goes ahead.
    std::map<std::string, platform::WallTime> folderUsageWarned;
    OrvUsageBudget usageBudget;
    std::unordered_map<ItemIdentifier, OrvTrashRef> trashRefs;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> projectTitles;
    std::unordered_map<ItemIdentifier, DomainService::Version> createdRevisions;
    std::optional<std::int64_t> historyCutLogged;
    std::optional<platform::MonoTime> lastSnapshotWrite;  // when the last save was taken
    std::atomic<std::size_t> lastSnapshotBytes{0};
    bool snapshotDue = false;            // a commit since the last snapshot write waits for its pace
    std::uint64_t snapshotSavesTaken = 0;
    // Called by writeSnapshot before it encodes a save that will be written (tests hold a save there).
    std::function<void()> beforeSnapshotWrite;
    platform::WorkItem pacedSnapshotWrite;  // the write of the due snapshot, once its time comes
    std::optional<platform::WallTime> lastRefresh;
    std::map<std::string, KnownPermission> knownPermissions;  // lower-cased project id
    std::map<std::string, OrvWriteCapability> writeCapability;
    bool isReady = false;
    bool versionsComplete = false;
    bool lastRefreshFailed = false;
    bool probeFollowUpScheduled = false;
    std::int64_t refreshCount = 0;

    OrvThumbnailCache thumbnails;
    // Signalled once when the first tree is there; its waits follow the monotonic clock.
    platform::ClockSemaphore ready;
    // Signalled whenever a feed's rows change: the waits of the write side poll the rows again
    // then, or after their interval of the monotonic clock.
    platform::ClockSemaphore feedProgress;

    // ---- OrvTreeBuilder ----

    void startRefreshing(double intervalSeconds) override;
    void stop() override;
    std::recursive_mutex& treeLock() override { return lock; }
    void waitUntilReady() override;
    std::int64_t currentRank() const override { return rank; }
    std::int64_t currentTokenCheckNumber() const override { return tokenCheckNumber; }
    DomainService::ListFolderReturn listFolder(ItemIdentifier parent, bool recursive, std::int64_t cursor) override;
    DomainService::ListChangesReturn listChanges(ItemIdentifier parent, bool recursive, std::int64_t since,
                                                 std::int64_t token) override;
    DomainService::FetchItemReturn fetchItem(ItemIdentifier identifier) override;
    std::pair<DomainService::DownloadItemReturn, api::ReplyData> downloadContents(
        const DomainService::DownloadItemParameter& request) override;
    DomainService::ContentStorageType contentStorageType(
        const DomainService::FetchItemContentStorageTypeParameter& request) override;
    void reportRemoteFetch(const DomainService::ReportRemoteFetchParameter& report) noexcept override;
    std::pair<DomainService::FetchThumbnailReturn, std::optional<Bytes>> fetchThumbnail(ItemIdentifier identifier) override;
    std::string webPageURL(const DomainService::OpenOnWebParameter& request,
                           const std::optional<std::string>& origin) override;
    // The write side; see "the write side" below. Uploads are not served yet.
    DomainService::CreateReturn createFolder(const DomainService::CreateParameter& request) override;
    DomainService::ModifyMetadataReturn modifyItem(const DomainService::ModifyMetadataParameter& request) override;
    DomainService::DeleteItemReturn deleteItem(ItemIdentifier item, DomainService::Version baseVersion,
                                               bool recursive) override;
    DomainService::PutBackReturn putBack(const DomainService::PutBackParameter& request) override;
    OrvUploadResponse uploadControl(const OrvUploadRequest& request, const std::filesystem::path& controlFolder,
                                    const OrvMultipartClient& client) override;
    OrvDocumentSaveReturn createDocument(const OrvDocumentCreateParameter& request, const Bytes& body) override;
    OrvDocumentSaveReturn saveDocument(const OrvDocumentSaveParameter& request, const Bytes& body) override;

    bool isStopped() const { return stopped_.load(); }

    // ---- readiness and listings (OrvSourceReading.cpp) ----

    // Throws authenticationRequired (and drops every signed address) when reading is not allowed.
    void checkReadAccess();
    bool anyFeedSignedOut() const;  // takes `lock`
    // With `lock` held:
    std::vector<Entry> childEntries(ItemIdentifier parent) const;
    CommonError missingItemError(ItemIdentifier identifier) const;
    Entry rootEntry() const;
    TrashBySpace cachedTrashRows() const;  // takes `lock`
    // Logs "retryable refusal: <reason>" (category "refusal") and answers the time-out error.
    static CommonError retryableRefusal(std::string_view reason);

    // ---- content delivery (OrvSourceContents.cpp) ----

    // A signed address of the reference's bytes, cached while more than 30 s of it remain.
    OrvSignedURL signedURL(const OrvRef& ref);
    // The cached address of `key` with more than 30 s left; throws authenticationRequired (and
    // drops every cached address) when the feed is signed out. Takes `lock`.
    std::optional<OrvSignedURL> cachedSignedURL(const OrvFeed& feed, const std::string& key);
    // `bytes` cut to a requested range: the offset clamped to [0, size], the end to the size;
    // the whole of them without a range or with a length below 1.
    static Bytes bytesInRange(Bytes bytes, const std::optional<DomainService::ByteRange>& range);
    // The range handed to a feed: none for the whole; a negative offset counts as 0 and the
    // length is cut so that offset + length does not overflow.
    static std::optional<DomainService::ByteRange> feedRange(const std::optional<DomainService::ByteRange>& range);

    // ---- thumbnails and web pages (OrvSourceThumbnails.cpp) ----

    // The website domain named in refusals: the host of the service's default web origin.
    static std::string websiteDomain();

    // ---- shown spaces and refresh (OrvSourceRefresh.cpp) ----

    // Starts and stops feeds to match the shown spaces, then queues a refresh "spaces".
    void applySpaces();
    // Waits until the work queued on refreshQueue before this call has run (the refresh an
    // applySpaces queued, so the installed tree shows the switches as they read now), the
    // source stopped, or `bound` of the source's clock passed. False when the bound passed first
    // or when called on refreshQueue itself, which cannot wait for its own work.
    bool awaitQueuedRefreshes(platform::Duration bound);
    // What reconcileFeeds changed: the counts it logs, and the feeds its caller starts and stops
    // once `lock` is released (a revoked feed is stopped without being counted).
    struct FeedChanges {
        std::int64_t started = 0;
        std::int64_t stopped = 0;
        std::vector<std::shared_ptr<OrvFeed>> toStart;
        std::vector<std::shared_ptr<OrvFeed>> toStop;
    };
    // With `lock` held: `feeds` made to follow the shown spaces.
    FeedChanges reconcileFeeds(const SpaceList& shown);
    // On refreshQueue only.
    void refresh(const std::string& reason, bool includeVersions, bool keepVersions);
    bool allFeedsPushChanges() const;  // takes `lock`

    // ---- installing a build (OrvSourceApply.cpp) ----

    // With `lock` held, on refreshQueue. See the file.
    InstallPosts applyBuild(Built built, const std::set<std::string>& failedSpaces, const RowsBySpace& rowsBySpace,
                            bool showsRecentlyDeleted, bool keepVersions, bool includeVersions, bool deletionEnabled,
                            std::map<std::string, OrvWriteCapability> newWriteCapability);
    // Without `lock` held.
    void sendInstallPosts(const InstallPosts& posts);
    // The ids among `projectIds` (lower-cased) the user may write through `writer`, from answers
    // younger than `maxAge` seconds when every id has one, else from the service.
    std::set<std::string> writableProjects(const std::vector<std::string>& projectIds,
                                           const std::shared_ptr<OrvFeed>& writer, bool trustDenials, double maxAge);
    UploadEvidence uploadConfirmationEvidence();

    // ---- snapshot and rank floor (OrvSourceSnapshot.cpp) ----

    // `snapshotFile`, else the default location; none without a container.
    std::optional<std::filesystem::path> snapshotLocation() const;
    // With `lock` held: the rank floor and the snapshot, both written before it returns. Never
    // throws; failures are logged.
    void persistSnapshot();
    // With `lock` held, on refreshQueue, after a commit: the rank floor at once, and the snapshot
    // at once unless the last was written less than its pace ago (see `snapshotWritePace`), else
    // when that time is up (or at stop, whichever comes first). A save due at once is answered,
    // for the caller to write (writeSnapshot) once it released `lock`. Never throws.
    std::shared_ptr<const SnapshotSave> persistAfterCommit();
    // With `lock` held: the rank floor written, and a copy of what the snapshot saves, for
    // writeSnapshot. None without a location or once stopped.
    std::shared_ptr<const SnapshotSave> takeSnapshotSave();
    // With or without `lock`: encodes and writes a save, unless the builder stopped or a save
    // taken later was written already (saves are written one at a time, never an older over a
    // newer). Never throws; failures are logged.
    void writeSnapshot(const SnapshotSave& save);
    // With `lock` held: the rank floor raised to the rank when behind it. Never throws.
    void persistRankFloor(const std::filesystem::path& snapshot);
    void readRankFloor();
    // Restores the saved tree; answers its age in seconds when it was applied and has a date.
    // A snapshot behind the rank floor is restored too, its rank moved past the floor.
    std::optional<double> restoreSnapshot();
    // Removes what interrupted saves of the snapshot and floor files left behind.
    void removeInterruptedSaves(const std::filesystem::path& snapshot);
    // A saved entry as restored: granted capabilities and delete warnings taken away, an entry
    // that grants nothing unchanged.
    static Entry restoredEntry(const Entry& saved);
    void applyRestoredSnapshot(const PersistedSnapshot& snapshot, const std::string& fallbackSpace);

    // ---- launch and timers (OrvSourceLaunch.cpp) ----

    void launch(double intervalSeconds);
    void refreshTimerTick();
    // When the periodic timer fires next; none without one.
    std::optional<platform::MonoTime> refreshTimerFireTime() const;

    // =========================================================================================
    // ---- the write side: changes made in Finder ----
    //
    // Every entry point runs on the caller's thread (the local API worker holding the domain
    // backend's queue) and blocks it for the whole write: the journal and the dispatch on the
    // space's feed, the service's answer and the step refreshes on refreshQueue. `lock` is taken
    // only for short reads and updates of the tree's tables, never across a feed call, a refresh
    // or a wait. Failures reach the local API as CommonError.

    // Which change a folder context serves: the switch that decides and what the space's feed
    // must accept.
    enum class WriteKind {
        folderChange,      // create, rename or move a folder: folderChangesEnabled, folder writes
        fileOrganization,  // rename or move a file: fileOrganizationEnabled, attachment writes
        fileDeletion,      // delete a file: fileDeletionEnabled, attachment writes
        folderDeletion,    // delete a folder: fileDeletionEnabled, folder writes
        upload,            // upload steps and saves over files: uploadBridgeEnabled, attachment writes
    };

    // Where a write under one parent goes and which feed carries it.
    struct FolderContext {
        std::string space;                // the parent's space as entrySpace records it
        OrvItem item;                     // the project or work item holding the parent
        std::optional<OrvFolder> folder;  // the attachment folder, when the parent is one
        std::shared_ptr<OrvFolderWriting> writer;
    };

    // The base a Finder change was made against, and the created revision of an item this side
    // created (the marker Version::beforeFirstSyncComponent stands for it).
    using Revision = DomainService::Version;

    // ---- common steps (OrvSourceWriteSteps.cpp) ----

    // The context of a write under `parent`; throws notImplemented (switch off, flat source),
    // the retryable refusals "folder context: …", or invalidParameters (parent not an item or
    // attachment folder, item or root project archived or missing, project not writable).
    // `permissionMaxAge`: how old a cached write permission may be (none: ask afresh).
    FolderContext folderContext(ItemIdentifier parent, WriteKind kind,
                                std::optional<double> permissionMaxAge = std::nullopt);
    // The name in normalisation form C once it may stand under `parent`; throws refused (a folder
    // name the service cannot take), invalidParameters (Finder would show another name) or
    // itemExists with the clashing sibling (case and composition ignored).
    std::string checkName(std::string_view name, ItemIdentifier parent, std::optional<ItemIdentifier> excluding,
                          bool isFolder);
    // A version 5 style UUID of SHA-256(lower(a) + ":" + lower(b) + ":" + c).
    static OrvUUID nameBasedUUID(std::string_view a, std::string_view b, std::string_view c);
    // The lower-case hex SHA-256 of the canonical text (sorted keys, compact) of `fields`.
    static std::string requestDigest(const json::Json& fields);
    // The error the extension gets for `error`: write errors through commonError, feed errors
    // as retryable refusals (401 when signed out), anything else unchanged.
    static std::exception_ptr mapWriteFailure(std::exception_ptr error);
    // deferred and forbidden park the change (503 "Deferred"), an unknown outcome is retryable,
    // every other write error is invalidParameters.
    static CommonError commonError(const OrvWriteError& error);
    // The Common error of a feed failure (the same texts as reads use).
    static CommonError feedFailure(const OrvFeedError& error);

    // Keeps the version a created item showed when its create was confirmed, in memory and in
    // the create's journal record (a failure there is only logged); answers `entry`.
    Entry recordCreatedRevision(const Entry& entry, const std::string& requestKey, OrvFolderWriting& writer);
    // The created revision of an item, from memory or its space's journal.
    std::optional<Revision> createdRevision(ItemIdentifier item);
    // Whether Finder's base still describes the entry: markers resolved through the created
    // revision, then matchesBase, then the change history.
    bool baseIsCurrent(std::int64_t content, std::int64_t metadata, const Entry& entry, const OrvFile* file);
    // [locked] A past state of the history, reached through metadata changes only, matches.
    bool baseMatchesHistory(const Entry& entry, std::int64_t content, std::int64_t metadata) const;
    // [locked] One log line of the base check: created revision, history, current entry, walk.
    std::string historyWalkDescription(const Entry& entry, Revision base) const;
    // The entry after a step refresh with `reason`.
    std::optional<Entry> refreshedEntry(const Entry& entry, const std::string& reason);
    // The answer to an acknowledged change a later server change overtook: the server's item,
    // stale, with an outOfDate notice.
    DomainService::ModifyMetadataReturn overtakenAnswer(const Entry& entry,
                                                        const DomainService::ModifyMetadataParameter& parameter);
    // The answer to a change of an item the tree no longer has: no such item (404) once a refresh
    // saw the item go, the try-again with `retryText` while the tree may not have caught up with it.
    CommonError vanishedItemError(ItemIdentifier identifier, std::string_view retryText);
    // [locked] Whether the history's newest mention of the item is its deletion; `name` gets the
    // name it had last.
    bool deletedFromTree(ItemIdentifier identifier, std::string* name = nullptr) const;
    // [locked] Keeps an item that moves into another space visible until the destination shows it.
    void recordInTransit(ItemIdentifier item, const std::string& destinationSpace);
    // One refresh without versions, keeping version entries, run on refreshQueue while the caller
    // waits. Never on refreshQueue, never with `lock` held.
    void stepRefresh(const std::string& reason);
    // Logs the put-back and posts OrvRefusal::posted with the refusal as payload.
    void postSnapBack(const Entry& entry, OrvRefusal::Verb verb, OrvRefusal::Cause cause,
                      std::optional<std::string> inUse = std::nullopt, std::int64_t moreInUse = 0);
    // The failure rules of a rename or move: a change the service refused or found outdated puts
    // the item back (`entry`, or after a staleBase verdict the entry refreshed with
    // `staleBaseReason`), answered stale with a notice; every other failure is thrown as
    // mapWriteFailure maps it.
    DomainService::ModifyMetadataReturn answerModifyFailure(std::exception_ptr error, const Entry& entry, bool move,
                                                            const std::string& staleBaseReason);
    // The base check of a rename or move: none when every planned write is journaled already (a
    // repeat) or Finder's base is current; otherwise the two log lines, the outOfDate notice and
    // the answer with the entry unchanged.
    std::optional<DomainService::ModifyMetadataReturn> staleBaseAnswer(
        bool folder, const std::vector<std::string>& requestIds, OrvFolderWriting& writer,
        const DomainService::ModifyMetadataParameter& request, const Entry& entry, const OrvFile* file);

    // ---- write checks ----

    // The base is the entry's: the same content version and a metadata version the entry had
    // under any capability value 0-31 (files: with and without the usage stamp), or the file
    // row's metadata revision.
    static bool matchesBase(std::int64_t content, std::int64_t metadata, const Entry& entry, const OrvFile* file);
    // Complete rows with a sync id that every identity's acknowledgement is at or below; false
    // for no identities. Journal errors pass.
    static bool rowsIncludeAcknowledged(const std::vector<std::string>& requestIds, const OrvSpaceRows& rows,
                                        OrvFolderWriting& writer);
    // The entry shows what a rename or move set: the accepted name of a rename, the destination
    // of a move. The rest of it may have changed since (a teammate's rename after a move).
    static bool showsChange(const Entry& entry, const DomainService::ModifyMetadataParameter& request,
                            const std::string& acceptedName, ItemIdentifier destinationParent);
    // Every identity has a live journal record; true for none.
    static bool allRecordsLive(const std::vector<std::string>& requestIds, OrvFolderWriting& writer);
    // The file's folder when the rows hold it under the file's own item.
    static std::optional<std::string> liveFolderId(const OrvFile& file, const OrvSpaceRows& rows);

    // ---- folders and files (OrvSourceFolderWrites.cpp, OrvSourceFileWrites.cpp) ----

    DomainService::ModifyMetadataReturn modifyFolder(const DomainService::ModifyMetadataParameter& request);
    DomainService::ModifyMetadataReturn modifyFile(const DomainService::ModifyMetadataParameter& request);
    // A document's rename, or its move to another Docs folder of its space (moveDocument).
    DomainService::ModifyMetadataReturn modifyDocument(const DomainService::ModifyMetadataParameter& request);
    // [locked] The entry stands for a document.
    bool isDocument(const Entry& entry) const;

    // ---- documents (OrvSourceDocumentWrites.cpp) ----

    // How long a structural document write waits for its entry, and how often the document
    // writes' waits poll.
    static constexpr double documentMoveTimeout = 8;
    static constexpr double documentPollInterval = 0.1;

    DomainService::ModifyMetadataReturn moveDocument(const DomainService::ModifyMetadataParameter& request);
    // The space's feed when it may create, duplicate and move documents now; throws refused
    // "Document editing is off or this server is not ready for safe document writes." otherwise
    // (an error of the role request passes).
    std::shared_ptr<OrvDocumentStructureWriting> documentStructureWriter(const std::string& space);
    // The placement of a visible Docs folder; throws refused "Choose a visible Docs folder in this
    // space." for any other parent.
    OrvDocumentPlacement documentPlacement(ItemIdentifier parent);
    // Polls until the entry is a document and, given `before`, shows other versions than it;
    // throws authenticationRequired when reading is no longer allowed, OrvFeedError notReady after
    // documentMoveTimeout.
    Entry awaitDocumentMove(ItemIdentifier item, OrvFeed& writer, std::optional<Revision> before);

    // ---- deletions (OrvSourceDeletes.cpp) ----

    // One delete attempt under one identity: whether the rows no longer hold the item, and
    // whether the journal already held a live record of the identity.
    struct DeleteAttempt {
        bool gone = false;
        bool replayed = false;
    };
    static constexpr int deleteCycleLimit = 64;
    // Runs `attempt` under `identity`, and while the item is still there because the journal
    // replayed an earlier delete of it, under `identity` + "#2" … "#64".
    static void deleteThroughCycles(const std::string& identity,
                                    const std::function<DeleteAttempt(const std::string&)>& attempt);
    // A delete's base component with the marker resolved through the created revision.
    std::int64_t resolvedBase(std::int64_t component, bool content, const Entry& entry);
    static constexpr std::int64_t usageWarningTries = 3;
    static constexpr double usageWarningSeconds = 60;

    // "<prefix>" + requestDigest({"baseContent", "id"}).
    static std::string deleteIdentity(std::string_view prefix, ItemIdentifier item, std::int64_t baseContent);
    void deleteFile(const Entry& entry, const std::string& attachmentId, std::int64_t baseContent,
                    std::int64_t baseMetadata);
    void deleteFolder(const Entry& entry, std::int64_t baseContent, bool recursive);
    // A delete of the item from this base was acknowledged before (a repeat of the same request).
    bool deletedByThisRequest(ItemIdentifier item, std::int64_t baseContent);
    void waitUntilGone(ItemIdentifier item, const std::string& reason);
    // The folder and every folder below it within the item.
    static std::set<std::string> folderSubtree(const std::string& folderId, const std::string& itemId,
                                               const OrvSpaceRows& rows);
    // What to announce once the delete is done (none, unchecked or shared); may answer Finder
    // itself (retryable while the warning is not stamped yet, deletionRejected once it is).
    std::optional<OrvUncheckedDeletes::Kind> usageCheck(const Entry& entry, const std::string& attachmentId,
                                                        std::int64_t baseMetadata, OrvAttachmentWriting& writer);
    // The usage check of a folder deleted with what it holds: the files below it are checked
    // within the same request budget (cached answers first); when others use any, the first
    // delete is refused once with the usedElsewhere notice naming the first such file and how
    // many more, and a delete again within usageWarningSeconds goes ahead.
    void folderUsageCheck(const Entry& entry, const std::string& folderId, const std::vector<OrvFile>& files,
                          OrvFolderWriting& writer);
    // [locked] The entry is the Recently Deleted folder of its space or one of its items.
    bool inRecentlyDeleted(const Entry& entry) const;
    // [locked] The cached warning answer of a delete held back for its stamp.
    std::optional<OrvUsageAnswer> pendingUsageWarning(const std::string& attachmentKey);
    // The base is a stamped metadata version of the (stamped) entry.
    static bool usageWarningSeen(std::int64_t base, const Entry& entry);
    // Takes the kind recorded under a delete's identity out of usageUnannounced and, when there
    // was one, counts it in the budget and posts OrvUncheckedDeletes::posted.
    void announceUnchecked(const std::string& identity);

    // ---- Recently Deleted and Put Back (OrvSourcePutBack.cpp) ----

    // The row behind a Recently Deleted entry: id lower-cased, its item and deletion time.
    struct TrashedRow {
        std::string id;
        std::string itemId;
        std::string deletedAt;
    };
    struct RestoreTarget {
        std::optional<Entry> entry;
        std::optional<std::string> space;
        std::optional<OrvTrashRef> ref;
    };
    static constexpr std::size_t trashRefLimit = 4096;

    // Reads a space's Recently Deleted rows into `trash` (old rows kept on failure) and records
    // their references; true when the rows changed.
    bool readTrash(const std::string& space, std::int64_t signature, bool keepSignature);
    // The scheduler's work item on trashQueue.
    static void runTrashRead(const std::weak_ptr<OrvSource>& source, const std::string& space, std::int64_t signature);
    // [locked]
    void recordTrashRefs(const OrvTrashRows& rows, const std::string& space);
    RestoreTarget restoreTarget(ItemIdentifier item) const;  // [locked]
    // Puts one Recently Deleted item back; adds every space it looks at to `touched`.
    // Puts one item back; true when it was back already by an earlier attempt of this request.
    bool restoreItem(ItemIdentifier item, std::set<std::string>& touched);
    // The Recently Deleted item stood for a row whose put-back was acknowledged before.
    bool restoredByThisRequest(ItemIdentifier item, const std::optional<std::string>& space);
    static std::optional<TrashedRow> matchTrashedRow(const OrvTrashRows& rows, const OrvTrashRef& ref);
    static bool rowIsLive(const OrvSpaceRows& rows, const OrvTrashRef& ref);
    static std::optional<std::string> putBackRejectionText(OrvRestoreRejectionKind kind, const std::string& name);

    // ---- uploads (OrvSourceUploads.cpp, OrvSourceRegistrations.cpp, OrvSourceSaves.cpp) ----
    //
    // Upload control: each request of the extension derives its plan afresh (name-based ids, so a
    // repeat lands on the same record), runs one step of the upload's coordinator and answers;
    // it never throws. Registrations and saves over files finish an upload as an attachment or a
    // new version exactly once, through crashes and lost answers, from the journal, the host
    // record and the rows.

    // The wait every unexpected failure of upload control answers.
    static constexpr std::string_view waitHostUploadControl = "host upload control";
    // Bytes per part of every plan (lowered only by test builds).
    std::int64_t uploadPartSize = OrvMultipartPlan::defaultPartSize;

    OrvUploadResponse runUploadControl(const OrvUploadRequest& request, const std::filesystem::path& controlFolder,
                                       const OrvMultipartClient& client);
    OrvUploadResponse recoverStep(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                  OrvMultipartCoordinator& coordinator);
    OrvUploadResponse presignStep(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                  OrvMultipartCoordinator& coordinator);
    OrvUploadResponse registerStep(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                   OrvMultipartCoordinator& coordinator);
    // The plan of a request: a save's (savePlan) or a new file's in the request's parent.
    // `permissionMaxAge`: none accepts a write permission cached for uploadPermissionMaxAge.
    OrvMultipartPlan uploadPlan(const OrvUploadRequest& request, std::optional<double> permissionMaxAge);
    OrvMultipartPlan savePlan(const OrvUploadRequest& request);
    // The rows show the upload landed (a save's version current or superseded).
    bool uploadProvenByRows(const OrvMultipartPlan& plan);
    // A stored or carried plan that differs from the derived one only in the save's owner stands
    // in for it when that very save is journaled, landed or acknowledged.
    bool storedPlanStillHolds(const OrvMultipartPlan& stored, const OrvMultipartPlan& derived,
                              const OrvUploadRequest& request);
    // A finished upload whose record lacks its fingerprint, proven by the row's content hash.
    std::optional<OrvMultipartRecovery> proveCompletionFromRows(const OrvMultipartPlan& plan,
                                                                const OrvUploadRequest& request,
                                                                OrvMultipartCoordinator& coordinator);
    // The first row with the plan's attachment id (case ignored), when it proves the plan.
    static const OrvFile* provingRow(const OrvMultipartPlan& plan, const OrvSpaceRows& rows);

    // Registrations (OrvSourceRegistrations.cpp).
    Entry confirmUploadFromRows(const OrvMultipartPlan& plan, const OrvUploadRequest& request, const std::string& digest);
    std::optional<Entry> registerCompletedUpload(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                                 const std::string& digest, OrvMultipartCoordinator::Phase phase,
                                                 bool provenRegistered, OrvMultipartCoordinator& coordinator);
    Entry registerUpload(const OrvMultipartPlan& plan, const OrvUploadRequest& request, const std::string& digest,
                         std::optional<OrvWriteOperation> journaled);
    Entry finishRegistration(const OrvFile& row, const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                             const std::string& wantedName, const std::optional<std::string>& registeredName,
                             OrvAttachmentWriting& writer);
    static const OrvFile* registeredRow(const OrvMultipartPlan& plan, const std::string& versionId,
                                        const OrvSpaceRows& rows);
    std::optional<Entry> attachmentEntry(const OrvMultipartPlan& plan) const;  // [locked]
    // A step refresh with `reason`, the read-access check, then the plan's entry.
    std::optional<Entry> refreshedAttachmentEntry(const OrvMultipartPlan& plan, const std::string& reason);
    // The id of a new file's first version (lower case).
    std::string firstVersionId(const OrvMultipartPlan& plan) const;
    OrvAttachmentRegistration registrationOf(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                             const std::string& digest, OrvAttachmentWriting& writer) const;

    // The rename after a registration and the row checks of registrations and saves.
    // "register-rename:" + SHA-256 of the registration's identity + ":".
    static std::string registerRenameKeyPrefix(std::string_view identity);
    // Journals and sends the rename of the registered file to `wantedName` under prefix +
    // SHA-256 {"after", "id", "to"}; done once the rows show the name.
    void renameRegisteredAttachment(const OrvFile& row, const std::string& wantedName, const OrvUUID& attachment,
                                    const std::string& prefix, const std::optional<std::string>& after,
                                    OrvAttachmentWriting& feed);
    static bool registeredRowMatches(const OrvMultipartPlan& plan, const OrvFile& row);
    static bool saveOwnerChanged(const OrvMultipartPlan& plan, const OrvFile& row, const OrvSpaceRows& rows);
    static std::optional<std::string> registrationClientModifiedText(const OrvUploadRequest& request,
                                                                     OrvAttachmentWriting& feed);

    // Saves over files (OrvSourceSaves.cpp).
    OrvUploadResponse completeSave(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                   const std::string& digest);
    OrvUploadResponse settleConflictedCopy(const OrvMultipartPlan& plan, const OrvUploadRequest& request,
                                           const std::string& digest, const std::string& copyId, std::int64_t revision,
                                           OrvAttachmentWriting& writer);
    Entry confirmSave(const OrvMultipartPlan& plan, const OrvUploadRequest& request, OrvAttachmentWriting& writer);
    std::optional<OrvNewVersionOwner> expectedOwner(const OrvMultipartPlan& plan, OrvAttachmentWriting& writer);
    static const OrvFile* attachmentBesideCopy(const OrvMultipartPlan& plan, const std::string& digest,
                                               const std::string& copyId, const OrvSpaceRows& rows);

private:
    explicit OrvSource(Setup setup);

    // As the public one, with the Recently Deleted folder of each space computed once.
    bool liesInRecentlyDeleted(ItemIdentifier identifier, std::unordered_map<std::string, ItemIdentifier>& folders) const;

    struct SpaceBuild;
    void buildSpace(SpaceBuild& space, const OrvSpaceRows& rows, bool includeVersions, const TrashBySpace& trash);
    void buildProjects(SpaceBuild& space, const OrvSpaceRows& rows);
    void buildFolders(SpaceBuild& space, const OrvSpaceRows& rows);
    void buildFiles(SpaceBuild& space, const OrvSpaceRows& rows);
    void buildVersions(SpaceBuild& space, const OrvSpaceRows& rows);
    std::optional<VersionMediaInfo> mediaInfo(SpaceBuild& space, const OrvVersion& version);
    void buildDocuments(SpaceBuild& space, const OrvSpaceRows& rows);
    void buildRecentlyDeleted(SpaceBuild& space, const OrvSpaceRows& rows, const OrvTrashRows& trashRows);
    static void pruneEmptyNestedItems(SpaceBuild& space);
    std::set<std::string> switchedOffProjects(const std::string& spaceId) const;
    std::shared_ptr<OrvFeed> feed(const std::string& spaceKey) const;
    static bool isOn(const std::function<bool()>& flag);
    static bool isOn(const std::function<bool(const std::string&)>& flag, const std::string& space);

    // ---- live helpers; those marked [locked] run with `lock` held by the caller ----
    struct ContentTarget {
        Entry entry;
        OrvRef ref;
        std::optional<Bytes> body;  // the cached document body, for downloads
    };
    ContentTarget contentTarget(ItemIdentifier identifier, std::optional<std::int64_t> requestedVersion);  // [locked]
    void signedEntryStillCurrent(ItemIdentifier identifier, const Entry& entry);  // [locked]
    Entry documentStillCurrent(const OrvRef& ref, const std::shared_ptr<OrvFeed>& feed, const Entry& entry);  // [locked]
    std::pair<Entry, Bytes> documentContents(const Entry& entry, const std::optional<DomainService::ByteRange>& range,
                                             const OrvRef& ref, const std::shared_ptr<OrvFeed>& feed);
    std::pair<Entry, Bytes> readDocumentBody(const Entry& entry, const OrvRef& ref, const std::shared_ptr<OrvFeed>& feed);
    // Why downloaded bytes are not the file the entry shows (their count, or their SHA-256 where
    // the feed knows it, differs from the row's); none when they are.
    // The bytes a download of the target must bring: the row's size (or its range) for an
    // attachment, none for a version's media, whose size is probed rather than recorded.
    static std::optional<std::int64_t> expectedDownloadBytes(const ContentTarget& target,
                                                             const std::optional<DomainService::ByteRange>& range);
    // Why a download of `received` bytes (with that SHA-256, asked only for a whole file) is not
    // the target's file; none when it is.
    static std::optional<std::string> downloadMismatch(const ContentTarget& target,
                                                       const std::optional<DomainService::ByteRange>& range,
                                                       std::int64_t received, const std::function<std::string()>& sha256,
                                                       OrvFeed& feed);
    std::optional<std::pair<Entry, OrvRef>> thumbnailTarget(ItemIdentifier identifier) const;  // [locked]
    bool thumbnailStillCurrent(ItemIdentifier identifier, const Entry& entry, const OrvRef& ref,
                               const OrvFeed* feed) const;  // [locked]
    bool thumbnailStillWanted(ItemIdentifier identifier, const Entry& entry, const OrvRef& ref,
                              const std::shared_ptr<OrvFeed>& feed);
    bool readingAllowed();
    void probeContinue();
    void massDeleteSecondOpinion();
    void resumeTimerTick(std::int64_t tick);
    void setRefreshTimer(std::unique_ptr<platform::Timer> timer);
    // Queues `work` on refreshQueue (after `delay` seconds when given), holding the source weakly;
    // nothing runs once the source is gone or stopped.
    platform::WorkItem onRefreshQueue(std::function<void(OrvSource&)> work, double delay = 0);
    double uptime() const;
    // The services the live builder gives itself: its own permission check, trash read and refresh.
    static std::shared_ptr<OrvSourceServices> liveServices(const std::shared_ptr<OrvSource>& source);

    std::shared_ptr<OrvSourceServices> services_;  // set once by make()
    const std::shared_ptr<platform::SharedDefaults> defaults_;
    const std::shared_ptr<platform::WallClock> wallClock_;
    const std::shared_ptr<platform::MonotonicClock> monotonicClock_;
    const std::shared_ptr<platform::Sleeper> sleeper_;
    platform::NotificationCenter& notificationCenter_;
    OrvDownloadLedger ledger_;
    const std::filesystem::path downloadFolder_;
    const std::uint64_t downloadCeilingBytes_;

    std::mutex postLock_;
    std::int64_t lastPostedRank_ = 0;  // guarded by postLock_

    const std::function<std::set<std::string>(const std::vector<std::string>&, const std::function<bool()>&)>
        writableProjectsQuery_;
    const std::function<std::int64_t()> rotateTokenCheckNumber_;
    std::atomic<bool> stopped_{false};
    // Held while a save is encoded and written; may be taken with `lock` held, never the reverse.
    std::mutex snapshotWriteLock_;
    std::atomic<std::uint64_t> snapshotSavesWritten_{0};  // the number of the last save written or passed over

    // Feeds that left `feeds` and stop on the worker pool: a feed's stop waits behind its queue
    // (a session renewal may be running there), and applySpaces must not. stop() waits for them.
    struct StoppingFeeds {
        std::mutex mutex;
        std::condition_variable done;
        std::int64_t count = 0;  // guarded by mutex
    };
    const std::shared_ptr<StoppingFeeds> stoppingFeeds_ = std::make_shared<StoppingFeeds>();
    void stopOnWorkerPool(std::shared_ptr<OrvFeed> feed);
    void awaitStoppingFeeds();

public:
    // Declared last: destroyed first, so queued work never outlives the state it reads.
    platform::SerialQueue refreshQueue;
    platform::SerialQueue trashQueue;

private:
    std::unique_ptr<platform::Timer> refreshTimer_;  // guarded by `lock`; destroyed before the queues
};
