// The File Provider operations of the local API: for each operation a parameter record, which
// names its route (ORV_ROUTE), and a return record. All travel as snake-case JSON; members of
// type std::optional are optional on the wire, all others are required.
#pragma once

#include "Common/ByteRange.h"
#include "Common/Entry.h"
#include "Common/JSONParameter.h"
#include "Common/Json.h"
#include "Common/JsonRecord.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DomainService {

// What Create does when the name is taken in the parent folder: refuse with itemExists, take
// the existing item over, or let the store decide by the content.
enum class NameClashChoice { refuse, takeOver, decide };

}  // namespace DomainService

namespace json {
// The wire form of a byte range: {"offset": …, "length": …}, both required.
template <>
struct Codec<DomainService::ByteRange> {
    using R = DomainService::ByteRange;
    // The one table of wire names and members that decoding and both ways of encoding use, so they
    // cannot drift apart.
    static auto fields() { return std::make_tuple(field("offset", &R::offset), field("length", &R::length)); }
    static R decode(const Json& v, const std::string& path) { return decodeFields<R>(ObjectReader(v, path), fields()); }
    static Json encode(const R& r) {
        ObjectWriter out;
        encodeFields(out, r, fields());
        return out.take();
    }
    // Writes through the caller's text instead of returning a Json value as encode() does;
    // finish() comes last, after the fields are in.
    static void write(const R& r, std::string& out) {
        ObjectWriter writer(out);
        encodeFields(writer, r, fields());
        writer.finish();
    }
};

template <>
struct EnumTraits<DomainService::NameClashChoice> {
    using E = DomainService::NameClashChoice;
    // The row count is part of the type, so a new choice needs a new row and a larger number here.
    // A choice without a row would have no wire text.
    static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
        {E::refuse, "refuse"},
        {E::takeOver, "take_over"},
        {E::decide, "decide"},
    }};
};
}  // namespace json

