// Changes made on the account drive reach the service once: a folder made, a file renamed, moved
// under a new name, deleted and put back, the folder deleted with its contents, each through orvctl
// and the engine's local API, the journal and the space's sync socket to orvale-emulator, where the
// op log shows it once and a teammate's socket receives it. An outdated rename and the first delete
// of a shared file are answered with the item as it stands.

#include "tests/e2e/AccountDrive.h"
#include "tests/support/Eventually.h"
#include "tests/support/WebSocketTestClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <random>
#include <thread>

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

class DriveChanges : public AccountDriveTest {
protected:
    // "<content>:<metadata>" of the item's version as the drive shows it now.
    std::string baseOf(const std::string& item) {
        auto stat = orvctl({"stat", item});
        EXPECT_EQ(stat.exitCode, 0) << stat.err;
        json entry = json::parse(stat.out, nullptr, false);
        const json version = entry.is_object() ? entry.value("version", json::object()) : json::object();
        return std::to_string(version.value("content_version", 0LL)) + ":" +
               std::to_string(version.value("metadata_version", 0LL));
    }

    // A durable op of Ben's, applied by the service as his own write.
    void teammateOp(const json& op) {
        auto reply = control("teammate-op", {{"spaceId", demoSpace}, {"actorId", benId}, {"op", op}});
        EXPECT_EQ(reply.status, 200) << reply.body;
    }

    // The step's op is in the log once and the teammate's socket got it.
    void expectOnce(testsupport::WebSocketTestClient& teammate, const std::string& type, const std::string& fragment) {
        EXPECT_EQ(opsOf(type, fragment).size(), 1u) << type << " " << fragment << "\n" << state()["spaces"].dump();
        json op = nextOp(teammate, type);
        ASSERT_TRUE(op.is_object()) << "the teammate's socket got no " << type;
        EXPECT_THAT(op.dump(), HasSubstr(fragment));
        EXPECT_EQ(op.value("actorId", ""), adaId);
    }
};

TEST_F(DriveChanges, EachChangeReachesTheServiceOnceAndTheTeammate) {
    mountWithChangesOn();
    auto teammate = teammateSocket();
    const auto albumItem = album();
    const auto stems = itemNamed(albumItem, "Stems");
    const auto drumsItem = itemNamed(stems, "drums.txt");

    // A folder made in the project.
    auto made = orvctl({"mkdir", albumItem, "Mixes"});
    ASSERT_EQ(made.exitCode, 0) << made.err << engine_.output();
    const auto mixes = idOf(made.out, "Mixes");
    expectOnce(*teammate, "folder.create", "\"Mixes\"");
    EXPECT_EQ(itemNamed(albumItem, "Mixes"), mixes);

    // A file renamed, then moved into the new folder under another name: one rename, one move.
    auto renamed = orvctl({"rename", drumsItem, "drums-v2.txt"});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    EXPECT_THAT(renamed.out, HasSubstr("drums-v2.txt"));
    expectOnce(*teammate, "attachment.rename", "drums-v2.txt");

    auto moved = orvctl({"mv", "--name", "drums-final.txt", drumsItem, mixes});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    expectOnce(*teammate, "attachment.rename", "drums-final.txt");
    EXPECT_EQ(opsOf("attachment.move", drums).size(), 1u);
    EXPECT_EQ(itemNamed(mixes, "drums-final.txt"), drumsItem);

    // Deleted, then put back from Recently Deleted.
    auto deleted = orvctl({"rm", drumsItem});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    expectOnce(*teammate, "attachment.delete", drums);
    const auto trashed = itemNamed(recentlyDeleted(), "drums-final.txt");
    auto restored = orvctl({"restore", trashed});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    expectOnce(*teammate, "attachment.restore", drums);
    EXPECT_EQ(itemNamed(mixes, "drums-final.txt"), drumsItem);

    // The folder goes with its file; without -r it stays.
    auto refused = orvctl({"rm", mixes});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(opsOf("folder.delete", "").empty());
    auto gone = orvctl({"rm", "-r", mixes});
    ASSERT_EQ(gone.exitCode, 0) << gone.err;
    auto created = opsOf("folder.create", "\"Mixes\"");
    ASSERT_EQ(created.size(), 1u);
    expectOnce(*teammate, "folder.delete", created.front().value("entityId", "?"));
    auto listing = orvctlUntil({"ls", albumItem}, [](const std::string& out) { return out.find("Mixes") == std::string::npos; });
    EXPECT_THAT(listing, Not(HasSubstr("Mixes")));
}

