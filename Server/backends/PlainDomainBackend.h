// The backend of a plain domain: every operation is answered from the item database, and acts only
// on the domain's own tree (its root, what lies below it, its trash).
#pragma once

#include "Server/backends/DomainBackend.h"

#include <optional>

namespace itemstore {
struct ItemContent;
}  // namespace itemstore

class PlainDomainBackend final : public DomainBackend {
public:
    explicit PlainDomainBackend(Parts parts) : DomainBackend(std::move(parts)) {}

    // Approves as every domain does, unless the debug switch "ignoreAuthentication" is on (in
    // builds with test hooks).
    void checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) override;

    DomainService::ListFolderReturn listFolder(const DomainService::ListFolderParameter& parameter) override;
    DomainService::CreateReturn create(const DomainService::CreateParameter& parameter, const Bytes& body) override;
    OrvUploadResponse uploadBridge(const OrvUploadBridgeParameter& parameter, const Bytes& body) override;
    OrvDocumentSaveReturn documentSave(const OrvDocumentSaveParameter& parameter, const Bytes& body) override;
    OrvDocumentSaveReturn documentCreate(const OrvDocumentCreateParameter& parameter, const Bytes& body) override;
    DomainService::ModifyContentsReturn modifyContents(const DomainService::ModifyContentsParameter& parameter,
                                                       const Bytes& body) override;
    DomainService::FetchItemContentStorageTypeReturn fetchItemContentStorageType(
        const DomainService::FetchItemContentStorageTypeParameter& parameter) override;
    DomainService::ReportRemoteFetchReturn reportRemoteFetch(
        const DomainService::ReportRemoteFetchParameter& parameter) override;
    DomainService::FetchItemReturn fetchItem(const DomainService::FetchItemParameter& parameter) override;
    DomainService::LatestRankReturn latestRank(const DomainService::LatestRankParameter& parameter) override;
    DomainService::DeleteItemReturn deleteItem(const DomainService::DeleteItemParameter& parameter) override;
    std::pair<DomainService::DownloadItemReturn, Bytes> downloadItem(
        const DomainService::DownloadItemParameter& parameter) override;
    DomainService::ModifyMetadataReturn modifyMetadata(const DomainService::ModifyMetadataParameter& parameter) override;
    std::pair<DomainService::FetchThumbnailReturn, Bytes> fetchThumbnail(
        const DomainService::FetchThumbnailParameter& parameter) override;
    DomainService::UpdateThumbnailReturn updateThumbnail(const DomainService::UpdateThumbnailParameter& parameter,
                                                         const Bytes& body) override;
    DomainService::ListChangesReturn listChanges(const DomainService::ListChangesParameter& parameter) override;
    DomainService::MarkReturn mark(const DomainService::MarkParameter& parameter) override;
    DomainService::TrashItemReturn trashItem(const DomainService::TrashItemParameter& parameter) override;
    DomainService::PutBackReturn putBack(const DomainService::PutBackParameter& parameter) override;
    DomainService::ConflictVersionsReturn conflictVersions(
        const DomainService::ConflictVersionsParameter& parameter) override;
    DomainService::ResolveConflictVersionsReturn resolveConflictVersions(
        const DomainService::ResolveConflictVersionsParameter& parameter) override;
    DomainService::CreateConflictReturn createConflict(const DomainService::CreateConflictParameter& parameter) override;
    DomainService::PingLockReturn pingLock(const DomainService::PingLockParameter& parameter) override;
    DomainService::RemoveLockReturn removeLock(const DomainService::RemoveLockParameter& parameter) override;
    DomainService::ForceLockReturn forceLock(const DomainService::ForceLockParameter& parameter) override;
    DomainService::PushRegistrationReturn pushRegistration(
        const DomainService::PushRegistrationParameter& parameter) override;
    DomainService::SimulateErrorReturn simulateError(const DomainService::SimulateErrorParameter& parameter) override;
    DomainService::SimulateErrorListReturn simulateErrorList(
        const DomainService::SimulateErrorListParameter& parameter) override;
    DomainService::ListLocksReturn listLocks(const DomainService::ListLocksParameter& parameter) override;
    DomainService::OpenOnWebReturn openOnWeb(const DomainService::OpenOnWebParameter& parameter) override;

private:
    // The content a Create or ModifyContents carries; none without a storage type.
    std::optional<itemstore::ItemContent> uploadContent(
        const std::optional<DomainService::ContentStorageType>& storage, const Bytes& body);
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
};
