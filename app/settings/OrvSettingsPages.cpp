// The General, Account and Notifications pages, and what every page shares.
#include "app/settings/OrvSettingsPages.h"

#include "app/settings/OrvSettingsTexts.h"

#include "Common/OrvUploadSettings.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace orvsettings {

// ---- pages ----

Page::Page(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 8, 24, 16);
    column->setSpacing(16);
    // Two stacked columns: rebuildNow() clears and refills content_, while kept_ below it is left
    // alone. Widgets with state a rebuild would lose, such as a half-filled form, belong in kept_.
    content_ = new QVBoxLayout;
    content_->setSpacing(16);
    kept_ = new QVBoxLayout;
    kept_->setSpacing(16);
    column->addLayout(content_);
    column->addLayout(kept_);
    // Takes the spare height, so a short page stays at the top instead of spreading out.
    column->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);
}

// Gathers changes into one rebuild: of three calls in a row, the first sets pending_ and starts
// the timer and the other two return at once. The rebuild runs from the event loop, not inside the
// caller, so a widget's own signal handler may call this although the widget is about to be
// replaced.
void Page::invalidate() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        // A direct rebuildNow() in the meantime has cleared pending_, and the page is not built a
        // second time. With the page as context, the timer does nothing once the page is gone.
        if (pending_) rebuildNow();
    });
}

void Page::rebuildNow() {
    // Cleared before build(), so that an invalidate() made while building queues another rebuild
    // instead of being swallowed.
    pending_ = false;
    clear(content_);
    build(content_);
}

// Returns while the question is still open; the answer comes later through `confirmed`, which runs
// only for the confirming button. The box deletes itself when closed, so a caller must not hold on
// to the returned pointer past that.
QMessageBox* confirm(QWidget* parent, const QString& objectName, const QString& question, const QString& message,
                     const QString& confirming, bool destructive, std::function<void()> confirmed) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The question is shown literally: a name with <b> in it appears as typed.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
    box->setText(question);
    box->setInformativeText(message);
    auto* yes = box->addButton(confirming, destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    yes->setObjectName(QStringLiteral("confirm"));
    box->addButton(QMessageBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    QObject::connect(box, &QMessageBox::buttonClicked, box, [yes, confirmed = std::move(confirmed)](auto* button) {
        // Compared by button, not by role, because the confirming button's role depends on
        // `destructive`.
        if (button == yes) confirmed();
    });
    box->open();
    return box;
}

// ---- the upload limit ----

OrvUploadLimitRow::OrvUploadLimitRow(std::shared_ptr<OrvUploadSettings> settings, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new RowLabel("speedometer", QStringLiteral("Limit upload speed"),
                                QStringLiteral("Leaves room on a slow connection or a call. Downloads are not limited."),
                                false, this),
                   1);
    picker_ = new QComboBox(this);
    picker_->setObjectName(QStringLiteral("uploadLimit"));
    row->addWidget(picker_, 0, Qt::AlignVCenter);
    // activated is emitted for a choice by the user, not for the changes fill() makes, so
    // refilling the list does not store a limit again.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (!settings_) return;
        try {
            settings_->setUploadLimit(picker_->itemData(index).toLongLong());
        } catch (const std::exception&) {
            // Not stored: the row shows what is.
        }
        // Reads the limit back after a success too, so the row shows the stored value and not
        // merely the picked one.
        reload();
    });
    reload();
}

void OrvUploadLimitRow::reload() {
    limit_ = settings_ ? settings_->uploadLimitBytesPerSecond() : 0;
    fill();
}

// The current limit is passed to limitChoices() and the entry equal to it is selected as it is
// added: if the third one matches, count() is 3 and index 2 becomes current. Without a match the
// combo box stays on its first entry.
void OrvUploadLimitRow::fill() {
    picker_->clear();
    for (const auto choice : limitChoices(limit_)) {
        // The number travels as the item's data, which the activated handler reads back with
        // toLongLong(); the visible text is not parsed.
        picker_->addItem(text(uploadSpeedText(choice)), QVariant::fromValue<qlonglong>(choice));
        if (choice == limit_) picker_->setCurrentIndex(picker_->count() - 1);
    }
}

// ---- General ----

