/*
 * Checks that the sync row records read and write the JSON of the service. Decoding demands the
 * required keys, takes null or absence as an empty optional, and reports a wrong type with the
 * path of its key. Encoding leaves empty optionals out and writes keys in sorted order, which lets
 * the tests compare whole texts. Round trips show that reading and writing agree with each other,
 * and the reference objects at the end tie both to the actual key names.
 */
#include "Server/contract/OrvContractSyncRows.h"
#include "tests/contract/RecordTesting.h"

using namespace OrvContract::Sync;

TEST(SyncRows, ItemRowWithOnlyRequiredKeys) {
    const auto row = json::decode<ItemRow>(R"({"title":"T","id":"i"})");
    EXPECT_EQ(row.id, "i");
    EXPECT_EQ(row.title, "T");
    EXPECT_FALSE(row.spaceId || row.parentId || row.rootProjectId || row.depth || row.archivedAt || row.createdAt ||
                 row.updatedAt);
    // The keys come out sorted, although the input had title first.
    EXPECT_EQ(json::encode(row), R"({"id":"i","title":"T"})");
}

TEST(SyncRows, NullOptionalIsAbsentAndNotWritten) {
    // An unknown key is ignored on reading and is not carried into the output, so a row written
    // back holds just the known fields.
    const auto row = json::decode<ItemRow>(R"({"id":"i","title":"T","parentId":null,"unknown":[1]})");
    EXPECT_FALSE(row.parentId);
    EXPECT_EQ(json::encode(row), R"({"id":"i","title":"T"})");
}

TEST(SyncRows, FailuresNameTheKey) {
    // Null is accepted for an optional key but is a failure for a required one.
    EXPECT_EQ(decodeFailurePath<ItemRow>(R"({"id":"i","title":null})"), "title");
    EXPECT_EQ(decodeFailurePath<ItemRow>(R"({"id":"i","title":"T","depth":"2"})"), "depth");
    // Whole-number fields refuse a fraction instead of rounding it.
    EXPECT_EQ(decodeFailurePath<ItemRow>(R"({"id":"i","title":"T","depth":2.5})"), "depth");
    EXPECT_EQ(decodeFailurePath<AttachmentRow>(R"({"id":"a","fileName":"f","fileSize":5.5})"), "fileSize");
    EXPECT_EQ(decodeFailurePath<VersionRow>(R"({"id":"v","title":"T"})"), "projectId");
    EXPECT_EQ(decodeFailurePath<VersionRow>(R"({"id":"v","projectId":"p","title":"T","audioAsset":"x"})"),
              "audioAsset");
    // A failure inside a nested object gives the full dotted path, not just the inner key.
    EXPECT_EQ(decodeFailurePath<VersionRow>(R"({"id":"v","projectId":"p","title":"T","audioAsset":{"filename":3}})"),
              "audioAsset.filename");
    EXPECT_EQ(decodeFailurePath<DocRow>(R"({"id":"d","title":"T","isPrivate":1})"), "isPrivate");
    EXPECT_EQ(decodeFailurePath<DocFolderRow>(R"({"id":"d","name":"n","sortOrder":"1"})"), "sortOrder");
    // The row itself has the wrong type, so there is no key to name and the path is empty.
    EXPECT_EQ(decodeFailurePath<ItemRow>(R"([1])"), "");
}

TEST(SyncRows, FolderWithoutItemId) {
    const auto row = json::decode<AttachmentFolderRow>(R"({"id":"f","name":"N","position":1.5})");
    EXPECT_FALSE(row.itemId);
    EXPECT_EQ(row.position, 1.5);
}

TEST(SyncRows, AudioAsset) {
    const auto none = json::decode<VersionRow>(R"({"id":"v","projectId":"p","title":"T","audioAsset":null})");
    EXPECT_FALSE(none.audioAsset);
    // An empty object is not the same as null: the asset is present with its fields empty, and it
    // is written back as {} where a null asset would be left out.
    const auto empty = json::decode<VersionRow>(R"({"id":"v","projectId":"p","title":"T","audioAsset":{}})");
    ASSERT_TRUE(empty.audioAsset);
    EXPECT_TRUE(*empty.audioAsset == VersionRow::AudioAssetItem{});
    EXPECT_EQ(json::encode(empty), R"({"audioAsset":{},"id":"v","projectId":"p","title":"T"})");
}

TEST(SyncRows, DocRowFlags) {
    // Comparing with false also proves that the value is present, since an empty optional is not
    // equal to false. The next line covers the absent case.
    EXPECT_EQ(json::decode<DocRow>(R"({"id":"d","title":"T","isPrivate":false})").isPrivate, false);
    EXPECT_FALSE(json::decode<DocRow>(R"({"id":"d","title":"T"})").isPrivate.has_value());
    // The content is dropped on reading, so encoding a decoded row does not give the document body
    // back.
    const auto withContent = json::decode<DocRow>(R"({"id":"d","title":"T","content":[{"type":"p"}]})");
    EXPECT_EQ(json::encode(withContent), R"({"id":"d","title":"T"})");
}

