// The upload plan's checks, parts and path, and the checks of signed storage addresses.
#include "Common/OrvUpload.h"
#include "tests/uploads/UploadPlans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace uploadtest;

// Turns the throw of validate() into a bool. A refusal must also equal the one "Invalid upload
// plan" failure, so a plan refused with another OrvMultipartError fails the test even though false
// is returned. Exceptions of other types pass through and fail the running test.
bool valid(const OrvMultipartPlan& plan) {
    try {
        plan.validate();
        return true;
    } catch (const OrvMultipartError& e) {
        EXPECT_EQ(e, OrvMultipartError::failed("Invalid upload plan"));
        return false;
    }
}

TEST(OrvUploadPlanTests, validateRefusesWhatNoPathMayBeBuiltFrom) {
    EXPECT_TRUE(valid(newFile()));
    EXPECT_TRUE(valid(saveOver()));
    struct Case {
        const char* what;
        void (*change)(OrvMultipartPlan&);
    };
    // The lambdas capture nothing, so they convert to the plain function pointers that Case holds.
    const Case refused[] = {
        {"upper-case account", [](OrvMultipartPlan& p) { p.ownerDomain = "0B7C2F1E-1111-4A4A-8B8B-000000000001"; }},
        {"dot segments as attachment", [](OrvMultipartPlan& p) { p.attachmentId = "../../etc"; }},
        {"account with a slash", [](OrvMultipartPlan& p) { p.ownerDomain = kAccount + "/x"; }},
        {"space not a UUID", [](OrvMultipartPlan& p) { p.spaceId = "space"; }},
        {"item not a UUID", [](OrvMultipartPlan& p) { p.itemId = "item"; }},
        {"folder not a UUID", [](OrvMultipartPlan& p) { p.folderId = "f"; }},
        {"version not a UUID", [](OrvMultipartPlan& p) { p.versionId = "v1"; }},
        {"negative size", [](OrvMultipartPlan& p) { p.size = -1; }},
        {"size over 10,000 parts of 64 MiB",
         [](OrvMultipartPlan& p) {
             // The part size is raised together with the size, so that the case probes the bound
             // that the last check of this test accepts: maximumSize passes with this part size,
             // one byte more must not.
             p.partSize = OrvMultipartPlan::defaultPartSize;
             p.size = OrvMultipartPlan::maximumSize + 1;
         }},
        {"more than 10,000 parts", [](OrvMultipartPlan& p) { p.size = 10'001 * p.partSize; }},
        {"part size 0", [](OrvMultipartPlan& p) { p.partSize = 0; }},
        {"new file without a name", [](OrvMultipartPlan& p) { p.fileName.reset(); }},
        {"new file named ..", [](OrvMultipartPlan& p) { p.fileName = ".."; }},
        {"new file name with a slash", [](OrvMultipartPlan& p) { p.fileName = "a/b"; }},
    };
    for (const auto& c : refused) {
        // A fresh plan for each case keeps one case's bad field from hiding that the next case is
        // accepted.
        auto plan = newFile();
        c.change(plan);
        EXPECT_FALSE(valid(plan)) << c.what;
    }
    // The accepted side of the size bound: exactly maximumSize, cut into 10,000 parts, still
    // validates.
    auto largest = newFile();
    largest.partSize = OrvMultipartPlan::defaultPartSize;
    largest.size = OrvMultipartPlan::maximumSize;
    EXPECT_TRUE(valid(largest));
    EXPECT_EQ(largest.partCount(), 10'000);
}

TEST(OrvUploadPlanTests, partsAndPath) {
    // An empty file still has one part, of 0 bytes, so there is something to upload.
    EXPECT_EQ(newFile(0).partCount(), 1);
    EXPECT_EQ(newFile(0).partBytes(1), 0);
    // The helper's plan has parts of 5 MiB: 10 MiB fills two of them, and one byte more opens a
    // third part that holds just that byte.
    EXPECT_EQ(newFile(10 * MiB).partCount(), 2);
    EXPECT_EQ(newFile(10 * MiB + 1).partCount(), 3);
    EXPECT_EQ(newFile(10 * MiB + 1).partBytes(3), 1);

    // A new file's path ends at the attachment. A save over an existing one appends the version,
    // and the subtask flag puts "subtasks/" ahead of the item.
    EXPECT_EQ(newFile().path(), "attachments/" + kItem + "/" + kAttachment);
    auto subtask = saveOver();
    subtask.subtask = true;
    EXPECT_EQ(subtask.path(), "attachments/subtasks/" + kItem + "/" + kAttachment + "/" + kVersion);

    const auto plan = newFile(10 * MiB + 1);
    // The result is what is left of 1 to partCount() in ascending order. The parts passed in may
    // come in any order, as the third check shows with 3, 1, 2.
    EXPECT_EQ(plan.missingParts({}), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(plan.missingParts({{2, "e", 5 * MiB}}), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(plan.missingParts({{3, "e", 1}, {1, "e", 5 * MiB}, {2, "e", 5 * MiB}}).empty());
    // For a plan of three parts these are: numbers 0 and 4 outside 1 to 3, part 1 given twice,
    // part 3 with 2 bytes where the plan has 1, an empty tag, and a tag of 1025 characters. A part
    // that does not fit throws instead of being counted as missing.
    const std::vector<std::vector<OrvMultipartPart>> unfit{
        {{0, "e", 5 * MiB}}, {{4, "e", 1}}, {{1, "e", 5 * MiB}, {1, "e", 5 * MiB}},
        {{3, "e", 2}},       {{1, "", 5 * MiB}}, {{1, std::string(1025, 'e'), 5 * MiB}},
    };
    for (const auto& parts : unfit)
        EXPECT_THROW(plan.missingParts(parts), OrvMultipartError) << parts.size() << " " << parts[0].partNumber;
}

TEST(OrvUploadPlanTests, sameUploadIgnoresNameFolderAndTypeOnly) {
    const auto plan = newFile();
    auto renamed = plan;
    renamed.fileName = "b.pdf";
    renamed.folderId = kVersion;
    renamed.contentType = "text/plain";
    EXPECT_TRUE(plan.sameUpload(renamed));
    auto moved = plan;
    moved.itemId = kVersion;
    EXPECT_FALSE(plan.sameUpload(moved));
    auto resized = plan;
    resized.size += 1;
    EXPECT_FALSE(plan.sameUpload(resized));

    // The subtask flag counts as the save owner. The answer is true when that is the sole
    // difference: a further change of size makes it false, and so does comparing a plan with
    // itself, where nothing differs.
    const auto saved = saveOver();
    auto owner = saved;
    owner.subtask = true;
    EXPECT_TRUE(saved.differsOnlyInSaveOwner(owner));
    owner.size += 1;
    EXPECT_FALSE(saved.differsOnlyInSaveOwner(owner));
    EXPECT_FALSE(saved.differsOnlyInSaveOwner(saved));
    EXPECT_FALSE(newFile().differsOnlyInSaveOwner(moved));  // new files have no save owner
}

TEST(OrvUploadPlanTests, planJsonCarriesFileNameAndSpaceId) {
    // The plan keeps camelCase keys, unlike the snake_case records of the local API. The searches
    // also rely on the encoder writing no space after the colon.
    const std::string text = json::encode(newFile());
    EXPECT_NE(text.find("\"fileName\":\"a.pdf\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"spaceId\":\"" + kSpace + "\""), std::string::npos) << text;
    EXPECT_EQ(json::decode<OrvMultipartPlan>(text), newFile());
}

TEST(OrvUploadPlanTests, addressChecks) {
    const std::string path = newFile().path();
    // The path itself begins with "attachments/", so the word stands twice in this address.
    // Whatever precedes the path may vary, as "/s/" in the loopback address below shows.
    const std::string base = "https://storage.test/storage/attachments/" + path;
    const std::string part = base + "?partNumber=2&uploadId=up%2B1&expires=9&sig=ab";
    // The query is percent-decoded before the comparison: "up%2B1" has to match the upload id
    // "up+1". On success validate() returns the address unchanged.
    EXPECT_EQ(OrvMultipartURL::validate(part, 2, "up+1", path), part);
    EXPECT_EQ(OrvSinglePutURL::validate(base + "?expires=9&sig=ab", path), base + "?expires=9&sig=ab");
    EXPECT_NO_THROW(OrvMultipartURL::validate("http://127.0.0.1:8443/s/" + path + "?partNumber=1&uploadId=u", 1, "u", path));

    // Most of these leave out expires and sig, but that is not why they are refused: the loopback
    // address above passes without them.
    const std::vector<std::string> refusedParts{
        "http://storage.test/s/" + path + "?partNumber=2&uploadId=up%2B1",  // plain http off this machine
        "https://user:pw@storage.test/s/" + path + "?partNumber=2&uploadId=up%2B1",
        part + "#x",
        "https://storage.test/s/" + path + "/../" + path + "?partNumber=2&uploadId=up%2B1",
        "https://storage.test/s/%2E%2E/" + path + "?partNumber=2&uploadId=up%2B1",
        "https://storage.test/other/path?partNumber=2&uploadId=up%2B1",
        base + "?partNumber=3&uploadId=up%2B1",
        base + "?partNumber=2&uploadId=other",
        base + "?partNumber=2&partNumber=2&uploadId=up%2B1",
        base + "?uploadId=up%2B1",
        "https:///s/" + path + "?partNumber=2&uploadId=up%2B1",
        "ftp://storage.test/s/" + path + "?partNumber=2&uploadId=up%2B1",
        "https://storage.test/s/" + path + " ?partNumber=2&uploadId=up%2B1",
        "https://storage.test:0/s/" + path + "?partNumber=2&uploadId=up%2B1",
    };
    for (const auto& url : refusedParts)
        EXPECT_THROW(OrvMultipartURL::validate(url, 2, "up+1", path), OrvMultipartError) << url;
    // An address signed for a part must not serve a single put. The uploadId parameter alone is
    // enough for a refusal.
    EXPECT_THROW(OrvSinglePutURL::validate(part, path), OrvMultipartError);
    EXPECT_THROW(OrvSinglePutURL::validate(base + "?uploadId=x", path), OrvMultipartError);
}

TEST(OrvUploadPlanTests, httpFailureCarriesRetryAfter) {
    // The wait of 30 given to the factory is read back through retryAfter(), and the error must
    // still compare equal after a trip through JSON as a failure answer.
    const auto error = OrvMultipartError::http(429, 30);
    EXPECT_EQ(error.retryAfter(), 30);
    const auto back = json::decode<OrvUploadResponse>(json::encode(OrvUploadResponse::failureAnswer(error)));
    EXPECT_EQ(back.failure, error);
    EXPECT_EQ(OrvMultipartError::unconfirmed("create"), OrvMultipartError::wait("create"));
}

}  // namespace
