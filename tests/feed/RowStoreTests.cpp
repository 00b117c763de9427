/*
 * Checks how JSON from the server is turned into typed rows, from single integers and timestamps
 * up to a whole state with its six buckets. Decoding a state returns the rows together with a
 * count of dropped rows and a count of rows that relied on older shapes. A bad row is left out and
 * logged without failing the rest, while many absent fields take a default. The cases mark the
 * line between the two: a field that is absent is often accepted where the same field with a wrong
 * type is not.
 */
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvRowStore.h"
#include "Server/journal/OrvWireRules.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

namespace {

using json::Json;

// Starts from six empty arrays and overwrites only the buckets passed in, so a case names just
// what it is about. The value is copied as given, which lets a test put null in place of an array.
Json state(Json buckets) {
    Json out = {{"episodes", Json::array()}, {"folders", Json::array()}, {"attachments", Json::array()},
                {"versions", Json::array()}, {"docs", Json::array()},    {"docFolders", Json::array()}};
    for (auto& [key, value] : buckets.items()) out[key] = value;
    return out;
}

// Written in upper case so that the tests can see ids being brought to lower case.
const char* kVersion = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

}  // namespace

TEST(RowStore, Int64FromJsonChecksRangeBeforeConverting) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // INT64_MAX passes and the next integer does not. 9.3e18 is a whole number too, but lies above
    // the limit of about 9.22e18. Converting such a double to a 64-bit integer is undefined
    // behaviour in C++, so the range has to be tested before the conversion. 101.0 counts as an
    // integer and 101.5 does not.
    const Case cases[] = {
        {"101", 101},
        {"101.0", 101},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"1e300", std::nullopt},
        {"101.5", std::nullopt},
        {"true", std::nullopt},
        {"\"101\"", std::nullopt},
        {"null", std::nullopt},
    };
    // Parsing text leaves it to the JSON parser which number type each value gets, so integer and
    // floating-point input are both covered.
    for (const auto& c : cases) EXPECT_EQ(int64FromJSON(json::parse(c.text)), c.expected) << c.text;
    EXPECT_EQ(int64FromJSON(nullptr), std::nullopt);
}

TEST(RowStore, RefusedRowsAreCountedAndLoggedWithTheirKeys) {
    platform::LogCapture log;
    struct Case {
        const char* bucket;
        Json row;
        const char* line;
    };
    // Each row goes alone into its bucket and must be dropped with the given line. The lines for
    // missing fields list the row's keys, not its values, in byte order, which puts "Zeta" before
    // "id". A null itemId is not replaced by projectId, though an absent one is. A fileSize of
    // 1e30 does not fit the integer range and reads as missing. Rows with a malformed version id,
    // date or hash lack a fileSize as well, yet count as one drop.
    const Case cases[] = {
        {"episodes", {{"id", "p1"}}, "episodes row missing id/title: [\"id\"]"},
        {"episodes", Json::object(), "episodes row missing id/title: []"},
        {"folders", {{"id", "f"}, {"itemId", nullptr}, {"projectId", "p"}, {"name", "n"}},
         "folders row missing id/itemId/name: [\"id\", \"itemId\", \"name\", \"projectId\"]"},
        {"folders", {{"id", "f"}, {"itemId", "p"}, {"deletedAt", 5}},
         "folders row missing id/itemId/name: [\"deletedAt\", \"id\", \"itemId\"]"},
        {"attachments", {{"id", "a"}, {"itemId", "p"}, {"Zeta", 1}},
         "attachments row missing id/itemId/fileName: [\"Zeta\", \"id\", \"itemId\"]"},
        {"attachments", {{"id", "a"}, {"itemId", "p"}, {"fileName", "x"}, {"currentVersionId", "latest"}},
         "attachment currentVersionId is malformed — dropped"},
        {"attachments", {{"id", "a"}, {"itemId", "p"}, {"fileName", "x"}, {"clientModifiedAt", "yesterday"}},
         "attachment clientModifiedAt is malformed — dropped"},
        {"attachments", {{"id", "a"}, {"itemId", "p"}, {"fileName", "x"}, {"contentHash", true}},
         "attachment contentHash is malformed — dropped"},
        {"attachments", {{"id", "a"}, {"itemId", "p"}, {"fileName", "x.pdf"}},
         "attachment a (x.pdf) has no fileSize — not shown"},
        {"attachments", {{"id", "a"}, {"itemId", "p"}, {"fileName", "x"}, {"fileSize", 1e30}},
         "attachment a (x) has no fileSize — not shown"},
        {"versions", {{"id", "v"}, {"title", "t"}}, "versions row missing id/projectId/title: [\"id\", \"title\"]"},
        {"docs", {{"id", "d"}, {"title", "t"}, {"scopeType", nullptr}}, "doc d: scopeType is not a string — dropped"},
        {"docs", {{"id", "d"}, {"title", "t"}, {"isPrivate", "yes"}}, "doc d: isPrivate is not a bool — dropped"},
        {"docs", {{"id", "d"}, {"title", "t"}, {"content", "text"}},
         "doc d: content is neither an object nor an array — dropped"},
        {"docFolders", {{"id", "f"}, {"name", "n"}, {"scope", nullptr}}, "doc folder f: scope is not a string — dropped"},
    };
    for (const auto& c : cases) {
        // The capture spans the whole loop; without clearing it, a line left by an earlier case
        // could satisfy the check.
        log.clear();
        auto decoded = OrvRowStore::decodeRowStore(state({{c.bucket, Json::array({c.row})}}));
        EXPECT_EQ(decoded.dropped, 1) << c.line;
        EXPECT_TRUE(log.contains(platform::LogLevel::error, c.line)) << c.line;
    }
}

