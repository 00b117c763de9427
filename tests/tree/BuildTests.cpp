// The tree build: spaces, projects, nested items, folders, files, versions, documents and
// Recently Deleted, from scripted rows.
#include "tests/tree/TreeTestSupport.h"

#include "Server/documents/BlockNoteMarkdown.h"

#include "platform/AsciiText.h"
#include "platform/Log.h"

using namespace treetest;

namespace {

// The ordinary tree, in which each space has a folder of its own under the root.
class BuildTest : public SourceTest {};

// Passes true to SourceTest, which gives the tree without space folders: projects hang directly
// under the root.
class FlatBuildTest : public SourceTest {
protected:
    FlatBuildTest() : SourceTest(true) {}
};

TEST_F(BuildTest, spacesProjectsAndTheTrashContainer) {
    OrvSpaceRows rowsA;
    rowsA.items = {project(p2, "Beta", 20), project(p1, "Alpha", 10)};
    // An archived project leaves no trace: it is missing from the space's children, from the
    // titles and from the entry count checked below.
    OrvItem archived = project(uuid(13), "Old", 5);
    archived.archivedAt = 30;
    rowsA.items.push_back(archived);
    addSpace(space, "Studio", rowsA);
    spaces.emplace_back(uuid(2), "No rows");          // no rows: nothing of it
    rows[uuid(3)] = OrvSpaceRows{};                    // rows without a feed: nothing either
    spaces.emplace_back(uuid(3), "No feed");

    const auto built = build();
    // Identifier 1 is the root and identifier 2 the trash container, which exists in each build
    // here. It belongs to no space, so spaceOf has nothing for it.
    const auto& trashEntry = built.entries.at(ItemIdentifier(2));
    EXPECT_EQ(trashEntry.name, ".Trash");
    EXPECT_EQ(trashEntry.parent, ItemIdentifier(1));
    EXPECT_FALSE(built.spaceOf.contains(ItemIdentifier(2)));

    const auto spaceFolder = built.entries.at(idOf(space));
    EXPECT_EQ(spaceFolder.name, "Studio");
    EXPECT_EQ(spaceFolder.parent, ItemIdentifier(1));
    EXPECT_EQ(spaceFolder.childCount, 2);
    EXPECT_EQ(childNames(built.entries, ItemIdentifier(1)), (std::vector<std::string>{".Trash", "Studio"}));
    EXPECT_EQ(childNames(built.entries, idOf(space)), (std::vector<std::string>{"Alpha", "Beta"}));
    // The rows were given as Beta, then Alpha; the titles come out as Alpha (order 10), then Beta
    // (order 20).
    EXPECT_EQ(built.titles.at(space), (std::vector<std::pair<std::string, std::string>>{{p1, "Alpha"}, {p2, "Beta"}}));
    // The trash container, the space and its two projects. Neither the space without rows nor the
    // one without a feed adds an entry.
    EXPECT_EQ(built.entries.size(), 4u);
    EXPECT_EQ(built.entries.at(ItemIdentifier(2)).childCount, 0);
}

// Two spaces: every entry and ref carries its own space's id, one text per space.
TEST_F(BuildTest, eachSpaceSharesOneIdAmongItsEntriesAndRefs) {
    const std::string other = uuid(5), q1 = uuid(51);
    OrvSpaceRows rowsA, rowsB;
    rowsA.items = {project(p1, "Alpha", 10)};
    rowsA.files = {file(uuid(40), p1, "a.txt")};
    rowsB.items = {project(q1, "Gamma", 10)};
    rowsB.files = {file(uuid(41), q1, "b.txt")};
    addSpace(space, "Studio", rowsA);
    addSpace(other, "Other", rowsB);

    const auto built = build();
    const auto spaceOf = [&](const std::string& id) { return built.spaceOf.at(idOf(id)); };
    for (const auto& [id, expected] : std::vector<std::pair<std::string, std::string>>{
             {space, space}, {p1, space}, {uuid(40), space}, {other, other}, {q1, other}, {uuid(41), other}})
        EXPECT_EQ(spaceOf(id), expected) << id;
    EXPECT_EQ(built.refs.at(idOf(uuid(40))).space, space);
    EXPECT_EQ(built.refs.at(idOf(uuid(41))).space, other);
    // The comparisons above would also pass with separate copies of equal text. These ask that two
    // entries of a space, and an entry and a ref, share one id, and that two spaces do not.
    EXPECT_TRUE(spaceOf(uuid(40)).sharesWith(spaceOf(p1)));
    EXPECT_TRUE(spaceOf(uuid(40)).sharesWith(built.refs.at(idOf(uuid(40))).space));
    EXPECT_FALSE(spaceOf(uuid(40)).sharesWith(spaceOf(uuid(41))));
}

TEST_F(FlatBuildTest, projectsHangUnderTheRoot) {
    OrvSpaceRows spaceRows;
    spaceRows.items = {project(p1, "Alpha")};
    spaceRows.files = {file(uuid(30), p1, "a.txt")};
    addSpace(space, "Studio", spaceRows);
    trash[space] = OrvTrashRows({}, {});
    // A deleted file of a project that is shown, which would give the ordinary tree a Recently
    // Deleted folder. Without space folders there must be none.
    trash[space].files.push_back({uuid(31), p1, std::nullopt, "gone.txt", 1, "upload", "2026-01-01T00:00:00Z"});

    const auto built = build();
    EXPECT_FALSE(built.entries.contains(idOf(space)));
    EXPECT_EQ(built.entries.at(idOf(p1)).parent, ItemIdentifier(1));
    EXPECT_FALSE(built.entries.contains(OrvSource::recentlyDeletedIdentifier(space)));
    EXPECT_EQ(built.entries.size(), 3u);  // trash container, project, file
}

TEST_F(BuildTest, switchedOffProjectsAndNestedItems) {
    OrvSpaceRows spaceRows;
    const std::string n1 = uuid(21), n2 = uuid(22), n3 = uuid(23), c1 = uuid(24), c2 = uuid(25), off = uuid(26);
    // The order number of n2 (1) is lower than that of its parent n1 (5), so parents must be found
    // whatever the order. c1 and c2 name each other and never lead to a project, and the last item
    // hangs under the project that is switched off.
    spaceRows.items = {
        project(p1, "Alpha", 1),
        project(off, "Off", 2),
        nested(n2, "Child of n1", n1, p1, 1),  // its parent comes later in the item order
        nested(n1, "Parent", p1, p1, 5),
        nested(n3, "Empty", p1, p1, 6),        // nothing below: pruned
        nested(c1, "Cycle 1", c2, p1, 7),
        nested(c2, "Cycle 2", c1, p1, 8),
        nested(uuid(27), "Under off", off, off, 9),
    };
    // deep.txt gives n2 something to hold, and through n2 also n1. hidden.txt sits below the
    // switched-off project and must vanish with it.
    spaceRows.files = {file(uuid(40), n2, "deep.txt"), file(uuid(41), uuid(27), "hidden.txt")};
    // Switched-off projects are an array of project ids under a key for each space. It has to be
    // set before the build that should honour it.
    defaults->set("orv.disabledProjects." + space, nlohmann::json::array({off}));
    addSpace(space, "Studio", spaceRows);

    const auto built = build();
    EXPECT_EQ(built.titles.at(space).size(), 2u);  // switched-off projects keep their title
    EXPECT_FALSE(built.entries.contains(idOf(off)));
    EXPECT_FALSE(built.entries.contains(idOf(uuid(27))));
    EXPECT_FALSE(built.entries.contains(idOf(uuid(41))));
    EXPECT_EQ(built.entries.at(idOf(n1)).parent, idOf(p1));
    EXPECT_EQ(built.entries.at(idOf(n2)).parent, idOf(n1));
    EXPECT_EQ(built.entries.at(idOf(uuid(40))).parent, idOf(n2));
    EXPECT_FALSE(built.entries.contains(idOf(n3)));
    // The two items of the cycle get no entry, not even directly under the project. Attachment
    // folders in a loop are treated differently: they are placed at their item.
    EXPECT_FALSE(built.entries.contains(idOf(c1)));
    EXPECT_FALSE(built.entries.contains(idOf(c2)));
}

TEST_F(BuildTest, emptyNestedChainIsPrunedBottomUp) {
    OrvSpaceRows spaceRows;
    const std::string a = uuid(21), b = uuid(22), c = uuid(23), keep = uuid(24);
    // A holds only B, B holds only C, and C holds nothing. C has to go first for B to become
    // empty, and B before A; a single pass from the top would find B under A and keep it.
    spaceRows.items = {project(p1, "Alpha"), nested(a, "A", p1, p1), nested(b, "B", a, p1), nested(c, "C", b, p1),
                       nested(keep, "Keep", p1, p1)};
    spaceRows.folders = {folder(uuid(30), keep, "Folder")};  // a folder keeps its item
    addSpace(space, "Studio", spaceRows);
    const auto built = build();
    for (const auto& gone : {a, b, c}) {
        EXPECT_FALSE(built.entries.contains(idOf(gone))) << gone;
        // Pruning has to clear spaceOf as well, or an identifier would still lead to a space with
        // no entry behind it.
        EXPECT_FALSE(built.spaceOf.contains(idOf(gone))) << gone;
    }
    EXPECT_TRUE(built.entries.contains(idOf(keep)));
    EXPECT_TRUE(built.entries.contains(idOf(p1)));  // projects are never pruned
}

TEST_F(BuildTest, attachmentFoldersAndLeftovers) {
    // Has to exist before the build whose messages are checked at the end.
    platform::LogCapture log;
    OrvSpaceRows spaceRows;
    const std::string off = uuid(13);
    spaceRows.items = {project(p1, "Alpha"), project(off, "Off")};
    const std::string top = uuid(30), child = uuid(31), orphan = uuid(32), loopA = uuid(33), loopB = uuid(34),
                      crossItem = uuid(35), offFolder = uuid(36);
    // The three folders counted in the log are Loop A, Loop B and Cross. Orphan also lands at its
    // item but is not counted, because a parent that is missing from the rows is an ordinary case.
    // The folder of the hidden item is neither placed nor counted.
    spaceRows.folders = {
        folder(child, p1, "Child", top),  // its parent comes in a later pass
        folder(top, p1, "Top"),
        folder(orphan, p1, "Orphan", uuid(99)),  // parent not in the rows: at the item
        folder(loopA, p1, "Loop A", loopB),
        folder(loopB, p1, "Loop B", loopA),
        folder(offFolder, off, "Of a hidden item"),
        folder(crossItem, p1, "Cross", offFolder),  // parent folder of a hidden item: leftover
    };
    defaults->set("orv.disabledProjects." + space, nlohmann::json::array({off}));
    addSpace(space, "Studio", spaceRows);

    const auto built = build();
    // Child stands before its parent in the rows and must still end up below it, not at the item.
    EXPECT_EQ(built.entries.at(idOf(child)).parent, idOf(top));
    EXPECT_EQ(built.entries.at(idOf(orphan)).parent, idOf(p1));
    EXPECT_EQ(built.entries.at(idOf(loopA)).parent, idOf(p1));
    EXPECT_EQ(built.entries.at(idOf(loopB)).parent, idOf(p1));
    EXPECT_EQ(built.entries.at(idOf(crossItem)).parent, idOf(p1));
    EXPECT_FALSE(built.entries.contains(idOf(offFolder)));
    EXPECT_TRUE(log.contains(platform::LogLevel::error,
                             "3 attachment folders had an unresolvable parent chain; placed at their item's root"));
}

TEST_F(BuildTest, filesUnderFoldersWithDatesAndRefs) {
    OrvSpaceRows spaceRows;
    spaceRows.items = {project(p1, "Alpha")};
    spaceRows.folders = {folder(uuid(30), p1, "Folder")};
    OrvFile inFolder = file(uuid(40), p1, "a.txt", uuid(30));
    // Written in capitals on purpose: the cache key and the save-time record below use the same id
    // in lower case.
    inFolder.currentVersionId = "AAAAAAAA-0000-4000-8000-000000000001";
    inFolder.updatedAt = 500;
    inFolder.clientModifiedAt = 400;
    // Its folder is not in the rows, so the file falls back to its item. It also has no current
    // version, so its content identity is made from its date and size: 90.5 and 10 give
    // "legacy:90.5:10".
    OrvFile unknownFolder = file(uuid(41), p1, "b.txt", uuid(99));
    unknownFolder.updatedAt = 90.5;
    // A linked file gets no entry, but its version id still counts as one that a file holds.
    OrvFile linked = file(uuid(42), p1, "link.txt", std::nullopt, "link");
    linked.currentVersionId = "BBBBBBBB-0000-4000-8000-000000000002";
    // Names an item that is not in the rows. Unlike an unknown folder, this leaves nowhere to put
    // the file, so it is dropped.
    OrvFile noItem = file(uuid(43), uuid(98), "lost.txt");
    spaceRows.files = {inFolder, unknownFolder, linked, noItem};
    spaceRows.complete = true;
    // A local save at 1000, set against the row's own dates of 500 and 400, so the expected
    // modification date shows which source is preferred.
    saveTimes->recordSave("AAAAAAAA-0000-4000-8000-000000000001", space, DomainService::Date::fromSecondsSince1970(1000));
    {
        // Records of versions no file holds: one of this space older than 600 s (forgotten), one
        // exactly 600 s old and one of another space (both kept).
        std::lock_guard guard(saveTimes->lock);
        // Records are keyed by the version id in lower case and carry the space id in lower case.
        // The guard's block ends before the build, so the lock is free again when the build runs.
        saveTimes->records["cccccccc-0000-4000-8000-000000000003"] = {platform::asciiLowercased(space), 0, wall->now() - std::chrono::seconds(601)};
        saveTimes->records["dddddddd-0000-4000-8000-000000000004"] = {platform::asciiLowercased(space), 0, wall->now() - std::chrono::seconds(600)};
        saveTimes->records["eeeeeeee-0000-4000-8000-000000000005"] = {"other", 0, wall->now() - std::chrono::seconds(6000)};
        // Far older than 600 seconds, but the linked file above holds this version, so the record
        // must stay.
        saveTimes->records["bbbbbbbb-0000-4000-8000-000000000002"] = {platform::asciiLowercased(space), 0, wall->now() - std::chrono::seconds(6000)};
    }
    addSpace(space, "Studio", spaceRows);

    const auto built = build();
    const auto& a = built.entries.at(idOf(uuid(40)));
    EXPECT_EQ(a.parent, idOf(uuid(30)));
    EXPECT_EQ(a.size, 10);
    EXPECT_EQ(a.childCount, std::nullopt);
    EXPECT_EQ(a.metadata.contentModificationDate->secondsSince1970(), 1000);  // the local save date wins
    EXPECT_EQ(a.version.content, OrvItemIdentity::contentRevision("AAAAAAAA-0000-4000-8000-000000000001"));
    EXPECT_EQ(a.version.metadata, OrvSource::metadataRevision(inFolder, idOf(uuid(30))));
    EXPECT_EQ(built.refs.at(idOf(uuid(40))).cacheKey(),
              "a:" + space + ":" + uuid(40) + ":version:aaaaaaaa-0000-4000-8000-000000000001");
    const auto& b = built.entries.at(idOf(uuid(41)));
    EXPECT_EQ(b.parent, idOf(p1));
    EXPECT_EQ(built.refs.at(idOf(uuid(41))).contentIdentity, "legacy:90.5:10");
    EXPECT_FALSE(built.entries.contains(idOf(uuid(42))));
    EXPECT_FALSE(built.entries.contains(idOf(uuid(43))));

    // A linked file's version still keeps its save time alive.
    std::set<std::string> kept;
    for (const auto& [key, record] : saveTimes->records) kept.insert(key);
    // Only the record that is 601 seconds old is gone. The one at exactly 600 stays, so the limit
    // is strictly more than 600 seconds.
    EXPECT_EQ(kept, (std::set<std::string>{"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002",
                                           "dddddddd-0000-4000-8000-000000000004", "eeeeeeee-0000-4000-8000-000000000005"}));
}

TEST_F(BuildTest, versionsWithinTheProbeBudget) {
    platform::LogCapture log;
    OrvSpaceRows spaceRows;
    spaceRows.items = {project(p1, "Alpha"), project(p2, "Beta")};
    // The last argument is the version's number, which shows up in the entry's name: number 3
    // titled "Cut 3" becomes "V3 Cut 3".
    for (int i = 0; i < 10; ++i) spaceRows.versions.push_back(version(uuid(100 + i), p1, "Cut " + std::to_string(i), i));
    OrvVersion clip = version(uuid(120), p2, "Clip");
    clip.kind = "clip";
    spaceRows.versions.push_back(clip);
    auto feed = addSpace(space, "Studio", spaceRows);
    for (int i = 0; i < 10; ++i) {
        const auto url = "https://media.test/" + std::to_string(i);
        // The media's file name supplies the extension, in its own case: cut.MOV gives "V3 Cut
        // 3.MOV". The size comes separately, from a probe of the URL, so version 3 has 1003.
        feed->setVersionMedia(uuid(100 + i), std::optional<OrvVersionMedia>(OrvVersionMedia{url, 9e9, "cut.MOV", "video"}));
        feed->setProbeSize(url, std::optional<std::int64_t>(1000 + i));
    }
    // Replaces the media set in the loop, so one of the six probes in the first build fails.
    feed->setVersionMedia(uuid(101), OrvFeedError::unavailable("boom"));

    auto built = build(true);
    // Six probes: one failed and one is counted with the four left over.
    EXPECT_EQ(feed->versionMediaRequests().size(), 6u);
    // Ten versions less the six asked leaves four, and the failed one makes five. The other five
    // asked are the folder's children below.
    EXPECT_EQ(built.unprobed, 5);
    EXPECT_TRUE(log.contains(platform::LogLevel::error, "version media probe failed for " + uuid(101)));
    const ItemIdentifier versions = idOf(p1 + ":versions");
    EXPECT_EQ(built.entries.at(versions).childCount, 5);
    EXPECT_EQ(built.entries.at(versions).version.metadata, 5);
    EXPECT_EQ(built.entries.at(versions).parent, idOf(p1));
    EXPECT_EQ(built.entries.at(idOf(uuid(103))).name, "V3 Cut 3.MOV");
    EXPECT_EQ(built.entries.at(idOf(uuid(103))).size, 1003);
    EXPECT_FALSE(built.entries.contains(idOf(p2 + ":versions")));  // its only version is a clip without render
    {
        std::lock_guard guard(source->lock);
        // The URL found while probing is kept, under "v:", the space's id and the version's id.
        EXPECT_EQ(source->signedURLs.at("v:" + space + ":" + uuid(103)).url, "https://media.test/3");
    }

    // Known media are not asked again; the next build reaches the rest.
    feed->setVersionMedia(uuid(101), std::optional<OrvVersionMedia>(OrvVersionMedia{"u", 9e9, "cut.mov", {}}));
    built = build(true);
    // Six from the first build and five from this one: the version that failed before and the four
    // not yet reached.
    EXPECT_EQ(feed->versionMediaRequests().size(), 11u);
    EXPECT_EQ(built.unprobed, 0);
    EXPECT_EQ(built.entries.at(versions).childCount, 10);

    // Without versions asked, none are built.
    built = build(false);
    EXPECT_FALSE(built.entries.contains(versions));
}

TEST_F(BuildTest, versionNamesAndMediaRetries) {
    OrvSpaceRows spaceRows;
    spaceRows.items = {project(p1, "Alpha")};
    // The title already ends in the media's extension apart from case, so nothing is added: "V3
    // Final.mov".
    OrvVersion named = version(uuid(100), p1, "Final.mov", 3);
    // The extension is added to give "V3 Final.MOV", which differs from the first name only in
    // case. That counts as a clash, so it becomes "V3 Final (2).MOV", with the number before the
    // extension.
    OrvVersion same = version(uuid(101), p1, "Final", 3);
    OrvVersion noMedia = version(uuid(102), p1, "Nothing", 4);
    OrvVersion rowWithoutMedia = version(uuid(103), p1, "Skipped", 5);
    // A row that itself says there is no media is not asked about at all, so its id is missing
    // from the requests below.
    rowWithoutMedia.media.reset();
    spaceRows.versions = {named, same, noMedia, rowWithoutMedia};
    auto feed = addSpace(space, "Studio", spaceRows);
    feed->setVersionMedia(uuid(100), std::optional<OrvVersionMedia>(OrvVersionMedia{"u0", 0, "x/final.MOV", {}}));
    feed->setVersionMedia(uuid(101), std::optional<OrvVersionMedia>(OrvVersionMedia{"u1", 0, "final.MOV", {}}));
    // The feed answers without an error that there is no media. The version is asked about but
    // gets no entry.
    feed->setVersionMedia(uuid(102), std::optional<OrvVersionMedia>());
    // Media whose size cannot be found still give an entry, with size 0.
    feed->setProbeSize("u0", OrvFeedError::unavailable("no size"));

    auto built = build(true);
    EXPECT_EQ(built.entries.at(idOf(uuid(100))).name, "V3 Final.mov");
    EXPECT_EQ(built.entries.at(idOf(uuid(100))).size, 0);
    EXPECT_EQ(built.entries.at(idOf(uuid(101))).name, "V3 Final (2).MOV");
    EXPECT_FALSE(built.entries.contains(idOf(uuid(102))));
    EXPECT_FALSE(built.entries.contains(idOf(uuid(103))));
    EXPECT_EQ(feed->versionMediaRequests(), (std::vector<std::string>{uuid(100), uuid(101), uuid(102)}));

    // A version recorded without media is asked again only after an hour.
    build(true);
    EXPECT_EQ(feed->versionMediaRequests().size(), 3u);
    // One second past the hour. The count then rises by one only, so the two versions whose media
    // are known are not asked about again.
    wall->advance(std::chrono::seconds(3601));
    build(true);
    EXPECT_EQ(feed->versionMediaRequests().size(), 4u);
}

TEST_F(BuildTest, documentsInDocsFolders) {
    platform::LogCapture log;
    source->showsDocuments = [] { return true; };
    OrvSpaceRows spaceRows;
    const std::string task = uuid(21), off = uuid(13), account = uuid(900);
    spaceRows.items = {project(p1, "Alpha", 1), nested(task, "Task", p1, p1, 2), project(off, "Off", 3)};
    // A version of the switched-off project, so that a document attached to it has a target that
    // exists but is not shown.
    spaceRows.versions = {version(uuid(50), off, "Cut")};
    // Notes is open to all; Secret is private and belongs to another user. The 77 at the end of
    // the Notes row comes back below as the metadata version of its folder.
    spaceRows.docFolders = {OrvDocFolder{uuid(60), "Notes", false, std::nullopt, std::nullopt, 77},
                            OrvDocFolder{uuid(61), "Secret", true, uuid(901), std::nullopt, std::nullopt}};
    OrvDoc spaceDoc = document(uuid(70), "Readme.MD", "space");
    spaceDoc.createdAt = 1;
    spaceDoc.content = json::parse(R"([{"type": "paragraph", "content": ["hello"]}])");
    // A document whose scope is not one of the known words is treated as a document of the space.
    OrvDoc odd = document(uuid(71), "Odd", "whatever");
    odd.createdAt = 2;
    OrvDoc taskDoc = document(uuid(72), "Plan", "task", task);
    taskDoc.createdAt = 3;
    taskDoc.folderId = uuid(60);
    OrvDoc episodeDoc = document(uuid(73), "Plan", "episode", task);
    episodeDoc.createdAt = 4;
    episodeDoc.folderId = uuid(60);
    OrvDoc versionDoc = document(uuid(74), "Of off", "version", uuid(50));
    OrvDoc mine = document(uuid(75), "Mine", "episode", p1);
    mine.isPrivate = true;
    // A private document is shown to the user who created it. The id is put in capitals to check
    // that its spelling does not matter.
    mine.createdBy = account;  // in capitals below
    for (auto& c : *mine.createdBy) c = static_cast<char>(std::toupper(c));
    OrvDoc theirs = document(uuid(76), "Theirs", "episode", p1);
    theirs.isPrivate = true;
    theirs.createdBy = uuid(901);
    OrvDoc inSecret = document(uuid(77), "In secret", "episode", p2);
    // The document itself is not private; being in another user's private folder is enough to hide
    // it.
    inSecret.folderId = uuid(61);
    spaceRows.items.push_back(project(p2, "Beta", 4));
    // The rows come in the reverse of their creation times. The build has to go by createdAt: in
    // row order the task document would be placed last, and the placement checked below would say
    // "task".
    spaceRows.docs = {inSecret, versionDoc, theirs, mine, episodeDoc, taskDoc, odd, spaceDoc};
    defaults->set("orv.disabledProjects." + space, nlohmann::json::array({off}));
    addSpace(space, "Studio", spaceRows);

    const auto built = build();
    const ItemIdentifier spaceDocs = idOf(space + ":docs");
    EXPECT_EQ(built.entries.at(spaceDocs).parent, idOf(space));
    // ".md" is added to Odd, while Readme.MD keeps its name because it already has the extension
    // in another case.
    EXPECT_EQ(childNames(built.entries, spaceDocs), (std::vector<std::string>{"Odd.md", "Readme.MD"}));
    EXPECT_EQ(built.documentPlacements.at(spaceDocs), (OrvDocumentPlacement{space, "space", std::nullopt, std::nullopt, false}));

    const ItemIdentifier taskDocs = idOf(task + ":docs");
    // The identifier joins the folder's id and the item's id, so one document folder can appear
    // under several items without a clash.
    const ItemIdentifier notes = idOf(uuid(60) + ":" + task);
    EXPECT_EQ(built.entries.at(taskDocs).parent, idOf(task));
    EXPECT_EQ(built.entries.at(notes).parent, taskDocs);
    EXPECT_EQ(built.entries.at(notes).version.metadata, 77);
    EXPECT_EQ(childNames(built.entries, notes), (std::vector<std::string>{"Plan (2).md", "Plan.md"}));
    // The last document placed decides: the episode document came after the task one.
    EXPECT_EQ(built.documentPlacements.at(notes), (OrvDocumentPlacement{space, "episode", task, uuid(60), false}));
    EXPECT_TRUE(built.entries.contains(idOf(task)));  // a nested item with documents is not pruned

    EXPECT_EQ(childNames(built.entries, idOf(p1 + ":docs")), (std::vector<std::string>{"Mine.md"}));
    // The Docs folder made before the private folder was looked at stays, empty.
    EXPECT_TRUE(built.entries.contains(idOf(p2 + ":docs")));
    EXPECT_TRUE(childNames(built.entries, idOf(p2 + ":docs")).empty());
    EXPECT_FALSE(built.entries.contains(idOf(uuid(77))));
    // The Docs folders of the space, the task and the two projects, and the Notes folder inside
    // the task.
    EXPECT_EQ(built.docContainers.size(), 5u);

    const auto& readme = built.entries.at(idOf(uuid(70)));
    const std::string body = built.bodies.at(idOf(uuid(70)));
    // The title becomes a heading and the paragraph follows after an empty line. That makes 19
    // bytes, and both the entry's size and its content version are taken from this text.
    EXPECT_EQ(body, "# Readme.MD\n\nhello\n");
    EXPECT_EQ(readme.size, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(readme.version.content, BlockNoteMarkdown::revision(body));
    EXPECT_EQ(readme.userInfo->isDocument, true);
    EXPECT_EQ(readme.userInfo->documentId, uuid(70));
    EXPECT_EQ(readme.userInfo->documentReadable, std::nullopt);
    EXPECT_EQ(built.refs.at(idOf(uuid(70))).cacheKey(), "d:" + space + ":" + uuid(70));
    // Only the document on the switched-off project's version is counted. The two hidden for
    // privacy are left out of the number.
    EXPECT_TRUE(log.contains(platform::LogLevel::info,
                             "space " + space.substr(0, 8) +
                                 ": 1 docs not shown (their project is archived, switched off or unknown)"));
}

TEST_F(BuildTest, documentsStayOutWhileNotShown) {
    OrvSpaceRows spaceRows;
    spaceRows.items = {project(p1, "Alpha")};
    spaceRows.docs = {document(uuid(70), "Doc", "episode", p1)};
    addSpace(space, "Studio", spaceRows);
    // Nothing turned documents on, so the row must leave no entry, no body, no container and no
    // placement.
    const auto built = build();
    EXPECT_FALSE(built.entries.contains(idOf(uuid(70))));
    EXPECT_TRUE(built.bodies.empty());
    EXPECT_TRUE(built.docContainers.empty());
    EXPECT_TRUE(built.documentPlacements.empty());
}

TEST_F(BuildTest, recentlyDeleted) {
    OrvSpaceRows spaceRows;
    const std::string off = uuid(13);
    // The third project bears the very name the build gives its own folder, which forces a
    // numbered name.
    spaceRows.items = {project(p1, "Alpha"), project(off, "Off"), project(uuid(14), "Recently Deleted")};
    // A live link gets no entry, yet the deleted row with the same id is still left out below.
    // Live rows, not entries, decide whether something has been put back.
    spaceRows.files = {file("live-file", p1, "live.txt", std::nullopt, "link")};
    spaceRows.folders = {folder("live-folder", p1, "Live")};
    defaults->set("orv.disabledProjects." + space, nlohmann::json::array({off}));
    addSpace(space, "Studio", spaceRows);

    OrvTrashRows trashed;
    // Together was deleted at the same moment as its parent, so it counts as part of that deletion
    // and is not listed. Alone has an earlier time than the same parent and is listed by itself.
    trashed.folders = {
        {"parent", p1, std::nullopt, "Parent", "2026-01-02T00:00:00Z"},
        {"together", p1, std::string("parent"), "Together", "2026-01-02T00:00:00Z"},
        {"alone", p1, std::string("parent"), "Alone", "2026-01-01T00:00:00.5Z"},
        {"LIVE-FOLDER", p1, std::nullopt, "Case differs", "2026-01-01T00:00:00Z"},
        {"live-folder", p1, std::nullopt, "Put back", "2026-01-01T00:00:00Z"},
    };
    // Two files share a name, so one is numbered. The linked file, the file of the switched-off
    // project and the file that is live again are left out.
    trashed.files = {
        {"gone", p1, std::nullopt, "gone.txt", 7, "upload", "not a date"},
        {"gone-2", p1, std::nullopt, "gone.txt", 8, "upload", "2026-01-03T00:00:00Z"},
        {"linked", p1, std::nullopt, "linked.txt", 7, "link", "2026-01-03T00:00:00Z"},
        {"of-off", off, std::nullopt, "off.txt", 7, "upload", "2026-01-03T00:00:00Z"},
        {"live-file", p1, std::nullopt, "live.txt", 7, "upload", "2026-01-03T00:00:00Z"},
    };
    trash[space] = trashed;

    const auto built = build();
    const ItemIdentifier folder = OrvSource::recentlyDeletedIdentifier(space);
    const auto& recentlyDeleted = built.entries.at(folder);
    EXPECT_EQ(recentlyDeleted.name, "Recently Deleted (2)");  // the project named so came first
    // Three folders (Parent, Alone, Case differs) and the two files named gone.txt.
    EXPECT_EQ(recentlyDeleted.childCount, 5);
    EXPECT_EQ(recentlyDeleted.userInfo->inRecentlyDeleted, std::nullopt);
    EXPECT_EQ(recentlyDeleted.userInfo->folderCapabilities, 0);
    EXPECT_EQ(childNames(built.entries, folder),
              (std::vector<std::string>{"Alone", "Case differs", "Parent", "gone (2).txt", "gone.txt"}));

    const auto& gone = built.entries.at(idOf("gone:trash"));
    // The content version is a hash of the deletion time as text, so a value that is not a date
    // still gives one.
    EXPECT_EQ(gone.version.content, OrvItemIdentity::hash("trash:not a date"));
    EXPECT_EQ(gone.version.metadata, OrvSource::fileVersionIdentity(gone, 0));
    EXPECT_EQ(gone.size, 7);
    // The deletion time cannot be read as a date, so the entry has no modification date but is
    // still listed.
    EXPECT_FALSE(gone.metadata.contentModificationDate);
    EXPECT_EQ(gone.userInfo->inRecentlyDeleted, true);
    EXPECT_EQ(gone.userInfo->fileCapabilities, 0);
    EXPECT_FALSE(built.refs.contains(idOf("gone:trash")));
    // The modification date is the deletion time, with its half second kept.
    EXPECT_EQ(built.entries.at(idOf("alone:trash")).metadata.contentModificationDate->secondsSince1970(),
              1767225600.5);
    // "LIVE-FOLDER" is not the live id as given; its identifier uses its id lower-cased.
    EXPECT_EQ(built.entries.at(idOf("live-folder:trash")).name, "Case differs");

    // Deleted again: the same identifier, another content version.
    trash[space].files[0].deletedAt = "2026-02-01T00:00:00Z";
    const auto again = build();
    // The new deletion time changes the hash, so an item deleted, put back and deleted again is
    // seen as changed although its identifier is the same.
    EXPECT_NE(again.entries.at(idOf("gone:trash")).version.content, gone.version.content);
}

TEST_F(BuildTest, recentlyDeletedNeedsRowsOfShownItems) {
    OrvSpaceRows spaceRows;
    const std::string off = uuid(13);
    spaceRows.items = {project(p1, "Alpha"), project(off, "Off")};
    defaults->set("orv.disabledProjects." + space, nlohmann::json::array({off}));
    addSpace(space, "Studio", spaceRows);
    trash[space].files = {{"of-off", off, std::nullopt, "off.txt", 7, "upload", "2026-01-03T00:00:00Z"}};
    // The only deleted row belongs to a switched-off project, so the folder is not made at all,
    // not even empty.
    EXPECT_FALSE(build().entries.contains(OrvSource::recentlyDeletedIdentifier(space)));
}

TEST_F(BuildTest, keptDownloadedSpaceAndTrashNamedSpaces) {
    source->keepsDownloaded = [](const std::string& id) { return id == uuid(1); };
    // A space with empty rows but a feed still gets its folder, unlike the spaces that lack one of
    // the two.
    addSpace(uuid(1), "Kept", {});
    addSpace(uuid(2), ".TRASH", {});
    const auto built = build();
    const auto& kept = built.entries.at(idOf(uuid(1)));
    EXPECT_EQ(kept.userInfo->keepDownloaded, true);
    EXPECT_EQ(kept.version.metadata, OrvSource::folderVersionIdentity(kept, 0));
    // The trash container already holds ".Trash" under the root, and names that differ only in
    // case clash, so the space is the one that gets the number.
    EXPECT_EQ(built.entries.at(idOf(uuid(2))).name, ".TRASH (2)");
}

}  // namespace
