/*
 * Covers the row types, the feed errors, the usage answer, document placement and the document
 * read response. Most of it fixes what counts as equal, what is left empty by default and which
 * answers are refused. The document part builds response bodies from shared helpers, decodes them
 * and then compares the result with a listed document, so the helpers must keep producing a valid
 * body apart from the keys a case supplies.
 */
#include "Server/contract/OrvDocumentPlacement.h"
#include "Server/contract/OrvDocumentRead.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvRows.h"
#include "Server/contract/OrvUsageAnswer.h"

#include <gtest/gtest.h>

TEST(RowModel, ProjectsHaveNoParent) {
    // The missing parentId alone decides: a rootProjectId naming another item does not matter
    // here, nor does one equal to the item's own id in the next check.
    EXPECT_TRUE((OrvItem{.id = "p", .title = "P", .rootProjectId = "other"}.isProject()));
    EXPECT_FALSE((OrvItem{.id = "i", .title = "I", .parentId = "p", .rootProjectId = "i"}.isProject()));
}

TEST(RowModel, Defaults) {
    const OrvFile file{.id = "f", .itemId = "i", .name = "n", .size = 1, .source = "upload"};
    EXPECT_FALSE(file.currentVersionId || file.uploadedBy || file.clientModifiedAt || file.contentHash);
    // The document lists and syncId are left out of the initialiser to show that they start empty.
    const OrvSpaceRows rows{.items = {}, .folders = {}, .files = {file}, .versions = {}, .complete = true};
    EXPECT_TRUE(rows.docs.empty());
    EXPECT_TRUE(rows.docFolders.empty());
    EXPECT_FALSE(rows.syncId);
    EXPECT_EQ(OrvTrashRows::fileLimit, 200);
    EXPECT_EQ(OrvTrashRows::folderLimit, 200);
}

TEST(RowModel, TrashEqualityKeepsOrder) {
    const OrvTrashedFile a{"a", "i", std::nullopt, "a.txt", 1, "upload", "2024-05-01T00:00:00Z"};
    const OrvTrashedFile b{"b", "i", "f", "b.txt", 2, "upload", "2024-05-02T00:00:00Z"};
    EXPECT_TRUE(OrvTrashRows({a, b}, {}) == OrvTrashRows({a, b}, {}));
    // The same files in another order are not equal, so a mere reordering counts as a change.
    EXPECT_FALSE(OrvTrashRows({a, b}, {}) == OrvTrashRows({b, a}, {}));
    OrvTrashedFile changed = a;
    // The same instant with a fraction added. Times are compared as text, so the files differ.
    changed.deletedAt = "2024-05-01T00:00:00.000Z";
    EXPECT_FALSE(changed == a);
}

TEST(RowModel, FeedErrorDescriptions) {
    EXPECT_EQ(OrvFeedError::notReady().description(), "feed not ready");
    EXPECT_EQ(OrvFeedError::notAuthenticated().description(), "not authenticated");
    EXPECT_EQ(OrvFeedError::decode("bad").description(), "decode: bad");
    EXPECT_EQ(OrvFeedError::unavailable("x").description(), "unavailable: x");
    // The exception text from what() carries the same words as description().
    EXPECT_STREQ(OrvFeedError::rateLimited("y").what(), "rate limited: y");
    EXPECT_EQ(OrvFeedError::decode("a"), OrvFeedError::decode("a"));
    // The kind takes part in equality, not just the message.
    EXPECT_FALSE(OrvFeedError::decode("a") == OrvFeedError::unavailable("a"));
}

