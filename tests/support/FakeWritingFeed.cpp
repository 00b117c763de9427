/*
 * Keeps a space's writes and the service's scripted answers in memory, all under writingMutex_.
 * The prepare methods build an op and hand it to journal(), which appends a pending Write or
 * returns the operation already held for that request identity. dispatchAndWait() then finds the
 * write by opId and settles it from a script, or blocks until another thread calls acknowledge()
 * or settle(). The journal queries search the same list by request identity, so they see a
 * settlement at once. The mutex is not recursive: a method that calls another locking method must
 * not hold it, and callbacks run with it released.
 */
#include "tests/support/FakeWritingFeed.h"

#include "Server/contract/OrvText.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvUUID.h"

namespace {

// Unwraps a scripted answer: the error alternative is thrown, the value is returned as a copy. The
// stored answer is left as it was, so the same read can be repeated with the same result.
template <class T>
T take(const FakeOrvFeed::Answer<T>& answer) {
    if (const auto* error = std::get_if<OrvFeedError>(&answer)) throw *error;
    return std::get<T>(answer);
}

// Shared by all operations journaled here, so they are told apart by opId and clientSeq.
constexpr const char* kClientId = "c11e0000-0000-4000-8000-000000000000";

}  // namespace

FakeWritingFeed::FakeWritingFeed(std::string spaceId, bool pushesChanges)
    : FakeOrvFeed(std::move(spaceId), pushesChanges) {}

// ---- scripting ----

void FakeWritingFeed::setGrants(Grants grants) {
    std::lock_guard lock(writingMutex_);
    // Replaces the whole set: a grant an earlier call turned off is on again unless the new value
    // turns it off too.
    grants_ = grants;
}

void FakeWritingFeed::failQuestions(bool fail) {
    std::lock_guard lock(writingMutex_);
    failQuestions_ = fail;
}

void FakeWritingFeed::setUsage(const std::string& attachmentId, OrvUsageAnswer answer) {
    std::lock_guard lock(writingMutex_);
    // Keys are lowercased here and again in attachmentUsage(), so a test and the caller may spell
    // the id in different case. A second script for the same id replaces the first.
    usage_.insert_or_assign(asciiLowercased(attachmentId), std::move(answer));
}

void FakeWritingFeed::setTrash(FakeOrvFeed::Answer<OrvTrashRows> answer) {
    std::lock_guard lock(writingMutex_);
    trash_ = std::move(answer);
}

void FakeWritingFeed::setDocument(const std::string& documentId, FakeOrvFeed::Answer<OrvDocumentRead> answer) {
    std::lock_guard lock(writingMutex_);
    documents_.insert_or_assign(asciiLowercased(documentId), std::move(answer));
}

void FakeWritingFeed::setDocumentEdits(std::shared_ptr<OrvDocumentEditTransport> transport) {
    std::lock_guard lock(writingMutex_);
    documentEdits_ = std::move(transport);
}

void FakeWritingFeed::setThumbnail(const std::string& id, OrvThumbnailAnswer answer) {
    std::lock_guard lock(writingMutex_);
    // Unlike usage and document ids, thumbnail ids are kept as given, and fetchThumbnailAnswer()
    // looks them up in exactly that spelling.
    thumbnails_.insert_or_assign(id, std::move(answer));
}

// Works from any state, so a write rejected earlier can become acknowledged; its old error is
// cleared so that state, receipt and error agree.
bool FakeWritingFeed::acknowledge(const std::string& requestIdentifier, std::int64_t syncId) {
    std::lock_guard lock(writingMutex_);
    for (auto& write : writes_) {
        if (write.requestIdentifier != requestIdentifier) continue;
        write.state = WriteState::acknowledged;
        write.receipt = OrvWriteReceipt{write.operation.opId, syncId};
        write.error.reset();
        // Wakes all waiters because several dispatches may be waiting on different writes; each
        // one rechecks its own.
        settled_.notify_all();
        return true;
    }
    return false;
}

bool FakeWritingFeed::forget(const std::string& requestIdentifier) {
    std::lock_guard lock(writingMutex_);
    // Also frees the identity: the next prepare under it journals a new write with a new opId and
    // a new clientSeq.
    return std::erase_if(writes_, [&](const Write& write) { return write.requestIdentifier == requestIdentifier; }) > 0;
}

