// The write tracker, parked writes and the write capability, and former versions.
#include <gtest/gtest.h>

#include "Server/journal/OrvFormerVersions.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvWriteTracker.h"
#include "platform/NotificationCenter.h"

#include <atomic>
#include <thread>

namespace {

using Kind = OrvWriteTracker::TrackOutcome::Kind;

// Builds the same value for the same id each time, so an answer given later can be compared with
// the one passed to finish.
OrvWriteResult acked(const std::string& opId) { return OrvWriteResult::success({opId, 1}); }

TEST(WriteTracker, JoinsAnswersAndRefuses) {
    OrvWriteTracker tracker;
    std::vector<std::string> calls;
    // Each callback writes its name and outcome to one list, which shows both who was called and
    // in what order. The name is copied into the callback, as it outlives the call that made it.
    const auto record = [&](std::string name) {
        return [&calls, name](const OrvWriteResult& r) { calls.push_back(name + (r.isSuccess() ? ":ok" : ":failed")); };
    };
    EXPECT_EQ(tracker.track("a", "frame", 30, record("1")).kind, Kind::started);
    EXPECT_EQ(tracker.track("a", "frame", 30, record("2")).kind, Kind::joined);
    EXPECT_EQ(tracker.track("a", "frame", 30, record("3")).kind, Kind::joined);
    // The same id with a different frame is not a retry. It is refused without touching the write
    // in flight, and its callback is dropped: no "x" shows up in the list.
    EXPECT_EQ(tracker.track("a", "other frame", 30, record("x")).kind, Kind::reused);
    EXPECT_TRUE(tracker.isInFlight("a"));
    EXPECT_EQ(tracker.inFlight(), 1);

    // Finishing an id that was never tracked is ignored.
    tracker.finish("never seen", acked("never seen"));
    tracker.finish("a", acked("a"));
    // A second outcome for a finished write changes nothing. The three callbacks have each run
    // once with the first, in the order they joined.
    tracker.finish("a", OrvWriteResult::failure(OrvWriteError::rejected("bad_op")));
    EXPECT_EQ(calls, (std::vector<std::string>{"1:ok", "2:ok", "3:ok"}));
    EXPECT_EQ(tracker.inFlight(), 0);
    EXPECT_FALSE(tracker.isInFlight("a"));

    // After the finish the kept answer comes back in the return value, and callback "4" is not
    // called, so a caller has to handle both ways of getting a result.
    const auto answered = tracker.track("a", "frame", 30, record("4"));
    EXPECT_EQ(answered.kind, Kind::answered);
    EXPECT_EQ(answered.result, acked("a"));
    // The frame is remembered along with the answer, so reuse is still caught after the write has
    // finished.
    EXPECT_EQ(tracker.track("a", "other frame", 30, record("x")).kind, Kind::reused);
    EXPECT_EQ(calls.size(), 3u);
}

TEST(WriteTracker, FullAtCapacity) {
    // Three writes may be in flight here. Finished ones do not count, so finishing "a" makes room
    // for "d" although "a" is still remembered. A null callback is allowed.
    OrvWriteTracker tracker(3, 2);
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(tracker.track(id, id, 30, nullptr).kind, Kind::started);
    EXPECT_EQ(tracker.track("d", "d", 30, nullptr).kind, Kind::full);
    EXPECT_FALSE(tracker.contains("d"));
    tracker.finish("a", acked("a"));
    EXPECT_EQ(tracker.track("d", "d", 30, nullptr).kind, Kind::started);
}

TEST(WriteTracker, The257thFinishDropsTheOldest) {
    // With the defaults 256 answers are kept. Ids 0 to 256 are 257 answers, so finishing 256
    // pushes out 0 and leaves 1 as the oldest. A dropped id starts afresh, as if it had never been
    // seen.
    OrvWriteTracker tracker;
    for (int i = 0; i < 257; ++i) {
        const std::string id = std::to_string(i);
        tracker.track(id, id, 30, nullptr);
        tracker.finish(id, acked(id));
    }
    EXPECT_FALSE(tracker.contains("0"));
    EXPECT_TRUE(tracker.contains("1"));
    EXPECT_EQ(tracker.track("0", "0", 30, nullptr).kind, Kind::started);
}

TEST(WriteTracker, ExpiryFailureAndForgetting) {
    OrvWriteTracker tracker;
    std::vector<std::string> unknown;
    // Collects only failures whose outcome is unknown, so a rejection or a success would not
    // appear in the list.
    const auto onUnknown = [&](const OrvWriteResult& r) {
        if (!r.isSuccess() && r.error().is(OrvWriteError::Kind::outcomeUnknown)) unknown.push_back(r.error().opId());
    };
    tracker.track("due", "f", 30, onUnknown);
    tracker.track("later", "f", 30.5, onUnknown);
    // The deadline itself counts as expired: 30 is due at 30, while 30.5 is still in flight.
    tracker.expire(30);
    EXPECT_EQ(unknown, (std::vector<std::string>{"due"}));
    EXPECT_TRUE(tracker.isInFlight("later"));

    tracker.track("acked", "f", 99, nullptr);
    tracker.finish("acked", acked("acked"));
    // Ends what is still waiting, which is "later" alone. "due" has already been reported and is
    // not reported again, and "acked" has an answer.
    tracker.failInFlight();
    EXPECT_EQ(unknown, (std::vector<std::string>{"due", "later"}));
    EXPECT_EQ(tracker.inFlight(), 0);

    // Forgetting works only for unknown outcomes. The real answer of "acked" stays and still
    // protects against sending it twice, while "due" is removed and may be started again.
    tracker.forgetUnknownOutcome("acked");
    tracker.forgetUnknownOutcome("due");
    EXPECT_TRUE(tracker.contains("acked"));
    EXPECT_FALSE(tracker.contains("due"));
    EXPECT_EQ(tracker.track("due", "f", 60, nullptr).kind, Kind::started);
}

TEST(WriteTracker, ACompletionMayCallTheTrackerAgain) {
    // One answer is kept here. By the time the callback of "a" runs, "a" is out of flight and its
    // answer is stored, so finishing "b" inside it evicts "a". The tracker must not hold a lock,
    // or a reference to the entry of "a", while it calls back, or this would deadlock or use a
    // removed entry.
    OrvWriteTracker tracker(4, 1);
    tracker.track("a", "f", 30, [&](const OrvWriteResult&) {
        EXPECT_FALSE(tracker.isInFlight("a"));
        EXPECT_EQ(tracker.track("b", "f", 30, nullptr).kind, Kind::started);
        tracker.finish("b", acked("b"));  // pushes "a" out of the retained answers
    });
    tracker.finish("a", acked("a"));
    EXPECT_FALSE(tracker.contains("a"));
    EXPECT_TRUE(tracker.contains("b"));
}

// ---- parked writes and the write capability ---------------------------------------------------

class ParkedWrites : public ::testing::Test {
public:
    // Atomic because the concurrent test posts from eight threads. It is declared before the token
    // so that it is initialized before the observer can run.
    std::atomic<int> posts{0};
    platform::ObserverToken token = platform::NotificationCenter::shared().addObserver(
        OrvParkedWrites::mayProceed, std::nullopt, [this](const platform::Notification&) { ++posts; });

