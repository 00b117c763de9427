/*
 * Pins the request paths, the identifier check and the rate limit table that the contract shares
 * with the service. Path builders place an identifier in one segment, leaving a UUID as it is and
 * percent-encoding the characters in other text that could change the path. Rate limits are
 * compared as whole values, first against literal rows and then against each other, so that two
 * routes share a limit just where that is intended.
 */
#include "Server/contract/OrvContract.h"

#include <gtest/gtest.h>

using namespace OrvContract;

TEST(Paths, FixedPaths) {
    EXPECT_EQ(Paths::storageUploadURL, "/api/storage/upload-url");
    EXPECT_EQ(Paths::docExport, "/api/exports/doc");
    EXPECT_EQ(Paths::docExternalSave, "/api/docs/external-save");
    EXPECT_EQ(Paths::multipartCreate, "/api/storage/multipart/create");
    EXPECT_EQ(Paths::multipartSignParts, "/api/storage/multipart/sign-parts");
    EXPECT_EQ(Paths::multipartListParts, "/api/storage/multipart/list-parts");
    EXPECT_EQ(Paths::multipartRecover, "/api/storage/multipart/recover");
    EXPECT_EQ(Paths::multipartComplete, "/api/storage/multipart/complete");
    // Abort and complete share one path, so the path alone does not tell the two requests apart.
    EXPECT_EQ(Paths::multipartAbort, Paths::multipartComplete);
}

TEST(Paths, BuildersPutUUIDsInUnchanged) {
    // Mixed case on purpose: the builders must not lower-case or otherwise normalise the
    // identifier.
    const std::string id = "0F8FAD5B-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(Paths::spaceFileActivity(id), "/api/spaces/" + id + "/activity/files");
    EXPECT_EQ(Paths::attachmentUsage(id), "/api/attachments/" + id + "/usage");
    EXPECT_EQ(Paths::attachmentDownloadURL(id), "/api/attachments/" + id + "/download-url");
    EXPECT_EQ(Paths::attachmentThumbnailURL(id), "/api/attachments/" + id + "/thumbnail-url");
    EXPECT_EQ(Paths::versionMediaURL(id), "/api/versions/" + id + "/media-url");
    EXPECT_EQ(Paths::versionThumbnailURL(id), "/api/versions/" + id + "/thumbnail-url");
    // An empty identifier is not rejected; it leaves an empty segment, seen as the double slash.
    EXPECT_EQ(Paths::spaceFileActivity(""), "/api/spaces//activity/files");
}

TEST(Paths, BuildersKeepOtherIdentifiersInOneSegment) {
    struct Case {
        const char* id;
        const char* expected;
    };
    // Dots are escaped as well as slashes, so "../admin" becomes %2E%2E%2Fadmin and cannot climb
    // out of its segment. Text beyond ASCII is escaped byte by byte in UTF-8: the two bytes C3 A9
    // become %C3%A9.
    const Case cases[] = {
        {"../admin", "/api/attachments/%2E%2E%2Fadmin/usage"},
        {"a/b?c#d", "/api/attachments/a%2Fb%3Fc%23d/usage"},
        {"x y%", "/api/attachments/x%20y%25/usage"},
        {"\xC3\xA9", "/api/attachments/%C3%A9/usage"},
    };
    for (const auto& c : cases) EXPECT_EQ(Paths::attachmentUsage(c.id), c.expected) << c.id;
}

