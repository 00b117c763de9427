// The canonical text written straight from records (json::encode, the reply path) has the bytes of
// the text written from a JSON tree, for every value shape and every record of the local API.
#include "Common/AccountService.h"
#include "Common/DomainService.h"
#include "Common/OrvDocument.h"
#include "Common/OrvUpload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace DomainService;
using json::Json;

// The reference side of the comparisons: the value becomes a JSON tree first, and canonical() then
// writes that tree as text.
template <class T>
std::string fromTree(const T& value) {
    return json::canonical(json::encodeValue<T>(value));
}

// Compares whole strings, so a difference in key order, escapes, spacing or number format fails,
// even where both texts would parse to the same value.
template <class T>
void expectTreeBytes(const T& value) {
    EXPECT_EQ(json::encode(value), fromTree(value));
}

TEST(ReplyBytes, StringsEscapeAsTheTreeWritesThem) {
    std::string everyControl;
    // Covers 0x00 to 0x1F. Appending char by char also keeps the NUL, which would end a string
    // built from a plain C literal.
    for (int c = 0; c < 0x20; ++c) everyControl += static_cast<char>(c);
    // The last string passes its length of 12 so that the text after the embedded NUL is kept.
    // From the bare literal the string would end after "nul ".
    const std::vector<std::string> strings{
        "",
        everyControl,
        "quote \" backslash \\ slash / delete \x7f",
        "Grüße, 日本語, emoji 😀, line separator \u2028, BOM \ufeff",
        std::string("nul \0 inside", 12),
    };
    for (const auto& text : strings) {
        SCOPED_TRACE(text);
        expectTreeBytes(text);
        // Uses the text as key and as value, since object keys need the same escaping as string
        // values.
        expectTreeBytes(std::map<std::string, std::string>{{text, text}});
    }
    EXPECT_EQ(json::encode(std::string("a\tb\x01\"")), R"("a\tb\u0001\"")");
}

TEST(ReplyBytes, NumbersWriteAsTheTreeWritesThem) {
    // Includes negative zero, the smallest subnormal (5e-324), the largest finite double, and
    // powers of ten around the sizes where number writers tend to switch to an exponent.
    const std::vector<double> doubles{0.0,  -0.0,   1.0,     -2.5,    0.1,   1.0 / 3.0, 1e15,    1e16,   1e17,
                                      1e21, 1e22,   1e-5,    1e-7,    5e-324, 1.7976931348623157e308,
                                      700'000'000.5, 123456789012345680000.0, -1e-300, 4294967296.0};
    for (double d : doubles) {
        SCOPED_TRACE(d);
        expectTreeBytes(d);
    }
    // The limits need all 64 bits. A detour through double on one side would show, since
    // 9223372036854775807 would round up to 9223372036854775808.
    for (std::int64_t i : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                           std::numeric_limits<std::int64_t>::max()})
        expectTreeBytes(i);
    // This value does not fit a signed 64-bit integer, so unsigned numbers need their own
    // handling. The uint8_t after it would show a writer that takes the byte for a character.
    expectTreeBytes(std::numeric_limits<std::uint64_t>::max());
    expectTreeBytes(std::uint8_t{255});
    expectTreeBytes(true);
    expectTreeBytes(std::optional<std::int32_t>{});
    // JSON has no spelling for infinity, and the byte 0xFF cannot occur in UTF-8. Both must throw
    // rather than yield text that a reader would refuse.
    EXPECT_THROW(json::encode(std::numeric_limits<double>::infinity()), json::EncodeError);
    EXPECT_THROW(json::encode(std::string("\xff")), json::EncodeError);
}

// A record that sets its keys out of order, one of them twice, and a raw tree.
struct Unordered {
    void encode(json::ObjectWriter& out) const {
        out.set("zeta", 1);
        out.set("alpha", std::string("first"));
        // The keys inside the raw tree are out of order too, and must come out as "a" before "b".
        out.setRaw("raw", Json{{"b", 1}, {"a", Json::array({nullptr, 2.5})}});
        // setNullable writes an explicit null for an empty optional, so the key stays in the text.
        out.setNullable("nothing", std::optional<int>{});
        out.set("alpha", std::string("second"));
        out.set("Zeta", false);
        out.set("é", 3);
        out.set("empty", std::vector<int>{});
    }
    static Unordered decode(const json::ObjectReader&) { return {}; }
};

