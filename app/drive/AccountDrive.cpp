/*
 * Brings the signed-in user's domain, its server account, its secret and the shared defaults into
 * agreement, one pass at a time. A request starts on the UI thread, runPass does the blocking work
 * on a worker, and passEnded returns to the UI thread to answer the callers and start a follow-up
 * pass if one was asked for. Within a pass, unfinished removals come first, then either the
 * session path or the no-session path, and last the notification and the alert. The flags that
 * order the passes are touched on the UI thread only and have no lock; the worker hands its
 * results back in a PassReport.
 */
#include "app/drive/AccountDrive.h"

#include "Server/backends/AccountBackend.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvAuth.h"
#include "Server/session/OrvSpikeConfig.h"
#include "Server/changes/OrvRefusal.h"
#include "Server/tree/OrvSource.h"
#include "app/drive/DomainSignals.h"
#include "app/drive/OrvOptionalNotices.h"
#include "app/drive/OrvRefusalNotifier.h"
#include "app/drive/RegistryWait.h"
#include "platform/AsciiText.h"
#include "platform/DomainManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace accountdrive {
namespace {

// Identifiers are compared without regard to ASCII case, since the session, the defaults and the
// registry may spell the same UUID differently.
bool sameIdentifier(std::string_view a, std::string_view b) { return platform::equalsIgnoringAsciiCase(a, b); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return sameIdentifier(entry, id); });
}

// A list of texts under `key`; a missing key, or a value of another kind (logged by the
// defaults), reads as empty.
std::vector<std::string> textList(const platform::SharedDefaults& defaults, std::string_view key) {
    return defaults.stringListValue(key).value_or(std::vector<std::string>{});
}

std::string describe(const std::exception_ptr& failure) { return OrvDomainRemoval::describe(failure); }

}  // namespace

SessionReader sessionReader(OrvAuth& auth) {
    SessionReader reader;
    reader.isConfigured = [&auth] { return auth.isConfigured(); };
    reader.signedInUser = [&auth]() -> std::optional<std::string> {
        auto session = auth.session();
        // A session without a user id counts as nobody signed in, so callers need not handle an
        // empty id from here.
        if (!session || session->userId.empty()) return std::nullopt;
        return session->userId;
    };
    reader.listSpaces = [&auth] {
        std::vector<ListedSpace> spaces;
        for (const auto& space : auth.listSpaces()) spaces.push_back({space.id, space.name, space.archivedAt.has_value()});
        return spaces;
    };
    return reader;
}

platform::Logger& AccountDrive::logger() { return platform::Log::logger("account"); }

// The constructor is private, so every drive is owned by a shared_ptr. Passes and observers call
// shared_from_this, which throws for an object that has no such owner.
std::shared_ptr<AccountDrive> AccountDrive::make(Ports ports) {
    return std::shared_ptr<AccountDrive>(new AccountDrive(std::move(ports)));
}

AccountDrive::AccountDrive(Ports ports) : ports_(std::move(ports)) {}

AccountDrive::~AccountDrive() = default;

// Who is signed in, when the drive is configured: an empty id is nobody.
std::optional<std::string> AccountDrive::signedInUser() const {
    if (!ports_.session.isConfigured()) return std::nullopt;
    auto user = ports_.session.signedInUser();
    if (user && user->empty()) return std::nullopt;
    return user;
}

std::optional<std::string> AccountDrive::storedAccount() const {
    OrvMounts::Environment environment;
    environment.defaults = ports_.defaults;
    return OrvMounts::accountIdentifier(environment);
}

// ---- one pass at a time ----

