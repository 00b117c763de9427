// The local API's backend of one File Provider domain, in one of two kinds chosen once by `make`:
//
// - a plain domain (PlainDomainBackend) answers from the item database;
// - an account domain of the service, or the test space (AccountDomainBackend), forwards its
//   requests to the domain's tree builder and refuses what the builder does not do.
//
// Both share what this class holds: the account's record, the domain's root and ".Trash" folder
// (made when missing), the serial queue, the approval by the account's secret and the lock-expiry
// timer.
//
// Concurrency: the dispatcher runs every operation on `queue()` ("backend for " + display name),
// except FetchThumbnail and OpenOnWeb, which run on the connection's thread (a plain domain's
// FetchThumbnail hops onto the queue itself). The lock-expiry timer fires on the same queue.
// `account_`, the identifiers and the coders' information are set during construction and only
// read afterwards; `lockExpiryTimer_` is used on the queue (and once by `make`, before the backend
// is shared).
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

namespace itemstore {
class ItemDatabase;
}  // namespace itemstore
namespace platform {
class Logger;
}

class DomainBackend : public api::DispatchBackend, public std::enable_shared_from_this<DomainBackend> {
public:
    using Bytes = api::Bytes;
    using ItemIdentifier = DomainService::ItemIdentifier;

    // After a failed lock-expiry scan the scan is tried again this much later.
    static constexpr std::chrono::seconds lockExpiryRetry{30};

    // Builds the backend of `identifier`'s account: an account domain when the domain gets a tree
    // builder, a plain domain otherwise. Throws the database's error when the account is missing
    // or the trash folder can be neither found nor made.
    static std::shared_ptr<DomainBackend> make(const std::string& identifier,
                                               std::shared_ptr<itemstore::ItemDatabase> database,
                                               BackendEnvironment environment);
    ~DomainBackend() override;

