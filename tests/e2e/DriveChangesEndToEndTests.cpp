// Changes made on the account drive reach the service once: a folder made, a file renamed, moved
// under a new name, deleted and put back, the folder deleted with its contents, each through orvctl
// and the engine's local API, the journal and the space's sync socket to orvale-emulator, where the
// op log shows it once and a teammate's socket receives it. An outdated rename and the first delete
// of a shared file are answered with the item as it stands.

#include "tests/e2e/AccountDrive.h"
#include "tests/support/WebSocketTestClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    auto teammateRename = control("teammate-op", {{"spaceId", demoSpace},
                                                  {"actorId", benId},
                                                  {"op", {{"type", "attachment.rename"}, {"entityId", bass}, {"fileName", "bass-ben.txt"}}}});
    ASSERT_EQ(teammateRename.status, 200) << teammateRename.body;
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