void AccountDrive::reconcileAccountDrive(bool userInitiated, PassDone done) {
    // The running pass may have read the session and the defaults already, so it cannot answer for
    // this call. Calls collapse into one follow-up pass: three calls during a pass, one of them
    // user-initiated, give a single further pass that counts as user-initiated and answers all
    // three.
    if (running_) {
        again_ = true;
        againUserInitiated_ = againUserInitiated_ || userInitiated;
        if (done) waitingForNext_.push_back(std::move(done));
        return;
    }
    std::vector<PassDone> waiting;
    if (done) waiting.push_back(std::move(done));
    startPass(userInitiated, std::move(waiting));
}

void AccountDrive::startPass(bool userInitiated, std::vector<PassDone> waiting) {
    running_ = true;
    // Done at the start of a pass and not in the constructor, because the observers need
    // shared_from_this, which does not work until make() has handed the object to its shared_ptr.
    installEngineObservers();
    auto self = shared_from_this();
    // The captured self keeps the drive alive until the pass has ended on the UI thread, even if
    // its owner lets go meanwhile. The lambda is mutable so that the callbacks can be moved on to
    // that last step.
    ports_.workers->async([self, userInitiated, waiting = std::move(waiting)]() mutable {
        PassReport report;
        try {
            report = self->runPass(userInitiated);
        } catch (...) {
            // Every step handles its own failures; this is a fault of ours, and the next pass
            // must still be able to run.
            logger().fault("account drive pass failed: %s", describe(std::current_exception()));
        }
        // Posted after a failed pass too, with a default report; otherwise running_ would stay set
        // and later requests would only queue.
        self->ports_.ui->post([self, report = std::move(report), waiting = std::move(waiting)]() mutable {
            self->passEnded(report, std::move(waiting));
        });
    });
}

void AccountDrive::passEnded(const PassReport& report, std::vector<PassDone> waiting) {
    running_ = false;
    for (auto& done : waiting) done(report);
    if (!again_) return;
    // The wishes are taken and reset before the next pass starts, so requests made while it runs
    // gather for the pass after it.
    again_ = false;
    const bool userInitiated = std::exchange(againUserInitiated_, false);
    startPass(userInitiated, std::exchange(waitingForNext_, {}));
}

// ---- the pass ----

AccountDrive::PassReport AccountDrive::runPass(bool userInitiated) {
    PassReport report;
    // Taken before the retries below change the pending list. The alert decision at the end
    // compares against this copy to tell a new failure from an old one.
    const auto pendingAtStart = OrvDomainRemoval::pending(*ports_.defaults);
    const auto user = signedInUser();
    const auto stored = storedAccount();
    // Ids in use are not removed by the retry. If A's removal is pending and A signs in again, the
    // pending entry is dropped and A's domain stays. The stored account counts as well, because
    // its domain is kept while nobody is signed in; if another user has signed in, the session
    // path removes it itself.
    std::vector<std::string> inUse;
    if (user) inUse.push_back(*user);
    if (stored) inUse.push_back(*stored);
    report.user = user;
    report.failures = retryPendingRemovals(inUse);

    if (user) {
        runSessionPath(report, *user, stored);
    } else {
        runNoSessionPath(report, stored);
    }
    if (report.path == PassReport::Path::session || report.path == PassReport::Path::noSession) postDidChange();
    showRemovalAlertIfDue(report, userInitiated, pendingAtStart);
    return report;
}

void AccountDrive::runNoSessionPath(PassReport& report, const std::optional<std::string>& stored) {
    report.path = PassReport::Path::noSession;
    constexpr const char* staysAsItIs = "no session — the drive stays as it is; sign in from Orvale → Settings…";
    // Signing out does not take the drive away: a stored account keeps its domain. The configured
    // spike space is set up only when no account is stored.
    if (stored) {
        logger().info(staysAsItIs);
        return;
    }
    const auto spike = OrvSpikeConfig::load(ports_.container);
    if (!spike) {
        logger().info(staysAsItIs);
        return;
    }
    logger().info("no session — mounting the spike space through MCP");
    report.domainReady = setUpAccountDomain(spike->spaceId, spike->domainDisplayName(), &report.problem);
}

