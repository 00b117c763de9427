// The drive's settings as the engine reads them from the shared defaults (written by another
// process, so every value is read as untrusted), and the registry of live tree builders.
#include "Server/mounts/OrvMounts.h"
#include "Server/tree/OrvSource.h"

#include "platform/NotificationCenter.h"
#include "platform/SharedDefaults.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using Spaces = std::vector<std::pair<std::string, std::string>>;

// Writes the defaults file as raw text instead of using the setters, so a test can store values
// that a setter would never produce.
class Mounts : public ::testing::Test {
protected:
    // The defaults as another process left them: `text` is the whole file.
    platform::SharedDefaults storing(const std::string& text) {
        // The stream is a temporary and is closed at the end of this statement, so the text is on
        // disk before the defaults are opened below. Truncating lets one test store several files
        // in turn.
        std::ofstream(folder_.path() / platform::SharedDefaults::fileName, std::ios::trunc) << text;
        return platform::SharedDefaults::inContainer(folder_.path(), &center_);
    }

    testsupport::TestFolder folder_;
    platform::NotificationCenter center_{std::nullopt};
};

TEST_F(Mounts, ShownSpacesAreReadAsStoredAndAMalformedListReadsAsNone) {
    struct Case {
        const char* file;
        Spaces expected;
    };
    // The rows separate two kinds of damage. An object that lacks a key, such as {"id": "b"},
    // costs only itself, while a value of the wrong type, such as the number 7 as an id, makes the
    // whole list read as empty.
    const Case cases[] = {
        {R"({})", {}},
        {R"({"orv.spaces": []})", {}},
        // Stored order, ids and names unchanged, other keys ignored, duplicates kept.
        {R"({"orv.spaces": [{"id": "B", "name": "Two"}, {"id": "a", "name": "One", "color": "red"}]})",
         {{"B", "Two"}, {"a", "One"}}},
        {R"({"orv.spaces": [{"id": "a", "name": "One"}, {"id": "a", "name": "One"}]})", {{"a", "One"}, {"a", "One"}}},
        // An element without "id" or "name" is skipped.
        {R"({"orv.spaces": [{"id": "a", "name": "One"}, {"id": "b"}, {"name": "Three"}]})", {{"a", "One"}}},
        // One element that is no object of texts spoils the whole list.
        {R"({"orv.spaces": [{"id": "a", "name": "One"}, {"id": 7, "name": "Two"}]})", {}},
        {R"({"orv.spaces": [{"id": "a", "name": "One"}, {"id": "b", "name": null}]})", {}},
        {R"({"orv.spaces": [{"id": "a", "name": "One"}, "b"]})", {}},
        {R"({"orv.spaces": [{"id": "a", "name": "One"}, [{"id": "b", "name": "Two"}]]})", {}},
        {R"({"orv.spaces": {"id": "a", "name": "One"}})", {}},
        {R"({"orv.spaces": "5ace"})", {}},
        {R"(not a defaults file)", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrvMounts::mountedSpaces(storing(c.file)), c.expected) << c.file;
}

TEST_F(Mounts, KeptDownloadsCompareSpaceIdsIgnoringCaseAndAMalformedListKeepsNone) {
    struct Case {
        const char* file;
        const char* space;
        bool kept;
    };
    // "5ac" and "" show that the whole id must match and not just its beginning. In [7, "5ace"]
    // the number spoils the list, so even the valid id beside it is not kept.
    const Case cases[] = {
        {R"({})", "5ace", false},
        {R"({"orv.keepDownloadedSpaces": ["5ace", "other"]})", "5ACE", true},
        {R"({"orv.keepDownloadedSpaces": ["5ace", "other"]})", "other", true},
        {R"({"orv.keepDownloadedSpaces": ["5ACE"]})", "5ace", true},
        {R"({"orv.keepDownloadedSpaces": ["5ace"]})", "5ac", false},
        {R"({"orv.keepDownloadedSpaces": ["5ace"]})", "", false},
        {R"({"orv.keepDownloadedSpaces": [7, "5ace"]})", "5ace", false},
        {R"({"orv.keepDownloadedSpaces": "5ace"})", "5ace", false},
        {R"({"orv.keepDownloadedSpaces": {"5ace": true}})", "5ace", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrvMounts::keepsDownloaded(storing(c.file), c.space), c.kept) << c.file << " asked for " << c.space;
}

TEST_F(Mounts, EachSwitchReadsItsOwnKeyAndOnlyTrueTurnsItOn) {
    // The file is written with the literal spelling and read with the constant, so a constant that
    // drifted from its spelling would read as off and fail at the value true.
    const std::pair<std::string_view, const char*> switches[] = {
        {OrvMounts::showDocsKey, "orv.showDocs"},
        {OrvMounts::folderChangesKey, "orv.folderChangesEnabled"},
        {OrvMounts::fileUploadsKey, "orv.fileUploadsEnabled"},
        {OrvMounts::fileOrganizationKey, "orv.fileOrganizationEnabled"},
        {OrvMounts::fileDeletionKey, "orv.fileDeletionEnabled"},
        {OrvMounts::fileSavesKey, "orv.fileSavesEnabled"},
    };
    // Raw JSON put into the file as it stands. Only the boolean true switches on: the number 1,
    // the text "true" and a list holding true all read as off.
    const std::pair<const char*, bool> values[] = {
        {"true", true}, {"false", false}, {"1", false}, {R"("true")", false}, {"null", false}, {"[true]", false},
    };
    for (const auto& [key, spelling] : switches) {
        EXPECT_FALSE(OrvMounts::isOn(storing("{}"), key)) << spelling << " absent";
        for (const auto& [stored, on] : values) {
            // For the first switch and value this gives {"orv.showDocs": true}.
            const std::string file = std::string(R"({")") + spelling + R"(": )" + stored + "}";
            EXPECT_EQ(OrvMounts::isOn(storing(file), key), on) << file;
        }
        // Another switch being on leaves this one off.
        const std::string other = key == OrvMounts::showDocsKey ? "orv.fileSavesEnabled" : "orv.showDocs";
        // The file holds one switch that is on and is asked for a different one, so two switches
        // reading the same key would be noticed.
        EXPECT_FALSE(OrvMounts::isOn(storing(R"({")" + other + R"(": true})"), key)) << spelling;
    }
}

TEST_F(Mounts, KeysAreSpelledAsTheApplicationWritesThem) {
    EXPECT_EQ(OrvMounts::accountKey, "orv.accountUserId");
    EXPECT_EQ(OrvMounts::spacesKey, "orv.spaces");
    EXPECT_EQ(OrvMounts::keepDownloadedSpacesKey, "orv.keepDownloadedSpaces");
    // The id is lower-cased and appended. An empty id is not refused and leaves the bare prefix
    // with its final dot.
    const std::pair<const char*, const char*> projects[] = {
        {"5ACE-Ab", "orv.disabledProjects.5ace-ab"},
        {"5ace", "orv.disabledProjects.5ace"},
        {"", "orv.disabledProjects."},
    };
    for (const auto& [space, key] : projects) EXPECT_EQ(OrvMounts::disabledProjectsKey(space), key) << space;
}

TEST_F(Mounts, DocumentEditingBelongsToTheSignedInUserAndTheSpace) {
    const std::string user = "AAAAAAAA-1111-4A2B-9C3D-000000000001", space = "6F1C2B8E-0D4A-4C53-9A77-1F2E3D4C5B6A";
    const std::string key = "orv.documentEditing.aaaaaaaa-1111-4a2b-9c3d-000000000001.6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a";
    EXPECT_EQ(OrvMounts::documentEditingKey(user, space), key);
    // The second key is on for the user "me" and the space "notes". The case with those ids must
    // still read off, which shows that the ids are refused as such and not merely absent from the
    // file.
    const auto on = storing(R"({")" + key + R"(": true, "orv.documentEditing.me.notes": true})");
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::string space;
        bool editing;
    };
    // The first two rows differ only in letter case and reach the same key, while another valid
    // user or space leads to a key that is not in the file.
    const Case cases[] = {
        {"the user and space, any case", user, space, true},
        {"the same in lower case", "aaaaaaaa-1111-4a2b-9c3d-000000000001", "6f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a", true},
        {"signed out", std::nullopt, space, false},
        {"another user", "bbbbbbbb-1111-4a2b-9c3d-000000000002", space, false},
        {"another space", user, "7f1c2b8e-0d4a-4c53-9a77-1f2e3d4c5b6a", false},
        {"a user id that is no UUID", "me", "notes", false},
        {"a space id that is no UUID", user, "notes", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OrvMounts::documentEditingEnabled(on, c.user, c.space), c.editing) << c.name;
    EXPECT_FALSE(OrvMounts::documentEditingEnabled(storing("{}"), user, space));
    // The number 1 under the right key is still off: this switch follows the same rule as the
    // others, where only true counts.
    EXPECT_FALSE(OrvMounts::documentEditingEnabled(storing(R"({")" + key + R"(": 1})"), user, space));
}

// Makes a builder with nothing but its identifiers and a notification centre. The centre is passed
// on as a pointer, so it must outlive the builder; the fixture's member does.
std::shared_ptr<OrvSource> makeSource(const std::string& identifier, platform::NotificationCenter& center) {
    OrvSource::Setup setup;
    setup.domainIdentifier = identifier;
    setup.rootId = DomainService::ItemIdentifier(1);
    setup.trashId = DomainService::ItemIdentifier(2);
    setup.notificationCenter = &center;
    return OrvSource::make(std::move(setup));
}

TEST_F(Mounts, TheRegistryHoldsBuildersWeaklyOncePerIdentifierIgnoringCase) {
    // The registry is shared by the whole process. A builder left from an earlier test would spoil
    // every exact list below, so the test stops here at once.
    ASSERT_TRUE(OrvMounts::liveSources().empty());
    auto first = makeSource("Account-A", center_);
    auto other = makeSource("account-b", center_);
    OrvMounts::registerSource(first);
    OrvMounts::registerSource(other);
    // Builders are listed in the order they were registered.
    EXPECT_EQ(OrvMounts::liveSources(), (std::vector<std::shared_ptr<OrvSource>>{first, other}));

    // A builder made again for the same domain replaces the earlier one, whatever the case.
    auto replacement = makeSource("ACCOUNT-A", center_);
    OrvMounts::registerSource(replacement);
    // The new builder takes the place of the old one at the front instead of being added at the
    // end. The old one is still alive in this test, but no longer listed.
    EXPECT_EQ(OrvMounts::liveSources(), (std::vector<std::shared_ptr<OrvSource>>{replacement, other}));

    // The registry keeps no builder alive, and a released one is no longer listed.
    std::weak_ptr<OrvSource> released = other;
    other.reset();
    // The weak pointer has expired, so the test held the only strong reference and the registry
    // had none.
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(OrvMounts::liveSources(), (std::vector<std::shared_ptr<OrvSource>>{replacement}));
    replacement.reset();
    // Only the test holds the replaced builder, so registering and replacing it left no reference
    // behind.
    EXPECT_EQ(first.use_count(), 1);
    // The first builder is alive, yet releasing its replacement does not bring it back into the
    // list.
    EXPECT_TRUE(OrvMounts::liveSources().empty());

    // A domain registered again after its builder was released is listed again.
    auto again = makeSource("account-b", center_);
    OrvMounts::registerSource(again);
    EXPECT_EQ(OrvMounts::liveSources(), (std::vector<std::shared_ptr<OrvSource>>{again}));
}

}  // namespace