TEST(ReplyBytes, ObjectsSortKeysByBytesAndKeepTheLastValue) {
    expectTreeBytes(Unordered{});
    // The order is by UTF-8 bytes, not by alphabet: "Z" (0x5A) precedes the lower-case letters,
    // and "é" (starting with 0xC3) follows "z" (0x7A). Of the two values set for "alpha", the
    // second stands.
    EXPECT_EQ(json::encode(Unordered{}),
              R"({"Zeta":false,"alpha":"second","empty":[],"nothing":null,"raw":{"a":[null,2.5],"b":1},"zeta":1,"é":3})");
}

// Members in key order until a late one: what was already written goes back into order.
struct LateKey {
    std::vector<int> numbers{1, 2, 3};
    void encode(json::ObjectWriter& out) const {
        out.set("a", numbers);
        // A nested object that itself sorts its members, so moving "b" later must carry its
        // finished text along intact.
        out.set("b", Unordered{});
        out.set("c", 3);
        // "ab" belongs between "a" and "b", which are already written by now. The "c" set after it
        // replaces the 3 with 4 instead of adding a second member.
        out.set("ab", true);
        out.set("c", 4);
    }
    static LateKey decode(const json::ObjectReader&) { return {}; }
};

struct LateKeys {
    // The three elements hold three, zero and one numbers, so the members that have to move start
    // at a different offset in each.
    std::vector<LateKey> list{LateKey{}, LateKey{{}}, LateKey{{7}}};
    void encode(json::ObjectWriter& out) const { out.set("list", list); }
    static LateKeys decode(const json::ObjectReader&) { return {}; }
};

TEST(ReplyBytes, AKeyOutOfOrderAfterWrittenMembersStillSorts) {
    expectTreeBytes(LateKey{});
    expectTreeBytes(LateKeys{});
    EXPECT_EQ(json::encode(LateKey{}),
              R"({"a":[1,2,3],"ab":true,"b":{"Zeta":false,"alpha":"second","empty":[],"nothing":null,)"
              R"("raw":{"a":[null,2.5],"b":1},"zeta":1,"é":3},"c":4})");
}

// Fails inside a nested object, after members of both objects were written.
struct FailsHalfway {
    struct Inner {
        void encode(json::ObjectWriter& out) const {
            out.set("kept", 1);
            // Throws while both the outer and the inner object are still open.
            out.set("bad", std::string("\xff"));
        }
        static Inner decode(const json::ObjectReader&) { return {}; }
    };
    void encode(json::ObjectWriter& out) const {
        // The long string makes the working space grow before the failure, so leftovers of a large
        // object are covered as well as those of a failed one.
        out.set("before", std::string(100000, 'x'));
        out.set("inner", Inner{});
    }
    static FailsHalfway decode(const json::ObjectReader&) { return {}; }
};

TEST(ReplyBytes, AFailedObjectLeavesNothingForTheNext) {
    // Writers reuse their working space; what a failed or large object left in it must not show.
    for (int round = 0; round < 3; ++round) {
        // The order matters: the failure comes right before the good encode, which must not pick
        // up anything of it. Later rounds start from space that has seen both.
        EXPECT_THROW(json::encode(FailsHalfway{}), json::EncodeError);
        EXPECT_EQ(json::encode(Unordered{}),
                  R"({"Zeta":false,"alpha":"second","empty":[],"nothing":null,"raw":{"a":[null,2.5],"b":1},"zeta":1,"é":3})");
    }
}

// ---- every record of the local API, filled in ------------------------------------------------

template <class T>
T sample();

