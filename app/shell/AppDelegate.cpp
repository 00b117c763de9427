/*
 * Starts the engine inside the application and keeps the domain table, item count and change
 * notices in step with it. The constructor runs the engine first, then starts the throttle and the
 * observers. An item change goes from itemsChanged into pendingItems_ and, once the throttle
 * fires, through flushItemChanges to the notifier; a domain or account change goes through an
 * Observation to a fetch on the pool and back to the GUI thread. Callbacks that may come late hold
 * a weak reference to alive_, which the destructor drops before it takes the rest apart.
 */
#include "app/shell/AppDelegate.h"

#include "Common/Endpoints.h"
#include "Common/Throttle.h"
#include "Server/api/LocalHttpServer.h"
#include "Server/backends/AccountBackend.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/mounts/OrvEngineSetup.h"
#include "app/shell/AlertPresenter.h"
#include "app/shell/BuildInfo.h"
#include "app/shell/DeveloperWindow.h"
#include "app/shell/Notifier.h"
#include "app/shell/Screenshots.h"
#include "app/shell/StandInTrayIcon.h"
#include "app/shell/StartupError.h"
#include "app/shell/TrayGate.h"
#include "app/shell/UiExecutor.h"
#include "platform/Container.h"
#include "platform/DistributedListener.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/WebAuthenticationSession.h"
#include "platform/WorkerPool.h"

#include <QCoreApplication>
#include <QMenuBar>

#include <charconv>
#include <cstdlib>

namespace {

constexpr const char* domainsDidChange = "io.orvale.drive.domainsDidChange";

// Runs `work` on the GUI thread when the delegate still lives then.
template <class Work>
auto whileAlive(const std::shared_ptr<bool>& alive, Work work) {
    // The life of the flag is tested, not its value. The test holds for the whole of work only
    // because the delegate is destroyed on the same GUI thread: run on another thread, the
    // delegate could go between the lock and the call.
    return [weak = std::weak_ptr<bool>(alive), work = std::move(work)]() mutable {
        if (weak.lock()) work();
    };
}

}  // namespace

// One observed notification and its loop: a notification fetches the domains and the accounts
// (one fetch at a time; notifications during a fetch make one more); a failed fetch ends the
// loop (the token is dropped) until a retry renews it.
struct AppDelegate::Observation {
    std::string name;
    platform::ObserverToken token;
    // Set from the start of a fetch until its rows are rebuilt or it has failed; a notification in
    // between sets again instead of starting a second fetch.
    bool fetching = false;
    bool again = false;
};

// The order matters: startEngine may already present an error, which needs executor_ and alerts_,
// and its account connection needs pool_. The notifier takes domainManager_ and defaults_, which
// startEngine makes.
AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), logger_(platform::Log::logger("app")) {
    if (!options_.clock) options_.clock = platform::systemMonotonicClock();
    executor_ = options_.executor ? options_.executor : makeQtUiExecutor(options_.clock);
    alerts_ = options_.alerts ? options_.alerts : makeMessageBoxPresenter();
    center_ = options_.notificationCenter ? options_.notificationCenter : &platform::NotificationCenter::shared();
    // Other processes' posts too: a domain changed by a tool, a session changed by another program.
    if (!options_.notificationCenter) {
        // A center passed in the options gets no listener for the session bus, so posts of other
        // processes don't reach it from here.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        otherProcesses_ = std::make_unique<platform::DistributedListener>(
            *center_, bus ? std::optional<std::string>(bus) : std::nullopt);
    }
    // Blocking work of the application: the local API, the domain registry, D-Bus calls.
    pool_ = std::make_unique<platform::WorkerPool>(2, 16);
    startEngine();
    fileManager_ = options_.fileManager ? options_.fileManager : platform::FileManager::system();
    notifier_ = std::make_unique<Notifier>(domainManager_, defaults_, executor_);
    webAuthentication_ =
        std::make_shared<platform::WebAuthenticationSession>(std::make_shared<platform::XdgOpenBrowser>(), options_.clock);

    notifyThrottle_ = std::make_unique<Throttle>(notifyDelay, nullptr, options_.throttleScheduler);
    // The throttle runs its action in its own context, not on the GUI thread, while pendingItems_
    // belongs to the GUI thread. The action therefore only posts the flush, through its own
    // reference to the executor, and the life of the delegate is checked where the flush runs.
    notifyThrottle_->setAction([executor = executor_, alive = std::weak_ptr<bool>(alive_), this] {
        executor->post([alive, this] {
            if (alive.lock()) flushItemChanges();
        });
    });
    notifyThrottle_->start();
    itemsObserver_ = center_->addObserver(StandaloneServer::itemsChanged, std::nullopt,
                                          [this](const platform::Notification& n) { itemsChanged(n.object); });
    // Skipped when the container can't be had, since the process ends after that alert. A taken
    // port doesn't skip it: the domains are still read, and the accounts call then ends as
    // unreachable.
    if (containerUsable_) executor_->post(whileAlive(alive_, [this] { observeDomainChanges(); }));
}

