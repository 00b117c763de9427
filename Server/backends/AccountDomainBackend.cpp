// The operations of an account domain: forwarded to the tree builder.
#include "Server/backends/AccountDomainBackend.h"

#include "Server/contract/OrvFeedError.h"
#include "Server/feed/OrvFeedAuth.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/uploads/OrvMultipartClient.h"
#include "Server/uploads/OrvRateGate.h"
#include "platform/AsciiText.h"
#include "platform/BrowserOpener.h"
#include "platform/Log.h"

using namespace DomainService;

namespace {

// The document routes answer the write side's own failures as they are, each as an error of its
// domain with its case and text, rather than as an unknown failure of the engine.
template <class F>
OrvDocumentSaveReturn documentFailuresAsTheyAre(F&& body) {
    try {
        return body();
    } catch (const OrvWriteError& error) {
        throw CommonError::domainError(std::string(AccountDomainBackend::writeErrorDomain),
                                       static_cast<std::int64_t>(error.kind()), error.description());
    } catch (const OrvFeedError& error) {
        throw CommonError::domainError(std::string(AccountDomainBackend::feedErrorDomain),
                                       static_cast<std::int64_t>(error.kind()), error.text());
    } catch (const OrvFeedAuth::Error& error) {
        // Nobody or another user signed in, found in the keychain before anything was sent (a
        // sign-out made by another process): answered as signed out, as a read would be.
        if (error.isSignedOut()) throw CommonError::authenticationRequired();
        throw;
    }
}

}  // namespace

AccountDomainBackend::AccountDomainBackend(Parts parts, std::shared_ptr<OrvTreeBuilder> source)
    : DomainBackend(std::move(parts)), source_(std::move(source)) {}

AccountDomainBackend::~AccountDomainBackend() { source_->stop(); }

void AccountDomainBackend::startRefreshing() {
    source_->startRefreshing(refreshInterval);
    logger_.info("🥝 Orv-backed domain %{public}s (%{public}s)", displayName_, backendtext::prefix(identifier_, 8));
}

void AccountDomainBackend::stop() {
    stopping_->store(true);
    source_->stop();
    DomainBackend::stop();
}

template <class F>
auto AccountDomainBackend::waiting(F&& body) -> decltype(body()) {
    source_->waitUntilReady();
    std::lock_guard lock(source_->treeLock());
    return body();
}

// ---- reads -----------------------------------------------------------------------------------

ListFolderReturn AccountDomainBackend::listFolder(const ListFolderParameter& parameter) {
    return waiting([&] { return source_->listFolder(parameter.folderIdentifier, parameter.recursive, parameter.cursor); });
}

FetchItemContentStorageTypeReturn AccountDomainBackend::fetchItemContentStorageType(
    const FetchItemContentStorageTypeParameter& parameter) {
    return {source_->contentStorageType(parameter)};
}

ReportRemoteFetchReturn AccountDomainBackend::reportRemoteFetch(const ReportRemoteFetchParameter& parameter) {
    source_->reportRemoteFetch(parameter);
    return {};
}

FetchItemReturn AccountDomainBackend::fetchItem(const FetchItemParameter& parameter) {
    return waiting([&] { return source_->fetchItem(parameter.identifier); });
}

LatestRankReturn AccountDomainBackend::latestRank(const LatestRankParameter&) {
    return waiting([&] { return LatestRankReturn{source_->currentRank(), source_->currentTokenCheckNumber()}; });
}

std::pair<DownloadItemReturn, api::ReplyData> AccountDomainBackend::downloadItem(const DownloadItemParameter& parameter) {
    // A document's read checks who is signed in more than once: one keychain read answers them.
    OrvAuth::RequestScope oneKeychainRead;
    return source_->downloadContents(parameter);
}

std::pair<FetchThumbnailReturn, api::Bytes> AccountDomainBackend::fetchThumbnail(
    const FetchThumbnailParameter& parameter) {
    auto [answer, bytes] = source_->fetchThumbnail(parameter.identifier);
    return {std::move(answer), bytes ? std::move(*bytes) : Bytes()};
}

ListChangesReturn AccountDomainBackend::listChanges(const ListChangesParameter& parameter) {
    return waiting([&] {
        return source_->listChanges(parameter.folderIdentifier, parameter.recursive, parameter.rank,
                                    parameter.tokenCheckNumber);
    });
}

// ---- changes made in Finder ------------------------------------------------------------------

CreateReturn AccountDomainBackend::create(const CreateParameter& parameter, const Bytes& body) {
    if (!body.empty()) throw CommonError::notImplemented();
    return source_->createFolder(parameter);
}

