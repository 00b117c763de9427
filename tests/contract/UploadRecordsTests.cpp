/*
 * Fixes the JSON of the multipart and single upload records byte for byte. The records are built
 * as aggregates, so the values in braces follow the order of the members, while the encoder writes
 * the keys sorted; reordering members breaks the tests here but not the wire format. Decoding is
 * checked through the values it yields and, for refused input, through the path of the field that
 * failed, such as parts[1].size.
 */
#include "Server/contract/OrvContractUploads.h"
#include "tests/contract/RecordTesting.h"

using namespace OrvContract;

namespace {
// The space in the file name must reach the JSON unescaped. The UUID inside the path is the same
// as kUploadSpace.
const std::string kPath = "spaces/0f8fad5b-d9cb-469f-a165-70867728950e/attachments/x y.mov";
const std::string kUploadSpace = "0f8fad5b-d9cb-469f-a165-70867728950e";
}  // namespace

TEST(UploadRecords, CompleteRequestGoldenBytes) {
    const MultipartCompleteRequest request{"attachments", kPath, "upload-1",
                                           {{"\"etag-1\"", 1}, {"\"etag-2\"", 2}}, kUploadSpace, 16777217};
    // Sorting goes by byte value, so the capitalised ETag and PartNumber keep that order. The
    // quotes around a tag belong to its value and are therefore escaped, not stripped.
    EXPECT_EQ(json::encode(request),
              R"({"bucket":"attachments","fileSize":16777217,"parts":[{"ETag":"\"etag-1\"","PartNumber":1},)"
              R"({"ETag":"\"etag-2\"","PartNumber":2}],)"
              R"("path":"spaces/0f8fad5b-d9cb-469f-a165-70867728950e/attachments/x y.mov",)"
              R"("spaceId":"0f8fad5b-d9cb-469f-a165-70867728950e","uploadId":"upload-1"})");
    expectRoundTrip(request);
}

TEST(UploadRecords, CompleteRequestWithoutFileSize) {
    MultipartCompleteRequest request{"attachments", "p", "u", {}, "s", std::nullopt};
    // An empty optional drops its key altogether, whereas an empty list is still written as [].
    EXPECT_EQ(json::encode(request), R"({"bucket":"attachments","parts":[],"path":"p","spaceId":"s","uploadId":"u"})");
    // An explicit null reads the same as an absent key, although the encoder does not write null
    // here.
    EXPECT_FALSE(json::decode<MultipartCompleteRequest>(
                     R"({"bucket":"b","parts":[],"path":"p","spaceId":"s","uploadId":"u","fileSize":null})")
                     .fileSize);
    expectRoundTrip(request);
}

TEST(UploadRecords, RecoverRequestGoldenBytes) {
    // Parts of this request are given as number, tag, size, while those of the complete request
    // above start with the tag. The file size is the sum of the parts: 8388608 + 2097152 =
    // 10485760.
    const MultipartRecoverRequest request{"attachments", kPath, "upload-1", kUploadSpace, 10485760,
                                          {{1, "e1", 8388608}, {2, "e2", 2097152}}};
    EXPECT_EQ(json::encode(request),
              R"({"bucket":"attachments","fileSize":10485760,"parts":[{"etag":"e1","partNumber":1,"size":8388608},)"
              R"({"etag":"e2","partNumber":2,"size":2097152}],)"
              R"("path":"spaces/0f8fad5b-d9cb-469f-a165-70867728950e/attachments/x y.mov",)"
              R"("spaceId":"0f8fad5b-d9cb-469f-a165-70867728950e","uploadId":"upload-1"})");
    expectRoundTrip(request);
}