void AccountDrive::runSessionPath(PassReport& report, const std::string& user, const std::optional<std::string>& stored) {
    auto& log = logger();
    // The user id names a domain, a secret file and a snapshot: only a UUID is mounted.
    if (!OrvUUID::parse(user)) {
        report.path = PassReport::Path::unusableUser;
        report.problem = "the signed-in user id is no UUID";
        log.error("the signed-in user id %s is no UUID — nothing changed", user);
        return;
    }
    std::vector<ListedSpace> spaces;
    try {
        spaces = ports_.session.listSpaces();
    } catch (...) {
        report.path = PassReport::Path::listingFailed;
        report.problem = describe(std::current_exception());
        log.error("listing spaces failed — nothing changed: %s", report.problem);
        return;
    }
    // The listing was made as whoever was signed in meanwhile: when that changed, what it holds
    // belongs to nobody here. The pass that the change asked for does the work.
    const auto now = signedInUser();
    // Nobody signed in any more counts as a change too. Nothing has been written or removed for
    // this user yet, so returning here leaves the stored account as it was.
    if (!now || !sameIdentifier(*now, user)) {
        report.path = PassReport::Path::userChanged;
        report.problem = "the signed-in user changed while the spaces were read";
        log.info("the signed-in user changed while the spaces were read — nothing changed");
        return;
    }
    report.path = PassReport::Path::session;

    const auto disabledList = textList(*ports_.defaults, OrvMounts::disabledSpacesKey);
    const std::set<std::string> disabled(disabledList.begin(), disabledList.end());
    for (const auto& space : spaces)
        if (!space.archived && !disabled.count(space.id)) report.shown.push_back(space);
    // These figures need not add up, because switchedOff counts the distinct ids in the defaults
    // whether or not they are still listed. With 5 spaces listed, 1 of them archived, and 2 ids
    // switched off of which 1 is no longer listed, 3 of 5 are shown and 2 are reported as switched
    // off.
    report.listed = spaces.size();
    report.switchedOff = disabled.size();

    // The earlier account is dealt with before its id is overwritten in the defaults below. If it
    // is still mounted the pass goes on, since removePreviousDomain enters it in the pending list,
    // from which later passes try again.
    if (stored && !sameIdentifier(*stored, user)) {
        const auto outcome = removePreviousDomain(*stored);
        if (outcome.kind == OrvDomainRemoval::Outcome::Kind::stillMounted) {
            report.failures.push_back(*stored);
            report.previousAccountStillMounted = true;
        } else if (outcome.preserved) {
            report.preservedFolders.push_back(*outcome.preserved);
        }
    }

    nlohmann::json shown = nlohmann::json::array();
    for (const auto& space : report.shown) shown.push_back({{"id", space.id}, {"name", space.name}});
    try {
        // The account and its spaces are recorded before the domain is set up. When this fails the
        // pass ends here, so no domain is set up for an account that the defaults do not name.
        ports_.defaults->modify([&](nlohmann::json& object) {
            object[std::string(OrvMounts::accountKey)] = user;
            object[std::string(OrvMounts::spacesKey)] = shown;
        });
    } catch (const std::exception& e) {
        report.path = PassReport::Path::listingFailed;
        report.problem = std::string("recording the account failed: ") + e.what();
        log.error("recording the account failed — the drive stays as it is: %s", e.what());
        return;
    }

    // A failed set-up does not end the pass: it leaves its reason in the report, and the older
    // layout's domains are still cleared away.
    report.domainReady = setUpAccountDomain(user, displayName, &report.problem);

    // The per-space domains of the older layout: named by the space ids it recorded and by the
    // ids of every listed space, archived and switched-off ones too.
    std::set<std::string> legacy;
    // Both sources are lowercased, as is each registered identifier in the loop below, because the
    // set finds exact matches only.
    for (const auto& id : textList(*ports_.defaults, OrvMounts::legacyMountedSpacesKey))
        legacy.insert(platform::asciiLowercased(id));
    for (const auto& space : spaces) legacy.insert(platform::asciiLowercased(space.id));
    std::optional<std::vector<platform::Domain>> domains;
    try {
        domains = ports_.domains->domains();
    } catch (...) {
    }
    for (const auto& domain : domains.value_or(std::vector<platform::Domain>{})) {
        if (!legacy.count(platform::asciiLowercased(domain.identifier))) continue;
        const auto outcome = removePreviousDomain(domain.identifier);
        if (outcome.kind == OrvDomainRemoval::Outcome::Kind::stillMounted)
            report.failures.push_back(domain.identifier);
        else if (outcome.preserved)
            report.preservedFolders.push_back(*outcome.preserved);
    }
    try {
        ports_.defaults->remove(OrvMounts::legacyMountedSpacesKey);
    } catch (const std::exception& e) {
        log.error("could not forget the older layout's spaces: %s", e.what());
    }

    if (!report.preservedFolders.empty()) {
        auto self = shared_from_this();
        // The folders are copied, because the report still goes to the callers while this alert
        // waits its turn on the UI thread.
        ports_.ui->post([self, folders = report.preservedFolders] { self->ports_.alerts->showUnsyncedEditsAlert(folders); });
    }
    // Called only after the defaults hold the new spaces, so that the trees take up the current
    // list. A failure is just logged: the account is recorded by now and the pass has nothing to
    // undo.
    if (ports_.spacesDidChange) {
        try {
            ports_.spacesDidChange();
        } catch (...) {
            log.error("the live trees did not take up the spaces: %s", describe(std::current_exception()));
        }
    }
    log.info("account drive: %ld of %ld spaces shown (%ld switched off)", static_cast<long>(report.shown.size()),
             static_cast<long>(report.listed), static_cast<long>(report.switchedOff));
    signalAccountDomainsRecovered(*ports_.domains, {user});
}

