// Item records: snake-case round trips, strict refusals, the root/trash coding scope, metadata
// merging and content storage types.
#include "Common/Entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace DomainService;

namespace {

Entry sampleFileEntry() {
    Entry e;
    e.name = "Grüße.txt";
    e.identifier = ItemIdentifier(-9'000'000'000'000'000'000);
    e.parent = ItemIdentifier(1);
    e.version = {5, 6};
    e.size = 1234;
    e.type = EntryType::file;
    e.metadata.fileSystemFlags = FileSystemFlags::userReadable;
    e.metadata.contentModificationDate = Date{700'000'000.5};
    e.metadata.rare.edit().extendedAttributes = std::map<std::string, Data>{{"io.orvale.drive.heart", Data::fromString("true")}};
    e.userInfo.edit().conflictCount = 2;
    e.userInfo.edit().originatorName = "alice";
    e.userInfo.edit().inRecentlyDeleted = true;
    return e;
}

TEST(EntryTests, identifierDescriptionIsDecimal) {
    EXPECT_EQ(ItemIdentifier(0).description(), "0");
    EXPECT_EQ(ItemIdentifier(-17).description(), "-17");
    EXPECT_EQ(ItemIdentifier(INT64_MAX).description(), "9223372036854775807");
}

TEST(EntryTests, versionZeroAndOrder) {
    EXPECT_EQ(Version::zero, (Version{0, 0}));
    EXPECT_LT((Version{1, 9}), (Version{2, 0}));  // content first, then metadata
    EXPECT_EQ(json::encode(Version{3, 4}), R"({"content_version":3,"metadata_version":4})");
}

TEST(EntryTests, entryRoundTripsWithSnakeCaseKeys) {
    const Entry e = sampleFileEntry();
    const std::string text = json::encode(e);
    EXPECT_EQ(text,
              R"({"deleted":false,"identifier":-9000000000000000000,"metadata":{"content_modification_date":700000000.5,)"
              R"("extended_attributes":{"io.orvale.drive.heart":"dHJ1ZQ=="},"file_system_flags":2},"name":"Grüße.txt",)"
              R"("parent":1,"size":1234,"type":"file","user_info":{"conflict_count":2,"in_recently_deleted":true,)"
              R"("originator_name":"alice"},"version":{"content_version":5,"metadata_version":6}})");
    EXPECT_EQ(json::decode<Entry>(text), e);
}

TEST(EntryTests, entryRefusesBadInput) {
    const std::string base =
        R"("name":"a","identifier":2,"parent":1,"version":{"content_version":1,"metadata_version":1},"deleted":false,"size":0)";
    struct Case {
        std::string text;
        std::string path;
    };
    const std::vector<Case> cases{
        {"{" + base + "}", "type"},                                                     // missing type
        {"{" + base + R"(,"type":"Folder"})", "type"},                                  // case-sensitive
        {"{" + base + R"(,"type":"file","child_count":1.5})", "child_count"},           // not whole
        {"{" + base + R"(,"type":"file","identifier":9223372036854775808})", "identifier"},  // past int64
        {"{" + base + R"(,"type":"file","deleted":0})", "deleted"},                     // not a flag
        {"{" + base + R"(,"type":"file","metadata":{"tag_data":"***"}})", "metadata.tag_data"},  // not Base64
        {"{" + base + R"(,"type":"file","identifier":"home"})", "identifier"},          // not a container
    };
    for (const auto& c : cases) {
        try {
            json::decode<Entry>(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.path(), c.path) << c.text;
        }
    }
}

TEST(EntryTests, codingScopeTranslatesRootAndTrash) {
    Entry e = sampleFileEntry();
    e.identifier = ItemIdentifier(100);
    e.parent = ItemIdentifier(7);
    {
        CodingScope scope(ItemIdentifier(7), ItemIdentifier(8));
        const std::string text = json::encode(e);
        EXPECT_NE(text.find(R"("parent":"root")"), std::string::npos) << text;
        EXPECT_EQ(json::decode<Entry>(text).parent, ItemIdentifier(7));
        EXPECT_EQ(json::decode<ItemIdentifier>(R"("trash")"), ItemIdentifier(8));
        {
            // The innermost scope holds.
            CodingScope inner(ItemIdentifier(70), std::nullopt);
            EXPECT_EQ(json::decode<ItemIdentifier>(R"("root")"), ItemIdentifier(70));
            EXPECT_EQ(json::decode<ItemIdentifier>(R"("trash")"), ItemIdentifier::trashContainer);
        }
        EXPECT_EQ(json::decode<ItemIdentifier>(R"("root")"), ItemIdentifier(7));
    }
    EXPECT_FALSE(CodingScope::current().has_value());
    EXPECT_NE(json::encode(e).find(R"("parent":7)"), std::string::npos);

    // Without a scope (the client side) the texts stand for the container stand-ins, both ways.
    EXPECT_EQ(json::decode<ItemIdentifier>(R"("root")"), ItemIdentifier::rootContainer);
    EXPECT_EQ(json::encode(ItemIdentifier::trashContainer), R"("trash")");
    {
        // A server scope turns the client's stand-in into the domain's own root.
        CodingScope scope(ItemIdentifier(7), ItemIdentifier(8));
        EXPECT_EQ(json::decode<ItemIdentifier>(json::encode(ItemIdentifier::rootContainer)), ItemIdentifier(7));
    }

    std::map<std::string, ItemIdentifier, std::less<>> info{{std::string(rootItemCodingInfoKey), ItemIdentifier(3)}};
    CodingScope fromInfo(info);
    EXPECT_EQ(json::encode(ItemIdentifier(3)), R"("root")");
}

TEST(EntryTests, metadataMergeTakesWhatTheChangeSets) {
    EntryMetadata stored;
    stored.fileSystemFlags = 7;
    stored.rare.edit().favoriteRank = 3;
    stored.rare.edit().extendedAttributes = std::map<std::string, Data>{{"a", Data::fromString("1")}};

    EntryMetadata change;
    change.rare.edit().favoriteRank = 9;
    change.creationDate = Date{1.0};
    const auto merged = stored.merge(change);
    EXPECT_EQ(merged.fileSystemFlags, 7);  // not set by the change: kept
    EXPECT_EQ(merged.rare->favoriteRank, 9);
    EXPECT_EQ(merged.creationDate, Date{1.0});
    EXPECT_EQ(merged.rare->extendedAttributes, stored.rare->extendedAttributes);

    // With valid entries, a listed member without a value clears the stored one, and members
    // with values that are not listed are ignored.
    EntryMetadata clear;
    clear.rare.edit().validEntries = std::vector{EntryMetadata::Field::extendedAttributes};
    clear.rare.edit().favoriteRank = 100;
    const auto cleared = stored.merge(clear);
    EXPECT_FALSE(cleared.rare->extendedAttributes.has_value());
    EXPECT_EQ(cleared.rare->favoriteRank, 3);
    EXPECT_FALSE(cleared.rare->validEntries.has_value());
    // The merges changed copies: the stored record's out-of-line members are as they were.
    EXPECT_EQ(stored.rare->favoriteRank, 3);
    EXPECT_TRUE(stored.rare->extendedAttributes.has_value());

    EXPECT_EQ(stored.merge(EntryMetadata::empty), stored);
    EXPECT_EQ(EntryMetadata::empty.merge(EntryMetadata::emptyFolder).fileSystemFlags, 7);
    EXPECT_EQ(json::encode(EntryMetadata::empty), "{}");
    EXPECT_EQ(json::encode(EntryMetadata::emptyFolder), R"({"file_system_flags":7})");
}

TEST(EntryTests, contentStorageTypesAreTagged) {
    const std::vector<std::pair<ContentStorageType, std::string>> cases{
        {ContentStorageType::inline_(), R"({"type":"inline"})"},
        {ContentStorageType::resourceFork(), R"({"type":"resource_fork"})"},
        {ContentStorageType::inChunkStore({"ref-1", 42}), R"({"reference":"ref-1","size":42,"type":"in_chunk_store"})"},
        {ContentStorageType::remoteURL({"https://x.test/a", Date{10}, 5}),
         R"({"expiry":10.0,"size":5,"type":"remote_url","url":"https://x.test/a"})"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json::encode(value), text);
        EXPECT_EQ(json::decode<ContentStorageType>(text), value);
    }
    EXPECT_EQ(json::decode<ContentStorageType>(R"({"type":"in_chunk_store","reference":"r","size":1})").kind(),
              ContentStorageType::Kind::inChunkStore);
    EXPECT_THROW(json::decode<ContentStorageType>(R"({"type":"in_chunk_store","size":1})"), json::DecodeError);
    EXPECT_THROW(json::decode<ContentStorageType>(R"({"type":"chunk"})"), json::DecodeError);
}

TEST(EntryTests, base64OfData) {
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(json::encode(Data::fromString(plain)), "\"" + encoded + "\"");
        EXPECT_EQ(json::decode<Data>("\"" + encoded + "\"").toString(), plain);
    }
    for (const char* bad : {"\"Zg=\"", "\"Zh==\"", "\"Z===\"", "\"Zm9v\\n\"", "\"Zg==Zg==\""})
        EXPECT_THROW(json::decode<Data>(bad), json::DecodeError) << bad;
}

TEST(EntryTests, datesCountFromTheReferenceDate) {
    const Date d = Date::fromSecondsSince1970(978'307'200.0 + 60);
    EXPECT_DOUBLE_EQ(d.secondsSinceReferenceDate, 60.0);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d.timePoint().time_since_epoch()).count(),
              978'307'260);
    EXPECT_THROW(json::decode<Date>(R"("2001-01-01")"), json::DecodeError);

    // Any finite number decodes as a date; one past a time point's range is pinned to its end.
    using Clock = std::chrono::system_clock;
    EXPECT_EQ(json::decode<Date>("1e300").timePoint(), Clock::time_point::max());
    EXPECT_EQ(json::decode<Date>("-1e300").timePoint(), Clock::time_point::min());
    EXPECT_EQ(Date::fromSecondsSince1970(9.3e9).timePoint(), Clock::time_point::max());
    EXPECT_LT(Date::fromSecondsSince1970(9.2e9).timePoint(), Clock::time_point::max());
}

