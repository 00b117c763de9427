/*
 * Turns the JSON rows of a space snapshot into typed records and copies the held records out as
 * one answer. Decoding a whole state walks the six buckets in a fixed order and passes each row to
 * decodeRow, which picks the decoder by bucket index and stores the record under its id; a reader
 * that meets rows singly can start there. The decoders share no state: a refused row comes back as
 * none, and the caller's Decoded keeps the counts. The order of the bucket names and the cases of
 * decodeRow must therefore stay in step.
 */
#include "Server/feed/OrvRowStore.h"

#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvRowDate.h"
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvFrameLog.h"
#include "Server/journal/OrvWireRules.h"
#include "platform/Log.h"

namespace {

using json::Json;
using orvfeed::asciiLowercased;
using orvfeed::member;
using orvfeed::optionalText;

platform::Logger& rowsLog() {
    static platform::Logger& logger = platform::Log::logger("sync-rows");
    return logger;
}

// A refused row: the line quotes what the server sent (key lists, ids, names), and a snapshot of
// thousands of bad rows writes a bounded number of lines.
void refuse(std::string_view bucket, const std::string& message) {
    // The server's text goes in as an argument and not as the format, so a percent sign in a name
    // or id is printed and not interpreted.
    OrvFrameLog::shared().write(rowsLog(), platform::LogLevel::error, bucket, "%{public}s", OrvFrameLog::quote(message));
}

// The row's keys in code-point order, each quoted: ["a", "b"].
std::string keyList(const Json& row) {
    std::string out = "[";
    bool first = true;
    for (auto it = row.begin(); it != row.end(); ++it) {  // object keys are kept sorted
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += it.key();
        out += '"';
    }
    out += ']';
    return out;
}

// A number's integer value, a fraction cut off; booleans read as 1 and 0. None for anything
// else and for numbers outside the 64-bit range.
std::optional<std::int64_t> numberValue(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Cutting the fraction means 12.9 reads as 12. A none here lets callers tell an unreadable
    // number from a real zero.
    return orvfeed::truncatedInt64(*value);
}

std::optional<double> date(const Json& row, std::string_view key) { return parseRowDate(member(row, key)); }

// The text of "itemId" when that key is present (whatever it holds), else of the fallbacks in
// order; none when the chosen value is not text.
std::optional<std::string> chosenItemId(const Json& row, bool subtaskFallback) {
    // A present "itemId" decides alone: when it holds something other than text the answer is
    // none, even if "projectId" would have been readable.
    if (const Json* itemId = member(row, "itemId")) return optionalText(itemId);
    if (subtaskFallback) {
        if (auto subtask = optionalText(member(row, "subtaskId"))) return subtask;
    }
    return optionalText(member(row, "projectId"));
}

// Used for "deletedAt", where only text marks a row as deleted; a null or a missing key leaves the
// row live.
bool holdsText(const Json& row, std::string_view key) {
    const Json* value = member(row, key);
    return value && value->is_string();
}

}  // namespace

// The names are built once, on the first call, from the contract's enumeration. Their order is
// what gives the bucket indexes in decodeRow a meaning, so reordering the enumeration without the
// switch there would send rows to the wrong decoder.
const std::array<std::string, 6>& snapshotBucketNames() {
    static const std::array<std::string, 6> names = [] {
        std::array<std::string, 6> out;
        const auto buckets = OrvContract::allCases<OrvContract::Sync::SnapshotBucket>();
        // at() throws if the contract lists fewer than six buckets, so a shortened list shows up
        // at the first call.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::string(OrvContract::rawValue(buckets.at(i)));
        return out;
    }();
    return names;
}

bool isArrayOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    // One element of another kind fails the whole array, and decodeRowStore then skips that bucket
    // entirely. An empty array passes.
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

