// The journal file's format and names; the frame through which every operation reaches the file
// is in OrvWriteJournalFrame.cpp.
#include "Server/journal/OrvWriteJournal.h"

#include "Common/Entry.h"
#include "Server/contract/OrvContract.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournalDetail.h"
#include "platform/Base64.h"

#include <algorithm>
#include <system_error>

namespace {

// JSON strings hold Unicode text, so raw bytes are stored as base64; decodeBytes is the way back.
std::string encodeBytes(std::string_view bytes) {
    return platform::base64Encoded(bytes);
}

// A journal holds thousands of records, each with members of its own: their values are decoded
// below an empty path and the path of a member is formed only for the error that names it.

// `error`, thrown again as raised at `parent` and below.
[[noreturn]] void rethrowBelow(const std::string& parent, const json::DecodeError& error) {
    // With a path present, what() is taken to begin with that path and two separating characters.
    // They are cut off so that the new error does not name the inner path twice.
    const std::string& below = error.path();
    const std::string_view what = error.what();
    const std::string reason(below.empty() ? what : what.substr(below.size() + 2));
    if (below.empty()) throw json::DecodeError(parent, reason);
    // An index is appended directly, so "[2]" below "p" becomes "p[2]"; a member name is joined by
    // childPath.
    throw json::DecodeError(below.front() == '[' ? parent + below : json::childPath(parent, below), reason);
}

// `value` decoded as T, its errors raised at the path `parent()` names and below.
template <class T, class Parent>
T decodeBelow(const json::Json& value, const Parent& parent) {
    // One empty path serves all calls for a type, so a value that decodes without error costs no
    // path string.
    static const std::string here;
    try {
        return json::decodeValue<T>(value, here);
    } catch (const json::DecodeError& error) {
        rethrowBelow(parent(), error);
    }
}

// The member `key` of `in`, which must be present and not null, decoded as T.
template <class T>
T requiredMember(const json::ObjectReader& in, std::string_view key) {
    const json::Json& object = in.raw();
    const auto found = object.find(key);
    // An absent or null member goes to the reader's own required, so its refusal reads the same as
    // for members read directly.
    if (found == object.end() || found->is_null()) return in.required<T>(key);  // throws its refusal
    // The lambda refers to local variables, which is sound because decodeBelow calls it, if at
    // all, before returning.
    return decodeBelow<T>(*found, [&] { return json::childPath(in.path(), key); });
}

std::string decodeBytes(const json::ObjectReader& in, std::string_view key) {
    // A missing member or one that is not a string fails inside requiredMember, so the error below
    // is left for text that is not base64.
    auto bytes = platform::base64Decoded(requiredMember<std::string>(in, key), platform::Base64Rules{});
    if (!bytes) throw json::DecodeError(json::childPath(in.path(), key), "not valid base64");
    return std::move(*bytes);
}

// The records of a state, keyed by their request identities.
std::map<std::string, OrvWriteJournal::Record> decodeRecords(const json::ObjectReader& in, std::string_view key) {
    const json::Json& object = in.raw();
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return in.required<std::map<std::string, OrvWriteJournal::Record>>(key);  // throws its refusal
    const auto path = [&] { return json::childPath(in.path(), key); };
    // Checked before the loop, so that any other kind of value is refused with the path of the
    // member itself.
    if (!found->is_object()) json::throwType(path(), "an object", *found);
    std::map<std::string, OrvWriteJournal::Record> records;
    // The parser's objects keep their keys in the same byte order as the map.
    for (const auto& [name, value] : found->items()) {
        // The error names the path of the map and not the key, which keeps the invalid bytes out
        // of the message.
        if (!json::isValidUtf8(name)) throw json::DecodeError(path(), "key with invalid UTF-8");
        // With keys arriving in order, the end is the right hint and each insertion takes constant
        // time. A wrong hint would cost speed, not correctness.
        records.emplace_hint(records.end(), name,
                             decodeBelow<OrvWriteJournal::Record>(value, [&] { return json::childPath(path(), name); }));
    }
    return records;
}

}  // namespace

// ---- format --------------------------------------------------------------------------------

double OrvWriteReconciliation::referenceSeconds(platform::WallTime time) {
    // Converting to a duration of double keeps the part of a second that a cast to whole seconds
    // would drop.
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceOffset;
}

