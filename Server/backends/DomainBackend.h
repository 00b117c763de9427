// The local API's backend of one File Provider domain.
//
// A domain whose backend holds a tree builder (an account domain of the service, or the test
// space) answers from the builder or refuses; every other domain (a plain domain) answers from the
// item database. The side is decided once, at construction.
//
// Make backends with `make`: construction looks the account up, finds or makes the domain's
// ".Trash" folder, arms the lock-expiry timer and assembles the tree builder.
//
// Concurrency: the dispatcher runs every operation on `queue()` ("backend for " + display name),
// except FetchThumbnail and OpenOnWeb, which run on the connection's thread (a plain domain's
// FetchThumbnail hops onto the queue itself). The lock-expiry timer fires on the same queue.
// `account_`, `orvSource_`, the identifiers and the coders' information are set during
// construction and only read afterwards; `lockExpiryTimer_` is used on the queue (and once by
// construction, before the backend is shared).
#pragma once

#include "Common/AccountService.h"
#include "Common/DomainService.h"
#include "Common/OrvDocument.h"
#include "Common/OrvUpload.h"
#include "Server/api/BackendCallRegistration.h"
#include "Server/api/DispatchBackend.h"
#include "Server/backends/BackendEnvironment.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "platform/SerialQueue.h"
#include "platform/Timer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class ItemDatabase;
struct ItemContent;
namespace platform {
class Logger;
}

class DomainBackend final : public api::DispatchBackend, public std::enable_shared_from_this<DomainBackend> {
public:
    using Bytes = api::Bytes;
    using ItemIdentifier = DomainService::ItemIdentifier;

    static constexpr double refreshInterval = 240;
    static constexpr std::size_t uploadBridgeBodyLimit = 4'194'304;
    static constexpr std::chrono::milliseconds browserWait{5000};
    // After a failed lock-expiry scan the scan is tried again this much later.
    static constexpr std::chrono::seconds lockExpiryRetry{30};
    static constexpr const char* browserRefusal = "Orvale couldn't open your web browser.";

    // Builds the backend of `identifier`'s account. Throws the database's error when the account
    // is missing or the trash folder can be neither found nor made.
    static std::shared_ptr<DomainBackend> make(const std::string& identifier, std::shared_ptr<ItemDatabase> database,
                                               BackendEnvironment environment);
    ~DomainBackend() override;