TEST(RowModel, UsageWarnings) {
    // Nothing was found, but the answer is incomplete, so it must still warn. A complete answer
    // warns when either count is above zero.
    EXPECT_TRUE(OrvUsageAnswer::answered(0, 0, false).warns());
    EXPECT_FALSE(OrvUsageAnswer::answered(0, 0, true).warns());
    EXPECT_TRUE(OrvUsageAnswer::answered(1, 0, true).warns());
    EXPECT_TRUE(OrvUsageAnswer::answered(0, 2, true).warns());
    // A rate-limited or unknown result does not warn, so a caller that needs to know whether usage
    // was checked must also look at isAnswer.
    EXPECT_FALSE(OrvUsageAnswer::rateLimited().warns());
    EXPECT_FALSE(OrvUsageAnswer::rateLimited().isAnswer());
    EXPECT_FALSE(OrvUsageAnswer::unknown("x").warns());
    EXPECT_TRUE(OrvUsageAnswer::answered(0, 0, true).isAnswer());
}

TEST(RowModel, UsageDecode) {
    // One shared answer for the malformed bodies below: a negative count, text that is not JSON,
    // an array at the top, and a number where a boolean belongs.
    const auto offContract = OrvUsageAnswer::unknown("usage response off contract");
    EXPECT_EQ(OrvUsageAnswer::decode(R"({"shareLinks":2,"versions":0,"complete":true})"),
              OrvUsageAnswer::answered(2, 0, true));
    EXPECT_EQ(OrvUsageAnswer::decode(R"({"shareLinks":-1,"versions":0,"complete":true})"), offContract);
    EXPECT_EQ(OrvUsageAnswer::decode(R"({"shareLinks":0,"versions":-3,"complete":true})"), offContract);
    EXPECT_EQ(OrvUsageAnswer::decode("not json"), offContract);
    EXPECT_EQ(OrvUsageAnswer::decode(R"({"shareLinks":0,"versions":0,"complete":1})"), offContract);
    EXPECT_EQ(OrvUsageAnswer::decode("[]"), offContract);
    // 1e400 is too large for a double, and it must end as an unknown answer instead of an
    // exception.
    EXPECT_EQ(OrvUsageAnswer::decode(R"({"shareLinks":1e400,"versions":0,"complete":true})"), offContract);
}

TEST(RowModel, PlacementJson) {
    // Missing ids are written as null and not left out. The first member, "s", does not appear in
    // the object.
    EXPECT_EQ(json::canonical(OrvDocumentPlacement{"s", "space", std::nullopt, std::nullopt, false}.jsonObject()),
              R"({"folderId":null,"isPrivate":false,"scopeId":null,"scopeType":"space"})");
    EXPECT_EQ(json::canonical(OrvDocumentPlacement{"s", "project", "p", "f", true}.jsonObject()),
              R"({"folderId":"f","isPrivate":true,"scopeId":"p","scopeType":"project"})");
}

namespace {

// Upper case on purpose, so that the tests can see the decoder lower-case the document id.
const std::string kDoc = "6F1C2A9E-3B4D-4E5F-8A7B-1C2D3E4F5A6B";
const std::string kSpace = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Leaves updatedAt and contentRev to the caller, because several cases depend on one of them being
// absent.
std::string readBody(const std::string& extra, const std::string& docId = kDoc) {
    std::string body = R"({"docId":")" + docId + R"(","spaceId":")" + kSpace + R"(","title":"Notes","markdown":"# Hi")";
    if (!extra.empty()) body += "," + extra;
    return body + "}";
}

// Turns the outcome into text so that one table can hold both exception types: a feed error gives
// its description, a JSON error gives "json: " and the key path, and success gives "<decoded>".
std::string decodeFailure(const std::string& body) {
    try {
        (void)OrvDocumentRead::decode(body);
    } catch (const OrvFeedError& e) {
        return e.description();
    } catch (const json::DecodeError& e) {
        return std::string("json: ") + e.path();
    }
    return "<decoded>";
}

}  // namespace

