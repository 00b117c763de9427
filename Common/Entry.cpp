/*
 * Converts the service's records to and from JSON, and merges partial metadata changes into a full
 * record. Each decode pulls named members from a reader and each encode sets the same names on a
 * writer, with nested records handled through the same pair of methods. Item identifiers take a
 * detour: their codec asks the innermost CodingScope of the current thread which items stand for
 * root and trash. A scope must therefore be alive, on the same thread, around any decode or encode
 * whose identifiers it is meant to translate. Dates travel as seconds and binary data as Base64
 * text.
 */
#include "Common/Entry.h"

#include "platform/Base64.h"

#include <algorithm>
#include <cmath>

namespace DomainService {

// ---- coding scope ------------------------------------------------------------------------

namespace {
// Head of a per-thread chain of live scopes, linked through outer_. It owns nothing, and a scope
// opened on one thread has no effect on JSON work done on another.
thread_local const CodingScope* innermostScope = nullptr;
}

// Saves the previous head in outer_ before taking its place. A side passed as nullopt is not
// looked up in the enclosing scope: if the outer scope names a trash item and this one does not,
// the trash name decodes to ItemIdentifier::trashContainer while this scope lives.
CodingScope::CodingScope(std::optional<ItemIdentifier> root, std::optional<ItemIdentifier> trash)
    : info_{root, trash}, outer_(innermostScope) {
    // The chain keeps this object's address, so the scope has to stay where it is until its
    // destructor runs.
    innermostScope = this;
}

CodingScope::CodingScope(const std::map<std::string, ItemIdentifier, std::less<>>& codingInfo)
    : outer_(innermostScope) {
    // The map may lack either key; that side of info_ then stays empty and the codec falls back to
    // the reserved container identifier.
    if (auto it = codingInfo.find(rootItemCodingInfoKey); it != codingInfo.end()) info_.root = it->second;
    if (auto it = codingInfo.find(trashItemCodingInfoKey); it != codingInfo.end()) info_.trash = it->second;
    innermostScope = this;
}

// Puts back the head saved at construction. This is right only when scopes end in the reverse of
// the order they began and on the thread that made them; otherwise the head would point to a scope
// that is gone, or a live one would drop out.
CodingScope::~CodingScope() { innermostScope = outer_; }

std::optional<CodingScope::Info> CodingScope::current() {
    // No scope is a normal state: the identifier codec then uses the reserved identifiers alone.
    if (!innermostScope) return std::nullopt;
    return innermostScope->info_;
}

// ---- dates and bytes ---------------------------------------------------------------------

Date Date::fromTimePoint(std::chrono::system_clock::time_point point) {
    using namespace std::chrono;
    // A double holds present-day seconds in steps of about a quarter of a microsecond, so finer
    // clock ticks are rounded away and a time point may not come back exactly equal from
    // timePoint().
    const double since1970 = duration<double>(point.time_since_epoch()).count();
    return fromSecondsSince1970(since1970);
}

std::chrono::system_clock::time_point Date::timePoint() const {
    using namespace std::chrono;
    // Dates come from outside (any JSON number decodes); one past what a time point can hold is
    // pinned to its end instead of overflowing the conversion.
    using Seconds = duration<double>;
    const double seconds = secondsSince1970();
    // Written as a negated "less than" so that NaN, for which every such comparison is false, also
    // ends here rather than in the cast below. Equality is pinned too, because the largest tick
    // count, once turned into a double, may have been rounded up past what the integer can hold.
    if (!(seconds < duration_cast<Seconds>(system_clock::duration::max()).count())) return system_clock::time_point::max();
    if (seconds <= duration_cast<Seconds>(system_clock::duration::min()).count()) return system_clock::time_point::min();
    // Reached only by values strictly between the two ends. The cast drops any fraction of a clock
    // tick, rounding toward zero.
    return system_clock::time_point(duration_cast<system_clock::duration>(Seconds(seconds)));
}

// ---- version -----------------------------------------------------------------------------

Version Version::decode(const json::ObjectReader& in) {
    // The values are matched by position and both are 64-bit integers, so swapping them would
    // still compile and would exchange the two versions.
    return Version{in.required<std::int64_t>("content_version"), in.required<std::int64_t>("metadata_version")};
}

void Version::encode(json::ObjectWriter& out) const {
    out.set("content_version", content);
    out.set("metadata_version", metadata);
}

// ---- metadata ----------------------------------------------------------------------------

TypeAndCreator TypeAndCreator::decode(const json::ObjectReader& in) {
    return TypeAndCreator{in.required<std::uint32_t>("type"), in.required<std::uint32_t>("creator")};
}

void TypeAndCreator::encode(json::ObjectWriter& out) const {
    out.set("type", type);
    out.set("creator", creator);
}

// constinit makes the compiler reject any run-time initialization, so static objects elsewhere can
// use these constants whatever order they are initialized in.
constinit const EntryMetadata EntryMetadata::empty{};
constinit const EntryMetadata EntryMetadata::emptyFolder{
    FileSystemFlags::userReadable | FileSystemFlags::userWritable | FileSystemFlags::userExecutable};

// Tells whether this record, read as a set of changes, speaks about a field. When validEntries is
// present it alone decides: a listed field without a value counts as set, which is how a change
// clears it, and a value whose field is not listed is ignored. Without the list, having a value is
// what counts.
bool EntryMetadata::sets(Field field) const {
    const Rare& r = *rare;
    // A list that is present but empty means that nothing is set, even if some members hold
    // values.
    if (r.validEntries) return std::find(r.validEntries->begin(), r.validEntries->end(), field) != r.validEntries->end();
    switch (field) {
        case Field::fileSystemFlags: return fileSystemFlags.has_value();
        case Field::lastUsedDate: return r.lastUsedDate.has_value();
        case Field::tagData: return r.tagData.has_value();
        case Field::favoriteRank: return r.favoriteRank.has_value();
        case Field::creationDate: return creationDate.has_value();
        case Field::contentModificationDate: return contentModificationDate.has_value();
        case Field::extendedAttributes: return r.extendedAttributes.has_value();
        case Field::typeAndCreator: return r.typeAndCreator.has_value();
        // The list describes the other fields and is not one that merge() carries over.
        case Field::validEntries: return false;
    }
    return false;
}

// Returns this record with the fields that the changes set laid over it; neither input is altered.
// Take a favoriteRank of 5 here: changes with no rank and no list keep 5, changes with rank 7 and
// no list give 7, and changes that list favoriteRank but hold no rank leave the result without
// one.
EntryMetadata EntryMetadata::merge(const EntryMetadata& changes) const {
    EntryMetadata out = *this;
    if (changes.sets(Field::fileSystemFlags)) out.fileSystemFlags = changes.fileSystemFlags;
    if (changes.sets(Field::creationDate)) out.creationDate = changes.creationDate;
    if (changes.sets(Field::contentModificationDate)) out.contentModificationDate = changes.contentModificationDate;
    // The out-of-line members are copied only when the changes touch them.
    const Rare& from = *changes.rare;
    // A list on either side also counts as a touch, even if no out-of-line field changes. Were
    // this record's own list left in the result, sets() would go on obeying it and could deny a
    // creationDate that was just merged in.
    const bool touchesRare = from.validEntries || rare->validEntries || changes.sets(Field::lastUsedDate) || changes.sets(Field::tagData) ||
                             changes.sets(Field::favoriteRank) || changes.sets(Field::extendedAttributes) ||
                             changes.sets(Field::typeAndCreator);
    if (!touchesRare) return out;
    Rare& r = out.rare.edit();
    if (changes.sets(Field::lastUsedDate)) r.lastUsedDate = from.lastUsedDate;
    if (changes.sets(Field::tagData)) r.tagData = from.tagData;
    if (changes.sets(Field::favoriteRank)) r.favoriteRank = from.favoriteRank;
    if (changes.sets(Field::extendedAttributes)) r.extendedAttributes = from.extendedAttributes;
    if (changes.sets(Field::typeAndCreator)) r.typeAndCreator = from.typeAndCreator;
    // The result is a complete state rather than a set of changes, so from here on the presence of
    // a value is what says a field is set.
    r.validEntries.reset();
    return out;
}

// Every member is optional, so an empty object decodes to a record equal to the default. The
// out-of-line members are gathered in a local record first, so that they can be compared with the
// default as a whole before one is stored.
EntryMetadata EntryMetadata::decode(const json::ObjectReader& in) {
    EntryMetadata m;
    Rare r;
    m.fileSystemFlags = in.optional<std::int64_t>("file_system_flags");
    r.lastUsedDate = in.optional<Date>("last_used_date");
    r.tagData = in.optional<Data>("tag_data");
    r.favoriteRank = in.optional<std::int64_t>("favorite_rank");
    m.creationDate = in.optional<Date>("creation_date");
    m.contentModificationDate = in.optional<Date>("content_modification_date");
    r.extendedAttributes = in.optional<std::map<std::string, Data>>("extended_attributes");
    r.typeAndCreator = in.optional<TypeAndCreator>("type_and_creator");
    r.validEntries = in.optional<std::vector<Field>>("valid_entries");
    if (!(r == Rare{})) m.rare = std::move(r);  // most records set none: no allocation
    return m;
}

void EntryMetadata::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    const Rare& r = *rare;
    out.setOptional("content_modification_date", contentModificationDate);
    out.setOptional("creation_date", creationDate);
    out.setOptional("extended_attributes", r.extendedAttributes);
    out.setOptional("favorite_rank", r.favoriteRank);
    out.setOptional("file_system_flags", fileSystemFlags);
    out.setOptional("last_used_date", r.lastUsedDate);
    out.setOptional("tag_data", r.tagData);
    out.setOptional("type_and_creator", r.typeAndCreator);
    // A field being cleared has no value of its own to send, so this list is what tells the
    // receiver that it was set.
    out.setOptional("valid_entries", r.validEntries);
}

