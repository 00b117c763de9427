// Entry shaping at refresh and deletion warnings.
#include "tests/tree/TreeTestSupport.h"


using namespace treetest;
namespace FileSystemFlags = DomainService::FileSystemFlags;

namespace {

bool writable(const Entry& entry) {
    return entry.metadata.fileSystemFlags && (*entry.metadata.fileSystemFlags & FileSystemFlags::userWritable) != 0;
}

class ShapingTest : public SourceTest {
protected:
    // A project with a sub-item, a folder in each, a file in each folder and a linked file.
    OrvSpaceRows sampleRows() {
        OrvSpaceRows spaceRows;
        spaceRows.items = {project(p1, "Alpha"), nested(uuid(21), "Sub", p1, p1)};
        spaceRows.folders = {folder(uuid(30), p1, "Top"), folder(uuid(31), uuid(21), "Sub folder")};
        spaceRows.files = {file(uuid(40), p1, "a.txt", uuid(30)), file(uuid(41), uuid(21), "b.txt", uuid(31)),
                           file(uuid(42), p1, "brief.pdf", uuid(30), "link")};
        spaceRows.complete = true;
        return spaceRows;
    }

    void switchesOn(bool folders, bool uploads, bool organization, bool deletion, bool saves) {
        source->folderChangesEnabled = [folders] { return folders; };
        source->uploadBridgeEnabled = [uploads] { return uploads; };
        source->fileOrganizationEnabled = [organization] { return organization; };
        source->fileDeletionEnabled = [deletion] { return deletion; };
        source->fileSavesEnabled = [saves] { return saves; };
    }

