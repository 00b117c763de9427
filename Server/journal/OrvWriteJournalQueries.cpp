// Journal queries: each one shared-lock read of the file that looks at the state and changes
// nothing. Also the journal's lines of the Finder Changes list and its open records as the
// reconcile of uncertain writes sees them.
#include "Server/journal/OrvWriteJournal.h"

#include "Server/contract/OrvText.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournalDetail.h"

#include <algorithm>
#include <limits>

using journal_detail::findByOpId;
using journal_detail::parseObject;
using journal_detail::stringMember;

namespace {

// The frame's "op" object of a record, or none.
std::optional<json::Json> opOf(const OrvWriteJournal::Record& record) {
    // An unreadable message gives none instead of an error, so the queries built on this pass over
    // such a record and carry on with the rest.
    auto frame = parseObject(record.operation.message);
    if (!frame) return std::nullopt;
    auto op = frame->find("op");
    if (op == frame->end() || !op->is_object()) return std::nullopt;
    // Moved out of the local frame, which dies on return. Callers keep the result in a named
    // local, because the strings they then look up are pointers into it.
    return std::move(*op);
}

// The state alone is not enough: the stored receipt must also carry the op id of this record's
// operation. An acknowledged record with no receipt, or with one for another op, counts as having
// none.
bool isAcknowledgedWithReceipt(const OrvWriteJournal::Record& record) {
    return record.state == OrvWriteJournal::acknowledged && record.receipt &&
           record.receipt->opId == record.operation.opId;
}

// The first eight characters (grapheme clusters) of `text`.
std::string first8(std::string_view text) { return OrvText::graphemePrefix(text, 8); }

}  // namespace

// False has two meanings here: the request is settled, or the journal has no record of it. A
// caller that must tell these apart needs another query.
bool OrvWriteJournal::isUnsettled(const std::string& requestId) const {
    return read([&](const State& state) {
        const auto it = state.records.find(requestId);
        return it != state.records.end() && !isSettledState(it->second.state);
    });
}

// Differs from isUnsettled only in the test applied to the record: isReplaceable looks at the
// whole record, not just its state. An unknown request id gives false here too.
bool OrvWriteJournal::hasLiveRecord(const std::string& requestId) const {
    return read([&](const State& state) {
        const auto it = state.records.find(requestId);
        return it != state.records.end() && !isReplaceable(it->second);
    });
}

// True only for a record still in the prepared state whose op is an attachment.newVersion without
// "expectedItemId". An unknown request, a later state, another type or an unreadable message all
// give false.
bool OrvWriteJournal::preparedVersionLacksExpectedOwner(const std::string& requestId) const {
    return read([&](const State& state) {
        const auto it = state.records.find(requestId);
        if (it == state.records.end() || it->second.state != prepared) return false;
        const auto op = opOf(it->second);
        const std::string* type = op ? stringMember(*op, "type") : nullptr;
        if (!type || *type != "attachment.newVersion") return false;
        const auto data = op->find("data");
        // A missing "data", or one that is not an object, counts as lacking the member. Only the
        // key is looked for, so "expectedItemId": null counts as present.
        return data == op->end() || !data->is_object() || !data->contains("expectedItemId");
    });
}

// Gives none alike for an unknown request, one not yet acknowledged, and one whose receipt does
// not match its op id.
std::optional<OrvWriteReceipt> OrvWriteJournal::acknowledgedReceipt(const std::string& requestId) const {
    return read([&](const State& state) -> std::optional<OrvWriteReceipt> {
        const auto it = state.records.find(requestId);
        if (it == state.records.end() || !isAcknowledgedWithReceipt(it->second)) return std::nullopt;
        return it->second.receipt;
    });
}