    // ---- DispatchBackend ----
    std::string displayName() const override { return displayName_; }
    DomainService::CodingScope::Info codingInfo() const override { return {rootItemIdentifier_, trashItemIdentifier_}; }
    platform::SerialQueue& queue() override { return *queue_; }
    // Approves a request that carries the account's secret in "x-authorization"; throws
    // authenticationRequired otherwise.
    void checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) override;
    bool hasTreeBuilder() const override { return orvSource_ != nullptr; }
    static void registerCalls(api::BackendCallRegistration& registration);

    const std::string& identifier() const { return identifier_; }
    const AccountService::Account& account() const { return account_; }
    ItemIdentifier rootItemIdentifier() const { return rootItemIdentifier_; }
    ItemIdentifier trashItemIdentifier() const { return trashItemIdentifier_; }
    const std::shared_ptr<OrvTreeBuilder>& orvSource() const { return orvSource_; }

    // Stops the tree builder (if any) and the lock-expiry timer; for a backend being replaced.
    void stop();

    // The token check number for the tree builder: the account's, when the domain's rank-floor
    // file is readable; otherwise a newly drawn one (every Finder anchor of the domain expires).
    std::int64_t seedTokenCheckNumber();
    // Expires the due locks and arms the timer for the next expiry.
    void scheduleLockExpiry();

    // Decides whether the domain gets a tree builder and, when the factory makes one, returns it.
    std::shared_ptr<OrvTreeBuilder> makeOrvSource(const std::string& identifier, ItemIdentifier root,
                                                  ItemIdentifier trash, const std::string& displayName);

    // ---- operations, in route order ----
    DomainService::ListFolderReturn listFolder(const DomainService::ListFolderParameter& parameter);
    DomainService::CreateReturn create(const DomainService::CreateParameter& parameter, const Bytes& body);
    OrvUploadResponse uploadBridge(const OrvUploadBridgeParameter& parameter, const Bytes& body);
    OrvDocumentSaveReturn documentSave(const OrvDocumentSaveParameter& parameter, const Bytes& body);
    OrvDocumentSaveReturn documentCreate(const OrvDocumentCreateParameter& parameter, const Bytes& body);
    DomainService::ModifyContentsReturn modifyContents(const DomainService::ModifyContentsParameter& parameter,
                                                       const Bytes& body);
    DomainService::FetchItemContentStorageTypeReturn fetchItemContentStorageType(
        const DomainService::FetchItemContentStorageTypeParameter& parameter);
    DomainService::ReportRemoteFetchReturn reportRemoteFetch(const DomainService::ReportRemoteFetchParameter& parameter);
    DomainService::FetchItemReturn fetchItem(const DomainService::FetchItemParameter& parameter);
    DomainService::LatestRankReturn latestRank(const DomainService::LatestRankParameter& parameter);
    DomainService::DeleteItemReturn deleteItem(const DomainService::DeleteItemParameter& parameter);
    std::pair<DomainService::DownloadItemReturn, Bytes> downloadItem(const DomainService::DownloadItemParameter& parameter);
    DomainService::ModifyMetadataReturn modifyMetadata(const DomainService::ModifyMetadataParameter& parameter);
    std::pair<DomainService::FetchThumbnailReturn, Bytes> fetchThumbnail(
        const DomainService::FetchThumbnailParameter& parameter);
    DomainService::UpdateThumbnailReturn updateThumbnail(const DomainService::UpdateThumbnailParameter& parameter,
                                                         const Bytes& body);
    DomainService::ListChangesReturn listChanges(const DomainService::ListChangesParameter& parameter);
    DomainService::MarkReturn mark(const DomainService::MarkParameter& parameter);
    DomainService::TrashItemReturn trashItem(const DomainService::TrashItemParameter& parameter);
    DomainService::PutBackReturn putBack(const DomainService::PutBackParameter& parameter);
    DomainService::ConflictVersionsReturn conflictVersions(const DomainService::ConflictVersionsParameter& parameter);
    DomainService::ResolveConflictVersionsReturn resolveConflictVersions(
        const DomainService::ResolveConflictVersionsParameter& parameter);
    DomainService::CreateConflictReturn createConflict(const DomainService::CreateConflictParameter& parameter);
    DomainService::PingLockReturn pingLock(const DomainService::PingLockParameter& parameter);
    DomainService::RemoveLockReturn removeLock(const DomainService::RemoveLockParameter& parameter);
    DomainService::ForceLockReturn forceLock(const DomainService::ForceLockParameter& parameter);
    DomainService::PushRegistrationReturn pushRegistration(const DomainService::PushRegistrationParameter& parameter);
    DomainService::SimulateErrorReturn simulateError(const DomainService::SimulateErrorParameter& parameter);
    DomainService::SimulateErrorListReturn simulateErrorList(const DomainService::SimulateErrorListParameter& parameter);
    DomainService::ListLocksReturn listLocks(const DomainService::ListLocksParameter& parameter);
    DomainService::OpenOnWebReturn openOnWeb(const DomainService::OpenOnWebParameter& parameter);

private:
    DomainBackend(const std::string& identifier, std::shared_ptr<ItemDatabase> database, BackendEnvironment environment);

    // Readiness first, then `body` under the tree builder's lock.
    template <class F>
    auto waiting(F&& body) -> decltype(body());

    // The content a Create or ModifyContents carries; none without a storage type.
    std::optional<ItemContent> uploadContent(const std::optional<DomainService::ContentStorageType>& storage,
                                             const Bytes& body);
    bool ignoresAuthentication() const;

    // A plain domain acts only on its own tree (the root, its descendants, the trash): any other
    // number is answered as an unknown item, so nothing tells whether it exists.
    void requireOwn(ItemIdentifier item);
    // ... and lists only its own live folders (and its root).
    void requireOwnFolder(ItemIdentifier folder);
    // `entry`, when every reply can carry it (a data reply sends it in a header); invalidParameters
    // otherwise, so that the change that made it rolls back.
    DomainService::Entry travelling(DomainService::Entry entry) const;
    // The root and the trash: never deleted, trashed, renamed or moved.
    bool isFixed(ItemIdentifier item) const { return item == rootItemIdentifier_ || item == trashItemIdentifier_; }
    std::int64_t batchSize() const;

    std::shared_ptr<ItemDatabase> db_;
    BackendEnvironment environment_;
    std::string identifier_;
    AccountService::Account account_;
    std::string displayName_;
    platform::Logger& logger_;
    ItemIdentifier rootItemIdentifier_;
    ItemIdentifier trashItemIdentifier_;
    std::unique_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<platform::Timer> lockExpiryTimer_;  // destroyed before the queue
    std::shared_ptr<OrvTreeBuilder> orvSource_;
};
