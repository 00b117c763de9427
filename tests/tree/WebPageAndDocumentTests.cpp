// Website pages of items and document revisions.
#include "tests/tree/TreeTestSupport.h"

#include "Common/CommonError.h"
#include "Server/documents/BlockNoteMarkdown.h"

using namespace treetest;

namespace {

TEST(WebPageTests, origins) {
    const OrvWebPage page = OrvWebPage::spacePage(space);
    const std::string path = "/spaces/" + space;
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://app.orvale.test", "https://app.orvale.test" + path},
        {"https://app.orvale.test/", "https://app.orvale.test" + path},
        {"HTTPS://app.orvale.test:8443", "https://app.orvale.test:8443" + path},
        {"http://localhost:3000", "http://localhost:3000" + path},
        {"http://127.0.0.1", "http://127.0.0.1" + path},
        {"http://web.localhost", "http://web.localhost" + path},
        {"https://[::1]:9", "https://[::1]:9" + path},
        {"http://app.orvale.test", std::nullopt},
        {"ftp://app.orvale.test", std::nullopt},
        {"app.orvale.test", std::nullopt},
        {"https://", std::nullopt},
        {"https:app.orvale.test", std::nullopt},
        {"https://app.orvale.test/base", std::nullopt},
        {"https://user@app.orvale.test", std::nullopt},
        {"https://@app.orvale.test", std::nullopt},
        {"https://user:pw@app.orvale.test", std::nullopt},
        {"https://app.orvale.test?", std::nullopt},
        {"https://app.orvale.test?a=b", std::nullopt},
        {"https://app.orvale.test#", std::nullopt},
        {"https://app.orvale.test:", std::nullopt},
        {"https://app.orvale.test:80x", std::nullopt},
        {"https://app orvale.test", std::nullopt},
        {"https://evil.test\\@app.orvale.test", std::nullopt},
    };
    // All rows share this one expectation, so the streamed origin is what tells which row failed.
    for (const auto& [origin, url] : cases) EXPECT_EQ(page.url(origin), url) << origin;
}

// Ids go in upper case and must come out in lower case, in the path as well as in the query, so
// one item has one URL however its id was written. A malformed id makes the whole result nullopt
// instead of a URL with a part left out.
TEST(WebPageTests, pagesAndIds) {
    const std::string origin = "https://o.test";
    const std::string upper = "AAAAAAAA-0000-4000-8000-00000000000A";
    const std::string lower = "aaaaaaaa-0000-4000-8000-00000000000a";
    EXPECT_EQ(OrvWebPage::projectPage(space, upper).url(origin), origin + "/spaces/" + space + "?panel=" + lower);
    EXPECT_EQ(OrvWebPage::subtaskPage(space, p1, upper).url(origin),
              origin + "/spaces/" + space + "?panel=" + p1 + "&subtaskId=" + lower);
    // A file inside a subtask carries three ids: the project in panel, the subtask in subtaskId
    // and the file in file.
    EXPECT_EQ(OrvWebPage::filePage(space, p1, upper, uuid(40)).url(origin),
              origin + "/spaces/" + space + "?panel=" + p1 + "&subtaskId=" + lower + "&file=" + uuid(40));
    // Without a subtask the subtaskId parameter is left out altogether, not written empty.
    EXPECT_EQ(OrvWebPage::filePage(space, p1, std::nullopt, uuid(40)).url(origin),
              origin + "/spaces/" + space + "?panel=" + p1 + "&file=" + uuid(40));
    // A version has a path of its own below the project's id, where subtasks and files are query
    // parameters of the space page.
    EXPECT_EQ(OrvWebPage::versionPage(space, p1, upper).url(origin),
              origin + "/spaces/" + space + "/episodes/" + p1 + "/versions/" + lower);
    EXPECT_EQ(OrvWebPage::docPage(upper, uuid(70)).url(origin), origin + "/spaces/" + lower + "/docs/" + uuid(70));
    // The page builders accept any string; a bad id shows only when url() answers nullopt, so
    // callers have to handle that even with a good origin.
    EXPECT_EQ(OrvWebPage::spacePage("not-a-uuid").url(origin), std::nullopt);
    EXPECT_EQ(OrvWebPage::projectPage(space, "../x").url(origin), std::nullopt);
    // One extra digit after a well-formed id is enough for refusal: the whole string has to be a
    // UUID, not just its start.
    EXPECT_EQ(OrvWebPage::docPage(space, uuid(70) + "0").url(origin), std::nullopt);
}