// Takes things apart in order of use: the bus listener refers to the center and the developer
// window to this delegate, so both go while everything else still stands. alive_ goes before the
// observations, because posted work refers to an Observation by reference and must find the flag
// gone first.
AppDelegate::~AppDelegate() {
    otherProcesses_.reset();
    developerWindow_.reset();
    *alive_ = false;
    alive_.reset();
    itemsObserver_.reset();
    observations_.clear();
    notifyThrottle_.reset();
    // Does nothing when the application has already called it; otherwise the engine stops here,
    // before the pool.
    applicationWillTerminate();
    // Work still queued finishes before the pool goes; its results find the delegate gone.
    pool_.reset();
}

// Runs in three stages: bind the port and prepare the container, make the defaults and the domain
// registry, then run the engine if a listener was had. A failure in the first or last stage is
// presented and not thrown on, so the constructor completes and the members that others get
// references to exist in every case.
void AppDelegate::startEngine() {
    // The port first: a taken one fails before anything is written.
    std::shared_ptr<api::LocalListener> listener;
    try {
        listener = std::make_shared<api::LocalListener>(api::LocalListener::open(options_.port.value_or(defaultPort)));
        // The inner try turns a failure of the folder into a ContainerError, so that the handlers
        // below can tell it from a failure to bind the port, which may be a system error as well.
        try {
            platform::Container::ensureFolder(options_.container);
        } catch (const std::system_error& e) {
            throw ContainerError(options_.container, e.code());
        }
        platform::Log::enableFileLog(options_.container);
    } catch (const ContainerError&) {
        // One alert: nothing is started on a container that cannot be had; the process ends.
        listener.reset();
        containerUsable_ = false;
        presentStartupError(std::current_exception());
    } catch (...) {
        // With the listener gone the engine is not made. accountConnection_ is then made without a
        // connection, and its calls answer unreachable.
        listener.reset();
        presentStartupError(std::current_exception());
    }
    defaults_ = std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(options_.container, center_));
    domainManager_ = options_.domainManager ? options_.domainManager
                                            : std::make_shared<platform::DomainManager>(options_.container, center_);
    std::optional<DomainConnection> connection;
    if (listener) {
        StandaloneServer::Options engine;
        engine.container = options_.container;
        engine.port = options_.port;
        engine.listener = std::move(listener);
        // The engine shares the delegate's defaults, registry and center, so what it posts there
        // reaches the observers here.
        engine.defaults = defaults_;
        engine.domainManager = domainManager_;
        engine.notificationCenter = center_;
        OrvEngineSetup::install(engine);
        server_ = StandaloneServer::make(std::move(engine));
        try {
            server_->run();
            // Set only after run() returned: when it throws, server_ still holds an object, but
            // port() and builtinServer() answer none.
            serverRunning_ = true;
            // The key exists once the engine ran: the account connection presents it.
            const auto host = AccountConnection::loopbackHost(defaults_->stringValue("hostname"));
            // The port is asked of the server, because the option may be none or 0, for any free
            // port.
            connection = DomainConnection::forAccounts(host, server_->port(), options_.container);
            connection->setTimeout(std::chrono::seconds(60));
        } catch (...) {
            logger_.error("❌ could not start the engine: %s", AccountConnection::describe(std::current_exception()));
            presentStartupError(std::current_exception());
        }
    }
    accountConnection_ = AccountConnection::make(std::move(connection), *pool_, executor_);
}

std::optional<std::uint16_t> AppDelegate::port() const {
    if (!serverRunning_) return std::nullopt;
    return server_->port();
}

std::vector<std::filesystem::path> AppDelegate::localStateStores() const {
    std::vector<std::filesystem::path> stores{options_.container};
    // An unset, empty or relative XDG_DATA_HOME is left out; the XDG base directory rules call a
    // relative path invalid.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && std::filesystem::path(data).is_absolute())
        stores.emplace_back(data);
    return stores;
}

std::string AppDelegate::appVersionString() {
    return std::string(buildinfo::version()) + " (" + std::string(buildinfo::build()) + ")";
}

// ---- Start-up failures ------------------------------------------------------------------

