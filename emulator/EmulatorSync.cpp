// The sync socket: the upgrade check, hello (welcome, then a snapshot or a resume delta),
// attachment pages, pings, and durable writes ("dispatch"), which are idempotent by opId, echoed
// to every socket of the space as a delta and then acknowledged.

#include "emulator/EmulatorCrypto.h"
#include "emulator/EmulatorRules.h"
#include "emulator/EmulatorService.h"

#include "Server/contract/OrvText.h"

#include <algorithm>

namespace emulator {
namespace {

// A JSON array of values whose texts are written already, copied into the frame's text; and one
// such value on its own.
struct WrittenList {
    // The text is borrowed, so the string pointed to must outlive the write of the frame.
    struct Raw {
        const std::string* text;
    };
    // Borrowed texts in output order. Their owners must stay in place and unchanged until the
    // frame has been written.
    std::vector<const std::string*> texts;
};

// Rows of the model written as one JSON array straight into the frame's text, without copies or
// a tree of their own.
template <class Row>
struct RowRefs {
    // Pointers to rows that stay in the space's own containers, so a list is good only while the
    // model is locked and those containers do not change.
    std::vector<const Row*> rows;
};

}  // namespace
}  // namespace emulator

template <>
struct json::Codec<emulator::WrittenList> {
    // The tree form parses each text back into a value. write() below gives the same array without
    // that parse, so the two must be kept in step.
    static Json encode(const emulator::WrittenList& list) {
        Json out = Json::array();
        for (const std::string* text : list.texts) out.push_back(parse(*text));
        return out;
    }
    // A comma goes before each element but the first, so an empty list gives "[]" and two texts
    // give "[a,b]". The texts are not checked: each must already be one complete JSON value.
    static void write(const emulator::WrittenList& list, std::string& out) {
        out += '[';
        for (std::size_t i = 0; i < list.texts.size(); ++i) {
            if (i > 0) out += ',';
            out += *list.texts[i];
        }
        out += ']';
    }
};

template <>
struct json::Codec<emulator::WrittenList::Raw> {
    // Counterpart of the list codec for a single value: encode parses the text, write appends it
    // untouched.
    static Json encode(const emulator::WrittenList::Raw& value) { return parse(*value.text); }
    static void write(const emulator::WrittenList::Raw& value, std::string& out) { out += *value.text; }
};

template <class Row>
struct json::Codec<emulator::RowRefs<Row>> {
    static Json encode(const emulator::RowRefs<Row>& list) {
        Json out = Json::array();
        for (const Row* row : list.rows) out.push_back(encodeValue(*row));
        return out;
    }
    // Each row is encoded straight onto the end of the frame's text through its own codec, with
    // the same comma rule as the list of written texts.
    static void write(const emulator::RowRefs<Row>& list, std::string& out) {
        out += '[';
        for (std::size_t i = 0; i < list.rows.size(); ++i) {
            if (i > 0) out += ',';
            writeValue(*list.rows[i], out);
        }
        out += ']';
    }
};

namespace emulator {

using json::Json;
using OrvContract::Op;
namespace Sync = OrvContract::Sync;

namespace {

// Accepts an integer in either JSON form: 3 and 3.0 both give 3, while 3.5, a text, null or a
// missing key give none. Callers therefore cannot tell a malformed number from an absent one.
std::optional<std::int64_t> wholeNumber(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    double d = it->get<double>();
    // The round trip through an integer drops the fraction: 3.5 becomes 3, which differs from 3.5,
    // so it is not whole.
    if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Null, a number and a missing key all give none. Where null means something other than absent, as
// with "expectedFolderId", the caller has to test contains() itself.
std::optional<std::string> text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Optional id: absent or null gives none; otherwise the text in lower case.
std::optional<std::string> idOrNull(const Json& object, const char* key) {
    // Ids are compared as plain strings and used as map keys, so they are brought to lower case
    // where they enter.
    auto value = text(object, key);
    return value ? std::optional(asciiLowercased(*value)) : std::nullopt;
}

// The encoded row may come without "parentId". The key is then added as an explicit null, so the
// client sees it on each item.
Json itemJson(const Sync::ItemRow& row) {
    Json out = json::encodeValue(row);
    if (!out.contains("parentId")) out["parentId"] = nullptr;  // a project, not a legacy row
    return out;
}

// Only the row and its content go out; the document's markdown, base token and receipts stay on
// this side.
Json docJson(const Document& doc) {
    Json out = json::encodeValue(doc.row);
    out["content"] = doc.content;
    return out;
}

// Builds the full state for one socket in two steps: collect pointers to rows, then write them as
// text. Nothing in the space may change in between, so the caller holds the model's lock.
// `outcome` tells the client why it got a snapshot, "fresh" or "fallback_full".
std::string snapshotFrame(const Space& space, const std::string& outcome) {
    Json episodes = Json::array(), docs = Json::array();
    RowRefs<Sync::AttachmentFolderRow> folders;
    RowRefs<Sync::VersionRow> versions;
    RowRefs<Sync::DocFolderRow> docFolders;
    WrittenList files;
    for (const auto& [_, row] : space.items) episodes.push_back(itemJson(row));
    bool foldersTruncated = false, filesTruncated = false;
    for (const auto& [_, row] : space.folders) {
        // Deleted rows are skipped before the budget test, so they neither use up room nor cause
        // the truncated flag.
        if (row.deletedAt) continue;
        // The snapshot stops one short of the budget and sets the flag only on meeting a further
        // live row. With a budget of 1000, 999 live folders are all sent unflagged; with 1000, the
        // first 999 are sent and the flag is set.
        if (folders.rows.size() >= static_cast<std::size_t>(Sync::snapshotFolderBudget - 1)) {
            foldersTruncated = true;
            break;
        }
        folders.rows.push_back(&row);
    }
    // The edit count is read once and handed to each row's written text. The space is const here,
    // so one count holds for the whole loop.
    const std::uint64_t edits = space.attachments.edits();
    for (const auto& [_, a] : space.attachments) {
        if (a.row.deletedAt) continue;
        // Same limit as for folders: one below the budget, flagged only if a live file is left
        // over.
        if (files.texts.size() >= static_cast<std::size_t>(Sync::snapshotAttachmentBudget - 1)) {
            filesTruncated = true;
            break;
        }
        // The address of the written text is kept, not a copy, which spares the largest list of
        // the frame a second copy in memory.
        files.texts.push_back(&a.rowText.of(a.row, edits));
    }
    // Versions, documents and document folders have no budget here, so they are sent in full and
    // need no truncated flag.
    for (const auto& [_, v] : space.versions) versions.rows.push_back(&v.row);
    for (const auto& [_, d] : space.docs) docs.push_back(docJson(d));
    for (const auto& [_, row] : space.docFolders) docFolders.rows.push_back(&row);

    // Written straight as text, members in key order: the frame is the largest the space sends.
    std::string state;
    {
        // The order of these calls is the order of the keys in the text. A new member has to be
        // put in at its alphabetical place by hand.
        json::ObjectWriter out(state);
        out.set("attachments", files);
        out.set("docFolders", docFolders);
        out.set("docs", docs);
        out.set("episodes", episodes);
        out.set("folders", folders);
        out.set("versions", versions);
        out.finish();
    }
    std::string frame;
    json::ObjectWriter out(frame);
    // The flags tell the client that its lists are incomplete, so that it does not take a row
    // missing from the snapshot as one that is gone.
    out.set("meta", Json{{"attachmentsTruncated", filesTruncated}, {"foldersTruncated", foldersTruncated}});
    out.set("resumeOutcome", outcome);
    // The finished state is copied in as it stands. `state` must therefore be complete before this
    // line and live until the frame is finished.
    out.set("state", WrittenList::Raw{&state});
    out.set("syncId", space.syncId);
    out.set("type", std::string("snapshot"));
    out.finish();
    return frame;
}

std::string welcomeFrame(const Space& space) {
    Json frame = {{"type", "welcome"}, {"currentSyncId", space.syncId}};
    // Each capability set to 1 becomes a key of its own at the top of the frame. A capability with
    // another value is left out, not sent as 0.
    for (const auto& [key, value] : space.capabilities)
        if (value == 1) frame[key] = 1;
    return json::dump(frame);
}

// The op id and the copy id are left out when there is none, so a frame that could not be tied to
// an op gives an error without "opId".
std::string errFrame(const std::string& opId, const std::string& code, const std::string& message,
                     const std::optional<std::string>& conflictedCopyId = std::nullopt) {
    Json frame = {{"type", "err"}, {"code", code}, {"message", message}};
    if (!opId.empty()) frame["opId"] = opId;
    if (conflictedCopyId) frame["conflictedCopyId"] = *conflictedCopyId;
    return json::dump(frame);
}

// The comparison key of a name: NFC, lower case.
std::string nameKey(const std::string& name) { return asciiLowercased(OrvText::nfc(name)); }

// A refusal of a dispatched op.
struct Refusal {
    // Code and message go out unchanged in the "err" frame, so clients may depend on the code's
    // exact text.
    std::string code;
    std::string message;
    // Set only when a new file version was saved as a separate copy. In that case the refusal does
    // come with a change to the space.
    std::optional<std::string> conflictedCopyId;
};

}  // namespace

// The checks run in a fixed order, and the first failure decides the status: path 404, token 401,
// origin 403, unknown space 404. A user who is not a member is not refused here; `member` carries
// that to the caller.
EmulatorService::Upgrade EmulatorService::checkUpgrade(const HttpCall& call) {
    Upgrade out;
    auto segments = pathSegments(call.path);
    // The path must be exactly "space" and a UUID, and "clientId" must be given. Testing it here
    // is what allows the parameter to be dereferenced further down.
    if (segments.size() != 2 || segments[0] != "space" || !isUUID(segments[1]) || !call.param("clientId")) {
        out.status = 404;
        return out;
    }
    return model_->locked([&](State& state) {
        auto user = userOfToken(state, call.bearer());
        if (!user) {
            out.status = 401;
            return out;
        }
        // Set before the origin and space checks, so an answer of 403 or the later 404 still names
        // the user.
        out.peer.userId = *user;
        if (call.header("origin") != settings_.origin) {
            out.status = 403;
            return out;
        }
        Space* space = state.space(asciiLowercased(segments[1]));
        if (!space) {
            out.status = 404;
            return out;
        }
        out.peer.spaceId = space->id;
        out.peer.clientId = *call.param("clientId");
        // Membership is only recorded at this point. handleFrame looks it up again for each frame
        // that reaches the space, since it can change while the socket is open.
        out.member = space->member(*user) != nullptr;
        return out;
    });
}

namespace {

// Applies one op to one space and is then thrown away. It holds references to the locked state, so
// it must not outlive the lock. It changes rows only: on success the caller appends the op to the
// log. The two cases that need a further log entry, a move to another space and a conflicted copy,
// append that one themselves.
class Dispatcher {
public:
    // The time is read once. Everything one op writes then has the same date, and the trash relies
    // on this: a folder's contents are found again by their equal deletion time.
    Dispatcher(EmulatorModel& model, State& state, Space& space, const std::string& userId)
        : model_(model), state_(state), space_(space), userId_(userId), at_(model.now()), now_(isoTime(at_)) {}

