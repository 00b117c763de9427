// The emulated service's state: users and their credentials, sessions, spaces with members, rows,
// stored objects, documents, trash, activity, uploads and one op log per space.
//
// Everything lives behind one mutex. Handlers run their logic inside `locked()` and do their I/O
// after it returns; the lock is never held across a socket read or write. The sync hub is told
// about new ops while the lock is held (so every socket sees them in sync id order) and only
// queues them in memory there.
#pragma once

#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvContractSyncRows.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace emulator {

// A fixture that does not decode; the message names the key path.
class FixtureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Passkey {
    std::vector<std::uint8_t> credentialId;
    std::vector<std::uint8_t> publicKey;  // DER SubjectPublicKeyInfo
    std::uint32_t signCount = 0;
};

struct User {
    std::string id;  // lower case
    std::string email;
    std::string passwordSalt;
    std::string passwordHash;  // hex SHA-256 of salt + password; empty: no password sign-in
    std::string name;
    std::vector<std::string> providers;  // browser sign-in providers ("google")
    std::vector<Passkey> passkeys;
};

// An MCP API key, kept as its digest.
struct ApiKey {
    std::string keyHash;
    std::string userId;
    std::string spaceId;
};

// One sign-in. Access and refresh tokens are kept as digests only.
struct Session {
    std::string id;
    std::string userId;
    std::string accessHash;
    platform::WallTime accessExpires;
    std::string refreshHash;            // the current refresh token
    std::set<std::string> usedRefresh;  // rotated-away refresh tokens: reuse ends the session
    bool ended = false;
};

// A single-use browser sign-in code.
struct AuthCode {
    std::string userId;
    std::string challenge;  // base64url SHA-256 of the verifier
    platform::WallTime expires;
};

struct PasskeyChallenge {
    std::vector<std::uint8_t> challenge;
    platform::WallTime expires;
};

struct Member {
    std::string userId;
    OrvContract::Role role = OrvContract::Role::member;
};

// One stored version of a file and where its bytes are.
struct FileVersion {
    OrvContract::Sync::AttachmentVersionRow row;
    std::string objectKey;  // see objectKey(); empty when no bytes are stored
};

// A row's JSON text, kept beside the row and written again once its table was reached for a
// change since (see AttachmentTable::edits). A copy starts without it.
template <class Row>
class RowText {
public:
    RowText() = default;
    RowText(const RowText&) {}
    RowText& operator=(const RowText&) {
        stamp_.reset();
        return *this;
    }

    // The text of `row`, which sits in a table reached for a change `edits` times.
    const std::string& of(const Row& row, std::uint64_t edits) {
        if (stamp_ != edits) {
            text_ = json::encode(row);
            stamp_ = edits;
        }
        return text_;
    }

private:
    std::optional<std::uint64_t> stamp_;
    std::string text_;
};

struct Attachment {
    OrvContract::Sync::AttachmentRow row;
    mutable RowText<OrvContract::Sync::AttachmentRow> rowText;  // for pages: most rows stay as they are
    std::vector<FileVersion> versions;  // oldest first
    std::int64_t shareLinks = 0;
    // What the usage route says besides the share links: the review versions whose media is this
    // file, and whether every use could be counted.
    std::int64_t usageVersions = 0;
    bool usageComplete = true;
    std::optional<std::string> externalUrl;  // files that link elsewhere have no bytes here
    std::optional<std::string> thumbnailKey;
    std::optional<std::string> storagePath;
};

// The attachments of a space by id: a std::map that counts every time it is reached for a change
// (any access that is not const), so that what is built from it, such as the index by item, knows
// when it must be built again. Code that only reads uses a const reference.
class AttachmentTable {
public:
    using Map = std::map<std::string, Attachment>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    AttachmentTable() = default;
    AttachmentTable(const AttachmentTable& other) : map_(other.map_), edits_(other.edits_ + 1) {}
    AttachmentTable(AttachmentTable&& other) noexcept : map_(std::move(other.map_)), edits_(other.edits_ + 1) {
        other.touch();
    }
    AttachmentTable& operator=(const AttachmentTable& other) {
        map_ = other.map_;
        edits_ = std::max(edits_, other.edits_) + 1;
        return *this;
    }
    AttachmentTable& operator=(AttachmentTable&& other) noexcept {
        map_ = std::move(other.map_);
        edits_ = std::max(edits_, other.edits_) + 1;
        other.touch();
        return *this;
    }

    // Reading.
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator find(const std::string& id) const { return map_.find(id); }
    const Attachment& at(const std::string& id) const { return map_.at(id); }
    size_type count(const std::string& id) const { return map_.count(id); }
    bool contains(const std::string& id) const { return map_.contains(id); }
    size_type size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // How many times the table was reached for a change.
    std::uint64_t edits() const { return edits_; }