void AppDelegate::presentStartupError(std::exception_ptr error) {
    // Posted, so that a failure inside the constructor is shown later, from the executor. The
    // exception is classified there, and the alert's answer comes back through a second callback
    // with its own check of alive_.
    executor_->post(whileAlive(alive_, [this, error] {
        const auto alert = classifyStartupError(error);
        AlertSpec spec;
        spec.message = alert.message;
        spec.informativeText = alert.informativeText;
        spec.buttons = alert.buttons;
        spec.style = alert.endsProcess ? AlertSpec::Style::critical : AlertSpec::Style::warning;
        alerts_->present(spec, [this, alert, alive = std::weak_ptr<bool>(alive_)](int button) {
            if (!alive.lock()) return;
            // Index 0 means recovery only when there is a choice: an alert with a single button
            // also answers 0, and that is a plain dismissal.
            const bool recovery = alert.buttons.size() > 1 && button == 0;
            if (recovery && alert.recoveryPath) {
                // The other copy is shown in the file manager, and this one ends.
                logger_.info("showing the other copy at %s", alert.recoveryPath->string());
                terminate();
                return;
            }
            if (alert.endsProcess) terminate();
        });
    }));
}

void AppDelegate::terminate() {
    if (options_.terminate) {
        options_.terminate();
        return;
    }
    QCoreApplication::quit();
}

// ---- Item changes -----------------------------------------------------------------------

