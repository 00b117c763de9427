/*
 * Builds the sign-in widgets and ties them to the account model, and supplies the Qt windows that
 * a passkey sign-in needs. Typing writes to the model, the buttons call its sign-in methods, and
 * each model change runs render(), which sets the widgets from the model again. For a passkey the
 * form passes on an anchor for its window; the anchor reports when that window closes and makes
 * the sheet that asks for the key. The PIN prompt can be called from another thread and shows its
 * dialog on the GUI thread.
 */
#include "app/menubar/OrvSignInForm.h"

#include "app/menubar/OrvPanelWidgets.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <utility>

using orvpanel::plainLabel;
using orvpanel::text;

OrvSignInForm::OrvSignInForm(OrvAccountModel& model, AnchorProvider anchorProvider, QWidget* parent)
    : QWidget(parent), model_(model), anchorProvider_(std::move(anchorProvider)) {
    setObjectName("signInForm");
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    email_ = new QLineEdit;
    email_->setObjectName("emailField");
    email_->setPlaceholderText("Email");
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // textEdited fires for the user's typing but not for setText, so render() can fill the field
    // without writing back to the model.
    connect(email_, &QLineEdit::textEdited, this, [this](const QString& value) { model_.setEmail(value.toStdString()); });
    column->addWidget(email_);

    password_ = new QLineEdit;
    password_->setObjectName("passwordField");
    password_->setPlaceholderText("Password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& value) { model_.setPassword(value.toStdString()); });
    connect(password_, &QLineEdit::returnPressed, this, [this] { model_.signIn(); });
    column->addWidget(password_);

    // The buttons are made without a parent; adding them to the column hands them to the form,
    // which deletes them.
    auto button = [&](const char* name, const QString& title) {
        auto* made = new QPushButton(title);
        made->setObjectName(name);
        made->setMinimumHeight(32);
        column->addWidget(made);
        return made;
    };
    signIn_ = button("signInButton", "Sign In");
    signIn_->setDefault(true);
    signIn_->setAutoDefault(true);
    connect(signIn_, &QPushButton::clicked, this, [this] { model_.signIn(); });
    google_ = button("googleButton", "Sign in with Google");
    connect(google_, &QPushButton::clicked, this, [this] {
        // The anchor is only tested here: the browser route needs a visible window to start from
        // but is not given it. The provider itself may be empty, and calling an empty
        // std::function would throw.
        if (anchorProvider_ && anchorProvider_()) model_.signInWithBrowser();
    });
    passkey_ = button("passkeyButton", "Sign in with a passkey");
    connect(passkey_, &QPushButton::clicked, this, [this] {
        if (!anchorProvider_) return;
        // Unlike the browser route, the passkey route takes the anchor along, since its sheet
        // opens over that window.
        if (auto anchor = anchorProvider_()) model_.signInWithPasskey(std::move(anchor));
    });

    // The status line keeps its 20 pixels when empty, so the form does not jump.
    auto* line = new QWidget;
    line->setObjectName("statusLine");
    line->setMinimumHeight(20);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addStretch(1);
    spinner_ = orvpanel::spinner("spinner");
    row->addWidget(spinner_);
    status_ = plainLabel({});
    status_->setObjectName("statusText");
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignCenter);
    row->addWidget(status_, 10);
    cancel_ = new QPushButton("Cancel");
    cancel_->setObjectName("cancelBrowserButton");
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelBrowserSignIn(); });
    row->addWidget(cancel_);
    row->addStretch(1);
    column->addWidget(line);

    // The subscription is kept in a member for the form's lifetime. The first render() is called
    // by hand because the model may already hold an e-mail, a status or a running sign-in.
    changes_ = model_.changes().subscribe([this] { render(); });
    render();
}

OrvSignInForm::~OrvSignInForm() = default;

void OrvSignInForm::render() {
    const auto email = text(model_.email());
    // setText moves the cursor to the end and clears the undo history, so it runs only when the
    // texts differ. Without the test, typing in the middle of the address would throw the cursor
    // to the end at each key.
    if (email_->text() != email) email_->setText(email);
    const auto password = text(model_.password());
    if (password_->text() != password) password_->setText(password);
    const bool busy = model_.busy();
    for (QWidget* control : {static_cast<QWidget*>(email_), static_cast<QWidget*>(password_),
                             static_cast<QWidget*>(signIn_), static_cast<QWidget*>(google_),
                             static_cast<QWidget*>(passkey_)})
        control->setEnabled(!busy);
    const auto status = text(model_.status());
    spinner_->setVisible(busy);
    status_->setText(status);
    status_->setVisible(busy || !status.isEmpty());
    status_->setStyleSheet(busy ? "color: #86868b;" : "color: #ff3b30;");
    cancel_->setVisible(busy && model_.status() == OrvAccountModel::waitingForBrowser);
    // A failed attempt hands the keyboard back to the password, ready to be typed again.
    if (std::exchange(wasBusy_, busy) && !busy && !status.isEmpty()) {
        password_->setFocus();
        password_->selectAll();
    }
}

void OrvSignInForm::focusFirstField() {
    // An address of spaces alone counts as empty.
    if (email_->text().trimmed().isEmpty())
        email_->setFocus();
    else
        password_->setFocus();
}