TEST(EntryTests, smallRecordsRoundTrip) {
    const ConflictVersion cv{true, "bob", Date{12.25}, 4, 3};
    EXPECT_EQ(json::encode(cv),
              R"({"base_version":3,"conflict":true,"content_version":4,"date":12.25,"originator_name":"bob"})");
    EXPECT_EQ(json::decode<ConflictVersion>(json::encode(cv)), cv);

    const SimulatedError se{"NSPOSIXErrorDomain", -2, std::nullopt};
    EXPECT_EQ(json::encode(se), R"({"code":-2,"domain":"NSPOSIXErrorDomain"})");
    EXPECT_EQ(json::decode<SimulatedError>(json::encode(se)), se);

    const Lock lock{ItemIdentifier(5), 9, Date{3}, "finder"};
    EXPECT_EQ(json::decode<Lock>(json::encode(lock)), lock);

    const ContentSha256S digests{{std::string(64, 'a')}};
    EXPECT_EQ(json::decode<ContentSha256S>(json::encode(digests)), digests);
    EXPECT_THROW(json::decode<ContentSha256S>(R"({"sha256s":["ABC"]})"), json::DecodeError);
}

TEST(EntryTests, userInfoStoreInitialiser) {
    EXPECT_TRUE(Entry::UserInfo{}.isEmpty());
    const Entry::UserInfo info(0, std::nullopt, std::nullopt, std::string("owner"), std::nullopt, std::nullopt);
    EXPECT_FALSE(info.isEmpty());
    EXPECT_EQ(info.conflictCount, 0);
    EXPECT_EQ(json::encode(info), R"({"conflict_count":0,"implicit_lock_owner":"owner"})");
}

}  // namespace