    // Applies `op`; the row or echo for the acknowledgement, or the refusal.
    std::variant<Json, Refusal> apply(Op type, Json& op);
    // The instant of the change: the dates of the rows it writes and the "serverTs" of its op.
    std::chrono::system_clock::time_point at() const { return at_; }

private:
    Refusal invalid(const std::string& message) { return {"invalid_op", message}; }
    // The bytes stored at `contentKey` must be the ones the body describes: its size and, when the
    // body names one, its SHA-256 (lower-case hexadecimal).
    std::optional<Refusal> storedContentDiffers(const std::string& contentKey, std::optional<std::int64_t> size,
                                                const std::optional<std::string>& hash) {
        // The key must name a stored object, because at() throws otherwise. Both callers rule out
        // the empty key first.
        const std::string& bytes = state_.objects.at(contentKey).bytes;
        // A missing size is refused just like a wrong one, whereas a missing hash is accepted and
        // skips the comparison below.
        if (!size || *size != static_cast<std::int64_t>(bytes.size()))
            return invalid("the stored file holds " + std::to_string(bytes.size()) + " bytes, not the size given");
        if (hash && asciiLowercased(*hash) != sha256Hex(bytes))
            return invalid("the stored file's SHA-256 is not the content hash given");
        return std::nullopt;
    }
    // Answers uploads and restores that other changes have overtaken, or a restore whose row does
    // not exist.
    Refusal notApplied(const std::string& message) { return {"write_not_applied", message}; }
    // Answers a rename or move whose stated expectation no longer holds. It is returned before any
    // row is changed.
    Refusal stale(const std::string& message) { return {"write_stale_base", message}; }
    // A document's change time moves strictly forward, so each change is told from the last.
    void touch(Document& d) { d.row.updatedAt = isoTimeAfter(d.row.updatedAt, at_); }
    // The op's "expectedPlacement" names where the document is now (absent: nothing expected).
    static bool placedAsExpected(const Json& op, const Document& d) {
        // Compares only the four members listed below; further keys in the expectation are
        // ignored. Texts are compared without regard to case, other values exactly.
        auto expected = op.find("expectedPlacement");
        if (expected == op.end()) return true;
        const Json current = {{"scopeType", d.row.scopeType ? Json(*d.row.scopeType) : Json(nullptr)},
                              {"scopeId", d.row.scopeId ? Json(*d.row.scopeId) : Json(nullptr)},
                              {"folderId", d.row.folderId ? Json(*d.row.folderId) : Json(nullptr)},
                              {"isPrivate", d.row.isPrivate.value_or(false)}};
        // A key that is present but not an object, null included, counts as a mismatch rather than
        // as no expectation.
        if (!expected->is_object()) return false;
        for (const auto& [key, value] : current.items()) {
            auto member = expected->find(key);
            // A member left out counts as null. That matches a document with no folder, but it
            // cannot match "isPrivate", which is always true or false here, so an expectation has
            // to state it.
            const Json given = member == expected->end() ? Json(nullptr) : *member;
            if (given.is_string() && value.is_string()) {
                if (asciiLowercased(given.get<std::string>()) != asciiLowercased(value.get<std::string>())) return false;
            } else if (given != value) {
                return false;
            }
        }
        return true;
    }

