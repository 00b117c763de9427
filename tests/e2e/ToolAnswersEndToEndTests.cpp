// What orvctl and orvale-server answer on the account's drive where a user meets a switch, the
// top of the drive, a file taken for a folder or a signed-out state: each is refused at once with
// one line that says why (and, for a switch, the command that turns it on), and what is already
// so is answered as done.

#include "tests/e2e/AccountDrive.h"
#include "tests/support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using e2e::demoSpace;

class ToolAnswers : public e2e::AccountDriveTest {
protected:
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exitCode = 1;
        std::string errorLine;  // after "orvctl: "
    };
    // Runs each orvctl case on the account's drive: its exit code and its one error line.
    void expectOrvctl(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto result = orvctl(c.args);
            EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
            EXPECT_EQ(result.err, "orvctl: " + c.errorLine + "\n");
        }
    }
    std::string localFile(const std::string& name, const std::string& bytes) {
        const auto path = folder_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
};

// Every switch off (the drive as the account-drive command leaves it): each change is refused
// before anything reaches the engine's write side, naming its switch; a folder beside the spaces
// and a file taken for a folder are refused with or without the switches, in the same words as on
// a plain domain.
TEST_F(ToolAnswers, ChangesTheDriveDoesNotTakeAreRefusedAtOnceSayingWhy) {
    mountWith({{"orv.showDocs", true}});
    const auto album = this->album();
    const auto stems = itemNamed(album, "Stems");
    const auto drums = itemNamed(stems, "drums.txt");
    const auto file = localFile("take.wav", "a take\n");
    const auto before = state()["spaces"].dump();
    const auto errorLines = [this] {
        const auto log = engineLog();
        std::size_t count = 0;
        for (auto at = log.find(" error: "); at != std::string::npos; at = log.find(" error: ", at + 1)) ++count;
        return count;
    };
    const auto errorsBefore = errorLines();

    auto off = [](const std::string& change, const std::string& name) {
        return change + " is turned off (orvale-server settings set " + name + " on turns it on)";
    };
    const std::string beside = " beside the spaces: the top of the account's drive holds only its spaces";
    const std::vector<Case> always = {
        {"a folder beside the spaces", {"mkdir", "root", "Mine"}, 1, "folders can't be made" + beside},
        {"a file beside the spaces", {"put", "root", file}, 1, "files can't be put" + beside},
        {"a move beside the spaces", {"mv", drums, "root"}, 1, "nothing can be moved" + beside},
        {"ls of a file", {"ls", drums}, 1, drums + " is not a folder"},
        {"tree of a file", {"tree", drums}, 1, drums + " is not a folder"},
        {"mkdir into a file", {"mkdir", drums, "Mine"}, 1, drums + " is not a folder"},
        {"put into a file", {"put", drums, file}, 1, drums + " is not a folder"},
        {"mv into a file", {"mv", stems, drums}, 1, drums + " is not a folder"},
        {"a name with a slash", {"mkdir", album, "a/b"}, 2, "'a/b' cannot name an item: a name holds no \"/\""},
        {"an empty name", {"rename", drums, ""}, 2, "a name cannot be empty"},
    };
    expectOrvctl(always);
    expectOrvctl({
        {"a folder made", {"mkdir", album, "Mixes"}, 1, off("Changing folders", "folder-changes")},
        {"a folder renamed", {"rename", stems, "Parts"}, 1, off("Changing folders", "folder-changes")},
        {"a file renamed", {"rename", drums, "drums-v2.txt"}, 1, off("Renaming and moving files", "file-organization")},
        {"a file moved", {"mv", drums, album}, 1, off("Renaming and moving files", "file-organization")},
        {"a file deleted", {"rm", drums}, 1, off("Deleting", "file-deletion")},
        {"a file put", {"put", album, file}, 1, off("Uploading", "file-uploads")},
        {"a file saved over", {"overwrite", drums, file}, 1, off("Saving", "file-saves")},
    });
    EXPECT_EQ(state()["spaces"].dump(), before) << "a refused change reached the service";
    EXPECT_EQ(errorLines(), errorsBefore) << "a refusal reached the engine: " << engineLog();

    for (const char* name : {"folder-changes", "file-uploads", "file-organization", "file-deletion"}) {
        auto set = facade({"settings", "set", name, "on"});
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }
    expectOrvctl(always);
    // Switched on, the change goes through.
    auto made = orvctl({"mkdir", album, "Mixes"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_THAT(made.out, HasSubstr("Mixes/"));
}

// The facade's and the session's commands: a space the drive does not show is refused as such,
// a second account-drive finds the drive mounted, a sign-out says what a running engine does and
// a thumbnail asked for then is refused as signed out, as a listing is.
TEST_F(ToolAnswers, SpacesMountsAndSessionsAnswerAsTheyStand) {
    mountWith({{"orv.showDocs", true}});
    const std::string unknown = "5ace0000-0000-4000-8000-0000000000ff";

    auto folder = facade({"spaces", "folder", unknown});
    EXPECT_EQ(folder.exitCode, 1) << folder.out;
    EXPECT_EQ(folder.err, "orvale-server: no live tree knows space " + unknown + " yet\n");
    auto known = facade({"spaces", "folder", demoSpace});
    EXPECT_EQ(known.exitCode, 0) << known.err;
    EXPECT_EQ(known.out, itemNamed("root", "Demo Studio") + "\n");

    auto editing = facade({"settings", "document-editing", unknown, "on"});
    EXPECT_EQ(editing.exitCode, 2) << editing.out;
    EXPECT_EQ(editing.err, "orvale-server: space " + unknown + " is not one the drive shows (see orvale-server settings)\n");
    EXPECT_EQ(e2e::readFile(container_ / "shared-defaults.json").find(unknown), std::string::npos);

    auto again = orvaleServer("--port " + engine_.port() + " account-drive");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr(std::string("account drive ") + e2e::adaId + " was mounted already; now with 1 space(s)"));

    const auto album = this->album();
    const auto notes = itemNamed(album, "liner-notes.txt");
    auto signOut = orvaleServer("sign-out");
    ASSERT_EQ(signOut.exitCode, 0) << signOut.err;
    EXPECT_EQ(signOut.out, "signed out\nnote: a drive engine that is already running follows within a few seconds.\n");
    ASSERT_TRUE(testsupport::eventually([&] { return orvctl({"ls"}).exitCode != 0; })) << engineLog();
    auto listing = orvctl({"ls", album});
    EXPECT_EQ(listing.err, "orvctl: Authentication required (HTTP 401)\n");
    auto thumbnail = orvctl({"thumbnail", notes, (folder_.path() / "poster.png").string()});
    EXPECT_EQ(thumbnail.exitCode, 1) << thumbnail.out;
    EXPECT_EQ(thumbnail.err, listing.err);
    EXPECT_EQ(thumbnail.out, "");
}

}  // namespace