// A stricter acknowledgedReceipt: the request id must lead to a receipt, and the op that was
// framed for sending must also name this very attachment and version. A reused or mistaken request
// id therefore gives none and not the receipt of some other write.
std::optional<OrvWriteReceipt> OrvWriteJournal::acknowledgedVersion(const std::string& requestId,
                                                                    const std::string& attachmentId,
                                                                    const std::string& versionId) const {
    return read([&](const State& state) -> std::optional<OrvWriteReceipt> {
        const auto it = state.records.find(requestId);
        if (it == state.records.end() || !isAcknowledgedWithReceipt(it->second)) return std::nullopt;
        const auto op = opOf(it->second);
        if (!op) return std::nullopt;
        const std::string* type = stringMember(*op, "type");
        const std::string* entity = stringMember(*op, "entityId");
        const std::string* version = stringMember(*op, "versionId");
        // Ids are compared without regard to ASCII case, since the same UUID may be written in
        // upper or lower case by the two sides.
        if (!type || *type != "attachment.newVersion" || !entity || !platform::equalsIgnoringAsciiCase(*entity, attachmentId) ||
            !version || !platform::equalsIgnoringAsciiCase(*version, versionId))
            return std::nullopt;
        return it->second.receipt;
    });
}

// Replays the acknowledged ops into three sets of ids. The ids are stored in lower case, so a
// caller must lower-case an id before looking it up.
OrvAcknowledgedAttachmentWrites OrvWriteJournal::acknowledgedAttachmentWrites() const {
    return read([&](const State& state) {
        OrvAcknowledgedAttachmentWrites writes;
        // In the order they were sent, so that a delete after a put-back undoes it.
        std::vector<const Record*> ordered;
        for (const auto& [_, record] : state.records)
            if (record.state == acknowledged) ordered.push_back(&record);
        // The records are keyed by request id, which says nothing about when they were sent, hence
        // the sort by clientSeq. A restore at 4 and a delete at 7 of the same id leave it out of
        // restoredIds; a delete at 4 and a restore at 7 leave it in. The pointers refer into the
        // state, so they are used only inside this read.
        std::sort(ordered.begin(), ordered.end(),
                  [](const Record* a, const Record* b) { return a->operation.clientSeq < b->operation.clientSeq; });
        for (const Record* each : ordered) {
            const Record& record = *each;
            const auto op = opOf(record);
            const std::string* type = op ? stringMember(*op, "type") : nullptr;
            // A record whose op cannot be read or has no type adds nothing, and the others still
            // count.
            if (!type) continue;
            if (*type == "attachment.register") {
                if (const std::string* entity = stringMember(*op, "entityId"))
                    writes.registeredAttachmentIds.insert(asciiLowercased(*entity));
            } else if (*type == "attachment.newVersion") {
                if (const std::string* version = stringMember(*op, "versionId"))
                    writes.newVersionIds.insert(asciiLowercased(*version));
            } else if (*type == "attachment.restore" || *type == "folder.restore") {
                if (const std::string* entity = stringMember(*op, "entityId"))
                    writes.restoredIds.insert(asciiLowercased(*entity));
            } else if (*type == "attachment.delete" || *type == "folder.delete") {
                // Files and folders share restoredIds. A delete takes the id out of that set only:
                // registeredAttachmentIds and newVersionIds keep what they have. Erasing an id
                // that was never restored does nothing.
                if (const std::string* entity = stringMember(*op, "entityId"))
                    writes.restoredIds.erase(asciiLowercased(*entity));
            }
        }
        return writes;
    });
}

// Collects the file renames whose request id starts with the prefix, whatever their state; the
// state goes along in each entry so that the caller can judge it.
std::vector<OrvJournaledRename> OrvWriteJournal::journaledRenames(const std::string& prefix) const {
    return read([&](const State& state) {
        std::vector<OrvJournaledRename> renames;
        // Keys are in order, so those sharing a prefix lie side by side and the walk can stop at
        // the first that does not match. With keys "aa", "ab1", "ab2" and "b", the prefix "ab"
        // starts at "ab1" and ends at "b". An empty prefix visits every record.
        for (auto it = state.records.lower_bound(prefix); it != state.records.end() && it->first.starts_with(prefix);
             ++it) {
            // The name comes from the stored mutation, not from the framed message that opOf
            // reads. An unreadable mutation is skipped.
            const auto body = parseObject(it->second.mutation);
            const std::string* type = body ? stringMember(*body, "type") : nullptr;
            const std::string* name = body ? stringMember(*body, "fileName") : nullptr;
            if (!type || *type != "attachment.rename" || !name) continue;
            renames.push_back({*name, it->second.state, it->second.operation.opId, it->second.operation.clientSeq});
        }
        // Oldest first, so the last entry is the latest rename under the prefix.
        std::sort(renames.begin(), renames.end(),
                  [](const auto& a, const auto& b) { return a.clientSeq < b.clientSeq; });
        return renames;
    });
}

