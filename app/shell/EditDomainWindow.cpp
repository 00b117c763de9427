/*
 * Builds the form for one domain and carries a save through the engine and the domain manager. The
 * save first asks the engine for the account, waiting on the GUI thread, and compares the root it
 * gets with the one known before. With the same root, or none before, the domain is added or
 * updated; otherwise it is removed, its account requested again and the domain added back. Manager
 * calls run on the worker pool and their results return through the shared executor, where the
 * window is used only if it still exists. A failed step ends the save and leaves the sheet open.
 */
#include "app/shell/EditDomainWindow.h"

#include "app/shell/AppDelegate.h"
#include "app/shell/UiExecutor.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

namespace {

platform::Logger& editLog() { return platform::Log::logger("edit-domain"); }

constexpr auto newRootTitle = "<New Root>";
constexpr std::chrono::seconds createTimeout{3};

// Gives the first match, as several accounts may share a root. The pointer leads into the vector
// passed in and holds only while that is unchanged; null when no account has the root.
const AccountService::Account* accountWithRoot(const std::vector<AccountService::Account>& accounts, std::int64_t root) {
    for (const auto& a : accounts)
        if (a.rootEntry.identifier.rawValue == root) return &a;
    return nullptr;
}

}  // namespace

EditDomainWindow* EditDomainWindow::open(AppDelegate& delegate, const platform::Domain& domain, QWidget* parent) {
    auto* window = new EditDomainWindow(delegate, domain, delegate.knownDomains(), delegate.knownAccounts(), parent);
    // The constructor makes the widgets but leaves name and choices empty, so the form is filled
    // before it is shown.
    window->loadForm();
    window->setWindowModality(Qt::WindowModal);
    // Closing deletes the window, which is why the asynchronous steps hold it by QPointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

EditDomainWindow::EditDomainWindow(AppDelegate& delegate, platform::Domain domain, std::vector<platform::Domain> allDomains,
                                   std::vector<AccountService::Account> allAccounts, QWidget* parent)
    : QDialog(parent), delegate_(delegate), domain_(std::move(domain)), allDomains_(std::move(allDomains)),
      allAccounts_(std::move(allAccounts)) {
    setObjectName("editDomainWindow");
    setWindowTitle("Domain");
    auto* form = new QFormLayout(this);
    name_ = new QLineEdit(this);
    name_->setObjectName("displayNameField");
    form->addRow("Name:", name_);
    auto* identifier = new QLineEdit(QString::fromStdString(domain_.identifier), this);
    identifier->setObjectName("identifierField");
    identifier->setReadOnly(true);
    form->addRow("Identifier:", identifier);
    backingItem_ = new QComboBox(this);
    backingItem_->setObjectName("backingItemPopUp");
    form->addRow("Backed by:", backingItem_);
    auto* buttons = new QDialogButtonBox(this);
    auto* save = buttons->addButton("Save", QDialogButtonBox::AcceptRole);
    save->setObjectName("saveButton");
    save->setDefault(true);
    auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancelButton");
    // Saving does not accept the dialog: it stays open until addDomain() succeeds, so the user can
    // correct and retry after a failure.
    connect(save, &QPushButton::clicked, this, [this] { saveDomain(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    form->addRow(buttons);
}

// Root 42 shared by the domains A and B gives "42 (A, B)"; a root no known domain's account uses
// gives "42".
std::string EditDomainWindow::rootTitle(const DomainService::Entry& root) const {
    std::string title = std::to_string(root.identifier.rawValue);
    std::string names;
    for (const auto& domain : allDomains_)
        for (const auto& account : allAccounts_)
            if (account.identifier == domain.identifier &&
                account.rootEntry.identifier.rawValue == root.identifier.rawValue) {
                names += (names.empty() ? "" : ", ") + domain.displayName;
                // One matching account is enough; going on could list the same domain twice.
                break;
            }
    return names.empty() ? title : title + " (" + names + ")";
}

void EditDomainWindow::loadForm() {
    allRoots_.clear();
    for (const auto& account : allAccounts_) allRoots_.push_back(account.rootEntry);
    name_->setText(QString::fromStdString(domain_.displayName));
    backingItem_->clear();
    // Index 0 is the new root and carries no data; saveDomain() tells it from an existing root by
    // that index.
    backingItem_->addItem(newRootTitle, QVariant());
    std::optional<std::int64_t> current;
    for (const auto& account : allAccounts_)
        if (!current && account.identifier == domain_.identifier) current = account.rootEntry.identifier.rawValue;
    int selected = -1;
    for (const auto& root : allRoots_) {
        const auto title = QString::fromStdString(rootTitle(root));
        // Titles are unique: a repeated one moves to the end.
        if (const int earlier = backingItem_->findText(title); earlier > 0) {
            // Accounts sharing a root give equal titles, and removing the earlier one shifts those
            // behind it. With roots 10, 20, 10 and 20 current, 20 stands at index 2; dropping the
            // first 10 moves it to 1. If the removed entry was itself selected, the entry added
            // below has the same root and is selected again.
            if (selected == earlier) selected = -1;
            else if (selected > earlier) --selected;
            backingItem_->removeItem(earlier);
        }
        backingItem_->addItem(title, QVariant::fromValue<qlonglong>(root.identifier.rawValue));
        if (current && root.identifier.rawValue == *current) selected = backingItem_->count() - 1;
    }
    // A domain without an account starts on the last entry, which is the new root only when no
    // accounts are known.
    backingItem_->setCurrentIndex(current && selected >= 0 ? selected : backingItem_->count() - 1);
}

void EditDomainWindow::fail(const char* format, std::exception_ptr error) {
    editLog().error(format, AccountConnection::describe(error));
    delegate_.presentStartupError(error);
    Q_EMIT saveFinished(false);
}

// `failure` is kept as a bare pointer until the posted part runs, so it must outlive the call; the
// callers pass string literals.
void EditDomainWindow::addDomain(const platform::Domain& domain, const char* failure) {
    QPointer<EditDomainWindow> self(this);
    // The manager and the executor are fetched before the job starts, so the worker does not reach
    // through the window, which may be closed by then.
    delegate_.workerPool().async([self, domain, failure, manager = &delegate_.domainManager(),
                                  executor = delegate_.sharedExecutor()] {
        std::optional<platform::DomainError> error;
        manager->addOrUpdate(domain, [&](std::optional<platform::DomainError> e) { error = std::move(e); });
        executor->post([self, error, failure] {
            if (!self) return;
            if (error) return self->fail(failure, std::make_exception_ptr(*error));
            Q_EMIT self->saveFinished(true);
            self->close();
        });
    });
}

void EditDomainWindow::saveDomain() {
    const auto name = name_->text().toStdString();
    // An empty name is ignored without a message, and saveFinished is not emitted.
    if (name.empty()) return;
    // A copy takes the new name, so domain_ keeps the old values if the save fails.
    platform::Domain newDomain = domain_;
    newDomain.displayName = name;

    std::optional<std::int64_t> existingRoot;
    for (const auto& account : allAccounts_)
        if (!existingRoot && account.identifier == domain_.identifier) existingRoot = account.rootEntry.identifier.rawValue;

    // Stays empty for the new root. For an existing root it names the first account that has it,
    // since the engine is asked by account identifier, not by root number.
    std::optional<std::string> mirrored;
    if (backingItem_->currentIndex() > 0) {
        const auto data = backingItem_->currentData();
        const auto* owner = data.isValid() ? accountWithRoot(allAccounts_, data.toLongLong()) : nullptr;
        if (!owner) {
            editLog().error("❌ failed to setup mirroring account");
            Q_EMIT saveFinished(false);
            return;
        }
        mirrored = owner->identifier;
    }

    // The one wait of the GUI thread: at most 3 s for the engine's answer.
    AccountService::Account created;
    try {
        created = delegate_.accountConnection()
                      ->makeSynchronousJSONCall(AccountService::CreateAccountParameter{name, domain_.identifier, mirrored, true},
                                                createTimeout)
                      .account;
    } catch (...) {
        return fail("❌ failed to create new account %@", std::current_exception());
    }
    const auto newRoot = created.rootEntry.identifier.rawValue;
    // With root 10 before and 10 in the answer, only the domain is updated; with 25 in the answer,
    // the removal below follows.
    if (!existingRoot || *existingRoot == newRoot) return addDomain(newDomain, "❌ failed to add domain %@");

    // The root changed: the domain goes and comes back on its new root.
    const auto* rootOwner = accountWithRoot(allAccounts_, newRoot);
    // Looked up among the accounts known when the sheet opened, so a root created just now has no
    // owner here.
    const std::optional<std::string> owner = rootOwner ? std::optional(rootOwner->identifier) : std::nullopt;
    QPointer<EditDomainWindow> self(this);
    delegate_.workerPool().async([self, newDomain, owner, name, manager = &delegate_.domainManager(),
                                  executor = delegate_.sharedExecutor()] {
        // An exception must not leave the worker's job; it is carried to the executor as a pointer
        // and reported there by fail().
        std::exception_ptr error;
        try {
            manager->removeAndWait(newDomain, platform::DomainRemovalMode::removeAll);
        } catch (...) {
            error = std::current_exception();
        }
        executor->post([self, newDomain, owner, name, error] {
            if (!self) return;
            if (error) return self->fail("❌ failed to remove existing domain %@", error);
            // The steps are chained by their replies: removal, account, domain. Each starts only
            // after the one before succeeded.
            self->delegate_.accountConnection()->makeJSONCall(
                AccountService::CreateAccountParameter{name, newDomain.identifier, owner, true}, true,
                [self, newDomain](CallOutcome<AccountService::CreateAccountReturn> reply) {
                    if (!self) return;
                    if (!reply.ok()) return self->fail("❌ failed to create new account %@", reply.error);
                    self->addDomain(newDomain, "❌ failed to re-add domain %@");
                });
        });
    });
}