// Accepts a list of any length, the empty one included, and stops at the first bad digest, whose
// index goes into the error's path.
ContentSha256S ContentSha256S::decode(const json::ObjectReader& in) {
    ContentSha256S c;
    c.sha256s = in.required<std::vector<std::string>>("sha256s");
    for (std::size_t i = 0; i < c.sha256s.size(); ++i) {
        const auto& digest = c.sha256s[i];
        // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. With capitals refused, each
        // digest has a single spelling and can be compared as plain text.
        const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char ch) {
                             return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                         });
        if (!hex)
            throw json::DecodeError(json::indexPath(json::childPath(in.path(), "sha256s"), i),
                                    "not a lower-case hexadecimal SHA-256 digest");
    }
    return c;
}

void ContentSha256S::encode(json::ObjectWriter& out) const { out.set("sha256s", sha256s); }

// ---- content storage ---------------------------------------------------------------------

ContentStorageType::Kind ContentStorageType::kind() const {
    // The numbers are positions in the variant's list of alternatives, so reordering that list
    // means changing these cases as well. Position 0 and a variant left without a value both come
    // out as inline_.
    switch (value_.index()) {
        case 1: return Kind::inChunkStore;
        case 2: return Kind::remoteURL;
        case 3: return Kind::resourceFork;
        default: return Kind::inline_;
    }
}