// The domain list may have changed: the status and the domain table read it again.
void AccountDrive::postDidChange() {
    auto* center = ports_.center;
    if (!center) return;
    ports_.ui->post([center] {
        center->post(platform::DomainManager::didChange);
        center->postDistributed(AccountBackend::accountsDidChange);
    });
}

// Removals that were pending already and fail again stay silent, unless the user asked.
void AccountDrive::showRemovalAlertIfDue(PassReport& report, bool userInitiated,
                                         const std::vector<std::string>& pendingAtStart) {
    // With A pending at the start, a background pass in which only A fails again stays silent; if
    // B fails as well, the alert is due. A previous account found still mounted in this pass
    // raises it in any case.
    bool due = report.previousAccountStillMounted;
    if (!report.failures.empty()) {
        due = due || userInitiated ||
              std::any_of(report.failures.begin(), report.failures.end(),
                          [&](const std::string& id) { return !contains(pendingAtStart, id); });
    }
    if (!due) return;
    report.removalAlertShown = true;
    auto self = shared_from_this();
    ports_.ui->post([self] {
        // The retry callback holds the drive weakly, so an alert left open does not keep it alive,
        // and pressing the button after the drive has gone does nothing.
        std::weak_ptr<AccountDrive> weak = self;
        self->ports_.alerts->showRemovalFailedAlert([weak] {
            if (auto drive = weak.lock()) drive->reconcileAccountDrive(true);
        });
    });
}

// ---- removals ----