    std::pair<OrvSource::Built, std::map<std::string, OrvWriteCapability>> shaped() {
        auto built = build();
        auto capabilities = source->shapeBuild(built, rows);
        return {std::move(built), std::move(capabilities)};
    }
};

TEST_F(ShapingTest, plainFeedGetsNothingAndFailedLevelsGiveNoProject) {
    addSpace(space, "Studio", sampleRows());  // a FakeOrvFeed plays no writing role
    switchesOn(true, true, true, true, true);
    services->setWritable({p1});
    auto [built, capabilities] = shaped();
    EXPECT_EQ(capabilities.at(space).switches, 0);
    EXPECT_EQ(built.entries.at(idOf(uuid(30))).userInfo->folderCapabilities, 0);
    EXPECT_EQ(built.entries.at(idOf(uuid(40))).userInfo->fileCapabilities, std::nullopt);
}

TEST(EntryShapingTests, capabilityFlagsAndComparisons) {
    Entry file;
    file.name = "a.txt";
    file.type = EntryType::file;
    file.metadata.fileSystemFlags = FileSystemFlags::userReadable;
    const Entry shaped = OrvSource::withFileCapabilities(file, 16);
    EXPECT_TRUE(writable(shaped));
    EXPECT_FALSE(writable(OrvSource::withFileCapabilities(shaped, 0)));
    EXPECT_EQ(OrvSource::withFolderCapabilities(file, 1), file);  // not a folder: unchanged

    Entry folder;
    folder.type = EntryType::folder;
    folder.metadata.fileSystemFlags = FileSystemFlags::userReadable | FileSystemFlags::userExecutable;
    EXPECT_TRUE(writable(OrvSource::withFolderCapabilities(folder, 1)));
    EXPECT_EQ(*OrvSource::withFolderCapabilities(folder, 1).metadata.fileSystemFlags, 7);

    EXPECT_FALSE(OrvSource::finderEqual(file, shaped));
    EXPECT_TRUE(OrvSource::isRestamp(file, shaped));
    Entry renamed = shaped;
    renamed.name = "b.txt";
    EXPECT_FALSE(OrvSource::isRestamp(file, renamed));
    EXPECT_FALSE(OrvSource::isRestamp(shaped, OrvSource::unshaped(file)));  // equal to its own base form

    OrvSource::EntryMap map{{ItemIdentifier(5), folder}};
    map[ItemIdentifier(5)].identifier = ItemIdentifier(5);
    OrvSource::stampChildCounts(map);
    EXPECT_EQ(map.at(ItemIdentifier(5)).childCount, 0);
    const auto once = map;
    OrvSource::stampChildCounts(map);
    EXPECT_EQ(map, once);
}

TEST(DeleteWarningTests, texts) {
    const std::pair<OrvUsageAnswer, std::optional<std::string>> cases[] = {
        {OrvUsageAnswer::answered(1, 0, true),
         "A share link reaches it, and people with the link lose access to it. You can restore it from Deleted files "
         "in Orvale."},
        {OrvUsageAnswer::answered(3, 2, false),
         "3 share links reach it, and people with them lose access to it. It's the media for 2 review versions. There "
         "may be more. You can restore it from Deleted files in Orvale."},
        {OrvUsageAnswer::answered(0, 0, false),
         "Orvale couldn't check every share link and review version that may use it. You can restore it from Deleted "
         "files in Orvale."},
        {OrvUsageAnswer::answered(2, 0, true),
         "2 share links reach it, and people with them lose access to it. You can restore it from Deleted files in "
         "Orvale."},
        {OrvUsageAnswer::answered(0, 1, true), "It's the media for a review version. You can restore it from Deleted files in Orvale."},
        {OrvUsageAnswer::answered(0, 0, true), std::nullopt},
        {OrvUsageAnswer::unknown("x"), std::nullopt},
        {OrvUsageAnswer::rateLimited(), std::nullopt},
    };
    for (const auto& [answer, text] : cases) EXPECT_EQ(OrvSource::deleteWarningText(answer), text);
}

TEST(DeleteWarningTests, warningIsClearedButRemembered) {
    Entry file;
    file.type = EntryType::file;
    const Entry warned = OrvSource::withDeleteWarning(file, OrvUsageAnswer::answered(1, 0, true));
    EXPECT_EQ(warned.userInfo->deleteWarningState, 1);
    const Entry cleared = OrvSource::withDeleteWarning(warned, OrvUsageAnswer::rateLimited());
    EXPECT_EQ(cleared.userInfo->deleteWarningState, std::nullopt);
    EXPECT_EQ(cleared.userInfo->deleteWarning, std::nullopt);
    EXPECT_EQ(cleared.userInfo->lastDeleteWarning, warned.userInfo->deleteWarning);

    // A fresh build starts without it; the commit carries it over.
    EXPECT_EQ(OrvSource::carryingLastWarning(file, &cleared)->userInfo->lastDeleteWarning,
              cleared.userInfo->lastDeleteWarning);
    EXPECT_FALSE(OrvSource::carryingLastWarning(file, nullptr));
    EXPECT_FALSE(OrvSource::carryingLastWarning(cleared, &warned));  // it has its own
}

TEST(DeleteWarningTests, linkedFileNotices) {
    OrvSpaceRows rows;
    rows.folders = {folder("f", "i", "F"), folder("g", "i", "G", std::string("f")), folder("h", "i", "H", std::string("g")),
                    folder("loop", "i", "L", std::string("h")), folder("f", "i", "F again", std::string("loop"))};
    rows.files = {file("1", "i", "file 10", std::string("h"), "link"), file("2", "i", "File 9", std::string("g"), "link"),
                  file("3", "i", "a", std::string("f"), "link"), file("4", "other", "x", std::string("f"), "link"),
                  file("5", "i", "shown", std::string("f"), "upload")};
    const auto maps = OrvSource::linkedFileMaps(rows);
    const auto names = OrvSource::hiddenLinkedFileNames("f", "i", maps);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "File 9", "file 10"}));
    EXPECT_EQ(OrvSource::linkedFilesNotice(names),
              "It holds 3 linked files Finder doesn't show: \xE2\x80\x9C" "a\xE2\x80\x9D, \xE2\x80\x9C" "File "
              "9\xE2\x80\x9D and \xE2\x80\x9C" "file 10\xE2\x80\x9D. Deleting the folder removes them from Orvale too. "
              "You can restore them from Deleted files in Orvale.");
    EXPECT_EQ(OrvSource::linkedFilesNotice({"a", "b", "c", "d", "e"}),
              "It holds 5 linked files Finder doesn't show: \xE2\x80\x9C" "a\xE2\x80\x9D, \xE2\x80\x9C" "b\xE2\x80\x9D, "
              "\xE2\x80\x9C" "c\xE2\x80\x9D and 2 more. Deleting the folder removes them from Orvale too. You can "
              "restore them from Deleted files in Orvale.");
    EXPECT_NE(OrvSource::linkedFilesNotice({"a", "b", "c", "d"})->find("and 1 more"), std::string::npos);
    EXPECT_EQ(OrvSource::linkedFilesNotice({}), std::nullopt);

    Entry folderEntry;
    folderEntry.type = EntryType::folder;
    const Entry none = OrvSource::withLinkedFiles(folderEntry, {});
    EXPECT_EQ(none.userInfo->linkedFileCount, std::nullopt);
    EXPECT_EQ(none.userInfo->linkedFilesNotice, std::nullopt);
}

TEST(DeleteWarningTests, pendingUsageOfVanishedItemsIsDropped) {
    OrvSource::EntryMap entries{{idOf("kept"), Entry{}}};
    std::map<std::string, OrvSource::OrvUsagePending> pending{{"kept", {}}, {"gone", {}}};
    const auto pruned = OrvSource::pruneUsagePending(pending, entries);
    EXPECT_EQ(pruned.size(), 1u);
    EXPECT_TRUE(pruned.contains("kept"));
}

}  // namespace
