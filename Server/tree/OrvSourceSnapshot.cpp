// The snapshot and rank-floor files: committed trees are saved with their rank and recent change
// history, so that Finder's anchors stay valid across restarts; the rank floor records the
// highest rank handed out, so that a cold start never hands out a rank again. The floor is
// written at every commit; the snapshot at most once in a few seconds while commits keep coming,
// less often when it is large (and at stop), since a space with many files would otherwise
// rewrite megabytes per change.
//
// Both files are JSON: dates as seconds since 2001-01-01 UTC, bytes as standard Base64, maps
// keyed by item numbers or ranks as arrays alternating key and value, entries in the local API's
// JSON form. The floor is written before the snapshot; both atomically.
#include "Server/tree/OrvSource.h"

#include "Server/journal/OrvUUID.h"

#include "platform/AtomicFile.h"
#include "platform/Base64.h"
#include "platform/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>

using DomainService::Entry;

struct OrvSource::PersistedSnapshot {
    struct Ref {
        std::string kind;
        std::string id;
        std::optional<std::string> space;
        std::optional<std::string> contentIdentity;
    };

    std::optional<std::int64_t> format;
    std::optional<double> savedAt;  // seconds since 2001
    std::int64_t rank = 0;
    std::vector<std::pair<ItemIdentifier, Entry>> entries;
    std::vector<std::pair<ItemIdentifier, Ref>> refs;
    std::map<std::string, std::optional<VersionMediaInfo>> versionMedia;
    std::optional<std::vector<std::pair<ItemIdentifier, std::string>>> spaces;
    std::vector<std::pair<ItemIdentifier, Bytes>> docBodies;
    std::vector<ItemIdentifier> docContainers;
    std::map<std::int64_t, RankChanges> changes;
    std::optional<OrvFormerVersions> formerVersions;
};

namespace {

using json::Json;
using Snapshot = OrvSource::PersistedSnapshot;
using ItemIdentifier = DomainService::ItemIdentifier;

double secondsSince2001(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - DomainService::Date::referenceDateSince1970;
}

// ---- reading ----

const Json& member(const Json& object, std::string_view key, const std::string& path) {
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null()) throw json::DecodeError(json::childPath(path, key), "missing required key");
    return *found;
}