// Holds one space with an entry of each kind the page tests ask about: project p1, subtask
// uuid(21) under it, folder uuid(31) in that subtask, a file at the project's top and one in the
// folder, a version, a document and a trashed file. The rows stay in a member so that a test can
// change them and hand them to the feed again.
class WebPageSourceTest : public SourceTest {
protected:
    WebPageSourceTest() {
        spaceRows.items = {project(p1, "Alpha"), nested(uuid(21), "Sub", p1, p1)};
        spaceRows.folders = {folder(uuid(31), uuid(21), "Sub folder")};
        spaceRows.files = {file(uuid(40), p1, "top.txt"), file(uuid(41), uuid(21), "deep.txt", uuid(31))};
        spaceRows.versions = {version(uuid(50), p1, "Cut", 1)};
        spaceRows.docs = {document(uuid(70), "Doc", "space")};
        feed = addSpace(space, "Studio", spaceRows);
        feed->setVersionMedia(uuid(50), std::optional<OrvVersionMedia>(OrvVersionMedia{"u", 0, "c.mov", {}}));
        source->showsDocuments = [] { return true; };
        trash[space].files = {{uuid(45), p1, std::nullopt, "gone.txt", 1, "upload", "2026-01-01T00:00:00Z"}};
        // The feed, the document switch and the trash rows are set up before this call, because
        // the tree is built from them. The lock is taken afterwards, for the commit alone.
        auto built = build(true);
        std::lock_guard guard(source->lock);
        source->commitSnapshot(built.entries, built.refs, built.spaceOf, built.bodies, built.docContainers, true);
    }

    OrvSpaceRows spaceRows;
    std::shared_ptr<FakeOrvFeed> feed;
};

// Entries without a page of their own open the nearest thing that has one: a folder its subtask,
// the versions folder its project, the documents folder and the recently deleted folder their
// space.
TEST_F(WebPageSourceTest, pagesOfItems) {
    using Page = OrvWebPage;
    EXPECT_EQ(source->webPage(ItemIdentifier(1)), std::nullopt);
    EXPECT_EQ(source->webPage(ItemIdentifier(2)), std::nullopt);
    EXPECT_EQ(source->webPage(idOf("unknown")), std::nullopt);
    EXPECT_EQ(source->webPage(idOf(space)), Page::spacePage(space));
    EXPECT_EQ(source->webPage(idOf(p1)), Page::projectPage(space, p1));
    EXPECT_EQ(source->webPage(idOf(uuid(21))), Page::subtaskPage(space, p1, uuid(21)));
    EXPECT_EQ(source->webPage(idOf(uuid(31))), Page::subtaskPage(space, p1, uuid(21)));
    EXPECT_EQ(source->webPage(idOf(uuid(40))), Page::filePage(space, p1, std::nullopt, uuid(40)));
    // The page of a nested file names the subtask uuid(21); the folder uuid(31) in between does
    // not appear in it.
    EXPECT_EQ(source->webPage(idOf(uuid(41))), Page::filePage(space, p1, uuid(21), uuid(41)));
    EXPECT_EQ(source->webPage(idOf(uuid(50))), Page::versionPage(space, p1, uuid(50)));
    EXPECT_EQ(source->webPage(idOf(p1 + ":versions")), Page::projectPage(space, p1));
    EXPECT_EQ(source->webPage(idOf(uuid(70))), Page::docPage(space, uuid(70)));
    EXPECT_EQ(source->webPage(idOf(space + ":docs")), Page::spacePage(space));
    // A trashed file has no page, although the recently deleted folder that lists it opens the
    // space.
    EXPECT_EQ(source->webPage(idOf(uuid(45) + ":trash")), std::nullopt);
    EXPECT_EQ(source->webPage(OrvSource::recentlyDeletedIdentifier(space)), Page::spacePage(space));
}

TEST_F(WebPageSourceTest, vanishedVersionRowStillOpensTheProjectsVersion) {
    spaceRows.versions.clear();
    // Only the feed's rows change. The tree is not rebuilt, so the entry of version uuid(50)
    // outlives its row and must still lead to project p1.
    feed->setRows(spaceRows);
    EXPECT_EQ(source->webPage(idOf(uuid(50))), OrvWebPage::versionPage(space, p1, uuid(50)));
}

