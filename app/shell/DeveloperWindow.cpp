/*
 * Builds the window that lists the delegate's domains and runs maintenance actions on them from
 * buttons and matching menu items. A row action takes a copy of the selected entry, then changes a
 * stored default, opens another window, calls the account server, or sends a blocking domain call
 * to the worker pool. Pool tasks carry copies of what they need and post a finisher back through
 * the shared executor, which emits actionFinished if the window still exists. Settings that affect
 * several domains are stored first, and the domains in the table are notified afterwards.
 */
#include "app/shell/DeveloperWindow.h"

#include "Common/CommonError.h"
#include "Common/DefaultsKeys.h"
#include "Server/backends/AccountBackend.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/DomainEntry.h"
#include "app/shell/DomainTableModel.h"
#include "app/shell/EditDomainWindow.h"
#include "app/shell/ItemListWindows.h"
#include "app/shell/Notifier.h"
#include "app/shell/RemoveDomainWindow.h"
#include "app/shell/UiExecutor.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "platform/WorkerPool.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QUuid>
#include <QVBoxLayout>

namespace {

platform::Logger& windowLog() { return platform::Log::logger("app"); }

// The error code that changeAccountQuota reports as resolved once the stored quota has changed.
constexpr int insufficientQuotaError = -1003;

// The outcome of a registry call whose completion runs before it returns.
std::optional<platform::DomainError> outcomeOf(const std::function<void(platform::DomainManager::Completion)>& call) {
    // Stays empty when the call reports no error. The completion writes to this local by
    // reference, so a call that kept it and ran it after returning would write to a dead variable.
    std::optional<platform::DomainError> failure;
    call([&](std::optional<platform::DomainError> error) { failure = std::move(error); });
    return failure;
}

}  // namespace