ContentStorageType ContentStorageType::decode(const json::ObjectReader& in) {
    // The type is read first because it decides which other members are required: a reference and
    // size for the chunk store, a URL, expiry and size for a remote URL, and nothing more for the
    // other two.
    switch (in.required<Kind>("type")) {
        case Kind::inChunkStore:
            return inChunkStore({in.required<std::string>("reference"), in.required<std::int64_t>("size")});
        case Kind::remoteURL:
            return remoteURL({in.required<std::string>("url"), in.required<Date>("expiry"),
                              in.required<std::int64_t>("size")});
        case Kind::resourceFork: return resourceFork();
        case Kind::inline_: break;
    }
    return inline_();
}

void ContentStorageType::encode(json::ObjectWriter& out) const {
    // The tag is derived from the stored alternative, so it agrees with the members written after
    // it. Inline and resource-fork content write the tag alone, which is all that decode() asks
    // for in those cases.
    out.set("type", kind());
    if (const auto* r = chunkStoreReference()) {
        out.set("reference", r->reference);
        out.set("size", r->size);
    } else if (const auto* u = remoteURLValue()) {
        out.set("url", u->url);
        out.set("expiry", u->expiry);
        out.set("size", u->size);
    }
}

// ---- entries -----------------------------------------------------------------------------