std::optional<std::int64_t> AppDelegate::parseItemIdentifier(const std::optional<std::string>& text) {
    // Accepts an optional sign and then digits only: "+42" gives 42 and "-7" gives -7, while "",
    // "-", "--5", " 5" and "5a" give none.
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // The sign is put back for a negative number only, because std::from_chars reads a minus but
    // refuses a plus.
    const std::string number = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Overflow ends here: 9223372036854775808, one above the largest 64-bit value, sets
    // result_out_of_range.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

void AppDelegate::itemsChanged(const std::optional<std::string>& object) {
    const auto item = parseItemIdentifier(object);
    if (!item) return;
    // The identifier is posted before the throttle is signalled. The flush is posted too, so in an
    // executor that keeps its order it comes behind the insert and finds the identifier in the
    // set.
    executor_->post(whileAlive(alive_, [this, id = *item] { pendingItems_.insert(id); }));
    notifyThrottle_->signal();
}

void AppDelegate::flushItemChanges() {
    // The set is taken and emptied first: an item changed while the pass runs waits for the next.
    auto items = std::exchange(pendingItems_, {});
    // Counted before items is moved into the callback, and again needed after the notifier has
    // taken them.
    const int count = static_cast<int>(items.size());
    // The count is refreshed first, and the notifier runs whether or not that worked. The targets
    // are built inside the callback, from the rows as they stand when the reply arrives.
    updateItemCount([this, items = std::move(items), count, alive = std::weak_ptr<bool>(alive_)]() mutable {
        if (!alive.lock()) return;
        std::vector<Notifier::Target> targets;
        for (const auto& entry : domainEntries_)
            targets.push_back({entry.id(), domainDescription(entry.domain), entry.authenticated(options_.container)});
        notifier_->notifyChanges(std::move(items), std::move(targets), whileAlive(alive_, [this, count] {
                                     Q_EMIT itemChangesFlushed(count);
                                 }));
    });
}

// Asks the engine for the number of items and emits a signal only when it changed. A failure is
// logged and keeps the old count; done runs in both cases, so a flush or fetch waiting on it goes
// on. It is dropped only when the delegate is gone.
void AppDelegate::updateItemCount(std::function<void()> done) {
    accountConnection_->makeJSONCall(
        AccountService::InfoParameter{}, true,
        [this, alive = std::weak_ptr<bool>(alive_), done = std::move(done)](CallOutcome<AccountService::InfoReturn> reply) {
            if (!alive.lock()) return;
            if (reply.ok()) {
                if (reply.value->itemCount != itemCount_) {
                    itemCount_ = reply.value->itemCount;
                    Q_EMIT itemCountChanged(itemCount_);
                }
            } else {
                logger_.error("Error updating item count: %@", AccountConnection::describe(reply.error));
            }
            if (done) done();
        });
}

// ---- Domains and accounts ---------------------------------------------------------------

void AppDelegate::observeDomainChanges() {
    // One observation per notification, for the life of the delegate.
    for (const char* name : {domainsDidChange, AccountBackend::accountsDidChange}) {
        observations_.push_back(std::make_unique<Observation>());
        // The reference stays valid while the vector grows, since the vector holds pointers;
        // subscribe and the fetch callbacks keep it.
        Observation& observation = *observations_.back();
        observation.name = name;
        subscribe(observation);
        // The first look: as if each had been posted.
        fetchDomainsAndAccounts(observation);
    }
}

void AppDelegate::subscribe(Observation& observation) {
    observation.token = center_->addObserver(observation.name, std::nullopt, [this, &observation](const platform::Notification&) {
        // Any thread: the fetch starts from the GUI thread.
        executor_->post(whileAlive(alive_, [this, &observation] {
            // A notification may have been posted before its loop ended and run after it; the
            // empty token drops it.
            if (observation.token) fetchDomainsAndAccounts(observation);
        }));
    });
}

// Reads the domains on the pool, then the accounts through the local API, then the item count, and
// only then publishes. Three notifications during one run set again once, so a single further run
// covers them all. Each stage returns to the GUI thread, checks alive_ and ends the run through
// finish on an error.
void AppDelegate::fetchDomainsAndAccounts(Observation& observation) {
    if (observation.fetching) {
        observation.again = true;
        return;
    }
    observation.fetching = true;
    auto finish = [this, &observation](std::exception_ptr error) {
        observation.fetching = false;
        if (error) {
            // A waiting repeat is dropped too, as it would run into the same failure; the loop
            // starts again only through a retry.
            observation.again = false;
            observation.token.reset();  // this loop is over
            handleObservationError(error);
            return;
        }
        // Cleared before the new fetch starts, so that a notification during that fetch can set it
        // again.
        if (std::exchange(observation.again, false)) fetchDomainsAndAccounts(observation);
    };
    auto domains = std::make_shared<std::vector<platform::Domain>>();
    // The worker reaches executor_ through this without a check of alive_. That holds because the
    // destructor waits for the pool's work before the members go.
    pool_->async([this, domains, finish, alive = std::weak_ptr<bool>(alive_), manager = domainManager_] {
        std::exception_ptr error;
        try {
            *domains = manager->domains();
        } catch (...) {
            error = std::current_exception();
        }
        executor_->post([this, domains, finish, error, alive] {
            if (!alive.lock()) return;
            if (error) return finish(error);
            accountConnection_->makeJSONCall(
                AccountService::ListAccountParameter{}, true,
                [this, domains, finish, alive](CallOutcome<AccountService::ListAccountReturn> reply) {
                    if (!alive.lock()) return;
                    if (!reply.ok()) return finish(reply.error);
                    // Both lists are replaced only once both reads have succeeded, in one go on
                    // the GUI thread: a failed fetch leaves the former pair, and no row is built
                    // from new domains and old accounts.
                    knownDomains_ = std::move(*domains);
                    knownAccounts_.clear();
                    // An account names its domain, and a domain is one plain name: an account
                    // listed under anything else (a damaged or foreign item store) is no row's
                    // and no root to offer.
                    for (auto& account : reply.value->accounts) {
                        if (platform::DomainManager::isUsableIdentifier(account.identifier))
                            knownAccounts_.push_back(std::move(account));
                        else
                            logger_.info("ignoring account %s: its identifier is not one name", account.identifier);
                    }
                    updateItemCount([this, finish, alive] {
                        if (!alive.lock()) return;
                        Q_EMIT domainsAndAccountsChanged();
                        reloadDomainEntries();
                        // Last, so that fetching stays set while the rows are rebuilt, and a
                        // notification meanwhile leads to a new run afterwards.
                        finish(nullptr);
                    });
                });
        });
    });
}

// Decides whether an ended loop gets a retry. A missing provider or an unreachable server is taken
// as passing: it is logged and tried again. The error must not be null, because it is rethrown to
// learn its type.
void AppDelegate::handleObservationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        if (e.code() == FileProviderError::providerNotFound) {
            logger_.error("couldn't find embedded provider");
            return scheduleObservationRetry();
        }
    } catch (...) {
    }
    if (AccountConnection::isUnreachable(error)) {
        logger_.error("couldn't connect to host");
        return scheduleObservationRetry();
    }
    // No retry is scheduled for other errors, but one that the other loop scheduled renews this
    // loop as well.
    presentStartupError(error);
}

void AppDelegate::scheduleObservationRetry() {
    // Both loops may end on one outage: one retry renews whichever ended. The renewed observers
    // wait for the next change: nothing is fetched now.
    if (std::exchange(retryScheduled_, true)) return;
    executor_->postAfter(observationRetryDelay, whileAlive(alive_, [this] {
        // Cleared first, so that a loop that ends again later can schedule the next retry.
        retryScheduled_ = false;
        for (auto& observation : observations_)
            if (!observation->token) subscribe(*observation);
    }));
}

