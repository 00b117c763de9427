// Recent file activity: when the model reads, what it keeps and says, the loader's merge and
// order, and how a row reads. The service's answers are scripted here; the refusals the service
// really sends are read against the emulator in RecentActivityEmulatorTests.
#include "app/menubar/OrvRecentActivity.h"

#include "tests/app/menubar/ScriptedStatus.h"

#include "Server/session/OrvAuth.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Kind = OrvRecentActivityOutcome::Kind;
using FileAction = OrvRecentFileActivity::Action;
using AuthError = OrvAuth::AuthError;

// The three ids differ in just their last character, at index 35 of 36. The ordering test reads
// that character to build event ids and times, and the tie test needs the ids to compare in the
// order a, b, c.
constexpr const char* spaceA = "5ace0000-0000-4000-8000-00000000000a";
constexpr const char* spaceB = "5ace0000-0000-4000-8000-00000000000b";
constexpr const char* spaceC = "5ace0000-0000-4000-8000-00000000000c";

// `id` is moved into the event first, so the lines below read `e.id`, not the emptied parameter.
// The attachment id is a fixed 34-character stem plus the first two characters of the event id, so
// "e1" ends it in "e1" at the full 36 characters. Project and actor are left at their defaults for
// a test to set.
OrvRecentFileActivity event(std::string space, std::string id, double at, FileAction action = FileAction::created) {
    OrvRecentFileActivity e;
    e.id = std::move(id);
    e.occurredAt = at;
    e.action = action;
    e.attachmentId = "a0000000-0000-4000-8000-0000000000" + e.id.substr(0, 2);
    e.fileName = "take " + e.id + ".wav";
    e.spaceId = std::move(space);
    return e;
}

// What each space answers, in order of asking.
struct Answers {
    // A function and not a list, so that an answer can also throw or change state while it is
    // read. A space with no entry makes `at()` throw std::out_of_range.
    std::map<std::string, std::function<std::vector<OrvRecentFileActivity>()>> bySpace;
    // Filled before the answer is produced, so a read that throws is recorded too.
    std::vector<std::string> asked;
    // A space with no entry here gives nullopt, which stands for an engine that knows no projects
    // of the space and is distinct from an empty list.
    std::map<std::string, OrvRecentActivity::SpaceList> projects;

    // The functions capture `this`, so this object must outlive the services made from it and must
    // stay where it is.
    OrvRecentActivity::Services services() {
        OrvRecentActivity::Services s;
        s.read = [this](std::string_view space, std::string_view, int limit) {
            // Eight per space is enough for eight rows overall: even if all the newest events lie
            // in one space, its answer holds them.
            EXPECT_EQ(limit, 8);
            asked.emplace_back(space);
            return bySpace.at(std::string(space))();
        };
        s.projects = [this](std::string_view space) -> std::optional<OrvRecentActivity::SpaceList> {
            auto it = projects.find(std::string(space));
            if (it == projects.end()) return std::nullopt;
            return it->second;
        };
        return s;
    }
};

// The return type is spelled out because the body has no return statement: the lambda would
// otherwise be deduced as void and would not fit the function type in `bySpace`.
auto refusal(AuthError error) {
    return [error]() -> std::vector<OrvRecentFileActivity> { throw error; };
}
// The list is captured by value and copied out at each call, so a space asked again gives the same
// events.
auto events(std::vector<OrvRecentFileActivity> list) {
    return [list] { return list; };
}