// Whether unreadable rows matter depends on the item: a file's page needs them, a document's does
// not. Each block puts the feed in another state and compares the whole error, text included, not
// just its type.
TEST_F(WebPageSourceTest, unreadableRows) {
    feed->failRows(OrvFeedError::notAuthenticated());
    EXPECT_EQ(source->webPage(idOf(uuid(70))), OrvWebPage::docPage(space, uuid(70)));  // needs no rows
    try {
        source->webPage(idOf(uuid(40)));
        // Reached only when webPage returns without throwing, which would otherwise let the test
        // pass unnoticed.
        FAIL() << "expected a refusal";
    } catch (const CommonError& error) {
        EXPECT_EQ(error, CommonError::authenticationRequired());
    }
    feed->failRows(OrvFeedError::notReady());
    const auto connecting = CommonError::refused("Orvale is still connecting to this space. Try again in a moment.");
    try {
        source->webPage(idOf(uuid(40)));
        FAIL() << "expected a refusal";
    } catch (const CommonError& error) {
        EXPECT_EQ(error, connecting);
    }
    {
        std::lock_guard guard(source->lock);
        // The committed entries stay, so the file is still known but its space has no feed. The
        // answer must equal that of a feed that is not ready yet.
        source->feeds.clear();
    }
    try {
        source->webPage(idOf(uuid(40)));
        FAIL() << "expected a refusal";
    } catch (const CommonError& error) {
        EXPECT_EQ(error, connecting);
    }
}

class FlatWebPageTest : public SourceTest {
protected:
    FlatWebPageTest() : SourceTest(true) {}
};

// In the flat tree the documents folder has no page, while in the nested tree the same identifier
// opens the space. A project keeps its page in both.
TEST_F(FlatWebPageTest, itemsOutsideProjectsHaveNoPage) {
    OrvSpaceRows spaceRows;
    spaceRows.items = {project(p1, "Alpha")};
    source->showsDocuments = [] { return true; };
    spaceRows.docs = {document(uuid(70), "Doc", "space")};
    addSpace(space, "Studio", spaceRows);
    auto built = build();
    std::lock_guard guard(source->lock);
    source->commitSnapshot(built.entries, built.refs, built.spaceOf, built.bodies, built.docContainers, true);
    EXPECT_EQ(source->webPage(idOf(space + ":docs")), std::nullopt);
    EXPECT_EQ(source->webPage(idOf(p1)), OrvWebPage::projectPage(space, p1));
}

// A revision is computed from a JSON text of the document's content, title and time. Equal
// documents must give equal numbers, and a change in one of those parts a different one.
TEST(DocumentRevisionTests, exportBodies) {
    OrvDoc doc = document(uuid(70), "Title", "space");
    // A document without content must not share its revision with one whose content is an empty
    // object.
    const auto none = OrvSource::documentExportBody(doc);
    doc.content = json::Json::object();
    const auto empty = OrvSource::documentExportBody(doc);
    EXPECT_NE(none, empty);

    // Both texts hold the same values with their keys in another order, in the inner object too.
    // If the order counted, the revision would move with no edit made.
    doc.content = json::parse(R"({"b": 1, "a": [{"y": 2, "x": 3}]})");
    const auto content = OrvSource::documentExportBody(doc);
    doc.content = json::parse(R"({"a": [{"x": 3, "y": 2}], "b": 1})");
    EXPECT_EQ(OrvSource::documentExportBody(doc), content);  // keys are written sorted

    // Pins the exact text that goes into the revision: sorted keys, no spaces, and a format name.
    // Altering any of it changes the revision of documents nobody touched.
    EXPECT_EQ(OrvSource::documentExportBody(doc),
              BlockNoteMarkdown::revision(
                  R"({"content":{"a":[{"x":3,"y":2}],"b":1},"format":"orv-export-read-v1","title":"Title","updatedAt":0})"));
    doc.updatedAt = 1.5;
    EXPECT_EQ(OrvSource::documentExportBody(doc),
              BlockNoteMarkdown::revision(
                  R"({"content":{"a":[{"x":3,"y":2}],"b":1},"format":"orv-export-read-v1","title":"Title","updatedAt":1.5})"));
    // The time as received wins over the number: updatedAt is still 1.5 here, yet the text holds
    // the string.
    doc.updatedAtWire = "2026-01-01T00:00:00.000Z";
    const auto wire = OrvSource::documentExportBody(doc);
    EXPECT_EQ(wire, BlockNoteMarkdown::revision(
                        R"({"content":{"a":[{"x":3,"y":2}],"b":1},"format":"orv-export-read-v1","title":"Title","updatedAt":"2026-01-01T00:00:00.000Z"})"));
    // Content and time stay as they were, so the title alone must change the revision.
    doc.title = "Other";
    EXPECT_NE(OrvSource::documentExportBody(doc), wire);

    const auto read = OrvSource::documentRevision(doc, false);
    EXPECT_EQ(read, OrvSource::documentExportBody(doc));
    // The editable revision is derived from the read-only one behind its own prefix. It therefore
    // follows every change of the document, yet differs from the read-only number for the same
    // state.
    const auto editable = OrvSource::documentRevision(doc, true);
    EXPECT_EQ(editable, BlockNoteMarkdown::revision("orv-export-edit-v1:" + std::to_string(read)));
    EXPECT_NE(editable, read);
    EXPECT_EQ(OrvSource::documentRevision(doc, false), read);
}

}  // namespace