OrvGeneralSettings::OrvGeneralSettings(const OrvSettingsEnvironment& environment, QWidget* parent)
    : Page(parent), environment_(environment) {
    subscription_ = environment_.account->changes().subscribe([this] { invalidate(); });
    // The login item can be changed outside the application, so its status is read again whenever
    // the application becomes active.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshLogin();
    });
    // Placed in the kept part: an account change rebuilds the page, and the speed picker should
    // not be replaced while its list is open.
    auto* limit = new Section(QString(), this);
    limit->addRow(new OrvUploadLimitRow(environment_.uploadSettings, limit));
    kept()->addWidget(limit);
    // build() draws from the cached loginStatus_ and does not ask the login item, so the status is
    // read before the first build.
    if (environment_.loginItem) loginStatus_ = environment_.loginItem->status();
    rebuildNow();
}

// Leaves loginError_ as it is, so the message of a failed switch survives a return to the
// application; setLogin() is what clears it.
void OrvGeneralSettings::refreshLogin() {
    if (environment_.loginItem) loginStatus_ = environment_.loginItem->status();
    invalidate();
}

// The status is read back whether or not the change worked, so the switch shows the real state and
// not the wished one. If turning it on throws and the item is still not registered, the switch
// goes back to off and the reason is passed on for its detail line.
void OrvGeneralSettings::setLogin(bool on) {
    loginError_.clear();
    if (environment_.loginItem) {
        try {
            if (on)
                environment_.loginItem->registerItem();
            else
                environment_.loginItem->unregisterItem();
        } catch (const std::system_error& e) {
            // Caught ahead of std::exception, its base class, which would otherwise take it. The
            // code's message is the bare reason, without the context what() may put before it.
            loginError_ = e.code().message();
        } catch (const std::exception& e) {
            loginError_ = e.what();
        }
        loginStatus_ = environment_.loginItem->status();
    }
    rebuildNow();
}

void OrvGeneralSettings::build(QVBoxLayout* content) {
    using Status = platform::LoginItem::Status;
    auto& model = *environment_.account;

    // Sections are made without a parent; adding them to the layout gives them one, and with it an
    // owner.
    auto* startup = new Section;
    const auto [detail, red] = loginDetail(loginStatus_, loginError_);
    // An item waiting for approval counts as on, since it is already registered. The change is put
    // off to the next turn of the event loop because setLogin() ends in rebuildNow(), which would
    // remove this very row while its signal is still being handled.
    auto* login = new SwitchRow("power", QStringLiteral("Open Orvlink at login"), text(detail),
                                loginStatus_ == Status::enabled || loginStatus_ == Status::requiresApproval,
                                [this](bool on) { QTimer::singleShot(0, this, [this, on] { setLogin(on); }); });
    login->setObjectName(QStringLiteral("loginRow"));
    // Set again because the row's constructor has no argument for the red colour of an error.
    login->label()->setDetail(text(detail), red);
    startup->addRow(login);
    startup->addRow(new SwitchRow(
        "doc.text", QStringLiteral("Show documents"),
        QStringLiteral("Adds a read-only Docs folder wherever a space, project or subtask has docs, with each doc as "
                       "a Markdown file. Edits to these files are not saved back."),
        model.showDocs(), [&model](bool on) { model.setShowDocs(on); }));
    content->addWidget(startup);

    auto* updates = new Section;
    // Joined to one line, for example "Updates are off in this build. Version 1.4 (210)."
    const auto updatesDetail = std::string(environment_.updatesOff ? "Updates are off in this build. "
                                                                   : "Orvlink checks for updates on its own. ") +
                               environment_.versionLine + ".";
    auto* check = new QPushButton(QStringLiteral("Check for Updates\u2026"));
    // Worked out while building, so the button keeps this state until the next rebuild. A missing
    // function leaves it disabled, and the check is not asked about when updates are off.
    check->setEnabled(!environment_.updatesOff && environment_.canCheckForUpdates &&
                      environment_.canCheckForUpdates());
    connect(check, &QPushButton::clicked, this, [this] {
        if (environment_.checkForUpdates) environment_.checkForUpdates();
    });
    updates->addLabelled(new RowLabel("arrow.down.circle", QStringLiteral("Updates"), text(updatesDetail)), check);
    content->addWidget(updates);

    auto* report = new Section;
    auto* open = new QPushButton(QStringLiteral("Report a Problem\u2026"));
    open->setObjectName(QStringLiteral("reportProblem"));
    connect(open, &QPushButton::clicked, this, [this] {
        if (environment_.showReportProblem) environment_.showReportProblem();
    });
    report->addLabelled(new RowLabel("exclamationmark.bubble", QStringLiteral("Report a problem"),
                                     QStringLiteral("Tell us what went wrong. Tokens, keys and email addresses are "
                                                    "removed first.")),
                        open);
    content->addWidget(report);
}