OrvUploadResponse AccountDomainBackend::uploadBridge(const OrvUploadBridgeParameter&, const Bytes& body) {
    if (body.size() > uploadBridgeBodyLimit) throw CommonError::invalidParameters();
    if (!environment_.container) throw CommonError::invalidParameters();
    OrvUploadRequest request = [&] {
        CodingScope scope(rootItemIdentifier_, trashItemIdentifier_);
        return json::decode<OrvUploadRequest>(body);
    }();
    // The upload routes as the signed-in user, through the session's own client, with the holds
    // every upload shares. The account is read from the keychain before and after each route, so
    // a sign-out made by another process (orvale-server sign-out, the keyring item removed) ends
    // the upload as not signed in instead of a refusal of a token the service ended.
    OrvMultipartClient client(
        [stopping = stopping_](std::string_view route, std::string_view method, std::string requestBody,
                               std::string_view account) {
            return OrvAuth::shared().sendMultipart(route, method, std::move(requestBody), account,
                                                   [stopping] { return stopping->load(); });
        },
        []() -> std::optional<std::string> {
            const auto session = OrvAuth::shared().sessionAsStored();
            if (!session || session->userId.empty()) return std::nullopt;
            return platform::asciiLowercased(session->userId);
        },
        &OrvRateGate::shared());
    OrvAuth::RequestScope oneKeychainRead;  // until the first route goes out
    return source_->uploadControl(request, *environment_.container / "upload-control", client);
}

OrvDocumentSaveReturn AccountDomainBackend::documentSave(const OrvDocumentSaveParameter& parameter, const Bytes& body) {
    // The checks of who is signed in before the save goes out share one keychain read; the check
    // after it reads again.
    OrvAuth::RequestScope oneKeychainRead;
    return documentFailuresAsTheyAre([&] { return source_->saveDocument(parameter, body); });
}

OrvDocumentSaveReturn AccountDomainBackend::documentCreate(const OrvDocumentCreateParameter& parameter,
                                                           const Bytes& body) {
    OrvAuth::RequestScope oneKeychainRead;  // as a save
    return documentFailuresAsTheyAre([&] { return source_->createDocument(parameter, body); });
}

DeleteItemReturn AccountDomainBackend::deleteItem(const DeleteItemParameter& parameter) {
    return source_->deleteItem(parameter.identifier, parameter.baseVersion, parameter.recursive);
}

ModifyMetadataReturn AccountDomainBackend::modifyMetadata(const ModifyMetadataParameter& parameter) {
    return source_->modifyItem(parameter);
}

PutBackReturn AccountDomainBackend::putBack(const PutBackParameter& parameter) {
    return source_->putBack(parameter);
}

// ---- what the tree builder does not do -------------------------------------------------------

ModifyContentsReturn AccountDomainBackend::modifyContents(const ModifyContentsParameter&, const Bytes&) {
    throw CommonError::notImplemented();
}

UpdateThumbnailReturn AccountDomainBackend::updateThumbnail(const UpdateThumbnailParameter&, const Bytes&) {
    throw CommonError::notImplemented();
}

MarkReturn AccountDomainBackend::mark(const MarkParameter&) { throw CommonError::notImplemented(); }

TrashItemReturn AccountDomainBackend::trashItem(const TrashItemParameter&) { throw CommonError::notImplemented(); }

ConflictVersionsReturn AccountDomainBackend::conflictVersions(const ConflictVersionsParameter&) {
    throw CommonError::notImplemented();
}

ResolveConflictVersionsReturn AccountDomainBackend::resolveConflictVersions(const ResolveConflictVersionsParameter&) {
    throw CommonError::notImplemented();
}

CreateConflictReturn AccountDomainBackend::createConflict(const CreateConflictParameter&) {
    throw CommonError::notImplemented();
}

// Locks, push registration and simulated errors are the item database's; an account domain
// answers them as done.
PingLockReturn AccountDomainBackend::pingLock(const PingLockParameter&) { return {}; }
RemoveLockReturn AccountDomainBackend::removeLock(const RemoveLockParameter&) { return {}; }
ForceLockReturn AccountDomainBackend::forceLock(const ForceLockParameter&) { return {}; }
PushRegistrationReturn AccountDomainBackend::pushRegistration(const PushRegistrationParameter&) { return {}; }
SimulateErrorReturn AccountDomainBackend::simulateError(const SimulateErrorParameter&) { return {}; }
SimulateErrorListReturn AccountDomainBackend::simulateErrorList(const SimulateErrorListParameter&) { return {}; }
ListLocksReturn AccountDomainBackend::listLocks(const ListLocksParameter&) { return {}; }

// ---- OpenOnWeb (off the queue) ---------------------------------------------------------------

OpenOnWebReturn AccountDomainBackend::openOnWeb(const OpenOnWebParameter& parameter) {
    std::optional<std::string> origin;
    if (auto config = OrvDriveConfig::load(environment_.container)) origin = config->appOrigin;
    const std::string url = source_->webPageURL(parameter, origin);

    // Only web pages go to the browser; anything else is never handed to an opener.
    if (!platform::BrowserOpener::isWebAddress(url)) {
        logger_.error("✋ %s: not a web address, not opened", displayName_);
        throw CommonError::refused(browserRefusal);
    }
    std::shared_ptr<platform::BrowserOpener> opener = environment_.browserOpener;
    if (!opener) opener = std::make_shared<platform::XdgOpenBrowser>();
    if (opener->open(url, browserWait) == platform::BrowserOpener::Outcome::refused) throw CommonError::refused(browserRefusal);
    return {};
}