// Several records can name the same created item; the one with the highest clientSeq wins.
std::optional<OrvCreatedRevision> OrvWriteJournal::createdRevision(std::int64_t item) const {
    return read([&](const State& state) -> std::optional<OrvCreatedRevision> {
        const Record* best = nullptr;
        for (const auto& [requestId, record] : state.records) {
            // Both revisions are required. If the record at clientSeq 9 has only the content
            // revision and the one at 5 has both, the answer comes from 5, and the pair is never
            // mixed from two records.
            if (record.createdItem != item || !record.createdContent || !record.createdMetadata) continue;
            if (!best || record.operation.clientSeq > best->operation.clientSeq) best = &record;
        }
        if (!best) return std::nullopt;
        return OrvCreatedRevision{*best->createdContent, *best->createdMetadata};
    });
}

// Gives the id of the conflicted copy, provided the record ended in that state and its op was a
// new version of this attachment.
std::optional<std::string> OrvWriteJournal::conflictedCopyVerdict(const std::string& requestId,
                                                                  const std::string& attachmentId) const {
    return read([&](const State& state) -> std::optional<std::string> {
        const auto it = state.records.find(requestId);
        if (it == state.records.end()) return std::nullopt;
        const Record& record = it->second;
        if (record.state != conflictedCopy || !record.conflictedCopyId) return std::nullopt;
        // Checked before the message is parsed, so a malformed copy id gives none even when the
        // message is unreadable as well. The parsed form is what gets returned, not the stored
        // spelling.
        const auto copy = OrvUUID::parse(*record.conflictedCopyId);
        if (!copy) return std::nullopt;
        // Unlike the other queries, an unreadable message of such a record is an error.
        const json::Json frame = json::parse(record.operation.message);
        const auto op = frame.is_object() ? frame.find("op") : frame.end();
        // A frame that is not an object also ends up here, because op was set to the end iterator
        // for it.
        if (op == frame.end() || !op->is_object()) return std::nullopt;
        const std::string* type = stringMember(*op, "type");
        const std::string* entity = stringMember(*op, "entityId");
        if (!type || *type != "attachment.newVersion" || !entity || !platform::equalsIgnoringAsciiCase(*entity, attachmentId))
            return std::nullopt;
        return copy->text();
    });
}

// Unlike the queries that return none, an op id without a record throws. The operation is returned
// by value, so nothing refers to the state once the read is over.
OrvWriteOperation OrvWriteJournal::operation(const std::string& opId) const {
    return read([&](const State& state) {
        const auto it = findByOpId(state.records, opId);
        if (it == state.records.end()) throw OrvWriteError::notSent(std::string(journal_detail::notInHistoryText));
        return it->second.operation;
    });
}

// The reverse lookup: records are keyed by request id, so the record is found by its op id and its
// key is the answer. Throws as operation does when there is none.
std::string OrvWriteJournal::requestId(const std::string& opId) const {
    return read([&](const State& state) {
        const auto it = findByOpId(state.records, opId);
        if (it == state.records.end()) throw OrvWriteError::notSent(std::string(journal_detail::notInHistoryText));
        return it->first;
    });
}

// ---- the pending-write report --------------------------------------------------------------

