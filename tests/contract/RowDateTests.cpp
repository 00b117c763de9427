/*
 * Checks how a row's date value, text or number, becomes seconds since 1970, and that other JSON
 * values give nothing. Text goes through a strict parser with and without fractional seconds,
 * while numbers are taken as seconds or milliseconds by their size.
 */
#include "Server/contract/OrvRowDate.h"

#include <gtest/gtest.h>

using json::Json;

namespace {
// 2024-05-01T12:34:56Z
constexpr double kBase = 1714566896.0;
}  // namespace

TEST(RowDate, Texts) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // An offset is subtracted, so 14:34:56+02:00 is 12:34:56 UTC. Digits past the microsecond are
    // cut, not rounded: .123456789 counts as .123456. A zone is required, and +00 and +00:00 are
    // accepted but +0000 and a small z are not.
    const Case cases[] = {
        {"2024-05-01T12:34:56Z", kBase},
        {"2024-05-01T12:34:56.789Z", 1714566896789.0 / 1000.0},
        {"2024-05-01 12:34:56.789+00", 1714566896789.0 / 1000.0},
        {"2024-05-01 12:34:56+00:00", kBase},
        {"2024-05-01 12:34:56+00", kBase},
        {"2024-05-01T14:34:56+02:00", kBase},
        {"2024-05-01T07:34:56.5-05:00", kBase + 0.5},
        {"2024-05-01T12:34:56.123456789Z", 1714566896123456.0 / 1000000.0},
        {"1970-01-01T00:00:00Z", 0.0},
        {"1969-12-31T23:59:59Z", -1.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:34:60Z", std::nullopt},
        {"2024-05-01T12:34:56", std::nullopt},
        {"2024-05-01T12:34:56.Z", std::nullopt},
        {"2024-05-01T12:34:56+0000", std::nullopt},
        {"2024-05-01T12:34:56z", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T12:34:56Z ", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRowDate(Json(c.text)), c.expected) << c.text;
}

TEST(RowDate, FormattersDoNotAcceptEachOther) {
    // The flag demands a fraction when true and refuses one when false, so a caller that takes
    // both forms has to try both.
    EXPECT_FALSE(parseInternetDateTime("2024-05-01T12:34:56Z", true));
    EXPECT_TRUE(parseInternetDateTime("2024-05-01T12:34:56Z", false));
    EXPECT_FALSE(parseInternetDateTime("2024-05-01T12:34:56.1Z", false));
    EXPECT_TRUE(parseInternetDateTime("2024-05-01T12:34:56.1Z", true));
}

TEST(RowDate, NumbersAreSecondsOrMilliseconds) {
    EXPECT_EQ(parseRowDate(Json(1714566896.789)), 1714566896.789);
    EXPECT_EQ(parseRowDate(Json(1714566896789LL)), parseRowDate(Json("2024-05-01T12:34:56.789Z")));
    EXPECT_EQ(parseRowDate(Json(1714566896)), kBase);
    // The boundary itself still counts as seconds; one more is read as milliseconds and divided by
    // 1000, giving 100000000.001.
    EXPECT_EQ(parseRowDate(Json(100000000000LL)), 100000000000.0);
    EXPECT_EQ(parseRowDate(Json(100000000001LL)), 100000000.001);
    EXPECT_EQ(parseRowDate(Json(0)), 0.0);
    // Negative numbers stay seconds, before 1970.
    EXPECT_EQ(parseRowDate(Json(-5)), -5.0);
}

TEST(RowDate, OtherValuesGiveNothing) {
    // A boolean is no date (some parsers would read true as one second after 1970).
    EXPECT_FALSE(parseRowDate(Json(true)));
    EXPECT_FALSE(parseRowDate(Json(false)));
    EXPECT_FALSE(parseRowDate(Json(nullptr)));
    EXPECT_FALSE(parseRowDate(Json::object()));
    EXPECT_FALSE(parseRowDate(Json::array({1714566896})));
    // The cast selects the pointer overload, where a null pointer gives no date.
    EXPECT_FALSE(parseRowDate(static_cast<const Json*>(nullptr)));
    const Json value = "2024-05-01T12:34:56Z";
    EXPECT_EQ(parseRowDate(&value), kBase);
}
