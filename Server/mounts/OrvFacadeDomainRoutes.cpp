// The facade's domain routes: the registered domains with the pending removals, and the removal
// of one domain with a confirmed outcome.
#include "Server/mounts/OrvDomainRemoval.h"
#include "Server/mounts/OrvFacadeBackend.h"
#include "Server/mounts/OrvMounts.h"

#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"

namespace {

// Asks the environment at each call and refuses when it holds no registry, so the callers can use
// the pointer without testing it. The shared pointer keeps the manager alive for the whole route.
std::shared_ptr<platform::DomainManager> domainManager() {
    auto manager = OrvMounts::environment().domainManager;
    if (!manager) throw CommonError::refused("This engine keeps no domain registry");
    return manager;
}

}  // namespace

// The registry's list is required, the pending removals are not: without shared defaults the
// domains are still answered and pendingRemovals stays as constructed.
OrvFacade::DomainsReturn OrvFacadeBackend::domains(const OrvFacade::DomainsParameter&) {
    const auto manager = domainManager();
    OrvFacade::DomainsReturn answer;
    try {
        for (const auto& domain : manager->domains())
            answer.domains.push_back(
                {domain.identifier, domain.displayName, domain.enabled, OrvMounts::isAccountDomain(domain.identifier)});
    } catch (const platform::DomainError& error) {
        throw CommonError::refused(std::string("The domains could not be listed: ") + error.what());
    }
    if (const auto defaults = OrvMounts::environment().defaults) answer.pendingRemovals = OrvDomainRemoval::pending(*defaults);
    return answer;
}

// Removes in three steps: OrvDomainRemoval::remove works on the registry through the callbacks,
// the outcome is recorded in the shared defaults, and then it is turned into the answer. A domain
// that may still be mounted is an answer with a reason, not a refusal.
OrvFacade::RemoveDomainReturn OrvFacadeBackend::removeDomain(const OrvFacade::RemoveDomainParameter& parameter) {
    // The identifier only selects a registry entry; one that could name another folder selects none.
    if (!platform::DomainManager::isUsableIdentifier(parameter.identifier)) throw CommonError::invalidParameters();
    const auto manager = domainManager();
    // The callbacks borrow `manager` by reference, so it has to stay in scope until remove
    // returns. The list is passed as a call rather than as a value, so the registry can be read
    // again after the removal.
    const auto outcome = OrvDomainRemoval::remove<platform::Domain>(
        parameter.identifier, [&] { return manager->domains(); },
        [](const platform::Domain& domain) { return domain.identifier; },
        [&](const platform::Domain& domain) -> std::optional<std::filesystem::path> {
            // Edits that did not reach the engine are kept; the folder is named only when
            // something was.
            return manager->removeAndWait(domain, platform::DomainRemovalMode::preserveDirtyUserData);
        });

    auto& log = platform::Log::logger("account");
    // An outcome that is not confirmed leaves the identifier marked, and the domains route goes on
    // reporting it under pendingRemovals until a later removal is confirmed and clears the mark.
    if (const auto defaults = OrvMounts::environment().defaults) {
        // The removal has already been tried by now, so a failure to write the record is only
        // logged: throwing here would hide the outcome from the caller.
        try {
            if (outcome.confirmedGone())
                OrvDomainRemoval::clearPending(parameter.identifier, *defaults);
            else
                OrvDomainRemoval::markPending(parameter.identifier, *defaults);
        } catch (const std::exception& error) {
            log.error("❌ the pending domain removals could not be written: %@", error);
        }
    }

    OrvFacade::RemoveDomainReturn answer;
    switch (outcome.kind) {
        case OrvDomainRemoval::Outcome::Kind::removed:
            answer.outcome = OrvFacade::removed;
            // Left unset when nothing had to be kept, so a path in the answer means that there are
            // preserved edits to look at.
            if (outcome.preserved) answer.preserved = outcome.preserved->string();
            log.info("removed domain %s", parameter.identifier);
            break;
        case OrvDomainRemoval::Outcome::Kind::notMounted:
            answer.outcome = OrvFacade::notMounted;
            break;
        case OrvDomainRemoval::Outcome::Kind::stillMounted:
            answer.outcome = OrvFacade::stillMounted;
            answer.reason = outcome.reason;
            log.error("❌ domain %s may still be mounted: %s", parameter.identifier, outcome.reason);
            break;
    }
    return answer;
}
