// Journal records: prepare under a request identity, and the life of a record from "prepared" to
// one of the settled states.
#include "Server/journal/OrvWriteJournal.h"

#include "Server/contract/OrvContract.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteJournalDetail.h"

#include <algorithm>
#include <array>
#include <map>

using journal_detail::findByOpId;
using journal_detail::mutationType;
using journal_detail::parseObject;

namespace journal_detail {

// Malformed text becomes an empty result, so callers can treat it as one more kind of non-match.
// Only the DecodeError is caught; another exception still passes through.
std::optional<json::Json> parseJson(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// Text that parses to an array, a number or a string is refused along with malformed text, so a
// caller holding a result may call find on it without checking its type.
std::optional<json::Json> parseObject(std::string_view text) {
    auto value = parseJson(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// The pointer refers to the string inside `object`, so it must not outlive that value or a change
// to that member. A missing key, a member of another type and a value that is not an object give
// null alike.
const std::string* stringMember(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The type is read from the saved mutation text and not from the operation's message. When it
// cannot be read the result is empty, and the methods below that depend on the type then leave the
// record as it is.
std::optional<std::string> mutationType(const OrvWriteJournal::Record& record) {
    const auto body = parseObject(record.mutation);
    if (!body) return std::nullopt;
    const std::string* type = stringMember(*body, "type");
    return type ? std::optional<std::string>(*type) : std::nullopt;
}

}  // namespace journal_detail

namespace {

using journal_detail::stringMember;

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// For these types prepare writes a binding file before it looks at the records.
bool isDocumentCreate(std::string_view type) { return isOneOf(type, {"doc.create", "doc.duplicate"}); }
// Preparing one of these raises the format version kept in the journal state.
bool isFormat2(std::string_view type) { return isOneOf(type, {"doc.create", "doc.moveScope", "doc.duplicate"}); }
// Types that may get a new operation under an old request identity once the service has answered
// that the first was not applied. For a type that is not listed, such as "doc.create", a repeated
// prepare keeps returning the settled operation.
bool isReplaceableOp(std::string_view type) {
    return isOneOf(type, {"doc.update", "doc.moveScope", "attachment.rename", "attachment.move", "attachment.delete",
                          "folder.rename", "folder.move", "folder.delete", "attachment.restore", "folder.restore"});
}
bool isRestore(std::string_view type) { return isOneOf(type, {"attachment.restore", "folder.restore"}); }

// ---- the same-change rule ------------------------------------------------------------------

// The body of `text` when it is an object of one of `types`.
std::optional<json::Json> bodyOfType(std::string_view text, std::initializer_list<std::string_view> types) {
    auto body = parseObject(text);
    if (!body) return std::nullopt;
    const std::string* type = stringMember(*body, "type");
    if (!type || !isOneOf(*type, types)) return std::nullopt;
    return body;
}

// The result points into `body`, so erasing members through it changes what is later written out
// from `body`.
json::Json* dataOf(json::Json& body) {
    const auto it = body.find("data");
    return it != body.end() && it->is_object() ? &*it : nullptr;
}

// Tests b and c: uploads equal but for "data"."clientModifiedAt" (and, for registrations, the file
// name).
std::optional<std::string> uploadForm(std::string_view text, bool registrationOnly) {
    auto body = registrationOnly ? bodyOfType(text, {"attachment.register"})
                                 : bodyOfType(text, {"attachment.newVersion", "attachment.register"});
    if (!body) return std::nullopt;
    json::Json* data = dataOf(*body);
    if (!data) return std::nullopt;
    // A registration without a string file name has no form in this mode. The other mode still
    // compares it, with whatever "fileName" it has left in place.
    if (registrationOnly) {
        if (!stringMember(*data, "fileName")) return std::nullopt;
        data->erase("fileName");
    }
    // Erasing an absent key does nothing, so an upload that carries the time and one that lacks it
    // can still compare equal.
    data->erase("clientModifiedAt");
    // The text is written again from the parsed value, so spacing in the saved or the candidate
    // text does not affect the comparison. The type stays in it, which keeps a new version from
    // ever matching a registration.
    return json::canonical(*body);
}

// Test d: put-backs equal but for an expected deletion time that only one of them carried.
bool sameRestore(std::string_view saved, std::string_view candidate) {
    auto a = bodyOfType(saved, {"attachment.restore", "folder.restore"});
    auto b = bodyOfType(candidate, {"attachment.restore", "folder.restore"});
    if (!a || !b) return false;
    // Whether each side carried the time has to be noted before the erasures below, which make the
    // two bodies comparable.
    const bool aCarried = stringMember(*a, "expectedDeletedAt") != nullptr;
    const bool bCarried = stringMember(*b, "expectedDeletedAt") != nullptr;
    a->erase("expectedDeletedAt");
    b->erase("expectedDeletedAt");
    // Exactly one side must have carried the time. Put-backs naming two different deletion times
    // therefore stay different changes. When both or neither carried one, only the byte comparison
    // at the start of isSameChange can match them.
    return aCarried != bCarried && json::canonical(*a) == json::canonical(*b);
}

// Test e: new versions equal but for the modification time and an expected owner that only one
// of them carried (or both carried alike).
struct NewVersionForm {
    // Canonical text of the change without the owner members and the modification time.
    std::string body;
    // The owner members that were present, under their own names; empty when the change named no
    // owner.
    std::map<std::string, json::Json> owner;
};

std::optional<NewVersionForm> newVersionForm(std::string_view text) {
    auto body = bodyOfType(text, {"attachment.newVersion"});
    if (!body) return std::nullopt;
    json::Json* data = dataOf(*body);
    if (!data) return std::nullopt;
    NewVersionForm form;
    // The owner members move out of the body so that the two parts can be judged by different
    // rules: the bodies must be equal, while an owner may be missing on one side. Each value is
    // copied before its erasure, which invalidates the iterator.
    for (const char* key : {"expectedItemId", "expectedIsSubtask"}) {
        const auto it = data->find(key);
        if (it != data->end()) {
            form.owner.emplace(key, *it);
            data->erase(it);
        }
    }
    data->erase("clientModifiedAt");
    form.body = json::canonical(*body);
    return form;
}

}  // namespace

// Decides whether a request identity is being repeated for the change it was first used for. One
// passing test is enough, and a type without a test of its own, such as "doc.update", matches only
// byte for byte. The relation does not chain: a new version without an owner matches one expecting
// item 5 and one expecting item 7, yet those two do not match each other. Compare with the saved
// text, not with some earlier match.
bool OrvWriteJournal::isSameChange(std::string_view saved, std::string_view candidate) {
    if (saved == candidate) return true;
    // The first pass takes new versions and registrations and ignores only the modification time.
    // The second takes registrations alone and ignores the file name too.
    for (const bool registrationOnly : {false, true}) {
        const auto a = uploadForm(saved, registrationOnly);
        const auto b = uploadForm(candidate, registrationOnly);
        if (a && b && *a == *b) return true;
    }
    if (sameRestore(saved, candidate)) return true;
    const auto a = newVersionForm(saved);
    const auto b = newVersionForm(candidate);
    // Owners must agree in full when both sides have one. If one side names only "expectedItemId"
    // and the other also names "expectedIsSubtask", the maps differ and the changes are not the
    // same.
    return a && b && a->body == b->body && (a->owner.empty() || b->owner.empty() || a->owner == b->owner);
}

bool OrvWriteJournal::isReplaceable(const Record& record) {
    // The verdict is optional, and an empty one does not equal true. Since dismiss and
    // settleNotApplied leave it unset, a record they settle is not replaceable, although its state
    // is the same as after an answer from the service.
    if (record.state != notApplied || record.serverVerdict != true) return false;
    const auto type = mutationType(record);
    return type && isReplaceableOp(*type);
}

// Drops the oldest settled records, judged by client sequence, with the request identity breaking
// ties. Open records are not collected and so cannot be dropped, however old they are.
void OrvWriteJournal::pruneSettled(State& state) const {
    std::vector<std::pair<std::int64_t, std::string>> settled;
    for (const auto& [requestId, record] : state.records)
        if (isSettledState(record.state)) settled.emplace_back(record.operation.clientSeq, requestId);
    // The slack lets settled records build up so that pruning runs in batches and not on each
    // prepare. If the retention were 100 and the slack 20, then 120 settled records would all
    // stay, while 121 would lose the 21 oldest and leave 100.
    if (static_cast<std::int64_t>(settled.size()) <= settledRetention_ + pruneSlack) return;
    std::sort(settled.begin(), settled.end());
    const auto drop = static_cast<std::int64_t>(settled.size()) - settledRetention_;
    for (std::int64_t i = 0; i < drop; ++i) {
        const auto& requestId = settled[static_cast<std::size_t>(i)].second;
        state.records.erase(requestId);
        // The save base goes with its record; otherwise it would stay behind and count towards the
        // limit in fenceSaveBase.
        if (state.saveBases) state.saveBases->erase(requestId);
    }
}

// ---- prepare -------------------------------------------------------------------------------

OrvWriteOperation OrvWriteJournal::prepare(const std::string& requestId, const json::Json& body,
                                           const std::string& mutation, const json::Json& messageBody) const {
    // Looking up the identity, taking a sequence number and storing the record happen in one
    // mutate call, on the same state.
    return mutate([&](State& state) -> OrvWriteOperation {
        const std::string* type = stringMember(body, "type");
        // Binding comes first, so a create whose identity is bound to another space throws before
        // any operation is built. A repeat from the same space finds its own binding and goes on.
        if (type && isDocumentCreate(*type)) bindDocumentCreate(requestId);
        if (type && isFormat2(*type)) {
            state.version = 2;
            // The minimum reader is raised but not lowered: an absent value or 1 becomes 2, while
            // 3 or more stays as it is.
            if (!state.minReader || *state.minReader < 3) state.minReader = 2;
        }

        // A known identity has three outcomes. A different change is refused. The same change gets
        // the saved operation back with its old operation id and sequence, so that sending it
        // again repeats one write and does not start a second. Only a replaceable record is
        // removed, and the code below then builds an operation with a new id.
        if (const auto saved = state.records.find(requestId); saved != state.records.end()) {
            if (!isSameChange(saved->second.mutation, mutation))
                throw OrvWriteError::notSent(std::string(journal_detail::reusedIdentityText));
            if (!isReplaceable(saved->second)) return saved->second.operation;
            state.records.erase(saved);
        }

        // Pruning waits until the identity has been looked up. Done earlier, it could drop the
        // very record being asked for, and the repeat would become a new write.
        pruneSettled(state);
        const auto open = std::count_if(state.records.begin(), state.records.end(),
                                        [](const auto& entry) { return !isSettledState(entry.second.state); });
        // Only unsettled records count towards the capacity. With a capacity of 50, a prepare that
        // finds 49 open goes ahead and one that finds 50 is deferred.
        if (open >= capacity_)
            throw OrvWriteError::deferred(
                "Too many changes are still waiting to be confirmed. Open the Orvale window to review them.");

        // The envelope refuses a sequence past 2^53 - 1; refusing here as well keeps a damaged
        // file's sequence from overflowing.
        if (state.sequence < 0 || state.sequence >= OrvWriteOperation::maxClientSeq)
            throw OrvWriteError::notSent("Invalid operation identity");
        const std::int64_t clientSeq = state.sequence + 1;
        auto operation = OrvWriteOperation::build(messageBody, spaceId_, state.clientId, clientSeq,
                                                  environment_.uuids->next(), environment_.clock->now());
        // The sequence moves on only after build has returned, so a body that build refuses uses
        // up no number. A stored sequence of 41 gives this operation 42 and leaves 42 in the
        // state.
        state.sequence = clientSeq;
        Record record;
        record.requestId = requestId;
        record.mutation = mutation;
        record.operation = operation;
        record.state = std::string(OrvWriteJournal::prepared);
        state.records.insert_or_assign(requestId, std::move(record));
        return operation;
    });
}

// Answers from the saved records as prepare would, without changing them. An empty result means
// that prepare would go on to build a new operation, either because the identity is unknown or
// because its record is replaceable.
std::optional<OrvWriteOperation> OrvWriteJournal::matchingOperation(const std::string& requestId,
                                                                    const std::string& mutation) const {
    return read([&](const State& state) -> std::optional<OrvWriteOperation> {
        const auto saved = state.records.find(requestId);
        if (saved == state.records.end()) return std::nullopt;
        if (!isSameChange(saved->second.mutation, mutation))
            throw OrvWriteError::notSent(std::string(journal_detail::reusedIdentityText));
        if (isReplaceable(saved->second)) return std::nullopt;
        return saved->second.operation;
    });
}

// ---- the life of a record ------------------------------------------------------------------

namespace {

// The reason goes into the evidence after the prefix, and no snapshot sync id is recorded because
// the verdict comes from an answer and not from a snapshot.
OrvWriteReconciliation serviceVerdict(std::string_view prefix, const std::optional<std::string>& reason,
                                      platform::WallTime now) {
    return {OrvWriteReconciliation::referenceSeconds(now), std::nullopt,
            std::string(prefix) + reason.value_or("no reason given")};
}

// The prefix is saved inside the record's evidence and matched again by beginSubmission. If its
// text changed, stale-base records already on disk would come back as plain "not applied"
// failures.
constexpr std::string_view staleBasePrefix = "Orv answered write_stale_base: ";
constexpr std::string_view notAppliedPrefix = "Orv answered write_not_applied: ";

}  // namespace

// An empty result is the go-ahead to send, given once the record has been marked submitted. Any
// result that is returned takes the place of sending: it is the saved outcome, or the reason why
// this write must wait. `recovering` allows a write to be sent again whose outcome is still open.
std::optional<OrvWriteResult> OrvWriteJournal::beginSubmission(const OrvWriteOperation& operation,
                                                              bool recovering) const {
    markSending();  // what this marks "submitted" stays so while this process lives
    return mutate([&](State& state) -> std::optional<OrvWriteResult> {
        const auto it = findByOpId(state.records, operation.opId);
        // The operation id alone is not enough. The message must equal the saved one, so that what
        // is sent is exactly what recovery would send later.
        if (it == state.records.end() || it->second.operation.message != operation.message)
            throw OrvWriteError::notSent("Operation is missing from durable recovery history");
        Record& record = it->second;
        // An unknown state would match none of the settled cases below, and a recovering caller
        // would then mark the record submitted and send it again.
        if (!isKnownState(record.state)) throw OrvWriteError::notSent(std::string(journal_detail::newerVersionText));

        if (record.state == acknowledged) {
            if (!record.receipt) throw OrvWriteError::notSent("Invalid saved write receipt");
            return OrvWriteResult::success(*record.receipt);
        }
        if (record.state == rejected)
            return OrvWriteResult::failure(OrvWriteError::rejected(record.rejection.value_or("rejected")));
        if (record.state == notApplied) {
            const auto& reconciliation = record.reconciliation;
            // The prefix counts only together with a service verdict, because settleNotApplied
            // stores evidence text chosen by its caller.
            if (record.serverVerdict == true && reconciliation && reconciliation->evidence.starts_with(staleBasePrefix))
                return OrvWriteResult::failure(OrvWriteError::staleBase(operation.opId, reconciliation->evidence));
            return OrvWriteResult::failure(OrvWriteError::notApplied(
                operation.opId, reconciliation ? std::optional<std::string>(reconciliation->evidence) : std::nullopt));
        }
        if (record.state == conflictedCopy) {
            if (!record.conflictedCopyId || !OrvContract::isUUID(*record.conflictedCopyId))
                throw OrvWriteError::notSent("Invalid saved conflicted-copy verdict");
            return OrvWriteResult::failure(OrvWriteError::conflictedCopy(operation.opId, *record.conflictedCopyId));
        }
        // This has to come before the next test, which would also catch an uncertain record but
        // report an unknown outcome where the user's decision is awaited.
        if (record.state == uncertain && !recovering)
            return OrvWriteResult::failure(OrvWriteError::awaitingUser(operation.opId));
        // What is left here without recovery is a submitted record: an earlier send has no
        // recorded outcome yet, so it is not repeated.
        if (record.state != prepared && !recovering)
            return OrvWriteResult::failure(OrvWriteError::outcomeUnknown(operation.opId));
        record.state = std::string(submitted);
        // A missing count is taken as 0, so the first send makes it 1 and a recovery send makes it
        // 2. dismiss relies on this number.
        record.attempts = record.attempts.value_or(0) + 1;
        return std::nullopt;
    });
}

// Records the outcome of a send. The operation must match the saved one by id and message, and the
// kind of error decides whether the record settles, becomes uncertain or is removed.
void OrvWriteJournal::complete(const OrvWriteOperation& operation, const OrvWriteResult& result) const {
    mutate([&](State& state) {
        const auto it = findByOpId(state.records, operation.opId);
        if (it == state.records.end() || it->second.operation.message != operation.message)
            throw OrvWriteError::notSent("Unknown write completion");
        Record& record = it->second;
        if (!isKnownState(record.state)) throw OrvWriteError::notSent(std::string(journal_detail::newerVersionText));
        // A settled outcome is final, so a late or repeated completion changes nothing.
        if (isSettledState(record.state)) return;

        if (result.isSuccess()) {
            // Checked before the state changes, because a receipt for another operation proves
            // nothing about this one.
            if (result.receipt().opId != operation.opId) throw OrvWriteError::notSent("Mismatched saved write receipt");
            record.state = std::string(acknowledged);
            record.receipt = result.receipt();
            return;
        }
        const OrvWriteError& error = result.error();
        using Kind = OrvWriteError::Kind;
        switch (error.kind()) {
        case Kind::rejected:
            if (error.code() == OrvWriteError::transientRejection) {
                // The record is removed and not settled, which frees the identity for a new
                // operation with a new id. `record` refers to freed memory after this, so nothing
                // may use it before the return.
                state.records.erase(it);
            } else {
                record.state = std::string(rejected);
                record.rejection = error.code();
            }
            return;
        case Kind::notApplied:
        case Kind::staleBase:
            record.state = std::string(notApplied);
            // This mark sets an answer from the service apart from a dismissal, and isReplaceable
            // requires it.
            record.serverVerdict = true;
            record.reconciliation =
                serviceVerdict(error.kind() == Kind::staleBase ? staleBasePrefix : notAppliedPrefix, error.reason(),
                               environment_.clock->now());
            return;
        case Kind::conflictedCopy:
            if (!OrvContract::isUUID(error.siblingId())) throw OrvWriteError::notSent("Invalid conflicted-copy id");
            record.state = std::string(conflictedCopy);
            record.conflictedCopyId = error.siblingId();
            return;
        case Kind::notSent:
        case Kind::deferred:
            // Refused before sending: a write that never left stays "prepared".
            if (record.state == prepared) return;
            // The record has been submitted before, so that earlier send may have arrived even
            // though this attempt was refused.
            record.state = std::string(uncertain);
            return;
        case Kind::outcomeUnknown:
            record.state = std::string(uncertain);
            return;
        }
    });
}

// Marks an unanswered put-back as superseded, which lets dismiss accept it after fewer than two
// attempts. False means that nothing was changed: the record is missing, is in another state, is
// not a put-back or is still being sent.
bool OrvWriteJournal::supersedeRestore(const std::string& opId, bool inFlight) const {
    return mutate([&](State& state) {
        const auto it = findByOpId(state.records, opId);
        if (it == state.records.end()) return false;
        Record& record = it->second;
        if (record.state != submitted && record.state != uncertain) return false;
        const auto type = mutationType(record);
        if (!type || !isRestore(*type)) return false;
        if (record.state == submitted) {
            // A send in progress can still bring its own answer. Without one, the record moves to
            // uncertain, the only state that dismiss accepts.
            if (inFlight) return false;
            record.state = std::string(uncertain);
        }
        record.restoreSuperseded = true;
        return true;
    });
}

// Settles an uncertain write as not applied at the user's word. `expectedAttempts` is the count
// the caller based its decision on; if another send has begun since, the numbers differ and
// nothing changes.
bool OrvWriteJournal::dismiss(const std::string& opId, std::int64_t expectedAttempts, platform::WallTime at) const {
    return mutate([&](State& state) {
        const auto it = findByOpId(state.records, opId);
        if (it == state.records.end()) throw OrvWriteError::notSent(std::string(journal_detail::notInHistoryText));
        Record& record = it->second;
        if (record.state != uncertain) return false;
        const std::int64_t attempts = record.attempts.value_or(0);
        // With 2 attempts recorded and 2 expected the dismissal goes through; with 3 recorded and
        // 2 expected it does not. A single attempt is enough only for a put-back that
        // supersedeRestore has marked.
        const bool sentTwice = record.attempts && attempts >= 2 && attempts == expectedAttempts;
        const bool superseded = attempts < 2 && record.restoreSuperseded == true && attempts == expectedAttempts;
        if (!sentTwice && !superseded) return false;
        record.state = std::string(notApplied);
        // The fixed evidence text is how forgetDismissedRestore later recognises a dismissal.
        record.reconciliation = OrvWriteReconciliation{OrvWriteReconciliation::referenceSeconds(at), std::nullopt,
                                                       std::string(journal_detail::dismissalEvidence)};
        return true;
    });
}

// Settles an uncertain write on evidence supplied by the caller. A record that is gone throws,
// while one that has changed state or been sent again since the check gives false and stays as it
// was.
bool OrvWriteJournal::settleNotApplied(const std::string& opId, std::int64_t expectedAttempts,
                                       platform::WallTime checkedAt, std::optional<std::int64_t> snapshotSyncId,
                                       const std::string& evidence) const {
    return mutate([&](State& state) {
        const auto it = findByOpId(state.records, opId);
        if (it == state.records.end()) throw OrvWriteError::notSent(std::string(journal_detail::notInHistoryText));
        Record& record = it->second;
        if (record.state != uncertain || record.attempts.value_or(0) != expectedAttempts) return false;
        record.state = std::string(notApplied);
        record.reconciliation =
            OrvWriteReconciliation{OrvWriteReconciliation::referenceSeconds(checkedAt), snapshotSyncId, evidence};
        return true;
    });
}

// Frees the request identity of a dismissed put-back, so that the same put-back can be prepared
// again as a new operation. Records settled by a service verdict or by other evidence are kept.
bool OrvWriteJournal::forgetDismissedRestore(const std::string& requestId) const {
    return mutate([&](State& state) {
        const auto it = state.records.find(requestId);
        if (it == state.records.end()) return false;
        const Record& record = it->second;
        if (record.state != notApplied || record.serverVerdict == true || !record.reconciliation ||
            record.reconciliation->evidence != journal_detail::dismissalEvidence)
            return false;
        const auto type = mutationType(record);
        // The identity's prefix must agree with the type: an "attachment.restore" saved under a
        // "folder-restore:" identity is not removed.
        const bool restore = type && ((*type == "attachment.restore" && requestId.starts_with("attachment-restore:")) ||
                                      (*type == "folder.restore" && requestId.starts_with("folder-restore:")));
        if (!restore) return false;
        state.records.erase(it);
        if (state.saveBases) state.saveBases->erase(requestId);
        return true;
    });
}

// Notes the numbers of a created folder or registered attachment on its record, whatever state the
// record is in. A later call overwrites all three together.
bool OrvWriteJournal::recordCreatedRevision(const std::string& requestId, std::int64_t item, std::int64_t content,
                                            std::int64_t metadata) const {
    return mutate([&](State& state) {
        const auto it = state.records.find(requestId);
        if (it == state.records.end()) return false;
        const auto type = mutationType(it->second);
        if (!type || (*type != "folder.create" && *type != "attachment.register")) return false;
        it->second.createdItem = item;
        it->second.createdContent = content;
        it->second.createdMetadata = metadata;
        return true;
    });
}