TEST_F(DriveChanges, AnOutdatedRenameAndTheFirstDeleteOfASharedFileAnswerTheItemAsItStands) {
    mountWithChangesOn();
    const auto albumItem = album();
    const auto bass = teammateFile("bass.txt");
    const auto bassItem = itemNamed(albumItem, "bass.txt");
    const auto base = baseOf(bassItem);

    // A teammate renames the file; a rename from the earlier view changes nothing.
    teammateOp({{"type", "attachment.rename"}, {"entityId", bass}, {"fileName", "bass-ben.txt"}});
    EXPECT_EQ(itemNamed(albumItem, "bass-ben.txt"), bassItem);
    auto outdated = orvctl({"rename", "--base", base, bassItem, "bass-ada.txt"});
    EXPECT_NE(outdated.exitCode, 0);
    EXPECT_THAT(outdated.out, HasSubstr("bass-ben.txt"));
    EXPECT_THAT(outdated.err, HasSubstr("changed meanwhile"));
    EXPECT_TRUE(opsOf("attachment.rename", "bass-ada.txt").empty());

    // The liner notes have a share link: the first delete is refused and the file stays.
    const auto notes = itemNamed(albumItem, "liner-notes.txt");
    auto first = orvctl({"rm", notes});
    EXPECT_NE(first.exitCode, 0);
    EXPECT_THAT(first.err, HasSubstr("409"));
    EXPECT_TRUE(opsOf("attachment.delete", linerNotes).empty());
    EXPECT_EQ(itemNamed(albumItem, "liner-notes.txt"), notes);
}

// A teammate renames a file right after the service applied the user's move of it: the move is
// done, answered with the file as it stands, and nothing is put back. The first trial holds the
// service's ack until the rename is in; the others send the rename 0-0.4 s after the move is
// applied (ORVALE_MOVE_RACE_TRIALS of them, 5 by default; a failing run prints its seed).
TEST_F(DriveChanges, AMoveATeammateRenamesRightAfterIsDoneWithoutANotice) {
    mountWithChangesOn();
    const auto albumItem = album();
    const auto stems = itemNamed(albumItem, "Stems");
    const char* trialsText = std::getenv("ORVALE_MOVE_RACE_TRIALS");
    const int trials = trialsText && *trialsText ? std::atoi(trialsText) : 5;
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int changedSince = 0;
    for (int trial = 0; trial <= trials && !HasFailure(); ++trial) {
        const bool held = trial == 0;
        const std::string n = std::to_string(trial);
        const auto id = teammateFile("race " + n + ".txt");
        const auto item = itemNamed(albumItem, "race " + n + ".txt");
        if (held) {
            ASSERT_EQ(control("faults", {{"frame", "ack"}, {"spaceId", demoSpace}, {"hold", true}, {"times", 1}}).status, 200);
        }
        auto move = std::async(std::launch::async, [&] { return orvctl({"mv", item, stems}); });
        ASSERT_TRUE(testsupport::eventually([&] { return opsOf("attachment.move", id).size() == 1; }));
        // The instant is what the trial is about.
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
        teammateOp({{"type", "attachment.rename"}, {"entityId", id}, {"fileName", "ben " + n + ".txt"}});
        if (held) {
            ASSERT_EQ(control("release", json::object()).status, 200);
        }
        const auto answer = move.get();
        EXPECT_EQ(answer.exitCode, 0) << "trial " << n << ": " << answer.out << answer.err;
        EXPECT_THAT(answer.err, Not(HasSubstr("changed meanwhile"))) << "trial " << n;
        const bool since = answer.out.find("done; the item has changed since") != std::string::npos;
        if (held) {
            EXPECT_TRUE(since) << answer.out;
        }
        changedSince += since ? 1 : 0;
        EXPECT_EQ(itemNamed(stems, "ben " + n + ".txt"), item);
        EXPECT_EQ(opsOf("attachment.move", id).size(), 1u);
    }
    std::printf("%d of %d moves answered \"changed since\"\n", changedSince, trials + 1);
    EXPECT_THAT(engineLog(), Not(HasSubstr("snap-back")));
}

