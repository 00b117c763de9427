// The Drive Changes page: the kept document edits, the changes that need attention and the
// unfinished uploads with their repairs (each asked first), the five switches of what the file
// manager may change, and the list of names never uploaded.
#include "app/settings/OrvSettingsPages.h"
#include "app/settings/OrvSettingsTexts.h"

#include "Server/mounts/OrvPendingWrites.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace orvsettings {

namespace {

// The status line of a list: the text as it is, wrapping.
void addStatus(Section* section, const std::string& status, const char* name) {
    // An empty status adds no row, so callers pass the model's text without checking it.
    if (status.empty()) return;
    auto* line = plainLabel(text(status));
    line->setObjectName(QString::fromLatin1(name));
    section->addRow(line);
}

// The shared message gets its full stop here, because this row shows it as a whole sentence.
void addSignInNote(Section* section) {
    auto* note = new RowLabel("person.crop.circle.badge.exclamationmark",
                              text(std::string(OrvPendingWrites::signInToActMessage) + "."));
    note->setObjectName(QStringLiteral("signInNote"));
    section->addRow(note);
}

// Takes the full number of rows, not the number left out; hiddenRowsNote() works out the rest, and
// an empty answer means no row is added.
void addCutNote(Section* section, std::size_t count) {
    const auto note = hiddenRowsNote(count, QLocale());
    if (note.empty()) return;
    auto* label = new RowLabel("ellipsis.circle", text(note));
    label->setObjectName(QStringLiteral("cutNote"));
    section->addRow(label);
}

// A row of a repair list: its symbol, its title (one line) and detail, then its buttons.
QWidget* listRow(std::string_view symbol, const std::string& title, const std::optional<std::string>& detail,
                 const std::vector<QPushButton*>& buttons) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The label has stretch 1 and the buttons 0, so the text takes the spare width and the buttons
    // stay at the right edge. They are aligned to the top, level with the title when the detail
    // wraps.
    layout->addWidget(new RowLabel(symbol, text(title), detail ? std::optional<QString>(text(*detail)) : std::nullopt), 1);
    for (auto* button : buttons) layout->addWidget(button, 0, Qt::AlignTop);
    return row;
}

QPushButton* button(const QString& title, const QString& name, bool enabled) {
    auto* b = new QPushButton(title);
    b->setObjectName(name);
    b->setEnabled(enabled);
    return b;
}

}  // namespace

OrvFinderChangesSettings::OrvFinderChangesSettings(const OrvSettingsEnvironment& environment, QWidget* parent)
    : Page(parent), environment_(environment) {
    // Any change of the account model marks the page for rebuilding. The handlers in build()
    // therefore call the model and leave the redrawing to this subscription.
    subscription_ = environment_.account->changes().subscribe([this] { invalidate(); });
    // The list is made once here and not in build(). A rebuild caused by the model thus leaves the
    // name being typed and the refusal text in place.
    ignoreList_ = new OrvIgnoreListSection(environment_, this);
    kept()->addWidget(ignoreList_);
    rebuildNow();
}

