// The backend of an account domain of the service (or of the test space): its requests go to the
// domain's tree builder, which it holds strongly and starts; what the builder does not do is
// refused as not implemented, or answered as done where the extension only informs (locks, push
// registration, simulated errors).
#pragma once

#include "Server/backends/DomainBackend.h"

#include <chrono>
#include <memory>

class AccountDomainBackend final : public DomainBackend {
public:
    static constexpr double refreshInterval = 240;
    static constexpr std::size_t uploadBridgeBodyLimit = 4'194'304;
    static constexpr std::chrono::milliseconds browserWait{5000};
    static constexpr const char* browserRefusal = "Orvale couldn't open your web browser.";

    AccountDomainBackend(Parts parts, std::shared_ptr<OrvTreeBuilder> source);
    ~AccountDomainBackend() override;

    // Starts the tree builder's launch work and its periodic refresh.
    void startRefreshing();
    void stop() override;
    bool hasTreeBuilder() const override { return true; }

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
    // Readiness first, then `body` under the tree builder's lock.
    template <class F>
    auto waiting(F&& body) -> decltype(body());

    const std::shared_ptr<OrvTreeBuilder> source_;
};