std::vector<std::string> AccountDrive::retryPendingRemovals(const std::vector<std::string>& inUse) {
    // Splits the pending ids into those in use again, which are only forgotten, and those to
    // attempt. An entry that cannot be forgotten is logged and does not hold up the removals.
    const auto split = OrvDomainRemoval::due(OrvDomainRemoval::pending(*ports_.defaults), inUse);
    for (const auto& id : split.dropped) {
        try {
            OrvDomainRemoval::clearPending(id, *ports_.defaults);
        } catch (const std::exception& e) {
            logger().error("could not forget the pending removal of %s: %s", id, e.what());
        }
    }
    std::vector<std::string> stillMounted;
    // Only failures are collected here, because removePreviousDomain updates the pending list
    // itself, clearing an id that is gone and marking one that is still mounted.
    for (const auto& id : split.attempt)
        if (removePreviousDomain(id).kind == OrvDomainRemoval::Outcome::Kind::stillMounted) stillMounted.push_back(id);
    return stillMounted;
}

OrvDomainRemoval::Outcome AccountDrive::removePreviousDomain(const std::string& identifier) {
    auto& log = logger();
    // Every domain of the drive is named by a UUID (an account's user id, a space's id). Any
    // other name came from a damaged or foreign record: it names no secret file or snapshot of
    // ours, and nothing is deleted for it.
    if (!OrvUUID::parse(identifier)) {
        log.error("%s names no domain of the drive — nothing removed", identifier);
        // Forgetting the name keeps it from coming back in every later pass. The result is
        // notMounted, so callers do not count it as a failure.
        try {
            OrvDomainRemoval::clearPending(identifier, *ports_.defaults);
        } catch (const std::exception& e) {
            log.error("could not forget the pending removal of %s: %s", identifier, e.what());
        }
        return OrvDomainRemoval::Outcome::notMounted();
    }
    auto& registry = *ports_.domains;
    // The removal gets the registry as three callbacks: one lists the domains, one reads an
    // identifier, and one removes a domain while keeping its unsynchronised edits.
    const auto outcome = OrvDomainRemoval::remove<platform::Domain>(
        identifier, [&] { return registry.domains(); }, [](const platform::Domain& d) { return d.identifier; },
        [&](const platform::Domain& d) { return ports_.removeDomainPreservingEdits(d); });
    using Kind = OrvDomainRemoval::Outcome::Kind;
    // This return must come before the clean-up below. A domain that is still mounted goes on
    // presenting its secret, so deleting the secret or the server account now would cut it off.
    if (outcome.kind == Kind::stillMounted) {
        log.error("domain %s may still be mounted — kept its secret, account and snapshot, will retry: %s", identifier,
                  outcome.reason);
        try {
            OrvDomainRemoval::markPending(identifier, *ports_.defaults);
        } catch (const std::exception& e) {
            log.error("could not keep the removal of %s for later: %s", identifier, e.what());
        }
        return outcome;
    }
    if (outcome.kind == Kind::removed)
        log.info("removed domain %s", identifier);
    else
        log.info("domain %s is not mounted", identifier);

    // From here the domain is known to be gone, whether it was removed now or was not mounted at
    // all, so leftovers of an earlier, interrupted removal are cleared too. Each step handles its
    // own failure, so one that fails does not keep the others from running.
    try {
        AccountService::RemoveAccountParameter parameter;
        parameter.identifiers = {identifier};
        // Set here and when the account is created, because this class adds and removes the domain
        // through the registry itself.
        parameter.callerManagesDomain = true;
        ports_.accounts->removeAccount(parameter);
    } catch (...) {
        log.error("removing server account %s failed: %s", identifier, describe(std::current_exception()));
    }
    try {
        platform::SecretFile::remove(platform::SecretFile::pathFor(ports_.container, identifier));
    } catch (const std::exception& e) {
        log.error("could not remove the extension secret of %s: %s", identifier, e.what());
    }
    // The snapshot is deleted without throwing, and its error is dropped; a file that does not
    // exist is no error for this call.
    if (const auto snapshot = OrvTreeBuilder::snapshotFileURL(ports_.container, identifier)) {
        std::error_code ignored;
        std::filesystem::remove(*snapshot, ignored);
    }
    try {
        OrvDomainRemoval::clearPending(identifier, *ports_.defaults);
    } catch (const std::exception& e) {
        log.error("could not forget the pending removal of %s: %s", identifier, e.what());
    }
    return outcome;
}

