// The Spaces page: the summary of what shows in the file manager, the picker of spaces and
// projects (a window-modal sheet), and the storage sections (kept downloads, the downloaded amount,
// making everything online-only).
#include "app/settings/OrvLocalStorageModel.h"
#include "app/settings/OrvSettingsPages.h"
#include "app/settings/OrvSettingsTexts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace orvsettings {

namespace {

// Folds ASCII letters only and leaves other bytes as they are. The kept set is looked up with the
// folded id, so an id is found there only if the set holds it in lower case.
std::string lowered(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The picker: every space with its switch, its document editing and its projects.
class OrvSpacesPicker : public QDialog {
public:
    // Builds the fixed frame once: header, scroll area and footer. Only the rows inside the scroll
    // area are rebuilt later, by redraw(), so a change in the account never touches the buttons
    // around them.
    OrvSpacesPicker(const OrvSettingsEnvironment& environment, QWidget* parent)
        : QDialog(parent), environment_(environment) {
        setObjectName(QStringLiteral("spacesPicker"));
        setWindowTitle(QStringLiteral("Choose what shows in the file manager"));
        setWindowModality(Qt::WindowModal);
        // The dialog deletes itself when it is closed, and Done counts as closing, so the opener
        // must not delete it as well.
        setAttribute(Qt::WA_DeleteOnClose);
        setFixedSize(480, 520);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(20, 20, 20, 0);
        auto* title = plainLabel(QStringLiteral("Choose what shows in the file manager"), this, false);
        auto font = title->font();
        font.setBold(true);
        title->setFont(font);
        header->addWidget(title, 1);
        auto* refresh = new QToolButton(this);
        refresh->setObjectName(QStringLiteral("refreshSpaces"));
        refresh->setIcon(symbolIcon("arrow.clockwise"));
        refresh->setToolTip(QStringLiteral("Refresh the list of spaces"));
        refresh->setAutoRaise(true);
        connect(refresh, &QToolButton::clicked, this, [this] { environment_.account->loadSpaces(); });
        header->addWidget(refresh);
        column->addLayout(header);
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* body = new QWidget(scroll);
        rows_ = new QVBoxLayout(body);
        rows_->setContentsMargins(20, 10, 20, 10);
        scroll->setWidget(body);
        column->addWidget(scroll, 1);
        auto* footer = new QHBoxLayout;
        footer->setContentsMargins(16, 16, 16, 16);
        footer->addStretch(1);
        auto* done = new QPushButton(QStringLiteral("Done"), this);
        done->setObjectName(QStringLiteral("done"));
        done->setDefault(true);
        connect(done, &QPushButton::clicked, this, &QDialog::accept);
        footer->addWidget(done);
        column->addLayout(footer);
        // Several changes in a row lead to one redraw, because pending_ stays set until the queued
        // call runs. Queuing also keeps the rows from being replaced while the click handler of
        // one of their own switches is still running. With the dialog as context, a queued call is
        // dropped if the dialog is gone by then.
        subscription_ = environment_.account->changes().subscribe([this] {
            if (!pending_) {
                pending_ = true;
                QMetaObject::invokeMethod(this, [this] { redraw(); }, Qt::QueuedConnection);
            }
        });
        redraw();
    }

private:
    void redraw() {
        // Cleared before the model is read, so a change that comes in during the redraw queues
        // another one instead of being lost.
        pending_ = false;
        clear(rows_);
        auto& model = *environment_.account;
        for (const auto& space : model.spaces()) {
            auto* section = new Section;
            auto* toggle = new QCheckBox;
            toggle->setObjectName(QStringLiteral("space:") + text(space.id));
            toggle->setText(text(space.name));  // shown as given: a check box never reads markup
            auto font = toggle->font();
            font.setBold(true);
            toggle->setFont(font);
            // An archived space shows as off and can't be switched, even if its stored setting is
            // still on.
            toggle->setChecked(space.enabled && !space.archived);
            toggle->setEnabled(!space.archived);
            // The clicked signal comes from the user only, so setting the check mark in code never
            // writes back to the model. The id is copied because the loop's row may no longer
            // exist when the click comes.
            connect(toggle, &QCheckBox::clicked, this,
                    [&model, id = space.id](bool on) { model.setSpace(id, on); });
            section->addRow(toggle);
            // At most one caption, the first that applies: archived wins over hidden, and hidden
            // over having no projects yet. An enabled space that has projects gets none.
            const char* line = nullptr;
            if (space.archived)
                line = "Archived, so it isn't shown.";
            else if (!space.enabled)
                line = "Hidden in the file manager.";
            else if (space.projects.empty())
                line = "Projects show here after the file manager opens this space.";
            if (line) section->addRow(caption(QString::fromUtf8(line)));
            // A hidden or archived space ends at its switch and caption; editing and projects are
            // offered only for a space that shows.
            if (space.enabled && !space.archived) {
                auto* editing = new SwitchRow(
                    "doc.badge.gearshape", QStringLiteral("File manager edits change documents"),
                    QStringLiteral("Reopen documents after enabling this. Saves sync to Orvale; overlapping edits "
                                   "create a conflict copy. Off by default."),
                    space.documentEditing, [&model, id = space.id](bool on) { model.setDocumentEditing(on, id); });
                // The switch needs docs to be shown and no document recovery under way. The reset
                // button below needs only the second, so editing can be reset while docs are
                // hidden.
                editing->setEnabled(model.showDocs() && !model.recoveringDocument());
                section->addRow(editing);
                auto* reset = new QPushButton(QStringLiteral("Reset document editing\u2026"));
                reset->setObjectName(QStringLiteral("reset:") + text(space.id));
                reset->setEnabled(!model.recoveringDocument());
                // The handler owns a copy of the row, since the model's list can change before the
                // button is pressed.
                connect(reset, &QPushButton::clicked, this, [this, row = space] { askReset(row); });
                section->addRow(reset);
                for (const auto& project : space.projects) {
                    auto* projectToggle = new QCheckBox(text(project.title));
                    projectToggle->setIcon(symbolIcon("folder"));
                    projectToggle->setChecked(project.enabled);
                    connect(projectToggle, &QCheckBox::clicked, this,
                            [&model, id = project.id, space = space.id](bool on) { model.setProject(id, space, on); });
                    section->addRow(projectToggle);
                }
            }
            rows_->addWidget(section);
        }
        // The account's status comes after the last space and scrolls along with the rows.
        if (!model.status().empty()) rows_->addWidget(caption(text(model.status()), nullptr, true));
        // Takes up the spare height, so a short list stays at the top of the scroll area.
        rows_->addStretch(1);
    }

    // Nothing is reset until the confirmation is accepted. The action holds the account and the id
    // rather than the row or the dialog, so it depends on neither.
    void askReset(OrvAccountModel::SpaceRow row) {
        confirm(this, QStringLiteral("resetEditing"), QStringLiteral("Reset document editing?"),
                QStringLiteral("Editing will turn off and unused exported bases will be cleared. Save a copy of any "
                               "unsaved open document first, then close and reopen it. Saved and unconfirmed edits "
                               "stay in Drive Changes."),
                QStringLiteral("Reset Editing"), false,
                [model = environment_.account, id = row.id] { model->resetDocumentEditing(id); });
    }

    // Held by reference, so the environment has to outlive the picker.
    const OrvSettingsEnvironment& environment_;
    QVBoxLayout* rows_;
    // Its callback captures the dialog, so it must not stay registered longer than the dialog
    // lives.
    OrvObservable::Subscription subscription_;
    bool pending_ = false;
};

// The storage sections over the shown spaces.
void addStorageSections(QVBoxLayout* content, QWidget* page, const OrvSettingsEnvironment& environment,
                        const std::vector<OrvAccountModel::SpaceRow>& shown) {
    auto& storage = *environment.storage;
    const auto kept = storage.kept();
    // Used only while the sections are built. It captures locals by reference, so the click
    // handlers below must not capture it.
    auto isKept = [&](const std::string& id) { return kept.count(lowered(id)) > 0; };
    if (!shown.empty()) {
        auto* keep = new Section(QStringLiteral("Keep downloaded on this computer"));
        for (const auto& space : shown) {
            auto* row = new SwitchRow(
                "arrow.down.circle", text(space.name),
                isKept(space.id) ? QStringLiteral("Every file downloads ahead of time and stays on this computer.")
                                 : QStringLiteral("Files download when you open them."),
                isKept(space.id), [&environment, id = space.id](bool on) {
                    // The order matters: the setting is written first, then the kept set is read
                    // back from its source, then the change is announced. The row thus shows what
                    // was really stored, not what was clicked. The signal makes the page rebuild,
                    // which is needed because the row's caption was chosen when it was built.
                    if (environment.setKeepsDownloaded) environment.setKeepsDownloaded(on, id);
                    if (environment.keptDownloadedSpaces) environment.storage->setKept(environment.keptDownloadedSpaces());
                    Q_EMIT environment.storage->changed();
                });
            row->setObjectName(QStringLiteral("keep:") + text(space.id));
            keep->addRow(row);
        }
        keep->setFooter(QStringLiteral("A space kept downloaded downloads all of its files, review versions and docs "
                                       "included, so it can take a lot of space. Turning it off removes nothing by "
                                       "itself."));
        content->addWidget(keep);
    }
    auto* section = new Section(QStringLiteral("Storage on this computer"));
    const auto detail = OrvStorageScan::downloadedSummary(storage.state(), &OrvLocalStorageModel::byteText);
    auto* label = new RowLabel("internaldrive", QStringLiteral("Downloaded files"), text(detail.text), detail.isError);
    label->setObjectName(QStringLiteral("downloadedFiles"));
    auto* controls = new QWidget;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    if (storage.measuring() || storage.freeing()) {
        auto* progress = new QProgressBar;
        // An empty range turns the bar into a busy indicator, as neither measuring nor freeing
        // reports how far it has come.
        progress->setRange(0, 0);
        progress->setMaximumWidth(60);
        row->addWidget(progress);
    }
    auto* free = new QPushButton(QStringLiteral("Make Everything Online-Only\u2026"));
    free->setObjectName(QStringLiteral("makeOnlineOnly"));
    // Needs a measured amount, though zero will do, and no freeing under way. A new measurement
    // doesn't disable the button as long as an earlier amount is still held.
    free->setEnabled(!storage.freeing() && storage.downloadedBytes().has_value());
    std::vector<QString> names;
    // Only shown spaces are named, so a kept space that is hidden or archived doesn't appear in
    // the confirmation.
    for (const auto& space : shown)
        if (isKept(space.id)) names.push_back(text(space.name));
    QStringList list;
    for (const auto& name : names) list << name;
    // The locale sets the separators: in English, two names A and B become "A and B". With no
    // names the text is empty, and the message then says that none are kept.
    const auto joined = QLocale().createSeparatedList(list).toStdString();
    const auto message = OrvStorageScan::onlineOnlyMessage(joined, environment.webDomain());
    // The message is copied into the handler as it stood at build time; a change to the kept
    // spaces rebuilds the page and with it the text.
    QObject::connect(free, &QPushButton::clicked, page, [page, &storage, message] {
        confirm(page->window(), QStringLiteral("makeOnlineOnlyConfirmation"),
                QStringLiteral("Make everything online-only?"), text(message), QStringLiteral("Make Online-Only"),
                false, [&storage] { storage.makeOnlineOnly(); });
    });
    row->addWidget(free);
    section->addLabelled(label, controls);
    if (!storage.result().empty()) {
        auto* result = plainLabel(text(storage.result()));
        result->setObjectName(QStringLiteral("storageResult"));
        section->addRow(result);
    }
    section->setFooter(QStringLiteral("Online-only files stay in the file manager and download again when you open "
                                      "them."));
    content->addWidget(section);
}

}  // namespace

// Both sources are connected before the first build, so a change that follows it marks the page
// for rebuilding. The account brings spaces and status, the storage model amounts, progress and
// results.
OrvSpacesSettings::OrvSpacesSettings(const OrvSettingsEnvironment& environment, std::function<void()> signIn,
                                     QWidget* parent)
    : Page(parent), environment_(environment), signIn_(std::move(signIn)) {
    subscription_ = environment_.account->changes().subscribe([this] { invalidate(); });
    connect(environment_.storage, &OrvLocalStorageModel::changed, this, [this] { invalidate(); });
    rebuildNow();
}

// Files can be downloaded or removed while another window is in front, so the amount is measured
// again on return.
void OrvSpacesSettings::windowActivated() { environment_.storage->measure(); }

void OrvSpacesSettings::choose() {
    // Parented to the window, not to this page, so the whole window is blocked while the picker is
    // open and a rebuild of the page's content leaves it alone. open() returns at once; choices
    // reach the page through the account's changes.
    auto* picker = new OrvSpacesPicker(environment_, window());
    picker_ = picker;
    picker->open();
}

void OrvSpacesSettings::build(QVBoxLayout* content) {
    auto& model = *environment_.account;
    if (!model.signedInAs()) {
        // Forgetting the sign-in here makes the next one count as new, with the kept set read and
        // the storage measured again.
        signedIn_ = false;
        content->addWidget(
            new SignInFirst(QStringLiteral("Sign in to choose which spaces show in the file manager."), signIn_));
        return;
    }
    // Runs once for each sign-in, not for each build. Without the flag, a measurement that
    // announces a change would rebuild the page and so start the next measurement, without end.
    if (!signedIn_) {
        // The storage section is new: the kept set read again, and a measurement.
        signedIn_ = true;
        if (environment_.keptDownloadedSpaces) environment_.storage->setKept(environment_.keptDownloadedSpaces());
        // Queued, so the measurement starts after this build has finished and can't ask for a
        // rebuild halfway through it.
        QMetaObject::invokeMethod(this, [this] { environment_.storage->measure(); }, Qt::QueuedConnection);
    }
    std::vector<OrvAccountModel::SpaceRow> shown;
    // Counts hidden and archived spaces too. With three spaces all hidden, the list of shown ones
    // is empty and the keep section is left out, but the button still opens the picker to turn one
    // on.
    bool anySpace = !model.spaces().empty();
    for (const auto& space : model.spaces())
        if (!space.archived && space.enabled) shown.push_back(space);
    auto* spaces = new Section;
    auto* choose = new QPushButton(QStringLiteral("Choose\u2026"));
    choose->setObjectName(QStringLiteral("choose"));
    choose->setEnabled(anySpace);
    // The local button hides the method of the same name, hence the explicit this.
    connect(choose, &QPushButton::clicked, this, [this] { this->choose(); });
    auto* label = new RowLabel("eye", QStringLiteral("Spaces in the file manager"), text(spacesSummary(model.spaces())));
    label->setObjectName(QStringLiteral("spacesSummary"));
    spaces->addLabelled(label, choose);
    // A status takes the place of the usual explanation, so the footer shows one or the other.
    if (!model.status().empty())
        spaces->setFooter(text(model.status()), true);
    else
        spaces->setFooter(QStringLiteral("Hiding only changes this computer. Hidden spaces and projects stay on ") +
                          text(environment_.webDomain()) + QStringLiteral("."));
    content->addWidget(spaces);
    addStorageSections(content, this, environment_, shown);
}

}  // namespace orvsettings