// ---- Launch, reopen, termination --------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching(std::function<void()> done) {
    runLaunchStep(1, std::move(done));
}

// Walks through the numbered steps by calling itself with step + 1. A step that has to wait passes
// next on as its callback, so the following one starts only when it has answered; the others call
// next at once. The check in next ends the walk when the delegate went during a wait.
void AppDelegate::runLaunchStep(std::size_t step, std::function<void()> done) {
    auto next = [this, step, done, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) runLaunchStep(step + 1, done);
    };
    switch (step) {
        case 1:
            logger_.info("🌅  Orvale %s started", appVersionString());
            return next();
        case 3:
            // A "Debug" menu is for builds of developers only.
            if (developerWindow_)
                for (auto* action : developerWindow_->menuBar()->actions())
                    if (action->text() == "Debug") developerWindow_->menuBar()->removeAction(action);
            return next();
        case 4:
            if (seams_.observeWindowsForActivationPolicy) seams_.observeWindowsForActivationPolicy();
            return next();
        case 5:
            if (seams_.startUpdater) seams_.startUpdater(localStateStores());
            return next();
        case 6:
            // The tray's kind is chosen at its first use: not before a watcher is there.
            whenTrayCanShow(this, [this] {
                if (seams_.installStatusItem) return seams_.installStatusItem();
                standInIcon_ = std::make_unique<StandInTrayIcon>([this] { showDeveloperWindow(); }, [this] { terminate(); });
            });
            // Doesn't wait for the tray: the launch goes on, and the icon is made whenever the
            // callback above runs.
            return next();
        case 7:
            // Goes on even when this seam is not set, since reconcileAccountDrive then calls next
            // itself.
            return reconcileAccountDrive(false, next);
        case 8:
            if (!seams_.refreshDriveStatus) return next();
            return seams_.refreshDriveStatus(next);
        case 9:
            if (seams_.welcomeNeeded && seams_.showWelcome && seams_.welcomeNeeded()) seams_.showWelcome();
            return next();
        case 10:
            if (done) done();
            return;
        default:
            // A number without a case, such as 2, passes straight on to the next. Step 10 must
            // therefore stay the one that ends the walk: a number above it would go on without
            // end.
            return next();
    }
}

void AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows, std::function<void()> done) {
    screenshots::saveVisibleWindows();
    if (hasVisibleWindows) {
        if (done) done();
        return;
    }
    // Runs after the status refresh, or at once when no part provides one, so that welcomeNeeded
    // is asked after the refresh has answered.
    auto afterRefresh = [this, done, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        if (seams_.welcomeNeeded && seams_.showWelcome && seams_.welcomeNeeded())
            seams_.showWelcome();
        else
            showSettings();
        if (done) done();
    };
    if (seams_.refreshDriveStatus)
        seams_.refreshDriveStatus(afterRefresh);
    else
        afterRefresh();
}

void AppDelegate::applicationWillTerminate() {
    // The destructor calls this as well, so the flag keeps the second call from logging and
    // emitting again.
    if (std::exchange(terminated_, true)) return;
    logger_.info("🌃  Orvale %s terminating", appVersionString());
    // The orderly part, as the headless engine stops: backends, tree builders (which stop their
    // feeds) and the store.
    itemsObserver_.reset();
    server_.reset();
    // Together with the empty server_, this makes port() answer none instead of reaching through a
    // null pointer.
    serverRunning_ = false;
    logger_.info("🌃  Orvale %s terminated", appVersionString());
    Q_EMIT engineStopped();
}

DeveloperWindow& AppDelegate::developerWindow() {
    // Made at first use: until then developerWindow_ is null, and the launch step that edits its
    // menu has nothing to do.
    if (!developerWindow_) developerWindow_ = std::make_unique<DeveloperWindow>(*this);
    return *developerWindow_;
}

void AppDelegate::showDeveloperWindow() {
    auto& window = developerWindow();
    window.show();
    window.raise();
    window.activateWindow();
}

void AppDelegate::openURL(const std::string& url) {
    if (!webAuthentication_->deliver(url)) logger_.info("no sign-in waits for the address it was opened with");
}

void AppDelegate::showSettings() {
    if (seams_.showSettings) seams_.showSettings();
}

void AppDelegate::reconcileAccountDrive(bool userInitiated, std::function<void()> done) {
    if (!seams_.reconcileAccountDrive) {
        if (done) done();
        return;
    }
    // The seam gets a wrapper and not done itself, so it can call back without a check even when
    // the caller gave none.
    seams_.reconcileAccountDrive(userInitiated, [done] {
        if (done) done();
    });
}
