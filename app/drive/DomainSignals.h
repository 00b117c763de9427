// Telling the domains' consumers that the cause of an item error is gone, so that the items it
// held back are tried again. Each operation blocks (run it off the UI thread), goes through the
// domains one at a time in the registry's order, and never throws: a registry that cannot be
// listed ends it without a line, a failed signal is logged (or dropped where said) and the next
// one follows.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class DomainManager;
class Logger;
class SharedDefaults;
struct Domain;
}  // namespace platform

namespace accountdrive {

// The stored account's domain: its identifier equals "orv.accountUserId" ignoring case.
bool isAccountDomain(const std::shared_ptr<platform::SharedDefaults>& defaults, const std::string& identifier);

// After a pass: every domain named in `identifiers` (ignoring case) hears that the sign-in, the
// service and synchronising work again, then that its working set changed. Failures are dropped.
void signalAccountDomainsRecovered(platform::DomainManager& domains, const std::vector<std::string>& identifiers);
// The service answers again: the domain hears it, then that its working set changed.
void signalServerReachable(platform::DomainManager& domains, const platform::Domain& domain, platform::Logger& logger);
// Parked writes may proceed: the stored account's domains hear that synchronising works again.
void signalSyncUnblocked(platform::DomainManager& domains, const std::shared_ptr<platform::SharedDefaults>& defaults,
                         platform::Logger& logger);
// The ignore list changed: the stored account's domains hear that excluded items may be synced.
void signalExcludedFromSyncResolved(platform::DomainManager& domains,
                                    const std::shared_ptr<platform::SharedDefaults>& defaults);

}  // namespace accountdrive
