// Item records of the local API: identifiers, versions, entries and their metadata, content
// storage types, conflict versions, simulated errors and locks.
//
// Every record travels as snake-case JSON through the strict codec of Common/Json.h:
//   - a record's `decode` refuses a missing required key, a wrong type, a fraction where a whole
//     number belongs and a number out of range, naming the key path;
//   - optional members are left out when absent and read a missing key or null as absent.
#pragma once

#include "Common/CopyOnWrite.h"
#include "Common/Json.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace DomainService {

// ---- item identifier ---------------------------------------------------------------------

// The 64-bit number of an item in a domain. Travels as a JSON number, except the root and trash
// containers, which travel as the texts "root" and "trash" (see CodingScope).
struct ItemIdentifier {
    std::int64_t rawValue = 0;

    constexpr ItemIdentifier() = default;
    constexpr explicit ItemIdentifier(std::int64_t value) : rawValue(value) {}

    // The decimal text of the number, with a minus sign when negative.
    std::string description() const { return std::to_string(rawValue); }

    friend constexpr auto operator<=>(const ItemIdentifier&, const ItemIdentifier&) = default;

    // Stand-ins for the root and trash containers where the domain's own identifiers are not
    // known (the client side of the local API).
    static const ItemIdentifier rootContainer;
    static const ItemIdentifier trashContainer;
};
inline constexpr ItemIdentifier ItemIdentifier::rootContainer{INT64_MIN};
inline constexpr ItemIdentifier ItemIdentifier::trashContainer{INT64_MIN + 1};

// Keys of the coding context: a domain's encoder and decoder carry the domain's root item
// identifier and trash item identifier under these names.
inline constexpr std::string_view rootItemCodingInfoKey = "rootItemIdentifier";
inline constexpr std::string_view trashItemCodingInfoKey = "trashItemIdentifier";

// Wire texts standing for the root and trash containers inside a CodingScope.
inline constexpr std::string_view rootContainerWireName = "root";
inline constexpr std::string_view trashContainerWireName = "trash";

// While alive, item identifiers encoded or decoded on this thread translate between the
// domain's own root and trash identifiers and the wire texts "root" and "trash". Scopes nest;
// the innermost one holds. Without a scope (or for a container the scope does not name) the
// texts stand for ItemIdentifier::rootContainer and ItemIdentifier::trashContainer, which are
// always written as the texts.
class CodingScope {
public:
    struct Info {
        std::optional<ItemIdentifier> root;
        std::optional<ItemIdentifier> trash;
    };

    CodingScope(std::optional<ItemIdentifier> root, std::optional<ItemIdentifier> trash);
    // Builds the scope from a coding-info map keyed by rootItemCodingInfoKey/trashItemCodingInfoKey.
    explicit CodingScope(const std::map<std::string, ItemIdentifier, std::less<>>& codingInfo);
    ~CodingScope();
    CodingScope(const CodingScope&) = delete;
    CodingScope& operator=(const CodingScope&) = delete;

    // The innermost scope's identifiers of this thread, or nothing outside any scope.
    static std::optional<Info> current();

private:
    Info info_;
    const CodingScope* outer_;
};

// ---- small values ------------------------------------------------------------------------

// A point in time. Travels as a JSON number of seconds since 2001-01-01 00:00:00 UTC (fractions
// allowed), the platform's default date form on the local API.
struct Date {
    static constexpr double referenceDateSince1970 = 978307200.0;

    double secondsSinceReferenceDate = 0;

    static Date fromSecondsSince1970(double seconds) { return Date{seconds - referenceDateSince1970}; }
    static Date fromTimePoint(std::chrono::system_clock::time_point point);
    static Date now() { return fromTimePoint(std::chrono::system_clock::now()); }

    double secondsSince1970() const { return secondsSinceReferenceDate + referenceDateSince1970; }
    std::chrono::system_clock::time_point timePoint() const;

    friend auto operator<=>(const Date&, const Date&) = default;
};