// The table pairs an answer of the first space with one of the second. A 403 only skips its space.
// A 429, a 503 or no answer gives `keepLast`, and any other failure gives `hide`, whatever was
// read before. One answered space is enough for `rows`, even with an empty list, while a load in
// which every space was skipped is hidden.
TEST(RecentLoader, FailuresOfOneSpaceDecideTheWholeLoad) {
    const OrvRecentActivity::SpaceList spaces = {{spaceA, "A"}, {spaceB, "B"}};
    struct Case {
        const char* name;
        std::function<std::vector<OrvRecentFileActivity>()> first, second;
        Kind outcome;
        std::size_t rows;
    } cases[] = {
        {"403 then rows", refusal(AuthError::http(403, "File activity refused")),
         events({event(spaceB, "b1", 10), event(spaceB, "b2", 20), event(spaceB, "b3", 30)}), Kind::rows, 3},
        {"rows then 503", events({event(spaceA, "a1", 10)}), refusal(AuthError::http(503, "")), Kind::keepLast, 0},
        {"rows then 429", events({event(spaceA, "a1", 10)}), refusal(AuthError::http(429, "")), Kind::keepLast, 0},
        {"rows then no answer", events({event(spaceA, "a1", 10)}), refusal(AuthError::transport("timed out")),
         Kind::keepLast, 0},
        {"404 after rows", events({event(spaceA, "a1", 10)}), refusal(AuthError::http(404, "")), Kind::hide, 0},
        {"401 after rows", events({event(spaceA, "a1", 10)}), refusal(AuthError::http(401, "")), Kind::hide, 0},
        {"an answer that does not decode", events({}), refusal(AuthError::decode("file activity: not JSON")),
         Kind::hide, 0},
        {"signed out meanwhile", events({}), refusal(AuthError::notSignedIn()), Kind::hide, 0},
        {"something else", events({}), []() -> std::vector<OrvRecentFileActivity> { throw std::runtime_error("?"); },
         Kind::hide, 0},
        {"all 403", refusal(AuthError::http(403, "")), refusal(AuthError::http(403, "")), Kind::hide, 0},
        {"403 and an empty answer", refusal(AuthError::http(403, "")), events({}), Kind::rows, 0},
    };
    // A fresh script per case, so that neither answers nor asked spaces carry over.
    for (const auto& c : cases) {
        Answers answers;
        answers.bySpace = {{spaceA, c.first}, {spaceB, c.second}};
        const auto outcome = OrvRecentActivityLoader::load(answers.services(), spaces, "ada-1");
        EXPECT_EQ(outcome.kind, c.outcome) << c.name;
        // "rows then 503" expects 0 although the first space gave one event: a load that fails
        // part way hands out no partial rows.
        EXPECT_EQ(outcome.rows.size(), c.rows) << c.name;
    }
    // With no spaces the load is hidden without a single read.
    Answers none;
    EXPECT_EQ(OrvRecentActivityLoader::load(none.services(), {}, "ada-1").kind, Kind::hide);
    EXPECT_TRUE(none.asked.empty());
}