// Builds the whole window in code. Child widgets get object names, and blockedProcessesClicked
// looks its button up by one of them, so renaming that button means changing both places.
DeveloperWindow::DeveloperWindow(AppDelegate& delegate, QWidget* parent) : QMainWindow(parent), delegate_(delegate) {
    setObjectName("developerWindow");
    setWindowTitle(QString::fromStdString("Orvale — " + (delegate_.container() / "files.db").string()));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    model_ = new DomainTableModel(delegate_, this);
    table_ = new QTableView(central);
    table_->setObjectName("domainTable");
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    // The clicked index is dropped: domainDoubleClick takes its row from the selection, as the
    // buttons do.
    connect(table_, &QTableView::doubleClicked, this, [this] { domainDoubleClick(); });
    layout->addWidget(table_);

    // One entry makes both a push button and a menu item, so the two share a title and an action.
    struct Button {
        const char* name;
        const char* title;
        void (DeveloperWindow::*action)();
    };
    const Button rowButtons[] = {
        {"addDomainButton", "Add…", &DeveloperWindow::addDomain},
        {"editDomainButton", "Edit…", &DeveloperWindow::editDomain},
        {"removeDomainButton", "Remove…", &DeveloperWindow::removeDomain},
        {"connectionButton", "Connect / Disconnect", &DeveloperWindow::toggleDomainConnection},
        {"hiddenButton", "Hide / Show", &DeveloperWindow::toggleDomainHidden},
        {"authenticatedButton", "Authenticate", &DeveloperWindow::toggleDomainAuthenticated},
        {"offlineButton", "Offline", &DeveloperWindow::toggleDomainOffline},
        {"reimportButton", "Reimport", &DeveloperWindow::reimportDomain},
    };
    const Button moreButtons[] = {
        {"warnOnImportButton", "Warn on Import", &DeveloperWindow::toggleShouldWarnOnImportingToFolder},
        {"pinnedButton", "Pinned", &DeveloperWindow::togglePinnedFeatureEnabled},
        {"bumpVersionButton", "Bump Version", &DeveloperWindow::bumpDomainVersion},
        {"resetSyncAnchorButton", "Reset Sync Anchor", &DeveloperWindow::resetSyncAnchor},
        {"pendingItemsButton", "Pending Items…", &DeveloperWindow::showPendingItems},
        {"materializedItemsButton", "Materialized Items…", &DeveloperWindow::showMaterializedItems},
        {"suppressionsButton", "Suppressions…", &DeveloperWindow::showUserInteractionSuppressions},
        {"blockedProcessesButton", "Blocked Processes…", &DeveloperWindow::blockedProcessesClicked},
    };
    auto* domainMenu = menuBar()->addMenu("Domain");
    domainMenu->setObjectName("domainMenu");
    // The braced list deduces one element type, so both arrays must have the same length, now
    // eight each. Adding a button to just one of them stops this loop from compiling.
    for (const auto* group : {&rowButtons, &moreButtons}) {
        auto* row = new QHBoxLayout();
        for (const auto& b : *group) {
            auto* button = new QPushButton(QString::fromUtf8(b.title), central);
            button->setObjectName(b.name);
            // The member pointer is copied because `b` refers into an array local to this
            // constructor, which is gone by the time anyone clicks.
            connect(button, &QPushButton::clicked, this, [this, action = b.action] { (this->*action)(); });
            row->addWidget(button);
            auto* item = domainMenu->addAction(QString::fromUtf8(b.title));
            connect(item, &QAction::triggered, this, [this, action = b.action] { (this->*action)(); });
        }
        row->addStretch();
        layout->addLayout(row);
    }

    auto* settings = new QHBoxLayout();
    ignoreAuthentication_ = new QCheckBox("Ignore authentication", central);
    ignoreAuthentication_->setObjectName("ignoreAuthenticationCheckBox");
    // Set before toggled is connected, so showing the stored value doesn't write it back or notify
    // the domains.
    ignoreAuthentication_->setChecked(domaindefaults::ignoreAuthentication(delegate_.defaults()));
    connect(ignoreAuthentication_, &QCheckBox::toggled, this, [this](bool on) {
        // Stored before the call below, so the refresh and the notifications run with the new
        // setting in place.
        delegate_.defaults().set(DefaultsKeys::ignoreAuthentication, on);
        toggleAuthenticationIgnoreStatus();
    });
    settings->addWidget(ignoreAuthentication_);
    auto* quotaLabel = new QLabel("Account quota (bytes):", central);
    quotaLabel->setObjectName("accountQuotaLabel");
    settings->addWidget(quotaLabel);
    quota_ = new QLineEdit(central);
    quota_->setObjectName("accountQuotaField");
    quota_->setPlaceholderText("none");
    if (auto quota = delegate_.defaults().int64Value(DefaultsKeys::accountQuota)) quota_->setText(QString::number(*quota));
    // " 500 " stores 500 and an empty field removes the quota, while "-1" or "abc" leaves the
    // stored value alone and notifies nobody. Emptiness has to be tested first, because an empty
    // text also fails to parse as a number.
    connect(quota_, &QLineEdit::editingFinished, this, [this] {
        bool ok = false;
        const auto value = quota_->text().trimmed().toLongLong(&ok);
        if (quota_->text().trimmed().isEmpty())
            delegate_.defaults().remove(DefaultsKeys::accountQuota);
        else if (ok && value >= 0)
            delegate_.defaults().set(DefaultsKeys::accountQuota, value);
        else
            return;  // not a byte count: nothing is stored
        changeAccountQuota();
    });
    settings->addWidget(quota_);
    auto* enable = new QPushButton("Enable Extension…", central);
    enable->setObjectName("askUserToEnableButton");
    enable->setEnabled(false);
    enable->setToolTip("Not available on Linux");
    settings->addWidget(enable);
    settings->addStretch();
    itemCount_ = new QLabel(central);
    itemCount_->setObjectName("itemCountLabel");
    settings->addWidget(itemCount_);
    spinner_ = new QProgressBar(central);
    spinner_->setObjectName("spinner");
    // A range of 0 to 0 makes Qt draw a busy indicator without a percentage. The bar starts
    // hidden, and removeDomain lends it to the removal window.
    spinner_->setRange(0, 0);
    spinner_->setMaximumWidth(80);
    spinner_->hide();
    settings->addWidget(spinner_);
    layout->addLayout(settings);

    auto showCount = [this](qint64 count) { itemCount_->setText(QString("%1 items").arg(count)); };
    // The signal reports changes, so the count at opening has to be shown by hand once.
    showCount(delegate_.itemCount());
    connect(&delegate_, &AppDelegate::itemCountChanged, this, showCount);
    setCentralWidget(central);
    resize(900, 420);
}