    // Builds the entry from the row as it is at the call, so callers change the row first: a
    // "renamed" entry carries the new name.
    void activity(const std::string& action, const Attachment& a) {
        OrvContract::FileActivityEvent event{randomUUID(), now_, action, a.row.id, a.row.fileName, actorLabel(),
                                             rootProjectOf(space_, a.row.itemId.value_or(""))};
        // An item without a root project gives an empty id, which is turned into none so that the
        // entry does not carry an empty text.
        if (event.projectId && event.projectId->empty()) event.projectId.reset();
        // Newest entries stand first and at most 500 are kept, so the 501st pushes out the oldest.
        space_.activity.push_front(Activity{event});
        while (space_.activity.size() > 500) space_.activity.pop_back();
    }
    // The user's name as it is now is stored in the entry. An unknown user gives none.
    std::optional<std::string> actorLabel() {
        const User* user = state_.userById(userId_);
        return user ? std::optional(user->name) : std::nullopt;
    }
    // Names need to be unique only among live folders of the same item and parent; a deleted
    // folder frees its name. `except` is the folder being changed, which must not collide with
    // itself, for instance when only the case of its name changes.
    bool folderNameTaken(const std::string& itemId, const std::optional<std::string>& parent, const std::string& name,
                         const std::string& except) {
        for (const auto& [id, f] : space_.folders)
            if (id != except && !f.deletedAt && f.itemId == itemId && f.parentFolderId == parent &&
                nameKey(f.name) == nameKey(name))
                return true;
        return false;
    }
    // The first free name among "name", "name (2)", "name (3)", … for a new file in the folder.
    std::string freeFileName(const std::string& itemId, const std::optional<std::string>& folderId, const std::string& name) {
        // A candidate is taken if a live file in the same item and folder has the same comparison
        // key, so "Plan.pdf" blocks "plan.pdf".
        auto taken = [&](const std::string& candidate) {
            for (const auto& [_, a] : space_.attachments)
                if (!a.row.deletedAt && a.row.itemId == itemId && a.row.folderId == folderId &&
                    nameKey(a.row.fileName) == nameKey(candidate))
                    return true;
            return false;
        };
        if (!taken(name)) return name;
        // The number goes before the last extension: "plan.pdf" becomes "plan (2).pdf" and
        // "a.tar.gz" becomes "a.tar (2).gz". A name whose only dot comes first, such as ".env",
        // counts as all stem and becomes ".env (2)".
        auto dot = name.rfind('.');
        std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        // The loop ends because the folder holds a finite number of files, and each number gives a
        // different candidate.
        for (int n = 2;; ++n) {
            std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
            if (!taken(candidate)) return candidate;
        }
    }
    // No folder means the top level of the item and is accepted. A named folder must be live and
    // belong to the same item, or a file would point into another item's tree.
    std::optional<Refusal> checkFolderTarget(const std::optional<std::string>& folderId, const std::string& itemId) {
        if (!folderId) return std::nullopt;
        auto it = space_.folders.find(*folderId);
        if (it == space_.folders.end() || it->second.deletedAt) return invalid("folder not found in space");
        if (it->second.itemId != itemId) return invalid("folder belongs to another item");
        return std::nullopt;
    }
    // The version content of an upload for a file: the completed upload named by the op, else
    // what was stored under the file's path.
    std::string contentKeyFor(const Json& data, const std::string& itemId, const std::string& attachmentId,
                              const std::string& versionId) {
        // An upload that is unknown or not yet completed is no error here; the search goes on with
        // the paths.
        if (auto upload = text(data, "multipartUploadId")) {
            auto it = state_.uploads.find(*upload);
            if (it != state_.uploads.end() && it->second.state == Upload::State::completed)
                return objectKey(it->second.bucket, it->second.path);
        }
        // The path counts only if an object is really stored under it.
        if (auto path = text(data, "storagePath"))
            if (state_.objects.count(objectKey("attachments", *path))) return objectKey("attachments", *path);
        // The narrowest path is tried first, the one for this very version, then the one for the
        // file, then the one for subtasks. The first that holds an object wins.
        for (const std::string& path : {"attachments/" + itemId + "/" + attachmentId + "/" + versionId,
                                        "attachments/" + itemId + "/" + attachmentId,
                                        "attachments/subtasks/" + itemId + "/" + attachmentId})
            if (state_.objects.count(objectKey("attachments", path))) return objectKey("attachments", path);
        // Empty means that no content was found, and the caller must test for it before looking at
        // the stored bytes.
        return {};
    }

    // A move into another space: the file leaves this space's rows and is registered in the
    // other one, where its sockets hear of it.
    std::variant<Json, Refusal> moveToSpace(Attachment& a, const Json& op) {
        // The caller has made sure that "toSpaceId" is present, not null and names a space other
        // than this one.
        Space* target = state_.space(asciiLowercased(op["toSpaceId"].get<std::string>()));
        // A space that does not exist and one the user does not belong to get the same answer, so
        // the reply does not tell them apart.
        if (!target || !target->member(userId_)) return Refusal{"invalid_op", "space not found"};
        std::string itemId = idOrNull(op, "itemId").value_or("");
        if (!target->items.count(itemId)) return invalid("item not found in the destination space");
        // Write access in the source space was checked by the caller; the destination needs its
        // own check, under that space's rules.
        if (!canWriteItem(*target, userId_, itemId)) return Refusal{"forbidden", "no write access to the destination"};
        auto folderId = idOrNull(op, "folderId");
        // count() runs first, so the operator[] after it finds an existing folder and does not
        // insert an empty one.
        if (folderId && (!target->folders.count(*folderId) || target->folders[*folderId].itemId != itemId))
            return invalid("folder not found in the destination space");
        // A full copy, so the file keeps its id, its versions and their object keys. The stored
        // bytes stay where they are.
        Attachment moved = a;
        moved.row.itemId = itemId;
        moved.row.projectId = rootProjectOf(*target, itemId);
        moved.row.folderId = folderId;
        moved.row.updatedAt = now_;
        // Describes the file as if it were newly registered, because the sockets of the
        // destination have not seen it before.
        Json data = {{"itemId", itemId},
                     {"folderId", folderId ? Json(*folderId) : Json(nullptr)},
                     {"fileName", moved.row.fileName},
                     {"fileType", moved.row.fileType ? Json(*moved.row.fileType) : Json(nullptr)},
                     {"fileSize", moved.row.fileSize ? Json(*moved.row.fileSize) : Json(nullptr)},
                     {"storagePath", Json(nullptr)},
                     {"source", moved.row.source.value_or("upload")},
                     {"versionId", moved.row.currentVersionId ? Json(*moved.row.currentVersionId) : Json(nullptr)},
                     {"contentHash", moved.row.contentHash ? Json(*moved.row.contentHash) : Json(nullptr)}};
        // The id is taken out first: the row is moved from on the next line, and the erase after
        // that destroys the `a` passed in. Neither may be read afterwards.
        std::string id = moved.row.id;
        target->attachments[id] = std::move(moved);
        space_.attachments.erase(id);
        // This entry goes to the destination's log. The move itself is logged in the source space
        // by the caller once apply returns, so each space's sockets get an op that makes sense to
        // them.
        model_.appendOp(state_, *target, {{"type", "attachment.register"}, {"entityId", id}, {"spaceId", target->id}, {"data", data}},
                        userId_, true, at_);
        return Json(nullptr);
    }