// Three spaces give eight events each, 24 in all, and the loader must merge them, sort them newest
// first and cut the result to eight.
TEST(RecentLoader, EightNewestRowsOfAllSpacesInOrder) {
    Answers answers;
    for (const char* space : {spaceA, spaceB, spaceC}) {
        std::vector<OrvRecentFileActivity> list;
        // Event i happens at 100 * i plus 0, 1 or 2 for space a, b or c: a7 is at 700, b7 at 701,
        // c7 at 702. Each list runs oldest first, so the expected order can't come from simply
        // joining the answers.
        for (int i = 0; i < 8; ++i)
            list.push_back(event(space, std::string(1, space[35]) + std::to_string(i), 100.0 * i + (space[35] - 'a')));
        answers.bySpace[space] = events(list);
    }
    const auto outcome =
        OrvRecentActivityLoader::load(answers.services(), {{spaceA, "A"}, {spaceB, "B"}, {spaceC, "C"}}, "ada-1");
    ASSERT_EQ(outcome.kind, Kind::rows);
    ASSERT_EQ(outcome.rows.size(), 8u);
    EXPECT_EQ(answers.asked, (std::vector<std::string>{spaceA, spaceB, spaceC}));
    // The times behind these are 702, 701, 700, 602, 601, 600, 502 and 501. The ninth, a5 at 500,
    // is the first to be cut.
    const std::vector<std::string> expected = {"c7", "b7", "a7", "c6", "b6", "a6", "c5", "b5"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(outcome.rows[i].activity.id, expected[i]) << i;

    // At the same instant the greater id (space id, ":", event id) comes first.
    std::vector<OrvRecentActivity::Row> tie = {{event(spaceA, "same", 5), "A"}, {event(spaceB, "same", 5), "B"},
                                               {event(spaceA, "older", 4), "A"}};
    // The row of space A goes in ahead of its equal from space B, so a sort that merely kept equal
    // times in place would fail here.
    OrvRecentActivity::sortRows(tie);
    EXPECT_EQ(tie[0].activity.spaceId, spaceB);
    EXPECT_EQ(tie[1].activity.spaceId, spaceA);
    EXPECT_EQ(tie[2].activity.id, "older");
}

// Three events of one space cover a project that is known, one that is not in the list, and none
// at all. The last two fall back to the name of the space.
TEST(RecentLoader, ThePlaceIsTheProjectWhoseIdMatchesInLowerCase) {
    Answers answers;
    auto inProject = event(spaceA, "e1", 3);
    // Lower case here and upper case in the project list below, so the two match only if the
    // list's id is lowered before the comparison.
    inProject.projectId = "d0000000-0000-4000-8000-00000000abcd";
    auto unknownProject = event(spaceA, "e2", 2);
    unknownProject.projectId = "d0000000-0000-4000-8000-00000000ffff";
    auto noProject = event(spaceA, "e3", 1);
    // The times 3, 2 and 1 keep the rows in this order after the newest-first sort, which is what
    // lets the checks below go by index.
    answers.bySpace[spaceA] = events({inProject, unknownProject, noProject});
    answers.projects[spaceA] = {{"D0000000-0000-4000-8000-00000000ABCD", "Album"}, {"other", "Other"}};
    auto outcome = OrvRecentActivityLoader::load(answers.services(), {{spaceA, "Studio"}}, "ada-1");
    ASSERT_EQ(outcome.rows.size(), 3u);
    EXPECT_EQ(outcome.rows[0].place, "Album");
    EXPECT_EQ(outcome.rows[1].place, "Studio");
    EXPECT_EQ(outcome.rows[2].place, "Studio");
    // The engine knows no projects of the space: the space's name.
    answers.projects.clear();
    // The same event e1 that was placed in "Album" now reads "Studio", because the lookup gives
    // nullopt.
    outcome = OrvRecentActivityLoader::load(answers.services(), {{spaceA, "Studio"}}, "ada-1");
    EXPECT_EQ(outcome.rows[0].place, "Studio");
}

TEST(RecentRow, HowARowReads) {
    // A fixed instant, so that the ages below are exact and don't depend on the real clock.
    const auto now = OrvRecentActivity::Time(1'700'000'000s);
    // 59 seconds is the last age that reads "Just now"; at 60 the text changes to minutes. 26
    // hours is given as whole days, with the remainder dropped.
    EXPECT_EQ(OrvRecentRow::timeText(now - 59s, now), "Just now");
    EXPECT_EQ(OrvRecentRow::timeText(now - 60s, now), "1 min ago");
    EXPECT_EQ(OrvRecentRow::timeText(now + 3h, now), "Just now");  // a time ahead of the clock
    EXPECT_EQ(OrvRecentRow::timeText(now - 26h, now), "1 day ago");

    // `occurredAt` is in seconds on the same scale as `now`, so 120 less gives "2 min ago".
    OrvRecentActivity::Row row{event(spaceA, "e1", 1'700'000'000 - 120), "Studio"};
    // Without an actor label the subtitle starts at the time, with no leading separator.
    EXPECT_EQ(OrvRecentRow::subtitle(row, now), "2 min ago \u00B7 Studio");
    row.activity.actorLabel = "Ben";
    EXPECT_EQ(OrvRecentRow::subtitle(row, now), "Ben \u00B7 2 min ago \u00B7 Studio");
    EXPECT_EQ(OrvRecentRow::helpText(row), "Added \u2014 Show in File Manager");
    EXPECT_EQ(OrvRecentRow::accessibilityLabel(row, now), "take e1.wav, Added, Ben \u00B7 2 min ago \u00B7 Studio");
    // A deleted file has nothing left to reveal, so the help text loses its "Show in File Manager"
    // half.
    row.activity.action = FileAction::deleted;
    EXPECT_EQ(OrvRecentRow::helpText(row), "Deleted");

    // The extension is matched without regard to case, as "Take 1.WAV" shows. A name with no
    // extension and one with an unknown extension both get the plain document symbol.
    const std::pair<const char*, const char*> symbols[] = {
        {"Take 1.WAV", "waveform"}, {"README", "doc"}, {"stems.tar.gz", "doc.zipper"}, {"a.xyz", "doc"},
        {"cut.mov", "film"},        {"mix.pdf", "doc.richtext"}, {"notes.md", "doc.text"}, {"session.ptx", "music.note.list"}};
    for (const auto& [name, symbol] : symbols) EXPECT_EQ(OrvRecentRow::fileSymbol(name), symbol) << name;
}

// The model over a scripted drive status and scripted reads.
class RecentModel : public ::testing::Test, public menubartest::ScriptedStatus {
protected:
    // The account is given in upper case while the tests expect `rowsAccount()` in lower case, so
    // they also cover the model's lowering of the id.
    RecentModel() {
        script.account = "ADA-1";
        recentServices = answers.services();
        // The lock pairs with the one in the late-read test below, where the answer itself changes
        // the account during the read.
        recentServices.accountIdentifier = [this] {
            std::lock_guard guard(script.mutex);
            return script.account;
        };
        recentServices.mountedSpaces = [this] { return spaces; };
        answers.bySpace[spaceA] = [this] {
            // Counted before the failure is thrown, so `reads` counts attempts, not successes.
            // `failNext` isn't cleared here: once set, it fails each later read too.
            ++reads;
            if (failNext) throw AuthError::http(503, "");
            return std::vector<OrvRecentFileActivity>{event(spaceA, "e1", 1)};
        };
    }

    // Built on first use, so a test can change the script before the model exists. The status is
    // refreshed first, because the model decides from it whether it may read.
    OrvRecentActivity& recent() {
        if (!recent_) {
            refreshed(false);
            recent_ = std::make_unique<OrvRecentActivity>(
                OrvRecentActivity::Context{main, &workers, main->wallClock}, recentServices, status());
        }
        return *recent_;
    }

    // Returns at once when `refreshIfNeeded()` starts nothing, so the same helper serves the tests
    // that expect no read.
    void read() {
        recent().refreshIfNeeded();
        ASSERT_TRUE(main->runUntil([&] { return !recent().reading(); }));
    }

    Answers answers;
    // Atomic, because the scripted answer may run on a worker while the test thread checks the
    // value.
    std::atomic<int> reads = 0;
    std::atomic<bool> failNext = false;
    OrvRecentActivity::SpaceList spaces = {{spaceA, "Studio"}};
    OrvRecentActivity::Services recentServices;
    // Declared last and so destroyed first, before the answers its services point into and before
    // the status, workers and main thread of the base class.
    std::unique_ptr<OrvRecentActivity> recent_;
};

// Each case switches off one of the three conditions and leaves the other two on, so a model that
// forgot one of them would read in that case.
TEST_F(RecentModel, ReadsOnlyWhileSignedInWithTheDomainOnAndSpacesShown) {
    struct Case {
        const char* name;
        std::function<void()> set;
    } cases[] = {
        {"signed out", [&] { script.user.reset(); }},
        {"domain off", [&] { script.domains[1].enabled = false; }},
        {"no spaces", [&] { spaces.clear(); }},
    };
    for (const auto& c : cases) {
        // The old model goes before its conditions change; `recent()` then builds a new one for
        // the case.
        recent_.reset();
        script.user = OrvDriveStatus::Services::User{"ada@example.com", "A-1"};
        // Index 1 is the domain of the signed-in account; index 0 belongs to another one.
        script.domains[1].enabled = true;
        spaces = {{spaceA, "Studio"}};
        c.set();
        // The status object lives on between the cases, so it must take in the changed script
        // before the new model looks at it.
        refreshed(false);
        read();
        // `reads` isn't reset between the cases, so zero here also covers the cases before.
        EXPECT_EQ(reads, 0) << c.name;
        EXPECT_FALSE(recent().rowsShown()) << c.name;
    }
}

TEST_F(RecentModel, OneReadPerThirtySecondsAndWhatAFailureKeeps) {
    read();
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(recent().rows().size(), 1u);
    EXPECT_EQ(recent().rowsAccount(), "ada-1");
    EXPECT_TRUE(recent().rowsShown());

    // At 29 seconds the last read still counts and nothing is asked. One second more makes exactly
    // 30, which is already enough for the next read.
    main->advance(29s);
    read();
    EXPECT_EQ(reads, 1);
    main->advance(1s);
    failNext = true;
    read();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(recent().rows().size(), 1u);  // kept
    EXPECT_EQ(recent().message(), OrvRecentActivity::keepLastWithRows);
    read();  // the failed read counts too
    EXPECT_EQ(reads, 2);

    // `failNext` is still set, so this read fails as well, but now there are no rows to keep and
    // the message is the other one.
    recent().clear();
    main->advance(30s);
    read();
    EXPECT_EQ(recent().message(), OrvRecentActivity::keepLastWithoutRows);
}

TEST_F(RecentModel, AnotherAccountsRowsGoAtOnceAndALateReadIsDropped) {
    read();
    ASSERT_TRUE(recent().rowsShown());
    // Ben signs in: Ada's rows go before anything is read, and his read starts at once.
    script.account = "BEN-2";
    // Called directly and not through `read()`, so that the state between the start and the end of
    // the read can be checked. The clock hasn't moved: a change of account doesn't wait for the
    // thirty seconds.
    recent().refreshIfNeeded();
    EXPECT_TRUE(recent().rows().empty());
    EXPECT_TRUE(recent().reading());
    ASSERT_TRUE(main->runUntil([&] { return !recent().reading(); }));
    EXPECT_EQ(recent().rowsAccount(), "ben-2");

    // A read that ends after the account changed is dropped, and the rows with it.
    main->advance(30s);
    // The read starts for Ben and the account is Ada's by the time it answers, so the result
    // belongs to an account that is no longer current.
    answers.bySpace[spaceA] = [this] {
        std::lock_guard guard(script.mutex);
        script.account = "ADA-1";
        return std::vector<OrvRecentFileActivity>{event(spaceA, "e2", 2)};
    };
    read();
    // Neither the late e2 nor the row held from the read before may remain, as both were read for
    // Ben.
    EXPECT_TRUE(recent().rows().empty());
    EXPECT_FALSE(recent().rowsAccount());
}

}  // namespace
