/*
 * Maps the drive's headline to a welcome step and its content, and refreshes the status repeatedly
 * while the window is on screen and the drive is being set up or waits to be turned on. Showing,
 * hiding and a changed step all go through one restart, which cancels the old loop before deciding
 * on a new one.
 */
#include "app/menubar/OrvWelcomeState.h"

namespace {

using Case = OrvDriveStatus::Headline::Case;

bool pollsIn(const OrvDriveStatus::Headline& headline) {
    return headline.kind == Case::settingUp || headline.kind == Case::turnOn;
}

}  // namespace

// One polling task: cancelled by flag, each round a refresh and then a pause of pollInterval.
struct OrvWelcomeState::Loop {
    bool cancelled = false;
    OrvMainThread::Delayed sleep;
    // The loop owns its function, while the function refers to both only weakly; strong references
    // would form a cycle and keep them alive.
    std::shared_ptr<std::function<void()>> round;
};

OrvWelcomeState::Step OrvWelcomeState::step(const OrvDriveStatus::Headline& headline) {
    switch (headline.kind) {
        case Case::notSetUp:
        case Case::signedOut: return Step::signIn;
        case Case::settingUp:
        case Case::turnOn: return Step::turnOn;
        default: return Step::ready;
    }
}

bool OrvWelcomeState::isNeeded(const OrvDriveStatus::Headline& headline) { return step(headline) != Step::ready; }

OrvWelcomeState::Content OrvWelcomeState::content(const OrvDriveStatus::Headline& headline, bool configured) {
    switch (step(headline)) {
        case Step::signIn: return configured ? Content::signInForm : Content::notConfigured;
        case Step::turnOn: return headline.kind == Case::settingUp ? Content::adding : Content::turnOn;
        case Step::ready: break;
    }
    return Content::ready;
}

OrvWelcomeState::OrvWelcomeState(OrvDriveStatus& status, std::shared_ptr<OrvMainThread> mainThread)
    : status_(status), mainThread_(std::move(mainThread)) {}

OrvWelcomeState::~OrvWelcomeState() {
    if (loop_) {
        // A refresh may still answer after destruction; its callback finds the loop gone and stops
        // before using this object.
        loop_->cancelled = true;
        loop_->sleep.cancel();
    }
}

void OrvWelcomeState::shown() {
    onScreen_ = true;
    restart();
}

void OrvWelcomeState::hidden() {
    onScreen_ = false;
    restart();
}

void OrvWelcomeState::statusChanged() {
    // Compares steps, not headlines: going from settingUp to turnOn stays within one step and
    // leaves the running loop alone.
    if (onScreen_ && step(status_.headline()) != pollingFor_) restart();
}

// The task is bound to the step: it is started again when the step changes and ends when the
// window leaves the screen.
void OrvWelcomeState::restart() {
    if (loop_) {
        loop_->cancelled = true;
        loop_->sleep.cancel();
        loop_.reset();
    }
    const auto headline = status_.headline();
    // Remembered even when no polling starts, so that statusChanged() restarts only on a real
    // change of step.
    pollingFor_ = step(headline);
    if (!onScreen_ || !pollsIn(headline)) return;
    auto loop = std::make_shared<Loop>();
    loop_ = loop;
    auto round = std::make_shared<std::function<void()>>();
    *round = [this, weak = std::weak_ptr<Loop>(loop), round = std::weak_ptr<std::function<void()>>(round)] {
        // Held for the whole round: if the refresh leads to a restart, the loop and the function
        // now running outlive it.
        auto live = weak.lock();
        if (!live || live->cancelled) return;
        status_.refresh(false, [this, weak, round] {
            auto again = weak.lock();
            auto next = round.lock();
            // Checked again because the loop can be cancelled while the refresh is under way.
            if (!again || again->cancelled || !next) return;
            // The pause begins once the refresh has answered, so a slow one delays the next round
            // instead of overlapping it.
            again->sleep = mainThread_->after(pollInterval, *next);
        });
    };
    // Without this owner the function would die when restart() returns, and polling would end
    // after the first round, which runs at once.
    loop->round = round;
    (*round)();
}
