// Refusal notices, their grouping in bursts and the notices of deletions made without a usage
// check: the user texts verbatim and the burst rules at their edges.
#include "Server/changes/OrvRefusal.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Verb = OrvRefusal::Verb;
using Cause = OrvRefusal::Cause;
using Kind = OrvUncheckedDeletes::Kind;

platform::WallTime at(double seconds) {
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::duration<double>(1'767'225'600.0 + seconds)));
}

OrvRefusal refusal(const std::string& identifier, Verb verb = Verb::remove, Cause cause = Cause::refused) {
    return OrvRefusal{identifier, "Plan.pdf", verb, cause};
}

bool isSingle(const OrvRefusalGroup::Notice& notice) { return std::holds_alternative<OrvRefusal>(notice); }
const OrvRefusalGroup::Summary& summary(const OrvRefusalGroup::Notice& notice) {
    return std::get<OrvRefusalGroup::Summary>(notice);
}

TEST(RefusalTests, textsByVerbAndCause) {
    struct Case {
        Verb verb;
        Cause cause;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {Verb::remove, Cause::refused, "Couldn't delete \u201CPlan.pdf\u201D", "This change wasn't accepted, so it's back."},
        {Verb::move, Cause::refused, "Couldn't move \u201CPlan.pdf\u201D",
         "This change wasn't accepted, so it's back where it was."},
        {Verb::move, Cause::notAllowed, "Couldn't move \u201CPlan.pdf\u201D",
         "You don't have access to change this, so it's back where it was."},
        {Verb::rename, Cause::outOfDate, "Couldn't rename \u201CPlan.pdf\u201D",
         "The file manager's copy was out of date, so the online version was kept. Try again if you still want this."},
        {Verb::remove, Cause::notEmpty, "Couldn't delete \u201CPlan.pdf\u201D", "It still has items in it online, so it's back."},
        {Verb::remove, Cause::usedElsewhere, "Couldn't delete \u201CPlan.pdf\u201D",
         "\u201CPlan.pdf\u201D is used by others. Delete again to delete it anyway."},
    };
    for (const auto& c : cases) {
        OrvRefusal notice{"42:x", "Plan.pdf", c.verb, c.cause};
        EXPECT_EQ(notice.title(), c.title);
        EXPECT_EQ(notice.body(), c.body) << OrvRefusal::caseName(c.cause);
    }
    EXPECT_EQ(OrvRefusal::verbNamed("delete"), Verb::remove);
    EXPECT_EQ(OrvRefusal::verbNamed("Rename"), std::nullopt);
    EXPECT_EQ(OrvRefusal::caseName(Cause::usedElsewhere), "usedElsewhere");
    EXPECT_STREQ(OrvRefusal::posted, "io.orvale.drive.changeRefused");
}

TEST(RefusalGroupTests, burstsShowThreeThenCountTheRest) {
    OrvRefusalGroup group;
    auto first = group.add(refusal("1:delete"), at(0));
    ASSERT_TRUE(isSingle(first));
    const std::string burst = "refusal-group-" + std::to_string(1'767'225'600'000LL);
    EXPECT_EQ(group.burst, burst);
    EXPECT_TRUE(isSingle(group.add(refusal("2:delete"), at(1))));
    EXPECT_TRUE(isSingle(group.add(refusal("3:delete"), at(2))));
    auto fourth = group.add(refusal("4:delete"), at(3));
    ASSERT_FALSE(isSingle(fourth));
    EXPECT_EQ(summary(fourth), (OrvRefusalGroup::Summary{burst, "1 more change couldn't be made",
                                                          "Orvale put each item back. Nothing was lost."}));
    EXPECT_EQ(summary(group.add(refusal("5:delete"), at(4))).title, "2 more changes couldn't be made");
    // Shown before: single again, nothing counted; grouped before: the same count.
    EXPECT_TRUE(isSingle(group.add(refusal("2:delete"), at(5))));
    EXPECT_EQ(summary(group.add(refusal("4:delete"), at(6))).title, "2 more changes couldn't be made");
    EXPECT_EQ(group.shown.size(), 3u);
}

TEST(RefusalGroupTests, quietGapsEndABurstOnlyWhenLongerThanFiveSeconds) {
    OrvRefusalGroup group;
    double now = 0;
    for (int i = 0; i < 20; ++i, now += 4.9) {
        auto notice = group.add(refusal(std::to_string(i) + ":delete"), at(now));
        if (i < 3)
            EXPECT_TRUE(isSingle(notice)) << i;
        else
            EXPECT_EQ(summary(notice).title, std::to_string(i - 2) + (i == 3 ? " more change" : " more changes") +
                                                 " couldn't be made");
    }
    const std::string burst = group.burst;
    now += 0.2;  // 5.1 s after the latest
    EXPECT_TRUE(isSingle(group.add(refusal("99:delete"), at(now))));
    EXPECT_NE(group.burst, burst);

    OrvRefusalGroup edges;
    edges.add(refusal("1:delete"), at(10));
    const std::string kept = edges.burst;
    edges.add(refusal("2:delete"), at(15));  // exactly 5.0 s: same burst
    edges.add(refusal("3:delete"), at(14));  // a clock set back: same burst
    EXPECT_EQ(edges.burst, kept);
    EXPECT_EQ(edges.shown.size(), 3u);
}

TEST(RefusalGroupTests, theSameItemRefusedForTwoVerbsCountsTwice) {
    OrvRefusalGroup group;
    group.add(refusal("42:rename", Verb::rename), at(0));
    group.add(refusal("42:delete"), at(1));
    EXPECT_EQ(group.shown, (std::set<std::string>{"42:rename", "42:delete"}));
}

TEST(UncheckedDeletesTests, texts) {
    struct Case {
        std::int64_t count;
        Kind kind;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {0, Kind::unchecked, "Deleted 0 files without checking who uses them", "You can restore them from Deleted files in Orvale."},
        {1, Kind::unchecked, "Deleted 1 file without checking who uses it", "You can restore it from Deleted files in Orvale."},
        {2, Kind::unchecked, "Deleted 2 files without checking who uses them", "You can restore them from Deleted files in Orvale."},
        {1, Kind::shared, "Deleted 1 shared file", "You can restore it from Deleted files in Orvale."},
        {3, Kind::shared, "Deleted 3 shared files", "You can restore them from Deleted files in Orvale."},
    };
    for (const auto& c : cases) {
        OrvUncheckedDeletes notice{"usage-x:0", c.count, c.kind};
        EXPECT_EQ(notice.title(), c.title);
        EXPECT_EQ(notice.body(), c.body);
    }
    EXPECT_EQ(OrvUncheckedDeletes::kindNamed("shared"), Kind::shared);
    EXPECT_EQ(OrvUncheckedDeletes::kindNamed("Shared"), std::nullopt);
    EXPECT_STREQ(OrvUncheckedDeletes::posted, "io.orvale.drive.deletesUnchecked");
}

}  // namespace