Entry::UserInfo::UserInfo(std::optional<std::int64_t> conflictCount_, std::optional<std::string> originatorName_,
                          std::optional<std::string> symlinkTargetPath_,
                          std::optional<std::string> implicitLockOwner_, std::optional<std::string> quotaRemaining_,
                          std::optional<std::string> quotaTotal_)
    : conflictCount(conflictCount_),
      originatorName(std::move(originatorName_)),
      symlinkTargetPath(std::move(symlinkTargetPath_)),
      implicitLockOwner(std::move(implicitLockOwner_)),
      quotaRemaining(std::move(quotaRemaining_)),
      quotaTotal(std::move(quotaTotal_)) {}

// Entry::decode() drops a record for which this is true, so the equality has to take in every
// field; one left out of it would be lost when it is the only one present.
bool Entry::UserInfo::isEmpty() const { return *this == UserInfo{}; }

Entry::UserInfo Entry::UserInfo::decode(const json::ObjectReader& in) {
    UserInfo u;
    u.conflictCount = in.optional<std::int64_t>("conflict_count");
    u.originatorName = in.optional<std::string>("originator_name");
    u.symlinkTargetPath = in.optional<std::string>("symlink_target_path");
    u.implicitLockOwner = in.optional<std::string>("implicit_lock_owner");
    u.quotaRemaining = in.optional<std::string>("quota_remaining");
    u.quotaTotal = in.optional<std::string>("quota_total");
    u.keepDownloaded = in.optional<bool>("keep_downloaded");
    u.isDocument = in.optional<bool>("is_document");
    u.documentId = in.optional<std::string>("document_id");
    u.documentReadable = in.optional<bool>("document_readable");
    u.inRecentlyDeleted = in.optional<bool>("in_recently_deleted");
    u.folderCapabilities = in.optional<std::int64_t>("folder_capabilities");
    u.fileCapabilities = in.optional<std::int64_t>("file_capabilities");
    u.documentContainer = in.optional<bool>("document_container");
    u.linkedFileCount = in.optional<std::int64_t>("linked_file_count");
    u.linkedFilesNotice = in.optional<std::string>("linked_files_notice");
    u.deleteWarningState = in.optional<std::int64_t>("delete_warning_state");
    u.deleteWarning = in.optional<std::string>("delete_warning");
    u.lastDeleteWarning = in.optional<std::string>("last_delete_warning");
    return u;
}

void Entry::UserInfo::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.setOptional("conflict_count", conflictCount);
    out.setOptional("delete_warning", deleteWarning);
    // A key that is the beginning of another sorts before it, so "delete_warning" precedes
    // "delete_warning_state". A new key must be slotted in by the same rule.
    out.setOptional("delete_warning_state", deleteWarningState);
    out.setOptional("document_container", documentContainer);
    out.setOptional("document_id", documentId);
    out.setOptional("document_readable", documentReadable);
    out.setOptional("file_capabilities", fileCapabilities);
    out.setOptional("folder_capabilities", folderCapabilities);
    out.setOptional("implicit_lock_owner", implicitLockOwner);
    out.setOptional("in_recently_deleted", inRecentlyDeleted);
    out.setOptional("is_document", isDocument);
    out.setOptional("keep_downloaded", keepDownloaded);
    out.setOptional("last_delete_warning", lastDeleteWarning);
    out.setOptional("linked_file_count", linkedFileCount);
    out.setOptional("linked_files_notice", linkedFilesNotice);
    out.setOptional("originator_name", originatorName);
    out.setOptional("quota_remaining", quotaRemaining);
    out.setOptional("quota_total", quotaTotal);
    out.setOptional("symlink_target_path", symlinkTargetPath);
}

