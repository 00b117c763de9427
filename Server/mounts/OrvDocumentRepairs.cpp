#include "Server/mounts/OrvDocumentRepairs.h"

#include "Common/CommonError.h"
#include "Server/contract/OrvContract.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvUUID.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/tree/OrvSource.h"

namespace {

// The signed-in user must be `account` (lower case). A closing check (`afresh`) reads past the
// request's shared keychain read, so a sign-in or sign-out made meanwhile is seen.
void requireUser(const OrvFacadeScope& scope, const std::string& account, bool afresh = false) {
    const auto user = afresh ? scope.signedInUserIdAfresh() : scope.signedInUserId();
    if (!user || asciiLowercased(*user) != account) throw CommonError::authenticationRequired();
}

// The live sync feed of the row's space for its account.
std::shared_ptr<OrvSyncFeed> liveDocumentFeed(const OrvFacadeScope& scope, const OrvDocumentRecovery& row) {
    requireUser(scope, row.accountId);
    auto source = scope.sourceOf(row.accountId);
    auto feed = source ? OrvFacadeScope::syncFeedOf(*source, row.spaceId) : nullptr;
    if (!feed) throw OrvWriteError::notSent(OrvDocumentRepairs::enableSpace);
    return feed;
}

}  // namespace

std::vector<OrvDocumentRecovery> OrvDocumentRepairs::documentRecovery(const OrvFacadeScope& scope) {
    const auto account = scope.recoveryAccount();
    if (!account || !scope.container) return {};
    if (!OrvContract::isUUID(*account)) throw CommonError::authenticationRequired();
    auto rows = OrvDocumentRecovery::rows(*scope.container, *account, scope.origin());
    const auto again = scope.recoveryAccountAfresh();
    if (!again || *again != *account) throw CommonError::authenticationRequired();
    return rows;
}

std::optional<std::string> OrvDocumentRepairs::retryDocumentSave(const OrvFacadeScope& scope,
                                                                 const OrvDocumentRecovery& row) {
    if (!row.canRetry || !row.record) throw OrvWriteError::notSent(cannotRetry);
    auto feed = liveDocumentFeed(scope, row);
    const auto receipt = feed->sendDocumentSave(row.record->request);
    // Sent: a session of another user meanwhile gets no receipt.
    requireUser(scope, row.accountId, true);
    feed->requestSnapshot();
    if (!receipt.conflictCopyUrl) return std::nullopt;
    return OrvDocumentRecovery::conflictCopyAddress(scope.origin(), *receipt.conflictCopyUrl);
}

void OrvDocumentRepairs::clearDocumentSave(const OrvFacadeScope& scope, const OrvDocumentRecovery& row) {
    if (!row.canClear || !row.record) throw OrvWriteError::notSent(mustKeep);
    liveDocumentFeed(scope, row)->clearDocumentSave(*row.record);
}

std::string OrvDocumentRepairs::documentRecoveryMarkdown(const OrvFacadeScope& scope, const OrvDocumentRecovery& row) {
    requireUser(scope, asciiLowercased(row.accountId));
    if (!row.record || !scope.container) throw CommonError::authenticationRequired();
    // The row came from outside: its ids shape a path only once they are UUIDs.
    if (!OrvContract::isUUID(row.accountId) || !OrvContract::isUUID(row.spaceId))
        throw OrvWriteError::notSent("Invalid document recovery identity");
    OrvDocumentEditJournal journal(OrvDocumentEditJournal::fileURL(*scope.container, row.accountId, row.spaceId),
                                   row.accountId, row.spaceId);
    auto markdown = journal.savedMarkdown(*row.record);
    requireUser(scope, asciiLowercased(row.accountId), true);
    return markdown;
}

void OrvDocumentRepairs::resetDocumentEditing(const OrvFacadeScope& scope, const std::string& account,
                                              const std::string& space) {
    const std::string owner = asciiLowercased(account);
    requireUser(scope, owner);
    if (!OrvContract::isUUID(space)) throw CommonError::authenticationRequired();
    // The switch of the user just checked: a sign-in since then cannot make another user's count.
    if (scope.documentEditingEnabled(owner, space)) throw CommonError::authenticationRequired();
    auto source = scope.sourceOf(owner);
    auto feed = source ? OrvFacadeScope::syncFeedOf(*source, space) : nullptr;
    if (!feed) throw CommonError::authenticationRequired();
    feed->documentEditTransport()->resetBases();
    requireUser(scope, owner, true);
}
