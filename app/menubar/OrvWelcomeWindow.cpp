/*
 * Builds the five step pages once, side by side in a stack, and from then on only picks which one
 * shows. Each status change goes first to the polling state and then to render(), which reads the
 * headline again and sets page, dots and keyboard focus from it. The buttons send commands or
 * close the window; none of them turns a page, so the page follows the status alone. Show and hide
 * events tell the polling state when the window is on screen. The status, model and commands are
 * plain pointers in the context and must outlive the window.
 */
#include "app/menubar/OrvWelcomeWindow.h"

#include "app/menubar/OrvAccountModel.h"
#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvPanelCommands.h"
#include "app/menubar/OrvPanelWidgets.h"
#include "app/menubar/OrvSymbols.h"
#include "app/shell/Screenshots.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace {

using Content = OrvWelcomeState::Content;
using orvpanel::plainLabel;

// The size is a multiple of the label's own point size, so the title grows with the desktop's font
// setting.
QLabel* title(const QString& text, const char* name) {
    auto* label = plainLabel(text);
    label->setObjectName(name);
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Wrapping matters because the window has a fixed width: 460 less the two margins of 32 leaves 396
// pixels for the text. A scale below 1 makes a caption, as 0.85 does on the turn-on page.
QLabel* secondary(const QString& text, const char* name, double scale = 1.0) {
    auto* label = plainLabel(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("color: #86868b;");
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    return label;
}

// A step's page: its widgets one under the other, at the top, centred.
QVBoxLayout* stepPage(QWidget*& page, const char* name, int spacing) {
    auto* layout = orvpanel::namedColumn(page, name, spacing);
    layout->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return layout;
}

}  // namespace

// state_ takes the status by reference, so the null check has to happen in the initialiser, before
// the body runs. It reads context_, not the moved-from parameter, which works because context_ is
// declared before state_ in the class.
OrvWelcomeWindow::OrvWelcomeWindow(Context context)
    : QWidget(nullptr, Qt::Window),
      context_(std::move(context)),
      state_((context_.status ? *context_.status : throw std::invalid_argument("the welcome needs the drive status")),
             context_.mainThread) {
    if (!context_.model || !context_.commands || !context_.mainThread)
        throw std::invalid_argument("the welcome window needs the account model, the commands and the main thread");
    setObjectName("welcomeWindow");
    setWindowTitle("Welcome to Orvale");
    setFixedSize(width, height);
    anchor_ = std::make_shared<OrvWindowAnchor>(this);

    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(32, 36, 32, 32);
    whole->setSpacing(18);
    whole->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto* icon = new QLabel;
    icon->setObjectName("appIcon");
    icon->setPixmap(orvsymbols::appIcon(72));
    icon->setFixedSize(72, 72);
    whole->addWidget(icon, 0, Qt::AlignHCenter);
    auto* wordmark = plainLabel("Orvale");
    wordmark->setObjectName("wordmark");
    wordmark->setAccessibleName("Orvale");
    auto font = wordmark->font();
    font.setPixelSize(24);
    font.setBold(true);
    wordmark->setFont(font);
    whole->addWidget(wordmark, 0, Qt::AlignHCenter);

    dots_ = new QWidget;
    dots_->setObjectName("stepDots");
    auto* dots = new QHBoxLayout(dots_);
    dots->setContentsMargins(0, 0, 0, 0);
    dots->setSpacing(6);
    // The dots get no colour here. The first render() gives them one, since a label without the
    // "lit" property equals neither true nor false there.
    for (int i = 0; i < 3; ++i) {
        dotLabels_[i] = new QLabel;
        dotLabels_[i]->setObjectName(QString("stepDot%1").arg(i));
        dotLabels_[i]->setFixedSize(6, 6);
        dots->addWidget(dotLabels_[i]);
    }
    whole->addWidget(dots_, 0, Qt::AlignHCenter);

    // render() uses the Content value as the page index, so the pages must be added in the order
    // of that enum: sign-in form 0, not configured 1, adding 2, turn on 3, ready 4. A new content
    // needs its page at the same position.
    pages_ = new QStackedWidget;
    pages_->setObjectName("stepContent");
    pages_->addWidget(makeSignInPage());
    auto* notConfigured = new OrvNotConfiguredView(context_.helpPage);
    pages_->addWidget(notConfigured);
    pages_->addWidget(makeAddingPage());
    pages_->addWidget(makeTurnOnPage());
    pages_->addWidget(makeReadyPage());
    whole->addWidget(pages_, 1);

    // The polling state hears of the change before the drawing, so polling() already fits the new
    // headline when render() runs.
    statusChanges_ = context_.status->changes().subscribe([this] {
        state_.statusChanged();
        render();
    });
    // This comes last because render() uses the dots, the pages and openDrive_, which
    // makeReadyPage() sets.
    render();
}

OrvWelcomeWindow::~OrvWelcomeWindow() = default;

bool OrvWelcomeWindow::isNeeded(const OrvDriveStatus& status) { return OrvWelcomeState::isNeeded(status.headline()); }

QWidget* OrvWelcomeWindow::makeSignInPage() {
    QWidget* page = nullptr;
    auto* layout = stepPage(page, "signInStep", 14);
    layout->addWidget(secondary("Your Orvale spaces, right in the file manager.", "signInIntro"));
    // The form gets a function and not the anchor itself, so visibility is judged when the form
    // asks: it receives null while the window is hidden.
    auto* form = new OrvSignInForm(*context_.model, [this] { return anchor(); });
    layout->addWidget(form, 0, Qt::AlignHCenter);
    return page;
}

QWidget* OrvWelcomeWindow::makeAddingPage() {
    QWidget* page = nullptr;
    auto* layout = stepPage(page, "addingStep", 12);
    layout->addWidget(orvpanel::spinner("addingSpinner", 40), 0, Qt::AlignHCenter);
    layout->addWidget(secondary(QString::fromUtf8("Adding Orvale to the file manager…"), "addingText"));
    auto* retry = new QPushButton("Try Again");
    retry->setObjectName("tryAgainButton");
    retry->setFlat(true);
    retry->setCursor(Qt::PointingHandCursor);
    retry->setStyleSheet("QPushButton { color: #0a84ff; border: none; }");
    connect(retry, &QPushButton::clicked, this, [this] { context_.commands->tryAgain(); });
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    return page;
}

QWidget* OrvWelcomeWindow::makeTurnOnPage() {
    QWidget* page = nullptr;
    auto* layout = stepPage(page, "turnOnStep", 12);
    layout->addWidget(title("Turn on Orvale", "turnOnTitle"));
    layout->addWidget(secondary("Orvale's folder is switched off on this computer. Turn it on to see your spaces.",
                                "turnOnText"));
    auto* button = new QPushButton("Turn On Orvale");
    button->setObjectName("turnOnButton");
    button->setDefault(true);
    button->setMinimumHeight(32);
    // The page stays as it is after the click. It changes when the status reports a headline that
    // projects to another content.
    connect(button, &QPushButton::clicked, this, [this] { context_.commands->turnOn(); });
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addWidget(secondary("This window moves on by itself once Orvale is on.", "turnOnCaption", 0.85));
    return page;
}

QWidget* OrvWelcomeWindow::makeReadyPage() {
    QWidget* page = nullptr;
    auto* layout = stepPage(page, "readyStep", 12);
    auto* check = new QLabel;
    check->setObjectName("readySymbol");
    check->setPixmap(orvsymbols::pixmap("checkmark.circle.fill", orvsymbols::green(), 32));
    layout->addWidget(check, 0, Qt::AlignHCenter);
    layout->addWidget(title("You're all set", "readyTitle"));
    layout->addWidget(secondary("Orvlink lives in the panel. Click its icon any time to open your spaces or change "
                                "settings.",
                                "readyText"));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* done = new QPushButton("Done");
    done->setObjectName("doneButton");
    done->setMinimumHeight(32);
    // Closing hides the window without destroying it, and hideEvent() then tells the polling
    // state.
    connect(done, &QPushButton::clicked, this, [this] { close(); });
    buttons->addWidget(done);
    openDrive_ = new QPushButton("Open in the File Manager");
    openDrive_->setObjectName("openInFileManagerButton");
    openDrive_->setMinimumHeight(32);
    openDrive_->setDefault(true);
    connect(openDrive_, &QPushButton::clicked, this, [this] {
        context_.commands->openDrive();
        close();
    });
    buttons->addWidget(openDrive_);
    layout->addLayout(buttons);
    return page;
}

// Dots and page are derived separately: the dots from the headline alone, the page also from
// whether the drive is configured. The context's isConfigured wins when it is set; otherwise the
// status answers.
void OrvWelcomeWindow::render() {
    const auto headline = context_.status->headline();
    const auto step = OrvWelcomeState::step(headline);
    const bool configured = context_.isConfigured ? context_.isConfigured() : context_.status->configured();
    const auto before = content_;
    content_ = OrvWelcomeState::content(headline, configured);
    pages_->setCurrentIndex(static_cast<int>(content_));
    for (int i = 0; i < 3; ++i) {
        const bool lit = OrvWelcomeState::dotLit(step, i);
        // A style sheet set again polishes the label again even when unchanged: a change only.
        if (dotLabels_[i]->property("lit") == QVariant(lit)) continue;
        dotLabels_[i]->setProperty("lit", lit);
        dotLabels_[i]->setStyleSheet(lit ? "background: #0a84ff; border-radius: 3px;"
                                         : "background: rgba(134, 134, 139, 77); border-radius: 3px;");
    }
    dots_->setAccessibleName(QString("Step %1 of 3").arg(OrvWelcomeState::stepNumber(step)));
    // Without a root URL there is no folder to open, so the button stays disabled until a later
    // status brings one.
    openDrive_->setEnabled(context_.status->rootURL().has_value());
    // The status may be announced every 2 s while polling. Moving the focus only on a new page, or
    // when nothing has it, keeps a refresh from taking the keyboard away from a field in use.
    if (content_ != before || !focusWidget()) {
        // The keyboard goes to what the step asks for first.
        if (auto* page = pages_->currentWidget()) {
            // The first match wins: the sign-in form, then the turn-on button, then the ready
            // page's open button. isVisibleTo() also works before the window is shown, and is
            // false while another page is current. The adding and not-configured pages match none
            // of these.
            if (auto* form = page->findChild<OrvSignInForm*>())
                form->focusFirstField();
            else if (auto* button = page->findChild<QPushButton*>("turnOnButton"))
                button->setFocus();
            else if (openDrive_->isVisibleTo(this) && openDrive_->isEnabled())
                openDrive_->setFocus();
        }
    }
    // Each step as it comes, for the screenshots of tests and the demo.
    if (isVisible() && content_ != before) screenshots::saveVisibleWindows();
}

// Half the window's size is taken from the middle of the usable screen area: with a middle of
// (959, 519) the window goes to (959 - 230, 519 - 250) = (729, 269). centred_ is set even when
// there is no screen, so later calls leave the position alone.
void OrvWelcomeWindow::showWindow() {
    if (!centred_) {
        centred_ = true;
        if (auto* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
    }
    show();
    raise();
    activateWindow();
    // Asked here as well as by the polling, since a window that is already visible gets no new
    // show event.
    context_.status->refresh(false);
}

std::shared_ptr<OrvSignInAnchor> OrvWelcomeWindow::anchor() {
    if (!isVisible()) return nullptr;
    return anchor_;
}

// The window already counts as visible here, so render() can save a screenshot if the content
// changed while it was hidden.
void OrvWelcomeWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    state_.shown();
    render();
}

// Ends the on-screen period that showEvent() began; without it the polling state would go on as if
// the window were visible.
void OrvWelcomeWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    state_.hidden();
}
