/*
 * Pins the JSON form of the document records: reading a document, fetching the base for an edit,
 * saving an external edit and the receipt for it. The records differ in how they treat an absent
 * time, so each one is tested with its own rule. The save request is compared byte for byte, which
 * fixes key order and escaping as well as the values.
 */
#include "Server/contract/OrvContractDocuments.h"
#include "tests/contract/RecordTesting.h"

using namespace OrvContract;

TEST(DocumentRecords, ReadResponseUpdatedAtMustBePresent) {
    const auto read = json::decode<DocReadResponse>(
        R"({"docId":"d","spaceId":"s","title":"T","updatedAt":null,"contentRev":3,"markdown":"# x"})");
    EXPECT_FALSE(read.updatedAt);
    EXPECT_EQ(read.contentRev, 3);
    // null is accepted, but leaving the key out is an error.
    EXPECT_EQ(decodeFailurePath<DocReadResponse>(
                  R"({"docId":"d","spaceId":"s","title":"T","contentRev":3,"markdown":"# x"})"),
              "updatedAt");
    // An absent time is written as null, so the record reads back what it writes.
    EXPECT_EQ(json::encode(read), R"({"contentRev":3,"docId":"d","markdown":"# x","spaceId":"s","title":"T","updatedAt":null})");
    expectRoundTrip(read);
    // Revision 0 and an empty text are valid values, not signs of a missing field.
    expectRoundTrip(DocReadResponse{"d", "s", "T", "2024-05-01T12:34:56.789Z", 0, ""});
}

TEST(DocumentRecords, EditBase) {
    const auto base = json::decode<DocEditBaseResponse>(
        R"({"docId":"d","spaceId":"s","title":"T","updatedAt":"2024-05-01 12:34:56.789+00","contentRev":4,)"
        R"("externalMarkdown":"m","baseContentRev":4,"baseToken":"tok"})");
    // The time is kept as the text that came in: the space and the short offset survive, with no
    // conversion to another format.
    EXPECT_EQ(base.updatedAt, "2024-05-01 12:34:56.789+00");
    const auto noTime = json::decode<DocEditBaseResponse>(
        R"({"docId":"d","spaceId":"s","title":"T","contentRev":4,"externalMarkdown":"m","baseContentRev":4,"baseToken":"t"})");
    // Here the key may be missing altogether, unlike in DocReadResponse.
    EXPECT_FALSE(noTime.updatedAt);
    expectRoundTrip(noTime);
    expectRoundTrip(base);
    // A number in quotes is not converted.
    EXPECT_EQ(decodeFailurePath<DocEditBaseResponse>(
                  R"({"docId":"d","spaceId":"s","title":"T","contentRev":"4","externalMarkdown":"m","baseContentRev":4,"baseToken":"t"})"),
              "contentRev");
}

TEST(DocumentRecords, ExternalSaveGoldenBytes) {
    // \xC3\xA9 is the UTF-8 form of é. The space after it also ends the hex escape, which would
    // otherwise take in any hex digits that followed.
    const DocExternalSaveRequest request{"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                         12, "base/token+1", "# Title\n\nCaf\xC3\xA9 \"quoted\"\n",
                                         "1b4e28ba-2fa1-11d2-883f-0016d3cca427"};
    // Keys come out in alphabetical order, not in the order of the record's fields. Quotes and
    // line breaks are escaped, while the slash in the token and the é are written as they are. The
    // é in the expected text matches only while this source is saved as UTF-8.
    EXPECT_EQ(json::encode(request),
              R"({"baseContentRev":12,"baseToken":"base/token+1","docId":"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b",)"
              R"("markdown":"# Title\n\nCafé \"quoted\"\n","saveId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427",)"
              R"("spaceId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
    expectRoundTrip(request);
    EXPECT_EQ(decodeFailurePath<DocExternalSaveRequest>(
                  R"({"baseContentRev":1,"baseToken":"b","docId":"d","markdown":"m","spaceId":"s"})"),
              "saveId");
}

TEST(DocumentRecords, Receipt) {
    const auto receipt = json::decode<DocExternalSaveReceipt>(R"({"outcome":"applied","docId":"d"})");
    EXPECT_EQ(receipt.outcome, "applied");
    // One check covers all three optional fields: it fails if any of them is set.
    EXPECT_FALSE(receipt.seq || receipt.conflictCopyUrl || receipt.originalDocUrl);
    EXPECT_EQ(json::decode<DocExternalSaveReceipt>(R"({"outcome":"merged","docId":"d","seq":null})").outcome, "merged");
    expectRoundTrip(DocExternalSaveReceipt{"conflict_copy", "d", 9, "https://x/c", "https://x/o"});
    // seq may be absent or null, but a fraction is refused and not rounded.
    EXPECT_EQ(decodeFailurePath<DocExternalSaveReceipt>(R"({"outcome":"applied","docId":"d","seq":1.5})"), "seq");
}