// ---- Account ----

OrvAccountSettings::OrvAccountSettings(const OrvSettingsEnvironment& environment, QWidget* parent)
    : Page(parent), environment_(environment) {
    // Made once and kept, so account changes do not wipe what is typed into the sign-in form;
    // build() only shows or hides it. The sign-in form is left out if the environment gives none.
    signedOut_ = new QWidget(this);
    signedOut_->setObjectName(QStringLiteral("signedOut"));
    auto* column = new QVBoxLayout(signedOut_);
    column->setContentsMargins(0, 40, 0, 0);
    column->setSpacing(16);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    auto* title = plainLabel(QStringLiteral("Sign in to Orvale"));
    auto font = title->font();
    font.setBold(true);
    // Relative to the desktop's font: 10 points become 14.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    title->setFont(font);
    title->setAlignment(Qt::AlignHCenter);
    heading->addWidget(title);
    auto* under = caption(QStringLiteral("Your Orvale spaces, right in the file manager."));
    under->setAlignment(Qt::AlignHCenter);
    heading->addWidget(under);
    column->addLayout(heading);
    if (environment_.signInForm) column->addWidget(environment_.signInForm(this), 0, Qt::AlignHCenter);
    kept()->addWidget(signedOut_);
    subscription_ = environment_.account->changes().subscribe([this] { invalidate(); });
    // Comes last, because build() already uses signedOut_.
    rebuildNow();
}

void OrvAccountSettings::build(QVBoxLayout* content) {
    auto& model = *environment_.account;
    const auto domain = text(environment_.webDomain());
    // A missing isConfigured counts as configured; only an explicit false brings up the other
    // view.
    const bool configured = !environment_.isConfigured || environment_.isConfigured();
    // Set before the early returns, so each of the three outcomes leaves it right: hidden without
    // a configuration, hidden when signed in, shown when configured and signed out.
    signedOut_->setVisible(configured && !model.signedInAs());
    if (!configured) {
        if (environment_.notConfiguredView) content->addWidget(environment_.notConfiguredView());
        return;
    }
    if (const auto& who = model.signedInAs()) {
        auto* account = new Section;
        auto* label = new RowLabel("person.crop.circle", text(*who),
                                   QStringLiteral("Signing out keeps the Orvale folder in the file manager, but "
                                                  "nothing new loads until you sign in again."));
        label->title()->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* controls = new QWidget;
        auto* row = new QHBoxLayout(controls);
        row->setContentsMargins(0, 0, 0, 0);
        if (model.busy()) {
            auto* progress = new QProgressBar;
            progress->setObjectName(QStringLiteral("signOutProgress"));
            // An equal minimum and maximum of 0 makes the bar show activity without a percentage.
            progress->setRange(0, 0);
            progress->setMaximumWidth(60);
            row->addWidget(progress);
        }
        auto* signOut = new QPushButton(QStringLiteral("Sign Out"));
        signOut->setObjectName(QStringLiteral("signOut"));
        // Disabled while the model is busy, so a second click cannot begin another sign-out.
        signOut->setEnabled(!model.busy());
        // The model is captured by reference and therefore has to outlive the page.
        connect(signOut, &QPushButton::clicked, this, [&model] { model.beginSignOut(); });
        row->addWidget(signOut);
        account->addLabelled(label, controls);
        content->addWidget(account);

        auto* website = new Section;
        auto* link = new QPushButton(QStringLiteral("Open ") + domain);
        link->setFlat(true);
        connect(link, &QPushButton::clicked, this, [this] {
            // With no website known, a click does nothing.
            if (environment_.openUrl && !environment_.website.empty()) environment_.openUrl(environment_.website);
        });
        website->addLabelled(new RowLabel("safari", QStringLiteral("Manage your account"),
                                          QStringLiteral("Your profile, plan and spaces are managed on ") + domain +
                                              QStringLiteral(".")),
                             link);
        content->addWidget(website);
        return;
    }
    // Signed out: the kept sign-in form shows.
}