namespace DomainService {

// ---- ListFolder --------------------------------------------------------------------------

struct ListFolderReturn {
    std::vector<Entry> entries;
    // Optional here, while ListChangesReturn requires its list, so test for presence before
    // reading it.
    std::optional<std::vector<ItemIdentifier>> deletedIdentifiers;
    // The value to send as `cursor` for the following page: if a page ends at row 200, the next
    // request continues after 200.
    std::optional<std::int64_t> nextCursor;
    // Starts as false, so a reply whose handler forgets to set it reads as an unfinished listing,
    // not as a full one.
    bool complete = false;
    // `rank` and `tokenCheckNumber` form the pair that ListChangesParameter takes, so keep both
    // from the same reply.
    std::int64_t rank = 0;
    std::int64_t tokenCheckNumber = 0;
    // Gives the members their wire names. A member added to a record has to be listed here as well
    // to travel with it.
    ORV_JSON_RECORD(ListFolderReturn, ORV_FIELD("entries", entries),
                    ORV_FIELD("deleted_identifiers", deletedIdentifiers), ORV_FIELD("next_cursor", nextCursor),
                    ORV_FIELD("complete", complete), ORV_FIELD("rank", rank),
                    ORV_FIELD("token_check_number", tokenCheckNumber));
};

// A request carries its whole position: for a further page, repeat the folder and `recursive` and
// change only `cursor`.
struct ListFolderParameter {
    ItemIdentifier folderIdentifier;
    bool recursive = false;
    // The row number after which the page continues; 0 for the first page.
    std::int64_t cursor = 0;
    // The arguments are the return record, the path, the HTTP method, whether raw data accompanies
    // the request or the reply, and whether the operation runs off the backend queue. Callers
    // should take the method from here and not infer it from the operation: this listing is a
    // POST, while DownloadItem is a GET.
    ORV_ROUTE(ListFolderReturn, "/ListFolder", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ListFolderParameter, ORV_FIELD("folder_identifier", folderIdentifier),
                    ORV_FIELD("recursive", recursive), ORV_FIELD("cursor", cursor));
};

// ---- Create ------------------------------------------------------------------------------

struct CreateReturn {
    Entry entry;
    ORV_JSON_RECORD(CreateReturn, ORV_FIELD("entry", entry));
};

// The file's bytes are not a member: the route is inputData, so they travel beside this record.
// The same holds for ModifyContents and UpdateThumbnail.
struct CreateParameter {
    // The extension's own stable identifier of the item being created (same across retries).
    std::optional<std::string> identifier;
    ItemIdentifier parent;
    std::string name;
    EntryType type = EntryType::file;
    EntryMetadata metadata;
    // The default serves records built in code. JSON without "on_clash" does not fall back to it,
    // because only optional members may be missing on the wire.
    NameClashChoice onClash = NameClashChoice::refuse;
    // May be left out when creating an item, whereas ModifyContentsParameter requires it.
    std::optional<ContentStorageType> contentStorageType;
    ORV_ROUTE(CreateReturn, "/Create", HTTPMethod::POST, RouteVariant::inputData, false);
    ORV_JSON_RECORD(CreateParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("parent", parent),
                    ORV_FIELD("name", name), ORV_FIELD("type", type), ORV_FIELD("metadata", metadata),
                    ORV_FIELD("on_clash", onClash), ORV_FIELD("content_storage_type", contentStorageType));
};

// ---- ModifyContents ----------------------------------------------------------------------

struct ModifyContentsReturn {
    Entry entry;
    // True when the content was written at the requested base version.
    bool appliedAtBase = false;
    ORV_JSON_RECORD(ModifyContentsReturn, ORV_FIELD("entry", entry), ORV_FIELD("applied_at_base", appliedAtBase));
};

// `baseVersion` is the version the caller's edit started from, which lets the store notice that
// the item has changed since. `appliedAtBase` in the reply tells whether the content was written
// at that version.
struct ModifyContentsParameter {
    ItemIdentifier identifier;
    Version baseVersion;
    ContentStorageType contentStorageType;
    // Keep the previous content beside the new one as a conflict version.
    bool keepPreviousAsConflict = false;
    ORV_ROUTE(ModifyContentsReturn, "/ModifyContents", HTTPMethod::POST, RouteVariant::inputData, false);
    ORV_JSON_RECORD(ModifyContentsParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("base_version", baseVersion), ORV_FIELD("content_storage_type", contentStorageType),
                    ORV_FIELD("keep_previous_as_conflict", keepPreviousAsConflict));
};

// ---- FetchItemContentStorageType ---------------------------------------------------------

struct FetchItemContentStorageTypeReturn {
    ContentStorageType contentStorageType;
    ORV_JSON_RECORD(FetchItemContentStorageTypeReturn, ORV_FIELD("content_storage_type", contentStorageType));
};

// Asks how a version's content is stored, without transferring the content. The version is
// required here, while DownloadItemParameter lets it be absent to mean the current one.
struct FetchItemContentStorageTypeParameter {
    ItemIdentifier identifier;
    Version version;
    std::optional<ByteRange> range;
    ORV_ROUTE(FetchItemContentStorageTypeReturn, "/FetchItemContentStorageType", HTTPMethod::GET,
              RouteVariant::plain, false);
    ORV_JSON_RECORD(FetchItemContentStorageTypeParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("version", version), ORV_FIELD("range", range));
};

// ---- ReportRemoteFetch -------------------------------------------------------------------

struct ReportRemoteFetchReturn {
    // An empty record: arrival of the reply is the whole answer, and a refusal travels as a
    // CommonError instead. The other empty return records work the same way.
    ORV_JSON_RECORD(ReportRemoteFetchReturn);
};

// A fetch the extension made itself from a signed address.
struct ReportRemoteFetchParameter {
    ItemIdentifier identifier;
    std::optional<ByteRange> range;
    // The figures are the caller's own measurements, as the extension made the fetch itself.
    // 1,048,576 bytes in 500 milliseconds mean 2 MiB per second.
    std::int64_t bytes = 0;
    std::int64_t milliseconds = 0;
    // "hit" (served from read-ahead), "ok", or a failure text.
    std::string outcome;
    std::optional<std::string> detail;
    ORV_ROUTE(ReportRemoteFetchReturn, "/ReportRemoteFetch", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ReportRemoteFetchParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("range", range),
                    ORV_FIELD("bytes", bytes), ORV_FIELD("milliseconds", milliseconds),
                    ORV_FIELD("outcome", outcome), ORV_FIELD("detail", detail));
};

// ---- FetchItem ---------------------------------------------------------------------------

struct FetchItemReturn {
    Entry entry;
    // The tree builder's domain identifier on account domains.
    std::optional<std::string> domainIdentifier;
    ORV_JSON_RECORD(FetchItemReturn, ORV_FIELD("entry", entry), ORV_FIELD("domain_identifier", domainIdentifier));
};

// Names the item alone, with no version, so the caller learns the item's version from the entry in
// the reply.
struct FetchItemParameter {
    ItemIdentifier identifier;
    ORV_ROUTE(FetchItemReturn, "/FetchItem", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(FetchItemParameter, ORV_FIELD("identifier", identifier));
};

// ---- LatestRank --------------------------------------------------------------------------

struct LatestRankReturn {
    // The same pair as in the listing replies but without entries, so a caller can compare it with
    // the pair it holds before asking for changes.
    std::int64_t rank = 0;
    std::int64_t tokenCheckNumber = 0;
    ORV_JSON_RECORD(LatestRankReturn, ORV_FIELD("rank", rank), ORV_FIELD("token_check_number", tokenCheckNumber));
};

// Has no members, so the domain that is meant has to be known from the rest of the request.
struct LatestRankParameter {
    ORV_ROUTE(LatestRankReturn, "/LatestRank", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(LatestRankParameter);
};

// ---- DeleteItem --------------------------------------------------------------------------

struct DeleteItemReturn {
    // The item was gone already, deleted by an earlier attempt of the same request.
    std::optional<bool> alreadyDone;
    // "already_done" has three states: absent, false and true. Testing the optional itself is also
    // true for a held false, so read it with value_or(false).
    ORV_JSON_RECORD(DeleteItemReturn, ORV_FIELD("already_done", alreadyDone));
};

struct DeleteItemParameter {
    ItemIdentifier identifier;
    // The version the caller means to delete. Its content version is checked, except on plain
    // domains while DefaultsKeys::ignoreContentVersionOnDeletion is set;
    // CommonError::deletionRejected is the refusal that brings the current entry back.
    Version baseVersion;
    // Off by default, so a recursive deletion has to be asked for explicitly.
    bool recursive = false;
    ORV_ROUTE(DeleteItemReturn, "/DeleteItem", HTTPMethod::DELETE, RouteVariant::plain, false);
    ORV_JSON_RECORD(DeleteItemParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("base_version", baseVersion),
                    ORV_FIELD("recursive", recursive));
};

// ---- DownloadItem ------------------------------------------------------------------------

struct DownloadItemReturn {
    // Describes the item; the bytes themselves come beside the JSON, because the route is
    // outputData.
    Entry entry;
    ORV_JSON_RECORD(DownloadItemReturn, ORV_FIELD("entry", entry));
};

struct DownloadItemParameter {
    ItemIdentifier identifier;
    // The version asked for; absent for the current one.
    std::optional<Version> version;
    // Read the resource fork instead of the data.
    bool resourceFork = false;
    // Offset 4096 with length 1024 asks for bytes 4096 to 5119, as the end is offset + length - 1.
    // When absent, the request names no part.
    std::optional<ByteRange> range;
    ORV_ROUTE(DownloadItemReturn, "/DownloadItem", HTTPMethod::GET, RouteVariant::outputData, false);
    ORV_JSON_RECORD(DownloadItemParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("version", version),
                    ORV_FIELD("resource_fork", resourceFork), ORV_FIELD("range", range));
};

// ---- ModifyMetadata ----------------------------------------------------------------------

struct ModifyMetadataReturn {
    // Check `stale` before taking this as the outcome of the change. A stale answer is an ordinary
    // reply, not a CommonError, so error handling alone would miss it.
    Entry entry;
    // True when the entry is the server's current item rather than the requested change.
    bool stale = false;
    ORV_JSON_RECORD(ModifyMetadataReturn, ORV_FIELD("entry", entry), ORV_FIELD("stale", stale));
};

// Rename, move and metadata change share one request and one base version, so a caller can combine
// them without handling a new version between steps.
struct ModifyMetadataParameter {
    ItemIdentifier identifier;
    Version baseVersion;
    // Absent means that no new name is asked for. An empty string is a present value and therefore
    // not the same thing.
    std::optional<std::string> newName;
    std::optional<ItemIdentifier> newParent;
    // Not optional, so even a pure rename or move carries a metadata object.
    EntryMetadata metadata;
    ORV_ROUTE(ModifyMetadataReturn, "/ModifyMetadata", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ModifyMetadataParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("base_version", baseVersion), ORV_FIELD("new_name", newName),
                    ORV_FIELD("new_parent", newParent), ORV_FIELD("metadata", metadata));
};

// ---- FetchThumbnail (off the backend queue) ----------------------------------------------

struct FetchThumbnailReturn {
    // Optional, unlike the entry of DownloadItemReturn, so a successful reply may come without one
    // and callers have to test it.
    std::optional<Entry> entry;
    ORV_JSON_RECORD(FetchThumbnailReturn, ORV_FIELD("entry", entry));
};

struct FetchThumbnailParameter {
    ItemIdentifier identifier;
    std::optional<Version> version;
    // The last argument is true here and for OpenOnWeb, and false for the other routes. Off the
    // backend queue, the handler can overlap with a queued request, so it must not count on the
    // queue for order or exclusive access to shared state.
    ORV_ROUTE(FetchThumbnailReturn, "/FetchThumbnail", HTTPMethod::POST, RouteVariant::outputData, true);
    ORV_JSON_RECORD(FetchThumbnailParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("version", version));
};

// ---- UpdateThumbnail ---------------------------------------------------------------------

struct UpdateThumbnailReturn {
    Entry entry;
    ORV_JSON_RECORD(UpdateThumbnailReturn, ORV_FIELD("entry", entry));
};

// The new thumbnail travels beside the record as input data. `baseVersion` names the item version
// the caller worked from.
struct UpdateThumbnailParameter {
    ItemIdentifier identifier;
    Version baseVersion;
    ORV_ROUTE(UpdateThumbnailReturn, "/UpdateThumbnail", HTTPMethod::POST, RouteVariant::inputData, false);
    ORV_JSON_RECORD(UpdateThumbnailParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("base_version", baseVersion));
};

// ---- ListChanges -------------------------------------------------------------------------

struct ListChangesReturn {
    std::vector<Entry> updatedEntries;
    // Deleted items are listed by identifier, apart from the updated entries, so a caller has to
    // apply both lists before it stores the new rank.
    std::vector<ItemIdentifier> deletedIdentifiers;
    // The rank to ask from next time.
    std::int64_t rank = 0;
    std::int64_t tokenCheckNumber = 0;
    // While true, ask again from the returned `rank`. A caller at rank 40 that gets rank 90 with
    // `more` set sends 90 next, and stops once a reply has it false. Sending 40 again would ask
    // for the same changes.
    bool more = false;
    ORV_JSON_RECORD(ListChangesReturn, ORV_FIELD("updated_entries", updatedEntries),
                    ORV_FIELD("deleted_identifiers", deletedIdentifiers), ORV_FIELD("rank", rank),
                    ORV_FIELD("token_check_number", tokenCheckNumber), ORV_FIELD("more", more));
};

struct ListChangesParameter {
    ItemIdentifier folderIdentifier;
    bool recursive = false;
    // The rank up to which the caller has seen changes.
    std::int64_t rank = 0;
    // The number that came with `rank` in an earlier reply. Store and replace the two together,
    // since a rank beside a number from another reply is not a pair the server gave out.
    std::int64_t tokenCheckNumber = 0;
    ORV_ROUTE(ListChangesReturn, "/ListChanges", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ListChangesParameter, ORV_FIELD("folder_identifier", folderIdentifier),
                    ORV_FIELD("recursive", recursive), ORV_FIELD("rank", rank),
                    ORV_FIELD("token_check_number", tokenCheckNumber));
};

// ---- Mark --------------------------------------------------------------------------------

struct MarkReturn {
    ORV_JSON_RECORD(MarkReturn);
};

struct MarkParameter {
    // Extended attributes that hold the marks; a set mark holds the JSON text "true".
    static constexpr std::string_view heartXattr = "io.orvale.drive.heart";
    // Marks are looked up under these names, so changing one would leave marks already stored
    // under the old name unread.
    static constexpr std::string_view pinnedXattr = "io.orvale.drive.pinned";
    // The attribute ends in "isShared", while the member below and its wire name are "shared"; the
    // two spellings are not interchangeable.
    static constexpr std::string_view isSharedXattr = "io.orvale.drive.isShared";