// Bytes. Travels as standard Base64 text (with padding); decoding refuses any other form
// (platform/Base64.h, its default rules).
struct Data {
    std::vector<std::uint8_t> bytes;

    Data() = default;
    explicit Data(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    static Data fromString(std::string_view text) { return Data({text.begin(), text.end()}); }
    std::string toString() const { return std::string(bytes.begin(), bytes.end()); }
    bool empty() const { return bytes.empty(); }
    std::size_t size() const { return bytes.size(); }

    friend bool operator==(const Data&, const Data&) = default;
};

// An item's version: the content version, then the metadata version.
struct Version {
    std::int64_t content = 0;
    std::int64_t metadata = 0;

    static const Version zero;
    // The component Finder sends for an item it has not seen synced yet (one it just created):
    // the write side looks up the revision it recorded when it created the item instead.
    static constexpr std::int64_t beforeFirstSyncComponent = INT64_MIN;

    friend constexpr auto operator<=>(const Version&, const Version&) = default;

    static Version decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};
inline constexpr Version Version::zero{0, 0};

enum class EntryType { file, folder, root, symlink, alias };

// ---- metadata ----------------------------------------------------------------------------

// File-system flag bits as the file provider uses them.
namespace FileSystemFlags {
inline constexpr std::int64_t userExecutable = 1;
inline constexpr std::int64_t userReadable = 2;
inline constexpr std::int64_t userWritable = 4;
inline constexpr std::int64_t hidden = 8;
inline constexpr std::int64_t pathExtensionHidden = 16;
}  // namespace FileSystemFlags

struct TypeAndCreator {
    std::uint32_t type = 0;
    std::uint32_t creator = 0;

    friend bool operator==(const TypeAndCreator&, const TypeAndCreator&) = default;

    static TypeAndCreator decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// The Finder attributes of an item: nine optional members.
struct EntryMetadata {
    // Names of the members, for `validEntries`.
    enum class Field {
        fileSystemFlags,
        lastUsedDate,
        tagData,
        favoriteRank,
        creationDate,
        contentModificationDate,
        extendedAttributes,
        typeAndCreator,
        validEntries,
    };

    // The members few items set, kept out of line together so that an entry of a large tree
    // holds one pointer for them (see CopyOnWrite).
    struct Rare {
        std::optional<Date> lastUsedDate;
        std::optional<Data> tagData;
        std::optional<std::int64_t> favoriteRank;
        std::optional<std::map<std::string, Data>> extendedAttributes;
        std::optional<TypeAndCreator> typeAndCreator;
        // The members this record sets. When absent, the members that hold a value are the ones
        // set; when present, a listed member that holds no value clears that member on merge.
        std::optional<std::vector<Field>> validEntries;

        friend bool operator==(const Rare&, const Rare&) = default;
    };

    std::optional<std::int64_t> fileSystemFlags;
    std::optional<Date> creationDate;
    std::optional<Date> contentModificationDate;
    CopyOnWrite<Rare> rare;  // read through ->, changed through edit()

    // Every member absent.
    static const EntryMetadata empty;
    // A folder's default: readable, writable and executable by the user; nothing else.
    static const EntryMetadata emptyFolder;

    // This record with `changes` applied: each member that `changes` sets (see validEntries)
    // replaces the member here; the others stay. The result names no valid entries.
    EntryMetadata merge(const EntryMetadata& changes) const;

    bool sets(Field field) const;

    friend bool operator==(const EntryMetadata&, const EntryMetadata&) = default;

    static EntryMetadata decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// Content digests of an item: lower-case hexadecimal SHA-256 digests, in order.
struct ContentSha256S {
    std::vector<std::string> sha256s;

    friend bool operator==(const ContentSha256S&, const ContentSha256S&) = default;

    static ContentSha256S decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// ---- content storage ---------------------------------------------------------------------

// Where the bytes of one content revision are. Tagged by "type": "in_chunk_store" (a chunk-store
// reference and the size in bytes), "remote_url" (a signed address, its expiry and the size),
// "inline" and "resource_fork" (the store keeps the bytes).
class ContentStorageType {
public:
    enum class Kind { inChunkStore, remoteURL, inline_, resourceFork };