DeveloperWindow::~DeveloperWindow() = default;

// Returns a copy of the topmost selected entry, or nothing without a selection. It relies on table
// rows having the same order as the delegate's domainEntries.
std::optional<DomainEntry> DeveloperWindow::selectedDomainEntry() const {
    const auto rows = table_->selectionModel() ? table_->selectionModel()->selectedRows() : QModelIndexList{};
    if (rows.isEmpty()) return std::nullopt;
    int first = rows.front().row();
    // selectedRows doesn't promise table order, so the smallest row number is searched for: with
    // rows 4 and 1 selected, the action goes to row 1.
    for (const auto& index : rows) first = std::min(first, index.row());
    const auto& entries = delegate_.domainEntries();
    // The index comes from the view and the entries from the delegate, so a row outside the
    // current list counts as no selection.
    if (first < 0 || first >= static_cast<int>(entries.size())) return std::nullopt;
    return entries[static_cast<std::size_t>(first)];
}

// Makes the callback that announces an action's end. It can outlive the window, in which case it
// does nothing. It keeps the bare `action` pointer, so callers must pass a string literal or
// something that lives as long.
std::function<void()> DeveloperWindow::finisher(const char* action) {
    return [self = QPointer<DeveloperWindow>(this), action] {
        if (self) Q_EMIT self->actionFinished(action);
    };
}

// Does nothing when no row is selected. The entry passed on is a local of this call, so work that
// continues later must copy it, as the pool tasks below do.
void DeveloperWindow::runOnRow(const std::function<void(const DomainEntry&)>& action) {
    if (auto row = selectedDomainEntry()) action(*row);
}

// Prepares a domain with a fresh uppercase UUID and the first free proposed name, then leaves the
// rest to the edit window. The identifier has no '@', so portNamedBy finds no port in it.
void DeveloperWindow::addDomain() {
    platform::Domain domain;
    domain.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    domain.displayName = delegate_.nextDomainName();
    EditDomainWindow::open(delegate_, domain, this);
}

void DeveloperWindow::editDomain() {
    runOnRow([this](const DomainEntry& row) { EditDomainWindow::open(delegate_, row.domain, this); });
}

void DeveloperWindow::removeDomain() {
    runOnRow([this](const DomainEntry& row) { RemoveDomainWindow::open(delegate_, row.domain, *spinner_, this); });
}

void DeveloperWindow::toggleDomainConnection() {
    runOnRow([this](const DomainEntry& row) {
        // The direction is fixed from the entry as it was at the click, and the pool task doesn't
        // look at the state again.
        const bool reconnect = row.domain.disconnected;
        delegate_.workerPool().async([done = finisher("toggleDomainConnection"), row, reconnect, manager = &delegate_.domainManager(),
                                      executor = delegate_.sharedExecutor()] {
            const auto label = domainDescription(row.domain);
            // This inner `done` is the registry's completion and hides the captured finisher of
            // the same name, which is posted at the end of the task.
            const auto error = outcomeOf([&](auto done) {
                if (reconnect)
                    manager->reconnect(row.id(), done);
                else
                    manager->disconnect(row.id(), "Disconnected in UI", done);
            });
            if (error)
                windowLog().error(reconnect ? "❌ failed to reconnect %s: %@" : "❌ failed to disconnect %s: %@", label,
                               error->what());
            // Posted after a failure as well, so actionFinished means the attempt is over, not
            // that it worked.
            executor->post(done);
        });
    });
}