OrvWriteReconciliation OrvWriteReconciliation::decode(const json::ObjectReader& in) {
    // The values are matched by position, so this list must change together with the order of the
    // fields. Only snapshotSyncId may be absent.
    return {in.required<double>("checkedAt"), in.optional<std::int64_t>("snapshotSyncId"),
            in.required<std::string>("evidence")};
}

void OrvWriteReconciliation::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("checkedAt", checkedAt);
    out.set("evidence", evidence);
    out.setOptional("snapshotSyncId", snapshotSyncId);
}

OrvWriteJournal::SaveBase OrvWriteJournal::SaveBase::decode(const json::ObjectReader& in) {
    // Matched by position too, which is why finderRevision stands last here but second in encode.
    // The orders may differ because reading looks members up by name.
    return {in.required<std::string>("attachmentId"), in.required<std::int64_t>("revision"),
            in.optional<std::string>("versionId"), in.optional<std::string>("resolution"),
            in.optional<std::int64_t>("finderRevision")};
}

void OrvWriteJournal::SaveBase::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("attachmentId", attachmentId);
    out.setOptional("finderRevision", finderRevision);
    out.setOptional("resolution", resolution);
    out.set("revision", revision);
    out.setOptional("versionId", versionId);
}

OrvWriteJournal::Record OrvWriteJournal::Record::decode(const json::ObjectReader& in) {
    Record record;
    // A record needs requestId, mutation, operation and state; the members read with optional may
    // be absent.
    record.requestId = requiredMember<std::string>(in, "requestId");
    record.mutation = decodeBytes(in, "mutation");
    record.operation = requiredMember<OrvWriteOperation>(in, "operation");
    record.receipt = in.optional<OrvWriteReceipt>("receipt");
    // Read as plain text; isKnownState tells whether it is one of the states named in this code.
    record.state = requiredMember<std::string>(in, "state");
    record.rejection = in.optional<std::string>("rejection");
    record.attempts = in.optional<std::int64_t>("attempts");
    record.reconciliation = in.optional<OrvWriteReconciliation>("reconciliation");
    record.conflictedCopyId = in.optional<std::string>("conflictedCopyId");
    record.serverVerdict = in.optional<bool>("serverVerdict");
    record.createdItem = in.optional<std::int64_t>("createdItem");
    record.createdContent = in.optional<std::int64_t>("createdContent");
    record.createdMetadata = in.optional<std::int64_t>("createdMetadata");
    record.restoreSuperseded = in.optional<bool>("restoreSuperseded");
    return record;
}

// A new member goes where its key sorts, not beside related fields: "receipt", "reconciliation",
// "rejection", "requestId" and "restoreSuperseded" follow each other by their third or fourth
// letters. The members written with setOptional are the ones decode reads as optional.
void OrvWriteJournal::Record::encode(json::ObjectWriter& out) const {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.setOptional("attempts", attempts);
    out.setOptional("conflictedCopyId", conflictedCopyId);
    out.setOptional("createdContent", createdContent);
    out.setOptional("createdItem", createdItem);
    out.setOptional("createdMetadata", createdMetadata);
    out.set("mutation", encodeBytes(mutation));
    out.set("operation", operation);
    out.setOptional("receipt", receipt);
    out.setOptional("reconciliation", reconciliation);
    out.setOptional("rejection", rejection);
    out.set("requestId", requestId);
    out.setOptional("restoreSuperseded", restoreSuperseded);
    out.setOptional("serverVerdict", serverVerdict);
    out.set("state", state);
}

OrvWriteJournal::State OrvWriteJournal::State::decode(const json::ObjectReader& in) {
    State state;
    state.version = in.required<std::int64_t>("version");
    state.accountId = in.required<std::string>("accountId");
    state.spaceId = in.required<std::string>("spaceId");
    state.clientId = in.required<std::string>("clientId");
    state.sequence = in.required<std::int64_t>("sequence");
    state.records = decodeRecords(in, "records");
    // The request identity is stored twice, as the key and inside the record. Refusing a
    // difference means a record found under a key is the one that carries that identity; key "a"
    // holding requestId "b" fails the whole state.
    for (const auto& [key, record] : state.records)
        if (record.requestId != key)
            throw json::DecodeError(json::childPath(json::childPath(in.path(), "records"), key),
                                    "requestId differs from the record's key");
    // These three may be absent, and a state without them still decodes.
    state.saveBases = in.optional<std::map<std::string, SaveBase>>("saveBases");
    state.writer = in.optional<std::string>("writer");
    state.minReader = in.optional<std::int64_t>("minReader");
    return state;
}

