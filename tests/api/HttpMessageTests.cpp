/*
 * Tests how request text is taken apart and how errors become replies. Splitting a query leaves
 * its escapes in place and decoding is a separate call, so an escaped separator does not split a
 * value. The client's encoder is run against the server's decoder to hold the two to the same
 * rules.
 */
#include "Server/api/Errors.h"
#include "Server/api/HttpMessage.h"
#include "Extension/DomainConnection.h"

#include <gtest/gtest.h>

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(SplitQuery, KeepsOrderAndValuesAsSent) {
    struct Case {
        std::string query;
        Items items;
    };
    // Only the first = separates name from value, so c=x=y gives c and x=y. A trailing & yields
    // one more pair with both parts empty, while an empty query yields no pairs.
    for (const auto& c : std::vector<Case>{
             {"", {}},
             {"arguments=%7B%7D", {{"arguments", "%7B%7D"}}},
             {"a=1&b&c=x=y", {{"a", "1"}, {"b", ""}, {"c", "x=y"}}},
             {"b=2&a=1&a=3", {{"b", "2"}, {"a", "1"}, {"a", "3"}}},
             {"a=1&", {{"a", "1"}, {"", ""}}},
             {"x=a+b", {{"x", "a+b"}}},
         }) {
        EXPECT_EQ(api::splitQuery(c.query), c.items) << c.query;
    }
}

TEST(PercentDecode, DecodesEscapesOnceAndLeavesPlusAlone) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // Decoding is a single pass: %252B becomes %2B, not +. The decoded bytes must also be UTF-8:
    // %C3%28 fails because 28 cannot continue the sequence C3 begins.
    for (const auto& c : std::vector<Case>{
             {"%7B%22a%22%3A1%7D", true, "{\"a\":1}"},
             {"a+b", true, "a+b"},
             {"%2B", true, "+"},
             {"%252B", true, "%2B"},
             {"%c3%a9", true, "\xc3\xa9"},
             {"%", false, ""},
             {"%4", false, ""},
             {"%4g", false, ""},
             {"abc%", false, ""},
             {"%C3%28", false, ""},
             {"%FF", false, ""},
             {"%00", true, std::string(1, '\0')},
         }) {
        std::string out;
        EXPECT_EQ(api::percentDecode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(PercentEncode, RoundTripsThroughTheServersDecoding) {
    const std::string text = "{\"name\":\"a+b c/d?e&f=g%h\xc3\xa9\"}";
    std::string encoded = DomainConnection::percentEncode(text);
    // A raw + would survive the round trip, since percentDecode leaves it alone, so the encoded
    // form is checked on its own.
    EXPECT_EQ(encoded.find_first_of("+ /?&=\""), std::string::npos) << encoded;
    std::string decoded;
    ASSERT_TRUE(api::percentDecode(encoded, decoded));
    EXPECT_EQ(decoded, text);
}

TEST(ErrorResponse, HeaderJsonFollowsTheCodingContext) {
    using DomainService::ItemIdentifier;
    auto fresh = api::errorResponse(CommonError::notFound(ItemIdentifier(1)));
    auto scoped = api::errorResponse(CommonError::notFound(ItemIdentifier(1)),
                                     DomainService::CodingScope::Info{ItemIdentifier(1), ItemIdentifier(2)});
    for (const auto* reply : {&fresh, &scoped}) {
        EXPECT_EQ(reply->status, 404u);
        EXPECT_EQ(reply->reason, "Not found");
        ASSERT_EQ(reply->headers.size(), 1u);
        EXPECT_EQ(reply->headers[0].first, "API-Error");
        EXPECT_FALSE(reply->body);
    }
    // Identifier 1 is written as "root" only under the scope that names it; without a scope the
    // header must decode back to the same error.
    EXPECT_EQ(fresh.headers[0].second.find("\"root\""), std::string::npos) << fresh.headers[0].second;
    EXPECT_NE(scoped.headers[0].second.find("\"root\""), std::string::npos) << scoped.headers[0].second;
    EXPECT_EQ(json::decode<CommonError>(fresh.headers[0].second), CommonError::notFound(ItemIdentifier(1)));
}

TEST(ErrorResponse, ReasonPhraseCannotBreakTheStatusLine) {
    auto reply = api::errorResponse(CommonError::domainError("D", -1, "a\r\nX-Injected: 1"));
    // CR and LF each turn into a space, hence the two spaces after the a.
    EXPECT_EQ(reply.reason, "Error -1 in domain D (a  X-Injected: 1)");
}

}  // namespace