const Json* optionalMember(const Json& object, std::string_view key) {
    auto found = object.find(std::string(key));
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// [key1, value1, key2, value2, ...] with whole-number keys.
template <class Value>
std::vector<std::pair<std::int64_t, Value>> alternating(const Json& array, const std::string& path,
                                                        const std::function<Value(const Json&, const std::string&)>& read) {
    if (!array.is_array()) json::throwType(path, "an array", array);
    if (array.size() % 2 != 0) throw json::DecodeError(path, "an odd number of elements");
    std::vector<std::pair<std::int64_t, Value>> pairs;
    pairs.reserve(array.size() / 2);
    for (std::size_t i = 0; i < array.size(); i += 2)
        pairs.emplace_back(json::decodeValue<std::int64_t>(array[i], json::indexPath(path, i)),
                           read(array[i + 1], json::indexPath(path, i + 1)));
    return pairs;
}

Entry readEntry(const Json& value, const std::string& path) { return json::decodeValue<Entry>(value, path); }

Snapshot::Ref readRef(const Json& value, const std::string& path) {
    json::ObjectReader in(value, path);
    if (!value.is_object()) json::throwType(path, "an object", value);
    return {in.required<std::string>("kind"), in.required<std::string>("id"), in.optional<std::string>("space"),
            in.optional<std::string>("contentIdentity")};
}

Snapshot decodeSnapshot(std::string_view text) {
    const Json root = json::parse(text);
    if (!root.is_object()) json::throwType("", "an object", root);
    Snapshot snapshot;
    json::ObjectReader in(root, "");
    snapshot.format = in.optional<std::int64_t>("format");
    snapshot.savedAt = in.optional<double>("savedAt");
    snapshot.rank = in.required<std::int64_t>("rank");
    for (auto& [key, entry] : alternating<Entry>(member(root, "entries", ""), "entries", readEntry))
        snapshot.entries.emplace_back(ItemIdentifier(key), std::move(entry));
    for (auto& [key, ref] : alternating<Snapshot::Ref>(member(root, "refs", ""), "refs", readRef))
        snapshot.refs.emplace_back(ItemIdentifier(key), std::move(ref));

    const Json& media = member(root, "versionMedia", "");
    if (!media.is_object()) json::throwType("versionMedia", "an object", media);
    for (const auto& [id, value] : media.items()) {
        const std::string path = json::childPath("versionMedia", id);
        if (value.is_null()) {
            snapshot.versionMedia.emplace(id, std::nullopt);
            continue;
        }
        if (!value.is_object()) json::throwType(path, "an object", value);
        json::ObjectReader fields(value, path);
        snapshot.versionMedia.emplace(id, OrvSource::VersionMediaInfo{fields.optional<std::string>("fileName"),
                                                                      fields.optional<std::string>("mediaType"),
                                                                      fields.required<std::int64_t>("size")});
    }

    if (const Json* spaces = optionalMember(root, "spaces")) {
        snapshot.spaces.emplace();
        for (auto& [key, space] : alternating<std::string>(*spaces, "spaces", json::decodeValue<std::string>))
            snapshot.spaces->emplace_back(ItemIdentifier(key), std::move(space));
    }
    if (const Json* bodies = optionalMember(root, "docBodies")) {
        auto readBody = [](const Json& value, const std::string& path) {
            auto bytes = platform::base64Decoded(json::decodeValue<std::string>(value, path), platform::Base64Rules{});
            if (!bytes) throw json::DecodeError(path, "not Base64");
            return std::move(*bytes);
        };
        for (auto& [key, body] : alternating<std::string>(*bodies, "docBodies", readBody))
            snapshot.docBodies.emplace_back(ItemIdentifier(key), std::move(body));
    }
    if (const Json* containers = optionalMember(root, "docContainers"))
        for (const auto key : json::decodeValue<std::vector<std::int64_t>>(*containers, "docContainers"))
            snapshot.docContainers.emplace_back(key);
    if (const Json* changes = optionalMember(root, "changes")) {
        auto readChange = [](const Json& value, const std::string& path) {
            if (!value.is_object()) json::throwType(path, "an object", value);
            json::ObjectReader fields(value, path);
            OrvSource::RankChanges change;
            change.updated = fields.required<std::vector<Entry>>("updated");
            for (const auto key : fields.required<std::vector<std::int64_t>>("deleted")) change.deleted.emplace_back(key);
            return change;
        };
        for (auto& [rank, change] : alternating<OrvSource::RankChanges>(*changes, "changes", readChange))
            snapshot.changes.insert_or_assign(rank, std::move(change));
    }
    if (const Json* former = optionalMember(root, "formerVersions")) {
        if (!former->is_object()) json::throwType("formerVersions", "an object", *former);
        snapshot.formerVersions = OrvFormerVersions::decode(json::ObjectReader(*former, "formerVersions"));
    }
    return snapshot;
}

}  // namespace

// ---- locations ---------------------------------------------------------------------------

std::optional<std::filesystem::path> OrvSource::snapshotLocation() const {
    if (snapshotFile) return snapshotFile;
    return snapshotFileURL(ledger_.file() ? std::optional(ledger_.file()->parent_path()) : std::nullopt, domainIdentifier);
}

// ---- saving ------------------------------------------------------------------------------

struct OrvSource::SnapshotSave {
    // One rank of the history as saved: its updated entries without the restamps.
    struct Rank {
        std::int64_t rank = 0;
        std::vector<Entry> updated;
        std::vector<ItemIdentifier> deleted;
    };