std::optional<OrvItem> OrvRowStore::decodeItem(const Json& row) {
    auto id = optionalText(member(row, "id"));
    const Json* title = member(row, "title");
    // The title only has to be present: a title that is not text is accepted and becomes an empty
    // string below.
    if (!id || !title) {
        refuse("episodes", "episodes row missing id/title: " + keyList(row));
        return std::nullopt;
    }
    OrvItem item;
    item.id = std::move(*id);
    item.title = title->is_string() ? title->get<std::string>() : std::string();
    item.parentId = optionalText(member(row, "parentId"));
    // A row without a root but also without a parent is its own root, so item "a" with neither
    // gets rootProjectId "a". With a parent and no root the field keeps its default, because the
    // root cannot be told from this row alone.
    if (auto root = optionalText(member(row, "rootProjectId")))
        item.rootProjectId = std::move(*root);
    else if (!item.parentId)
        item.rootProjectId = item.id;
    // Any text here means archived. When the date cannot be read, the stand-by date keeps the item
    // archived instead of letting it turn live again.
    if (const Json* archived = member(row, "archivedAt"); archived && archived->is_string())
        item.archivedAt = parseRowDate(*archived).value_or(distantPastDate);
    item.createdAt = date(row, "createdAt");
    item.updatedAt = date(row, "updatedAt");
    return item;
}

std::optional<OrvFolder> OrvRowStore::decodeFolder(const Json& row) {
    auto id = optionalText(member(row, "id"));
    auto itemId = chosenItemId(row, false);
    const Json* name = member(row, "name");
    if (!id || !itemId || !name) {
        refuse("folders", "folders row missing id/itemId/name: " + keyList(row));
        return std::nullopt;
    }
    // A deleted folder is left out without a log line, since it is a normal row and not a
    // malformed one.
    if (holdsText(row, "deletedAt")) return std::nullopt;
    OrvFolder folder;
    folder.id = std::move(*id);
    folder.itemId = std::move(*itemId);
    folder.parentFolderId = optionalText(member(row, "parentFolderId"));
    folder.name = name->is_string() ? name->get<std::string>() : std::string();
    folder.createdAt = date(row, "createdAt");
    folder.updatedAt = date(row, "updatedAt");
    return folder;
}

std::optional<OrvFile> OrvRowStore::decodeFile(const Json& row, bool logDrops) {
    // Every refusal after the key check goes through this one exit, so logDrops silences them
    // together while the checks themselves stay the same.
    auto drop = [&](const std::string& message) -> std::optional<OrvFile> {
        if (logDrops) refuse("attachments", message);
        return std::nullopt;
    };
    auto id = optionalText(member(row, "id"));
    auto fileName = optionalText(member(row, "fileName"));
    auto itemId = chosenItemId(row, true);
    if (!id || !fileName || !itemId) {
        // Leaves before the key list is built, which would be wasted work when nothing is logged.
        if (!logDrops) return std::nullopt;
        return drop("attachments row missing id/itemId/fileName: " + keyList(row));
    }
    if (holdsText(row, "deletedAt")) return std::nullopt;

    const Json* versionId = member(row, "currentVersionId");
    // Null or a missing key means no current version, but any other value must be a UUID. Dropping
    // the row keeps a bad id from being compared with later version ids.
    if (versionId && !versionId->is_null() &&
        !(versionId->is_string() && OrvContract::isUUID(versionId->get_ref<const std::string&>())))
        return drop("attachment currentVersionId is malformed — dropped");

    std::optional<double> clientModifiedAt;
    if (const Json* modified = member(row, "clientModifiedAt"); modified && !modified->is_null()) {
        if (modified->is_string()) clientModifiedAt = parseWireTimestamp(modified->get_ref<const std::string&>());
        // Reached with no value both for text that does not parse and for a value that is not
        // text, so either one drops the row.
        if (!clientModifiedAt) return drop("attachment clientModifiedAt is malformed — dropped");
    }

    std::optional<std::string> contentHash;
    if (const Json* hash = member(row, "contentHash"); hash && !hash->is_null()) {
        if (!hash->is_string()) return drop("attachment contentHash is malformed — dropped");
        // Lower case gives one spelling to hashes that differ only in letter case, so they compare
        // equal.
        contentHash = asciiLowercased(hash->get_ref<const std::string&>());
    }

    OrvFile file;
    file.source = optionalText(member(row, "source")).value_or("upload");
    const Json* sizeValue = member(row, "fileSize");
    const bool sizeIsNumber = sizeValue && (sizeValue->is_number() || sizeValue->is_boolean());
    auto size = sizeIsNumber ? numberValue(sizeValue) : std::nullopt;
    // An upload must have a readable size, while files of other sources get 0. The default source
    // is "upload", so a row with neither source nor size is dropped.
    if (!size) {
        if (file.source == "upload")
            return drop("attachment " + *id + " (" + *fileName + ") has no fileSize — not shown");
        size = 0;
    }
    file.size = *size;
    // The id and name are moved out only now because the message about a missing size still reads
    // them.
    file.id = std::move(*id);
    file.itemId = std::move(*itemId);
    file.name = std::move(*fileName);
    file.folderId = optionalText(member(row, "folderId"));
    file.createdAt = date(row, "createdAt");
    file.updatedAt = date(row, "updatedAt");
    if (auto version = optionalText(versionId)) file.currentVersionId = asciiLowercased(*version);
    // An uploader that is not a UUID is ignored and does not cost the row, unlike a malformed
    // version id.
    if (auto uploader = optionalText(member(row, "uploadedBy")); uploader && OrvContract::isUUID(*uploader))
        file.uploadedBy = asciiLowercased(*uploader);
    file.clientModifiedAt = clientModifiedAt;
    file.contentHash = std::move(contentHash);
    return file;
}

