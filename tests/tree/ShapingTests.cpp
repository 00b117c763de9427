// Entry shaping at refresh and deletion warnings.
#include "tests/tree/TreeTestSupport.h"

#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "tests/support/FakeWritingFeed.h"


using namespace treetest;
namespace FileSystemFlags = DomainService::FileSystemFlags;

namespace {

// An entry without any flags counts as not writable, the same as one whose write bit is clear.
bool writable(const Entry& entry) {
    return entry.metadata.fileSystemFlags && (*entry.metadata.fileSystemFlags & FileSystemFlags::userWritable) != 0;
}

// Tests add a space, set the switches and the writable projects, then call shaped(). They may
// change any of these, or the rows themselves, and call it again to see the next refresh.
class ShapingTest : public SourceTest {
protected:
    // A project with a sub-item, a folder in each, a file in each folder and a linked file.
    OrvSpaceRows sampleRows() {
        OrvSpaceRows spaceRows;
        // The sub-item names p1 as both its parent and its root project. It isn't put in the
        // writable set by these tests, so what it may do has to come from p1.
        spaceRows.items = {project(p1, "Alpha"), nested(uuid(21), "Sub", p1, p1)};
        spaceRows.folders = {folder(uuid(30), p1, "Top"), folder(uuid(31), uuid(21), "Sub folder")};
        spaceRows.files = {file(uuid(40), p1, "a.txt", uuid(30)), file(uuid(41), uuid(21), "b.txt", uuid(31)),
                           file(uuid(42), p1, "brief.pdf", uuid(30), "link")};
        spaceRows.complete = true;
        return spaceRows;
    }

    // The values are captured by copy because the source calls these functions later, after the
    // parameters are gone. Their bits in the capability's switches are 1 for folders, 2 for
    // uploads, 4 for organization, 8 and 32 for deletion, and 16 for saves.
    void switchesOn(bool folders, bool uploads, bool organization, bool deletion, bool saves) {
        source->folderChangesEnabled = [folders] { return folders; };
        source->uploadBridgeEnabled = [uploads] { return uploads; };
        source->fileOrganizationEnabled = [organization] { return organization; };
        source->fileDeletionEnabled = [deletion] { return deletion; };
        source->fileSavesEnabled = [saves] { return saves; };
    }