// Both identifiers go through the identifier codec and so depend on the scope in force: with a
// scope whose root is item 42, a parent given by the root container's name becomes 42.
Entry Entry::decode(const json::ObjectReader& in) {
    Entry e;
    e.name = in.required<std::string>("name");
    e.identifier = in.required<ItemIdentifier>("identifier");
    e.parent = in.required<ItemIdentifier>("parent");
    e.version = in.required<Version>("version");
    e.deleted = in.required<bool>("deleted");
    e.size = in.required<std::int64_t>("size");
    e.childCount = in.optional<std::int64_t>("child_count");
    e.type = in.required<EntryType>("type");
    // Metadata may be left out, and the entry then gets the empty record; the same leniency
    // applies to user_info below, but not to the name, identifiers, version, size or type.
    e.metadata = in.value<EntryMetadata>("metadata", EntryMetadata::empty);
    // An empty record stays the shared default rather than an allocation of its own.
    if (auto info = in.value<UserInfo>("user_info", UserInfo{}); !info.isEmpty()) e.userInfo = std::move(info);
    return e;
}

void Entry::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.setOptional("child_count", childCount);
    out.set("deleted", deleted);
    out.set("identifier", identifier);
    out.set("metadata", metadata);
    out.set("name", name);
    out.set("parent", parent);
    out.set("size", size);
    out.set("type", type);
    // Written even when the entry has no user info of its own; the dereference then yields the
    // shared default record.
    out.set("user_info", *userInfo);
    out.set("version", version);
}

ConflictVersion ConflictVersion::decode(const json::ObjectReader& in) {
    // Matched by position. The two versions at the end have the same type, so exchanging them
    // would go unnoticed by the compiler.
    return ConflictVersion{in.required<bool>("conflict"), in.required<std::string>("originator_name"),
                           in.required<Date>("date"), in.required<std::int64_t>("content_version"),
                           in.required<std::int64_t>("base_version")};
}

void ConflictVersion::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("base_version", baseVersion);
    out.set("conflict", conflict);
    out.set("content_version", contentVersion);
    out.set("date", date);
    out.set("originator_name", originatorName);
}

SimulatedError SimulatedError::decode(const json::ObjectReader& in) {
    // Only the description may be absent; the domain and code together identify the error.
    return SimulatedError{in.required<std::string>("domain"), in.required<std::int64_t>("code"),
                          in.optional<std::string>("description")};
}

void SimulatedError::encode(json::ObjectWriter& out) const {
    out.set("domain", domain);
    out.set("code", code);
    out.setOptional("description", description);
}

Lock Lock::decode(const json::ObjectReader& in) {
    // The item identifier is subject to the coding scope, so a lock on the root may arrive under
    // the container's name and leave under it again.
    return Lock{in.required<ItemIdentifier>("item_identifier"), in.required<std::int64_t>("enumeration_index"),
                in.required<Date>("expiry"), in.required<std::string>("owner")};
}

void Lock::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("enumeration_index", enumerationIndex);
    out.set("expiry", expiry);
    out.set("item_identifier", itemIdentifier);
    out.set("owner", owner);
}

}  // namespace DomainService