    EmulatorModel& model_;
    State& state_;
    Space& space_;
    const std::string& userId_;
    // Must stay declared before now_, which is computed from it: members are initialised in the
    // order of declaration.
    const std::chrono::system_clock::time_point at_;
    const std::string now_;
};

// Both callers run hasKeysOfType first, and the cases rely on it when they dereference required
// keys. Each case looks up its row, checks access and expectations, and only then changes
// anything; the conflicted copy is the one refusal that writes. A null result means there is no
// row to report. `op` may be altered, and the altered form is what gets logged.
std::variant<Json, Refusal> Dispatcher::apply(Op type, Json& op) {
    const std::string entity = asciiLowercased(text(op, "entityId").value_or(""));
    // Finds deleted files too, since delete and restore need them. The other cases test deletedAt
    // themselves.
    auto fileOf = [&]() -> Attachment* {
        auto it = space_.attachments.find(entity);
        return it == space_.attachments.end() ? nullptr : &it->second;
    };
    auto folderOf = [&]() -> Sync::AttachmentFolderRow* {
        auto it = space_.folders.find(entity);
        return it == space_.folders.end() ? nullptr : &it->second;
    };
    auto writable = [&](const std::string& itemId) { return canWriteItem(space_, userId_, itemId); };
    const Refusal forbidden{"forbidden", "your access level does not allow this change"};

    switch (type) {
        case Op::attachmentRename: {
            Attachment* a = fileOf();
            if (!a || a->row.deletedAt) return invalid("attachment not found in space");
            if (!writable(a->row.itemId.value_or(""))) return forbidden;
            // The expectation is optional and compared exactly. It stops a rename that was made
            // while the client still saw another name.
            if (auto expected = text(op, "expectedFileName"); expected && *expected != a->row.fileName)
                return stale("the file was renamed to " + a->row.fileName);
            a->row.fileName = *text(op, "fileName");
            a->row.updatedAt = now_;
            activity("renamed", *a);
            return Json(nullptr);
        }
        case Op::attachmentMove: {
            Attachment* a = fileOf();
            if (!a || a->row.deletedAt) return invalid("attachment not found in space");
            if (!writable(a->row.itemId.value_or(""))) return forbidden;
            // Absent means no expectation, whereas null means the file is expected at the top of
            // its item. With the file in folder f1, null is therefore stale and a missing key
            // passes.
            if (op.contains("expectedFolderId") && idOrNull(op, "expectedFolderId") != a->row.folderId)
                return stale("the file moved to another folder");
            if (auto expected = idOrNull(op, "expectedItemId"); expected && *expected != a->row.itemId)
                return stale("the file moved to another item");
            // A move that names this same space is handled as an ordinary move below.
            if (op.contains("toSpaceId") && !op["toSpaceId"].is_null() && asciiLowercased(op["toSpaceId"].get<std::string>()) != space_.id)
                return moveToSpace(*a, op);
            // Without "itemId" the file stays in its item. A missing or null "folderId" is
            // different: it puts the file at the item's top.
            std::string itemId = idOrNull(op, "itemId").value_or(a->row.itemId.value_or(""));
            if (!space_.items.count(itemId)) return invalid("item not found in space");
            // The user needs write access to both ends: the item the file leaves was checked
            // above, the one it enters here.
            if (!writable(itemId)) return forbidden;
            auto folderId = idOrNull(op, "folderId");
            if (auto refusal = checkFolderTarget(folderId, itemId)) return *refusal;
            a->row.itemId = itemId;
            a->row.folderId = folderId;
            a->row.updatedAt = now_;
            activity("moved", *a);
            return Json(nullptr);
        }
        case Op::attachmentDelete: {
            Attachment* a = fileOf();
            if (!a) return invalid("attachment not found in space");
            if (!writable(a->row.itemId.value_or(""))) return forbidden;
            // Deleting again succeeds but keeps the first deletion time, because restores compare
            // it with "expectedDeletedAt".
            if (!a->row.deletedAt) {
                a->row.deletedAt = now_;
                activity("deleted", *a);
            }
            return Json(nullptr);
        }
        case Op::attachmentRestore: {
            Attachment* a = fileOf();
            if (!a) return notApplied("attachment not found in space");
            if (!writable(a->row.itemId.value_or(""))) return forbidden;
            if (!a->row.deletedAt) return op;  // already back
            if (auto expected = text(op, "expectedDeletedAt"); expected && *expected != *a->row.deletedAt) {
                // Both outcomes refuse with the same code; the times only choose the message. The
                // row's time is brought from seconds to milliseconds: a deletion at 1000.5 s gives
                // 1000500, which is later than a request stamped 1000000, so the file was deleted
                // again.
                auto timestamp = wholeNumber(op, "timestamp");
                auto deleted = parseIsoTime(*a->row.deletedAt);
                if (timestamp && deleted && unixSeconds(*deleted) * 1000 > static_cast<double>(*timestamp))
                    return notApplied("the file was deleted again since the restore was requested");
                return notApplied("expectedDeletedAt does not match the row's deleted_at");
            }
            // A missing key means the folder the file was in; null means the item's top.
            auto folderId = op.contains("folderId") ? idOrNull(op, "folderId") : a->row.folderId;
            // If that folder has been deleted or no longer exists, the file comes back at the
            // item's top instead of being refused or staying hidden.
            if (folderId && (!space_.folders.count(*folderId) || space_.folders[*folderId].deletedAt)) folderId.reset();
            a->row.folderId = folderId;
            if (auto name = text(op, "fileName")) a->row.fileName = *name;
            a->row.deletedAt.reset();
            a->row.updatedAt = now_;
            activity("unarchived", *a);
            return op;
        }
        case Op::attachmentRegister: {
            const Json& data = op["data"];
            // The item may be given as "itemId" or, failing that, as "projectId". With neither,
            // the empty id is not found and the op is refused.
            std::string itemId = idOrNull(data, "itemId").value_or(idOrNull(data, "projectId").value_or(""));
            if (!space_.items.count(itemId)) return invalid("item not found in space");
            if (!writable(itemId)) return forbidden;
            // A repeated register answers with the row as it stands and changes nothing. This
            // comes before the folder and content checks, so a retry still succeeds if the folder
            // has been deleted since.
            if (Attachment* held = fileOf()) return Json(json::encodeValue(held->row));  // registered before
            auto folderId = idOrNull(data, "folderId");
            if (auto refusal = checkFolderTarget(folderId, itemId)) return *refusal;
            std::string source = text(data, "source").value_or("upload");
            // A version id is made up when the client gives none, so an upload has one in every
            // case.
            std::string versionId = asciiLowercased(text(data, "versionId").value_or(randomUUID()));
            std::string contentKey;
            // Only uploads have bytes in the store. A file from another source skips these checks
            // and gets no version.
            if (source == "upload") {
                auto path = text(data, "storagePath").value_or("");
                if (path.find(entity) == std::string::npos) return invalid("storagePath does not name this file");
                // The upload path contains the item's id, so a path with the right file but
                // another item shows that the file changed items while it was uploading. It gets a
                // code of its own, apart from a malformed op.
                if (path.find(itemId) == std::string::npos)
                    return notApplied("the file moved since its upload started");
                contentKey = contentKeyFor(data, itemId, entity, versionId);
                if (contentKey.empty()) return invalid("no uploaded content at storagePath");
                // The row's size and hash come from the client's body, so they are held against
                // the stored bytes before any row is made.
                if (auto differs = storedContentDiffers(contentKey, wholeNumber(data, "fileSize"), text(data, "contentHash")))
                    return *differs;
            }
            Attachment a;
            a.row.id = entity;
            a.row.itemId = itemId;
            a.row.projectId = rootProjectOf(space_, itemId);
            a.row.folderId = folderId;
            // A taken name does not refuse the upload; the file gets the next free one, so the
            // result may differ from what the client asked for.
            a.row.fileName = freeFileName(itemId, folderId, *text(data, "fileName"));
            a.row.fileType = text(data, "fileType");
            a.row.fileSize = wholeNumber(data, "fileSize");
            a.row.source = source;
            a.row.contentHash = text(data, "contentHash");
            a.row.clientModifiedAt = text(data, "clientModifiedAt");
            a.row.uploadedBy = userId_;
            a.row.createdAt = a.row.updatedAt = now_;
            a.storagePath = text(data, "storagePath");
            // The row's current version and the first entry of its version list are made together
            // and share one id.
            if (source == "upload") {
                a.row.currentVersionId = versionId;
                FileVersion v;
                v.row.id = versionId;
                v.row.attachmentId = entity;
                v.row.size = a.row.fileSize;
                v.row.contentType = a.row.fileType;
                v.row.contentHash = a.row.contentHash;
                v.row.createdBy = userId_;
                v.row.createdAt = now_;
                v.objectKey = contentKey;
                a.versions.push_back(std::move(v));
            }
            op["data"]["fileName"] = a.row.fileName;  // the echo carries the name the file got
            activity("created", a);
            // Encoded before the next line moves `a` away, after which its fields can no longer be
            // read.
            Json row = json::encodeValue(a.row);
            space_.attachments[entity] = std::move(a);
            return row;
        }
        case Op::attachmentNewVersion: {
            Attachment* a = fileOf();
            if (!a || a->row.deletedAt) return invalid("attachment not found in space");
            if (!writable(a->row.itemId.value_or(""))) return forbidden;
            const Json& data = op["data"];
            const std::string versionId = asciiLowercased(*text(op, "versionId"));
            // A retry under a new op id finds its version already current and succeeds without
            // adding it twice.
            if (a->row.currentVersionId == versionId) return Json(nullptr);  // already in place
            if (auto expectedItem = idOrNull(data, "expectedItemId"); expectedItem && *expectedItem != a->row.itemId)
                return notApplied("the file moved since its upload started");
            std::string contentKey = contentKeyFor(data, a->row.itemId.value_or(""), entity, versionId);
            // The comparison needs an existing object, so it runs only when a key was found.
            if (!contentKey.empty())
                if (auto differs = storedContentDiffers(contentKey, wholeNumber(data, "size"), text(data, "contentHash")))
                    return *differs;
            FileVersion v;
            v.row.id = versionId;
            v.row.attachmentId = entity;
            v.row.size = wholeNumber(data, "size");
            v.row.contentType = text(data, "contentType");
            v.row.contentHash = text(data, "contentHash");
            v.row.clientModifiedAt = text(data, "clientModifiedAt");
            v.row.createdBy = userId_;
            v.row.createdAt = now_;
            v.objectKey = contentKey;
            // The base is the version the client edited. With v2 current, base v2 adds a version
            // to the file and base v1 makes a copy. A file without a version matches a missing
            // base.
            auto base = idOrNull(op, "baseVersionId");
            if (base != a->row.currentVersionId) {
                // The save was made over a version that is no longer current: keep it as a copy.
                Attachment copy = *a;
                copy.row.id = randomUUID();
                // The mark goes before the extension: "plan.docx" becomes "plan (conflicted
                // copy).docx", and a second conflict in the same folder gives "plan (conflicted
                // copy) (2).docx".
                auto dot = a->row.fileName.rfind('.');
                std::string stem = dot == std::string::npos || dot == 0 ? a->row.fileName : a->row.fileName.substr(0, dot);
                std::string ext = dot == std::string::npos || dot == 0 ? "" : a->row.fileName.substr(dot);
                copy.row.fileName = freeFileName(copy.row.itemId.value_or(""), copy.row.folderId,
                                                 stem + " (conflicted copy)" + ext);
                copy.row.currentVersionId = versionId;
                copy.row.fileSize = v.row.size;
                copy.row.contentHash = v.row.contentHash;
                copy.row.uploadedBy = userId_;
                copy.row.createdAt = copy.row.updatedAt = now_;
                // The version was prepared for the original file and has to point to the copy
                // before it is stored there.
                v.row.attachmentId = copy.row.id;
                // The copy starts with this one version; the history stays with the original,
                // whose row is left untouched.
                copy.versions = {v};
                // Share links belong to the original and do not carry over to the copy.
                copy.shareLinks = 0;
                // The other sockets learn of the copy as a newly registered file, since its id is
                // new to them.
                Json echo = {{"type", "attachment.register"},
                             {"entityId", copy.row.id},
                             {"spaceId", space_.id},
                             {"data",
                              {{"itemId", copy.row.itemId.value_or("")},
                               {"folderId", copy.row.folderId ? Json(*copy.row.folderId) : Json(nullptr)},
                               {"fileName", copy.row.fileName},
                               {"fileType", copy.row.fileType ? Json(*copy.row.fileType) : Json(nullptr)},
                               {"fileSize", copy.row.fileSize ? Json(*copy.row.fileSize) : Json(nullptr)},
                               {"storagePath", Json(nullptr)},
                               {"source", "upload"},
                               {"versionId", versionId},
                               {"contentHash", copy.row.contentHash ? Json(*copy.row.contentHash) : Json(nullptr)}}}};
                activity("created", copy);
                // The id is saved first because the copy is moved from on the next line and the
                // refusal still needs it.
                std::string copyId = copy.row.id;
                space_.attachments[copyId] = std::move(copy);
                // Logged here because the caller appends nothing after a refusal, so otherwise no
                // socket would hear of the copy.
                model_.appendOp(state_, space_, echo, userId_, true, at_);
                return Refusal{"write_conflicted_copy", "the base version was superseded; saved as a conflicted copy", copyId};
            }
            // The row repeats size, hash and client time of its current version, so they change
            // together with the version id. `v` is moved into the list only after they have been
            // read.
            a->row.currentVersionId = versionId;
            a->row.fileSize = v.row.size;
            a->row.contentHash = v.row.contentHash;
            a->row.clientModifiedAt = v.row.clientModifiedAt;
            a->row.updatedAt = now_;
            a->versions.push_back(std::move(v));
            activity("version_added", *a);
            return Json(nullptr);
        }
        case Op::folderCreate: {
            const Json& data = op["data"];
            std::string itemId = idOrNull(data, "itemId").value_or(idOrNull(data, "projectId").value_or(""));
            if (!space_.items.count(itemId)) return invalid("item not found in space");
            if (!writable(itemId)) return forbidden;
            // A repeated create answers with the existing folder, ahead of the parent and name
            // checks; otherwise the folder would collide with its own name.
            if (Sync::AttachmentFolderRow* held = folderOf()) return Json(json::encodeValue(*held));
            auto parent = idOrNull(data, "parentFolderId");
            if (auto refusal = checkFolderTarget(parent, itemId)) return *refusal;
            std::string name = *text(data, "name");
            // Unlike a file, a folder is not given a numbered name; a collision is refused.
            if (folderNameTaken(itemId, parent, name, entity)) return invalid("folder name collision");
            Sync::AttachmentFolderRow row;
            row.id = entity;
            row.itemId = itemId;
            row.projectId = rootProjectOf(space_, itemId);
            row.parentFolderId = parent;
            row.name = name;
            // A missing or non-numeric position counts as 0.
            row.position = data.contains("position") && data["position"].is_number() ? data["position"].get<double>() : 0.0;
            row.createdBy = userId_;
            row.createdAt = row.updatedAt = now_;
            space_.folders[entity] = row;
            return json::encodeValue(row);
        }
        case Op::folderRename:
        case Op::folderMove: {
            Sync::AttachmentFolderRow* f = folderOf();
            if (!f || f->deletedAt) return invalid("folder not found in space");
            if (!writable(f->itemId.value_or(""))) return forbidden;
            if (type == Op::folderRename) {
                if (auto expected = text(op, "expectedName"); expected && *expected != f->name)
                    return stale("the folder was renamed to " + f->name);
                std::string name = *text(op, "name");
                if (folderNameTaken(f->itemId.value_or(""), f->parentFolderId, name, entity))
                    return invalid("folder name collision");
                f->name = name;
            } else {
                // As with files, null expects the folder at the item's top and a missing key
                // expects nothing.
                if (op.contains("expectedParentFolderId") && idOrNull(op, "expectedParentFolderId") != f->parentFolderId)
                    return stale("the folder moved");
                auto parent = idOrNull(op, "parentFolderId");
                // A folder moves only within its own item, so the new parent is checked against
                // the item it already has.
                if (auto refusal = checkFolderTarget(parent, f->itemId.value_or(""))) return *refusal;
                // Walks from the new parent up to the top. If A holds B and A is to move into B,
                // the walk goes B, then A, meets the moved folder and refuses; otherwise the two
                // would form a loop cut off from the tree. Moving a folder into itself is caught
                // at the first step.
                for (auto at = parent; at; at = space_.folders[*at].parentFolderId)
                    if (*at == entity) return invalid("folder move into its own subtree");
                // The name must be free under the new parent. The folder itself is left out, so a
                // move to where it already is does not collide.
                if (folderNameTaken(f->itemId.value_or(""), parent, f->name, entity))
                    return invalid("folder name collision");
                f->parentFolderId = parent;
            }
            f->updatedAt = now_;
            return Json(nullptr);
        }
        case Op::folderDelete: {
            Sync::AttachmentFolderRow* f = folderOf();
            if (!f) return invalid("folder not found in space");
            if (!writable(f->itemId.value_or(""))) return forbidden;
            // A second delete leaves the deletion time alone, which restore needs to find the
            // folder's contents.
            if (f->deletedAt) return Json(nullptr);
            // The folder, its subfolders and their files go to the trash with one deletion time.
            // Only the folder's own item: another item's rows that name the same folder id stay.
            std::set<std::string> subtree{entity};
            const auto itemId = f->itemId;
            // Folders are visited in key order, not parents first, so passes repeat until one adds
            // nothing. For A over B over C with C visited before B, the first pass adds B, the
            // second C, and the third ends the loop.
            for (bool grew = true; grew;) {
                grew = false;
                for (const auto& [id, folder] : space_.folders)
                    if (folder.itemId == itemId && folder.parentFolderId && subtree.count(*folder.parentFolderId) &&
                        subtree.insert(id).second)
                        grew = true;
            }
            // Rows already in the trash keep their earlier time, so restoring this folder later
            // does not bring them back as well.
            for (const auto& id : subtree)
                if (!space_.folders[id].deletedAt) space_.folders[id].deletedAt = now_;
            for (auto& [_, a] : space_.attachments)
                if (a.row.itemId == itemId && a.row.folderId && subtree.count(*a.row.folderId) && !a.row.deletedAt)
                    a.row.deletedAt = now_;
            return Json(nullptr);
        }
        case Op::folderRestore: {
            Sync::AttachmentFolderRow* f = folderOf();
            if (!f) return notApplied("folder not found in space");
            if (!writable(f->itemId.value_or(""))) return forbidden;
            if (!f->deletedAt) return op;
            // Same rule as for files: a restore that names another deletion time is refused, and
            // the times only choose the message.
            if (auto expected = text(op, "expectedDeletedAt"); expected && *expected != *f->deletedAt) {
                auto timestamp = wholeNumber(op, "timestamp");
                auto deleted = parseIsoTime(*f->deletedAt);
                if (timestamp && deleted && unixSeconds(*deleted) * 1000 > static_cast<double>(*timestamp))
                    return notApplied("the folder was deleted again since the restore was requested");
                return notApplied("expectedDeletedAt does not match the row's deleted_at");
            }
            // Copied before the folder's own time is cleared, because the loops below compare
            // against it. Delete stamped the whole subtree with this same text.
            const std::string deletedAt = *f->deletedAt;
            auto parent = op.contains("parentFolderId") ? idOrNull(op, "parentFolderId") : f->parentFolderId;
            // A parent that is gone or in the trash is dropped, and the folder comes back at the
            // item's top.
            if (parent && (!space_.folders.count(*parent) || space_.folders[*parent].deletedAt)) parent.reset();
            if (auto name = text(op, "name")) f->name = *name;
            f->parentFolderId = parent;
            f->deletedAt.reset();
            f->updatedAt = now_;
            // What was deleted together with the folder comes back with it.
            for (auto& [_, folder] : space_.folders)
                if (folder.deletedAt == deletedAt) folder.deletedAt.reset();
            for (auto& [_, a] : space_.attachments)
                if (a.row.deletedAt == deletedAt) a.row.deletedAt.reset();
            // The op is returned unchanged, as for a restored file and for a folder that was not
            // deleted.
            return op;
        }
        case Op::docUpdate:
        case Op::docCreate:
        case Op::docDuplicate:
        case Op::docMoveScope: {
            // Documents go by the member's role, not by access to an item: guests cannot change
            // them, any other member can.
            const Member* member = space_.member(userId_);
            if (!member || member->role == OrvContract::Role::guest) return forbidden;
            if (type == Op::docUpdate) {
                auto it = space_.docs.find(entity);
                if (it == space_.docs.end()) return invalid("document not found in space");
                const Json& field = op["field"];
                // The type test comes first because text() needs an object to search in.
                if (!field.is_object() || text(field, "kind") != "title" || !text(field, "value"))
                    return invalid("doc.update supports title changes only");
                if (auto expected = text(op, "expectedTitle"); expected && *expected != it->second.row.title)
                    return stale("the document was renamed to " + it->second.row.title);
                it->second.row.title = *text(field, "value");
                // The change time is kept ahead of the previous one, even for two changes at the
                // same instant.
                touch(it->second);
                return Json(nullptr);
            }
            if (type == Op::docCreate) {
                // Creating a document whose id exists succeeds without touching it, so a retry
                // does not overwrite later edits.
                if (space_.docs.count(entity)) return Json(nullptr);
                const Json& data = op["data"];
                Document d;
                d.row.id = entity;
                d.row.spaceId = space_.id;
                d.row.title = *text(data, "title");
                d.row.scopeType = text(data, "scopeType");
                d.row.scopeId = idOrNull(data, "scopeId");
                d.row.isPrivate = data.contains("isPrivate") && data["isPrivate"].is_boolean() && data["isPrivate"].get<bool>();
                d.row.folderId = idOrNull(data, "folderId");
                d.row.createdBy = userId_;
                d.row.createdAt = d.row.updatedAt = now_;
                d.markdown = text(data, "markdown").value_or("");
                // Content given by the client wins; otherwise blocks are made from the markdown,
                // which may be empty.
                d.content = data.contains("content") ? data["content"] : paragraphBlocks(d.markdown);
                d.baseToken = randomToken(24);
                space_.docs[entity] = std::move(d);
                return Json(nullptr);
            }
            if (type == Op::docDuplicate) {
                auto source = space_.docs.find(asciiLowercased(*text(op, "sourceId")));
                if (source == space_.docs.end()) return invalid("document not found in space");
                const std::string newId = asciiLowercased(*text(op, "newId"));
                // If the new id exists, the duplicate was made before. This is tested ahead of the
                // placement, so a retry succeeds even if the source has moved since.
                if (space_.docs.count(newId)) return Json(nullptr);
                // The expectation is about the source document, whose placement the copy takes
                // over.
                if (!placedAsExpected(op, source->second)) return stale("the document moved");
                Document d = source->second;
                d.row.id = newId;
                d.row.title = text(op, "title").value_or(d.row.title);
                d.row.createdBy = userId_;
                d.row.createdAt = d.row.updatedAt = now_;
                // The copy carries the source's content but starts its own revision count, with a
                // new token and no receipts, so nothing issued for the source applies to it.
                d.contentRev = 1;
                d.baseToken = randomToken(24);
                d.receipts.clear();
                space_.docs[newId] = std::move(d);
                return Json(nullptr);
            }
            // Only a scope move gets this far, since the three branches above all return.
            auto it = space_.docs.find(entity);
            if (it == space_.docs.end()) return invalid("document not found in space");
            if (!placedAsExpected(op, it->second)) return stale("the document moved");
            // The whole placement is replaced: a scope or folder missing from the op is cleared,
            // not kept.
            it->second.row.scopeType = text(op, "scopeType");
            it->second.row.scopeId = idOrNull(op, "scopeId");
            it->second.row.isPrivate = op["isPrivate"].is_boolean() && op["isPrivate"].get<bool>();
            it->second.row.folderId = idOrNull(op, "folderId");
            touch(it->second);
            return Json(nullptr);
        }
        case Op::spaceUpdate:
        // These two have no rule here and end in the refusal below.
        case Op::versionCreate: break;
    }
    return Refusal{"bad_op", "not a durable operation"};
}

// Whether the op has the keys of its type. The compare-and-swap expectations are checked by the
// op's rule instead: "expectedFolderId" and "expectedParentFolderId" are null for an item's top.
bool hasKeysOfType(Op type, const Json& op) {
    // Works on a copy, so the op keeps its expectations for apply. Those not in the list, such as
    // "expectedTitle" and "expectedDeletedAt", stay in and are judged with the other keys.
    Json keys = op;
    for (const char* expectation : {"expectedFileName", "expectedFolderId", "expectedItemId", "expectedName",
                                    "expectedParentFolderId"})
        keys.erase(expectation);
    // at() throws for a type without an entry, so each durable type needs one in the table.
    return Sync::opBodies().at(type).admits(keys);
}

}  // namespace

// Applies an op for a caller that already holds the state, by the same rules as a dispatch but
// without op id, stored reply or capability check. It gives the new sync id, or the code and
// message of the refusal. The op is taken by value because apply may change it.
std::variant<std::int64_t, std::pair<std::string, std::string>> EmulatorService::applyAs(State& state, Space& space,
                                                                                         const std::string& actorId,
                                                                                         Json op) {
    if (!space.member(actorId)) return std::pair<std::string, std::string>{"forbidden", "not a member of the space"};
    // text() searches an object, so anything else is sorted out first and ends as "invalid_op".
    auto opType = op.is_object() ? OrvContract::fromRawValue<Op>(text(op, "type").value_or("")) : std::nullopt;
    if (!opType || !OrvContract::durableFlag(*opType) || !hasKeysOfType(*opType, op))
        return std::pair<std::string, std::string>{"invalid_op", "the op does not have the keys of a durable type"};
    Dispatcher dispatcher(*model_, state, space, actorId);
    auto result = dispatcher.apply(*opType, op);
    // Only code and message are passed on. After a conflicted copy its id is not part of the
    // result, although the copy exists and has been logged.
    if (auto* refusal = std::get_if<Refusal>(&result)) return std::pair{refusal->code, refusal->message};
    // Appended after apply, so the log holds the op as applied, for example with the file name
    // that was really given.
    const std::int64_t syncId = model_->appendOp(state, space, op, actorId, true, dispatcher.at());
    space.updatedAt = isoTime(model_->now());
    return syncId;
}

// Returns the frames for this one socket; the echo to the whole space goes through appendOp.
// Broken frames and pings are answered without the lock, and everything else runs inside it, so a
// snapshot or a write sees one unchanging state.
SyncOutput EmulatorService::handleFrame(const SyncPeer& peer, const std::string& frameText) {
    SyncOutput out;
    Json frame;
    try {
        frame = json::parse(frameText);
    } catch (const json::DecodeError&) {
        out.frames.push_back(errFrame("", "bad_op", "unparsable frame"));
        return out;
    }
    auto type = frame.is_object() ? text(frame, "type") : std::nullopt;
    if (!type) {
        out.frames.push_back(errFrame("", "bad_op", "frame without a type"));
        return out;
    }
    if (*type == "ping") {
        // "ts" is sent back as it came, whatever its type, so the client can match the pong to its
        // ping; without one it is 0.
        Json pong = {{"type", "pong"}, {"ts", frame.contains("ts") ? frame["ts"] : Json(0)}};
        out.frames.push_back(json::dump(pong));
        return out;
    }
    model_->locked([&](State& state) {
        Space* space = state.space(peer.spaceId);
        // If the space is gone or the user is no longer a member, the frame gets no answer at all.
        if (!space || !space->member(peer.userId)) return;
        if (*type == "hello") {
            // 0 or no number means that the client holds no state yet.
            const std::int64_t last = wholeNumber(frame, "lastSyncId").value_or(0);
            // Goes out first in all cases, so the client knows the capabilities before it gets any
            // state.
            out.frames.push_back(welcomeFrame(*space));
            if (last == 0) {
                out.frames.push_back(snapshotFrame(*space, "fresh"));
                return;
            }
            const std::int64_t current = space->syncId;
            // The log must reach back to the op right after `last`. If it starts at 11, a client
            // at 10 can resume, but one at 9 would miss op 10. With an empty log only a client
            // that is up to date can.
            const bool retained = space->log.empty() ? last == current : last >= space->log.front().syncId - 1;
            // A client ahead of the space, one too far behind and one whose ops have left the log
            // all get the full state, because a delta would leave gaps.
            if (last > current || current - last > Sync::opsResumeLimit || !retained) {
                out.frames.push_back(snapshotFrame(*space, "fallback_full"));
                return;
            }
            // The log entries are already JSON text and are joined with commas. A client that is
            // up to date gets an empty list, which still confirms the resume.
            std::string ops;
            for (const auto& logged : space->log)
                if (logged.syncId > last) ops += (ops.empty() ? "" : ",") + logged.entry;
            // Written by hand with the keys in alphabetical order, so the logged entries need no
            // parsing.
            out.frames.push_back("{\"lastSyncId\":" + std::to_string(last) + ",\"ops\":[" + ops +
                                 "],\"resumeOutcome\":\"delta_resumed\",\"syncId\":" + std::to_string(current) +
                                 ",\"type\":\"delta\"}");
            return;
        }
        if (*type == "attachments.request") {
            auto itemId = text(frame, "itemId");
            if (!itemId) return;
            // A page holds at most the row limit of each kind, as the service's does: a project
            // with more is cut short, and the drive reads the rest from the REST tables. The index
            // by item makes a page cost its own rows, not the space's.
            WrittenList files;
            RowRefs<Sync::AttachmentFolderRow> folders;
            const auto& index = space->byItem();
            if (auto listed = index.attachments.find(*itemId); listed != index.attachments.end()) {
                const std::uint64_t edits = space->attachments.edits();
                for (const Attachment* a : listed->second) {
                    // A page uses the full limit, one more than the snapshot, and has no flag for
                    // rows left out. Deleted rows do not count towards it.
                    if (files.texts.size() >= static_cast<std::size_t>(Sync::snapshotAttachmentBudget)) break;
                    // The row itself decides: the index only narrows the search, and an entry that
                    // is deleted or names another item is passed over.
                    if (!a->row.deletedAt && a->row.itemId == *itemId) files.texts.push_back(&a->rowText.of(a->row, edits));
                }
            }
            if (auto ids = index.folders.find(*itemId); ids != index.folders.end()) {
                for (const auto& id : ids->second) {
                    if (folders.rows.size() >= static_cast<std::size_t>(Sync::snapshotFolderBudget)) break;
                    // The folder index holds ids, not pointers, so each is looked up and may turn
                    // out to be missing.
                    auto f = space->folders.find(id);
                    if (f != space->folders.end() && !f->second.deletedAt && f->second.itemId == *itemId)
                        folders.rows.push_back(&f->second);
                }
            }
            std::string page;
            // An estimate to avoid regrowing the text: 256 for the envelope, each file's exact
            // length plus a comma, 512 for a folder. Two files of 300 bytes and one folder reserve
            // 256 + 602 + 512 = 1370. A wrong guess costs only time.
            std::size_t size = 256;
            for (const std::string* text : files.texts) size += text->size() + 1;
            page.reserve(size + folders.rows.size() * 512);
            // From here to the end of the block this name hides the request frame, so "itemId" had
            // to be read before.
            json::ObjectWriter frame(page);
            frame.set("attachments", files);
            frame.set("folders", folders);
            frame.set("itemId", *itemId);
            frame.set("type", std::string("attachments.page"));
            frame.finish();
            out.frames.push_back(std::move(page));
            return;
        }
        // Frames of other types are ignored without an answer.
        if (*type != "dispatch") return;
        // A dispatch lost on its way: never applied, never answered.
        if (auto fault = faults_.take("dispatch", peer.spaceId); fault && fault->drop) return;

        // ---- a durable write ----
        auto opIt = frame.find("op");
        if (opIt == frame.end() || !opIt->is_object()) {
            out.frames.push_back(errFrame("", "bad_op", "dispatch without an op object"));
            return;
        }
        // A copy, because apply may change it while the digest has to describe what was sent.
        Json op = *opIt;
        const std::string opId = text(op, "opId").value_or("");
        auto opType = OrvContract::fromRawValue<Op>(text(op, "type").value_or(""));
        auto flag = opType ? OrvContract::durableFlag(*opType) : std::nullopt;
        // The frame must carry the flag that belongs to the op's type with the value 1, for
        // example "durableDocWrite": 1. This refusal and the one above are not stored, so the same
        // op id can be sent again correctly.
        if (opId.empty() || !opType || !flag || wholeNumber(frame, std::string(*flag).c_str()) != 1) {
            out.frames.push_back(errFrame(opId, "bad_op", "unknown or non-durable op"));
            return;
        }
        // Taken before apply runs; a later digest could include a changed file name and would no
        // longer match the client's retry.
        const std::string digest = sha256Hex(json::canonical(op));
        // A known op id with the same digest gets the stored reply, with no second write or echo.
        // With another digest it is refused, and the stored reply stays as it was.
        if (auto seen = space->dispatched.find(opId); seen != space->dispatched.end()) {
            out.frames.push_back(seen->second.opDigest == digest
                                     ? seen->second.reply
                                     : errFrame(opId, "write_identity_conflict", "this opId was used for another op"));
            return;
        }
        // From here on each outcome is stored under the op id, refusals included. A client that
        // wants another try after a refusal has to use a new op id.
        auto remember = [&](std::string reply) {
            space->dispatched[opId] = DispatchResult{digest, reply};
            out.frames.push_back(std::move(reply));
        };
        if (asciiLowercased(text(op, "spaceId").value_or("")) != space->id) {
            remember(errFrame(opId, "space_mismatch", "the op names another space"));
            return;
        }
        if (!hasKeysOfType(*opType, op)) {
            remember(errFrame(opId, "invalid_op", "the op does not have the keys of its type"));
            return;
        }
        // at() throws for a flag missing from this table, so a new durable flag needs its entry
        // here.
        static const std::map<std::string, std::string> capabilityOfFlag = {
            {"durableFileWrite", "durableFileWrites"},
            {"durableAttachmentWrite", "durableAttachmentWrites"},
            {"durableDocWrite", "durableDocWrites"},
            {"durableDocRename", "durableDocRenames"}};
        // A capability that was never set is created as 0 by operator[] and so refuses the write.
        if (space->capabilities[capabilityOfFlag.at(std::string(*flag))] != 1) {
            remember(errFrame(opId, "forbidden", "this space does not take these writes"));
            return;
        }
        Dispatcher dispatcher(*model_, state, *space, peer.userId);
        auto result = dispatcher.apply(*opType, op);
        if (auto* refusal = std::get_if<Refusal>(&result)) {
            // Storing this reply matters most for a conflicted copy: a retry gets the same copy id
            // instead of making a second copy.
            remember(errFrame(opId, refusal->code, refusal->message, refusal->conflictedCopyId));
            return;
        }
        // Echo to every socket of the space (this one too), then acknowledge.
        const std::int64_t syncId = model_->appendOp(state, *space, op, peer.userId, true, dispatcher.at());
        space->updatedAt = isoTime(model_->now());
        Json ack = {{"type", "ack"}, {"opId", opId}, {"syncId", syncId}};
        const Json& row = std::get<Json>(result);
        auto rowKey = Sync::durableAckRowKeys().find(*opType);
        // The row goes under the key set for its type. A null result, as from a rename, adds
        // nothing.
        if (rowKey != Sync::durableAckRowKeys().end() && row.is_object()) ack[rowKey->second] = row;
        // For these types the ack carries the op as applied, with any change that apply made to
        // it.
        if (Sync::durableAckOpEchoTypes().count(*opType)) ack["op"] = op;
        // Stored last, once the write is in the log, so a stored ack stands for an op that has its
        // sync id.
        remember(json::dump(ack));
    });
    return out;
}

}  // namespace emulator
