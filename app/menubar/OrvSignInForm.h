// The sign-in form of the welcome window and of the settings window's Account tab: e-mail and
// password, the three ways to sign in and one status line. It keeps no state of its own: the
// fields are bound to the account model both ways, and the model's `busy` and `status` decide what
// shows: while busy all five controls are off and a spinner shows the progress in grey (with
// "Cancel" while a browser sign-in waits for the browser); else a failure shows in red.
//
// The browser and passkey buttons ask the owner for its window (`anchorProvider`) and do nothing
// when it answers none. OrvNotConfiguredView stands in when the drive has no configuration.
#pragma once

#include "app/menubar/OrvAccountModel.h"
#include "app/menubar/OrvObservable.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class OrvSignInForm : public QWidget {
    Q_OBJECT

public:
    using AnchorProvider = std::function<std::shared_ptr<OrvSignInAnchor>()>;
    static constexpr int width = 280;

    OrvSignInForm(OrvAccountModel& model, AnchorProvider anchorProvider, QWidget* parent = nullptr);
    ~OrvSignInForm() override;

    void render();
    // Keyboard focus to the first field to fill in.
    void focusFirstField();

private:
    OrvAccountModel& model_;
    bool wasBusy_ = false;
    AnchorProvider anchorProvider_;
    OrvObservable::Subscription changes_;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QPushButton* google_ = nullptr;
    QPushButton* passkey_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The sheets' anchor of the window that holds `inside`, while that window is shown; none
// otherwise (the settings window's Account page).
OrvSignInForm::AnchorProvider orvAnchorOfWindowOf(QWidget* inside);

class OrvNotConfiguredView : public QWidget {
public:
    // `helpPage`: the address named in the second line.
    explicit OrvNotConfiguredView(const std::string& helpPage, QWidget* parent = nullptr);
};

// The passkey sheet: a modal dialog over the owner's window asking to touch the security key,
// with Cancel. Dismissing it from the ceremony's side does not count as a cancel.
class OrvQtPasskeySheet final : public OrvPasskeySheet {
public:
    explicit OrvQtPasskeySheet(QWidget* owner);
    ~OrvQtPasskeySheet() override;
    void present(std::function<void()> cancel) override;
    void dismiss() override;
    QDialog* dialog() const { return dialog_; }

    static constexpr const char* prompt = "Touch your security key to sign in to Orvale.";

private:
    QPointer<QWidget> owner_;
    QPointer<QDialog> dialog_;
};

// The security key's PIN prompt: asked on the key's thread, answered by a dialog on the GUI
// thread (none when the user cancels). The PIN is never kept beyond the answer.
std::function<std::optional<std::string>()> orvGuiPinPrompt();

// A window as the account model's passkey anchor: visible while shown; closing when hidden.
class OrvWindowAnchor final : public OrvSignInAnchor {
public:
    explicit OrvWindowAnchor(QWidget* window);
    ~OrvWindowAnchor() override;
    bool isVisible() const override;
    OrvObservable::Subscription onClosing(std::function<void()> closing) override;
    std::shared_ptr<OrvPasskeySheet> passkeySheet() override;

private:
    class Watch;
    QPointer<QWidget> window_;
    std::shared_ptr<OrvObservable> closing_;
    Watch* watch_ = nullptr;
};