namespace json {

// Takes either one of the two container names or an integer. A name gives the scope's own item if
// there is one and the reserved identifier otherwise: under a scope with root 42 the root name
// yields 42, and with no scope it yields ItemIdentifier::rootContainer.
DomainService::ItemIdentifier Codec<DomainService::ItemIdentifier>::decode(const Json& v, const std::string& path) {
    using DomainService::ItemIdentifier;
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        const auto scope = DomainService::CodingScope::current();
        if (text == DomainService::rootContainerWireName)
            return scope && scope->root ? *scope->root : ItemIdentifier::rootContainer;
        if (text == DomainService::trashContainerWireName)
            return scope && scope->trash ? *scope->trash : ItemIdentifier::trashContainer;
        // Other strings are refused, even ones made of digits such as "42"; numeric identifiers
        // have to be JSON numbers.
        throw DecodeError(path, "expected an item identifier, got a string");
    }
    // A number is taken as it stands, without consulting the scope.
    return ItemIdentifier(Codec<std::int64_t>::decode(v, path));
}

// The reserved identifier and the scope's item share one name. Under a scope with root 42, both
// rootContainer and 42 are written as the root name, and reading that back under the same scope
// gives 42 for both. Root is tested first, so it wins if one item is named as both root and trash.
Json Codec<DomainService::ItemIdentifier>::encode(const DomainService::ItemIdentifier& id) {
    using DomainService::ItemIdentifier;
    const auto scope = DomainService::CodingScope::current();
    if (id == ItemIdentifier::rootContainer || (scope && scope->root && *scope->root == id))
        return std::string(DomainService::rootContainerWireName);
    if (id == ItemIdentifier::trashContainer || (scope && scope->trash && *scope->trash == id))
        return std::string(DomainService::trashContainerWireName);
    return id.rawValue;
}

// Appends straight to the text what encode() would build as a value. The two must keep the same
// tests in the same order, or an identifier's form would depend on which path wrote it.
void Codec<DomainService::ItemIdentifier>::write(const DomainService::ItemIdentifier& id, std::string& out) {
    using DomainService::ItemIdentifier;
    const auto scope = DomainService::CodingScope::current();
    if (id == ItemIdentifier::rootContainer || (scope && scope->root && *scope->root == id))
        text::string(out, DomainService::rootContainerWireName);
    else if (id == ItemIdentifier::trashContainer || (scope && scope->trash && *scope->trash == id))
        text::string(out, DomainService::trashContainerWireName);
    else
        text::integer(out, id.rawValue);
}

DomainService::Date Codec<DomainService::Date>::decode(const Json& v, const std::string& path) {
    const double seconds = Codec<double>::decode(v, path);
    // JSON has no form for infinity or NaN, so a date holding one could not be written out again.
    if (!std::isfinite(seconds)) throw DecodeError(path, "not a finite date");
    return DomainService::Date{seconds};
}

Json Codec<DomainService::Date>::encode(const DomainService::Date& date) {
    // The number counts from the reference date, not from 1970; Date converts between the two when
    // a system time is needed.
    return Codec<double>::encode(date.secondsSinceReferenceDate);
}

void Codec<DomainService::Date>::write(const DomainService::Date& date, std::string& out) {
    text::number(out, date.secondsSinceReferenceDate);
}

DomainService::Data Codec<DomainService::Data>::decode(const Json& v, const std::string& path) {
    // Checked before the text is fetched, so that a value of the wrong type is reported with its
    // path in the document.
    if (!v.is_string()) throwType(path, "Base64 text", v);
    auto bytes = platform::base64DecodedBytes(v.get_ref<const std::string&>(), platform::Base64Rules{});
    // Failure is a missing result, not an empty one, so zero-length data remains distinct from
    // text that cannot be decoded.
    if (!bytes) throw DecodeError(path, "not valid Base64");
    return DomainService::Data(std::move(*bytes));
}

Json Codec<DomainService::Data>::encode(const DomainService::Data& data) {
    return platform::base64Encoded(data.bytes);
}

void Codec<DomainService::Data>::write(const DomainService::Data& data, std::string& out) {
    // Uses the same encoder call as encode(), so both paths give the same text; text::string adds
    // it to the output as a JSON string.
    text::string(out, platform::base64Encoded(data.bytes));
}

}  // namespace json
