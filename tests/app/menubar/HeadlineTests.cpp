// The drive's headline: which rule wins, its title, symbol and badge, and the texts of a pause, in
// a fixed time zone.
#include "app/menubar/OrvDriveStatus.h"

#include "tests/app/menubar/MenuBarTesting.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Case = OrvDriveState::Headline::Case;
using menubartest::at;
using menubartest::FixedZone;
using menubartest::signedIn;

// Only the two unfinished counts are set; the rest of the summary keeps its defaults. Both count
// as uploads in the headline: 1 waiting and 1 sending read as "Uploading 2 files".
OrvTransferSummary unfinished(std::int64_t waiting, std::int64_t sending) {
    OrvTransferSummary summary;
    summary.waiting = waiting;
    summary.sending = sending;
    return summary;
}

// Several rows make two or more rules hold at once, which pins their order. With a pause and 2
// pending changes, for example, the changes take the title.
TEST(Headline, TheFirstRuleThatHoldsWins) {
    // Has to stand before the first at(), because local times are built, and pause texts written,
    // in the zone it holds.
    FixedZone zone;
    struct Case_ {
        const char* name;
        std::function<void(OrvDriveState&)> set;
        Case kind;
        std::string title;
        std::string_view symbol;
    } cases[] = {
        {"not set up over pending changes and transfers",
         [](auto& s) {
             s.configured = false;
             s.pendingCount = 5;
             s.uploads = 3;
         },
         Case::notSetUp, "Orvale isn't set up on this computer", "exclamationmark.triangle"},
        {"signed out", [](auto& s) { s.email.reset(); }, Case::signedOut, "Signed out", "person.crop.circle.badge.xmark"},
        {"no domain yet", [](auto& s) { s.domainEnabled.reset(); }, Case::settingUp,
         "Adding Orvale to the file manager\u2026", "ellipsis.circle"},
        {"switched off over pending changes",
         [](auto& s) {
             s.domainEnabled = false;
             s.pendingCount = 3;
         },
         Case::turnOn, "Turn on Orvale", "exclamationmark.triangle"},
        {"pending changes over a pause",
         [](auto& s) {
             s.pendingCount = 2;
             s.uploadsPausedUntil = s.now + 1h;
         },
         Case::needsAttention, "2 changes need attention", "exclamationmark.triangle"},
        {"one change", [](auto& s) { s.pendingCount = 1; }, Case::needsAttention, "1 change needs attention",
         "exclamationmark.triangle"},
        {"host uploads only", [](auto& s) { s.transfer = unfinished(1, 1); }, Case::transferring, "Uploading 2 files",
         "arrow.up.arrow.down.circle"},
        {"the larger of the two upload counts, not their sum",
         [](auto& s) {
             // 4 uploads of the drive's own against 2 in the host's summary give 4. A sum would
             // give 6 and count a file twice if both sides report it.
             s.uploads = 4;
             s.transfer = unfinished(2, 0);
         },
         Case::transferring, "Uploading 4 files", "arrow.up.arrow.down.circle"},
        {"both ways",
         [](auto& s) {
             s.uploads = 1;
             s.downloads = 1;
         },
         Case::transferring, "Uploading 1 file, downloading 1 file", "arrow.up.arrow.down.circle"},
        {"downloads only", [](auto& s) { s.downloads = 3; }, Case::transferring, "Downloading 3 files",
         "arrow.up.arrow.down.circle"},
        {"nothing to say", [](auto&) {}, Case::ready, "Ready in the file manager", "checkmark.circle"},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh state that would read as ready, so what one row sets can't
        // reach the next.
        auto state = signedIn(at(2023, 11, 14, 10, 0));
        c.set(state);
        const auto headline = state.headline();
        EXPECT_EQ(headline.kind, c.kind) << c.name;
        EXPECT_EQ(state.title(), c.title) << c.name;
        EXPECT_EQ(OrvDriveState::symbolName(headline), c.symbol) << c.name;
    }
    auto state = signedIn(at(2023, 11, 14, 10, 0));
    // The pause text doesn't depend on the headline: pending changes win the title here, yet the
    // text still gives the end, 10:00 plus one hour.
    state.pendingCount = 2;
    state.uploadsPausedUntil = state.now + 1h;
    EXPECT_EQ(state.pauseStatusText(), "Uploads paused until 11:00");
    state.uploads = 4;
    state.transfer = unfinished(2, 0);
    // Pending changes and a pause both come before transfers, so both must go before the headline
    // can carry the upload count.
    state.pendingCount = 0;
    state.uploadsPausedUntil.reset();
    EXPECT_EQ(state.headline().uploads, 4);
}

TEST(Headline, APauseSaysWhenItEnds) {
    FixedZone zone;
    // Built before the table, because three rows count their end from its now.
    auto state = signedIn(at(2023, 11, 14, 10, 0));
    struct Case_ {
        OrvDriveState::Time until;
        std::int64_t downloads;
        std::string text;
    } cases[] = {
        {at(2023, 11, 14, 14, 30), 2, "Uploads paused until 14:30, downloading 2 files"},
        {at(2023, 11, 15, 0, 0), 0, "Uploads paused until tomorrow"},
        {at(2023, 11, 15, 12, 0), 1, "Uploads paused until 15 Nov 2023, 12:00, downloading 1 file"},
        {state.now + 315'360'000s, 0, "Uploads paused until 11 Nov 2033, 10:00"},
        {state.now + 315'360'001s, 0, "Uploads paused"},
        {state.now + OrvUploadSettings::openEndedPause, 0, "Uploads paused"},
    };
    // An end later today shows as a time, the coming midnight as "tomorrow", and a later one as a
    // full date. The limit is 315,360,000 seconds, or 3650 days: exactly that still gets a date,
    // one second more gets none.
    for (const auto& c : cases) {
        state.downloads = c.downloads;
        state.uploadsPausedUntil = c.until;
        EXPECT_EQ(state.pauseStatusText(), c.text);
        // Downloads don't turn the headline into a transfer; they are added to the pause's own
        // text, which is also the title.
        EXPECT_EQ(state.headline().kind, Case::paused);
        EXPECT_EQ(state.title(), c.text);
    }
    state.uploadsPausedUntil.reset();
    EXPECT_EQ(state.pauseStatusText(), std::nullopt);
}

TEST(Headline, BadgeAndEquality) {
    auto state = signedIn(at(2023, 11, 14, 10, 0));
    // Zero gives no badge rather than "0", and counts from 10 on share "9+", which keeps the badge
    // to two characters.
    const std::pair<std::int64_t, std::optional<std::string>> badges[] = {
        {0, std::nullopt}, {1, "1"}, {9, "9"}, {10, "9+"}, {250, "9+"}};
    for (const auto& [count, badge] : badges) {
        state.pendingCount = count;
        EXPECT_EQ(state.badgeText(), badge) << count;
    }
    OrvDriveState::Headline a{Case::paused, 0, 0, 0, state.now};
    // Only the time differs, by one second, and that alone must make two headlines unequal.
    OrvDriveState::Headline b{Case::paused, 0, 0, 0, state.now + 1s};
    EXPECT_NE(a, b);
    EXPECT_EQ(OrvDriveState::Headline{}, OrvDriveState::Headline{});
}

}  // namespace
