// The facade's commands of orvale-server against the running engine on Ada's account drive: a
// rename whose message is lost is listed by `pending`, too recent for `reconcile`, applied once by
// `pending retry`; another, lost twice, is dismissed; repairs that name no line and arguments of
// the wrong form are refused with their exit codes; without an engine the commands exit 3. Across
// the engine's life: repairs waiting for the service end with its stop, a retry after a token
// renewal is applied once, and the reports follow the signed-in account.
#include "tests/e2e/AccountDrive.h"

#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

class FacadeEndToEnd : public AccountDriveTest {
protected:
    testsupport::RunResult server(const std::vector<std::string>& args) { return facade(args); }

    // Renames `item` while the service loses the next `times` dispatched messages; the rename
    // fails once its answer is overdue.
    void lostRename(const std::string& item, const std::string& name, int times) {
        ASSERT_EQ(control("faults", {{"frame", "dispatch"}, {"drop", true}, {"times", times}}).status, 200);
        auto renamed = orvctl({"rename", item, name});
        EXPECT_NE(renamed.exitCode, 0) << renamed.out;
    }
};

TEST_F(FacadeEndToEnd, ALostRenameIsRetriedOnceAndAnotherIsDismissed) {
    mountWithChangesOn();
    const auto stems = itemNamed(album(), "Stems");
    const auto drumsItem = itemNamed(stems, "drums.txt");

    lostRename(drumsItem, "drums-v2.txt", 1);
    auto lines = pendingLines();
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    const std::string renameId = lines[0].value("id", "");
    EXPECT_EQ(lines[0].value("action", ""), "attachment.rename");
    EXPECT_EQ(lines[0].value("title", ""), "drums-v2.txt");
    EXPECT_EQ(lines[0].value("can_dismiss", true), false);  // sent once: its answer may still come

    auto reconcile = server({"reconcile"});
    EXPECT_EQ(reconcile.exitCode, 0) << reconcile.err;
    EXPECT_THAT(reconcile.out, HasSubstr("left alone  attachment.rename  " + renameId));
    EXPECT_THAT(reconcile.out, HasSubstr("too recent"));

    auto retried = server({"pending", "retry", renameId});
    EXPECT_EQ(retried.exitCode, 0) << retried.err << engine_.output();
    EXPECT_THAT(retried.out, HasSubstr("sent"));
    EXPECT_EQ(opsOf("attachment.rename", "drums-v2.txt").size(), 1u);
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_THAT(server({"pending"}).out, HasSubstr("no unconfirmed changes"));

    // Lost on its first send and on the retry: sent twice, it may be given up.
    lostRename(drumsItem, "drums-v3.txt", 2);
    const std::string lostId = pendingLines()[0].value("id", "");
    auto again = server({"pending", "retry", lostId});
    EXPECT_EQ(again.exitCode, 1);
    lines = pendingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("attempts", 0), 2);
    auto dismissed = server({"pending", "dismiss", lostId});
    EXPECT_EQ(dismissed.exitCode, 0) << dismissed.err;
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_TRUE(opsOf("attachment.rename", "drums-v3.txt").empty());

    // A repair names a line of a fresh report; ids and arguments of the wrong form.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string text;
    };
    const Case cases[] = {
        {{"pending", "retry", lostId}, 1, "no such row"},
        {{"pending", "dismiss", "upload:../x"}, 1, "no such row"},
        {{"documents", "clear", "x:y"}, 1, "no such row"},
        {{"documents", "reset", "not-a-space"}, 2, "is not a UUID"},
        {{"transfers", "--since", "-5"}, 2, ""},
        {{"pending", "retry"}, 2, ""},
    };
    for (const auto& c : cases) {
        auto result = server(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << c.args[1] << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.text));
    }
    auto transfers = server({"transfers"});
    EXPECT_EQ(transfers.exitCode, 0) << transfers.err;
    EXPECT_THAT(transfers.out, HasSubstr("no uploads in progress"));
    auto documents = server({"documents"});
    EXPECT_EQ(documents.exitCode, 0) << documents.err;

    ASSERT_TRUE(engine_.stop());
    auto noEngine = server({"pending"});
    EXPECT_EQ(noEngine.exitCode, 3) << noEngine.err;
}