bool FakeWritingFeed::settle(const std::string& requestIdentifier, WriteState state) {
    std::lock_guard lock(writingMutex_);
    for (auto& write : writes_) {
        if (write.requestIdentifier != requestIdentifier) continue;
        write.state = state;
        // A receipt belongs to an acknowledged write, and acknowledgedReceipt() returns it without
        // looking at the state, so it has to go when the write takes another state.
        if (state != WriteState::acknowledged) write.receipt.reset();
        // The error stored with the state is what dispatchAndWait() throws for this write, both to
        // a waiting caller and on a later dispatch.
        if (state == WriteState::notApplied) write.error = OrvWriteError::notApplied(write.operation.opId, std::nullopt);
        if (state == WriteState::rejected) write.error = OrvWriteError::rejected("bad_op");
        settled_.notify_all();
        return true;
    }
    return false;
}

void FakeWritingFeed::onDispatch(DispatchScript script) {
    std::lock_guard lock(writingMutex_);
    dispatchScript_ = std::move(script);
}

std::vector<std::string> FakeWritingFeed::dispatches() const {
    std::lock_guard lock(writingMutex_);
    return dispatches_;
}

// An OrvFeedError or an outcomeUnknown matches neither branch and leaves the write pending, so it
// can be dispatched again or settled by the test.
void FakeWritingFeed::settleFrom(Write& write, const DispatchAnswer& answer) {
    if (const auto* syncId = std::get_if<std::int64_t>(&answer)) {
        write.state = WriteState::acknowledged;
        write.receipt = OrvWriteReceipt{write.operation.opId, *syncId};
        write.error.reset();
    } else if (const auto* error = std::get_if<OrvWriteError>(&answer); error && !error->is(OrvWriteError::Kind::outcomeUnknown)) {
        write.state = error->is(OrvWriteError::Kind::notApplied) ? WriteState::notApplied : WriteState::rejected;
        write.receipt.reset();
        write.error = *error;
    }
}

// Returns the sync id of an acknowledged write and throws for any other outcome. The operation
// must come from a prepare on this feed; the bool is ignored.
std::int64_t FakeWritingFeed::dispatchAndWait(const OrvWriteOperation& operation, bool) {
    std::unique_lock lock(writingMutex_);
    // Looks the write up afresh on each call. While the lock is released another thread may append
    // to or erase from writes_, which can leave an earlier pointer dangling.
    auto find = [&]() -> Write* {
        for (auto& write : writes_)
            if (write.operation.opId == operation.opId) return &write;
        return nullptr;
    };
    Write* write = find();
    if (!write) throw OrvWriteError::notSent("Operation was not journaled");
    // Recorded before the state is looked at, so dispatching a settled write again counts too,
    // while an operation that was not journaled leaves no trace.
    dispatches_.push_back(write->requestIdentifier);
    // Whatever settled answers from the journal, without a script.
    auto answerSettled = [&](const Write& settled) -> std::int64_t {
        if (settled.state == WriteState::acknowledged && settled.receipt) return settled.receipt->syncId;
        throw settled.error.value_or(OrvWriteError::rejected("bad_op"));
    };
    if (write->state != WriteState::pending) return answerSettled(*write);
    if (dispatchScript_) {
        // The script runs unlocked so that it may call acknowledge(), settle() or a prepare on
        // this feed, which would otherwise deadlock. It gets copies because such calls can move
        // the write in memory or replace the script itself.
        const Write copy = *write;
        DispatchScript script = dispatchScript_;
        lock.unlock();
        DispatchAnswer answer = script(copy);
        lock.lock();
        // A write the script settled itself keeps that state. If the script calls acknowledge()
        // with sync id 7 and then returns 9, the record keeps 7 and the caller gets 9. A write
        // forgotten meanwhile is not recorded again.
        if (Write* again = find(); again && again->state == WriteState::pending) settleFrom(*again, answer);
        // Thrown after the write was settled, so the journal already shows the outcome when the
        // caller handles the error.
        if (const auto* feedError = std::get_if<OrvFeedError>(&answer)) throw *feedError;
        if (const auto* writeError = std::get_if<OrvWriteError>(&answer)) throw *writeError;
        return std::get<std::int64_t>(answer);
    }
    const std::string opId = operation.opId;
    // The wait releases the lock, which lets the test thread settle the write. A write that is
    // gone also ends the wait, since nothing could settle it any more.
    const bool settled = settled_.wait_for(lock, settleWait, [&] {
        Write* current = find();
        return !current || current->state != WriteState::pending;
    });
    Write* current = find();
    // Covers both a timeout and a forgotten write. After a timeout the write is still pending, so
    // a later acknowledge() or settle() still takes effect.
    if (!settled || !current) throw OrvWriteError::outcomeUnknown(opId);
    return answerSettled(*current);
}

