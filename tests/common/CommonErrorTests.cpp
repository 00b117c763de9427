// Every case of CommonError answers with its own status and exact reason phrase, and travels as
// snake-case JSON in the error header.
#include "Common/CommonError.h"
#include "Common/Endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using DomainService::Entry;
using DomainService::ItemIdentifier;

namespace {

Entry sampleEntry() {
    Entry e;
    e.name = "report.txt";
    e.identifier = ItemIdentifier(42);
    e.parent = ItemIdentifier(1);
    e.version = {3, 4};
    e.size = 10;
    return e;
}

TEST(CommonErrorTests, statusesAndReasonsByCase) {
    struct Row {
        CommonError error;
        int number;
        int status;
        std::string reason;
    };
    const std::vector<Row> table{
        {CommonError::notFound(ItemIdentifier(7)), 0, 404, "Not found"},
        {CommonError::wrongRevision(sampleEntry()), 1, 409, "Wrong revision"},
        {CommonError::itemExists(sampleEntry()), 2, 409, "Item exists"},
        {CommonError::unmapped(), 3, 500, "Internal server error"},
        {CommonError::domainError("NSCocoaErrorDomain", 4, std::nullopt), 4, 500,
         "Error 4 in domain NSCocoaErrorDomain"},
        {CommonError::deletionRejected(sampleEntry()), 5, 409, "Deletion rejected"},
        {CommonError::deferred("later"), 6, 503, "Deferred"},
        {CommonError::refused("No."), 7, 400, "Refused"},
        {CommonError::internalError(), 8, 500, "Internal server error"},
        {CommonError::requestingClientCrash(), 9, 500, "Requesting client crash"},
        {CommonError::notImplemented(), 10, 500, "Not implemented"},
        {CommonError::timedOut(), 11, 408, "Timed out"},
        {CommonError::invalidParameters(), 12, 400, "Invalid parameters"},
        {CommonError::unknownDomain(), 13, 404, "Not found"},
        {CommonError::authenticationRequired(), 14, 401, "Authentication required"},
        {CommonError::accountExists(), 15, 409, "Account exists"},
        {CommonError::syncTokenExpired(), 16, 409, "Sync token expired"},
        {CommonError::insufficientQuota(), 17, 401, "Insufficient quota"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.error.caseNumber(), row.number) << row.reason;
        EXPECT_EQ(row.error.httpStatus(), row.status) << row.number;
        EXPECT_EQ(row.error.reasonPhrase(), row.reason) << row.number;
    }
}

TEST(CommonErrorTests, domainErrorReasonIsBuiltFromItsValues) {
    EXPECT_EQ(CommonError::domainError("D", -1003, std::nullopt).reasonPhrase(), "Error -1003 in domain D");
    EXPECT_EQ(CommonError::domainError("D", 7, std::string("disk (almost) full")).reasonPhrase(),
              "Error 7 in domain D (disk (almost) full)");
    EXPECT_EQ(CommonError::domainError("D", 0, std::string("")).reasonPhrase(), "Error 0 in domain D ()");
}

TEST(CommonErrorTests, onlyNotFoundCarriesTheIdentifier) {
    EXPECT_EQ(CommonError::notFound(ItemIdentifier(9)).itemIdentifier(), ItemIdentifier(9));
    EXPECT_FALSE(CommonError::unknownDomain().itemIdentifier().has_value());
}

TEST(CommonErrorTests, headerJsonIsSnakeCaseAndRoundTrips) {
    EXPECT_EQ(CommonError::errorHeader, "API-Error");
    EXPECT_EQ(Endpoints::errorHeader, "API-Error");
    EXPECT_EQ(CommonError::notFound(ItemIdentifier(-5)).headerValue(), R"({"case":"not_found","item_identifier":-5})");
    EXPECT_EQ(CommonError::authenticationRequired().headerValue(), R"({"case":"authentication_required"})");
    EXPECT_EQ(CommonError::domainError("D", 2, std::nullopt).headerValue(), R"({"case":"domain_error","code":2,"domain":"D"})");

    const std::vector<CommonError> all{
        CommonError::notFound(ItemIdentifier(7)), CommonError::wrongRevision(sampleEntry()),
        CommonError::itemExists(sampleEntry()),  CommonError::domainError("D", -3, std::string("why")),
        CommonError::deletionRejected(sampleEntry()), CommonError::deferred("later"),
        CommonError::refused("Orvale couldn't open your web browser."), CommonError::syncTokenExpired(),
    };
    for (const auto& error : all) {
        const auto back = json::decode<CommonError>(error.headerValue());
        EXPECT_EQ(back, error) << error.headerValue();
        EXPECT_EQ(back.reasonPhrase(), error.reasonPhrase());
    }
    const auto wrong = json::decode<CommonError>(CommonError::wrongRevision(sampleEntry()).headerValue());
    ASSERT_NE(wrong.entry(), nullptr);
    EXPECT_EQ(wrong.entry()->name, "report.txt");
}

TEST(CommonErrorTests, decodingRefusesUnknownCasesAndMissingValues) {
    EXPECT_THROW(json::decode<CommonError>(R"({"case":"notFound","item_identifier":1})"), json::DecodeError);
    EXPECT_THROW(json::decode<CommonError>(R"({"case":"not_found"})"), json::DecodeError);
    EXPECT_THROW(json::decode<CommonError>(R"({"case":"refused"})"), json::DecodeError);
}

TEST(CommonErrorTests, isAnExceptionWithADescription) {
    try {
        throw CommonError::refused("This item is in Recently Deleted. Put it back to open it.");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Refused: This item is in Recently Deleted. Put it back to open it.");
    }
    EXPECT_STREQ(CommonError::notFound(ItemIdentifier(12)).what(), "Not found: item 12");
}

}  // namespace