// A repair waiting for the service when the engine is asked to stop ends at once instead of
// holding the stop for its time-out: a retry whose answer the service holds, and a reconcile
// waiting for a fresh read the service holds. The command ends with one line; the change stays
// listed, and after a restart a retry applies it once.
TEST_F(FacadeEndToEnd, RepairsWaitingForTheServiceEndPromptlyWhenTheEngineStops) {
    mountWithChangesOn();
    const auto drumsItem = itemNamed(itemNamed(album(), "Stems"), "drums.txt");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the line's id is added to a retry
        json fault;
    };
    const Case cases[] = {
        {"a retry waiting for its answer", {"pending", "retry"},
         {{"frame", "ack"}, {"spaceId", demoSpace}, {"hold", true}, {"times", 1}}},
        {"a reconcile waiting for a fresh read", {"reconcile", "--apply"},
         {{"frame", "snapshot"}, {"spaceId", demoSpace}, {"hold", true}, {"times", 0}}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "drums-stop-" + std::to_string(round++) + ".txt";
        lostRename(drumsItem, name, 1);
        auto lines = pendingLines();
        ASSERT_EQ(lines.size(), 1u) << lines.dump();
        const std::string id = lines[0].value("id", "");
        auto args = c.args;
        if (args[0] == "pending") args.push_back(id);

        ASSERT_EQ(control("faults", c.fault).status, 200);
        testsupport::RunResult repair;
        std::thread running([&] { repair = server(args); });
        const bool waiting = testsupport::eventually([&] { return heldAtTheService() >= 1; });
        const bool stopped = waiting && engine_.stop(5s);
        running.join();
        ASSERT_TRUE(waiting) << engine_.output();
        ASSERT_TRUE(stopped) << "the stop waited for the repair";
        EXPECT_NE(repair.exitCode, -1) << "the command ended with the engine";
        if (repair.exitCode != 0)
            EXPECT_EQ(std::count(repair.err.begin(), repair.err.end(), '\n'), 1) << repair.err;
        else
            EXPECT_THAT(repair.out, HasSubstr("left alone")) << "nothing settled without a fresh read";
        ASSERT_EQ(control("faults", nullptr, "DELETE").status, 200);
        control("release", json::object());

        startEngine();
        itemNamed(album(), "Stems");
        lines = pendingLines();
        ASSERT_EQ(lines.size(), 1u) << "kept for a later retry: " << lines.dump();
        EXPECT_EQ(lines[0].value("id", ""), id);
        auto retried = server({"pending", "retry", id});
        EXPECT_EQ(retried.exitCode, 0) << retried.err << engine_.output();
        EXPECT_TRUE(pendingLines().empty());
        EXPECT_EQ(opsOf("attachment.rename", name).size(), 1u) << "applied once";
    }
}

// The session's token renewed (the service expired it and the feed, reconnecting, renewed it):
// a retry through the facade afterwards goes with the new token and is applied once.
TEST_F(FacadeEndToEnd, ARetryAfterATokenRenewalIsAppliedOnce) {
    mountWithChangesOn();
    const auto drumsItem = itemNamed(itemNamed(album(), "Stems"), "drums.txt");
    lostRename(drumsItem, "drums-renewed.txt", 1);
    const std::string id = pendingLines()[0].value("id", "");

    const int renewals = answered("auth.token", 200);
    ASSERT_EQ(control("expire-tokens", {{"userId", adaId}}).status, 200);
    ASSERT_EQ(control("sync-close", {{"spaceId", demoSpace}, {"code", 1012}, {"reason", "restarting"}}).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return answered("auth.token", 200) > renewals; })) << engine_.output();

    auto retried = untilAccepted([&] { return server({"pending", "retry", id}); },
                                 [](const std::string& out) { return out.find("sent") != std::string::npos; }, 60s);
    EXPECT_THAT(retried, HasSubstr("sent; confirmed at sync id"));
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_EQ(opsOf("attachment.rename", "drums-renewed.txt").size(), 1u);
    EXPECT_THAT(orvaleServer("session").out, HasSubstr("ada@orvale.test")) << "still signed in";
}

// The reports follow the signed-in account. The running engine keeps the session it read at its
// start, so each change of account is followed by a restart. Signed out, the drive's account's
// lines stay listed for recovery but no repair acts on them; another user signed in sees none of
// them and cannot name them. With the engine killed, every command says there is no engine.
TEST_F(FacadeEndToEnd, ReportsShowOnlyTheSignedInAccountsLinesAcrossSignOutAndAnotherSignIn) {
    mountWithChangesOn();
    const auto drumsItem = itemNamed(itemNamed(album(), "Stems"), "drums.txt");
    lostRename(drumsItem, "drums-ada.txt", 1);
    const std::string id = pendingLines()[0].value("id", "");

    ASSERT_EQ(orvaleServer("sign-out").exitCode, 0);
    stopEngine();
    startEngine();
    auto lines = pendingLines();
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    EXPECT_EQ(lines[0].value("id", ""), id);
    auto refused = server({"pending", "retry", id});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("Sign in to retry or discard these changes"));
    auto ben = orvaleServer("sign-in ben@orvale.test", "demo-password");
    ASSERT_EQ(ben.exitCode, 0) << ben.out << ben.err;
    stopEngine();
    startEngine();
    EXPECT_TRUE(pendingLines().empty());
    EXPECT_EQ(server({"pending"}).out, "no unconfirmed changes\n");
    EXPECT_EQ(server({"documents"}).out, "no kept document saves\n");
    auto noSummary = server({"transfers"});  // Ben has no drive running here
    EXPECT_EQ(noSummary.exitCode, 1);
    EXPECT_THAT(noSummary.err, HasSubstr("no summary"));
    for (const char* action : {"retry", "dismiss"}) {
        auto named = server({"pending", action, id});
        EXPECT_EQ(named.exitCode, 1) << action;
        EXPECT_THAT(named.err, HasSubstr("no such row")) << action;
    }
    EXPECT_TRUE(opsOf("attachment.rename", "drums-ada.txt").empty()) << "nothing sent for Ada";

    ASSERT_TRUE(engine_.kill());
    const std::vector<std::vector<std::string>> commands = {
        {"pending"}, {"pending", "retry", id}, {"documents"}, {"transfers"}, {"reconcile"}, {"settings"}};
    for (const auto& command : commands) {
        auto result = server(command);
        EXPECT_EQ(result.exitCode, 3) << command[0] << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

}  // namespace
}  // namespace e2e
