/*
 * Holds the emulated service's data and the steps that load, number and describe it. loadFixture
 * decodes a JSON text into a fresh State, users before spaces before API keys because later
 * records refer to earlier ones, and swaps it in under the lock. Afterwards the lookups of State
 * and Space find records, and appendOp numbers a change, logs it in its space and hands it to the
 * listener. Lookups return pointers into the state, good only while it is held and its containers
 * don't move their elements. dumpState takes the same lock to describe the state as JSON.
 */
#include "emulator/EmulatorModel.h"

#include "emulator/EmulatorCrypto.h"
#include "emulator/GeneratedBytes.h"

#include <algorithm>
#include <limits>

namespace emulator {

using json::Json;
using json::ObjectReader;
namespace Sync = OrvContract::Sync;

const Member* Space::member(const std::string& userId) const {
    for (const auto& m : members)
        if (m.userId == userId) return &m;
    return nullptr;
}

// Groups attachments and folders by item and keeps the result until its stamp changes. The stamp
// joins the attachments' edit count, the space's sync id and the number of folders. A folder moved
// to another item changes neither count, so such a move has to raise syncId, as appendOp does, for
// the index to follow.
const Space::ItemIndex& Space::byItem() {
    const ItemIndexStamp now{attachments.edits(), syncId, folders.size()};
    if (itemIndex_.stamp == now) return itemIndex_.index;
    ItemIndex& index = itemIndex_.index;
    index = {};
    // The stamp was taken before this walk, so the walk must not count as an edit; it reads
    // through a const view. Attachments are kept as pointers, which is why the index can't outlive
    // changes to their container.
    for (const auto& [id, a] : std::as_const(attachments))
        if (a.row.itemId) index.attachments[*a.row.itemId].push_back(&a);
    for (const auto& [id, f] : folders)
        if (f.itemId) index.folders[*f.itemId].push_back(id);
    itemIndex_.stamp = now;
    return index;
}

User* State::userById(const std::string& id) {
    for (auto& u : users)
        if (u.id == id) return &u;
    return nullptr;
}

User* State::userByEmail(const std::string& email) {
    // Addresses match whatever their ASCII case, while ids are compared exactly and have to be
    // passed in the lower case they are stored in.
    std::string wanted = asciiLowercased(email);
    for (auto& u : users)
        if (asciiLowercased(u.email) == wanted) return &u;
    return nullptr;
}

Space* State::space(const std::string& id) {
    for (auto& s : spaces)
        if (s.id == id) return &s;
    return nullptr;
}

Space* State::spaceOfAttachment(const std::string& id) {
    for (auto& s : spaces)
        if (s.attachments.count(id)) return &s;
    return nullptr;
}

Space* State::spaceOfVersion(const std::string& id) {
    for (auto& s : spaces)
        if (s.versions.count(id)) return &s;
    return nullptr;
}

Space* State::spaceOfDocument(const std::string& id) {
    for (auto& s : spaces)
        if (s.docs.count(id)) return &s;
    return nullptr;
}

EmulatorModel::EmulatorModel(std::shared_ptr<platform::WallClock> clock) : clock_(std::move(clock)) {}

// Adds the space's other bytes, the size of each version of each attachment, and completed uploads
// that no version refers to yet. Old versions count as much as the current one, and so do those of
// attachments marked deleted.
std::int64_t State::usedBytes(const Space& space) const {
    // Sizes come from clients' ops too: the sum stops at the largest count instead of wrapping.
    std::int64_t used = space.storageOtherBytes;
    auto add = [&](std::int64_t bytes) {
        // The room left is tested before adding, since the addition itself would overflow. At the
        // largest count the room is 0 and further sizes leave the sum there. The subtraction
        // relies on used not being negative; readStorage refuses a negative start.
        if (bytes > 0) used = bytes > std::numeric_limits<std::int64_t>::max() - used ? std::numeric_limits<std::int64_t>::max() : used + bytes;
    };
    std::set<std::string> registered;
    for (const auto& [_, a] : space.attachments)
        for (const auto& v : a.versions) {
            add(v.row.size.value_or(0));
            if (!v.objectKey.empty()) registered.insert(v.objectKey);
        }
    // A 100-byte upload counts here once completed; when a version takes over its object key, it
    // counts there instead. Without the registered set it would count as 200.
    for (const auto& [_, u] : uploads)
        if (u.spaceId == space.id && u.state == Upload::State::completed && !registered.count(objectKey(u.bucket, u.path)))
            add(u.storedBytes);
    return used;
}

// A key that is absent leaves the space's setting alone; one that is present without a value
// removes the limit, or sets the other bytes to 0. loadSpace relies on the first case to keep the
// defaults.
void readStorage(Space& space, const ObjectReader& in) {
    auto size = [&](std::string_view key) {
        auto value = in.optional<std::int64_t>(key);
        if (value && *value < 0) throw json::DecodeError(json::childPath(in.path(), key), "a negative size");
        return value;
    };
    if (in.has("storageLimitBytes")) space.storageLimitBytes = size("storageLimitBytes");
    if (in.has("storageOtherBytes")) space.storageOtherBytes = size("storageOtherBytes").value_or(0);
    if (in.has("maxFileBytes")) space.maxFileBytes = size("maxFileBytes");
}

// With a seed, bytes are made for just the range asked for, so a large object needn't be kept in
// memory. For stored bytes a count past the end is cut short, while a first past the end makes
// substr throw.
std::string StoredObject::slice(std::uint64_t first, std::uint64_t count) const {
    if (seed) return generatedBytes(*seed, first, static_cast<std::size_t>(count));
    return bytes.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
}

namespace {

// Fixture records. Every one decodes through the strict codec, so a bad fixture fails with the
// key path of its first fault.

std::string requiredId(const ObjectReader& in, std::string_view key) {
    // Lower case here is what lets the exact comparisons elsewhere find an id that the fixture
    // wrote in capitals.
    auto id = in.required<std::string>(key);
    if (!isUUID(id)) throw json::DecodeError(json::childPath(in.path(), key), "not a UUID");
    return asciiLowercased(id);
}

std::vector<std::uint8_t> requiredBase64Url(const ObjectReader& in, std::string_view key) {
    auto bytes = fromBase64Url(in.required<std::string>(key));
    if (!bytes || bytes->empty()) throw json::DecodeError(json::childPath(in.path(), key), "not base64url");
    return *bytes;
}

std::string contentOf(const ObjectReader& in, const std::string& textKey, const std::string& base64Key) {
    // Plain text wins when both keys are given; with neither, the content is empty and that isn't
    // an error.
    if (auto text = in.optional<std::string>(textKey)) return *text;
    if (auto encoded = in.optional<std::string>(base64Key)) {
        auto bytes = fromBase64(*encoded);
        if (!bytes) throw json::DecodeError(json::childPath(in.path(), base64Key), "not base64");
        return std::string(bytes->begin(), bytes->end());
    }
    return {};
}

template <class T>
std::vector<Json> arrayOf(const ObjectReader& in, std::string_view key) {
    return in.value<std::vector<Json>>(key, {});
}

// Hands each object of a list to body, in order, with a reader that knows its place, so a fault
// inside names the list and index. An absent list counts as empty; a value that isn't a list, or
// an element that isn't an object, throws.
void forEachObject(const ObjectReader& in, std::string_view key,
                   const std::function<void(const ObjectReader&)>& body) {
    if (!in.hasValue(key)) return;
    const Json& list = in.raw().at(std::string(key));
    std::string path = json::childPath(in.path(), key);
    if (!list.is_array()) json::throwType(path, "an array", list);
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string itemPath = json::indexPath(path, i);
        if (!list[i].is_object()) json::throwType(itemPath, "an object", list[i]);
        body(ObjectReader(list[i], itemPath));
    }
}

// Replaces an object already stored under the key. The key is returned so that a row can note it
// in the same step.
std::string storeObject(State& state, const std::string& key, std::string bytes, const std::string& contentType) {
    state.objects[key] = StoredObject{std::move(bytes), contentType};
    return key;
}

// Builds the space in a local and adds it to the state at the end, so a fault part-way leaves no
// half-filled space there. Where a missing time is filled in, it is with now, one text for the
// whole fixture.
void loadSpace(State& state, const ObjectReader& in, const std::string& now) {
    Space space;
    space.id = requiredId(in, "id");
    space.name = in.required<std::string>("name");
    space.archivedAt = in.optional<std::string>("archivedAt");
    space.updatedAt = in.value<std::string>("updatedAt", now);
    // Each known capability starts at 1 and the fixture then overrides single ones, so it need
    // list only what differs: 0 for one name leaves the rest at 1.
    for (auto capability : OrvContract::allCases<Sync::Capability>())
        space.capabilities[std::string(OrvContract::rawValue(capability))] = 1;
    if (in.hasValue("capabilities"))
        for (auto& [key, value] : in.required<std::map<std::string, int>>("capabilities")) space.capabilities[key] = value;
    readStorage(space, in);

    forEachObject(in, "members", [&](const ObjectReader& m) {
        Member member{requiredId(m, "userId"), m.required<OrvContract::Role>("role")};
        // Users have to be loaded before spaces for this test to find them.
        if (!state.userById(member.userId))
            throw json::DecodeError(json::childPath(m.path(), "userId"), "no such user");
        space.members.push_back(member);
    });
    forEachObject(in, "projectLevels", [&](const ObjectReader& l) {
        space.levels[{requiredId(l, "userId"), requiredId(l, "projectId")}] = l.required<OrvContract::ProjectLevel>("level");
    });
    forEachObject(in, "items", [&](const ObjectReader& r) {
        auto row = Sync::ItemRow::decode(r);
        row.id = asciiLowercased(row.id);
        row.spaceId = space.id;
        if (!row.createdAt) row.createdAt = now;
        if (!row.updatedAt) row.updatedAt = now;
        // An item with no parent is its own root. A child without a root stays so: its root isn't
        // worked out from the parent chain.
        if (!row.rootProjectId) row.rootProjectId = row.parentId ? std::nullopt : std::optional(row.id);
        space.items[row.id] = row;
    });
    forEachObject(in, "folders", [&](const ObjectReader& r) {
        auto row = Sync::AttachmentFolderRow::decode(r);
        if (!row.createdAt) row.createdAt = now;
        if (!row.updatedAt) row.updatedAt = now;
        space.folders[row.id] = row;
    });
    forEachObject(in, "attachments", [&](const ObjectReader& r) {
        Attachment a;
        a.row = Sync::AttachmentRow::decode(r);
        if (!a.row.createdAt) a.row.createdAt = now;
        if (!a.row.updatedAt) a.row.updatedAt = now;
        // The default matters below: only a file whose source is upload gets content and a
        // version.
        if (!a.row.source) a.row.source = "upload";
        a.shareLinks = r.value<std::int64_t>("shareLinks", 0);
        a.usageVersions = r.value<std::int64_t>("usageVersions", 0);
        a.usageComplete = r.value<bool>("usageComplete", true);
        if (a.shareLinks < 0 || a.usageVersions < 0)
            throw json::DecodeError(json::childPath(r.path(), "shareLinks"), "a negative usage count");
        a.externalUrl = r.optional<std::string>("externalUrl");
        if (a.row.source == "upload") {
            std::string bytes = contentOf(r, "content", "contentBase64");
            // The id from the fixture is kept, or a fresh one made, and written back to the row,
            // so that row and version name the same id.
            std::string versionId = a.row.currentVersionId.value_or(randomUUID());
            a.row.currentVersionId = versionId;
            // Size and hash come from the actual bytes and replace what the fixture says. Both are
            // taken before the bytes are moved into the object store below.
            a.row.fileSize = static_cast<std::int64_t>(bytes.size());
            a.row.contentHash = sha256Hex(bytes);
            std::string path = "fixtures/" + a.row.itemId.value_or("") + "/" + a.row.id + "/" + versionId;
            FileVersion v;
            v.row.id = versionId;
            v.row.attachmentId = a.row.id;
            v.row.size = a.row.fileSize;
            v.row.contentType = a.row.fileType;
            v.row.contentHash = a.row.contentHash;
            v.row.status = "ready";
            v.row.createdAt = a.row.createdAt;
            v.objectKey = storeObject(state, objectKey("attachments", path), std::move(bytes),
                                      a.row.fileType.value_or("application/octet-stream"));
            a.versions.push_back(std::move(v));
        }
        if (r.hasValue("thumbnailBase64"))
            a.thumbnailKey = storeObject(state, objectKey("thumbnails", a.row.id), contentOf(r, "", "thumbnailBase64"), "image/png");
        space.attachments[a.row.id] = std::move(a);
    });
    forEachObject(in, "versions", [&](const ObjectReader& r) {
        ProjectVersion v;
        v.row = Sync::VersionRow::decode(r);
        if (!v.row.createdAt) v.row.createdAt = now;
        // Without media the version has no media key, and handleMcp then answers that its media
        // isn't found.
        if (r.hasValue("mediaBase64") || r.hasValue("media"))
            v.mediaKey = storeObject(state, objectKey("media", v.row.id), contentOf(r, "media", "mediaBase64"),
                                     v.row.audioAsset && v.row.audioAsset->mediaType ? *v.row.audioAsset->mediaType
                                                                                     : "application/octet-stream");
        if (r.hasValue("thumbnailBase64"))
            v.thumbnailKey = storeObject(state, objectKey("thumbnails", v.row.id), contentOf(r, "", "thumbnailBase64"), "image/png");
        space.versions[v.row.id] = std::move(v);
    });
    forEachObject(in, "docs", [&](const ObjectReader& r) {
        Document d;
        d.row = Sync::DocRow::decode(r);
        d.row.spaceId = space.id;
        if (!d.row.createdAt) d.row.createdAt = now;
        if (!d.row.updatedAt) d.row.updatedAt = now;
        if (!d.row.scopeType) d.row.scopeType = "space";
        d.content = r.value<Json>("content", Json::array());
        d.markdown = r.value<std::string>("markdown", "");
        d.contentRev = r.value<std::int64_t>("contentRev", 1);
        d.baseToken = randomToken(24);
        space.docs[d.row.id] = std::move(d);
    });
    forEachObject(in, "docFolders", [&](const ObjectReader& r) {
        auto row = Sync::DocFolderRow::decode(r);
        row.spaceId = space.id;
        space.docFolders[row.id] = row;
    });
    if (in.hasValue("generate")) {
        // A large space made on load: projects, each with folders and files of a few bytes.
        ObjectReader g(in.raw().at("generate"), json::childPath(in.path(), "generate"));
        auto projects = g.required<std::int64_t>("projects");
        auto files = g.required<std::int64_t>("filesPerProject");
        auto foldersPer = g.value<std::int64_t>("foldersPerProject", 0);
        // Folders and files of all projects count together: 1000 projects with 1990 files and 10
        // folders each make 2'000'000 rows and still pass.
        if (projects < 0 || files < 0 || foldersPer < 0 || projects * (files + foldersPer) > 2'000'000)
            throw json::DecodeError(g.path(), "too large");
        for (std::int64_t p = 0; p < projects; ++p) {
            Sync::ItemRow item;
            item.id = randomUUID();
            item.spaceId = space.id;
            item.rootProjectId = item.id;
            item.depth = 0;
            item.title = "Project " + std::to_string(p + 1);
            item.createdAt = item.updatedAt = now;
            std::vector<std::string> folderIds;
            for (std::int64_t f = 0; f < foldersPer; ++f) {
                Sync::AttachmentFolderRow folder;
                folder.id = randomUUID();
                folder.itemId = item.id;
                folder.name = "Folder " + std::to_string(f + 1);
                folder.position = static_cast<double>(f);
                folder.createdAt = folder.updatedAt = now;
                folderIds.push_back(folder.id);
                space.folders[folder.id] = folder;
            }
            for (std::int64_t f = 0; f < files; ++f) {
                Attachment a;
                a.row.id = randomUUID();
                a.row.itemId = item.id;
                a.row.projectId = item.id;
                // Files with an even index stay outside folders; odd ones are spread by remainder.
                // With three folders, index 1 goes to folder 1, index 3 to folder 0 and index 5 to
                // folder 2, counting from 0.
                if (!folderIds.empty() && f % 2 == 1) a.row.folderId = folderIds[static_cast<std::size_t>(f) % folderIds.size()];
                a.row.fileName = "file-" + std::to_string(f + 1) + ".txt";
                a.row.fileType = "text/plain";
                a.row.fileSize = 0;
                a.row.source = "upload";
                a.row.currentVersionId = randomUUID();
                a.row.createdAt = a.row.updatedAt = now;
                // Generated files are empty: size 0, no object stored and no object key on the
                // version. They add nothing to usedBytes and get no download address.
                FileVersion v;
                v.row.id = *a.row.currentVersionId;
                v.row.attachmentId = a.row.id;
                v.row.size = 0;
                a.versions.push_back(std::move(v));
                space.attachments[a.row.id] = std::move(a);
            }
            space.items[item.id] = std::move(item);
        }
    }
    state.spaces.push_back(std::move(space));
}

void loadUser(State& state, const ObjectReader& in) {
    User user;
    user.id = requiredId(in, "id");
    user.email = in.required<std::string>("email");
    user.name = in.value<std::string>("name", user.email);
    // A user without a password gets neither salt nor hash. The salt goes in front of the
    // password, so a check has to join them in the same order.
    if (auto password = in.optional<std::string>("password")) {
        user.passwordSalt = randomToken(16);
        user.passwordHash = sha256Hex(user.passwordSalt + *password);
    }
    user.providers = in.value<std::vector<std::string>>("providers", {});
    forEachObject(in, "passkeys", [&](const ObjectReader& p) {
        user.passkeys.push_back(Passkey{requiredBase64Url(p, "credentialId"), requiredBase64Url(p, "publicKey"), 0});
    });
    // The ids are already in lower case, so the same id in other capitals counts as a duplicate.
    if (state.userById(user.id)) throw json::DecodeError(json::childPath(in.path(), "id"), "duplicate user");
    state.users.push_back(std::move(user));
}

}  // namespace