void DeveloperWindow::toggleDomainHidden() {
    runOnRow([this](const DomainEntry& row) {
        // The flag is flipped on a copy. The table's own entry stays as it was until the delegate
        // reloads.
        auto domain = row.domain;
        domain.hidden = !domain.hidden;
        delegate_.workerPool().async([done = finisher("toggleDomainHidden"), domain, manager = &delegate_.domainManager(), executor = delegate_.sharedExecutor()] {
            // Its outcome is not looked at: a failed update shows as the unchanged row.
            manager->addOrUpdate(domain, [](auto) {});
            executor->post(done);
        });
    });
}

// Shared by the actions that change a domain's stored flags or version: waits a second, then
// signals the working set from the pool. Identifier and label are copied because the row they came
// from is gone by then.
void DeveloperWindow::signalWorkingSetSoon(const std::string& identifier, const std::string& label) {
    delegate_.executor().postAfter(std::chrono::seconds(1), [self = QPointer<DeveloperWindow>(this), identifier, label] {
        // The window may have closed during the wait. This must come before any use of self, and
        // then neither the signal nor the finisher happens.
        if (!self) return;
        self->delegate_.workerPool().async([done = self->finisher("signalWorkingSetSoon"), identifier, label,
                                            manager = &self->delegate_.domainManager(),
                                            executor = self->delegate_.sharedExecutor()] {
            // The domain may have been removed during the wait. It is then skipped without an
            // error, and the finisher is still posted.
            if (manager->hasDomain(identifier)) {
                const auto error = outcomeOf([&](auto done) {
                    manager->signalEnumerator(identifier, platform::DomainManager::workingSet, done);
                });
                if (error) windowLog().error("❌ failed to signal working set for %s: %@", label, error->what());
            }
            executor->post(done);
        });
    });
}

void DeveloperWindow::toggleShouldWarnOnImportingToFolder() {
    // The new value is the opposite of what the entry reads from the defaults now, so a second
    // press restores the first state.
    runOnRow([this](const DomainEntry& row) {
        domaindefaults::setFeatureFlag(delegate_.defaults(), row.id(), DefaultsKeys::FeatureFlags::shouldWarnOnImportingToFolder,
                                       !row.shouldWarnOnImportingToFolder(delegate_.defaults()));
        signalWorkingSetSoon(row.id(), domainDescription(row.domain));
    });
}

void DeveloperWindow::togglePinnedFeatureEnabled() {
    runOnRow([this](const DomainEntry& row) {
        domaindefaults::setFeatureFlag(delegate_.defaults(), row.id(), DefaultsKeys::FeatureFlags::pinnedFeatureFlag,
                                       !row.pinnedFeatureEnabled(delegate_.defaults()));
        signalWorkingSetSoon(row.id(), domainDescription(row.domain));
    });
}

void DeveloperWindow::bumpDomainVersion() {
    // The version is raised in the defaults before the signal is scheduled, so it is already
    // stored when the working set is signalled.
    runOnRow([this](const DomainEntry& row) {
        domaindefaults::bumpDomainVersion(delegate_.defaults(), row.id());
        signalWorkingSetSoon(row.id(), domainDescription(row.domain));
    });
}