    std::uint64_t number = 0;  // saves are numbered in the order they are taken
    std::filesystem::path location;
    double savedAt = 0;  // seconds since 2001
    std::int64_t rank = 0;
    std::vector<std::pair<ItemIdentifier, Entry>> entries;
    std::vector<std::pair<ItemIdentifier, OrvRef>> refs;
    std::vector<std::pair<ItemIdentifier, SharedString>> spaces;
    std::map<std::string, std::optional<VersionMediaInfo>> versionMedia;
    std::vector<std::pair<ItemIdentifier, std::string>> docBodies;
    std::vector<ItemIdentifier> docContainers;
    std::vector<Rank> changes;  // newest first
    OrvFormerVersions formerVersions;
};

namespace {

// The members of a snapshot in key order, as canonical JSON writes them.
void writeSnapshotText(const OrvSource::SnapshotSave& save, std::string& out) {
    using json::text::integer;
    const auto identifier = [&](ItemIdentifier value) { integer(out, value.rawValue); };
    // [key1, value1, key2, value2, ...]
    const auto alternating = [&](const auto& pairs, const auto& writeValue) {
        out += '[';
        bool first = true;
        for (const auto& [key, value] : pairs) {
            if (!first) out += ',';
            first = false;
            identifier(key);
            out += ',';
            writeValue(value);
        }
        out += ']';
    };
    const auto entry = [&](const Entry& value) { json::writeValue(value, out); };
    const auto string = [&](std::string_view value) { json::text::string(out, value); };

    out += "{\"changes\":[";
    for (std::size_t i = 0; i < save.changes.size(); ++i) {
        const auto& change = save.changes[i];
        if (i > 0) out += ',';
        integer(out, change.rank);
        out += ",{\"deleted\":[";
        for (std::size_t j = 0; j < change.deleted.size(); ++j) {
            if (j > 0) out += ',';
            identifier(change.deleted[j]);
        }
        out += "],\"updated\":[";
        for (std::size_t j = 0; j < change.updated.size(); ++j) {
            if (j > 0) out += ',';
            entry(change.updated[j]);
        }
        out += "]}";
    }
    out += "],\"docBodies\":";
    alternating(save.docBodies, [&](const std::string& body) { string(platform::base64Encoded(body)); });
    out += ",\"docContainers\":[";
    for (std::size_t i = 0; i < save.docContainers.size(); ++i) {
        if (i > 0) out += ',';
        identifier(save.docContainers[i]);
    }
    out += "],\"entries\":";
    alternating(save.entries, entry);
    out += ",\"format\":";
    integer(out, OrvSource::snapshotFormat);
    out += ",\"formerVersions\":";
    json::writeValue(save.formerVersions, out);
    out += ",\"rank\":";
    integer(out, save.rank);
    out += ",\"refs\":";
    alternating(save.refs, [&](const OrvSource::OrvRef& ref) {
        using Kind = OrvSource::OrvRef::Kind;
        out += '{';
        if (ref.kind == Kind::attachment && ref.contentIdentity) {
            out += "\"contentIdentity\":";
            string(*ref.contentIdentity);
            out += ',';
        }
        out += "\"id\":";
        string(ref.id);
        out += ",\"kind\":";
        out += ref.kind == Kind::attachment ? "\"a\"" : ref.kind == Kind::version ? "\"v\"" : "\"d\"";
        out += ",\"space\":";
        string(ref.space.str());
        out += '}';
    });
    out += ",\"savedAt\":";
    json::text::number(out, save.savedAt);
    out += ",\"spaces\":";
    alternating(save.spaces, [&](const SharedString& space) { string(space.str()); });
    out += ",\"versionMedia\":{";
    bool first = true;
    for (const auto& [id, info] : save.versionMedia) {  // a std::map: keys in byte order
        if (!first) out += ',';
        first = false;
        string(id);
        out += ':';
        if (!info) {
            out += "null";
            continue;
        }
        out += '{';
        if (info->fileName) {
            out += "\"fileName\":";
            string(*info->fileName);
            out += ',';
        }
        if (info->mediaType) {
            out += "\"mediaType\":";
            string(*info->mediaType);
            out += ',';
        }
        out += "\"size\":";
        integer(out, info->size);
        out += '}';
    }
    out += "}}";
}

}  // namespace