    // Changing, or reaching for a change.
    iterator begin() { return touch(), map_.begin(); }
    iterator end() { return touch(), map_.end(); }
    iterator find(const std::string& id) { return touch(), map_.find(id); }
    Attachment& at(const std::string& id) { return touch(), map_.at(id); }
    Attachment& operator[](const std::string& id) { return touch(), map_[id]; }
    Attachment& operator[](std::string&& id) { return touch(), map_[std::move(id)]; }
    size_type erase(const std::string& id) { return touch(), map_.erase(id); }
    iterator erase(const_iterator at) { return touch(), map_.erase(at); }
    iterator erase(iterator at) { return touch(), map_.erase(at); }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        touch();
        return map_.emplace(std::forward<Args>(args)...);
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const std::string& id, Args&&... args) {
        touch();
        return map_.try_emplace(id, std::forward<Args>(args)...);
    }
    template <class Value>
    std::pair<iterator, bool> insert_or_assign(const std::string& id, Value&& value) {
        touch();
        return map_.insert_or_assign(id, std::forward<Value>(value));
    }
    void clear() { touch(), map_.clear(); }

private:
    void touch() { ++edits_; }

    Map map_;
    std::uint64_t edits_ = 0;
};

struct ProjectVersion {
    OrvContract::Sync::VersionRow row;
    std::optional<std::string> mediaKey;
    std::optional<std::string> thumbnailKey;
};

struct Document {
    OrvContract::Sync::DocRow row;
    json::Json content;    // block JSON
    std::string markdown;  // the exported Markdown
    std::int64_t contentRev = 1;
    std::string baseToken;
    std::map<std::string, std::string> receipts;  // saveId -> receipt body
};

struct Activity {
    OrvContract::FileActivityEvent event;
};

// One op of a space's log, kept as the encoded entry of a delta's "ops".
struct LoggedOp {
    std::int64_t syncId = 0;
    std::string entry;  // {"op":…,"serverTs":…,"syncId":…}
};

// The remembered answer to one dispatched opId.
struct DispatchResult {
    std::string opDigest;  // SHA-256 of the canonical op
    std::string reply;     // the ack or err frame
};

struct Space {
    std::string id;  // lower case
    std::string name;
    std::optional<std::string> archivedAt;
    std::string updatedAt;
    std::vector<Member> members;
    std::map<std::pair<std::string, std::string>, OrvContract::ProjectLevel> levels;  // (user, project)
    std::map<std::string, int> capabilities;  // welcome keys granted (value 1) or withheld
    // The space's storage: its limit (none: unlimited), bytes taken by what the model does not
    // hold (a full space without megabytes of fixture), and the largest file its plan accepts.
    std::optional<std::int64_t> storageLimitBytes;
    std::int64_t storageOtherBytes = 0;
    std::optional<std::int64_t> maxFileBytes;

    std::map<std::string, OrvContract::Sync::ItemRow> items;
    std::map<std::string, OrvContract::Sync::AttachmentFolderRow> folders;
    AttachmentTable attachments;
    std::map<std::string, ProjectVersion> versions;
    std::map<std::string, Document> docs;
    std::map<std::string, OrvContract::Sync::DocFolderRow> docFolders;

    std::int64_t syncId = 0;
    std::deque<LoggedOp> log;  // the retained ops, oldest first
    std::map<std::string, DispatchResult> dispatched;
    std::deque<Activity> activity;  // newest first

    const Member* member(const std::string& userId) const;

    // The attachments and the ids of the attachment folders under each item (deleted ones too), in
    // id order, so that a page request costs the page and not the space. Built when first asked
    // for, and again after the attachments were reached for a change or, for the folders, once
    // an op was logged or folders were added or removed (every change the rules make to a folder
    // does one or the other). Readers check each row's item again.
    struct ItemIndex {
        std::map<std::string, std::vector<const Attachment*>> attachments;
        std::map<std::string, std::vector<std::string>> folders;
    };
    const ItemIndex& byItem();

private:
    struct ItemIndexStamp {
        std::uint64_t attachmentEdits = 0;
        std::int64_t syncId = 0;
        std::size_t folders = 0;
        friend bool operator==(const ItemIndexStamp&, const ItemIndexStamp&) = default;
    };
    // Holds attachments of this space by address: a copied or moved space builds its own.
    struct ItemIndexCache {
        ItemIndexCache() = default;
        ItemIndexCache(const ItemIndexCache&) {}
        ItemIndexCache& operator=(const ItemIndexCache&) {
            stamp.reset();
            return *this;
        }
        ItemIndex index;
        std::optional<ItemIndexStamp> stamp;
    };
    ItemIndexCache itemIndex_;
};

// The key of a stored object: bucket, ":" and path.
inline std::string objectKey(const std::string& bucket, const std::string& path) { return bucket + ":" + path; }

struct StoredObject {
    std::string bytes;
    std::string contentType;
    // A generated object holds no bytes: `generatedSize` bytes made from the seed when read.
    std::optional<std::uint64_t> seed;
    std::uint64_t generatedSize = 0;

    std::uint64_t size() const { return seed ? generatedSize : bytes.size(); }
    // `count` bytes from `first` (both within the object).
    std::string slice(std::uint64_t first, std::uint64_t count) const;
};

