// Identities, revisions, names and orders of entries: pure functions whose results are frozen
// because snapshots and the write side recompute them.
#include "tests/tree/TreeTestSupport.h"

#include "Common/OrvUpload.h"

#include <string>

using namespace treetest;
using DomainService::Date;

namespace {

// Sets just the fields that feed the identity and name texts and leaves the rest at their
// defaults. Without `modified` the date stays unset, which the identity texts write as 0.0.
Entry entryNamed(std::string name, std::int64_t parent, std::optional<double> modified, EntryType type) {
    Entry entry;
    entry.name = std::move(name);
    entry.parent = ItemIdentifier(parent);
    entry.type = type;
    if (modified) entry.metadata.contentModificationDate = Date::fromSecondsSince1970(*modified);
    return entry;
}

// Each expected value hashes a literal text, so a changed separator, field order or number format
// fails here although the hash itself says nothing about the cause.
TEST(EntryIdentityTests, textsAreHashedAsWritten) {
    OrvFile legacy = file("f", "i", "a.txt");
    legacy.size = 0;
    // For a row without a current version the revision is the hash of the same text that
    // legacyContentIdentity returns unhashed.
    EXPECT_EQ(OrvSource::contentRevision(legacy), OrvItemIdentity::hash("legacy:0.0:0"));
    EXPECT_EQ(OrvSource::legacyContentIdentity(legacy), "legacy:0.0:0");

    OrvFile updated = file("f", "i", "a.txt");
    updated.updatedAt = 90.5;
    updated.createdAt = 12;
    // updatedAt wins over createdAt while both are set. The parent's number ends the text, with
    // its sign if negative.
    EXPECT_EQ(OrvSource::metadataRevision(updated, ItemIdentifier(42)), OrvItemIdentity::hash("90.5:a.txt:42"));
    updated.updatedAt.reset();
    // With updatedAt gone the date falls back to createdAt, and 12 is written as 12.0.
    EXPECT_EQ(OrvSource::metadataRevision(updated, ItemIdentifier(-3)), OrvItemIdentity::hash("12.0:a.txt:-3"));

    Entry plans = entryNamed("Plans", 7, 300, EntryType::folder);
    plans.userInfo.edit().keepDownloaded = true;
    EXPECT_EQ(OrvSource::folderVersionIdentity(plans, 3), OrvItemIdentity::hash("folder:Plans:7:300.0:3:keep"));
    plans.userInfo.edit().linkedFilesNotice = "N";
    // The notice goes in front of the keep part, so the order of the optional parts is fixed
    // whichever of them was set first.
    EXPECT_EQ(OrvSource::folderVersionIdentity(plans, 3), OrvItemIdentity::hash("folder:Plans:7:300.0:3:hidden:N:keep"));

    Entry doc = entryNamed("a.txt", 42, std::nullopt, EntryType::file);
    // Passing true forces the used part even though the entry has no warning; the empty warning
    // text still leaves its colon at the end.
    EXPECT_EQ(OrvSource::fileVersionIdentity(doc, 0, true), OrvItemIdentity::hash("file:a.txt:42:0.0:0:used:"));
    EXPECT_EQ(OrvSource::fileVersionIdentity(doc, 0), OrvItemIdentity::hash("file:a.txt:42:0.0:0"));
    doc.userInfo.edit().deleteWarningState = 1;
    doc.userInfo.edit().lastDeleteWarning = "old";
    // Without a third argument the entry's own state decides: state 1 adds the used part, and
    // lastDeleteWarning fills in while deleteWarning is unset.
    EXPECT_EQ(OrvSource::fileVersionIdentity(doc, 30), OrvItemIdentity::hash("file:a.txt:42:0.0:30:used:old"));
    doc.userInfo.edit().deleteWarning = "new";
    EXPECT_EQ(OrvSource::fileVersionIdentity(doc, 30), OrvItemIdentity::hash("file:a.txt:42:0.0:30:used:new"));
    // An explicit false leaves out the used part and the warning, even with state 1 on the entry.
    EXPECT_EQ(OrvSource::fileVersionIdentity(doc, 30, false), OrvItemIdentity::hash("file:a.txt:42:0.0:30"));
}

TEST(EntryIdentityTests, versionIdsKeepTheirCapitalsOnlyInTheRevision) {
    OrvFile row = file("f", "i", "a.txt");
    row.currentVersionId = "AB12CD34-0000-4000-8000-00000000000A";
    // The revision hashes the id as the row spells it, while the content identity lowers it, so
    // the two must not be derived from one another.
    EXPECT_EQ(OrvSource::contentRevision(row), OrvItemIdentity::contentRevision("AB12CD34-0000-4000-8000-00000000000A"));
    EXPECT_EQ(OrvSource::versionContentIdentity(*row.currentVersionId), "version:ab12cd34-0000-4000-8000-00000000000a");

    // The way back from a content identity to a version id. It yields lower case, and nothing for
    // a malformed UUID, another prefix or an absent identity.
    EXPECT_EQ(OrvSource::versionId(std::string("version:AB12CD34-0000-4000-8000-00000000000A")),
              "ab12cd34-0000-4000-8000-00000000000a");
    EXPECT_EQ(OrvSource::versionId(std::string("version:not-a-uuid")), std::nullopt);
    EXPECT_EQ(OrvSource::versionId(std::string("legacy:1.0:2")), std::nullopt);
    EXPECT_EQ(OrvSource::versionId(std::nullopt), std::nullopt);
    EXPECT_EQ(OrvSource::recentlyDeletedIdentifier("ABC"), idOf("abc:recently-deleted"));
}

// The text is the shortest decimal that names the double, with at least one digit after the point
// and no exponent: 300 becomes 300.0, and 1e21 is written out in full.
TEST(EntryIdentityTests, secondsTexts) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.0"},   {300, "300.0"}, {90.25, "90.25"}, {90.5, "90.5"}, {-1.5, "-1.5"},
        {1e21, "1000000000000000000000.0"}, {1767225600.123, "1767225600.123"}, {0.1, "0.1"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(OrvSource::secondsText(seconds), text) << seconds;
    EXPECT_EQ(OrvSource::wholeSeconds(std::nullopt), 0);
    // Fractions are cut toward zero, so -2.9 gives -2 and not -3.
    EXPECT_EQ(OrvSource::wholeSeconds(-2.9), -2);
    // Values beyond the 64-bit range stop at its limits; a plain cast of such a double is
    // undefined in C++.
    EXPECT_EQ(OrvSource::wholeSeconds(1e300), INT64_MAX);
    EXPECT_EQ(OrvSource::wholeSeconds(-1e300), INT64_MIN);
}

TEST(EntryNameTests, finderSafeNames) {
    // 296 + 4 = 300 characters. The cut shortens the stem to 251 and keeps the extension, which
    // makes 255.
    const std::string longPdf = std::string(296, 'x') + ".pdf";
    // A slash turns into U+2215, and the title wrapper is removed before the spaces around its
    // content are trimmed. Literals are split after an escape such as \x95 because a following b
    // or B would be read as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"a/b", "a\xE2\x88\x95" "b"},
        {" \tname\t ", "name"},
        {"", "Untitled"},
        {".", "Untitled"},
        {"..", "Untitled"},
        {"   ", "Untitled"},
        {"<orvale_user_content type=\"title\"> Plan/B </orvale_user_content>", "Plan\xE2\x88\x95" "B"},
        {"e\xCC\x81", "\xC3\xA9"},  // composed
        {longPdf, std::string(251, 'x') + ".pdf"},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(OrvSource::finderSafeName(name), safe) << name;
}

// Earlier pairs in the name list keep their names and later ones get a number. Names are compared
// without regard to case and only within one parent.
TEST(EntryNameTests, siblingsInBuildOrder) {
    OrvSource::EntryMap entries;
    OrvSource::NameList names;
    // Puts the entry into the map and its name into the list together, since the list's order
    // decides who keeps the plain name.
    auto add = [&](std::int64_t raw, std::int64_t parent, const std::string& name, EntryType type) {
        Entry entry = entryNamed(name, parent, std::nullopt, type);
        entry.identifier = ItemIdentifier(raw);
        entries[entry.identifier] = entry;
        OrvSource::recordName(name, entry.identifier, names);
    };
    add(10, 5, "Plan.pdf", EntryType::file);
    add(11, 5, "plan.PDF", EntryType::file);
    add(12, 5, "PLAN.pdf", EntryType::file);
    add(13, 5, "PLAN (2).pdf", EntryType::file);
    add(20, 6, "v1.2", EntryType::folder);
    add(21, 6, "v1.2", EntryType::folder);
    add(22, 7, "v1.2", EntryType::file);
    add(23, 7, "v1.2", EntryType::file);
    add(30, 1, ".trash", EntryType::folder);
    add(31, 1, ".TRASH", EntryType::folder);
    add(32, 6, ".trash", EntryType::folder);
    add(40, 8, ".trash", EntryType::folder);  // alone in its folder
    add(41, 9, std::string(260, 'n') + ".txt", EntryType::file);
    names.emplace_back(ItemIdentifier(10), "Other");  // only an identifier's first pair counts
    // The last argument is the root, where .trash is treated as taken: 30 and 31 become (2) and
    // (3), while 32 and 40 in other folders keep the name.
    OrvSource::disambiguateSiblings(entries, names, ItemIdentifier(1));

    // 12 gets (3) because 11 already took (2). 13 arrives as "PLAN (2).pdf", clashes with 11's new
    // name and gains a second number. Files take the number before the extension and folders at
    // the end, hence "v1 (2).2" beside "v1.2 (2)".
    const std::pair<std::int64_t, std::string> expected[] = {
        {10, "Plan.pdf"}, {11, "plan (2).PDF"}, {12, "PLAN (3).pdf"}, {13, "PLAN (2) (2).pdf"},
        {20, "v1.2"},     {21, "v1.2 (2)"},     {22, "v1.2"},         {23, "v1 (2).2"},
        {30, ".trash (2)"}, {31, ".TRASH (3)"}, {32, ".trash"},
        {40, ".trash"}, {41, std::string(251, 'n') + ".txt"},
    };
    for (const auto& [raw, name] : expected) EXPECT_EQ(entries.at(ItemIdentifier(raw)).name, name) << raw;
}

TEST(EntryNameTests, refusals) {
    const std::string folderTooLong =
        "Orvale folder names can be at most 100 characters (an emoji counts as 2). Rename the folder to sync it.";
    const std::string folderUnclean =
        "Orvale can't use this folder name: it starts or ends with a space, or has a control character. "
        "Rename the folder to sync it.";
    // 51 emoji count as 102, over the limit of 100, although they are only 51 code points.
    std::string emoji51;
    for (int i = 0; i < 51; ++i) emoji51 += "\xF0\x9F\x98\x80";
    const std::pair<std::string, std::optional<std::string>> folders[] = {
        {std::string(100, 'a'), std::nullopt},
        {std::string(101, 'a'), folderTooLong},
        {emoji51, folderTooLong},
        {" x" + std::string(100, 'a'), folderTooLong},  // length first
        {"Plans", std::nullopt},
        {" Plans", folderUnclean},
        {"Plans\t", folderUnclean},
        {"a\xC2\x85" "b", folderUnclean},
        {"a/b", folderUnclean},
        {"", folderUnclean},
    };
    // An empty optional means the name is accepted; otherwise the exact message is compared.
    for (const auto& [name, refusal] : folders) EXPECT_EQ(OrvSource::folderNameRefusal(name), refusal) << name;

    const std::string fileRefused(OrvMultipartError::fileNameRefusedMessage);
    // A name is refused when cleaning would alter it, beyond mere composition of accents. The 256
    // character name is one over the 255 that finderSafeNames keeps.
    const std::pair<std::string, std::optional<std::string>> files[] = {
        {"report.pdf", std::nullopt},
        {"e\xCC\x81.txt", std::nullopt},  // canonically the same once composed
        {"report.pdf ", fileRefused},     // cleaning would change it, though uploads allow it
        {"a/b.txt", fileRefused},
        {"a\x01" "b", fileRefused},
        {std::string(256, 'a'), fileRefused},
    };
    for (const auto& [name, refusal] : files) EXPECT_EQ(OrvSource::fileNameRefusal(name), refusal) << name;
    // The upload rule is looser than the refusal above, so one cannot stand in for the other.
    EXPECT_TRUE(OrvMultipartPlan::fileNameAllowed("report.pdf "));
}

// The prefix carries its own trailing space, so it can be put straight before a name; no number
// gives no prefix at all.
TEST(EntryNameTests, versionPrefix) {
    EXPECT_EQ(OrvSource::versionNamePrefix(3), "V3 ");
    EXPECT_EQ(OrvSource::versionNamePrefix(-1), "V-1 ");
    EXPECT_EQ(OrvSource::versionNamePrefix(std::nullopt), "");
}

TEST(RowOrderTests, undatedFirstThenIdAndStableTies) {
    std::vector<OrvItem> items{project("b", "B", 5), project("a", "A", 5), project("c", "C"), project("a", "A2", 5)};
    // Both rows "a" have the same date and id and so compare equal. Only a stable sort keeps A
    // before A2.
    std::stable_sort(items.begin(), items.end(), OrvSource::itemOrder);
    std::vector<std::string> titles;
    for (const auto& item : items) titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"C", "A", "A2", "B"}));

    std::vector<OrvVersion> versions{version("x", "p", "two", 2), version("y", "p", "none"), version("z", "p", "one", 1),
                                     version("w", "p", "none again")};
    // The undated versions stay in input order, y before w, so unlike items they are not ordered
    // by their first argument when dates tie.
    std::stable_sort(versions.begin(), versions.end(), OrvSource::versionOrder);
    std::vector<std::string> names;
    for (const auto& v : versions) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"none", "none again", "one", "two"}));
}

}  // namespace
