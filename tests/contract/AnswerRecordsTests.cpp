/*
 * Decodes sample server answers from JSON into records and pins how strict each field is. For each
 * record the tests settle which fields may be absent or null, which JSON types are refused, and
 * what path a failure reports. Valid records also go through a round trip, so encoding and
 * decoding have to agree. decodeBody is tested last, as the entry point that turns malformed text
 * and numbers out of range into the same DecodeError.
 */
#include "Server/contract/ContractJson.h"
#include "Server/contract/OrvContractAnswers.h"
#include "tests/contract/RecordTesting.h"

using namespace OrvContract;

TEST(AnswerRecords, Presign) {
    const auto withNull = json::decode<PresignResponse>(R"({"url":"https://s/x","expiresAt":null,"fileName":"a.pdf"})");
    EXPECT_FALSE(withNull.expiresAt);
    EXPECT_FALSE(withNull.attachmentVersionId);
    // A missing expiry reads as absent, like a null one.
    const auto missing = json::decode<PresignResponse>(R"({"fileName":"a.pdf","url":"https://s/x","extra":1})");
    // The key order differs and "extra" is unknown to the record; neither affects the result.
    EXPECT_TRUE(missing == withNull);
    expectRoundTrip(missing);
    expectRoundTrip(PresignResponse{"https://s/x", "2024-05-01T00:00:00Z", "a.pdf", "v1"});
    // Absent optional fields are left out, not written as null.
    EXPECT_EQ(json::encode(missing), R"({"fileName":"a.pdf","url":"https://s/x"})");
    EXPECT_EQ(decodeFailurePath<PresignResponse>(R"({"url":"u"})"), "fileName");
    // Optional does not mean lenient: a value of the wrong type is an error, not an absent expiry.
    EXPECT_EQ(decodeFailurePath<PresignResponse>(R"({"url":"u","fileName":"f","expiresAt":5})"), "expiresAt");
}

TEST(AnswerRecords, Thumbnail) {
    // Unlike in PresignResponse, the expiry is required here.
    EXPECT_EQ(decodeFailurePath<ThumbnailUrlResponse>(R"({"url":"https://t/x"})"), "expiresAt");
    expectRoundTrip(ThumbnailUrlResponse{"https://t/x", "2024"});
}

TEST(AnswerRecords, Usage) {
    // The number 1 is not taken as true.
    EXPECT_EQ(decodeFailurePath<AttachmentUsageResponse>(R"({"shareLinks":0,"versions":0,"complete":1})"), "complete");
    EXPECT_TRUE(json::decode<AttachmentUsageResponse>(R"({"shareLinks":0,"versions":0,"complete":true})").complete);
    // Whole numbers are not range-checked, so a negative count passes through to the caller.
    EXPECT_EQ(json::decode<AttachmentUsageResponse>(R"({"shareLinks":-1,"versions":0,"complete":true})").shareLinks, -1);
    EXPECT_EQ(decodeFailurePath<AttachmentUsageResponse>(R"({"shareLinks":0.5,"versions":0,"complete":true})"),
              "shareLinks");
    // This is 2^63, one more than a signed 64-bit integer can hold. It must fail and not wrap or
    // round.
    EXPECT_EQ(decodeFailurePath<AttachmentUsageResponse>(
                  R"({"shareLinks":9223372036854775808,"versions":0,"complete":true})"),
              "shareLinks");
}

TEST(AnswerRecords, Activity) {
    const auto answer = json::decode<FileActivityResponse>(
        R"({"capped":false,"events":[{"id":"e","occurredAt":"t","action":"renamed","attachmentId":"a",)"
        R"("fileName":null,"actorLabel":"Ann"}]})");
    // Stops the test before events[0] is read from an empty list.
    ASSERT_EQ(answer.events.size(), 1u);
    EXPECT_FALSE(answer.events[0].fileName);
    EXPECT_EQ(answer.events[0].actorLabel, "Ann");
    EXPECT_FALSE(answer.events[0].projectId);
    expectRoundTrip(answer);
    EXPECT_TRUE(json::decode<FileActivityResponse>(R"({"events":[],"capped":false})").events.empty());
    // The first event is complete and the second lacks its attachmentId, so the path carries the
    // zero-based index 1.
    EXPECT_EQ(decodeFailurePath<FileActivityResponse>(
                  R"({"capped":true,"events":[{"id":"e","occurredAt":"t","action":"x","attachmentId":"a"},)"
                  R"({"id":"e","occurredAt":"t","action":"x"}]})"),
              "events[1].attachmentId");
    EXPECT_EQ(decodeFailurePath<FileActivityResponse>(R"({"events":[]})"), "capped");
}

TEST(AnswerRecords, ErrorBody) {
    const auto body = json::decode<ErrorResponse>(R"({"error":"too big","code":"FILE_TOO_LARGE"})");
    EXPECT_EQ(body.code, "FILE_TOO_LARGE");
    EXPECT_FALSE(body.message);
    expectRoundTrip(body);
    // An empty string and an absent value are different answers, and comparison has to keep them
    // apart.
    const ErrorResponse absent{"e", std::nullopt, std::nullopt};
    const ErrorResponse empty{"e", "", std::nullopt};
    EXPECT_FALSE(absent == empty);
}

TEST(AnswerRecords, BodiesWithOverflowingNumbersAreDecodeErrors) {
    // 1e400 is beyond the range of a double. It surfaces as the same exception type as the cut-off
    // text below, so a caller needs to catch only one.
    EXPECT_THROW(OrvContract::decodeBody<PresignResponse>(R"({"url":1e400,"fileName":"f"})"), json::DecodeError);
    EXPECT_THROW(OrvContract::decodeBody<PresignResponse>("{"), json::DecodeError);
    EXPECT_EQ(OrvContract::decodeBody<ThumbnailUrlResponse>(R"({"url":"u","expiresAt":"e"})"),
              (ThumbnailUrlResponse{"u", "e"}));
}