// Draws the page from the model's present state. The first three sections appear when they have
// something to tell, the switches each time. A click comes later, when the model's rows may have
// changed, so the handlers copy the row they act on and keep only the model by reference; the
// model has to outlive the page.
void OrvFinderChangesSettings::build(QVBoxLayout* content) {
    auto& model = *environment_.account;
    const auto domain = environment_.webDomain();
    const bool signedIn = model.signedInAs().has_value();
    // The handlers call window->window() at the click, so the question is attached to whatever
    // top-level window holds the page at that moment.
    QWidget* window = this;

    // 1. Document edits.
    const auto& documents = model.documentRecovery();
    // A status alone is enough to show the section. When the last edit has been dealt with, the
    // list is empty but the message about the result still has a place.
    if (!documents.empty() || !model.documentRecoveryStatus().empty()) {
        auto* section = new Section(QStringLiteral("Document edits"));
        section->setObjectName(QStringLiteral("documentEdits"));
        // One flag serves every button of this section: signed out, or while a document is being
        // recovered, all of them are disabled. This keeps a second repair from being started from
        // here while one runs.
        const bool usable = signedIn && !model.recoveringDocument();
        // At most shownRows rows are drawn. With one document more than that, the last gets no
        // row, and the note below the list is given the full count.
        for (std::size_t i = 0; i < std::min(documents.size(), shownRows); ++i) {
            const auto& row = documents[i];
            std::vector<QPushButton*> buttons;
            if (row.conflictCopyURL) {
                auto* open = button(QStringLiteral("Open Conflict Copy"), QStringLiteral("openConflictCopy"), usable);
                // The URL is copied into the handler. The opener is optional, and without one the
                // click does nothing.
                connect(open, &QPushButton::clicked, this, [this, url = *row.conflictCopyURL] {
                    if (environment_.openUrl) environment_.openUrl(url);
                });
                buttons.push_back(open);
            }
            if (row.canExport()) {
                auto* save = button(QStringLiteral("Save a Copy\u2026"), QStringLiteral("saveCopy"), usable);
                // Saving a copy goes straight to the model without a question, unlike the retry
                // and the clearing below.
                connect(save, &QPushButton::clicked, this, [&model, row] { model.saveDocumentCopy(row); });
                buttons.push_back(save);
            }
            if (row.canRetry) {
                auto* retry = button(QStringLiteral("Retry\u2026"), QStringLiteral("retryDocument"), usable);
                // The click only asks. The model is called from the inner function given to
                // confirm(), which carries its own copy of the row, because the one in the loop is
                // a reference into the model's list.
                connect(retry, &QPushButton::clicked, this, [window, &model, row] {
                    confirm(window->window(), QStringLiteral("retryDocumentConfirmation"),
                            QStringLiteral("Retry this document edit?"),
                            QStringLiteral("Orvale sends the same saved edit. A newer overlapping edit produces a "
                                           "conflict copy; the original is preserved. If Orvale cannot confirm the "
                                           "result, your copy stays here."),
                            QStringLiteral("Retry Saved Edit"), false, [&model, row] { model.retryDocumentSave(row); });
                });
                buttons.push_back(retry);
            }
            if (row.canClear) {
                auto* clearCopy = button(QStringLiteral("Clear Recovery Copy\u2026"), QStringLiteral("clearDocument"), usable);
                // The text tells the user what is lost and what is not: the saved Markdown and its
                // base go from this computer, nothing online changes. Keep it in step with what
                // clearDocumentSave() does.
                connect(clearCopy, &QPushButton::clicked, this, [window, &model, row] {
                    confirm(window->window(), QStringLiteral("clearDocumentConfirmation"),
                            QStringLiteral("Clear this recovery copy?"),
                            QStringLiteral("This removes only the saved Markdown and its unused edit base on this "
                                           "computer. Nothing online changes. Save a copy first if this edit was "
                                           "never sent. Unconfirmed edits cannot be cleared."),
                            QStringLiteral("Clear Recovery Copy"), true, [&model, row] { model.clearDocumentSave(row); });
                });
                buttons.push_back(clearCopy);
            }
            section->addRow(listRow("doc.text", row.title, row.detail, buttons));
        }
        addCutNote(section, documents.size());
        // No look at the rows is needed here, since every button of this section depends on being
        // signed in. The two sections below check first whether a row has an action that needs it.
        if (!signedIn) addSignInNote(section);
        addStatus(section, model.documentRecoveryStatus(), "documentStatus");
        section->setFooter(QStringLiteral("Unconfirmed edits are kept until Orvale confirms the result. Save a "
                                          "Markdown copy before clearing an edit that was never sent. Clearing a "
                                          "recovery copy changes nothing online."));
        content->addWidget(section);
    }

    // One list from the model feeds two sections. It is split in a single pass that keeps the
    // order within each part; every kind other than write counts as an upload.
    std::vector<OrvPendingWrite> writeRows, uploadRows;
    for (const auto& row : model.pendingWrites())
        (row.kind == OrvPendingWrite::Kind::write ? writeRows : uploadRows).push_back(row);

    // 2. Changes that need attention.
    if (!writeRows.empty() || !model.recoveryStatus().empty()) {
        // Like the document edits, this section stays while there is a status to show, even with
        // no rows left.
        auto* section = new Section(QStringLiteral("Changes need attention"));
        section->setObjectName(QStringLiteral("changesNeedAttention"));
        for (std::size_t i = 0; i < std::min(writeRows.size(), shownRows); ++i) {
            const auto& row = writeRows[i];
            std::vector<QPushButton*> buttons;
            if (row.canDismiss) {
                // Dismissing is possible while signed out, because it only ends the tracking on
                // this computer and sends nothing. A recovery in progress still disables it.
                auto* dismiss = button(QStringLiteral("Dismiss\u2026"), QStringLiteral("dismiss"), !model.recovering());
                // The domain is copied too: the question is put together at the click, after
                // build() and its local variables are gone.
                connect(dismiss, &QPushButton::clicked, this, [window, &model, row, domain] {
                    confirm(window->window(), QStringLiteral("dismissConfirmation"), QStringLiteral("Dismiss this change?"),
                            text("Orvale already retried this, and Orv can't say whether it was saved. Check it on " +
                                 domain + " first. Dismissing only stops Orvale tracking it: nothing is sent, and "
                                          "nothing on " +
                                 domain + " or on this computer is changed or deleted. If it didn't save, make the "
                                          "change again."),
                            QStringLiteral("Dismiss Change"), false, [&model, row] { model.dismissWrite(row); });
                });
                buttons.push_back(dismiss);
            }
            if (row.canRetry) {
                // A retry has to reach the service, so it needs the sign-in as well as no recovery
                // in progress.
                auto* retry = button(QStringLiteral("Retry Safely\u2026"), QStringLiteral("retrySafely"),
                                     !model.recovering() && signedIn);
                connect(retry, &QPushButton::clicked, this, [window, &model, row] {
                    confirm(window->window(), QStringLiteral("retryConfirmation"), QStringLiteral("Retry this saved change?"),
                            QStringLiteral("The original change is reused, so it can't be applied twice. If the "
                                           "result is still unclear, it stays here for review. If it was never saved "
                                           "online, it leaves this list and you can make the change again."),
                            QStringLiteral("Retry Saved Change"), false, [&model, row] { model.retryWrite(row); });
                });
                buttons.push_back(retry);
            }
            section->addRow(listRow("exclamationmark.triangle.fill", row.title, row.detail, buttons));
        }
        addCutNote(section, writeRows.size());
        // The note appears only if signing in would enable something, that is, if some row can be
        // retried. With rows that can only be dismissed it would mislead. All rows are checked,
        // including those beyond shownRows.
        if (!signedIn && std::any_of(writeRows.begin(), writeRows.end(), [](const auto& r) { return r.canRetry; }))
            addSignInNote(section);
        addStatus(section, model.recoveryStatus(), "recoveryStatus");
        // The footer is computed from the rows, so it is made anew at each rebuild along with
        // them.
        section->setFooter(text(changesFooter(writeRows, domain)));
        content->addWidget(section);
    }

    // 3. Unfinished uploads.
    if (!uploadRows.empty() || !model.uploadStatus().empty() || model.uploadsReadError()) {
        // A read error also opens this section. Otherwise an unreadable list would look the same
        // as having no unfinished uploads.
        auto* section = new Section(QStringLiteral("Uploads not finished"));
        section->setObjectName(QStringLiteral("uploadsNotFinished"));
        for (std::size_t i = 0; i < std::min(uploadRows.size(), shownRows); ++i) {
            const auto& row = uploadRows[i];
            std::vector<QPushButton*> buttons;
            if (row.canDiscard) {
                // Unlike dismissing a change, discarding an upload needs the sign-in.
                auto* discard = button(QStringLiteral("Discard Upload\u2026"), QStringLiteral("discardUpload"),
                                       !model.recovering() && signedIn);
                // The question spells out the case that surprises: a file still in the folder
                // stays on this computer but no longer uploads, and has to be copied in again.
                connect(discard, &QPushButton::clicked, this, [window, &model, row, domain] {
                    confirm(window->window(), QStringLiteral("discardConfirmation"), QStringLiteral("Discard this upload?"),
                            text("Only the unfinished upload is dropped. Nothing is deleted on " + domain +
                                 ", and no file on this computer is deleted. Discard it only if you removed the file "
                                 "from the file manager: if the file is still there, it stays on this computer but "
                                 "will not upload, and the file manager shows an error on it. To upload it after "
                                 "all, copy it into the folder again."),
                            QStringLiteral("Discard Upload"), true, [&model, row] { model.discardUpload(row); });
                });
                buttons.push_back(discard);
            }
            section->addRow(listRow("arrow.up.circle", row.title, row.detail, buttons));
        }
        addCutNote(section, uploadRows.size());
        if (!signedIn && std::any_of(uploadRows.begin(), uploadRows.end(), [](const auto& r) { return r.canDiscard; }))
            addSignInNote(section);
        // The error is a row of its own next to any uploads that are listed, and apart from the
        // status, which can be present at the same time.
        if (const auto& error = model.uploadsReadError())
            section->addRow(new RowLabel("exclamationmark.triangle", text(*error)));
        addStatus(section, model.uploadStatus(), "uploadStatus");
        section->setFooter(QStringLiteral("These uploads aren't confirmed online yet. A file that is still in the file "
                                          "manager keeps uploading on its own."));
        content->addWidget(section);
    }

    // 4. The switches.
    auto* switches = new Section(QStringLiteral("Let the file manager change Orvale  \u00b7  Beta"));
    switches->setObjectName(QStringLiteral("switches"));
    // One row of the table below: what the switch shows, its present value and the model's setter.
    // The detail is a std::string and not a literal because the deletion text contains the domain.
    struct Switch {
        const char* symbol;
        const char* title;
        std::string detail;
        bool on;
        // A pointer to the setter lets one loop connect all the switches. A new switch needs only
        // a table entry with a getter and a setter of this signature.
        void (OrvAccountModel::*set)(bool);
    };
    // The table's order is the order on the page. The values are read once per build, so a switch
    // changed elsewhere shows its new position after the next rebuild.
    const Switch rows[] = {
        {"arrow.up.doc", "Upload new files", "Drop files into a Orvale folder to upload them.", model.fileUploads(),
         &OrvAccountModel::setFileUploads},
        {"folder.badge.plus", "Create and organize folders", "Make, rename and move folders in projects you can edit.",
         model.folderChanges(), &OrvAccountModel::setFolderChanges},
        {"arrow.left.arrow.right", "Organize files",
         "Move files between folders, projects and spaces. Rename files you uploaded.", model.fileOrganization(),
         &OrvAccountModel::setFileOrganization},
        {"square.and.arrow.down", "Save changes to files",
         "An edit saves back to Orvale as a new version, and earlier versions are kept. If someone else saved first, "
         "yours stays on this computer and nothing is replaced.",
         model.fileSaves(), &OrvAccountModel::setFileSaves},
        {"trash", "Delete files and folders",
         "The file manager asks first. Deleted items go to Deleted files on " + domain +
             " for 30 days, and a restored folder comes back with its files. The desktop's Trash is not used.",
         model.fileDeletion(), &OrvAccountModel::setFileDeletion},
    };
    for (const auto& row : rows) {
        // The setter is copied into the handler by itself. The table is local to build(), so a
        // reference to the row would dangle by the time the switch is used.
        auto* switchRow = new SwitchRow(row.symbol, QString::fromUtf8(row.title), text(row.detail), row.on,
                                        [&model, set = row.set](bool on) { (model.*set)(on); });
        // The English title doubles as the object name, so rewording a title also changes the name
        // by which the row is found.
        switchRow->setObjectName(QString::fromUtf8(row.title));
        switches->addRow(switchRow);
    }
    // The footer depends on the saving switch, as the fate of an edit does: saved back when it is
    // on, kept on this computer with a warning badge when it is off.
    switches->setFooter(model.fileSaves()
                            ? QStringLiteral("Each change reaches everyone in the space. Files you can rename, move or "
                                             "delete also look editable to the system, and with saving on, an edit "
                                             "really is saved back.")
                            : QStringLiteral("Each change reaches everyone in the space. Files you can rename, move or "
                                             "delete also look editable to the system. With saving off, an edit stays "
                                             "on this computer with a warning badge and Orvale keeps the original."));
    content->addWidget(switches);
}