void FakeWritingFeed::refusePrepares(std::optional<OrvWriteError> error) {
    std::lock_guard lock(writingMutex_);
    refusal_ = std::move(error);
}

std::vector<FakeWritingFeed::Write> FakeWritingFeed::writes() const {
    std::lock_guard lock(writingMutex_);
    // A copy: a test holding it does not see later settlements and has to ask again.
    return writes_;
}

std::vector<std::string> FakeWritingFeed::usageRequests() const {
    std::lock_guard lock(writingMutex_);
    return usageCalls_;
}

int FakeWritingFeed::questionCount() const {
    std::lock_guard lock(writingMutex_);
    return questions_;
}

// Takes the grant as a member pointer, so the capability and membership methods share one counter
// and one failure switch.
bool FakeWritingFeed::answer(bool Grants::*grant) {
    std::lock_guard lock(writingMutex_);
    // Counted before the failure check, so questions that throw are in questionCount() as well.
    ++questions_;
    if (failQuestions_) throw OrvFeedError::unavailable("the feed's queue is gone");
    return grants_.*grant;
}

OrvWriteOperation FakeWritingFeed::journal(const std::string& kind, const std::string& requestIdentifier,
                                           json::Json detail) {
    std::lock_guard lock(writingMutex_);
    // Checked before the lookup below, so while a refusal is set even an identity that is already
    // journaled throws.
    if (refusal_) throw *refusal_;
    // Keeps at most one write per identity, which is why the searches elsewhere stop at the first
    // match. A repeat gets the first operation back whatever its state, and its own kind and
    // detail are ignored.
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier) return write.operation;
    OrvWriteOperation operation;
    operation.opId = OrvText::randomUUID();
    operation.clientId = kClientId;
    operation.spaceId = asciiLowercased(spaceId());
    // Grows only when a write is added: preparing A, B and then A again on a new feed gives 1, 2
    // and 1.
    operation.clientSeq = ++clientSeq_;
    // Set after the caller filled in detail, so these two values win over fields of the same name
    // that a registration or new version body spread at the top level.
    detail["kind"] = kind;
    detail["requestIdentifier"] = requestIdentifier;
    json::Json frame{{"type", "dispatch"}, {"op", detail}};
    // Attachment writes carry their durable flag, as the envelope sets it.
    if (kind == "attachment" || kind == "registration" || kind == "newVersion") frame["durableAttachmentWrite"] = 1;
    // Document writes have one flag for renames and another for structure changes; a folder write
    // has none.
    if (kind == "docRename") frame["durableDocRename"] = 1;
    if (kind == "docStructure") frame["durableDocWrite"] = 1;
    // The whole frame as text; journaledRenames() parses it back to find the names.
    operation.message = json::canonical(frame);
    json::Json body = detail.contains("body") ? detail["body"] : json::Json();
    writes_.push_back(Write{requestIdentifier, kind, operation, WriteState::pending, std::nullopt, std::move(body),
                            std::nullopt});
    return operation;
}

// ---- OrvFolderWriting ----

bool FakeWritingFeed::folderWritesAvailable() { return answer(&Grants::folderWrites); }

OrvWriteOperation FakeWritingFeed::prepare(const OrvFolderMutation& mutation, const std::string& requestIdentifier) {
    return journal("folder", requestIdentifier, {{"body", mutation.opBody()}});
}

OrvWriteOperation FakeWritingFeed::prepare(const OrvFolderMutation& mutation,
                                           const std::optional<OrvMetadataBase>& expecting,
                                           const std::string& requestIdentifier) {
    // Notes whether a base was given, not which one, so a test can check that the caller passed
    // its expectation along.
    return journal("folder", requestIdentifier, {{"expecting", expecting.has_value()}, {"body", mutation.opBody()}});
}

