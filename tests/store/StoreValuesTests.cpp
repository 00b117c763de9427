/*
 * Checks the value helpers under the store without opening an item database: how names are bounced
 * and shortened, how dates and enumerations are stored as text or numbers, and how a result row is
 * read by column name. The helpers are mostly plain functions, so the tests share no state and can
 * run in any order. The row tests either build a RowWrapper by hand or fill one from an in-memory
 * SQLite database. Many expected values sit right at a limit, such as 255 bytes or the largest
 * 64-bit integer, and have to be worked out again if that limit changes.
 */
#include "Server/store/RowWrapper.h"
#include "Server/store/Secrets.h"
#include "Server/store/StoreSchema.h"
#include "Server/store/StoreSettings.h"
#include "Server/store/StoreValues.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

using namespace itemstore;

namespace {

struct BounceCase {
    const char* name;
    const char* expected;
};

class StoreBouncedNameTest : public ::testing::TestWithParam<BounceCase> {};

TEST_P(StoreBouncedNameTest, GivesTheNextCandidate) {
    EXPECT_EQ(bouncedName(GetParam().name), GetParam().expected);
}

// The number is sought at the end of the stem, after a space, and the extension is put back
// unchanged. "scan 9.PDF" splits into "scan", 9 and ".PDF" and gives "scan 10.PDF". Compound
// endings such as ".tar.gz" stay whole, and a sign is read as part of the number, so "file -1"
// gives "file 0". The largest 64-bit value cannot be raised, so " 2" is appended to it, while the
// value one below still counts up.
INSTANTIATE_TEST_SUITE_P(Names, StoreBouncedNameTest,
                         ::testing::Values(BounceCase{"report.txt", "report 2.txt"},
                                           BounceCase{"report 2.txt", "report 3.txt"},
                                           BounceCase{"report", "report 2"},
                                           BounceCase{"my file.txt", "my file 2.txt"},
                                           BounceCase{"scan 9.PDF", "scan 10.PDF"},
                                           BounceCase{"x.tar.bz2.gz", "x 2.tar.bz2.gz"},
                                           BounceCase{"archive.tar.gz", "archive 2.tar.gz"},
                                           BounceCase{"a.gz", "a 2.gz"},
                                           BounceCase{"a 2.gz", "a 3.gz"},
                                           BounceCase{"file ", "file  2"},
                                           BounceCase{"file -1", "file 0"},
                                           BounceCase{"file +4", "file 5"},
                                           BounceCase{"a.GZ", "a 2.GZ"},
                                           // A leading dot starts no extension.
                                           BounceCase{".bashrc", ".bashrc 2"},
                                           BounceCase{".bashrc 2", ".bashrc 3"},
                                           BounceCase{"notes.", "notes. 2"},
                                           // A number that cannot be incremented counts as no number.
                                           BounceCase{"n 9223372036854775807", "n 9223372036854775807 2"},
                                           BounceCase{"n 99999999999999999999", "n 99999999999999999999 2"},
                                           BounceCase{"n 9223372036854775806", "n 9223372036854775807"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StoreNames, OnlyNamesAFileSystemHoldsAreStorable) {
    // The explicit length 3 keeps the NUL byte, which would otherwise end the string after "a".
    // The limit is 255 bytes, so 256 is the first length refused. Failures print the size because
    // some of these names cannot be shown.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3), std::string(256, 'x')})
        EXPECT_FALSE(isStorableName(name)) << name.size();
    // Only "." and ".." themselves are refused, so other names that begin with a dot pass.
    for (const std::string& name : std::vector<std::string>{"a", "..a", ". ", ".Trash", std::string(255, 'x'), "\u00e9"})
        EXPECT_TRUE(isStorableName(name)) << name;
}

TEST(StoreNames, FittedNamesKeepTheExtensionWholeCharactersAndTheNumber) {
    EXPECT_EQ(fittedName("short.txt", true), "short.txt");
    // " 12.txt" takes 7 bytes, which leaves 255 - 7 = 248 for the stem. On the next line the
    // number is not protected, so only ".txt" is kept and 255 - 4 = 251 bytes remain.
    EXPECT_EQ(fittedName(std::string(300, 'a') + " 12.txt", true), std::string(248, 'a') + " 12.txt");
    EXPECT_EQ(fittedName(std::string(300, 'a') + " 12.txt", false), std::string(251, 'a') + ".txt");
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\u00e9";  // 400 bytes of two-byte characters
    const std::string fitted = fittedName(wide + ".md", false);
    // ".md" leaves 252 bytes, which is exactly 126 two-byte characters.
    EXPECT_EQ(fitted, wide.substr(0, 252) + ".md");
    EXPECT_LE(fitted.size(), maximumNameBytes);
    // Without an extension the limit of 255 is odd, so a cut exactly there would split a two-byte
    // character. The result may therefore be shorter than the limit.
    EXPECT_LE(fittedName(wide, false).size(), maximumNameBytes);
    // An extension longer than the limit cannot be kept whole, so it is cut as well.
    EXPECT_EQ(fittedName("x." + std::string(300, 'e'), false).size(), 255u);
}

TEST(StoreLastCharacters, CountsCharactersNotBytes) {
    EXPECT_EQ(lastCharacters("ACCOUNT-123456789012", 12), "123456789012");
    EXPECT_EQ(lastCharacters("short", 12), "short");
    EXPECT_EQ(lastCharacters("", 12), "");
    // The last two characters take four bytes. Counting bytes would return only the last of them,
    // and an odd count would cut one in half.
    EXPECT_EQ(lastCharacters("a\u00E4\u00F6\u00FC", 2), "\u00F6\u00FC");
    EXPECT_EQ(lastCharacters("ab\U0001F600", 1), "\U0001F600");
}

TEST(StoredDates, AreMillisecondTextsInUtc) {
    const auto first2024 = std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200));
    // The three digits of milliseconds are written even when they are zero. This keeps the texts
    // equally long, which their ordering as text depends on.
    EXPECT_EQ(storedDateText(first2024), "2024-01-01T00:00:00.000");
    EXPECT_EQ(storedDateText(first2024 + std::chrono::milliseconds(1)), "2024-01-01T00:00:00.001");
    EXPECT_EQ(dateFromStoredText("2024-01-01T00:00:00.001"), first2024 + std::chrono::milliseconds(1));
    // Only the stored form is read back: a space in place of the "T" gives no date, and neither
    // does month 13.
    EXPECT_FALSE(dateFromStoredText("2024-01-01 00:00:00.001"));
    EXPECT_FALSE(dateFromStoredText("2024-13-01T00:00:00.001"));
    // Stored texts order like the dates, which the lock expiry relies on.
    EXPECT_LT(storedDateText(first2024), storedDateText(first2024 + std::chrono::hours(24 * 400)));

    // 1500 ms after the start is one second and 500 ms, and the shared Date type must come back
    // equal from its text.
    const auto common = DomainService::Date::fromTimePoint(first2024 + std::chrono::milliseconds(1500));
    EXPECT_EQ(storedDateText(common), "2024-01-01T00:00:01.500");
    EXPECT_EQ(commonDateFromStoredText("2024-01-01T00:00:01.500"), common);
}

TEST(StoredForms, OfSharedTypes) {
    EXPECT_EQ(storedForm(DomainService::EntryType::folder), "folder");
    // Stored names are matched with their exact case.
    EXPECT_FALSE(entryTypeFromStored("Folder"));
    EXPECT_EQ(entryTypeFromStored("symlink"), DomainService::EntryType::symlink);
    // These numbers are in database files, so read must stay 0 and write 1. An unknown number such
    // as 2 gives no value instead of a wrong one.
    EXPECT_EQ(storedForm(DomainService::SimulatedError::AccessType::read), 0);
    EXPECT_EQ(accessTypeFromStored(1), DomainService::SimulatedError::AccessType::write);
    EXPECT_FALSE(accessTypeFromStored(2));

    DomainService::EntryMetadata metadata;
    metadata.fileSystemFlags = 7;
    const RowWrapper row({"\"metadata\""}, {SqlValue(storedForm(metadata))});
    EXPECT_EQ(row.get(schema::items::metadata), metadata);
    // A lone "{" is not complete metadata, so decoding it must fail. The same row has no type
    // column, and asking for that fails with the same exception type.
    const RowWrapper broken({"\"metadata\""}, {SqlValue(Blob{'{'})});
    EXPECT_THROW(row.get(schema::items::type), RowReadError);
    EXPECT_THROW(broken.get(schema::items::metadata), RowReadError);
}

TEST(StoreRowWrapperTest, ReadsRowsOfRawStatementsByQuotedName) {
    SQLite::Database conn(":memory:", SQLite::OPEN_READWRITE);
    // In SQL a doubled quote inside a quoted name stands for one quote, so this column is called
    // we"ird. Its key in the row keeps the quoted form.
    conn.exec("CREATE TABLE t (id INTEGER, \"we\"\"ird\" TEXT, note TEXT)");
    conn.exec("INSERT INTO t VALUES (42, 'x', NULL)");
    SQLite::Statement statement(conn, "SELECT * FROM t");
    auto row = firstRow(statement);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->columnNames(), (std::vector<std::string>{"\"id\"", "\"we\"\"ird\"", "\"note\""}));
    EXPECT_EQ(row->get(Expression<DomainService::ItemIdentifier>{"id"}), DomainService::ItemIdentifier(42));
    EXPECT_EQ(row->stringValue(quoteIdentifier("we\"ird")), "x");
    EXPECT_FALSE(row->stringValue("\"note\""));   // NULL
    // SQLite itself would turn the text into 0. The row gives no value instead, so a wrong column
    // type does not pass for a number.
    EXPECT_FALSE(row->int64Value(quoteIdentifier("we\"ird")));  // text read as integer
    // The optional readers report NULL as no value, but get() with a type that is not optional has
    // nothing to return and throws.
    EXPECT_THROW(row->get(Expression<std::string>{"note"}), RowReadError);
    try {
        row->int64Value("\"zzz\"");
        FAIL();
    } catch (const RowReadError& error) {
        EXPECT_EQ(error.kind(), RowReadError::Kind::missingColumn);
        // The names in the error are sorted, unlike columnNames(), which keeps the order of the
        // table.
        EXPECT_EQ(error.available(), (std::vector<std::string>{"\"id\"", "\"note\"", "\"we\"\"ird\""}));
    }
}