// ---- the names never uploaded ----

OrvIgnoreListSection::OrvIgnoreListSection(const OrvSettingsEnvironment& environment, QWidget* parent)
    : Section(QString(), parent), environment_(environment) {
    // The fixed rows are made once, here. Afterwards redraw() replaces only the contents of list_
    // and updates the other widgets in place, so the text field survives each change of the list.
    setObjectName(QStringLiteral("ignoreList"));
    addRow(new RowLabel("nosign", QStringLiteral("Don't upload these files"),
                        QStringLiteral("New files with these names stay on this computer. Files already on Orvale "
                                       "aren't changed.")));
    // The names have a box and layout of their own, so redraw() can empty it without touching the
    // rows around it.
    auto* listBox = new QWidget;
    list_ = new QVBoxLayout(listBox);
    list_->setContentsMargins(0, 0, 0, 0);
    addRow(listBox);
    auto* addRowWidget = new QWidget;
    auto* addLayout = new QHBoxLayout(addRowWidget);
    addLayout->setContentsMargins(0, 0, 0, 0);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("ignorePattern"));
    field_->setAccessibleName(QStringLiteral("Add"));
    field_->setPlaceholderText(QStringLiteral("*.bak"));
    addLayout->addWidget(field_, 1);
    addButton_ = new QPushButton(QStringLiteral("Add"));
    addButton_->setObjectName(QStringLiteral("addPattern"));
    addLayout->addWidget(addButton_);
    addRow(addRowWidget);
    refusalLabel_ = caption({}, nullptr, true);
    refusalLabel_->setObjectName(QStringLiteral("ignoreRefusal"));
    addRow(refusalLabel_);
    auto* restoreRow = new QWidget;
    auto* restoreLayout = new QHBoxLayout(restoreRow);
    restoreLayout->setContentsMargins(0, 0, 0, 0);
    restoreLayout->addStretch(1);
    restore_ = new QPushButton(QStringLiteral("Restore Defaults"));
    restore_->setObjectName(QStringLiteral("restoreDefaults"));
    restoreLayout->addWidget(restore_);
    addRow(restoreRow);
    setFooter(QStringLiteral("* matches any characters and ? matches one. Capital letters don't matter. A name only, "
                             "not a folder path."));
    // Return calls add() even while the Add button is disabled, so add() has to judge the text
    // itself and can't rely on the button's state.
    connect(field_, &QLineEdit::returnPressed, this, [this] { add(); });
    // Each keystroke redraws, which is what keeps the Add button in step with the field. A refusal
    // stays visible meanwhile, since redraw() doesn't clear it.
    connect(field_, &QLineEdit::textChanged, this, [this] { redraw(); });
    connect(addButton_, &QPushButton::clicked, this, [this] { add(); });
    connect(restore_, &QPushButton::clicked, this, [this] { restoreDefaults(); });
    // Must come after all widgets exist, because redraw() uses the field, both buttons and the
    // refusal label.
    reload();
}