// Decodes into next without the lock and takes it only for the swap. A fixture that fails throws
// before that, so the running state stays as it was.
void EmulatorModel::loadFixture(const std::string& text) {
    State next;
    try {
        Json root = json::parse(text);
        if (!root.is_object()) json::throwType("", "an object", root);
        ObjectReader in(root, "");
        std::string now = isoTime(clock_->now());
        next.publishableKey = in.required<std::string>("publishableKey");
        next.rpId = in.value<std::string>("rpId", "app.orvale.io");
        forEachObject(in, "users", [&](const ObjectReader& u) { loadUser(next, u); });
        forEachObject(in, "spaces", [&](const ObjectReader& s) { loadSpace(next, s, now); });
        forEachObject(in, "apiKeys", [&](const ObjectReader& k) {
            ApiKey key{sha256Hex(k.required<std::string>("key")), requiredId(k, "userId"), requiredId(k, "spaceId")};
            if (!next.space(key.spaceId)) throw json::DecodeError(json::childPath(k.path(), "spaceId"), "no such space");
            next.apiKeys.push_back(key);
        });
    } catch (const json::DecodeError& e) {
        throw FixtureError(std::string("fixture: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    state_ = std::move(next);
}

// Takes no lock, so it has to be called with the state already held. Numbering, logging and
// publishing happen in one go, so ops are published in the order of their ids.
std::int64_t EmulatorModel::appendOp(State& state, Space& space, Json op, const std::string& actorId, bool broadcast,
                                     std::optional<std::chrono::system_clock::time_point> at) {
    const std::int64_t syncId = ++space.syncId;
    std::string serverTs = isoTime(at.value_or(clock_->now()));
    // syncId and actorId are set over what op holds, but a spaceId it brings is kept.
    op["syncId"] = syncId;
    op["actorId"] = actorId;
    if (!op.contains("spaceId")) op["spaceId"] = space.id;
    Json entry = {{"syncId", syncId}, {"serverTs", serverTs}, {"op", std::move(op)}};
    // The entry is turned into text once; the log, the frame and dumpState use that text. The
    // oldest entries then leave from the front until retainedOps is met.
    space.log.push_back(LoggedOp{syncId, json::dump(entry)});
    while (space.log.size() > state.retainedOps) space.log.pop_front();
    if (broadcast && listener_) {
        // The entry is JSON already, so the frame is joined as text around it. For op 8 lastSyncId
        // is 7, which lets a receiver see whether it missed one.
        std::string frame = "{\"lastSyncId\":" + std::to_string(syncId - 1) + ",\"ops\":[" + space.log.back().entry +
                            "],\"syncId\":" + std::to_string(syncId) + ",\"type\":\"delta\"}";
        listener_->publish(space.id, std::make_shared<const std::string>(std::move(frame)));
    }
    return syncId;
}

void EmulatorModel::revokeSockets(const std::string& spaceId, const std::string& userId) {
    // Without a listener this and the two methods below do nothing.
    if (listener_) listener_->revoke(spaceId, userId);
}

void EmulatorModel::publishFrame(const std::string& spaceId, std::string frame) {
    if (listener_) listener_->publish(spaceId, std::make_shared<const std::string>(std::move(frame)));
}

void EmulatorModel::closeSockets(const std::string& spaceId, int code, const std::string& reason) {
    if (listener_) listener_->close(spaceId, code, reason);
}

std::string EmulatorModel::dumpState() {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    Json users = Json::array();
    for (const auto& u : state_.users)
        users.push_back({{"id", u.id}, {"email", u.email}, {"name", u.name}, {"passkeys", u.passkeys.size()}});
    out["users"] = users;
    std::int64_t liveSessions = 0;
    // Ended sessions can still be in the map and are left out of the count.
    for (const auto& [_, s] : state_.sessions) liveSessions += s.ended ? 0 : 1;
    out["sessions"] = liveSessions;
    Json spaces = Json::array();
    for (const auto& s : state_.spaces) {
        Json space = {{"id", s.id}, {"name", s.name}, {"syncId", s.syncId}, {"updatedAt", s.updatedAt}};
        Json members = Json::array();
        for (const auto& m : s.members)
            members.push_back({{"userId", m.userId}, {"role", OrvContract::rawValue(m.role)}});
        space["members"] = members;
        space["capabilities"] = s.capabilities;
        Json storage = {{"usedBytes", state_.usedBytes(s)}};
        if (s.storageLimitBytes) storage["limitBytes"] = *s.storageLimitBytes;
        if (s.maxFileBytes) storage["maxFileBytes"] = *s.maxFileBytes;
        space["storage"] = storage;
        Json items = Json::array(), folders = Json::array(), files = Json::array(), versions = Json::array(),
             docs = Json::array(), docFolders = Json::array();
        for (const auto& [_, r] : s.items) items.push_back(json::encodeValue(r));
        for (const auto& [_, r] : s.folders) folders.push_back(json::encodeValue(r));
        for (const auto& [_, a] : s.attachments) {
            Json row = json::encodeValue(a.row);
            Json list = Json::array();
            for (const auto& v : a.versions) list.push_back(json::encodeValue(v.row));
            row["versions"] = list;
            files.push_back(row);
        }
        for (const auto& [_, v] : s.versions) versions.push_back(json::encodeValue(v.row));
        for (const auto& [_, d] : s.docs) {
            Json row = json::encodeValue(d.row);
            row["markdown"] = d.markdown;
            row["contentRev"] = d.contentRev;
            docs.push_back(row);
        }
        for (const auto& [_, r] : s.docFolders) docFolders.push_back(json::encodeValue(r));
        space["items"] = items;
        space["folders"] = folders;
        space["attachments"] = files;
        space["versions"] = versions;
        space["docs"] = docs;
        space["docFolders"] = docFolders;
        // The retained op log, oldest first: each op with its sync id, actor and server time.
        Json ops = Json::array();
        // Each entry is parsed back, or it would appear as a quoted string.
        for (const auto& logged : s.log) ops.push_back(json::parse(logged.entry));
        space["ops"] = ops;
        spaces.push_back(space);
    }
    out["spaces"] = spaces;
    Json uploads = Json::array();
    for (const auto& [id, u] : state_.uploads) {
        // The names are picked by the numeric value of the state, so their order has to follow
        // Upload::State, starting from 0.
        static constexpr const char* names[] = {"open", "completed", "aborted"};
        uploads.push_back({{"id", id}, {"path", u.path}, {"parts", u.parts.size()},
                           {"state", names[static_cast<int>(u.state)]}});
    }
    out["uploads"] = uploads;
    Json objects = Json::array();
    for (const auto& [key, o] : state_.objects) objects.push_back({{"key", key}, {"size", o.size()}});
    out["objects"] = objects;
    return json::canonical(out);
}

}  // namespace emulator