// Chooses a filled value by the kind of type. Records that list their fields are filled member by
// member through sample(), which comes back here for each member's type, so nested records are
// filled too. The specializations below take over for types that need chosen values.
template <class T>
struct SampleOf {
    static T make() {
        // bool has to be tested first because it also counts as an integral type.
        if constexpr (std::is_same_v<T, bool>) {
            return true;
        } else if constexpr (std::is_integral_v<T>) {
            // Dividing by 3 gives a large value with varied digits, such as 715827882 for a 32-bit
            // signed integer. The cast is needed because small types are promoted to int.
            return static_cast<T>(std::numeric_limits<T>::max() / 3);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(1234.5678);
        } else if constexpr (json::WireEnum<T>) {
            return json::EnumTraits<T>::table.back().first;
        } else if constexpr (requires { T::jsonFields(); }) {
            T record{};
            // Each spec carries a pointer to member. The fold assigns a sample to that member for
            // one field after another, in the order of jsonFields().
            std::apply([&](const auto&... spec) { ((record.*(spec.member) = sampleLike(record.*(spec.member))), ...); },
                       T::jsonFields());
            return record;
        } else {
            // A type that matches none of the kinds keeps its default value. To have it tested
            // with content, give it a specialization of its own.
            return T{};
        }
    }
    // The argument serves just to deduce the member's type; its value is not read.
    template <class M>
    static M sampleLike(const M&) {
        return sample<M>();
    }
};

template <>
struct SampleOf<std::string> {
    static std::string make() { return "Grüße \"q\"\n\x01/😀"; }
};
template <class T>
struct SampleOf<std::optional<T>> {
    // Holds a value, so that the key gets written. The empty case comes from the T{} pass in
    // expectEveryRecord.
    static std::optional<T> make() { return sample<T>(); }
};
template <class T>
struct SampleOf<std::vector<T>> {
    // Two elements, so that the separator between them is covered.
    static std::vector<T> make() { return {sample<T>(), sample<T>()}; }
};
template <class T>
struct SampleOf<std::map<std::string, T>> {
    static std::map<std::string, T> make() { return {{"b", sample<T>()}, {"a", sample<T>()}, {"É", sample<T>()}}; }
};
template <>
struct SampleOf<ItemIdentifier> {
    static ItemIdentifier make() { return ItemIdentifier(-9'000'000'000'000'000'000); }
};
template <>
struct SampleOf<Date> {
    static Date make() { return Date{700'000'000.25}; }
};
template <>
struct SampleOf<Data> {
    // Seven bytes with a NUL and 0xFF among them, which could not be written as a JSON string
    // without an encoding for binary data.
    static Data make() { return Data::fromString(std::string("bytes\0\xff", 7)); }
};
template <>
struct SampleOf<EntryMetadata> {
    // Written by hand because several fields are reached through rare.edit() and not as plain
    // members. The values include a negative date and an attribute with empty data.
    static EntryMetadata make() {
        EntryMetadata m;
        m.fileSystemFlags = FileSystemFlags::userReadable | FileSystemFlags::userWritable;
        m.rare.edit().lastUsedDate = Date{1.5};
        m.rare.edit().tagData = Data::fromString("tags");
        m.rare.edit().favoriteRank = 3;
        m.creationDate = Date{-12.75};
        m.contentModificationDate = Date{700'000'000.5};
        m.rare.edit().extendedAttributes = std::map<std::string, Data>{{"user.b", Data::fromString("true")},
                                                           {"user.a", Data::fromString("")}};
        m.rare.edit().validEntries = std::vector<EntryMetadata::Field>{EntryMetadata::Field::tagData,
                                                           EntryMetadata::Field::favoriteRank};
        return m;
    }
};
template <>
struct SampleOf<Entry> {
    static Entry make() {
        Entry e;
        e.name = "Grüße \"report\".txt";
        e.identifier = ItemIdentifier(42);
        e.parent = ItemIdentifier::rootContainer;
        e.version = {5, 6};
        e.size = 1234;
        e.type = EntryType::file;
        e.metadata = sample<EntryMetadata>();
        e.userInfo.edit().conflictCount = 2;
        e.userInfo.edit().originatorName = "alice";
        e.userInfo.edit().inRecentlyDeleted = true;
        e.userInfo.edit().documentId = "doc-1";
        return e;
    }
};
template <>
struct SampleOf<SimulateErrorListReturn> {
    static SimulateErrorListReturn make() {
        SimulateErrorListReturn r;
        // Identifiers become decimal text keys, and by bytes "12" sorts before "3" although 12 is
        // the larger number. A writer that kept numeric order would differ from the tree.
        r.errors[ItemIdentifier(12)][SimulatedError::AccessType::read] = sample<SimulatedError>();
        r.errors[ItemIdentifier(3)][SimulatedError::AccessType::write] = sample<SimulatedError>();
        return r;
    }
};