// Takes the stored list as the truth and replaces the one in memory. It leaves refusal_ alone.
void OrvIgnoreListSection::reload() {
    patterns_ = OrvIgnoreList::patterns(environment_.ignoreList);
    redraw();
}

// Builds the rows anew from patterns_ instead of patching them, because each Remove button holds
// its position. Of three names, removing the one at 1 moves the last from 2 to 1, and its old
// button would point past the end.
void OrvIgnoreListSection::redraw() {
    clear(list_);
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        // The display form is for the eye only. Removal goes by position, so the shown text never
        // has to be turned back into a pattern.
        const auto shown = text(OrvIgnoreList::display(patterns_[i]));
        auto* label = plainLabel(shown, row, false);
        label->setFont(QFont(QStringLiteral("monospace")));
        layout->addWidget(label, 1);
        auto* remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("remove:%1").arg(i));
        remove->setIcon(symbolIcon("minus.circle"));
        remove->setAutoRaise(true);
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAccessibleName(QStringLiteral("Remove ") + shown);
        // this-> is needed: inside this loop the plain name remove is the button, which hides the
        // method.
        connect(remove, &QToolButton::clicked, this, [this, i] { this->remove(static_cast<int>(i)); });
        layout->addWidget(remove);
        list_->addWidget(row);
    }
    if (patterns_.empty())
        list_->addWidget(caption(QStringLiteral("No names are skipped. Every new file uploads.")));
    // Judged on the trimmed text, not on the raw contents of the field.
    addButton_->setEnabled(!OrvAccountModel::trimmed(field_->text().toStdString()).empty());
    refusalLabel_->setText(text(refusal_));
    refusalLabel_->setVisible(!refusal_.empty());
    // There is nothing to restore while the list equals the defaults.
    restore_->setEnabled(!OrvIgnoreList::isDefault(patterns_));
}