    struct ChunkStoreReference {
        std::string reference;
        std::int64_t size = 0;
        friend bool operator==(const ChunkStoreReference&, const ChunkStoreReference&) = default;
    };
    struct RemoteURL {
        std::string url;
        Date expiry;
        std::int64_t size = 0;
        friend bool operator==(const RemoteURL&, const RemoteURL&) = default;
    };

    // The inline case (bytes kept by the store); also the default.
    ContentStorageType() = default;

    static ContentStorageType inChunkStore(ChunkStoreReference reference) {
        return ContentStorageType(std::move(reference));
    }
    static ContentStorageType remoteURL(RemoteURL address) { return ContentStorageType(std::move(address)); }
    static ContentStorageType inline_() { return ContentStorageType(); }
    static ContentStorageType resourceFork() { return ContentStorageType(ResourceForkTag{}); }

    Kind kind() const;
    bool isInline() const { return kind() == Kind::inline_; }
    // The payloads; nullptr for other cases.
    const ChunkStoreReference* chunkStoreReference() const { return std::get_if<ChunkStoreReference>(&value_); }
    const RemoteURL* remoteURLValue() const { return std::get_if<RemoteURL>(&value_); }

    friend bool operator==(const ContentStorageType&, const ContentStorageType&) = default;

    static ContentStorageType decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;

private:
    struct InlineTag {
        friend bool operator==(InlineTag, InlineTag) = default;
    };
    struct ResourceForkTag {
        friend bool operator==(ResourceForkTag, ResourceForkTag) = default;
    };
    explicit ContentStorageType(ChunkStoreReference r) : value_(std::move(r)) {}
    explicit ContentStorageType(RemoteURL r) : value_(std::move(r)) {}
    explicit ContentStorageType(ResourceForkTag t) : value_(t) {}

    std::variant<InlineTag, ChunkStoreReference, RemoteURL, ResourceForkTag> value_;
};

// ---- entries -----------------------------------------------------------------------------

// One item as the file provider sees it.
struct Entry {
    // Extra information about an entry. The first six members are those the item store fills
    // in; the others are marks the tree builder of an account domain sets. All are optional.
    struct UserInfo {
        std::optional<std::int64_t> conflictCount;
        std::optional<std::string> originatorName;
        std::optional<std::string> symlinkTargetPath;
        std::optional<std::string> implicitLockOwner;
        std::optional<std::string> quotaRemaining;
        std::optional<std::string> quotaTotal;

        std::optional<bool> keepDownloaded;
        std::optional<bool> isDocument;
        std::optional<std::string> documentId;
        std::optional<bool> documentReadable;
        std::optional<bool> inRecentlyDeleted;
        std::optional<std::int64_t> folderCapabilities;
        std::optional<std::int64_t> fileCapabilities;
        std::optional<bool> documentContainer;
        std::optional<std::int64_t> linkedFileCount;
        std::optional<std::string> linkedFilesNotice;
        std::optional<std::int64_t> deleteWarningState;
        std::optional<std::string> deleteWarning;
        std::optional<std::string> lastDeleteWarning;

        UserInfo() = default;
        // The item store's initialiser: the six store values, absent ones left absent.
        UserInfo(std::optional<std::int64_t> conflictCount, std::optional<std::string> originatorName,
                 std::optional<std::string> symlinkTargetPath, std::optional<std::string> implicitLockOwner,
                 std::optional<std::string> quotaRemaining, std::optional<std::string> quotaTotal);

        // True when every member is absent.
        bool isEmpty() const;

        friend bool operator==(const UserInfo&, const UserInfo&) = default;

        static UserInfo decode(const json::ObjectReader& in);
        void encode(json::ObjectWriter& out) const;
    };