    std::vector<ItemIdentifier> identifiers;
    // Each mark is absent, false or true, and absent asks for no change to it. With items 5 and 9
    // and only `pinned` = true, both become pinned and their other two marks are not addressed. A
    // plain bool could not tell "clear" from "leave alone".
    std::optional<bool> heart;
    std::optional<bool> pinned;
    std::optional<bool> shared;
    ORV_ROUTE(MarkReturn, "/Mark", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(MarkParameter, ORV_FIELD("identifiers", identifiers), ORV_FIELD("heart", heart),
                    ORV_FIELD("pinned", pinned), ORV_FIELD("shared", shared));
};

// ---- TrashItem ---------------------------------------------------------------------------

struct TrashItemReturn {
    Entry entry;
    // Named as in ModifyMetadataReturn, where true means that the entry is the server's current
    // item and not the requested change.
    bool stale = false;
    ORV_JSON_RECORD(TrashItemReturn, ORV_FIELD("entry", entry), ORV_FIELD("stale", stale));
};

// Unlike DeleteItemParameter it has no `recursive` member, so a caller cannot limit the operation
// to the item alone. PutBack is the operation for the way back.
struct TrashItemParameter {
    ItemIdentifier identifier;
    Version baseVersion;
    ORV_ROUTE(TrashItemReturn, "/TrashItem", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(TrashItemParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("base_version", baseVersion));
};

// ---- PutBack -----------------------------------------------------------------------------

struct PutBackReturn {
    // How many of the items were back already, put back by an earlier attempt of the same request.
    std::optional<std::int64_t> alreadyDone;
    // A count here, not the boolean that DeleteItemReturn has under the same wire name. If 2 of 5
    // items were put back by an earlier attempt, it is 2, and the retry can still be taken as a
    // success.
    ORV_JSON_RECORD(PutBackReturn, ORV_FIELD("already_done", alreadyDone));
};

struct PutBackParameter {
    // The items to put back from Recently Deleted.
    std::vector<ItemIdentifier> identifiers;
    ORV_ROUTE(PutBackReturn, "/PutBack", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(PutBackParameter, ORV_FIELD("identifiers", identifiers));
};

// ---- ConflictVersions --------------------------------------------------------------------

struct ConflictVersionsReturn {
    std::vector<ConflictVersion> versions;
    // Comes with the list so that a caller can hand it to ResolveConflictVersions as
    // `baseVersion`, showing which state its choice was based on.
    Version currentVersion;
    ORV_JSON_RECORD(ConflictVersionsReturn, ORV_FIELD("versions", versions),
                    ORV_FIELD("current_version", currentVersion));
};

struct ConflictVersionsParameter {
    ItemIdentifier identifier;
    ORV_ROUTE(ConflictVersionsReturn, "/ConflictVersions", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ConflictVersionsParameter, ORV_FIELD("identifier", identifier));
};

// ---- ResolveConflictVersions -------------------------------------------------------------

struct ResolveConflictVersionsReturn {
    ORV_JSON_RECORD(ResolveConflictVersionsReturn);
};

// The list names what to keep, not what to drop: with conflict versions 3, 5 and 8, sending 5
// alone gives up 3 and 8. An empty list therefore names nothing to keep and must not be used to
// mean "no change".
struct ResolveConflictVersionsParameter {
    ItemIdentifier identifier;
    // The content versions to keep.
    std::vector<std::int64_t> contentVersions;
    // The version the caller last saw.
    Version baseVersion;
    ORV_ROUTE(ResolveConflictVersionsReturn, "/ResolveConflictVersions", HTTPMethod::POST, RouteVariant::plain,
              false);
    ORV_JSON_RECORD(ResolveConflictVersionsParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("content_versions", contentVersions), ORV_FIELD("base_version", baseVersion));
};

// ---- CreateConflict ----------------------------------------------------------------------

struct CreateConflictReturn {
    Entry entry;
    ORV_JSON_RECORD(CreateConflictReturn, ORV_FIELD("entry", entry));
};

// The route is plain, so no content comes with the request; the caller supplies just the item and
// a name.
struct CreateConflictParameter {
    ItemIdentifier identifier;
    std::string originatorName;
    ORV_ROUTE(CreateConflictReturn, "/CreateConflict", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(CreateConflictParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("originator_name", originatorName));
};

// ---- locks -------------------------------------------------------------------------------

struct PingLockReturn {
    ORV_JSON_RECORD(PingLockReturn);
};

struct PingLockParameter {
    ItemIdentifier identifier;
    std::string owner;
    // RemoveLockParameter takes an index as well, so a caller should remember the one it pinged
    // with.
    std::int64_t enumerationIndex = 0;
    ORV_ROUTE(PingLockReturn, "/PingLock", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(PingLockParameter, ORV_FIELD("identifier", identifier), ORV_FIELD("owner", owner),
                    ORV_FIELD("enumeration_index", enumerationIndex));
};

struct RemoveLockReturn {
    ORV_JSON_RECORD(RemoveLockReturn);
};

// Carries no owner, unlike PingLockParameter: the item and the index are all that the request
// offers to find the lock by.
struct RemoveLockParameter {
    ItemIdentifier identifier;
    std::int64_t enumerationIndex = 0;
    ORV_ROUTE(RemoveLockReturn, "/RemoveLock", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(RemoveLockParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("enumeration_index", enumerationIndex));
};

struct ForceLockReturn {
    ORV_JSON_RECORD(ForceLockReturn);
};

// Names the item alone, so the request says nothing about who asks or which index is meant.
struct ForceLockParameter {
    ItemIdentifier identifier;
    ORV_ROUTE(ForceLockReturn, "/ForceLock", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ForceLockParameter, ORV_FIELD("identifier", identifier));
};

struct ListLocksReturn {
    using Lock = DomainService::Lock;
    std::vector<Lock> locks;
    ORV_JSON_RECORD(ListLocksReturn, ORV_FIELD("locks", locks));
};

// Takes no item, so the listing cannot be narrowed by the request; a caller interested in one item
// has to pick its locks from the reply.
struct ListLocksParameter {
    ORV_ROUTE(ListLocksReturn, "/ListLocks", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(ListLocksParameter);
};

// ---- PushRegistration --------------------------------------------------------------------

struct PushRegistrationReturn {
    ORV_JSON_RECORD(PushRegistrationReturn);
};

// The ".Provider" ending of `name` is a rule between caller and handler; the record itself accepts
// text of another form.
struct PushRegistrationParameter {
    Data pushToken;
    // The bundle identifier of the registering extension; ends with ".Provider".
    std::string name;
    ORV_ROUTE(PushRegistrationReturn, "/PushRegistration", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(PushRegistrationParameter, ORV_FIELD("push_token", pushToken), ORV_FIELD("name", name));
};

// ---- simulated errors (test routes) ------------------------------------------------------

struct SimulateErrorReturn {
    ORV_JSON_RECORD(SimulateErrorReturn);
};

struct SimulateErrorParameter {
    ItemIdentifier identifier;
    // Still required on the wire when `error` is absent, although it does not narrow the removal
    // then: the item's errors for reading and writing both go.
    SimulatedError::AccessType accessType = SimulatedError::AccessType::read;
    // Absent: remove every simulated error of the item.
    std::optional<SimulatedError> error;
    ORV_ROUTE(SimulateErrorReturn, "/SimulateError", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(SimulateErrorParameter, ORV_FIELD("identifier", identifier),
                    ORV_FIELD("access_type", accessType), ORV_FIELD("error", error));
};

// Every stored simulated error: item -> access type -> error. On the wire an object keyed by the
// item's decimal identifier, each value an object keyed by "read" or "write".
struct SimulateErrorListReturn {
    // The nested maps hold at most one error for an item and access type. An item with a read and
    // a write error has one outer entry with two inner ones.
    std::map<ItemIdentifier, std::map<SimulatedError::AccessType, SimulatedError>> errors;