TEST(DocumentRead, Decodes) {
    const auto read = OrvDocumentRead::decode(readBody(R"("updatedAt":"2024-05-01T12:34:56.789Z","contentRev":7)"));
    // The id comes back in lower case although the body holds kDoc in upper case.
    EXPECT_EQ(read.id, "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b");
    EXPECT_EQ(read.spaceId, kSpace);
    EXPECT_EQ(read.title, "Notes");
    EXPECT_EQ(read.contentRev, 7);
    EXPECT_EQ(read.bytes, "# Hi");
    // The original text is kept beside the parsed time, because matches compares the text.
    EXPECT_EQ(read.updatedAtWire, "2024-05-01T12:34:56.789Z");
    EXPECT_EQ(read.updatedAt, 1714566896789.0 / 1000.0);

    // A null time is allowed and leaves both time fields empty. Leaving the key out is not, as the
    // next test shows.
    const auto noTime = OrvDocumentRead::decode(readBody(R"("updatedAt":null,"contentRev":0)"));
    EXPECT_FALSE(noTime.updatedAt);
    EXPECT_FALSE(noTime.updatedAtWire);
}

TEST(DocumentRead, OffContract) {
    const std::string off = "decode: Document read response off contract";
    struct Case {
        std::string body;
        std::string failure;
    };
    // 9007199254740991 is 2^53 - 1, the largest revision admitted; one more is off contract. 3.0
    // passes as a whole number but 3.5 fails at its key. The last body is one byte over the limit
    // and all spaces: it gives the contract error and not a JSON error, so the size is checked
    // before parsing.
    const Case cases[] = {
        {readBody(R"("updatedAt":null,"contentRev":-1)"), off},
        {readBody(R"("updatedAt":null,"contentRev":9007199254740992)"), off},
        {readBody(R"("updatedAt":null,"contentRev":9007199254740991)"), "<decoded>"},
        {readBody(R"("updatedAt":null,"contentRev":3.0)"), "<decoded>"},
        {readBody(R"("updatedAt":null,"contentRev":3.5)"), "json: contentRev"},
        {readBody(R"("updatedAt":null,"contentRev":true)"), "json: contentRev"},
        {readBody(R"("updatedAt":null)"), "json: contentRev"},
        {readBody(R"("contentRev":1)"), off},
        {readBody(R"("updatedAt":null,"contentRev":1)", "6f1c2a9e-3b4d"), off},
        {readBody(R"("updatedAt":"2024-05-01 12:34:56+00","contentRev":1)"), "decode: Invalid document timestamp"},
        {readBody(R"("updatedAt":"2024-05-01T12:34:56+00:00","contentRev":1)"), "<decoded>"},
        {"{}", off},
        {"[]", off},
        {"{", "json: "},
        {readBody(R"("updatedAt":null,"contentRev":1e400)"), "json: "},
        {std::string(OrvDocumentRead::maxBodyBytes + 1, ' '), off},
    };
    // The body is cut to 200 characters so that a failure of the oversized case does not flood the
    // output.
    for (const auto& c : cases) EXPECT_EQ(decodeFailure(c.body), c.failure) << c.body.substr(0, 200);
}

TEST(DocumentRead, Matches) {
    const auto read = OrvDocumentRead::decode(readBody(R"("updatedAt":"2024-05-01T12:34:56Z","contentRev":1)"));
    OrvDoc doc{.id = kDoc, .title = "Notes", .scopeType = "space", .updatedAtWire = "2024-05-01T12:34:56Z"};
    // Both ids differ from the decoded ones in letter case alone, and that must not prevent a
    // match.
    EXPECT_TRUE(read.matches(doc, "0F8FAD5B-D9CB-469F-A165-70867728950E"));
    auto other = doc;
    other.updatedAtWire = "2024-05-01T12:34:56.000Z";  // the same instant, another text
    EXPECT_FALSE(read.matches(other, kSpace));
    // Goes back to the matching document, so that the next check differs from it in one field.
    other = doc;
    other.title = "notes";
    EXPECT_FALSE(read.matches(other, kSpace));
    other = doc;
    // A document with no listed time cannot be confirmed as the same state, so it does not match.
    other.updatedAtWire.reset();
    EXPECT_FALSE(read.matches(other, kSpace));
    EXPECT_FALSE(read.matches(doc, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
}