// ---- Notifications ----

OrvNotificationsSettings::OrvNotificationsSettings(const OrvSettingsEnvironment& environment, QWidget* parent)
    : Page(parent), environment_(environment) {
    // Observing starts before the permission is read, so a change that the reading brings about is
    // not missed. The page is built right after with what is known by then, which may still be the
    // checking text.
    if (environment_.notices.observe) observation_ = environment_.notices.observe([this] { invalidate(); });
    if (environment_.notices.readPermission) environment_.notices.readPermission();
    rebuildNow();
}

void OrvNotificationsSettings::build(QVBoxLayout* content) {
    const auto& notices = environment_.notices;
    struct Row {
        const char* symbol;
        const char* title;
        const char* detail;
    };
    // The position in this array is the kind passed to isOn and set, so the order must match the
    // order of the kinds there. Swapping two rows here would make each switch control the other's
    // notice.
    const Row rows[] = {
        {"arrow.up.circle", "Uploads finished",
         "One notice when a batch of your uploads is confirmed online, for example \u201c42 files uploaded to "
         "Episode 12\u201d."},
        {"person.2", "New files from your team",
         "One notice when other members add files to spaces and projects shown in the file manager. If Orvale loses "
         "its connection, some may not be announced."},
        {"exclamationmark.triangle", "Changes need attention",
         "When a change in the file manager needs you to check it in Drive Changes."},
    };
    auto* section = new Section;
    for (int kind = 0; kind < 3; ++kind) {
        // Shown as off when isOn is missing. The handler holds its own copy of `set`, so it does
        // not depend on the local reference after build() returns.
        auto* row = new SwitchRow(rows[kind].symbol, QString::fromUtf8(rows[kind].title),
                                  QString::fromUtf8(rows[kind].detail), notices.isOn && notices.isOn(kind),
                                  [set = notices.set, kind](bool on) {
                                      if (set) set(kind, on);
                                  });
        row->setObjectName(QStringLiteral("notice%1").arg(kind));
        section->addRow(row);
    }
    // A plain label instead of a switch, because this notice cannot be turned off.
    section->addRow(new RowLabel("arrow.uturn.backward.circle", QStringLiteral("Changes that didn't happen"),
                                 QStringLiteral("Always on. When Orvale can't make a change from the file manager and "
                                                "puts the item back, or deletes files without their usual check, it "
                                                "always tells you.")));
    content->addWidget(section);

    using Permission = OrvSettingsEnvironment::Notices::Permission;
    // Without a permission function the page treats the answer as not yet known.
    const auto permission = notices.permission ? notices.permission() : Permission::unknown;
    QString detail;
    bool red = false;
    switch (permission) {
        case Permission::unknown: detail = QStringLiteral("Checking what the system allows\u2026"); break;
        case Permission::notDetermined:
            detail = QStringLiteral("The system asks once, the first time Orvlink has something to show.");
            break;
        case Permission::denied:
            detail = QStringLiteral("Notifications are turned off for Orvlink, so none of these can show. Allow them "
                                    "in the desktop's settings \u2192 Notifications.");
            // Only a denial is red, as it is the one state that keeps every notice above from
            // showing.
            red = true;
            break;
        case Permission::allowed:
            // bannersOff is asked only once permission is allowed; if it is missing, the text is
            // the one for banners being on.
            detail = notices.bannersOff && notices.bannersOff()
                         ? QStringLiteral("Allowed. Banners are off for Orvlink, so notices go to the notification "
                                          "list only.")
                         : QStringLiteral("Allowed. Change how they look in the desktop's settings \u2192 "
                                          "Notifications.");
            break;
    }
    auto* permissionSection = new Section;
    auto* open = new QPushButton(QStringLiteral("Open the Desktop's Settings\u2026"));
    // The button is there in every permission state, not just after a denial.
    connect(open, &QPushButton::clicked, this, [this] {
        if (environment_.notices.openSettings) environment_.notices.openSettings();
    });
    auto* label = new RowLabel("bell.badge", QStringLiteral("Permission"), detail, red);
    label->setObjectName(QStringLiteral("permission"));
    permissionSection->addLabelled(label, open);
    content->addWidget(permissionSection);
}

}  // namespace orvsettings