namespace {

// The fallback title when the body carries no name. An id beginning "3f2a9c1e-" with type
// attachment.delete gives "Deleted file 3f2a9c1e". A type not listed here, such as
// attachment.rename, gives plain "Change".
std::string genericTitle(const json::Json& body) {
    const std::string* type = stringMember(body, "type");
    const std::string* entity = stringMember(body, "entityId");
    if (!type || !entity) return "Change";
    const std::string e8 = first8(*entity);
    if (*type == "attachment.delete") return "Deleted file " + e8;
    if (*type == "attachment.move")
        return "Moved file " + e8 + (stringMember(body, "toSpaceId") ? " to another space" : "");
    if (*type == "attachment.newVersion") return "Saved over file " + e8;
    if (*type == "attachment.restore") return "Put back file " + e8;
    if (*type == "folder.delete") return "Deleted folder " + e8;
    if (*type == "folder.move") return "Moved folder " + e8;
    if (*type == "folder.restore") return "Put back folder " + e8;
    return "Change";
}

// The item's name when the body carries one: "data"."name", "name", "fileName", "data"."fileName".
const std::string* nameIn(const json::Json& body) {
    // A "data" of any other kind is ignored and the search goes on in the body itself. The result
    // points into the body, which must outlive it.
    const auto data = body.find("data");
    const json::Json* dataObject = data != body.end() && data->is_object() ? &*data : nullptr;
    if (dataObject)
        if (const std::string* name = stringMember(*dataObject, "name")) return name;
    if (const std::string* name = stringMember(body, "name")) return name;
    if (const std::string* name = stringMember(body, "fileName")) return name;
    if (dataObject)
        if (const std::string* name = stringMember(*dataObject, "fileName")) return name;
    return nullptr;
}

// Called by pendingWrites only for submitted or uncertain records, so the second branch always
// means uncertain.
std::string sentText(const OrvWriteJournal::Record& record) {
    // A missing count is read as one send, and 0 also falls under "Sent once"; a count of 3 gives
    // "Sent 3 times".
    const std::int64_t sends = record.attempts.value_or(1);
    std::string text = sends < 2 ? "Sent once" : "Sent " + std::to_string(sends) + " times";
    if (record.state == OrvWriteJournal::submitted)
        text += ". Waiting to hear back.";
    else
        text += ". No answer came back, so it won't be sent again on its own.";
    return text;
}

}  // namespace

// Lists the writes that were sent and have no known outcome, plus any record whose state this code
// does not know.
std::vector<OrvPendingWrite> OrvWriteJournal::pendingWrites() const {
    return read([&](const State& state) {
        std::vector<OrvPendingWrite> lines;
        // A journal that asks for a reader of 3 or above marks all its lines as newer, including
        // those in states known here.
        const bool newerJournal = state.minReader && *state.minReader >= 3;
        for (const auto& [requestId, record] : state.records) {
            // An unknown state must not be filtered out: the write would vanish from the list. It
            // is shown instead with the newer-version text and no actions.
            const bool known = isKnownState(record.state);
            if (known && record.state != submitted && record.state != uncertain) continue;

            json::Json body = json::parse(record.mutation);  // not JSON: the whole listing fails
            // Valid JSON that is not an object is treated as empty, so the line still appears,
            // with the title "Change" and the action "folder change".
            if (!body.is_object()) body = json::Json::object();

            OrvPendingWrite line;
            line.id = record.operation.opId;
            line.spaceId = spaceId_;
            const std::string* type = stringMember(body, "type");
            line.action = type ? *type : "folder change";
            if (const std::string* entity = stringMember(body, "entityId")) line.entityId = *entity;
            if (const std::string* destination = stringMember(body, "toSpaceId")) line.destinationSpaceId = *destination;
            const std::string* name = nameIn(body);
            line.title = name ? *name : genericTitle(body);

            const bool newer = !known || newerJournal;
            line.detail = newer ? std::string(journal_detail::newerVersionText) : sentText(record);
            line.canRetry = !newer;
            // Dismissing takes an uncertain record that was either sent at least twice or marked
            // restoreSuperseded. With one attempt and no mark it can only be retried; with two it
            // can be retried or dismissed. A missing count does not qualify. A submitted record
            // can never be dismissed, since its answer may still come.
            line.canDismiss = !newer && record.state == uncertain &&
                              ((record.attempts && *record.attempts >= 2) || record.restoreSuperseded == true);
            line.canDiscard = false;
            line.kind = OrvPendingWrite::Kind::write;
            // A missing count is passed on as 0 here, whereas the detail text reads it as one
            // send.
            line.attempts = record.attempts.value_or(0);
            lines.push_back(std::move(line));
        }
        // The map runs by request id; sorting by op id gives the lines a fixed order of their own.
        std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return lines;
    });
}