// Fetches the accounts from the server, then switches the domain's stored secret on or off and
// tells the domain service. A failed call, an account that isn't listed, or a secret that can't be
// written ends in the startup error alert, with no service notification and no actionFinished.
void DeveloperWindow::toggleDomainAuthenticated() {
    runOnRow([this](const DomainEntry& row) {
        delegate_.accountConnection()->makeJSONCall(
            AccountService::ListAccountParameter{}, true,
            [this, self = QPointer<DeveloperWindow>(this), row](CallOutcome<AccountService::ListAccountReturn> reply) {
                // The reply can arrive after the window has closed, so this check comes before
                // anything reached through `this`, delegate_ included.
                if (!self) return;
                if (!reply.ok()) return delegate_.presentStartupError(reply.error);
                const AccountService::Account* account = nullptr;
                for (const auto& a : reply.value->accounts)
                    if (!account && a.identifier == row.id()) account = &a;
                if (!account)
                    return delegate_.presentStartupError(std::make_exception_ptr(
                        CommonError::internalError()));
                const auto& container = delegate_.container();
                const auto stored = domaindefaults::secret(container, row.id());
                try {
                    // A stored secret equal to the account's is removed; a missing or different
                    // one is replaced. With "a" stored and "b" on the account, the first press
                    // stores "b" and the next removes it.
                    domaindefaults::setSecret(container, row.id(),
                                              stored && *stored == account->secret ? std::nullopt
                                                                                   : std::optional(account->secret));
                } catch (const std::exception&) {
                    return delegate_.presentStartupError(std::current_exception());
                }
                // The selected row may hold an older account or none, so the state is worked out
                // from a copy carrying the account just received, after the secret was written.
                auto updated = row;
                updated.account = *account;
                const bool authenticated = updated.authenticated(container);
                model_->refreshValues();
                delegate_.workerPool().async([done = finisher("toggleDomainAuthenticated"), row, authenticated, manager = &delegate_.domainManager(),
                                              executor = delegate_.sharedExecutor()] {
                    const auto label = domainDescription(row.domain);
                    if (manager->hasDomain(row.id())) {
                        windowLog().info("🔆 notifying %s for auth status change", label);
                        // Gaining authentication reports the earlier error as resolved; losing it
                        // signals the working set instead. Both are skipped when the service
                        // doesn't know the domain.
                        if (authenticated) {
                            if (auto error = outcomeOf([&](auto done) {
                                    manager->signalErrorResolved(row.id(), Notifier::notAuthenticatedError, done);
                                }))
                                windowLog().error("❌ failed to signal authentication error resolved for %s: %@", label,
                                               error->what());
                        } else if (auto error = outcomeOf([&](auto done) {
                                       manager->signalEnumerator(row.id(), platform::DomainManager::workingSet, done);
                                   })) {
                            windowLog().error("❌ failed to signal working set for %s: %@", label, error->what());
                        }
                    }
                    executor->post(done);
                });
            });
    });
}

// Gathers id, label and authentication state for each row here and moves the list to the notifier,
// so the notifier doesn't have to read the delegate's table.
void DeveloperWindow::toggleAuthenticationIgnoreStatus() {
    model_->refreshValues();
    std::vector<Notifier::Target> targets;
    for (const auto& row : delegate_.domainEntries())
        targets.push_back({row.id(), domainDescription(row.domain), row.authenticated(delegate_.container())});
    delegate_.notifier().notifyAuthStatusChange(std::move(targets),
                                                finisher("toggleAuthenticationIgnoreStatus"));
}

// Reads the quota back from the defaults, not from the text field, so it must run after the
// field's handler has stored or removed the value.
void DeveloperWindow::changeAccountQuota() {
    const auto quota = delegate_.defaults().int64Value(DefaultsKeys::accountQuota);
    // Text for the log alone: a quota of 500 appears as "Optional(500)", and no quota as "nil".
    const std::string shown = quota ? "Optional(" + std::to_string(*quota) + ")" : "nil";
    std::vector<std::pair<std::string, std::string>> rows;
    // The pool task gets copied pairs because the delegate may replace domainEntries while the
    // task runs.
    for (const auto& row : delegate_.domainEntries()) rows.emplace_back(row.id(), domainDescription(row.domain));
    delegate_.workerPool().async([done = finisher("changeAccountQuota"), rows, shown, manager = &delegate_.domainManager(), executor = delegate_.sharedExecutor()] {
        for (const auto& [identifier, label] : rows) {
            // A row the domain service does not know ends the pass.
            if (!manager->hasDomain(identifier)) break;
            windowLog().info("🔆 notifying %s for account quota change, now: %s", label, shown);
            // A failed signal is logged and the loop goes on to the next row, unlike an unknown
            // domain, which stops it.
            if (auto error = outcomeOf([&](auto done) { manager->signalErrorResolved(identifier, insufficientQuotaError, done); }))
                windowLog().error("❌ failed to signal insufficientQuota error as resolved for %s: %@", label, error->what());
            else
                windowLog().info("✅ succeeded to signal insufficientQuota error as resolved for %s", label);
        }
        // Reached after an early break too, so the action still reports its end.
        executor->post(done);
    });
}

