/*
 * Converts one complete contract event into a recent activity and checks its normalised fields,
 * then spoils a single field at a time to see which defects make the conversion answer nothing.
 */
#include <gtest/gtest.h>

#include "Server/contract/OrvContractAnswers.h"
#include "Server/session/OrvRecentFileActivity.h"

namespace {

using Event = OrvContract::FileActivityEvent;

TEST(OrvRecentFileActivity, Events) {
    const std::string file = "0B7E1A52-9A38-4D5B-8E31-0C2D9B7A6E11";
    Event good{"e1", "2024-03-04T05:06:07.123Z", "version_added", file, "a.pdf", "", "P-1"};
    auto activity = OrvRecentFileActivity::fromEvent(good, "SPACE");
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->action, OrvRecentFileActivity::Action::versionAdded);
    EXPECT_EQ(activity->attachmentId, "0b7e1a52-9a38-4d5b-8e31-0c2d9b7a6e11");
    EXPECT_EQ(activity->spaceId, "space");
    EXPECT_EQ(activity->projectId, "p-1");
    // The empty string in the event comes out as no label, not as an empty one.
    EXPECT_EQ(activity->actorLabel, std::nullopt);
    EXPECT_EQ(OrvRecentFileActivity::rawValue(activity->action), "version_added");

    // Edits a fresh copy each time, so a refusal can only come from that one change.
    auto left = [&](auto change) {
        Event event = good;
        change(event);
        return !OrvRecentFileActivity::fromEvent(event, "s").has_value();
    };
    EXPECT_TRUE(left([](Event& e) { e.action = "commented"; }));
    EXPECT_TRUE(left([](Event& e) { e.fileName = ""; }));
    EXPECT_TRUE(left([](Event& e) { e.fileName.reset(); }));
    EXPECT_TRUE(left([](Event& e) { e.attachmentId = "abc"; }));
    EXPECT_TRUE(left([](Event& e) { e.occurredAt = "yesterday"; }));
    // A project is optional: its absence doesn't drop the event.
    EXPECT_FALSE(left([](Event& e) { e.projectId.reset(); }));
}

}  // namespace