// ---- open records for the reconcile ---------------------------------------------------------

namespace {

// The op's "timestamp" (milliseconds since 1970) as a time; none when it is missing or not a
// number. Values beyond the clock's range are held at its ends.
std::optional<platform::WallTime> preparedAt(const OrvWriteJournal::Record& record) {
    const auto op = opOf(record);
    if (!op) return std::nullopt;
    const auto stamp = op->find("timestamp");
    if (stamp == op->end() || !stamp->is_number()) return std::nullopt;
    // Read as a double so that whole and fractional numbers both work. A stamp of 1500 becomes
    // 1.5e9 nanoseconds.
    const double millis = stamp->get<double>();
    using Nanos = std::chrono::nanoseconds;
    const double nanos = millis * 1e6;
    // Just inside the range of a signed 64-bit count, which ends near 9.22e18; in nanoseconds that
    // is about 291 years either side of 1970. The clamp has to come before the cast, because
    // converting a double that does not fit the integer type is undefined.
    constexpr double limit = 9.2e18;
    const auto clamped = static_cast<Nanos::rep>(std::clamp(nanos, -limit, limit));
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(Nanos(clamped)));
}

// A string member that is a UUID, as written.
std::optional<std::string> uuidField(const json::Json& body, std::string_view key) {
    // Letter case is kept, so a comparison with another id has to allow for it.
    const std::string* value = stringMember(body, key);
    if (!value || !OrvContract::isUUID(*value)) return std::nullopt;
    return *value;
}

// A member that is present and either a UUID string (given) or null (std::nullopt inside).
std::optional<std::optional<std::string>> optionalUUIDField(const json::Json& body, std::string_view key) {
    // The outer and inner optional must be kept apart. {"folderId": null} gives a value holding
    // none, and the move is understood. {} or a malformed id gives no value at all, and intentOf
    // calls the move unsupported.
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_null()) return std::optional<std::string>();
    if (auto id = uuidField(body, key)) return std::optional<std::string>(*id);
    return std::nullopt;
}

// An empty name is refused like a missing one. The rest is put into Unicode NFC, so the result can
// differ in bytes from the stored name: an "e" followed by a combining acute accent becomes the
// single character "é".
std::optional<std::string> nameField(const json::Json& body, std::string_view key) {
    const std::string* value = stringMember(body, key);
    if (!value || value->empty()) return std::nullopt;
    return OrvText::nfc(*value);
}