// ---- set-up ----

bool AccountDrive::setUpAccountDomain(const std::string& identifier, const std::string& name, std::string* problem) {
    auto& log = logger();
    // Every failing exit goes through this helper, so the reason reaches the caller whenever it
    // passed somewhere to put it.
    auto failed = [&](std::string text) {
        if (problem) *problem = std::move(text);
        return false;
    };
    if (!OrvUUID::parse(identifier)) {
        log.error("%s is no UUID — no domain is set up for it", identifier);
        return failed(identifier + " is no UUID");
    }
    AccountService::Account account;
    try {
        // Looking before creating lets every pass run this again: an account found under the same
        // id, in either case, is reused along with its secret.
        const auto listed = ports_.accounts->listAccounts();
        auto found = std::find_if(listed.accounts.begin(), listed.accounts.end(),
                                  [&](const AccountService::Account& a) { return sameIdentifier(a.identifier, identifier); });
        if (found != listed.accounts.end()) {
            account = *found;
        } else {
            AccountService::CreateAccountParameter create;
            create.displayName = name;
            create.identifier = identifier;
            create.callerManagesDomain = true;
            account = ports_.accounts->createAccount(create).account;
            log.info("created server account for space %s", identifier);
        }
    } catch (...) {
        const auto why = describe(std::current_exception());
        log.error("account lookup/create failed for %s: %s", identifier, why);
        return failed("account lookup/create failed for " + identifier + ": " + why);
    }

    // The extension presents the secret with each request; it is stored only when it changed.
    try {
        const auto file = platform::SecretFile::pathFor(ports_.container, identifier);
        // A secret that cannot be stored does not stop the set-up. The domain is still added, and
        // the next pass compares again and retries the write.
        if (platform::SecretFile::read(file) != account.secret) {
            platform::SecretFile::write(file, account.secret);
            log.info("stored the extension secret for %s", name);
        }
    } catch (const std::exception& e) {
        log.error("storing the extension secret for %s failed: %s", name, e.what());
    }

    // A domain registered already keeps its spelling and whether the user switched it off.
    platform::Domain domain;
    domain.identifier = identifier;
    domain.displayName = name;
    try {
        // If the registry holds the id in upper case and the session gives it in lower case, the
        // registry's spelling is passed on, so the update names the existing entry. The display
        // name still comes from the caller, so a changed name gets through.
        for (const auto& registered : ports_.domains->domains())
            if (sameIdentifier(registered.identifier, identifier)) {
                domain.identifier = registered.identifier;
                domain.enabled = registered.enabled;
                break;
            }
        awaitRegistry([&](platform::DomainManager::Completion done) { ports_.domains->addOrUpdate(domain, std::move(done)); });
    } catch (const std::exception& e) {
        log.error("domain add failed for %s: %s", name, e.what());
        return failed("domain add failed for " + name + ": " + e.what());
    }
    log.info("domain ready: %s", name);
    return true;
}

void AccountDrive::signalExcludedFromSyncResolved() {
    auto domains = ports_.domains;
    auto defaults = ports_.defaults;
    // The task captures the two shared pointers and not the drive, so it can finish after the
    // drive has gone. The namespace is written out because the member function of the same name
    // would otherwise hide the free function.
    ports_.workers->async([domains, defaults] { accountdrive::signalExcludedFromSyncResolved(*domains, defaults); });
}

// ---- the engine's notifications ----