// Defined after the specializations, which C++ wants declared before the first use that would
// instantiate them. Put a new SampleOf specialization above this point.
template <class T>
T sample() {
    return SampleOf<T>::make();
}

// Carries a list of types to a function template by deduction, without creating any of the
// records.
template <class... T>
struct Records {};

using LocalApiRecords = Records<
    ListFolderReturn, ListFolderParameter, CreateReturn, CreateParameter, ModifyContentsReturn,
    ModifyContentsParameter, FetchItemContentStorageTypeReturn, FetchItemContentStorageTypeParameter,
    ReportRemoteFetchReturn, ReportRemoteFetchParameter, FetchItemReturn, FetchItemParameter, LatestRankReturn,
    LatestRankParameter, DeleteItemReturn, DeleteItemParameter, DownloadItemReturn, DownloadItemParameter,
    ModifyMetadataReturn, ModifyMetadataParameter, FetchThumbnailReturn, FetchThumbnailParameter,
    UpdateThumbnailReturn, UpdateThumbnailParameter, ListChangesReturn, ListChangesParameter, MarkReturn,
    MarkParameter, TrashItemReturn, TrashItemParameter, PutBackReturn, PutBackParameter, ConflictVersionsReturn,
    ConflictVersionsParameter, ResolveConflictVersionsReturn, ResolveConflictVersionsParameter, CreateConflictReturn,
    CreateConflictParameter, PingLockReturn, PingLockParameter, RemoveLockReturn, RemoveLockParameter,
    ForceLockReturn, ForceLockParameter, ListLocksReturn, ListLocksParameter, PushRegistrationReturn,
    PushRegistrationParameter, SimulateErrorReturn, SimulateErrorParameter, SimulateErrorListReturn,
    SimulateErrorListParameter, OpenOnWebReturn, OpenOnWebParameter, AccountService::Account,
    AccountService::InfoReturn, AccountService::InfoParameter, AccountService::ListAccountReturn,
    AccountService::ListAccountParameter, AccountService::CreateAccountReturn, AccountService::CreateAccountParameter,
    AccountService::RemoveAccountReturn, AccountService::RemoveAccountParameter,
    AccountService::ResetSyncAnchorReturn, AccountService::ResetSyncAnchorParameter, OrvDocumentSaveReturn,
    OrvDocumentCreateParameter, OrvDocumentSaveParameter, OrvMultipartPlan, OrvMultipartRecovery, OrvSinglePutOffer,
    OrvUploadBridgeParameter, Entry, EntryMetadata>;

// Runs the lambda once per type by a fold over the comma operator. Each call has its own scope, so
// the trace names just the record being checked. T{} covers absent optionals and empty lists, the
// sample covers filled ones.
template <class... T>
void expectEveryRecord(Records<T...>) {
    (
        [] {
            SCOPED_TRACE(typeid(T).name());
            expectTreeBytes(T{});
            expectTreeBytes(sample<T>());
        }(),
        ...);
}

TEST(ReplyBytes, EveryLocalApiRecordWritesTheTreeBytes) {
    expectEveryRecord(LocalApiRecords{});
    // Inside a domain's coding scope the root and trash identifiers take their wire names.
    const CodingScope scope(ItemIdentifier(7), ItemIdentifier(8));
    // A sampled list has two elements, so entries[0] and entries[1] both exist.
    ListFolderReturn page = sample<ListFolderReturn>();
    page.entries[0].identifier = ItemIdentifier(7);
    page.entries[1].parent = ItemIdentifier(8);
    expectTreeBytes(page);
    // Comparing the two writers would also pass if both ignored the scope, so this checks that the
    // identifier 7 really came out as "root".
    EXPECT_NE(json::encode(page).find(R"("identifier":"root")"), std::string::npos);
}