std::optional<OrvVersion> OrvRowStore::decodeVersion(const Json& row) {
    auto id = optionalText(member(row, "id"));
    auto projectId = optionalText(member(row, "projectId"));
    const Json* title = member(row, "title");
    if (!id || !projectId || !title) {
        refuse("versions", "versions row missing id/projectId/title: " + keyList(row));
        return std::nullopt;
    }
    OrvVersion version;
    version.id = std::move(*id);
    version.projectId = std::move(*projectId);
    version.name = title->is_string() ? title->get<std::string>() : std::string();
    const Json* asset = member(row, "audioAsset");
    // A missing audioAsset key gives a Media without file name or type, so the version still
    // counts as having media. An asset object without a non-empty storageKey leaves media unset.
    if (!asset) {
        version.media = OrvVersion::Media{};
    } else if (asset->is_object()) {
        const Json* storageKey = member(*asset, "storageKey");
        if (storageKey && storageKey->is_string() && !storageKey->get_ref<const std::string&>().empty())
            version.media =
                OrvVersion::Media{optionalText(member(*asset, "filename")), optionalText(member(*asset, "mediaType"))};
    }
    if (const Json* number = member(row, "versionNumber"); number && (number->is_number() || number->is_boolean()))
        version.number = numberValue(number);
    version.kind = optionalText(member(row, "kind"));
    version.renderHash = optionalText(member(row, "renderHash"));
    version.createdAt = date(row, "createdAt");
    return version;
}

std::optional<OrvDoc> OrvRowStore::decodeDoc(const Json& row) {
    auto id = optionalText(member(row, "id"));
    const Json* title = member(row, "title");
    if (!id || !title) {
        refuse("docs", "docs row missing id/title: " + keyList(row));
        return std::nullopt;
    }
    // Scope, privacy and content are checked strictly, and a wrong type refuses the doc instead of
    // falling back to a default; a private doc is thus never shown as shared because its flag
    // could not be read.
    OrvDoc doc;
    if (const Json* scope = member(row, "scopeType")) {
        if (!scope->is_string()) {
            refuse("docs", "doc " + *id + ": scopeType is not a string — dropped");
            return std::nullopt;
        }
        doc.scopeType = scope->get<std::string>();
    } else {
        doc.scopeType = "space";
    }
    if (const Json* isPrivate = member(row, "isPrivate")) {
        if (!isPrivate->is_boolean() && !isPrivate->is_number()) {
            refuse("docs", "doc " + *id + ": isPrivate is not a bool — dropped");
            return std::nullopt;
        }
        // Any number other than zero means private, so 1 and 0.5 both do.
        doc.isPrivate = isPrivate->is_boolean() ? isPrivate->get<bool>() : isPrivate->get<double>() != 0.0;
    }
    if (const Json* content = member(row, "content"); content && !content->is_null()) {
        if (!content->is_object() && !content->is_array()) {
            refuse("docs", "doc " + *id + ": content is neither an object nor an array — dropped");
            return std::nullopt;
        }
        doc.content = *content;
    }
    doc.id = std::move(*id);
    doc.title = title->is_string() ? title->get<std::string>() : std::string();
    doc.scopeId = optionalText(member(row, "scopeId"));
    doc.folderId = optionalText(member(row, "folderId"));
    doc.createdBy = optionalText(member(row, "createdBy"));
    doc.createdAt = date(row, "createdAt");
    doc.updatedAt = date(row, "updatedAt");
    // Keeps the text as received beside the parsed date, which cannot give back the original
    // spelling.
    doc.updatedAtWire = optionalText(member(row, "updatedAt"));
    return doc;
}

