/*
 * Keeps two records of an account in step: its domain in the registry and its entry in the item
 * database. Creating and removing change the domain first and the database second, so a registry
 * failure leaves that account's entry as it was. After the database change they wait for the
 * backends to catch up, and only then tell other processes. Resetting a sync anchor touches the
 * database alone.
 */
#include "Server/backends/AccountBackend.h"

#include "Server/store/ItemDatabase.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

using itemstore::ItemDatabase;

// `queue_` reads its clock from `environment_`, not from the moved-from argument, so
// `environment_` must stay declared before `queue_` in the class.
AccountBackend::AccountBackend(std::shared_ptr<ItemDatabase> database, BackendEnvironment environment)
    : logger_(platform::Log::logger("accounts")),
      db_(std::move(database)),
      environment_(std::move(environment)),
      queue_("account backend", environment_.monotonicClock) {}

void AccountBackend::registerCalls(api::BackendCallRegistration& registration) {
    registration.registerBackendCall(&AccountBackend::info);
    registration.registerBackendCall(&AccountBackend::listAccount);
    registration.registerBackendCall(&AccountBackend::createAccount);
    registration.registerBackendCall(&AccountBackend::removeAccount);
    registration.registerBackendCall(&AccountBackend::resetSyncAnchor);
}

AccountService::InfoReturn AccountBackend::info(const AccountService::InfoParameter&) {
    return {false, db_->itemCount()};
}

AccountService::ListAccountReturn AccountBackend::listAccount(const AccountService::ListAccountParameter&) {
    return {db_->allAccounts()};
}

namespace {

// A domain that already exists is the account-exists refusal, and one that does not exist (a
// removal repeated, or of an identifier never added) is not found; other failures pass on unchanged.
[[noreturn]] void rethrowDomainError(const platform::DomainError& error) {
    if (error.code() == platform::DomainError::Code::fileWriteFileExists) throw CommonError::accountExists();
    if (error.code() == platform::DomainError::Code::noSuchDomain) throw CommonError::unknownDomain();
    throw error;
}

// An account identifier names the domain's folder and files: it must be one plain path segment.
void requireUsableIdentifier(const std::string& identifier) {
    if (!platform::DomainManager::isUsableIdentifier(identifier)) throw CommonError::invalidParameters();
}

}  // namespace

// The identifier check and the shared root lookup come before the domain is added, so an exception
// from either leaves no domain behind. Without a shared root, `root` stays empty and is passed on
// that way.
AccountService::CreateAccountReturn AccountBackend::createAccount(
    const AccountService::CreateAccountParameter& parameter) {
    requireUsableIdentifier(parameter.identifier);
    std::optional<DomainService::ItemIdentifier> root;
    if (parameter.sharedRootAccountIdentifier)
        root = db_->account(*parameter.sharedRootAccountIdentifier).rootEntry.identifier;

    // A caller that manages the domain itself skips the registry entirely, so a missing domain
    // manager is an error only for the other callers.
    if (!parameter.callerManagesDomain) {
        if (!environment_.domainManager) {
            logger_.error("error %@ adding domain %s for identifier %s", std::string("(no domain registry)"),
                          parameter.displayName, parameter.identifier);
            throw CommonError::internalError();
        }
        platform::Domain domain;
        domain.identifier = parameter.identifier;
        domain.displayName = parameter.displayName;
        try {
            environment_.domainManager->addAndWait(domain, environment_.domainWait);
        } catch (const platform::DomainError& error) {
            // Logged before the translation below, which replaces some registry errors with API
            // errors that no longer carry the original.
            logger_.error("error %@ adding domain %s for identifier %s", error, parameter.displayName,
                          parameter.identifier);
            rethrowDomainError(error);
        }
    }

    db_->setAccountRoot(parameter.identifier, parameter.displayName, root);
    // The answer comes once the new domain is served: a call made right after it finds its backend.
    if (environment_.awaitBackends) environment_.awaitBackends();
    // Posted after the wait, so a listener that reacts by calling the new account finds its
    // backend too.
    environment_.center().postDistributed(accountsDidChange);
    // Read back from the database, so the answer shows the stored account and not just the
    // request's values.
    return {db_->account(parameter.identifier)};
}

AccountService::RemoveAccountReturn AccountBackend::removeAccount(
    const AccountService::RemoveAccountParameter& parameter) {
    // All identifiers are checked before any is removed: with one bad identifier among three,
    // nothing is touched.
    for (const auto& identifier : parameter.identifiers) requireUsableIdentifier(identifier);
    // Accounts are removed one by one without rollback: if the second of three fails in the
    // registry, the first is already gone, and the second and third keep their database entries.
    for (const auto& identifier : parameter.identifiers) {
        if (!parameter.callerManagesDomain) {
            if (!environment_.domainManager) {
                logger_.error("error %@ removing domain for identifier %s", std::string("(no domain registry)"),
                              identifier);
                throw CommonError::internalError();
            }
            platform::Domain domain;
            domain.identifier = identifier;
            try {
                environment_.domainManager->removeAndWait(domain, platform::DomainRemovalMode::removeAll,
                                                          environment_.domainWait);
            } catch (const platform::DomainError& error) {
                logger_.error("error %@ removing domain for identifier %s", error, identifier);
                rethrowDomainError(error);
            }
        }
        db_->removeAccount(identifier);
    }
    if (environment_.awaitBackends) environment_.awaitBackends();
    environment_.center().postDistributed(accountsDidChange);
    return {};
}

AccountService::ResetSyncAnchorReturn AccountBackend::resetSyncAnchor(
    const AccountService::ResetSyncAnchorParameter& parameter) {
    requireUsableIdentifier(parameter.identifier);
    // Name and root are read only to be written back unchanged; the write itself brings the new
    // token check number. No notification follows, since the set of accounts stays the same.
    const auto account = db_->account(parameter.identifier);
    db_->setAccountRoot(parameter.identifier, account.displayName, account.rootEntry.identifier);
    // The new token check number is served by the time the answer arrives.
    if (environment_.awaitBackends) environment_.awaitBackends();
    return {};
}