    // ---- DispatchBackend ----
    std::string displayName() const override { return displayName_; }
    DomainService::CodingScope::Info codingInfo() const override { return {rootItemIdentifier_, trashItemIdentifier_}; }
    platform::SerialQueue& queue() override { return *queue_; }
    // Approves a request that carries the account's secret in "x-authorization"; throws
    // authenticationRequired otherwise.
    void checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) override;
    static void registerCalls(api::BackendCallRegistration& registration);

    const std::string& identifier() const { return identifier_; }
    const AccountService::Account& account() const { return account_; }
    ItemIdentifier rootItemIdentifier() const { return rootItemIdentifier_; }
    ItemIdentifier trashItemIdentifier() const { return trashItemIdentifier_; }

    // Stops the lock-expiry timer (and an account domain's tree builder); for a backend being
    // replaced.
    void stop() override;

    // Expires the due locks and arms the timer for the next expiry.
    void scheduleLockExpiry();

    // ---- operations, in route order ----
    virtual DomainService::ListFolderReturn listFolder(const DomainService::ListFolderParameter& parameter) = 0;
    virtual DomainService::CreateReturn create(const DomainService::CreateParameter& parameter, const Bytes& body) = 0;
    virtual OrvUploadResponse uploadBridge(const OrvUploadBridgeParameter& parameter, const Bytes& body) = 0;
    virtual OrvDocumentSaveReturn documentSave(const OrvDocumentSaveParameter& parameter, const Bytes& body) = 0;
    virtual OrvDocumentSaveReturn documentCreate(const OrvDocumentCreateParameter& parameter, const Bytes& body) = 0;
    virtual DomainService::ModifyContentsReturn modifyContents(const DomainService::ModifyContentsParameter& parameter,
                                                               const Bytes& body) = 0;
    virtual DomainService::FetchItemContentStorageTypeReturn fetchItemContentStorageType(
        const DomainService::FetchItemContentStorageTypeParameter& parameter) = 0;
    virtual DomainService::ReportRemoteFetchReturn reportRemoteFetch(
        const DomainService::ReportRemoteFetchParameter& parameter) = 0;
    virtual DomainService::FetchItemReturn fetchItem(const DomainService::FetchItemParameter& parameter) = 0;
    virtual DomainService::LatestRankReturn latestRank(const DomainService::LatestRankParameter& parameter) = 0;
    virtual DomainService::DeleteItemReturn deleteItem(const DomainService::DeleteItemParameter& parameter) = 0;
    virtual std::pair<DomainService::DownloadItemReturn, api::ReplyData> downloadItem(
        const DomainService::DownloadItemParameter& parameter) = 0;
    virtual DomainService::ModifyMetadataReturn modifyMetadata(const DomainService::ModifyMetadataParameter& parameter) = 0;
    virtual std::pair<DomainService::FetchThumbnailReturn, Bytes> fetchThumbnail(
        const DomainService::FetchThumbnailParameter& parameter) = 0;
    virtual DomainService::UpdateThumbnailReturn updateThumbnail(const DomainService::UpdateThumbnailParameter& parameter,
                                                                 const Bytes& body) = 0;
    virtual DomainService::ListChangesReturn listChanges(const DomainService::ListChangesParameter& parameter) = 0;
    virtual DomainService::MarkReturn mark(const DomainService::MarkParameter& parameter) = 0;
    virtual DomainService::TrashItemReturn trashItem(const DomainService::TrashItemParameter& parameter) = 0;
    virtual DomainService::PutBackReturn putBack(const DomainService::PutBackParameter& parameter) = 0;
    virtual DomainService::ConflictVersionsReturn conflictVersions(
        const DomainService::ConflictVersionsParameter& parameter) = 0;
    virtual DomainService::ResolveConflictVersionsReturn resolveConflictVersions(
        const DomainService::ResolveConflictVersionsParameter& parameter) = 0;
    virtual DomainService::CreateConflictReturn createConflict(const DomainService::CreateConflictParameter& parameter) = 0;
    virtual DomainService::PingLockReturn pingLock(const DomainService::PingLockParameter& parameter) = 0;
    virtual DomainService::RemoveLockReturn removeLock(const DomainService::RemoveLockParameter& parameter) = 0;
    virtual DomainService::ForceLockReturn forceLock(const DomainService::ForceLockParameter& parameter) = 0;
    virtual DomainService::PushRegistrationReturn pushRegistration(
        const DomainService::PushRegistrationParameter& parameter) = 0;
    virtual DomainService::SimulateErrorReturn simulateError(const DomainService::SimulateErrorParameter& parameter) = 0;
    virtual DomainService::SimulateErrorListReturn simulateErrorList(
        const DomainService::SimulateErrorListParameter& parameter) = 0;
    virtual DomainService::ListLocksReturn listLocks(const DomainService::ListLocksParameter& parameter) = 0;
    virtual DomainService::OpenOnWebReturn openOnWeb(const DomainService::OpenOnWebParameter& parameter) = 0;

protected:
    // What either kind is built from: the account's record and the domain's root and trash.
    struct Parts {
        std::shared_ptr<itemstore::ItemDatabase> db;
        BackendEnvironment environment;
        std::string identifier;
        AccountService::Account account;
        ItemIdentifier root;
        ItemIdentifier trash;
    };
    explicit DomainBackend(Parts parts);

    std::shared_ptr<itemstore::ItemDatabase> db_;
    BackendEnvironment environment_;
    std::string identifier_;
    AccountService::Account account_;
    std::string displayName_;
    platform::Logger& logger_;
    ItemIdentifier rootItemIdentifier_;
    ItemIdentifier trashItemIdentifier_;
    std::unique_ptr<platform::SerialQueue> queue_;

private:
    // Looks the account up and finds or makes the domain's ".Trash" folder.
    static Parts load(const std::string& identifier, std::shared_ptr<itemstore::ItemDatabase> database,
                      BackendEnvironment environment);
    // Decides whether the domain gets a tree builder and, when the factory makes one, returns it.
    static std::shared_ptr<OrvTreeBuilder> makeOrvSource(Parts& parts);
    // The token check number for the tree builder: the account's, when the domain's rank-floor
    // file is readable; otherwise a newly drawn one (every Finder anchor of the domain expires),
    // which `parts.account` then carries.
    static std::int64_t seedTokenCheckNumber(Parts& parts);
    // Arms the lock-expiry timer and runs the first scan.
    void startLockExpiry();

    std::unique_ptr<platform::Timer> lockExpiryTimer_;  // destroyed before the queue
};