TEST(ReplyBytes, ListFolderGoldenBytes) {
    ListFolderReturn page;
    Entry entry;
    entry.name = "a\"b";
    entry.identifier = ItemIdentifier(5);
    entry.parent = ItemIdentifier::rootContainer;
    entry.version = {1, 2};
    entry.size = 3;
    entry.type = EntryType::folder;
    entry.metadata.contentModificationDate = Date{0.5};
    page.entries = {entry};
    page.nextCursor = 9;
    page.rank = 4;
    EXPECT_EQ(json::encode(page), fromTree(page));
    // Parsing the text and writing it canonically again must change nothing, which shows that it
    // was already in canonical form.
    EXPECT_EQ(json::encode(page), json::canonical(json::parse(json::encode(page))));
}

// ---- streaming ---------------------------------------------------------------------------

std::vector<std::string> streamed(const auto& record, std::size_t piece) {
    std::vector<std::string> pieces;
    json::writeStreaming(record, [&](std::string_view bytes) { pieces.emplace_back(bytes); }, piece);
    return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
}

TEST(ReplyBytes, StreamedTextIsTheEncodedText) {
    // A piece size of 1 asks for the text to be handed on as early as possible, which is the
    // hardest case for keys that arrive late.
    EXPECT_EQ(joined(streamed(Unordered{}, 1)), json::encode(Unordered{}));
    // A list inside an object that is still open is not handed on before the object is whole.
    EXPECT_EQ(joined(streamed(LateKeys{}, 1)), json::encode(LateKeys{}));
    EXPECT_EQ(joined(streamed(ListFolderReturn{}, 1)), json::encode(ListFolderReturn{}));

    ListFolderReturn page = sample<ListFolderReturn>();
    page.entries.assign(2'000, sample<Entry>());
    const auto pieces = streamed(page, 16 * 1024);
    EXPECT_EQ(joined(pieces), json::encode(page));
    EXPECT_GT(pieces.size(), 10u);
    // A piece may run past the requested size, but has to stay under 16384 + 4096 = 20480 bytes.
    // The last piece is left out of this check.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LT(pieces[i].size(), 16u * 1024 + 4096);
}

// A list element that counts how many of its kind have been encoded.
struct Counted {
    // Shared by all instances and raised by every encode, so a test has to reset it before it
    // starts counting.
    static inline int encoded = 0;
    int n = 0;
    void encode(json::ObjectWriter& out) const {
        ++encoded;
        out.set("n", n);
    }
    static Counted decode(const json::ObjectReader&) { return {}; }
};

struct CountedPage {
    std::vector<Counted> items;
    void encode(json::ObjectWriter& out) const {
        out.set("items", items);
        // "after" and "before" are set after "items" but sort ahead of it. The text therefore
        // cannot follow the order of the set calls, although the long list has to flow out in
        // pieces.
        out.set("after", true);
        out.set("before", 1);
    }
    static CountedPage decode(const json::ObjectReader&) { return {}; }
};

TEST(ReplyBytes, LongListsFlowBeforeTheirLastElementIsEncoded) {
    CountedPage page;
    for (int i = 0; i < 5'000; ++i) page.items.push_back(Counted{i});
    Counted::encoded = 0;
    std::vector<int> encodedAtPiece;
    std::string text;
    json::writeStreaming(
        page,
        [&](std::string_view bytes) {
            // Notes how many elements had been encoded when each piece arrived, which shows
            // whether the list was streamed or first built whole.
            encodedAtPiece.push_back(Counted::encoded);
            text += bytes;
        },
        4096);
    // An assertion that stops the test, since front() below needs at least one entry.
    ASSERT_GT(encodedAtPiece.size(), 2u);
    // An element such as {"n":123} takes 10 bytes with its comma, so 4096 bytes are reached after
    // roughly 420 elements. The limit of 1,000 leaves room for buffering, yet fails if the whole
    // list is encoded first.
    EXPECT_LT(encodedAtPiece.front(), 1'000);
    // Must stay ahead of the next check, whose json::encode raises the counter again.
    EXPECT_EQ(Counted::encoded, 5'000);  // each element encoded once
    EXPECT_EQ(text, json::encode(page));
}

}  // namespace