    // Equality and the codec are spelled out instead of using ORV_JSON_RECORD, because the map
    // keys are identifiers and enumeration values while JSON keys are text. A new member has to be
    // added to decode() and encode() by hand.
    friend bool operator==(const SimulateErrorListReturn&, const SimulateErrorListReturn&) = default;
    static SimulateErrorListReturn decode(const json::ObjectReader& in);
    void encode(json::ObjectWriter& out) const;
};

struct SimulateErrorListParameter {
    ORV_ROUTE(SimulateErrorListReturn, "/SimulateErrorList", HTTPMethod::POST, RouteVariant::plain, false);
    ORV_JSON_RECORD(SimulateErrorListParameter);
};

// ---- OpenOnWeb (off the backend queue) ---------------------------------------------------

struct OpenOnWebReturn {
    ORV_JSON_RECORD(OpenOnWebReturn);
};

struct OpenOnWebParameter {
    // The item whose page to show.
    ItemIdentifier identifier;
    // Runs off the backend queue like FetchThumbnail, so it is not ordered against queued
    // requests: a change sent just before it may not be finished yet.
    ORV_ROUTE(OpenOnWebReturn, "/OpenOnWeb", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(OpenOnWebParameter, ORV_FIELD("identifier", identifier));
};

}  // namespace DomainService