TEST(SyncRows, DeletedAtTakesPartInEquality) {
    AttachmentRow live{.id = "a", .fileName = "f"};
    AttachmentRow deleted = live;
    // Marking a row as deleted must make it differ from the live one, or a comparison of rows
    // would miss the deletion.
    deleted.deletedAt = "2024-05-01T00:00:00Z";
    EXPECT_FALSE(live == deleted);
}

TEST(SyncRows, FullRecordsRoundTrip) {
    // These values are given by position, so adding or moving a field in a record means changing
    // its line here and keeping the order.
    expectRoundTrip(ItemRow{"i", "s", "p", "r", 3, "T", "a", "c", "u"});
    expectRoundTrip(AttachmentFolderRow{"f", "i", "p", "pf", "N", 2.25, "cb", "c", "u", "d"});
    // The size is 2^53 + 1, which a double cannot hold exactly. Passing it through a double would
    // give 9007199254740992, so it must stay an integer both ways.
    expectRoundTrip(AttachmentRow{"a", "i", "p", "st", "f", "n.txt", "text/plain", 9007199254740993LL, "upload", "h",
                                  "cm", "ub", "c", "u", "d", "cv"});
    expectRoundTrip(VersionRow{"v", "p", 7, "T", "k", "rh", VersionRow::AudioAssetItem{"a", "f.wav", "sk", "audio/wav"},
                               "c", "u"});
    expectRoundTrip(DocRow{"d", "s", "T", "project", "sc", true, "f", "cb", "c", "u"});
    expectRoundTrip(DocFolderRow{"df", "s", "N", "space", -0.5, "cb", "c", "u"});
    // A size of 0 is a real value and has to survive, unlike an empty optional.
    expectRoundTrip(AttachmentVersionRow{"av", "a", 0, "t", "h", "cm", "e", "ready", "cb", "c", "u"});
    // Empty required strings are still written, as "".
    expectRoundTrip(ItemRow{.id = "", .title = ""});
}

// The key names as the service writes them: each record reads a reference object with every key
// and writes it back byte for byte, so a key misspelt alike on both sides cannot pass.
template <class R>
void expectReferenceText(const std::string& text) {
    // Adds the reference text to a failure message, which would otherwise not show which record
    // failed.
    SCOPED_TRACE(text);
    // The text must list its keys in sorted order without spaces, as the encoder writes them, or
    // the comparison fails even for correct names.
    EXPECT_EQ(json::encode(json::decode<R>(text)), text);
}

// When a record gains a field, add its key here in sorted position; a text without it would still
// pass, because an absent optional is not written.
TEST(SyncRows, ReferenceObjectsWithEveryKey) {
    expectReferenceText<ItemRow>(
        R"({"archivedAt":"2024-05-01T00:00:00Z","createdAt":"c","depth":3,"id":"i","parentId":"p","rootProjectId":"r",)"
        R"("spaceId":"s","title":"T","updatedAt":"u"})");
    expectReferenceText<AttachmentFolderRow>(
        R"({"createdAt":"c","createdBy":"cb","deletedAt":"d","id":"f","itemId":"i","name":"N","parentFolderId":"pf",)"
        R"("position":2.25,"projectId":"p","updatedAt":"u"})");
    expectReferenceText<AttachmentRow>(
        R"({"clientModifiedAt":"cm","contentHash":"h","createdAt":"c","currentVersionId":"cv","deletedAt":"d",)"
        R"("fileName":"n.txt","fileSize":9007199254740993,"fileType":"text/plain","folderId":"fo","id":"a",)"
        R"("itemId":"i","projectId":"p","source":"upload","subtaskId":"st","updatedAt":"u","uploadedBy":"ub"})");
    expectReferenceText<VersionRow>(
        R"({"audioAsset":{"filename":"f.wav","id":"a","mediaType":"audio/wav","storageKey":"sk"},"createdAt":"c",)"
        R"("id":"v","kind":"k","projectId":"p","renderHash":"rh","title":"T","updatedAt":"u","versionNumber":7})");
    expectReferenceText<DocRow>(
        R"({"createdAt":"c","createdBy":"cb","folderId":"f","id":"d","isPrivate":true,"scopeId":"sc",)"
        R"("scopeType":"project","spaceId":"s","title":"T","updatedAt":"u"})");
    // The folder's key is "scope", while the document row above uses "scopeType".
    expectReferenceText<DocFolderRow>(
        R"({"createdAt":"c","createdBy":"cb","id":"df","name":"N","scope":"space","sortOrder":-0.5,"spaceId":"s",)"
        R"("updatedAt":"u"})");
    expectReferenceText<AttachmentVersionRow>(
        R"({"attachmentId":"a","clientModifiedAt":"cm","contentHash":"h","contentType":"t","createdAt":"c",)"
        R"("createdBy":"cb","etag":"e","id":"av","size":0,"status":"ready","updatedAt":"u"})");
}