bool FakeWritingFeed::hasLiveRecord(const std::string& requestIdentifier) {
    std::lock_guard lock(writingMutex_);
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier) return write.state != WriteState::notApplied;
    return false;
}

std::optional<OrvCreatedRevision> FakeWritingFeed::createdRevision(std::int64_t itemIdentifier) {
    std::lock_guard lock(writingMutex_);
    auto found = created_.find(itemIdentifier);
    if (found == created_.end()) return std::nullopt;
    return found->second;
}

std::optional<OrvWriteReceipt> FakeWritingFeed::acknowledgedReceipt(const std::string& requestIdentifier) {
    std::lock_guard lock(writingMutex_);
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier) return write.receipt;
    return std::nullopt;
}

bool FakeWritingFeed::isUnsettled(const std::string& requestIdentifier) {
    std::lock_guard lock(writingMutex_);
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier) return write.state == WriteState::pending;
    return false;
}

// Kept only if a write is journaled under the identity, in whatever state; otherwise the call does
// nothing. The entry is filed by item, so a later call for the same item replaces it and forget()
// does not remove it.
void FakeWritingFeed::journalCreatedRevision(const std::string& requestIdentifier, std::int64_t itemIdentifier,
                                             std::int64_t contentRevision, std::int64_t metadataRevision) {
    std::lock_guard lock(writingMutex_);
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier) {
            created_[itemIdentifier] = OrvCreatedRevision{contentRevision, metadataRevision};
            return;
        }
}

OrvSpaceRows FakeWritingFeed::freshRows(double) { return rows(false); }

// ---- OrvAttachmentWriting ----

std::optional<std::string> FakeWritingFeed::recordSaveBase(const std::string& requestIdentifier, const std::string&,
                                                           std::int64_t, std::int64_t, std::int64_t,
                                                           const std::optional<std::string>& currentVersionId,
                                                           const std::vector<std::string>&) {
    // The journal keeps save bases apart from its write records: the first one recorded stands.
    std::lock_guard lock(writingMutex_);
    if (refusal_) throw *refusal_;
    // An existing entry is left alone, even one without a version. If the first call has no
    // current version and the second has one, both return none; if the first has V1 and the second
    // V2, both return v1.
    auto [base, added] = saveBases_.try_emplace(requestIdentifier);
    if (added && currentVersionId) base->second = asciiLowercased(*currentVersionId);
    return base->second;
}

std::vector<OrvJournaledRename> FakeWritingFeed::journaledRenames(const std::string& prefix) {
    std::lock_guard lock(writingMutex_);
    std::vector<OrvJournaledRename> renames;
    for (const auto& write : writes_) {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix; an empty prefix takes in all writes.
        if (write.requestIdentifier.rfind(prefix, 0) != 0) continue;
        auto op = json::parse(write.operation.message).at("op");
        // The op's top level decides, not the kind. prepareDocumentRename() puts the name there,
        // while folder and attachment mutations keep their fields one level down in the body and
        // are passed over.
        if (!op.contains("name")) continue;
        // Indexed by the value of WriteState, so the order must follow that enum: pending is 0 and
        // reads "prepared", notApplied is 3 and reads "not_applied".
        static constexpr const char* states[] = {"prepared", "acknowledged", "rejected", "not_applied"};
        renames.push_back({op["name"].get<std::string>(), states[static_cast<int>(write.state)], write.operation.opId,
                           write.operation.clientSeq});
    }
    return renames;
}

bool FakeWritingFeed::attachmentWritesAvailable() { return answer(&Grants::attachmentWrites); }
bool FakeWritingFeed::crossSpaceMovesAvailable() { return answer(&Grants::crossSpaceMoves); }
bool FakeWritingFeed::clientModifiedTimesAvailable() { return answer(&Grants::clientModifiedTimes); }
bool FakeWritingFeed::expectedOwnerAvailable() { return answer(&Grants::expectedOwner); }

OrvWriteOperation FakeWritingFeed::prepareAttachmentMutation(const OrvAttachmentMutation& mutation,
                                                             const std::string& requestIdentifier) {
    return journal("attachment", requestIdentifier, {{"body", mutation.opBody()}});
}