std::shared_ptr<const OrvSource::SnapshotSave> OrvSource::persistAfterCommit() {
    if (isStopped()) return nullptr;
    const auto location = snapshotLocation();
    if (!location) return nullptr;
    const auto now = monotonicClock_->now();
    const double paceSeconds = std::max(
        snapshotWritePace, snapshotWriteRate > 0 ? static_cast<double>(lastSnapshotBytes.load()) / snapshotWriteRate : 0.0);
    const auto pace = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(paceSeconds));
    if (!lastSnapshotWrite || now - *lastSnapshotWrite >= pace) return takeSnapshotSave();
    // The floor is what keeps a rank from being handed out twice: it is written before the rank
    // is answered. The tree itself can wait: after a crash the feeds bring it up to date.
    persistRankFloor(*location);
    snapshotDue = true;
    if (pacedSnapshotWrite && !pacedSnapshotWrite.hasStarted() && !pacedSnapshotWrite.isCancelled()) return nullptr;
    const double delay = std::chrono::duration<double>(*lastSnapshotWrite + pace - now).count();
    pacedSnapshotWrite = onRefreshQueue(
        [](OrvSource& source) {
            std::shared_ptr<const SnapshotSave> save;
            {
                std::lock_guard guard(source.lock);
                if (source.snapshotDue) save = source.takeSnapshotSave();
            }
            if (save) source.writeSnapshot(*save);
        },
        delay);
    return nullptr;
}

void OrvSource::persistRankFloor(const std::filesystem::path& snapshot) {
    if (rankFloor >= rank) return;
    try {
        platform::AtomicFile::write(rankFloorURL(snapshot), json::encode(RankFloor{rank}));
        rankFloor = rank;
    } catch (const std::exception& error) {
        logger.error("rank floor persist failed: %{public}s", std::string(error.what()));
    }
}

void OrvSource::persistSnapshot() {
    if (auto save = takeSnapshotSave()) writeSnapshot(*save);
}

std::shared_ptr<const OrvSource::SnapshotSave> OrvSource::takeSnapshotSave() {
    if (isStopped()) return nullptr;  // a stopped builder's successor owns the files now
    const auto location = snapshotLocation();
    if (!location) return nullptr;
    snapshotDue = false;
    lastSnapshotWrite = monotonicClock_->now();
    persistRankFloor(*location);

    auto save = std::make_shared<SnapshotSave>();
    save->number = ++snapshotSavesTaken;
    save->location = *location;
    save->savedAt = secondsSince2001(wallClock_->now());
    save->rank = rank;
    save->entries.assign(entries.begin(), entries.end());
    save->refs.assign(refs.begin(), refs.end());
    save->spaces.assign(entrySpace.begin(), entrySpace.end());
    {
        std::lock_guard guard(cacheLock);
        save->versionMedia = versionMedia;
    }
    save->docBodies.assign(docBodies.begin(), docBodies.end());
    save->docContainers.assign(docContainers.begin(), docContainers.end());
    save->formerVersions = formerVersions;

    // The history, newest first, up to the entry limit; restamps are not saved.
    std::int64_t total = 0;
    std::optional<std::int64_t> cut;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        const auto& [changeRank, change] = *it;
        SnapshotSave::Rank saved{changeRank, {}, change.deleted};
        for (const Entry& entry : change.updated)
            if (!change.restamped.contains(entry.identifier)) saved.updated.push_back(entry);
        const auto count = static_cast<std::int64_t>(saved.updated.size() + saved.deleted.size());
        if (total + count > persistedHistoryEntryLimit) {
            cut = changeRank;
            break;
        }
        total += count;
        save->changes.push_back(std::move(saved));
    }
    if (cut && historyCutLogged != cut) {
        historyCutLogged = cut;
        logger.error("anchor history persisted %ld of %ld ranks: rank %lld and older exceed %ld entries",
                     static_cast<long>(save->changes.size()), static_cast<long>(changes.size()),
                     static_cast<long long>(*cut), static_cast<long>(persistedHistoryEntryLimit));
    }
    return save;
}

