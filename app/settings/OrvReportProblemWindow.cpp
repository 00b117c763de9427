/*
 * Builds the report form and keeps it in step with its model. User actions go straight to the
 * model, and its changed() signal brings them back through redraw(), which sets every variable
 * part of the window from the model's values. The window therefore holds no state of its own
 * beyond the widgets, and the model, kept by reference, must outlive it. The preview is a separate
 * dialog filled once from composeReport().
 */
#include "app/settings/OrvReportProblemWindow.h"

#include "app/settings/OrvReportProblemModel.h"
#include "app/settings/OrvSettingsRows.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

OrvReportProblemWindow::OrvReportProblemWindow(OrvReportProblemModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model) {
    setObjectName(QStringLiteral("reportProblemWindow"));
    setWindowTitle(QStringLiteral("Report a Problem"));
    setFixedSize(500, 440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* heading = orvsettings::plainLabel(QStringLiteral("What happened?"), this, false);
    auto font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    column->addWidget(heading);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("description"));
    text_->setMinimumHeight(140);
    column->addWidget(text_, 1);
    diagnostics_ = new QCheckBox(QStringLiteral("Include diagnostics"), this);
    diagnostics_->setObjectName(QStringLiteral("includeDiagnostics"));
    column->addWidget(diagnostics_);
    // This tells the user what the report adds and removes, so it has to change together with the
    // model's statusLines() and the log that is read.
    column->addWidget(orvsettings::caption(
        QStringLiteral("App and system versions, the drive's status and counts, and the last 30 minutes of this app's "
                       "log. Tokens, keys, link secrets and email addresses are removed first."),
        this));
    // Decided once while the window is built, since canSend() depends on the build and not on the
    // model's state.
    if (!OrvReportProblemModel::canSend())
        column->addWidget(new orvsettings::RowLabel(
            "info.circle", QStringLiteral("This build can't send reports. Save or copy the report and email it to the "
                                          "Orvale team.")));
    // Starts empty; redraw() fills it and hides it while there is no outcome.
    outcome_ = orvsettings::caption({}, this);
    outcome_->setObjectName(QStringLiteral("outcome"));
    outcome_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(outcome_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    preview_ = new QPushButton(QStringLiteral("Preview\u2026"), this);
    buttons->addWidget(preview_);
    buttons->addStretch(1);
    reading_ = orvsettings::caption(QStringLiteral("Reading diagnostics\u2026"), this);
    buttons->addWidget(reading_);
    copy_ = new QPushButton(QStringLiteral("Copy"), this);
    copy_->setObjectName(QStringLiteral("copy"));
    buttons->addWidget(copy_);
    save_ = new QPushButton(QStringLiteral("Save Report\u2026"), this);
    save_->setObjectName(QStringLiteral("saveReport"));
    buttons->addWidget(save_);
    column->addLayout(buttons);

    connect(text_, &QPlainTextEdit::textChanged, this, [this] { model_.setText(text_->toPlainText().toStdString()); });
    // clicked comes only from the user, not from the setChecked() in redraw(), so a redraw is not
    // fed back to the model as a new choice.
    connect(diagnostics_, &QCheckBox::clicked, this, [this](bool on) { model_.setIncludeDiagnostics(on); });
    connect(preview_, &QPushButton::clicked, this, [this] { preview(); });
    connect(copy_, &QPushButton::clicked, this, [this] { model_.copyReport(); });
    connect(save_, &QPushButton::clicked, this, [this] { model_.saveReport(); });
    connect(&model_, &OrvReportProblemModel::changed, this, [this] { redraw(); });
    // The model may already hold a text or an outcome from before this window, and no signal would
    // announce them.
    redraw();
}

void OrvReportProblemWindow::redraw() {
    const auto text = QString::fromStdString(model_.text());
    // While the user types, the model already has the same text and the editor is left alone;
    // setting it again would move the cursor to the start and drop the undo history. Only a change
    // from elsewhere, such as reset(), gets past this test.
    if (text_->toPlainText() != text) {
        // Keeps setPlainText() from coming back through textChanged as if the user had typed.
        const QSignalBlocker block(text_);
        text_->setPlainText(text);
    }
    diagnostics_->setChecked(model_.includeDiagnostics());
    outcome_->setText(QString::fromStdString(model_.outcome()));
    auto palette = outcome_->palette();
    palette.setColor(QPalette::WindowText,
                     model_.outcomeIsError() ? orvsettings::errorColor() : orvsettings::secondaryColor());
    outcome_->setPalette(palette);
    outcome_->setVisible(!model_.outcome().empty());
    // Shown only while a read runs that the report needs. Unticking the diagnostics box hides it
    // and enables the buttons at once, though the read goes on.
    reading_->setVisible(!model_.canCompose());
    for (auto* button : {preview_, copy_, save_}) button->setEnabled(model_.canCompose());
}

void OrvReportProblemWindow::preview() {
    // Lives on the heap because open() returns at once; it deletes itself when closed, or goes
    // with this window if that is destroyed first.
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("reportPreview"));
    // Blocks input to the form behind it, so the description can't be edited while its preview is
    // open.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setFixedSize(560, 460);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    column->addWidget(orvsettings::plainLabel(QStringLiteral("This is everything the report contains."), sheet));
    auto* report = new QPlainTextEdit(sheet);
    report->setObjectName(QStringLiteral("reportText"));
    report->setReadOnly(true);
    report->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A snapshot with the secrets already removed. Copy and Save compose again, so the time and
    // the drive status in them can be later than those shown here.
    report->setPlainText(QString::fromStdString(model_.composeReport()));
    column->addWidget(report, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), sheet);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    row->addWidget(done);
    column->addLayout(row);
    sheet->open();
}