TEST(UploadRecords, OtherRequestsWriteSortedKeys) {
    EXPECT_EQ(json::encode(StorageUploadURLRequest{"attachments", "p", "image/png", "s", 42}),
              R"({"bucket":"attachments","contentType":"image/png","fileSize":42,"path":"p","spaceId":"s"})");
    EXPECT_EQ(json::encode(MultipartCreateRequest{"attachments", "p", "video/mp4", 3, "s", 20000000}),
              R"({"bucket":"attachments","contentType":"video/mp4","fileSize":20000000,"partCount":3,"path":"p","spaceId":"s"})");
    // Only keys are sorted; the part numbers stay in the order given, here 3 before 1.
    EXPECT_EQ(json::encode(MultipartSignPartsRequest{"attachments", "p", "u", {3, 1}, "s"}),
              R"({"bucket":"attachments","partNumbers":[3,1],"path":"p","spaceId":"s","uploadId":"u"})");
    EXPECT_EQ(json::encode(MultipartListPartsRequest{"attachments", "p", "u", "s"}),
              R"({"bucket":"attachments","path":"p","spaceId":"s","uploadId":"u"})");
    EXPECT_EQ(json::encode(MultipartAbortRequest{"attachments", "p", "u", "s"}),
              R"({"bucket":"attachments","path":"p","spaceId":"s","uploadId":"u"})");
    const MultipartSignPartsRequest ascending{"b", "p", "u", {1, 3}, "s"};
    const MultipartSignPartsRequest descending{"b", "p", "u", {3, 1}, "s"};
    // Equality follows list order too, so the same numbers in another order make a different
    // request.
    EXPECT_FALSE(ascending == descending);
}

TEST(UploadRecords, TagSpellingsAreStrict) {
    // An uploaded part spells its keys etag and partNumber, a part of the complete request ETag
    // and PartNumber. Neither accepts the other's spelling, so the required key counts as absent
    // and is the one named.
    EXPECT_EQ(decodeFailurePath<UploadedPart>(R"({"partNumber":1,"ETag":"e","size":1})"), "etag");
    EXPECT_EQ(decodeFailurePath<MultipartCompleteRequest::PartsItem>(R"({"etag":"e","PartNumber":1})"), "ETag");
    // The index in a failure path starts at 0: the second part lacks its size, which gives
    // parts[1].size.
    EXPECT_EQ(decodeFailurePath<MultipartListPartsResponse>(
                  R"({"parts":[{"partNumber":1,"etag":"e","size":1},{"partNumber":2,"etag":"e"}]})"),
              "parts[1].size");
    // A fraction is refused for an integer field, not rounded to 1 or 2.
    EXPECT_EQ(decodeFailurePath<MultipartListPartsResponse>(R"({"parts":[{"partNumber":1.5,"etag":"e","size":1}]})"),
              "parts[0].partNumber");
}

TEST(UploadRecords, Answers) {
    EXPECT_TRUE(json::decode<MultipartCreateResponse>(R"({"uploadId":"u","partUrls":[]})").partUrls.empty());
    EXPECT_EQ(decodeFailurePath<MultipartCreateResponse>(R"({"uploadId":"u","partUrls":["a",1]})"), "partUrls[1]");
    // Booleans are not coerced: both the string "true" and the number 1 fail at success.
    EXPECT_EQ(decodeFailurePath<MultipartSuccessResponse>(R"({"success":"true"})"), "success");
    EXPECT_EQ(decodeFailurePath<MultipartSuccessResponse>(R"({"success":1})"), "success");
    EXPECT_FALSE(json::decode<MultipartSuccessResponse>(R"({"success":false})").success);
    // The unknown key more is ignored, so an answer may gain keys without breaking the decoder.
    EXPECT_TRUE(json::decode<MultipartRecoverResponse>(R"({"completed":true,"more":1})").completed);
    const auto signedParts =
        json::decode<MultipartSignPartsResponse>(R"({"partUrls":[{"url":"https://s/2","partNumber":2}]})");
    // The size is asserted, not merely expected, because the next line reads element 0.
    ASSERT_EQ(signedParts.partUrls.size(), 1u);
    EXPECT_EQ(signedParts.partUrls[0].partNumber, 2);
    expectRoundTrip(signedParts);
    expectRoundTrip(UploadUrlResponse{"https://s/put"});
    expectRoundTrip(MultipartCreateResponse{"u", {"https://s/1", "https://s/2"}});
}