TEST(Paths, UUIDCheck) {
    EXPECT_TRUE(isUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_TRUE(isUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_FALSE(isUUID(""));
    // The right 32 hex digits are not enough; the hyphens must be there too.
    EXPECT_FALSE(isUUID("0f8fad5bd9cb469fa16570867728950e"));
    // One digit short, then one digit too many: the length must match exactly.
    EXPECT_FALSE(isUUID("0f8fad5b-d9cb-469f-a165-70867728950"));
    EXPECT_FALSE(isUUID("0f8fad5b-d9cb-469f-a165-70867728950e0"));
    // The letter g is not a hex digit.
    EXPECT_FALSE(isUUID("0f8fad5g-d9cb-469f-a165-70867728950e"));
    // The length is right, but an underscore stands where the last hyphen belongs.
    EXPECT_FALSE(isUUID("0f8fad5b-d9cb-469f-a165_70867728950e"));
    EXPECT_FALSE(isUUID("../../../../../../../../../../../../.."));
}

TEST(RateLimits, Table) {
    struct Row {
        const char* route;
        RateLimit actual;
        RateLimit expected;
    };
    // Routes that share a prefix also share their numbers, as attachmentDownloadURL and
    // versionMediaURL do with "drive-presign:". Change such routes together, or the pair test
    // below fails as well.
    const Row rows[] = {
        {"bearerAuth", RateLimits::bearerAuth, {"drive-bearer-auth:", 5700, 60, 30}},
        {"attachmentDownloadURL", RateLimits::attachmentDownloadURL, {"drive-presign:", 120, 60, 30}},
        {"versionMediaURL", RateLimits::versionMediaURL, {"drive-presign:", 120, 60, 30}},
        {"attachmentThumbnailURL", RateLimits::attachmentThumbnailURL, {"drive-thumbnail:", 300, 60, 30}},
        {"versionThumbnailURL", RateLimits::versionThumbnailURL, {"drive-thumbnail:", 300, 60, 30}},
        {"attachmentUsage", RateLimits::attachmentUsage, {"drive-usage:", 120, 60, 30}},
        {"spaceFileActivity", RateLimits::spaceFileActivity, {"drive-activity:", 60, 60, 60}},
        {"storageUploadURL", RateLimits::storageUploadURL, {"drive-upload:", 120, 60, 30}},
        {"docExport", RateLimits::docExport, {"export:doc:drive:", 120, 60, 60}},
        {"docExternalSave", RateLimits::docExternalSave, {"doc:markdown-import:drive:", 30, 60, 60}},
        {"multipartCreate", RateLimits::multipartCreate, {"multipart:", 30, 60, 60}},
        {"multipartSignParts", RateLimits::multipartSignParts, {"multipart-sign:", 30, 60, 60}},
        {"multipartListParts", RateLimits::multipartListParts, {"multipart-list:", 30, 60, 60}},
        {"multipartComplete", RateLimits::multipartComplete, {"drive-multipart-complete:", 120, 60, 30}},
        {"multipartAbort", RateLimits::multipartAbort, {"drive-multipart-complete:", 120, 60, 30}},
        {"multipartRecover", RateLimits::multipartRecover, {"multipart-recover:", 60, 60, 60}},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.route;
    // Ties the two document routes together: 120 is four times 30, so changing one limit means
    // changing the other.
    EXPECT_EQ(RateLimits::docExport.limit, 4 * RateLimits::docExternalSave.limit);
    EXPECT_EQ(RateLimits::bearerAuthMacsPerIP, 5);
    EXPECT_EQ(presignTTLSeconds, 300.0);
}

// Compares each pair of routes once by starting j after i, and counts those that are equal.
TEST(RateLimits, OnlyThePairedRoutesAreEqual) {
    const RateLimit all[] = {
        RateLimits::bearerAuth,         RateLimits::attachmentDownloadURL, RateLimits::versionMediaURL,
        RateLimits::attachmentThumbnailURL, RateLimits::versionThumbnailURL, RateLimits::attachmentUsage,
        RateLimits::spaceFileActivity,  RateLimits::storageUploadURL,      RateLimits::docExport,
        RateLimits::docExternalSave,    RateLimits::multipartCreate,       RateLimits::multipartSignParts,
        RateLimits::multipartListParts, RateLimits::multipartComplete,     RateLimits::multipartAbort,
        RateLimits::multipartRecover,
    };
    int equalPairs = 0;
    for (std::size_t i = 0; i < std::size(all); ++i)
        for (std::size_t j = i + 1; j < std::size(all); ++j) equalPairs += all[i] == all[j] ? 1 : 0;
    // A count of three together with the three named equalities below leaves no room for another
    // equal pair. The count alone would not do, because three routes sharing one limit also make
    // three pairs. Routes such as multipartCreate and multipartSignParts have the same numbers and
    // differ by prefix alone, so a copied prefix would show up here.
    EXPECT_EQ(equalPairs, 3);
    EXPECT_EQ(RateLimits::attachmentDownloadURL, RateLimits::versionMediaURL);
    EXPECT_EQ(RateLimits::attachmentThumbnailURL, RateLimits::versionThumbnailURL);
    EXPECT_EQ(RateLimits::multipartComplete, RateLimits::multipartAbort);
}
