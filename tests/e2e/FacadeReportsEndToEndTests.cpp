// The facade's commands of orvale-server against the running engine on Ada's account drive: a
// rename whose message is lost is listed by `pending`, too recent for `reconcile`, applied once by
// `pending retry`; another, lost twice, is dismissed; repairs that name no line and arguments of
// the wrong form are refused with their exit codes; without an engine the commands exit 3.
#include "tests/e2e/AccountDrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

class FacadeEndToEnd : public AccountDriveTest {
protected:
    testsupport::RunResult server(std::vector<std::string> args) {
        std::vector<std::string> argv{ORVALE_SERVER_BIN, "--container", container_.string(), "--port", engine_.port()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 150s);
    }

    // The lines of `pending --json`.
    json pendingLines() {
        auto listed = server({"pending", "--json"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        json report = json::parse(listed.out, nullptr, false);
        return report.is_object() ? report.value("writes", json::array()) : json::array();
    }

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

}  // namespace
}  // namespace e2e