// A teammate deletes a file; the user's rename of it, made from the earlier view, finds no such
// item at once instead of a try-again, and the file leaves the listing.
TEST_F(DriveChanges, ARenameOfAFileATeammateDeletedIsNotFound) {
    mountWithChangesOn();
    const auto albumItem = album();
    const auto id = teammateFile("gone.txt");
    const auto item = itemNamed(albumItem, "gone.txt");
    const auto base = baseOf(item);
    teammateOp({{"type", "attachment.delete"}, {"entityId", id}});
    auto rename = orvctl({"rename", "--base", base, item, "kept.txt"});
    EXPECT_NE(rename.exitCode, 0);
    EXPECT_THAT(rename.err, HasSubstr("HTTP 404"));
    EXPECT_THAT(rename.err, HasSubstr("item " + item));
    EXPECT_TRUE(opsOf("attachment.rename", "kept.txt").empty());
    auto listing = orvctlUntil({"ls", albumItem}, [](const std::string& out) { return out.find("gone.txt") == std::string::npos; });
    EXPECT_THAT(listing, Not(HasSubstr("gone.txt")));
    // The same with the listing caught up: still no such item.
    auto again = orvctl({"rename", "--base", base, item, "kept.txt"});
    EXPECT_THAT(again.err, HasSubstr("HTTP 404"));
    EXPECT_THAT(engineLog(), Not(HasSubstr("snap-back")));
}

// A repeat of a delete or a put-back that was made says so and succeeds; a delete of an item that
// was never deleted by such a request is still not found.
TEST_F(DriveChanges, ARepeatOfADoneDeleteOrPutBackSucceedsAndSaysSo) {
    mountWithChangesOn();
    const auto albumItem = album();
    teammateFile("twice.txt");
    const auto item = itemNamed(albumItem, "twice.txt");
    const auto base = baseOf(item);
    auto deleted = orvctl({"rm", "--base", base, item});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "deleted " + item + "\n");
    auto again = orvctl({"rm", "--base", base, item});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "already deleted " + item + "\n");
    auto otherBase = orvctl({"rm", "--base", "1:1", item});
    EXPECT_NE(otherBase.exitCode, 0);
    EXPECT_THAT(otherBase.err, HasSubstr("HTTP 404"));

    const auto trashed = itemNamed(recentlyDeleted(), "twice.txt");
    auto restored = orvctl({"restore", trashed});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(restored.out, "put back 1 item(s)\n");
    auto restoredAgain = orvctl({"restore", trashed});
    EXPECT_EQ(restoredAgain.exitCode, 0) << restoredAgain.err;
    EXPECT_EQ(restoredAgain.out, "already put back 1 item(s)\n");

    // Deleting in Recently Deleted is the service's: refused, saying so, with no access notice.
    auto gone = orvctl({"rm", item});
    ASSERT_EQ(gone.exitCode, 0) << gone.err;
    auto inTrash = orvctl({"rm", itemNamed(recentlyDeleted(), "twice.txt")});
    EXPECT_NE(inTrash.exitCode, 0);
    EXPECT_THAT(inTrash.err, HasSubstr("Items in Recently Deleted are removed by the service"));
    EXPECT_THAT(engineLog(), Not(HasSubstr("notAllowed")));
}

TEST(DriveChangeRequests, MalformedOnesAreRefusedBeforeTheEngineIsAsked) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"rename", "--base", "7", "12", "b.txt"}, "is not a base"},
        {{"rename", "--base", "7:x", "12", "b.txt"}, "is not a base"},
        {{"mv", "--base", ":3", "12", "root"}, "is not a base"},
        {{"rm", "--base", "1:2:3", "12"}, "is not a base"},
        {{"rm", "--base", "99999999999999999999:1", "12"}, "is not a base"},
        {{"restore", "12", "notes.txt"}, "is not an item"},
        {{"restore"}, "ids is required"},
        {{"mkdir", "root", "New", "--retry-for", "-1"}, "--retry-for"},
    };
    for (const auto& c : cases) {
        // No engine listens on port 9: a request that got that far would fail otherwise.
        std::vector<std::string> argv{ORVCTL_BIN, "--port", "9", "--domain", adaId};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = testsupport::run(argv, std::chrono::seconds(30));
        EXPECT_NE(result.exitCode, 0) << c.args.front();
        EXPECT_THAT(result.err, HasSubstr(c.error)) << c.args.front();
        EXPECT_THAT(result.err, Not(HasSubstr("local API"))) << c.args.front();
    }
}

}  // namespace
}  // namespace e2e