// Sorts a mutation into one of three outcomes: a concrete intent with its ids, Unprovable when
// looking at the current state could not settle the question, or Unsupported when the type is
// unknown or a needed member is missing or malformed. No input makes it throw for bad members, so
// one odd record does not stop the reconcile.
OrvWriteIntent intentOf(const json::Json& body) {
    using I = OrvWriteIntent;
    const std::string* typeText = stringMember(body, "type");
    if (!typeText) return {I::Unsupported{"unknown"}};
    const std::string& type = *typeText;
    // Tested before "entityId" is read, so these types are unprovable whether or not they carry
    // one.
    if (type == "doc.create" || type == "doc.duplicate" || type == "doc.moveScope")
        return {I::Unprovable{type, "a visible document or placement does not prove this request; retry its frozen "
                                    "server receipt"}};
    // All types below need a valid entity id. Without it even an attachment.newVersion comes out
    // as unsupported, not as unprovable.
    const auto entity = uuidField(body, "entityId");
    if (!entity) return {I::Unsupported{type}};

    if (type == "attachment.delete") return {I::AttachmentDelete{*entity}};
    if (type == "folder.delete") return {I::FolderDelete{*entity}};
    if (type == "attachment.move") {
        // "folderId" must be there, although it may be null; a move that does not say where to is
        // not guessed at.
        const auto folder = optionalUUIDField(body, "folderId");
        if (!folder) return {I::Unsupported{type}};
        std::optional<std::string> item;
        std::optional<std::string> space;
        // "itemId" and "toSpaceId" may be left out, but one that is present must be a UUID. Null
        // or a malformed value rejects the whole move: dropping the member would leave an intent
        // that says less than the write did, and it could then seem fulfilled when it is not.
        if (body.contains("itemId")) {
            item = uuidField(body, "itemId");
            if (!item) return {I::Unsupported{type}};
        }
        if (body.contains("toSpaceId")) {
            space = uuidField(body, "toSpaceId");
            if (!space) return {I::Unsupported{type}};
        }
        return {I::AttachmentMove{*entity, *folder, item, space}};
    }
    if (type == "folder.move") {
        const auto parent = optionalUUIDField(body, "parentFolderId");
        if (!parent) return {I::Unsupported{type}};
        return {I::FolderMove{*entity, *parent}};
    }
    if (type == "attachment.rename") {
        // A file's new name is under "fileName", a folder's under "name"; the two keys are not
        // interchangeable.
        const auto name = nameField(body, "fileName");
        if (!name) return {I::Unsupported{type}};
        return {I::AttachmentRename{*entity, *name}};
    }
    if (type == "folder.rename") {
        const auto name = nameField(body, "name");
        if (!name) return {I::Unsupported{type}};
        return {I::FolderRename{*entity, *name}};
    }
    if (type == "attachment.newVersion")
        return {I::Unprovable{type, "a later save supersedes this one's version id, so a row whose current version is "
                                    "not this one may still have applied it; there is no sound absence test for a "
                                    "content version"}};
    if (type == "attachment.register" || type == "folder.create")
        return {I::Unprovable{type, "a row that was created and then deleted is absent from a snapshot in exactly the "
                                    "same way as one that was never created, so absence proves nothing here and this "
                                    "is never settled"}};
    if (type == "attachment.restore" || type == "folder.restore")
        return {I::Unprovable{type, "a snapshot carries live rows only, so a restored row may have been put back by "
                                    "someone else and an absent one may have been restored and deleted again; neither "
                                    "proves this op, so it is never settled"}};
    // The type text is kept, so action can still report it.
    return {I::Unsupported{type}};
}

}  // namespace

// The six concrete intents carry no type text, so it is spelled out again here and must match the
// strings intentOf tests. The last branch serves the alternatives that hold their own type; a
// mutation without a type reports "unknown".
std::string OrvWriteIntent::action() const {
    return std::visit(
        [](const auto& intent) -> std::string {
            using T = std::decay_t<decltype(intent)>;
            if constexpr (std::is_same_v<T, AttachmentMove>) return "attachment.move";
            else if constexpr (std::is_same_v<T, FolderMove>) return "folder.move";
            else if constexpr (std::is_same_v<T, AttachmentRename>) return "attachment.rename";
            else if constexpr (std::is_same_v<T, FolderRename>) return "folder.rename";
            else if constexpr (std::is_same_v<T, AttachmentDelete>) return "attachment.delete";
            else if constexpr (std::is_same_v<T, FolderDelete>) return "folder.delete";
            else return intent.type;
        },
        value);
}

// Hands the reconcile each record not yet in a settled state, together with what the write meant
// to do.
std::vector<OrvUnsettledWrite> OrvWriteJournal::unsettledWrites() const {
    return read([&](const State& state) {
        std::vector<OrvUnsettledWrite> writes;
        for (const auto& [requestId, record] : state.records) {
            if (isSettledState(record.state)) continue;
            // An unreadable mutation becomes an empty object and so an unsupported intent. The
            // record stays in the list, where pendingWrites would fail as a whole.
            const json::Json body = parseObject(record.mutation).value_or(json::Json::object());
            // Two sources are combined: the time comes from the framed message, the intent from
            // the stored mutation. Either can be unreadable without losing the other.
            writes.push_back({record.operation.opId, spaceId_, record.state, record.attempts.value_or(0),
                              preparedAt(record), intentOf(body)});
        }
        std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.opId < b.opId; });
        return writes;
    });
}