struct UploadPart {
    std::string etag;  // quoted
    std::string bytes;
};

struct Upload {
    std::string id;
    std::string userId;
    std::string spaceId;
    std::string bucket;
    std::string path;
    std::string contentType;
    std::int64_t fileSize = 0;
    std::int64_t partCount = 0;
    std::int64_t storedBytes = 0;  // once completed
    std::map<std::int64_t, UploadPart> parts;
    enum class State { open, completed, aborted } state = State::open;
};

struct RateWindow {
    platform::WallTime start;
    std::int64_t count = 0;
    platform::WallTime blockedUntil;
};

// What arrived, for the control API's "requests" list.
struct RequestRecord {
    std::string at;
    std::string method;
    std::string path;  // without the query
    std::string route;
    std::optional<std::string> userId;
    int status = 0;
    // Whether it carried a credential header ("Authorization", "Cookie" or "x-authorization").
    bool credentials = false;
};

// Told about changes of the sync state, with the model lock held: implementations only queue.
class SyncListener {
public:
    virtual ~SyncListener() = default;
    // A frame for every socket of the space.
    virtual void publish(const std::string& spaceId, std::shared_ptr<const std::string> frame) = 0;
    // Closes the sockets of `userId` in the space with 4001.
    virtual void revoke(const std::string& spaceId, const std::string& userId) = 0;
    // Closes every socket of the space with `code`.
    virtual void close(const std::string& spaceId, int code, const std::string& reason) = 0;
};

struct State {
    std::string publishableKey;
    std::string rpId;
    std::vector<User> users;
    std::vector<ApiKey> apiKeys;
    std::map<std::string, Session> sessions;        // by id
    std::map<std::string, std::string> accessIndex;   // access token digest -> session id
    std::map<std::string, std::string> refreshIndex;  // refresh token digest (current or used) -> session id
    std::map<std::string, AuthCode> authCodes;        // code digest
    std::map<std::string, PasskeyChallenge> passkeyChallenges;  // challenge id
    std::vector<Space> spaces;
    std::map<std::string, StoredObject> objects;  // by objectKey()
    std::map<std::string, Upload> uploads;
    std::map<std::string, RateWindow> rateWindows;
    std::deque<RequestRecord> requests;
    std::size_t retainedOps = 5000;
    bool mcpEventStream = false;  // MCP answers framed as an event stream instead of plain JSON

    User* userById(const std::string& id);
    User* userByEmail(const std::string& email);
    Space* space(const std::string& id);
    // The space holding a row of the kind, with the row's space as second member.
    Space* spaceOfAttachment(const std::string& id);
    Space* spaceOfVersion(const std::string& id);
    Space* spaceOfDocument(const std::string& id);
    // The bytes the space uses: every stored version of its files, completed uploads not yet
    // registered as a file, and its other bytes.
    std::int64_t usedBytes(const Space& space) const;
};

// Reads a space's storage keys, each only when present: "storageLimitBytes" (null: unlimited),
// "storageOtherBytes" and "maxFileBytes" (null: any size). Negative sizes are refused.
void readStorage(Space& space, const json::ObjectReader& in);

class EmulatorModel {
public:
    explicit EmulatorModel(std::shared_ptr<platform::WallClock> clock);

    // Replaces the state with the fixture's. Throws FixtureError naming the key path.
    void loadFixture(const std::string& text);

    platform::WallTime now() const { return clock_->now(); }
    const std::shared_ptr<platform::WallClock>& clock() const { return clock_; }

    template <class F>
    auto locked(F&& body) {
        std::lock_guard lock(mutex_);
        return body(state_);
    }

    void setSyncListener(SyncListener* listener) {
        std::lock_guard lock(mutex_);
        listener_ = listener;
    }

    // ---- the sync log (lock held by the caller, inside locked()) ----
    // Appends an op to the space's log with the next sync id and tells the listener; the op gets
    // "syncId", "actorId" and the entry "serverTs". Answers the sync id. `at` is the instant the
    // change was made: a row the op creates carries it as its dates, and clients that learn the row
    // from the op alone date it by "serverTs", so the two must be the same instant.
    std::int64_t appendOp(State& state, Space& space, json::Json op, const std::string& actorId,
                          bool broadcast = true,
                          std::optional<std::chrono::system_clock::time_point> at = std::nullopt);
    void revokeSockets(const std::string& spaceId, const std::string& userId);
    // A frame as given, to every socket of the space; and closing them all.
    void publishFrame(const std::string& spaceId, std::string frame);
    void closeSockets(const std::string& spaceId, int code, const std::string& reason);

    // The model as canonical JSON, secrets left out.
    std::string dumpState();

private:
    std::shared_ptr<platform::WallClock> clock_;
    std::mutex mutex_;
    State state_;                      // guarded by mutex_
    SyncListener* listener_ = nullptr;  // guarded by mutex_
};

}  // namespace emulator
