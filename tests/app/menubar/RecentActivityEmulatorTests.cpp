// The recent-activity loader against the emulator over TLS, with the session client signed in on
// a private keyring: a teammate's new file becomes a row placed in its project, and each refusal
// the service can send for a space (403, 429, 5xx, no answer, an answer that does not decode)
// decides the load as the loader's table says.
#include "app/menubar/OrvRecentActivity.h"

#include "tests/session/SessionNetworkSupport.h"

#include <gtest/gtest.h>

namespace {

using Kind = OrvRecentActivityOutcome::Kind;
using namespace sessiontest;

class RecentLoaderOnline : public ::testing::Test {
protected:
    RecentLoaderOnline() {
        net.auth->signIn("ada@example.com", kPassword);
        services.read = [this](std::string_view space, std::string_view account, int limit) {
            return net.auth->recentFileActivity(space, account, limit);
        };
        services.projects = [](std::string_view space) -> std::optional<OrvRecentActivity::SpaceList> {
            if (space != kSpace) return std::nullopt;
            return OrvRecentActivity::SpaceList{{emulatortest::kProject, "Album"}};
        };
    }

    OrvRecentActivityOutcome load() {
        // The same space twice: the first ask meets the fault, the second the service.
        return OrvRecentActivityLoader::load(services, {{kSpace, "Studio"}, {kSpace, "Studio"}}, kAda);
    }

    Network net;
    OrvRecentActivity::Services services;
};

TEST_F(RecentLoaderOnline, ATeammatesFileAndEachRefusal) {
    const auto added = net.emu.control("POST", "teammate-file", json::Json{{"spaceId", kSpace},
                                                                   {"actorId", kBen},
                                                                   {"itemId", emulatortest::kProject},
                                                                   {"fileName", "Bass take.wav"},
                                                                   {"content", "ben's bass"}});
    ASSERT_EQ(added.status, 200) << added.body;
    auto outcome = load();
    ASSERT_EQ(outcome.kind, Kind::rows);
    ASSERT_FALSE(outcome.rows.empty());
    EXPECT_EQ(outcome.rows[0].activity.fileName, "Bass take.wav");
    EXPECT_EQ(outcome.rows[0].place, "Album");

    struct Case {
        const char* name;
        json::Json fault;
        Kind outcome;
    } cases[] = {
        {"403: skipped, the next space answers", {{"status", 403}, {"body", "{}"}}, Kind::rows},
        {"429", {{"status", 429}, {"body", "{}"}}, Kind::keepLast},
        {"503", {{"status", 503}, {"body", "{}"}}, Kind::keepLast},
        {"404", {{"status", 404}, {"body", "{}"}}, Kind::hide},
        // Twice: a read on a kept connection that closes unanswered is sent once more on a new
        // one, as for any kept connection the service has closed.
        {"no answer", {{"drop", true}, {"times", 2}}, Kind::keepLast},
        {"an answer that does not decode", {{"status", 200}, {"body", "{\"events\": 7}"}}, Kind::hide},
        {"not JSON at all", {{"status", 200}, {"body", "<html>"}}, Kind::hide},
    };
    for (auto& c : cases) {
        c.fault["route"] = "api.activity";
        net.fault(c.fault);
        EXPECT_EQ(load().kind, c.outcome) << c.name;
        ASSERT_EQ(net.emu.control("DELETE", "faults").status, 200);
    }
    // Both spaces refused: nothing to show.
    net.fault({{"route", "api.activity"}, {"status", 403}, {"body", "{}"}, {"times", 2}});
    EXPECT_EQ(load().kind, Kind::hide);
}

}  // namespace