TEST(RowStore, LegacyRowsTakeDefaults) {
    // None of these rows is dropped for being incomplete. An item without parentId becomes its own
    // root, and a folder without itemId takes its projectId. For "a1" the numeric subtaskId is
    // passed over and projectId gives the item. Its source is "link", so the missing size becomes
    // 0 instead of refusing the row.
    auto decoded = OrvRowStore::decodeRowStore(state({
        {"episodes", {{{"id", "p1"}, {"title", nullptr}}, {{"id", "i2"}, {"title", "Child"}, {"parentId", "p1"}}}},
        {"folders", {{{"id", "f1"}, {"projectId", "p1"}, {"name", "Docs"}}}},
        {"attachments",
         {{{"id", "a1"}, {"subtaskId", 5}, {"projectId", "p1"}, {"fileName", "x"}, {"source", "link"}},
          {{"id", "a2"}, {"itemId", "p1"}, {"fileName", "y"}, {"deletedAt", "2024-01-01T00:00:00Z"}},
          {{"id", "a3"},
           {"itemId", "p1"},
           {"fileName", "z"},
           {"fileSize", 12.9},
           {"deletedAt", nullptr},
           {"currentVersionId", kVersion},
           {"uploadedBy", kVersion},
           {"contentHash", "ABCD"}}}},
        {"versions",
         {{{"id", "v1"}, {"projectId", "p1"}, {"title", "V1"}},
          {{"id", "v2"}, {"projectId", "p1"}, {"title", "V2"}, {"audioAsset", {{"storageKey", ""}}}},
          {{"id", "v3"},
           {"projectId", "p1"},
           {"title", "V3"},
           {"versionNumber", 9.3e18},
           {"audioAsset", {{"storageKey", "k"}, {"filename", "a.wav"}}}}}},
        {"docs", {{{"id", "d1"}, {"title", "T"}, {"isPrivate", 1}}}},
        {"docFolders", {{{"id", "df"}, {"name", "N"}, {"scope", "Private"}}}},
    }));
    // The deleted file "a2" is left out of the rows but is not counted as dropped, because
    // deletion is a normal state and not a decoding failure.
    EXPECT_EQ(decoded.dropped, 0);
    EXPECT_EQ(decoded.legacy, 3);  // p1 without parentId, a1 without itemId, d1 without content
    const auto& rows = decoded.rows;
    EXPECT_EQ(rows.items.at("p1").rootProjectId, "p1");
    EXPECT_EQ(rows.items.at("p1").title, "");
    EXPECT_EQ(rows.items.at("i2").rootProjectId, "");
    EXPECT_EQ(rows.folders.at("f1").itemId, "p1");
    EXPECT_EQ(rows.files.at("a1").itemId, "p1");
    EXPECT_EQ(rows.files.at("a1").size, 0);
    EXPECT_FALSE(rows.files.contains("a2"));
    const OrvFile& a3 = rows.files.at("a3");
    // A fractional size is cut to 12, not rounded to 13. The null deletedAt on the same row means
    // it is not deleted.
    EXPECT_EQ(a3.size, 12);
    EXPECT_EQ(a3.currentVersionId, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(a3.uploadedBy, a3.currentVersionId);
    EXPECT_EQ(a3.contentHash, "abcd");
    // Two different results: a version without an audioAsset gets a Media with no details, whereas
    // nullopt says that there is no media at all.
    EXPECT_EQ(rows.versions.at("v1").media, OrvVersion::Media{});
    EXPECT_EQ(rows.versions.at("v2").media, std::nullopt);
    EXPECT_EQ(rows.versions.at("v3").media, (OrvVersion::Media{"a.wav", std::nullopt}));
    EXPECT_EQ(rows.versions.at("v3").number, std::nullopt);  // out of range reads as none
    // The number 1 is accepted as true here, although the string "yes" gets a doc dropped.
    EXPECT_TRUE(rows.docs.at("d1").isPrivate);
    EXPECT_EQ(rows.docs.at("d1").scopeType, "space");
    // The scope "Private" with a capital letter does not make the folder private, and the row is
    // still kept.
    EXPECT_FALSE(rows.docFolders.at("df").isPrivate);
}

TEST(RowStore, DatesAndDuplicateIds) {
    // Covers date fields of different types, a folder id that occurs twice and a bucket that is
    // null.
    auto decoded = OrvRowStore::decodeRowStore(state({
        {"episodes",
         {{{"id", "p"}, {"title", "A"}, {"parentId", nullptr}, {"archivedAt", "not a date"}},
          {{"id", "q"}, {"title", "B"}, {"parentId", nullptr}, {"archivedAt", 17}, {"createdAt", 1700000000000.0}}}},
        {"folders",
         {{{"id", "f"}, {"itemId", "p"}, {"name", "first"}}, {{"id", "f"}, {"itemId", "p"}, {"name", "second"}}}},
        {"docs", {{{"id", "d"}, {"title", "T"}, {"content", Json::array()}, {"updatedAt", "2024-05-01T10:00:00.5Z"}}}},
        {"versions", nullptr},
    }));
    EXPECT_EQ(decoded.dropped, 0);
    EXPECT_EQ(decoded.rows.items.at("p").archivedAt, distantPastDate);
    EXPECT_EQ(decoded.rows.items.at("q").archivedAt, std::nullopt);
    // Numeric dates are milliseconds and are stored as seconds: 1700000000000 / 1000 = 1700000000.
    EXPECT_EQ(decoded.rows.items.at("q").createdAt, 1700000000.0);
    // Rows are keyed by id, so the later of two equal ids replaces the earlier, and neither counts
    // as dropped.
    EXPECT_EQ(decoded.rows.folders.size(), 1u);
    EXPECT_EQ(decoded.rows.folders.at("f").name, "second");
    // The wire text is kept character for character, with its short fraction, and not formatted
    // again from a parsed date.
    EXPECT_EQ(decoded.rows.docs.at("d").updatedAtWire, "2024-05-01T10:00:00.5Z");
    EXPECT_TRUE(decoded.rows.versions.empty());
}

TEST(RowStore, FilesFromOperationsAreRefusedSilently) {
    platform::LogCapture log;
    // This row has no fileSize and would be logged when decoded as part of a state. With false as
    // the second argument it is still refused but leaves no record.
    EXPECT_FALSE(OrvRowStore::decodeFile({{"id", "a"}, {"itemId", "p"}, {"fileName", "x"}}, false));
    EXPECT_TRUE(log.records().empty());
}

TEST(RowStore, ClientTimestamps) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // Offsets are subtracted to reach UTC: 12:00 at +0130 is 10:30 UTC, so 1709208000 - 5400 =
    // 1709202600, and -01:30 adds the same 5400. A space may replace the T, and an offset may be
    // hours only or lack its colon. A missing zone, a one-digit offset, second 60, a dot without
    // digits, a trailing space and 29 February in a non-leap year are refused.
    const Case cases[] = {
        {"2024-02-29T12:00:00Z", 1709208000.0},
        {"2024-02-29 12:00:00.5Z", 1709208000.5},
        {"2024-02-29T12:00:00+0130", 1709202600.0},
        {"2024-02-29T12:00:00-01:30", 1709213400.0},
        {"2024-02-29T12:00:00+01", 1709204400.0},
        {"2023-02-29T12:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T23:59:60Z", std::nullopt},
        {"2024-01-01T23:59:59.Z", std::nullopt},
        {"2024-01-01T23:59:59", std::nullopt},
        {"2024-01-01T23:59:59+1", std::nullopt},
        {"2024-01-01T23:59:59Z ", std::nullopt},
    };
    // Exact comparison of doubles works because whole seconds and the fraction .5 have exact
    // binary forms.
    for (const auto& c : cases) EXPECT_EQ(parseWireTimestamp(c.text), c.seconds) << c.text;
}