TEST(StoreHexStrings, AreLowerCaseTwoDigits) {
    // Values below 16 keep their leading zero, so each byte gives exactly two digits.
    EXPECT_EQ(hexStrings(Blob{0x00, 0x01, 0xAB}), (std::vector<std::string>{"00", "01", "ab"}));
    EXPECT_TRUE(hexStrings(Blob{}).empty());
}

TEST(StoreSecrets, AreTwelveUpperCaseHexDigits) {
    const auto secret = makeAccountSecret();
    ASSERT_EQ(secret.size(), 12u);
    for (char c : secret) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << secret;
    // Twelve hex digits allow 16^12, about 2.8e14 values, so two equal secrets in a row point to a
    // generator that repeats itself.
    EXPECT_NE(makeAccountSecret(), secret);
    EXPECT_GE(randomTokenCheckNumber(), 0);
}

// 1 is the smallest size taken as it is. An absent size, 0 and -5 all become 200, so a caller
// never gets a batch that makes no progress.
TEST(StoreBatchSize, AbsentOrBelowOneIsTheDefault) {
    EXPECT_EQ(effectiveBatchSize(std::nullopt), 200);
    EXPECT_EQ(effectiveBatchSize(0), 200);
    EXPECT_EQ(effectiveBatchSize(-5), 200);
    EXPECT_EQ(effectiveBatchSize(1), 1);
    EXPECT_EQ(effectiveBatchSize(500), 500);
}

}  // namespace