OrvWriteOperation FakeWritingFeed::prepareAttachmentMutation(const OrvAttachmentMutation& mutation,
                                                             const std::optional<OrvMetadataBase>& expecting,
                                                             const std::string& requestIdentifier) {
    return journal("attachment", requestIdentifier, {{"expecting", expecting.has_value()}, {"body", mutation.opBody()}});
}

OrvWriteOperation FakeWritingFeed::prepareRegistration(const OrvAttachmentRegistration& registration,
                                                       const std::string& requestIdentifier) {
    // The op as the journal would frame it: its body, and its type and data at the top.
    json::Json detail = registration.registerBody();
    // Built a second time because detail gains further fields in journal(); the nested body stays
    // exactly what the registration produced.
    detail["body"] = registration.registerBody();
    return journal("registration", requestIdentifier, std::move(detail));
}

// Matches the kind too, so an identity first used for another kind of write is not reported as a
// registration. The registration passed in is not compared.
std::optional<OrvWriteOperation> FakeWritingFeed::journaledRegistration(const OrvAttachmentRegistration&,
                                                                        const std::string& requestIdentifier) {
    std::lock_guard lock(writingMutex_);
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier && write.kind == "registration") return write.operation;
    return std::nullopt;
}

OrvWriteOperation FakeWritingFeed::prepareNewVersion(const OrvAttachmentNewVersion& newVersion,
                                                     const std::string& requestIdentifier) {
    json::Json detail = newVersion.newVersionBody();
    detail["body"] = newVersion.newVersionBody();
    return journal("newVersion", requestIdentifier, std::move(detail));
}

// Such an error gets into a write through a dispatch script, since settle() stores just notApplied
// or a "bad_op" rejection. The answer is the error's reason in lower case; a conflict without a
// reason gives none.
std::optional<std::string> FakeWritingFeed::conflictedCopyVerdict(const std::string& requestIdentifier, const std::string&) {
    std::lock_guard lock(writingMutex_);
    for (const auto& write : writes_)
        if (write.requestIdentifier == requestIdentifier && write.error && write.error->is(OrvWriteError::Kind::conflictedCopy) &&
            write.error->reason())
            return asciiLowercased(*write.error->reason());
    return std::nullopt;
}

// Replays acknowledged restores and deletes, of folders as well as attachments, in the order they
// were prepared, not acknowledged. The last one for an entity decides: restore then delete leaves
// it out, delete then restore leaves it in.
OrvAcknowledgedAttachmentWrites FakeWritingFeed::acknowledgedAttachmentWrites() {
    std::lock_guard lock(writingMutex_);
    OrvAcknowledgedAttachmentWrites writes;
    for (const auto& write : writes_) {
        // Fields can be looked up by name only in an object, so a write without a body is passed
        // over.
        if (write.state != WriteState::acknowledged || !write.body.is_object()) continue;
        const auto type = write.body.value("type", std::string());
        if (!write.body.contains("entityId")) continue;
        const std::string entity = asciiLowercased(write.body.at("entityId").get<std::string>());
        if (type == "attachment.restore" || type == "folder.restore") writes.restoredIds.insert(entity);
        if (type == "attachment.delete" || type == "folder.delete") writes.restoredIds.erase(entity);
    }
    return writes;
}

std::optional<OrvWriteReceipt> FakeWritingFeed::acknowledgedVersion(const std::string& requestIdentifier,
                                                                    const std::string&, const std::string&) {
    // Goes by the request identity alone. The callee takes the lock, so it must not be held here.
    return acknowledgedReceipt(requestIdentifier);
}

bool FakeWritingFeed::preparedVersionLacksExpectedOwner(const std::string&) { return false; }

// Narrower than forget(): a write that is pending, acknowledged or not applied stays, and the
// answer is false.
bool FakeWritingFeed::forgetDismissedRestore(const std::string& requestIdentifier) {
    std::lock_guard lock(writingMutex_);
    return std::erase_if(writes_, [&](const Write& write) {
               return write.requestIdentifier == requestIdentifier && write.state == WriteState::rejected;
           }) > 0;
}

