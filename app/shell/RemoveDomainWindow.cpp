/*
 * Lets the user pick a removal mode and then carries out the removal in steps that outlive the
 * visible sheet. removeDomain hides the sheet, a worker removes the domain, and the result is
 * posted back through the executor, where the account is removed by a service call. Each path ends
 * in one closure that stops the spinner, emits removalFinished and frees the sheet. The order
 * matters: the account call is made only after the domain removal succeeded.
 */
#include "app/shell/RemoveDomainWindow.h"

#include "app/shell/AppDelegate.h"
#include "app/shell/UiExecutor.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
platform::Logger& removeLog() { return platform::Log::logger("remove-domain"); }
}  // namespace

RemoveDomainWindow* RemoveDomainWindow::open(AppDelegate& delegate, const platform::Domain& domain, QProgressBar& spinner,
                                             QWidget* parent) {
    auto* window = new RemoveDomainWindow(delegate, domain, spinner, parent);
    // Set before show, because modality takes effect when a window is shown.
    window->setWindowModality(Qt::WindowModal);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

RemoveDomainWindow::RemoveDomainWindow(AppDelegate& delegate, platform::Domain domain, QProgressBar& spinner, QWidget* parent)
    : QDialog(parent), delegate_(delegate), domain_(std::move(domain)), spinner_(spinner) {
    setObjectName("removeDomainWindow");
    setWindowTitle("Remove Domain");
    auto* layout = new QVBoxLayout(this);
    auto* identifier = new QLineEdit(QString::fromStdString(domain_.identifier), this);
    identifier->setObjectName("identifierField");
    identifier->setReadOnly(true);
    layout->addWidget(identifier);
    struct Choice {
        const char* name;
        const char* title;
        platform::DomainRemovalMode mode;
    };
    for (const auto& c : {Choice{"removeAllRadioButton", "Remove all", platform::DomainRemovalMode::removeAll},
                          Choice{"preserveDirtyRadioButton", "Keep files with unsynced changes",
                                 platform::DomainRemovalMode::preserveDirtyUserData},
                          Choice{"preserveDownloadedRadioButton", "Keep downloaded files",
                                 platform::DomainRemovalMode::preserveDownloadedUserData}}) {
        auto* radio = new QRadioButton(c.title, this);
        radio->setObjectName(c.name);
        // The button matching the initial mode_ starts checked, so the choice shown and the mode
        // used agree before any click.
        radio->setChecked(c.mode == mode_);
        // Switching fires toggled twice, once for the button going off and once for the one going
        // on; only the latter may set the mode.
        connect(radio, &QRadioButton::toggled, this, [this, mode = c.mode](bool on) {
            if (on) mode_ = mode;
        });
        layout->addWidget(radio);
    }
    auto* buttons = new QDialogButtonBox(this);
    auto* remove = buttons->addButton("Remove", QDialogButtonBox::DestructiveRole);
    remove->setObjectName("removeButton");
    auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancelButton");
    connect(remove, &QPushButton::clicked, this, [this] { removeDomain(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    layout->addWidget(buttons);
}

// Works from copies of the domain and the mode, since the sheet may be destroyed, for instance
// with its parent, before the removal ends. The delegate is used by reference throughout and has
// to outlive the whole chain.
void RemoveDomainWindow::removeDomain() {
    spinner_.show();
    // The finish outlives the sheet, which closes at once.
    QPointer<QProgressBar> spinner(&spinner_);
    // Turns null when the sheet is destroyed, so the late closures can test it before touching the
    // sheet.
    QPointer<RemoveDomainWindow> self(this);
    // Lets the closures capture the delegate itself instead of reaching it through this.
    auto& delegate = delegate_;
    auto finish = [spinner](bool, const QString&) {
        if (spinner) spinner->hide();
    };
    // From here the sheet must live until the end closure emits removalFinished, so closing may no
    // longer delete it; deleteLater does that instead.
    setAttribute(Qt::WA_DeleteOnClose, false);
    hide();
    // removeAndWait blocks until the removal is over, so it runs on a worker and the interface
    // stays responsive.
    delegate.workerPool().async([&delegate, self, finish, domain = domain_, mode = mode_,
                                 manager = &delegate.domainManager(), executor = delegate.sharedExecutor()] {
        std::optional<std::filesystem::path> preserved;
        std::exception_ptr error;
        try {
            preserved = manager->removeAndWait(domain, mode);
        } catch (...) {
            // An exception can't cross to the other thread by itself; it is carried as a pointer
            // and handled in the posted closure.
            error = std::current_exception();
        }
        executor->post([&delegate, self, finish, domain, preserved, error] {
            // The spinner stops first, so a receiver of removalFinished finds it hidden. If the
            // sheet is gone, the spinner still stops but no signal is sent. deleteLater lets the
            // signal's receivers finish before the sheet is freed.
            auto end = [self, finish](bool removed, const QString& kept) {
                finish(removed, kept);
                if (!self) return;
                Q_EMIT self->removalFinished(removed, kept);
                self->deleteLater();
            };
            // A failed domain removal ends here with removed as false, and the account is left
            // alone.
            if (error) {
                removeLog().error("❌ failed to remove domain %@", AccountConnection::describe(error));
                delegate.presentStartupError(error);
                return end(false, {});
            }
            delegate.accountConnection()->makeJSONCall(
                AccountService::RemoveAccountParameter{{domain.identifier}, true}, true,
                [&delegate, preserved, end](CallOutcome<AccountService::RemoveAccountReturn> reply) {
                    if (!reply.ok()) {
                        removeLog().error("❌ failed to remove domain %@", AccountConnection::describe(reply.error));
                        delegate.presentStartupError(reply.error);
                        return end(false, {});
                    }
                    // Empty when the manager returned no folder, in which case nothing is opened
                    // and the signal carries an empty string. Opening the folder is handed to a
                    // worker, so the end below does not wait for it.
                    if (preserved) {
                        removeLog().info("✅ domain was preserved to %s", preserved->string());
                        delegate.workerPool().async([files = &delegate.fileManager(), folder = *preserved] {
                            files->showFolders({folder});
                        });
                    }
                    end(true, preserved ? QString::fromStdString(preserved->string()) : QString());
                });
        });
    });
}