std::optional<OrvDocFolder> OrvRowStore::decodeDocFolder(const Json& row) {
    auto id = optionalText(member(row, "id"));
    const Json* name = member(row, "name");
    if (!id || !name) {
        refuse("docFolders", "docFolders row missing id/name: " + keyList(row));
        return std::nullopt;
    }
    OrvDocFolder folder;
    if (const Json* scope = member(row, "scope")) {
        if (!scope->is_string()) {
            refuse("docFolders", "doc folder " + *id + ": scope is not a string — dropped");
            return std::nullopt;
        }
        // Only the exact text "private" makes the folder private; a missing scope or other text
        // leaves the default.
        folder.isPrivate = scope->get_ref<const std::string&>() == "private";
    }
    folder.id = std::move(*id);
    folder.name = name->is_string() ? name->get<std::string>() : std::string();
    folder.createdBy = optionalText(member(row, "createdBy"));
    folder.createdAt = date(row, "createdAt");
    folder.updatedAt = date(row, "updatedAt");
    return folder;
}

// Adds to `into` and never clears it, so calls for many rows build up one result.
void OrvRowStore::decodeRow(std::size_t bucket, const Json& row, Decoded& into) {
    auto store = [&into](auto& map, auto decoded) {
        if (!decoded) {
            ++into.dropped;
            return;
        }
        // The key is copied first because the record, with its id, is moved in the same call. With
        // two rows of id "a" the second replaces the first.
        std::string key = decoded->id;
        map.insert_or_assign(std::move(key), std::move(*decoded));
    };
    switch (bucket) {
        case 0:
            // Counted before decoding, so a row that is then refused appears in both legacy and
            // dropped.
            if (!row.contains("parentId")) ++into.legacy;
            return store(into.rows.items, decodeItem(row));
        case 1:
            // Deleted rows leave before the store step. The decoder would answer none for them as
            // well, and they would then be counted as dropped.
            if (holdsText(row, "deletedAt")) return;
            return store(into.rows.folders, decodeFolder(row));
        case 2:
            if (holdsText(row, "deletedAt")) return;
            if (!row.contains("itemId")) ++into.legacy;
            return store(into.rows.files, decodeFile(row, true));
        case 3: return store(into.rows.versions, decodeVersion(row));
        case 4:
            if (!row.contains("content")) ++into.legacy;
            return store(into.rows.docs, decodeDoc(row));
        case 5: return store(into.rows.docFolders, decodeDocFolder(row));
        default: return;
    }
}

OrvRowStore::Decoded OrvRowStore::decodeRowStore(const Json& state) {
    Decoded out;
    const auto& names = snapshotBucketNames();
    for (std::size_t bucket = 0; bucket < names.size(); ++bucket) {
        // A state that is not an object makes every bucket read as missing, and the result is
        // empty with both counts at zero.
        const Json* rows = state.is_object() ? member(state, names[bucket]) : nullptr;
        if (!rows || !isArrayOfObjects(*rows)) continue;
        for (const auto& row : *rows) decodeRow(bucket, row, out);
    }
    return out;
}

// Copies the rows, so the answer stays as it is when the store changes later. `complete` and
// `syncId` are passed through unchecked.
OrvSpaceRows OrvRowStore::spaceRows(bool includeVersions, bool complete, std::optional<std::int64_t> syncId) const {
    OrvSpaceRows out;
    auto values = [](const auto& map, auto& into) {
        into.reserve(map.size());
        for (const auto& [id, row] : map) into.push_back(row);
    };
    values(items, out.items);
    values(folders, out.folders);
    values(files, out.files);
    if (includeVersions) values(versions, out.versions);
    values(docs, out.docs);
    values(docFolders, out.docFolders);
    out.complete = complete;
    out.syncId = syncId;
    return out;
}