void OrvSource::writeSnapshot(const SnapshotSave& save) {
    std::lock_guard guard(snapshotWriteLock_);
    if (isStopped() || save.number <= snapshotSavesWritten_.load()) return;
    snapshotSavesWritten_ = save.number;
    if (beforeSnapshotWrite) beforeSnapshotWrite();
    try {
        std::string text;
        text.reserve(lastSnapshotBytes.load() + lastSnapshotBytes.load() / 8);
        writeSnapshotText(save, text);
        lastSnapshotBytes = text.size();
        platform::AtomicFile::write(save.location, text);
    } catch (const std::exception& error) {
        logger.error("persist failed: %{public}s", std::string(error.what()));
    }
}

// ---- reading -----------------------------------------------------------------------------

void OrvSource::removeInterruptedSaves(const std::filesystem::path& snapshot) {
    // Only this builder writes its two files (a predecessor has stopped before it starts), so
    // any temporary file of theirs is left over from a save that was cut short.
    std::size_t removed = 0;
    for (const auto& record : {snapshot, rankFloorURL(snapshot)}) {
        try {
            removed += platform::AtomicFile::removeInterruptedWrites(record);
        } catch (const std::exception& error) {
            logger.error("cannot look for interrupted saves of %{public}s: %{public}s", record.filename().string(),
                         std::string(error.what()));
        }
    }
    if (removed > 0) logger.info("removed %ld temporary files of interrupted saves", static_cast<long>(removed));
}

Entry OrvSource::restoredEntry(const Entry& saved) {
    // What a refresh must grant again is taken away; an entry that grants nothing stays exactly as
    // saved, so a first tree equal to the saved one commits no change.
    const auto& info = *saved.userInfo;
    Entry entry = saved;
    if (info.deleteWarning || info.deleteWarningState) entry = withDeleteWarning(std::move(entry), std::nullopt);
    if (info.folderCapabilities.value_or(0) != 0) entry = withFolderCapabilities(std::move(entry), 0);
    if (info.fileCapabilities.value_or(0) != 0) entry = withFileCapabilities(std::move(entry), 0);
    return entry;
}

void OrvSource::readRankFloor() {
    const auto location = snapshotLocation();
    if (!location) return;
    const auto file = rankFloorURL(*location);
    try {
        auto bytes = platform::AtomicFile::read(file);
        if (!bytes) return;
        rankFloor = json::decode<RankFloor>(*bytes).rank;
    } catch (const std::exception& error) {
        logger.error("rank floor %{public}s unreadable, a cold start seeds from the clock alone: %{public}s",
                     file.filename().string(), std::string(error.what()));
    }
}

std::optional<double> OrvSource::restoreSnapshot() {
    {
        std::lock_guard guard(lock);
        readRankFloor();
    }
    const auto location = snapshotLocation();
    if (!location) return std::nullopt;
    const std::string name = location->filename().string();
    removeInterruptedSaves(*location);

    PersistedSnapshot snapshot;
    try {
        auto bytes = platform::AtomicFile::read(*location);
        if (!bytes) return std::nullopt;
        snapshot = decodeSnapshot(*bytes);
    } catch (const std::exception& error) {
        logger.error("saved snapshot %{public}s discarded, starting cold: %{public}s", name, std::string(error.what()));
        // Kept aside rather than overwritten by the next save, so nothing is lost.
        try {
            platform::AtomicFile::moveAside(*location, *wallClock_);
        } catch (const std::exception& moveError) {
            logger.error("saved snapshot %{public}s could not be kept aside: %{public}s", name,
                         std::string(moveError.what()));
        }
        return std::nullopt;
    }
    if (snapshot.format && *snapshot.format != snapshotFormat) {
        logger.error("saved snapshot %{public}s is format %ld, this build reads %ld; discarded, starting cold", name,
                     static_cast<long>(*snapshot.format), static_cast<long>(snapshotFormat));
        return std::nullopt;
    }
    {
        std::lock_guard guard(lock);
        applyRestoredSnapshot(snapshot, asciiLowercased(domainIdentifier));
        if (snapshot.rank < rankFloor) {
            // The floor was written and the snapshot was not (a kill between the two): the ranks
            // above the snapshot were handed out for trees that are lost. Those anchors expire;
            // the tree goes on past the floor, and anchors up to the snapshot stay answerable.
            lostRanks = {snapshot.rank, rankFloor};
            rank = rankFloor == INT64_MAX ? rankFloor : rankFloor + 1;
            logger.error("saved snapshot %{public}s at rank %lld is behind the rank floor %lld; restored at rank %lld, "
                         "anchors above %lld expire",
                         name, static_cast<long long>(snapshot.rank), static_cast<long long>(rankFloor),
                         static_cast<long long>(rank), static_cast<long long>(snapshot.rank));
        }
    }
    if (!snapshot.savedAt) return std::nullopt;
    return secondsSince2001(wallClock_->now()) - *snapshot.savedAt;
}