    std::pair<OrvSource::Built, std::map<std::string, OrvWriteCapability>> shaped() {
        auto built = build();
        // Shaping changes the build in place and returns what it found for the spaces, so the two
        // results belong together and are handed back as a pair.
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
    // A folder that may take nothing carries an explicit 0, while a file in the same position has
    // no value at all. Tests must not treat the two as the same.
    EXPECT_EQ(built.entries.at(idOf(uuid(30))).userInfo->folderCapabilities, 0);
    EXPECT_EQ(built.entries.at(idOf(uuid(40))).userInfo->fileCapabilities, std::nullopt);
}

// ---- shaping over a feed that writes ----------------------------------------------------------

class WritingShapingTest : public ShapingTest {
protected:
    // The feed is handed back so that a test can change its grants or make its questions fail
    // between two calls of shaped().
    std::shared_ptr<FakeWritingFeed> addWritingSpace(OrvSpaceRows spaceRows) {
        return addSpace<FakeWritingFeed>(space, "Studio", std::move(spaceRows));
    }
    // The result refers into the build, so the build has to outlive it.
    const Entry& at(const OrvSource::Built& built, const std::string& id) { return built.entries.at(idOf(id)); }
};

TEST_F(WritingShapingTest, switchesAndWriteLevelsGiveTheCapabilityValues) {
    // In a writable project, a project or folder has 1 as soon as any switch is on. Folder changes
    // add 6 to a folder and deletion adds 8, so all on gives 1 + 6 + 8 = 15. For files,
    // organization gives 6, deletion 8 and saves 16, together 30; uploads and folder changes give
    // a file nothing.
    struct Case {
        const char* what;
        bool folders, uploads, organization, deletion, saves;
        bool writableProject;
        std::int64_t switches;
        std::int64_t project, folder;
        std::optional<std::int64_t> file;
    } cases[] = {
        {"all off", false, false, false, false, false, true, 0, 0, 0, std::nullopt},
        {"uploads only", false, true, false, false, false, true, 2, 1, 1, std::nullopt},
        {"folder changes", true, false, false, false, false, true, 1, 1, 7, std::nullopt},
        {"deletion", false, false, false, true, false, true, 8 | 32, 1, 9, 8},
        {"organization and saves", false, false, true, false, true, true, 4 | 16, 1, 1, 6 + 16},
        {"all on", true, true, true, true, true, true, 63, 1, 15, 30},
        {"all on, project read only", true, true, true, true, true, false, 63, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows and spaces left from the case before would put the same space in twice.
        rows.clear();
        spaces.clear();
        addWritingSpace(sampleRows());
        switchesOn(c.folders, c.uploads, c.organization, c.deletion, c.saves);
        services->setWritable(c.writableProject ? std::set<std::string>{p1} : std::set<std::string>{});
        auto [built, capabilities] = shaped();
        EXPECT_EQ(capabilities.at(space).switches, c.switches);
        // With all switches off the project is not listed as writable, although the service says
        // it is. In the last case the switches are 63 and the project is missing because the
        // service withholds it.
        EXPECT_EQ(capabilities.at(space).writable.contains(p1), c.writableProject && c.switches != 0);
        for (const auto& project : {p1, uuid(21)}) {
            EXPECT_EQ(at(built, project).userInfo->folderCapabilities, c.project);
            // The write flag has to agree with the value: any nonzero value sets it, and 0 leaves
            // it clear.
            EXPECT_EQ(writable(at(built, project)), c.project != 0);
        }
        for (const auto& folder : {uuid(30), uuid(31)}) {
            EXPECT_EQ(at(built, folder).userInfo->folderCapabilities, c.folder);
            EXPECT_EQ(writable(at(built, folder)), c.folder != 0);
        }
        // The sub-item's file follows its root project; linked files are never shaped.
        for (const auto& file : {uuid(40), uuid(41)}) {
            EXPECT_EQ(at(built, file).userInfo->fileCapabilities, c.file);
            if (c.file) {
                EXPECT_TRUE(writable(at(built, file)));
            }
        }
        // This holds whether the linked file has no entry at all or has one without capabilities.
        EXPECT_FALSE(built.entries.contains(idOf(uuid(42))) && at(built, uuid(42)).userInfo->fileCapabilities);
    }
}

// A folder and a file in the same project can differ here. The folder needs just the root's write
// level, while the file also needs the root itself to be among the rows and not archived.
TEST_F(WritingShapingTest, filesWhoseRootIsArchivedOrMissingAreNotShaped) {
    switchesOn(true, true, true, true, true);
    const std::string root = uuid(99);
    services->setWritable({root});
    OrvSpaceRows spaceRows;
    OrvItem shown = project(p1, "Alpha");
    // Only uuid(99) is in the writable set, so the 15 on the folder shows that the level is looked
    // up by root project and not by p1.
    shown.rootProjectId = root;  // its root project is another row
    OrvItem archivedRoot = project(root, "Old");
    archivedRoot.archivedAt = 1.0;
    spaceRows.items = {shown, archivedRoot};
    spaceRows.folders = {folder(uuid(30), p1, "Top")};
    spaceRows.files = {file(uuid(40), p1, "a.txt", uuid(30))};
    spaceRows.complete = true;
    addWritingSpace(spaceRows);
    for (const bool archived : {true, false}) {
        SCOPED_TRACE(archived ? "archived root" : "root missing from the rows");
        // The archived root is the last item, so this removes it and leaves "Alpha" pointing at a
        // root that has no row.
        if (!archived) rows[space].items.pop_back();
        auto [built, capabilities] = shaped();
        EXPECT_EQ(at(built, uuid(30)).userInfo->folderCapabilities, 15);
        EXPECT_EQ(at(built, uuid(40)).userInfo->fileCapabilities, std::nullopt);
    }

    rows[space].items.push_back(project(root, "Root"));  // live again: the file is shaped
    auto [built, capabilities] = shaped();
    EXPECT_EQ(at(built, uuid(40)).userInfo->fileCapabilities, 30);

    rows[space].complete = false;  // attachment pages still coming: folders only
    auto [partial, again] = shaped();
    EXPECT_EQ(at(partial, uuid(30)).userInfo->folderCapabilities, 15);
    EXPECT_EQ(at(partial, uuid(40)).userInfo->fileCapabilities, std::nullopt);
}

TEST_F(WritingShapingTest, aFailingFeedQuestionCountsAsNo) {
    auto feed = addWritingSpace(sampleRows());
    switchesOn(true, true, true, true, true);
    services->setWritable({p1});
    feed->failQuestions(true);
    auto [built, capabilities] = shaped();
    EXPECT_EQ(capabilities.at(space).switches, 0);
    EXPECT_EQ(at(built, uuid(30)).userInfo->folderCapabilities, 0);
    // Without this check the zeros above could also mean that the feed was never asked.
    EXPECT_GT(feed->questionCount(), 0);

    FakeWritingFeed::Grants grants;
    grants.attachmentWrites = false;  // folder writes only
    feed->failQuestions(false);
    feed->setGrants(grants);
    auto [folderOnly, folderCapabilities] = shaped();
    // Of 63, the bits 2, 4, 8 and 16 depend on attachment writes and drop out. Deletion is split
    // in two, so its folder half, 32, stays while its file half, 8, goes.
    EXPECT_EQ(folderCapabilities.at(space).switches, 1 | 32);
    EXPECT_EQ(at(folderOnly, uuid(30)).userInfo->folderCapabilities, 15);
    EXPECT_EQ(at(folderOnly, uuid(40)).userInfo->fileCapabilities, std::nullopt);
}

// Writes parked while a space could not take them may go once a refresh finds the capability grown.
TEST_F(WritingShapingTest, grownCapabilitiesAreWhatReleasesParkedWrites) {
    auto feed = addWritingSpace(sampleRows());
    switchesOn(true, true, true, true, true);
    // The test starts with neither a writable project nor attachment writes, then grants one at a
    // time, so each comparison has a single cause.
    services->setWritable({});
    FakeWritingFeed::Grants grants;
    grants.attachmentWrites = false;
    feed->setGrants(grants);
    const auto before = shaped().second;

    services->setWritable({p1});  // the project became writable
    const auto writableNow = shaped().second;
    // The switches are the same on both sides here; what grew is the set of writable projects.
    EXPECT_TRUE(OrvWriteCapability::grew(before, writableNow));

    feed->setGrants({});  // the service granted attachment writes
    const auto granted = shaped().second;
    // This time the writable projects are the same and the switches gain bits over 1 | 32, the
    // value that folder writes alone give.
    EXPECT_TRUE(OrvWriteCapability::grew(writableNow, granted));
    EXPECT_FALSE(OrvWriteCapability::grew(granted, granted)) << "an unchanged refresh releases nothing";
    EXPECT_FALSE(OrvWriteCapability::grew(granted, before)) << "shrinking never releases";
}

TEST_F(WritingShapingTest, usageAnswersStampFilesOnlyWhileDeletionIsOn) {
    addWritingSpace(sampleRows());
    services->setWritable({p1});
    {
        std::lock_guard guard(source->lock);
        // Answers are stored under the lower-cased id. This one reports two share links, no review
        // versions and a finished check.
        source->usage.insert_or_assign(asciiLowercased(uuid(40)), OrvUsageAnswer::answered(2, 0, true));
    }
    switchesOn(false, false, true, false, false);
    auto [quiet, c1] = shaped();
    // Organization is on, so the file does get capabilities in this build; the missing warning is
    // due to the deletion switch alone.
    EXPECT_EQ(at(quiet, uuid(40)).userInfo->deleteWarningState, std::nullopt);

    switchesOn(false, false, true, true, false);
    auto [warned, c2] = shaped();
    const Entry& stamped = at(warned, uuid(40));
    EXPECT_EQ(stamped.userInfo->deleteWarningState, 1);
    EXPECT_NE(stamped.userInfo->deleteWarning, std::nullopt);
    // The other file was shaped under the same switches but has no usage answer, so it stays
    // unmarked.
    EXPECT_EQ(at(warned, uuid(41)).userInfo->deleteWarningState, std::nullopt);
    // The stamp is part of the metadata version: Finder fetches the warned file again.
    {
        std::lock_guard guard(source->lock);
        source->usage.clear();
    }
    auto [unwarned, c3] = shaped();
    // Equal capabilities rule out the other stamp, so the change of version checked next can come
    // only from the warning.
    EXPECT_EQ(at(unwarned, uuid(40)).userInfo->fileCapabilities, stamped.userInfo->fileCapabilities);
    EXPECT_NE(at(unwarned, uuid(40)).version.metadata, stamped.version.metadata);
}

// With document editing on, documents are read through the feed, carry the editable revision and
// may be saved; renames and moves follow the service's grants and the member role.
TEST_F(WritingShapingTest, documentEditingCapability) {
    source->showsDocuments = [] { return true; };
    OrvSpaceRows spaceRows = sampleRows();
    OrvDoc doc = document(uuid(70), "Plan", "episode", p1);
    doc.updatedAtWire = "2026-01-01T00:00:00Z";
    spaceRows.docs = {doc};
    auto feed = addWritingSpace(spaceRows);
    switchesOn(false, false, true, false, false);
    services->setWritable({p1});
    const ItemIdentifier docs = idOf(p1 + ":docs");

    struct Case {
        const char* what;
        bool editing;
        FakeWritingFeed::Grants grants;
        // The switch for file saves is off in this test, so the 16 comes from document editing.
        // The 2 needs organization and the rename role. The 4 needs editing and structure writes
        // as well, and goes together with the 2 when renames are withheld.
        std::int64_t value;  // 0: not shaped
        // The container of the documents gets its 1 in the one row where a document has the 4, and
        // otherwise has no value.
        std::optional<std::int64_t> container;
    };
    // A guest lacks both roles, and then even the 16 is gone; with just the rename role missing it
    // stays.
    FakeWritingFeed::Grants guest;
    guest.memberRole = false;
    guest.memberRoleForDocumentRenames = false;
    FakeWritingFeed::Grants noStructure;
    noStructure.documentStructureWrites = false;
    FakeWritingFeed::Grants noRenames;
    noRenames.memberRoleForDocumentRenames = false;
    const Case cases[] = {
        {"editing off", false, {}, 2, std::nullopt},
        {"editing on", true, {}, 2 + 4 + 16, 1},
        {"no structure writes", true, noStructure, 2 + 16, std::nullopt},
        {"renames withheld", true, noRenames, 16, std::nullopt},
        {"guest", true, guest, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool editing = c.editing;
        source->documentEditingEnabled = [editing](const std::string&) { return editing; };
        feed->setGrants(c.grants);
        auto [built, capabilities] = shaped();
        const Entry& entry = at(built, uuid(70));
        EXPECT_EQ(entry.userInfo->documentReadable, true);
        EXPECT_FALSE(built.bodies.contains(idOf(uuid(70)))) << "a readable document is read when the file manager asks";
        // The revision is worked out from the document and the editing setting together, so the
        // entry must use the same setting as the shaping did.
        EXPECT_EQ(entry.version.content, OrvSource::documentRevision(doc, c.editing));
        EXPECT_EQ(entry.userInfo->fileCapabilities, c.value == 0 ? std::nullopt : std::optional(c.value));
        EXPECT_EQ(built.entries.at(docs).userInfo->documentContainer, true);
        EXPECT_EQ(built.entries.at(docs).userInfo->folderCapabilities, c.container);
    }
    EXPECT_NE(OrvSource::documentRevision(doc, true), OrvSource::documentRevision(doc, false))
        << "switching editing makes the file manager read the document again";
}

TEST(EntryShapingTests, capabilityFlagsAndComparisons) {
    Entry file;
    file.name = "a.txt";
    file.type = EntryType::file;
    file.metadata.fileSystemFlags = FileSystemFlags::userReadable;
    const Entry shaped = OrvSource::withFileCapabilities(file, 16);
    EXPECT_TRUE(writable(shaped));
    // Going back to 0 clears the write bit that 16 set, so shaping an entry again can also take
    // rights away.
    EXPECT_FALSE(writable(OrvSource::withFileCapabilities(shaped, 0)));
    EXPECT_EQ(OrvSource::withFolderCapabilities(file, 1), file);  // not a folder: unchanged

    Entry folder;
    folder.type = EntryType::folder;
    folder.metadata.fileSystemFlags = FileSystemFlags::userReadable | FileSystemFlags::userExecutable;
    EXPECT_TRUE(writable(OrvSource::withFolderCapabilities(folder, 1)));
    // The write bit is added to the read and execute bits already there, which makes 7; shaping
    // must not replace the flags as a whole.
    EXPECT_EQ(*OrvSource::withFolderCapabilities(folder, 1).metadata.fileSystemFlags, 7);

    // The two entries differ as the file manager sees them, yet only in what shaping stamps on. A
    // new name is a real change, so the renamed entry below is no restamp even though it carries
    // the same stamp.
    EXPECT_FALSE(OrvSource::finderEqual(file, shaped));
    EXPECT_TRUE(OrvSource::isRestamp(file, shaped));
    Entry renamed = shaped;
    renamed.name = "b.txt";
    EXPECT_FALSE(OrvSource::isRestamp(file, renamed));
    // The order of the arguments matters: going from the shaped entry back to the bare one is not
    // a restamp.
    EXPECT_FALSE(OrvSource::isRestamp(shaped, OrvSource::unshaped(file)));  // equal to its own base form

    OrvSource::EntryMap map{{ItemIdentifier(5), folder}};
    map[ItemIdentifier(5)].identifier = ItemIdentifier(5);
    OrvSource::stampChildCounts(map);
    // A folder without children gets a count of 0, not an unset one. Stamping a second time must
    // change nothing, or an unchanged tree would look different at the next refresh.
    EXPECT_EQ(map.at(ItemIdentifier(5)).childCount, 0);
    const auto once = map;
    OrvSource::stampChildCounts(map);
    EXPECT_EQ(map, once);
}

TEST(DeleteWarningTests, texts) {
    // The arguments are the share links, the review versions and whether the check was complete.
    // An incomplete check adds "There may be more." to what was found, or says that not everything
    // could be checked if nothing was. A complete check that found nothing gives no text, and
    // neither does a failed or rate-limited one.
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
    // A rate-limited answer has no text of its own, so the current warning goes, but its words
    // move to lastDeleteWarning.
    const Entry cleared = OrvSource::withDeleteWarning(warned, OrvUsageAnswer::rateLimited());
    EXPECT_EQ(cleared.userInfo->deleteWarningState, std::nullopt);
    EXPECT_EQ(cleared.userInfo->deleteWarning, std::nullopt);
    EXPECT_EQ(cleared.userInfo->lastDeleteWarning, warned.userInfo->deleteWarning);

    // A fresh build starts without it; the commit carries it over.
    EXPECT_EQ(OrvSource::carryingLastWarning(file, &cleared)->userInfo->lastDeleteWarning,
              cleared.userInfo->lastDeleteWarning);
    // Without an earlier entry there is nothing to carry, and the empty result tells the caller to
    // keep the entry it has.
    EXPECT_FALSE(OrvSource::carryingLastWarning(file, nullptr));
    EXPECT_FALSE(OrvSource::carryingLastWarning(cleared, &warned));  // it has its own
}

TEST(DeleteWarningTests, linkedFileNotices) {
    OrvSpaceRows rows;
    // The folders form a ring: g lies in f, h in g, loop in h, and a second row puts f inside
    // loop. A walk down from f has to notice folders it has already visited, or it would never
    // end.
    rows.folders = {folder("f", "i", "F"), folder("g", "i", "G", std::string("f")), folder("h", "i", "H", std::string("g")),
                    folder("loop", "i", "L", std::string("h")), folder("f", "i", "F again", std::string("loop"))};
    // Three links count, one each in h, g and f. File 4 belongs to another item and file 5 is an
    // upload, so neither is named.
    rows.files = {file("1", "i", "file 10", std::string("h"), "link"), file("2", "i", "File 9", std::string("g"), "link"),
                  file("3", "i", "a", std::string("f"), "link"), file("4", "other", "x", std::string("f"), "link"),
                  file("5", "i", "shown", std::string("f"), "upload")};
    const auto maps = OrvSource::linkedFileMaps(rows);
    const auto names = OrvSource::hiddenLinkedFileNames("f", "i", maps);
    // The names are sorted without regard to case and with numbers by value: "a" comes before
    // "File 9", and 9 before 10. Plain byte order would give "File 9", "a", "file 10".
    EXPECT_EQ(names, (std::vector<std::string>{"a", "File 9", "file 10"}));
    // The literals are broken after the opening quote's bytes because a hex escape runs on through
    // any hex digits that follow, and the letters a, b, c and F are such digits.
    EXPECT_EQ(OrvSource::linkedFilesNotice(names),
              "It holds 3 linked files the file manager doesn't show: \xE2\x80\x9C" "a\xE2\x80\x9D, \xE2\x80\x9C" "File "
              "9\xE2\x80\x9D and \xE2\x80\x9C" "file 10\xE2\x80\x9D. Deleting the folder removes them from Orvale too. "
              "You can restore them from Deleted files in Orvale.");
    // At most three names are spelled out and the rest are counted, here 5 - 3 = 2. Four names
    // already use the short form, with "1 more".
    EXPECT_EQ(OrvSource::linkedFilesNotice({"a", "b", "c", "d", "e"}),
              "It holds 5 linked files the file manager doesn't show: \xE2\x80\x9C" "a\xE2\x80\x9D, \xE2\x80\x9C" "b\xE2\x80\x9D, "
              "\xE2\x80\x9C" "c\xE2\x80\x9D and 2 more. Deleting the folder removes them from Orvale too. You can "
              "restore them from Deleted files in Orvale.");
    EXPECT_NE(OrvSource::linkedFilesNotice({"a", "b", "c", "d"})->find("and 1 more"), std::string::npos);
    EXPECT_EQ(OrvSource::linkedFilesNotice({}), std::nullopt);

    Entry folderEntry;
    folderEntry.type = EntryType::folder;
    const Entry none = OrvSource::withLinkedFiles(folderEntry, {});
    // No linked files leaves the count unset instead of 0, so such a folder carries no trace of
    // the check.
    EXPECT_EQ(none.userInfo->linkedFileCount, std::nullopt);
    EXPECT_EQ(none.userInfo->linkedFilesNotice, std::nullopt);
}

TEST(DeleteWarningTests, pendingUsageOfVanishedItemsIsDropped) {
    OrvSource::EntryMap entries{{idOf("kept"), Entry{}}};
    std::map<std::string, OrvSource::OrvUsagePending> pending{{"kept", {}}, {"gone", {}}};
    // Pending questions are keyed by the id string and the entries by identifier, so the prune has
    // to map one to the other. "gone" has no entry, and its question is dropped.
    const auto pruned = OrvSource::pruneUsagePending(pending, entries);
    EXPECT_EQ(pruned.size(), 1u);
    EXPECT_TRUE(pruned.contains("kept"));
}

}  // namespace