OrvUsageAnswer FakeWritingFeed::attachmentUsage(const std::string& attachmentId, const std::function<bool()>& send) {
    // Asked before locking, so the callback may use this feed. When it declines, the request is
    // not listed in usageRequests(); an empty callback counts as consent.
    if (send && !send()) return OrvUsageAnswer::unknown("usage budget spent");
    std::lock_guard lock(writingMutex_);
    // Listed even when no usage is scripted for the id, because the request did go out.
    usageCalls_.push_back(asciiLowercased(attachmentId));
    auto found = usage_.find(asciiLowercased(attachmentId));
    if (found == usage_.end()) return OrvUsageAnswer::unknown("no usage scripted");
    return found->second;
}

OrvTrashRows FakeWritingFeed::trashedRows() {
    std::lock_guard lock(writingMutex_);
    // With nothing scripted the trash is empty; a scripted error is thrown instead.
    if (!trash_) return {};
    return take(*trash_);
}

// Picks the row out of the full scripted answer, so a scripted error is thrown here too. Only the
// list chosen by the flag is searched: a file's id asked for as a folder gives an empty result.
OrvTrashRows FakeWritingFeed::trashedRow(const std::string& rowId, bool folder) {
    OrvTrashRows all = trashedRows();
    OrvTrashRows one;
    const std::string id = asciiLowercased(rowId);
    if (folder) {
        for (const auto& row : all.folders)
            if (asciiLowercased(row.id) == id) one.folders.push_back(row);
    } else {
        for (const auto& row : all.files)
            if (asciiLowercased(row.id) == id) one.files.push_back(row);
    }
    return one;
}

// ---- documents ----

bool FakeWritingFeed::documentRenamesAvailable() { return answer(&Grants::documentRenames); }

OrvWriteOperation FakeWritingFeed::prepareDocumentRename(const std::string& requestIdentifier,
                                                         const std::string& documentId, const std::string& title,
                                                         const std::string& basedOnTitle) {
    // The body carries the document id as the caller spelled it, while the op's own documentId is
    // lowercased.
    json::Json body{{"type", "doc.update"}, {"entityId", documentId}, {"title", title}, {"expectedTitle", basedOnTitle}};
    return journal("docRename", requestIdentifier,
                   {{"documentId", asciiLowercased(documentId)},
                    {"name", title},
                    {"basedOn", basedOnTitle},
                    {"body", std::move(body)}});
}

bool FakeWritingFeed::hasLiveDocumentRecord(const std::string& requestIdentifier) {
    return hasLiveRecord(requestIdentifier);
}

bool FakeWritingFeed::documentStructureWritesAvailable() { return answer(&Grants::documentStructureWrites); }

OrvWriteOperation FakeWritingFeed::prepareDocumentStructureWrite(const json::Json& fields,
                                                                 const std::string& requestIdentifier) {
    // The fields are stored twice: under their own name in the framed op, and as the body that
    // writes() shows.
    return journal("docStructure", requestIdentifier, {{"fields", fields}, {"body", fields}});
}

OrvDocumentRead FakeWritingFeed::readDocument(const std::string& documentId) {
    std::lock_guard lock(writingMutex_);
    auto found = documents_.find(asciiLowercased(documentId));
    if (found == documents_.end()) throw OrvFeedError::unavailable("no such document scripted");
    return take(found->second);
}

std::shared_ptr<OrvDocumentEditTransport> FakeWritingFeed::documentEditTransport() {
    std::lock_guard lock(writingMutex_);
    if (!documentEdits_) throw OrvFeedError::notReady();
    return documentEdits_;
}

// ---- OrvThumbnailing, OrvDocumentMembership ----

std::optional<OrvThumbnailAnswer> FakeWritingFeed::fetchThumbnailAnswer(const std::string& id, bool,
                                                                        const std::function<bool()>& send) {
    // None means the request was not sent. An id with no script gets a 404 answer instead, so the
    // caller can tell the two apart.
    if (send && !send()) return std::nullopt;
    std::lock_guard lock(writingMutex_);
    auto found = thumbnails_.find(id);
    if (found == thumbnails_.end()) return OrvThumbnailAnswer{OrvThumbnailAnswer::Http{404, ""}};
    return found->second;
}

bool FakeWritingFeed::memberRole() { return answer(&Grants::memberRole); }
// Has a grant of its own, so a test can refuse membership for renames while memberRole() still
// says yes.
bool FakeWritingFeed::memberRoleForDocumentRenames() { return answer(&Grants::memberRoleForDocumentRenames); }