// The server call answers through a callback, so no pool task is needed. The callback holds the
// finisher and not the window, so closing the window before the reply arrives does no harm here.
void DeveloperWindow::resetSyncAnchor() {
    runOnRow([this](const DomainEntry& row) {
        delegate_.accountConnection()->makeJSONCall(
            AccountService::ResetSyncAnchorParameter{row.id()}, true,
            [done = finisher("resetSyncAnchor")](CallOutcome<AccountService::ResetSyncAnchorReturn> reply) {
                if (reply.ok())
                    windowLog().debug("Sync anchor has been reset");
                else
                    windowLog().error("Cannot reset sync anchor: %@", AccountConnection::describe(reply.error));
                done();
            });
    });
}

void DeveloperWindow::toggleDomainOffline() {
    runOnRow([this](const DomainEntry& row) {
        const bool offline = !row.offline(delegate_.defaults());
        // The new state is stored before accountsDidChange goes out, so a listener that reads the
        // defaults on that notification finds it.
        domaindefaults::setOffline(delegate_.defaults(), row.id(), offline);
        windowLog().debug("Domain offline status changed to %s", offline ? "Offline" : "Online");
        delegate_.notificationCenter().postDistributed(AccountBackend::accountsDidChange);
        // Nothing here runs on the pool, so the signal is emitted directly instead of through a
        // finisher.
        Q_EMIT actionFinished("toggleDomainOffline");
    });
}

void DeveloperWindow::reimportDomain() {
    runOnRow([this](const DomainEntry& row) {
        delegate_.workerPool().async([done = finisher("reimportDomain"), row, manager = &delegate_.domainManager(), executor = delegate_.sharedExecutor()] {
            // An unknown domain is passed over silently. For a known one the reimport starts at
            // the root container, so it covers the domain's whole tree.
            if (manager->hasDomain(row.id()))
                if (auto error = outcomeOf([&](auto done) {
                        manager->reimportItemsBelow(row.id(), platform::DomainManager::rootContainer, done);
                    }))
                    windowLog().error("❌ failed to issue reimport %@", error->what());
            executor->post(done);
        });
    });
}

void DeveloperWindow::domainDoubleClick() {
    runOnRow([this](const DomainEntry& row) {
        // A domain without a root folder has nothing to open, so this is logged and no window
        // appears. Opening a folder goes to the pool and, unlike most actions here, emits no
        // actionFinished.
        if (row.domain.rootFolder.empty()) {
            windowLog().error("❌ failed to get user-visible url %@", "the domain has no folder");
            return;
        }
        delegate_.workerPool().async([files = &delegate_.fileManager(), folder = row.domain.rootFolder] {
            files->showFolders({folder});
        });
    });
}

void DeveloperWindow::showPendingItems() { showItemList(true); }
void DeveloperWindow::showMaterializedItems() { showItemList(false); }

// Both item lists use the same window, and `pending` picks which kind it shows.
void DeveloperWindow::showItemList(bool pending) {
    runOnRow([this, pending](const DomainEntry& row) {
        EnumerationWindow::open(delegate_, row.domain, pending ? EnumerationWindow::Kind::pendingItems
                                                               : EnumerationWindow::Kind::materializedItems);
    });
}

void DeveloperWindow::showUserInteractionSuppressions() {
    runOnRow([this](const DomainEntry& row) { SuppressionWindow::open(delegate_, row.domain); });
}

void DeveloperWindow::blockedProcessesClicked() {
    // The menu item leads here as well, so the button is looked up by name instead of taken from
    // the signal's sender. If it isn't found, the window itself is the anchor. No row has to be
    // selected.
    auto* sender = findChild<QWidget*>("blockedProcessesButton");
    BlockedProcessesEditor::popUp(delegate_, sender ? sender : this);
}