void OrvSource::applyRestoredSnapshot(const PersistedSnapshot& snapshot, const std::string& fallbackSpace) {
    entries.clear();
    entries.reserve(snapshot.entries.size());
    for (const auto& [identifier, entry] : snapshot.entries) entries.insert_or_assign(identifier, restoredEntry(entry));
    childIndex = makeChildIndex(entries);

    // Each space's id made once and shared by its entries and refs.
    std::map<std::string, SharedString, std::less<>> shared;
    auto sharedText = [&](std::string text) -> const SharedString& {
        auto found = shared.find(text);
        if (found == shared.end()) found = shared.emplace(text, SharedString(text)).first;
        return found->second;
    };

    refs.clear();
    for (const auto& [identifier, saved] : snapshot.refs) {
        const SharedString& space = sharedText(asciiLowercased(saved.space.value_or(fallbackSpace)));
        if (saved.kind == "v")
            refs.insert_or_assign(identifier, OrvRef::version(space, saved.id));
        else if (saved.kind == "d")
            refs.insert_or_assign(identifier, OrvRef::doc(space, saved.id));
        else
            refs.insert_or_assign(identifier, OrvRef::attachment(space, saved.id, saved.contentIdentity));
    }

    entrySpace.clear();
    if (snapshot.spaces) {
        for (const auto& [identifier, space] : *snapshot.spaces) entrySpace.insert_or_assign(identifier, sharedText(space));
    } else {
        const SharedString& space = sharedText(fallbackSpace);
        for (const auto& [identifier, entry] : entries) entrySpace.insert_or_assign(identifier, space);
    }
    docBodies.clear();
    for (const auto& [identifier, body] : snapshot.docBodies) docBodies.insert_or_assign(identifier, body);
    docContainers = IdentifierSet(snapshot.docContainers.begin(), snapshot.docContainers.end());
    rank = snapshot.rank;
    lostRanks.reset();

    changes.clear();
    for (std::int64_t at = rank; changes.size() < historyRankLimit; --at) {
        auto saved = snapshot.changes.find(at);
        if (saved == snapshot.changes.end()) break;
        changes.emplace(at, RankChanges{saved->second.updated, saved->second.deleted, {}});
        if (at == INT64_MIN) break;
    }
    formerVersions = snapshot.formerVersions.value_or(OrvFormerVersions{});
    {
        std::lock_guard guard(cacheLock);
        versionMedia = snapshot.versionMedia;
    }
    lastRefresh.reset();

    if (entries.empty()) return;
    // The restored tree is as old as its save: an item it does not hold may have come since (the
    // file manager may know it from the tree of the process before), so such an item is not
    // answered "no such item" until a build from the service's complete rows has been installed
    // (which sets versionsComplete); until then a lookup of it asks to try again.
    if (!isReady) {
        isReady = true;
        ready.signal();
    }
    logger.info("restored snapshot rank %lld with %ld entries, %ld ranks of history", static_cast<long long>(rank),
                static_cast<long>(entries.size()), static_cast<long>(changes.size()));
}