    void SetUp() override {
        // What is parked is shared by the whole process and may be left over from another test.
        // Draining it can itself post, so the counter is cleared afterwards and not before.
        OrvParkedWrites::postMayProceedIfParked();  // start from nothing parked
        posts = 0;
    }
};

TEST_F(ParkedWrites, TwoParksOnePost) {
    OrvParkedWrites::park();
    OrvParkedWrites::park();
    // Parking sets a state and does not count: two parks are answered by one post, and the second
    // call finds nothing parked.
    OrvParkedWrites::postMayProceedIfParked();
    OrvParkedWrites::postMayProceedIfParked();
    EXPECT_EQ(posts, 1);
    // releaseAll posts even though nothing is parked, and leaves nothing for the call after it to
    // post.
    OrvParkedWrites::releaseAll();
    EXPECT_EQ(posts, 2);
    OrvParkedWrites::postMayProceedIfParked();
    EXPECT_EQ(posts, 2);
}

TEST_F(ParkedWrites, ConcurrentReleasesPostOnce) {
    OrvParkedWrites::park();
    std::vector<std::thread> threads;
    // The eight threads race for one park. Testing and clearing the parked state has to be a
    // single step, or two of them could both see it and post.
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { OrvParkedWrites::postMayProceedIfParked(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(posts, 1);
}

TEST(WriteCapability, OnlyGrowthCounts) {
    using C = OrvWriteCapability;
    // The starting point is one space "s" with two rights and one id. Each line below compares it
    // with a changed map.
    const std::map<std::string, C> before{{"s", C{C::folderChanges | C::uploads, {"p1"}}}};
    EXPECT_FALSE(C::grew(before, before));
    // Losing a right or the whole space is not growth.
    EXPECT_FALSE(C::grew(before, {{"s", C{C::folderChanges, {"p1"}}}}));
    EXPECT_FALSE(C::grew(before, {}));
    EXPECT_TRUE(C::grew(before, {{"s", C{C::folderChanges | C::uploads | C::fileSaves, {"p1"}}}}));
    EXPECT_TRUE(C::grew(before, {{"s", C{C::folderChanges | C::uploads, {"p1", "p2"}}}}));
    // A loss does not cancel a gain: folderChanges and "p1" are gone, but "p2" is new, and that is
    // enough.
    EXPECT_TRUE(C::grew(before, {{"s", C{C::uploads, {"p2"}}}}));
    // A new space without rights or ids adds nothing that could be done. A single right or a
    // single id in it is enough, as the next two lines show.
    EXPECT_FALSE(C::grew(before, {{"s", before.at("s")}, {"t", C{}}}));
    EXPECT_TRUE(C::grew(before, {{"s", before.at("s")}, {"t", C{C::fileDeletion, {}}}}));
    EXPECT_TRUE(C::grew(before, {{"s", before.at("s")}, {"t", C{0, {"p"}}}}));
}

// ---- former versions ----------------------------------------------------------------------

const std::string kA = "AAAAAAAA-1111-4222-8333-444444444444";
// The ids are upper-case on purpose, so that the tests see them being lower-cased. The number is
// padded to 12 digits, which gives 36 characters and fits the buffer with its end mark.
std::string version(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "BBBBBBBB-1111-4222-8333-%012d", n);
    return text;
}
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(FormerVersions, RemembersTheLastEightNewestLast) {
    OrvFormerVersions former;
    former.remember(kA, version(1), version(2));
    // Looked up in lower case after being remembered in upper case: keys and versions are both
    // normalized.
    EXPECT_EQ(former.versions(lower(kA)), (std::vector<std::string>{lower(version(1)), lower(version(2))}));
    EXPECT_EQ(former.entries.at(lower(kA)).touched, 1);
    // version(2) is already the newest in the list, so only version(3) is added and the list grows
    // to three, not four. The clock goes up once for each call, not for each version.
    former.remember(lower(kA), version(2), version(3));
    EXPECT_EQ(former.versions(kA), (std::vector<std::string>{lower(version(1)), lower(version(2)), lower(version(3))}));
    EXPECT_EQ(former.clock, 2);
    // Adds versions 4 to 10 to the three already there. Ten versions are over the limit of eight,
    // so 1 and 2 go and 3 is now the oldest.
    for (int i = 4; i <= 10; ++i) former.remember(kA, std::nullopt, version(i));
    const auto list = former.versions(kA);
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front(), lower(version(3)));
    EXPECT_EQ(list.back(), lower(version(10)));
}

TEST(FormerVersions, IgnoresWhatIsNoUUID) {
    OrvFormerVersions former;
    former.remember(kA, std::nullopt, std::nullopt);
    former.remember(kA, "x", "y");
    former.remember("not-an-id", version(1), version(2));
    // Comparing with a new object also covers the clock: a call that stores nothing does not
    // advance it, and a valid file id without a valid version makes no empty entry.
    EXPECT_EQ(former, OrvFormerVersions{});
}

TEST(FormerVersions, EvictsTheLeastRecentlyTouchedInBatches) {
    OrvFormerVersions former;
    // 4352 is 4096 plus 256: the number of files may run 256 over the size it is cut back to, so
    // that the eviction does not happen on each new file.
    for (int i = 0; i < 4352; ++i) former.remember(version(i), std::nullopt, version(1));
    EXPECT_EQ(former.entries.size(), 4352u);
    former.remember(version(0), std::nullopt, version(2));  // touched again: kept
    // The 4353rd entry triggers the cut back to 4096, so 257 entries go. version(0) was touched
    // last but one and stays, so the oldest 257 are 1 to 257, and 258 is the first survivor.
    former.remember(version(99999), std::nullopt, version(1));
    EXPECT_EQ(former.entries.size(), 4096u);
    EXPECT_TRUE(former.entries.contains(lower(version(0))));
    EXPECT_FALSE(former.entries.contains(lower(version(1))));
    EXPECT_FALSE(former.entries.contains(lower(version(257))));
    EXPECT_TRUE(former.entries.contains(lower(version(258))));
}

TEST(FormerVersions, Codec) {
    OrvFormerVersions former;
    former.remember(kA, version(1), version(2));
    EXPECT_EQ(json::decode<OrvFormerVersions>(json::encode(former)), former);
    // Fixes the stored form: lower-case ids as keys, versions oldest first.
    EXPECT_EQ(json::parse(json::encode(former)),
              (json::Json{{"clock", 1},
                           {"entries", {{lower(kA), {{"touched", 1}, {"versions", {lower(version(1)), lower(version(2))}}}}}}}));
    // A missing clock is an error and does not default to zero. Ids that are no UUIDs are refused
    // on reading too, although remember ignores them.
    EXPECT_THROW(json::decode<OrvFormerVersions>(R"({"entries":{}})"), json::DecodeError);
    EXPECT_THROW(json::decode<OrvFormerVersions>(R"({"entries":{"x":{"versions":["a"],"touched":1}},"clock":1})"),
                 json::DecodeError);
}

}  // namespace