namespace {

// The "records" member of a state, its text written beforehand.
struct RecordsText {
    // Borrowed, not owned: the string must outlive the writing of the state.
    const std::string* text;
};

}  // namespace

// Writing pastes the text in unchanged and unchecked, so it must already be a complete JSON value;
// only encode, which has to return a Json, parses it. The specialisation must stand before
// encodeState, whose use of the type would otherwise instantiate the general template.
template <>
struct json::Codec<RecordsText> {
    static Json encode(const RecordsText& records) { return json::parse(*records.text); }
    static void write(const RecordsText& records, std::string& out) { out += *records.text; }
};

void journal_detail::encodeState(const OrvWriteJournal::State& state, json::ObjectWriter& out,
                                 const std::string* recordsText) {
    // Keys in byte order, so the writer writes each member straight into the text.
    out.set("accountId", state.accountId);
    out.set("clientId", state.clientId);
    out.setOptional("minReader", state.minReader);
    // When a text is given, state.records is not looked at, so the caller must pass text that
    // matches it. Both branches write the member at the same place, which keeps the key order.
    if (recordsText)
        out.set("records", RecordsText{recordsText});
    else
        out.set("records", state.records);
    out.setOptional("saveBases", state.saveBases);
    out.set("sequence", state.sequence);
    out.set("spaceId", state.spaceId);
    out.set("version", state.version);
    out.setOptional("writer", state.writer);
}

void OrvWriteJournal::State::encode(json::ObjectWriter& out) const { journal_detail::encodeState(*this, out, nullptr); }

// Prepared, submitted and uncertain writes are not settled. Unknown text also gives false, so
// false alone does not mean that a write is open.
bool OrvWriteJournal::isSettledState(std::string_view state) {
    return state == acknowledged || state == rejected || state == notApplied || state == conflictedCopy;
}

// Built on isSettledState, so a state added there counts as known without a change here.
bool OrvWriteJournal::isKnownState(std::string_view state) {
    return state == prepared || state == submitted || state == uncertain || isSettledState(state);
}

// ---- names ---------------------------------------------------------------------------------

std::filesystem::path OrvWriteJournal::fileURL(const std::filesystem::path& folder, std::string_view accountId,
                                               std::string_view spaceId) {
    // Parsing folds both identifiers to lower case, so either letter case leads to the same file.
    // It also keeps path separators out of the name, since only UUID text gets through.
    const auto account = OrvUUID::parse(accountId);
    const auto space = OrvUUID::parse(spaceId);
    if (!account || !space) throw OrvWriteError::notSent("Invalid journal account or space");
    // The name is 36 + 1 + 36 + 5 = 78 characters long; journalFiles recognises files by this
    // shape, so the two must change together.
    return folder / (account->text() + "-" + space->text() + ".json");
}

std::vector<OrvWriteJournal::JournalFile> OrvWriteJournal::journalFiles(const std::filesystem::path& folder,
                                                                        std::string_view accountId) {
    std::vector<JournalFile> files;
    const auto account = OrvUUID::parse(accountId);
    // Unlike fileURL, which throws, an invalid account simply has no files here.
    if (!account) return files;
    std::error_code missing;
    // The overload with an error code lets a folder that does not exist mean an empty list, while
    // any other failure to open it is thrown.
    std::filesystem::directory_iterator it(folder, missing);
    if (missing == std::errc::no_such_file_or_directory) return files;
    if (missing) throw std::filesystem::filesystem_error("cannot list the write recovery folder", folder, missing);
    const std::string prefix = account->text() + "-";
    constexpr std::string_view extension = ".json";
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // The exact length is tested first, which makes the substr below yield 36 characters and
        // skips names with anything added. The prefix is lower case, so an account written in
        // upper case does not match.
        if (name.size() != prefix.size() + 36 + extension.size() || !name.starts_with(prefix) ||
            !name.ends_with(extension))
            continue;
        const auto space = OrvUUID::parse(std::string_view(name).substr(prefix.size(), 36));
        // A directory with a fitting name is skipped as well.
        if (!space || !entry.is_regular_file()) continue;
        // The identifier is the folded one, but the path stays as found on disk, so it still opens
        // a file whose space is in upper case.
        files.push_back({space->text(), entry.path()});
    }
    // A directory is listed in no specified order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.spaceId < b.spaceId; });
    return files;
}