std::function<void(const platform::Notification&)> AccountDrive::passStarter(
    std::function<void(const platform::Notification&)> first) {
    // The callback must not own the drive. The drive keeps the observer tokens, so a strong
    // pointer here could keep both alive for good.
    std::weak_ptr<AccountDrive> weak = shared_from_this();
    auto* ui = ports_.ui;
    return [weak, ui, first = std::move(first)](const platform::Notification& notification) {
        // The extra step runs at once, on the thread that delivers the notification, while the
        // pass is requested through the UI executor because reconcileAccountDrive may only be
        // called there.
        if (first) first(notification);
        ui->post([weak] {
            if (auto drive = weak.lock()) drive->reconcileAccountDrive(false);
        });
    };
}

void AccountDrive::installEngineObservers() {
    // A drive without a notifier or a center returns before the flag is set. Once the flag is set,
    // later passes do not register the observers a second time.
    if (observing_ || !ports_.notifier || !ports_.center) return;
    observing_ = true;
    auto& center = *ports_.center;
    observers_.push_back(center.addObserver(std::string(OrvAuth::sessionDidChange), std::nullopt, passStarter()));
    observers_.push_back(
        center.addObserver(OrvRefusalNotifier::mountPreferencesDidChangeNotification, std::nullopt, passStarter()));
    observers_.push_back(center.addObserver(OrvSyncFeed::membershipRevoked, std::nullopt,
                                            passStarter([](const platform::Notification& notification) {
                                                // The pointer form of any_cast yields null for a
                                                // payload of another type; the log then shows "?"
                                                // and the pass is still started. Otherwise the first
                                                // 8 characters of the space id are logged.
                                                const auto* info = std::any_cast<OrvSyncFeed::RevokedInfo>(&notification.payload);
                                                const std::string space = info ? info->spaceId.substr(0, 8) : "?";
                                                logger().error("space %s: membership revoked — re-reading the space list", space);
                                            })));

    // The observers below work on copies of these ports and never touch the drive, so they need no
    // weak pointer and no turn on the UI thread.
    auto domains = ports_.domains;
    auto defaults = ports_.defaults;
    auto container = ports_.container;
    auto* workers = ports_.workers;
    observers_.push_back(center.addObserver(
        OrvRefusalNotifier::backendAvailableNotification, std::nullopt,
        [domains, defaults, container, workers](const platform::Notification&) {
            workers->async([domains, defaults, container] {
                std::vector<platform::Domain> list;
                try {
                    // Listing the domains blocks, so it is done on a worker. If the list cannot be
                    // read, this notification is given up without a signal.
                    list = domains->domains();
                } catch (...) {
                    return;
                }
                // Only the account's domain and those the spike configuration claims are
                // signalled; other registered domains are left alone.
                for (const auto& domain : list)
                    if (isAccountDomain(defaults, domain.identifier) || OrvSpikeConfig::isOrvDomain(container, domain.identifier))
                        signalServerReachable(*domains, domain, logger());
            });
        }));
    observers_.push_back(center.addObserver(OrvParkedWrites::mayProceed, std::nullopt,
                                            [domains, defaults, workers](const platform::Notification&) {
                                                workers->async([domains, defaults] { signalSyncUnblocked(*domains, defaults, logger()); });
                                            }));

    auto notifier = ports_.notifier;
    notifier->becomeDelegate();
    // The observers hold the notifier by shared pointer, so it lives as long as they do. A payload
    // of an unexpected type is ignored.
    observers_.push_back(center.addObserver(OrvRefusal::posted, std::nullopt, [notifier](const platform::Notification& n) {
        if (const auto* refusal = std::any_cast<OrvRefusal>(&n.payload)) notifier->notifyRefusal(*refusal);
    }));
    observers_.push_back(
        center.addObserver(OrvUncheckedDeletes::posted, std::nullopt, [notifier](const platform::Notification& n) {
            if (const auto* deletes = std::any_cast<OrvUncheckedDeletes>(&n.payload)) notifier->notifyUncheckedDeletes(*deletes);
        }));
    // Started last, once all the observers above are in place.
    if (ports_.optionalNotices) ports_.optionalNotices->start();
}

}  // namespace accountdrive
