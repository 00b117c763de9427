// The first run's window, 460 × 500: sign in, turn the drive on, and a closing page once the
// drive is ready. The step is always the drive status's headline projected (OrvWelcomeState), so
// the window moves on (or back) by itself; while the drive is being added or is switched off, and
// only while the window is on screen, the status is refreshed every 2 s. There is one per
// process; closing it only hides it, and showing it again keeps its place.
//
// Main thread.
#pragma once

#include "app/menubar/OrvObservable.h"
#include "app/menubar/OrvSignInForm.h"
#include "app/menubar/OrvWelcomeState.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class OrvAccountModel;
class OrvDriveStatus;
class OrvPanelCommands;
class QLabel;
class QPushButton;
class QStackedWidget;

class OrvWelcomeWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 460;
    static constexpr int height = 500;

    struct Context {
        OrvDriveStatus* status = nullptr;
        OrvAccountModel* model = nullptr;
        OrvPanelCommands* commands = nullptr;
        std::shared_ptr<OrvMainThread> mainThread;
        // Whether the drive's configuration can be read (asked at each drawing).
        std::function<bool()> isConfigured;
        std::string helpPage;
    };

    explicit OrvWelcomeWindow(Context context);
    ~OrvWelcomeWindow() override;

    // Whether the welcome is wanted now: not set up, signed out, being added or switched off.
    static bool isNeeded(const OrvDriveStatus& status);
    // Brings the window forward (centred the first time only) and refreshes the status once.
    void showWindow();
    // The window and its sheets' anchor while it is on screen; none otherwise.
    std::shared_ptr<OrvSignInAnchor> anchor();

    OrvWelcomeState& state() { return state_; }
    OrvWelcomeState::Content content() const { return content_; }
    void render();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeSignInPage();
    QWidget* makeAddingPage();
    QWidget* makeTurnOnPage();
    QWidget* makeReadyPage();

    Context context_;
    OrvWelcomeState state_;
    std::shared_ptr<OrvWindowAnchor> anchor_;
    OrvObservable::Subscription statusChanges_;
    bool centred_ = false;
    OrvWelcomeState::Content content_ = OrvWelcomeState::Content::signInForm;
    QWidget* dots_ = nullptr;
    QLabel* dotLabels_[3] = {};
    QStackedWidget* pages_ = nullptr;
    QPushButton* openDrive_ = nullptr;
};