    std::string name;
    ItemIdentifier identifier;
    ItemIdentifier parent;
    Version version;
    bool deleted = false;
    std::int64_t size = 0;
    std::optional<std::int64_t> childCount;
    EntryType type = EntryType::file;
    EntryMetadata metadata;
    // Kept out of line: most entries carry no user information or share an equal one, and a
    // tree of a hundred thousand entries should not pay for the whole record in each.
    CopyOnWrite<UserInfo> userInfo;

    friend bool operator==(const Entry&, const Entry&) = default;

    static Entry decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// One stored content revision of an item, as the conflict listing shows it.
struct ConflictVersion {
    bool conflict = false;
    std::string originatorName;
    Date date;
    std::int64_t contentVersion = 0;
    std::int64_t baseVersion = 0;

    friend bool operator==(const ConflictVersion&, const ConflictVersion&) = default;

    static ConflictVersion decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// An error a test asks a plain domain to raise on the next access of an item.
struct SimulatedError {
    enum class AccessType { read, write };

    std::string domain;
    std::int64_t code = 0;
    std::optional<std::string> description;

    friend bool operator==(const SimulatedError&, const SimulatedError&) = default;

    static SimulatedError decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

// One lock of the lock table: the item, its enumeration index, when it expires and who holds it.
struct Lock {
    ItemIdentifier itemIdentifier;
    std::int64_t enumerationIndex = 0;
    Date expiry;
    std::string owner;

    friend bool operator==(const Lock&, const Lock&) = default;

    static Lock decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

}  // namespace DomainService

template <>
struct std::hash<DomainService::ItemIdentifier> {
    std::size_t operator()(const DomainService::ItemIdentifier& id) const noexcept {
        return std::hash<std::int64_t>{}(id.rawValue);
    }
};

namespace json {

template <>
struct EnumTraits<DomainService::EntryType> {
    using E = DomainService::EntryType;
    static constexpr std::array<std::pair<E, std::string_view>, 5> table{{
        {E::file, "file"},
        {E::folder, "folder"},
        {E::root, "root"},
        {E::symlink, "symlink"},
        {E::alias, "alias"},
    }};
};

template <>
struct EnumTraits<DomainService::SimulatedError::AccessType> {
    using E = DomainService::SimulatedError::AccessType;
    static constexpr std::array<std::pair<E, std::string_view>, 2> table{{
        {E::read, "read"},
        {E::write, "write"},
    }};
};

template <>
struct EnumTraits<DomainService::EntryMetadata::Field> {
    using E = DomainService::EntryMetadata::Field;
    static constexpr std::array<std::pair<E, std::string_view>, 9> table{{
        {E::fileSystemFlags, "file_system_flags"},
        {E::lastUsedDate, "last_used_date"},
        {E::tagData, "tag_data"},
        {E::favoriteRank, "favorite_rank"},
        {E::creationDate, "creation_date"},
        {E::contentModificationDate, "content_modification_date"},
        {E::extendedAttributes, "extended_attributes"},
        {E::typeAndCreator, "type_and_creator"},
        {E::validEntries, "valid_entries"},
    }};
};

template <>
struct EnumTraits<DomainService::ContentStorageType::Kind> {
    using E = DomainService::ContentStorageType::Kind;
    static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
        {E::inChunkStore, "in_chunk_store"},
        {E::remoteURL, "remote_url"},
        {E::inline_, "inline"},
        {E::resourceFork, "resource_fork"},
    }};
};

template <>
struct Codec<DomainService::ItemIdentifier> {
    static DomainService::ItemIdentifier decode(const Json& v, const std::string& path);
    static Json encode(const DomainService::ItemIdentifier& id);
    static void write(const DomainService::ItemIdentifier& id, std::string& out);
};

template <>
struct Codec<DomainService::Date> {
    static DomainService::Date decode(const Json& v, const std::string& path);
    static Json encode(const DomainService::Date& date);
    static void write(const DomainService::Date& date, std::string& out);
};

template <>
struct Codec<DomainService::Data> {
    static DomainService::Data decode(const Json& v, const std::string& path);
    static Json encode(const DomainService::Data& data);
    static void write(const DomainService::Data& data, std::string& out);
};

}  // namespace json
