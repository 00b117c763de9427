// The welcome window's steps as the headline projects them, and its polling: every 2 s while the
// drive is being added or switched off, only while the window is on screen.
#include "app/menubar/OrvWelcomeState.h"

#include "tests/app/menubar/ScriptedStatus.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Case = OrvDriveState::Headline::Case;
using Step = OrvWelcomeState::Step;
using Content = OrvWelcomeState::Content;

TEST(WelcomeSteps, EachHeadlineHasItsStep) {
    struct Row {
        Case headline;
        Step step;
        bool needed;
        Content content;
    } rows[] = {
        {Case::notSetUp, Step::signIn, true, Content::notConfigured},
        {Case::signedOut, Step::signIn, true, Content::signInForm},
        {Case::settingUp, Step::turnOn, true, Content::adding},
        {Case::turnOn, Step::turnOn, true, Content::turnOn},
        {Case::ready, Step::ready, false, Content::ready},
        {Case::transferring, Step::ready, false, Content::ready},
        {Case::paused, Step::ready, false, Content::ready},
        {Case::needsAttention, Step::ready, false, Content::ready},
    };
    for (const auto& r : rows) {
        OrvDriveState::Headline headline;
        headline.kind = r.headline;
        EXPECT_EQ(OrvWelcomeState::step(headline), r.step);
        EXPECT_EQ(OrvWelcomeState::isNeeded(headline), r.needed);
        EXPECT_EQ(OrvWelcomeState::content(headline, r.headline != Case::notSetUp), r.content);
    }
    // The dots light up to the step, and accessibility counts from 1.
    EXPECT_EQ(OrvWelcomeState::stepNumber(Step::turnOn), 2);
    EXPECT_TRUE(OrvWelcomeState::dotLit(Step::turnOn, 1));
    EXPECT_FALSE(OrvWelcomeState::dotLit(Step::turnOn, 2));
    EXPECT_FALSE(OrvWelcomeState::dotLit(Step::signIn, 1));
    EXPECT_TRUE(OrvWelcomeState::dotLit(Step::ready, 2));
}

class WelcomePolling : public ::testing::Test, public menubartest::ScriptedStatus {
protected:
    WelcomePolling() {
        script.domains.pop_back();  // not added yet
        refreshed(false);
        watch = status().changes().subscribe([this] { welcome.statusChanged(); });
    }
    // Lets the refreshes that fall due within `by` run to their end.
    void wait(std::chrono::seconds by) {
        main->advance(by);
        ASSERT_TRUE(main->runUntil([&] { return !status().refreshing(); }));
    }

    OrvWelcomeState welcome{status(), main};
    OrvObservable::Subscription watch;
};

TEST_F(WelcomePolling, PollsOnlyInTheTurnOnStepWhileShown) {
    ASSERT_EQ(status().headline().kind, Case::settingUp);
    const int before = script.counts;
    welcome.shown();
    EXPECT_TRUE(welcome.polling());
    wait(0s);
    EXPECT_EQ(script.counts, before + 1);  // at once
    wait(2s);
    wait(2s);
    EXPECT_EQ(script.counts, before + 3);

    // Closed: no more refreshes; shown again: they start again.
    welcome.hidden();
    EXPECT_FALSE(welcome.polling());
    wait(10s);
    EXPECT_EQ(script.counts, before + 3);
    welcome.shown();
    wait(0s);
    EXPECT_EQ(script.counts, before + 4);

    // The domain is added and switched off: still the turn-on step, still polling.
    script.domains.push_back({"ada-1", "Orvale", false, root});
    wait(2s);
    EXPECT_EQ(status().headline().kind, Case::turnOn);
    EXPECT_TRUE(welcome.polling());
    // Switched on: ready, and the polling ends.
    script.domains.back().enabled = true;
    wait(2s);
    EXPECT_EQ(status().headline().kind, Case::ready);
    EXPECT_FALSE(welcome.polling());
    const int atReady = script.counts;
    wait(10s);
    EXPECT_EQ(script.counts, atReady);
}

TEST_F(WelcomePolling, NoPollingWhileSigningIn) {
    script.user.reset();
    refreshed(false);
    ASSERT_EQ(status().headline().kind, Case::signedOut);
    const int before = script.counts;
    welcome.shown();
    EXPECT_FALSE(welcome.polling());
    wait(10s);
    EXPECT_EQ(script.counts, before);
}

}  // namespace