OrvSignInForm::AnchorProvider orvAnchorOfWindowOf(QWidget* inside) {
    struct Held {
        QPointer<QWidget> window;
        std::shared_ptr<OrvWindowAnchor> anchor;
    };
    // Copies of this function share one Held, so repeated calls give the same anchor while the
    // window stays the same. A new anchor is made when `inside` has moved to another window or the
    // old window was destroyed, which clears the QPointer. Once `inside` itself is gone the answer
    // is none.
    return [inside = QPointer<QWidget>(inside), held = std::make_shared<Held>()]() -> std::shared_ptr<OrvSignInAnchor> {
        if (!inside) return nullptr;
        QWidget* window = inside->window();
        if (!window->isVisible()) return nullptr;
        if (held->window != window || !held->anchor) {
            held->window = window;
            held->anchor = std::make_shared<OrvWindowAnchor>(window);
        }
        return held->anchor;
    };
}

OrvNotConfiguredView::OrvNotConfiguredView(const std::string& helpPage, QWidget* parent) : QWidget(parent) {
    setObjectName("notConfiguredView");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(6);
    auto* title = plainLabel("Orvale isn't set up on this computer yet.");
    title->setObjectName("notConfiguredTitle");
    auto font = title->font();
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* help = plainLabel("Get help at " + text(helpPage) + ".");
    help->setObjectName("notConfiguredHelp");
    help->setStyleSheet("color: #86868b;");
    help->setAlignment(Qt::AlignCenter);
    help->setWordWrap(true);
    column->addWidget(help);
}

// ---- the passkey sheet ------------------------------------------------------------------

OrvQtPasskeySheet::OrvQtPasskeySheet(QWidget* owner) : owner_(owner) {}

// Takes an open dialog down without calling its cancel callback.
OrvQtPasskeySheet::~OrvQtPasskeySheet() { dismiss(); }

void OrvQtPasskeySheet::present(std::function<void()> cancel) {
    // Keeps to one dialog at a time; an earlier one goes without its cancel callback being called.
    dismiss();
    auto* dialog = new QDialog(owner_);
    dialog->setObjectName("passkeySheet");
    dialog->setWindowTitle("Sign in with a passkey");
    dialog->setModal(true);
    // The dialog deletes itself when closed, so dialog_ is a QPointer that turns null instead of
    // dangling.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    auto* label = plainLabel(prompt);
    label->setObjectName("passkeyPrompt");
    label->setWordWrap(true);
    column->addWidget(label);
    auto* button = new QPushButton("Cancel");
    button->setObjectName("passkeyCancelButton");
    column->addWidget(button, 0, Qt::AlignRight);
    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
    // Only the user's cancel (the button, Escape, the window's close) reaches the ceremony.
    QObject::connect(dialog, &QDialog::rejected, dialog, [cancel = std::move(cancel)] {
        if (cancel) cancel();
    });
    dialog_ = dialog;
    // open() returns at once, unlike exec(), so the caller goes on while the sheet is up.
    dialog->open();
}

void OrvQtPasskeySheet::dismiss() {
    if (!dialog_) return;
    QPointer<QDialog> dialog = dialog_;
    // Cleared before the close, so a nested call finds nothing left to dismiss.
    dialog_ = nullptr;
    // Closing a visible QDialog rejects it, which would run the cancel callback; the signal is cut
    // off first.
    QObject::disconnect(dialog.data(), &QDialog::rejected, nullptr, nullptr);
    dialog->close();
}

std::function<std::optional<std::string>()> orvGuiPinPrompt() {
    return []() -> std::optional<std::string> {
        std::optional<std::string> pin;
        // Holding pin by reference works because both ways of running this finish before the outer
        // function returns.
        auto ask = [&pin] {
            bool ok = false;
            // Parented to the active modal dialog, such as an open passkey sheet, so that dialog
            // does not block the prompt.
            QWidget* owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : nullptr;
            auto entered = QInputDialog::getText(owner, "Security key PIN", "Enter your security key's PIN:",
                                                 QLineEdit::Password, {}, &ok);
            // A cancel leaves pin unset, while OK on an empty field gives an empty string.
            if (ok) pin = entered.toStdString();
            entered.fill(QChar(0));
        };
        if (!qApp) return std::nullopt;
        // A blocking queued call to the caller's own thread would deadlock, so on the GUI thread
        // the dialog is run directly.
        if (QThread::currentThread() == qApp->thread())
            ask();
        else
            QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
        return pin;
    };
}

// ---- the anchor -------------------------------------------------------------------------

class OrvWindowAnchor::Watch final : public QObject {
public:
    // The window is the parent, so the watch dies with it. The weak pointer lets the anchor go
    // without the watch keeping its observers alive.
    Watch(QWidget* window, std::weak_ptr<OrvObservable> closing) : QObject(window), closing_(std::move(closing)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Closing a shown window sends Close and then Hide, so subscribers can be told twice.
        // Returning false lets the window handle the event as usual.
        if (event->type() == QEvent::Hide || event->type() == QEvent::Close)
            if (auto closing = closing_.lock()) closing->notify();
        return false;
    }

private:
    std::weak_ptr<OrvObservable> closing_;
};

OrvWindowAnchor::OrvWindowAnchor(QWidget* window)
    : window_(window), closing_(std::make_shared<OrvObservable>()), watch_(new Watch(window, closing_)) {}

OrvWindowAnchor::~OrvWindowAnchor() {
    // Once the window is gone, it has taken the watch with it as its child; deleting it again
    // would be a double delete.
    if (window_) delete watch_;
}

bool OrvWindowAnchor::isVisible() const { return window_ && window_->isVisible(); }

OrvObservable::Subscription OrvWindowAnchor::onClosing(std::function<void()> closing) {
    return closing_->subscribe(std::move(closing));
}

std::shared_ptr<OrvPasskeySheet> OrvWindowAnchor::passkeySheet() {
    return std::make_shared<OrvQtPasskeySheet>(window_);
}