// Checks the typed name, then looks for a duplicate, then saves, and only then changes what is
// shown. Each early return keeps the list and the typed text, so the user can correct the name and
// try again.
void OrvIgnoreListSection::add() {
    const auto typed = field_->text().toStdString();
    if (const auto refused = OrvIgnoreList::refusal(typed)) {
        refusal_ = *refused;
        return redraw();
    }
    auto added = OrvIgnoreList::adding(typed, patterns_);
    // adding() hands back the same list when the name is already covered, so equality is the test
    // for a duplicate and nothing is written.
    if (added == patterns_) {
        refusal_ = "That name is already on the list.";
        return redraw();
    }
    try {
        // Saved before patterns_ is replaced: if this throws, the page still shows the list as it
        // was before.
        OrvIgnoreList::set(added, environment_.ignoreList);
    } catch (const std::exception& e) {
        refusal_ = std::string("The list could not be saved: ") + e.what();
        return redraw();
    }
    patterns_ = std::move(added);
    refusal_.clear();
    // Clearing the field sets off redraw() at once through textChanged, so patterns_ and refusal_
    // must already hold their new values here.
    field_->clear();
    redraw();
}

void OrvIgnoreListSection::remove(int position) {
    // A position outside the list is ignored; erasing there would be undefined behaviour.
    if (position < 0 || position >= static_cast<int>(patterns_.size())) return;
    // Works on a copy, so a failed save leaves patterns_ and the visible rows unchanged.
    auto fewer = patterns_;
    fewer.erase(fewer.begin() + position);
    try {
        OrvIgnoreList::set(fewer, environment_.ignoreList);
    } catch (const std::exception& e) {
        refusal_ = std::string("The list could not be saved: ") + e.what();
        return redraw();
    }
    patterns_ = std::move(fewer);
    refusal_.clear();
    redraw();
    // With a name gone from the list, files it held back may now upload, so the drive is told.
    // This comes after the save and is skipped when saving fails; add() sends no such signal, as
    // it only lengthens the list.
    if (environment_.signalExcludedFromSyncResolved) environment_.signalExcludedFromSyncResolved();
}

// Follows the same order as remove(): store, then show, then signal. The signal is sent because
// the defaults may lack names that the user had added.
void OrvIgnoreListSection::restoreDefaults() {
    try {
        OrvIgnoreList::restoreDefaults(environment_.ignoreList);
    } catch (const std::exception& e) {
        refusal_ = std::string("The list could not be saved: ") + e.what();
        return redraw();
    }
    // Read back from the store, because the call above doesn't return the list it wrote.
    patterns_ = OrvIgnoreList::patterns(environment_.ignoreList);
    refusal_.clear();
    redraw();
    if (environment_.signalExcludedFromSyncResolved) environment_.signalExcludedFromSyncResolved();
}

}  // namespace orvsettings
