// The welcome window's steps as the drive status projects them, and its polling: while the drive
// is being added or waits to be switched on, and only while the window is on screen, the status is
// refreshed every 2 s (plus the refresh's own time) until the headline leaves that state.
#pragma once

#include "app/menubar/OrvDriveStatus.h"
#include "app/menubar/OrvMainThread.h"

#include <chrono>
#include <memory>

class OrvWelcomeState {
public:
    enum class Step { signIn = 0, turnOn = 1, ready = 2 };
    // What the step's content shows.
    enum class Content { signInForm, notConfigured, adding, turnOn, ready };

    static constexpr std::chrono::seconds pollInterval{2};

    static Step step(const OrvDriveStatus::Headline& headline);
    // Whether the welcome window is wanted: not set up, signed out, being added or switched off.
    static bool isNeeded(const OrvDriveStatus::Headline& headline);
    // The step as the dots and "Step n of 3" count it: 1 to 3.
    static int stepNumber(Step step) { return static_cast<int>(step) + 1; }
    // Whether dot `index` (from 0) is lit.
    static bool dotLit(Step step, int index) { return index <= static_cast<int>(step); }
    static Content content(const OrvDriveStatus::Headline& headline, bool configured);

    // `status` outlives this object.
    OrvWelcomeState(OrvDriveStatus& status, std::shared_ptr<OrvMainThread> mainThread);
    ~OrvWelcomeState();
    OrvWelcomeState(const OrvWelcomeState&) = delete;
    OrvWelcomeState& operator=(const OrvWelcomeState&) = delete;

    // The window came on screen or left it; the status changed (main thread).
    void shown();
    void hidden();
    void statusChanged();
    bool polling() const { return static_cast<bool>(loop_); }

private:
    struct Loop;
    void restart();

    OrvDriveStatus& status_;
    std::shared_ptr<OrvMainThread> mainThread_;
    bool onScreen_ = false;
    Step pollingFor_ = Step::signIn;
    std::shared_ptr<Loop> loop_;  // the polling task, while one runs
};
