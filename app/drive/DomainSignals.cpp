/*
 * Sends "this error is resolved" signals, and in two cases a working-set change as well, to
 * registered domains through the domain manager. Both kinds of signal pass through awaitRegistry,
 * which supplies the completion. The public functions differ in how they pick their domains (a
 * caller's identifiers, one given domain, or the stored account's id) and in whether a failure is
 * logged or dropped. Where both signals are sent, the resolved error goes before the working-set
 * change.
 */
#include "app/drive/DomainSignals.h"

#include "Server/mounts/OrvMounts.h"
#include "app/drive/RegistryWait.h"
#include "platform/AsciiText.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"

#include <algorithm>
#include <optional>

namespace accountdrive {
namespace {

// The item errors whose cause can be gone, by their platform codes.
enum class Resolved { notAuthenticated = -1000, serverUnreachable = -1004, cannotSynchronize = -2005, excludedFromSync = -2010 };

const char* name(Resolved error) {
    switch (error) {
        case Resolved::notAuthenticated: return "notAuthenticated";
        case Resolved::serverUnreachable: return "serverUnreachable";
        case Resolved::cannotSynchronize: return "cannotSynchronize";
        case Resolved::excludedFromSync: return "excludedFromSync";
    }
    return "";
}

// The enumerator's number itself goes to the manager, so the values in Resolved must stay the
// platform's codes. The lambda borrows the arguments by reference and must not outlive this call.
void resolve(platform::DomainManager& domains, const platform::Domain& domain, Resolved error) {
    awaitRegistry([&](platform::DomainManager::Completion done) {
        domains.signalErrorResolved(domain.identifier, static_cast<int>(error), std::move(done));
    });
}

void workingSetChanged(platform::DomainManager& domains, const platform::Domain& domain) {
    awaitRegistry([&](platform::DomainManager::Completion done) {
        domains.signalEnumerator(domain.identifier, platform::DomainManager::workingSet, std::move(done));
    });
}

// Any exception while listing becomes nullopt, which the callers treat as nothing to do.
std::optional<std::vector<platform::Domain>> listed(platform::DomainManager& domains) {
    try {
        return domains.domains();
    } catch (...) {
        return std::nullopt;
    }
}

// The stored account's domains hear that `error` is resolved, each with a success or failure line.
void signalAccountDomains(platform::DomainManager& domains, const std::shared_ptr<platform::SharedDefaults>& defaults,
                          Resolved error, platform::Logger& logger) {
    const auto list = listed(domains);
    if (!list) return;
    for (const auto& domain : *list) {
        // The stored account is looked up again for each domain.
        if (!isAccountDomain(defaults, domain.identifier)) continue;
        try {
            resolve(domains, domain, error);
            logger.info("signalled %s resolved for %s", name(error), domain.displayName);
        } catch (const std::exception& e) {
            logger.error("signalErrorResolved(%s) failed: %s", name(error), e.what());
        }
    }
}

}  // namespace

// Without a stored account nothing matches, not even an empty identifier.
bool isAccountDomain(const std::shared_ptr<platform::SharedDefaults>& defaults, const std::string& identifier) {
    OrvMounts::Environment environment;
    environment.defaults = defaults;
    const auto account = OrvMounts::accountIdentifier(environment);
    return account && platform::equalsIgnoringAsciiCase(*account, identifier);
}

void signalAccountDomainsRecovered(platform::DomainManager& domains, const std::vector<std::string>& identifiers) {
    const auto list = listed(domains);
    if (!list) return;
    for (const auto& domain : *list) {
        // An identifier that no registered domain carries has no effect, and an empty list signals
        // nobody.
        if (std::none_of(identifiers.begin(), identifiers.end(), [&](const std::string& id) {
                return platform::equalsIgnoringAsciiCase(id, domain.identifier);
            }))
            continue;
        // Each error has its own try, so a failure for -1000 still lets -1004 and -2005 go out.
        for (auto error : {Resolved::notAuthenticated, Resolved::serverUnreachable, Resolved::cannotSynchronize}) {
            try {
                resolve(domains, domain, error);
            } catch (...) {
            }
        }
        // Runs even when the three signals above failed.
        try {
            workingSetChanged(domains, domain);
        } catch (...) {
        }
    }
}

// Unlike the recovery after a pass, a failed first signal ends the call, so no working-set change
// follows it. The success line is written once both signals went through.
void signalServerReachable(platform::DomainManager& domains, const platform::Domain& domain, platform::Logger& logger) {
    try {
        resolve(domains, domain, Resolved::serverUnreachable);
    } catch (const std::exception& e) {
        logger.error("signalErrorResolved failed: %s", e.what());
        return;
    }
    try {
        workingSetChanged(domains, domain);
        logger.info("signalled serverUnreachable resolved for %s", domain.displayName);
    } catch (const std::exception& e) {
        logger.error("signalErrorResolved failed: %s", e.what());
    }
}

void signalSyncUnblocked(platform::DomainManager& domains, const std::shared_ptr<platform::SharedDefaults>& defaults,
                         platform::Logger& logger) {
    signalAccountDomains(domains, defaults, Resolved::cannotSynchronize, logger);
}

void signalExcludedFromSyncResolved(platform::DomainManager& domains,
                                    const std::shared_ptr<platform::SharedDefaults>& defaults) {
    auto& logger = platform::Log::logger("ignore-list");
    signalAccountDomains(domains, defaults, Resolved::excludedFromSync, logger);
}

}  // namespace accountdrive
