// The feed's write path: the journal, the preparation of writes, their dispatch over the socket,
// the server's replies, the wait for confirmation, and retry and dismissal of writes whose
// outcome stayed unknown.
#include "Common/OrvCrashReporting.h"
#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvSyncFeed.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvParkedWrites.h"
#include "Server/journal/OrvUUID.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <stdexcept>

namespace {

using json::Json;
using orvfeed::member;
using Kind = OrvWriteError::Kind;

platform::Logger& feedLog() {
    static platform::Logger& logger = platform::Log::logger("sync-feed");
    return logger;
}

OrvWriteResult failure(OrvWriteError error) { return OrvWriteResult::failure(std::move(error)); }

// Completions run on the shared pool, so a slow one does not hold up the feed's queue, and a
// caller may hold a lock that its completion also takes.
void deliver(const OrvSyncFeed::WriteCompletion& completion, OrvWriteResult result) {
    platform::WorkerPool::shared().async([completion, result = std::move(result)] { completion(result); });
}

// The error of a journal step: an OrvWriteError passes, anything else is `fallback`.
OrvWriteError journalError(std::exception_ptr error, const char* fallback) {
    // Rethrowing is how a stored exception can be sorted by type. The pointer must not be null,
    // which holds for the callers here, as they pass std::current_exception() from inside a
    // handler.
    try {
        std::rethrow_exception(error);
    } catch (const OrvWriteError& writeError) {
        return writeError;
    } catch (...) {
        return OrvWriteError::notSent(fallback);
    }
}

constexpr const char* kStorageFailure = "Write recovery history could not be read or saved";

// Returns a copy, since the parsed frame ends with the function. Text that is not JSON and a frame
// without an object under "op" both give nullopt, and callers read that as "cannot tell".
std::optional<Json> opOf(const std::string& message) {
    try {
        Json frame = json::parse(message);
        const Json* op = member(frame, "op");
        if (op && op->is_object()) return *op;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

// Seconds on the feed's monotonic clock. The deadlines given to the write tracker and the time it
// is later asked to expire by must both come from here to be comparable.
double OrvSyncFeed::uptime() const {
    return std::chrono::duration<double>(env_.clock->now().time_since_epoch()).count();
}

// The mutex is taken and released before notifying. A waiter holds it from testing its condition
// until it sleeps, so the signal cannot fall between the two and be lost. The caller must not hold
// the mutex.
void OrvSyncFeed::notifyProgress() {
    { std::lock_guard lock(mutex_); }
    progress_.notify_all();
}

// False means the deadline has passed. True means merely that something woke the thread, possibly
// for no reason, so callers loop and test their own condition again.
bool OrvSyncFeed::waitForProgress(std::unique_lock<std::mutex>& lock, platform::MonoTime deadline) {
    if (env_.clock->now() >= deadline) return false;
    // A manual clock does not move with real time, so a timed wait would mean nothing. The wait
    // then ends through the onAdvance hook, which callers must have registered to call
    // notifyProgress.
    if (env_.clock->isManual()) {
        progress_.wait(lock);
    } else {
        progress_.wait_until(lock, deadline);
    }
    return true;
}

// ---- the journal ----------------------------------------------------------------------------------

OrvWriteJournal& OrvSyncFeed::openJournal() {
    // Checked on each call, even when the journal is already open, so a journal cannot be reached
    // this way after a sign-out or a change of user. completeWrite goes to `journal_` directly
    // because it has to work in those states.
    auto session = env_.auth->session();
    if (!session || !accountUserId_ || session->userId != *accountUserId_ || stopped_)
        throw OrvWriteError::deferred("Sign in before preparing a change");
    if (journal_) return *journal_;
    if (!env_.container) throw OrvWriteError::notSent("Write recovery storage is unavailable");
    // The file is chosen by user and space, so the writes of two accounts do not share a history.
    auto url = OrvWriteJournal::fileURL(*env_.container / "write-recovery", session->userId, spaceId_);
    auto journal = std::make_unique<OrvWriteJournal>(url, session->userId, spaceId_, OrvWriteJournal::standardCapacity,
                                                     OrvWriteJournal::standardSettledRetention, env_.journalEnvironment);
    // This process sends the space's writes through it from now on; what an engine that is gone
    // left "submitted" becomes "uncertain".
    journal->markSending();
    // Stored only after markSending has succeeded. If it throws, `journal_` stays empty and the
    // next call starts over.
    journal_ = std::move(journal);
    return *journal_;
}

// ---- gates ---------------------------------------------------------------------------------------

bool OrvSyncFeed::usableForAccount() {
    // The stored session is compared with the account the feed was started for; a connected socket
    // alone says nothing about who is signed in now.
    if (!socketOpen_ || stopped_ || !accountUserId_) return false;
    auto session = env_.auth->session();
    return session && session->userId == *accountUserId_;
}

// Capabilities are passed as pointers to members so that one test serves them all. `second` may be
// null, and then the first flag decides alone.
bool OrvSyncFeed::acceptsWrites(bool Capabilities::*flag, bool Capabilities::*second) {
    return capabilities_.*flag && (!second || capabilities_.*second) && usableForAccount();
}

// For callers on other threads: the flags and the socket state belong to the queue, so the test is
// carried out there.
bool OrvSyncFeed::gate(bool Capabilities::*flag, bool Capabilities::*second) {
    return queue_.sync([&] { return acceptsWrites(flag, second); });
}

// Throws std::logic_error, since a call from another thread is a mistake in the program and not a
// state to wait out. `gate` names the caller in the text.
void OrvSyncFeed::requireQueue(const char* gate) const {
    if (!queue_.isCurrent()) throw std::logic_error(std::string(gate) + " off the feed's queue");
}

// The accepts… tests are for code already on the queue, where the answer stays true for the rest
// of that piece of work. The …Available methods ask from outside, so their answer may be outdated
// on return; dispatchOnQueue therefore checks again.
bool OrvSyncFeed::acceptsFileWrites() {
    requireQueue("acceptsFileWrites");
    return acceptsWrites(&Capabilities::durableFileWrites);
}
bool OrvSyncFeed::acceptsAttachmentWrites() {
    requireQueue("acceptsAttachmentWrites");
    return acceptsWrites(&Capabilities::durableAttachmentWrites);
}
bool OrvSyncFeed::acceptsDocumentRenames() {
    requireQueue("acceptsDocumentRenames");
    return acceptsWrites(&Capabilities::durableDocRenames);
}

bool OrvSyncFeed::folderWritesAvailable() {
    return queue_.sync([this] { return acceptsFileWrites(); });
}
bool OrvSyncFeed::attachmentWritesAvailable() {
    return queue_.sync([this] { return acceptsAttachmentWrites(); });
}
// Needs both flags: moving between spaces is an extension of durable attachment writes and of no
// use without them.
bool OrvSyncFeed::crossSpaceMovesAvailable() {
    return gate(&Capabilities::durableAttachmentWrites, &Capabilities::crossSpaceAttachmentMoves);
}
bool OrvSyncFeed::clientModifiedTimesAvailable() {
    return gate(&Capabilities::durableAttachmentWrites, &Capabilities::clientModifiedTimes);
}
bool OrvSyncFeed::expectedOwnerAvailable() {
    return gate(&Capabilities::durableAttachmentWrites, &Capabilities::newVersionExpectedOwner);
}
bool OrvSyncFeed::documentRenamesAvailable() {
    return queue_.sync([this] { return acceptsDocumentRenames(); });
}
bool OrvSyncFeed::documentStructureWritesAvailable() { return gate(&Capabilities::durableDocWrites); }

// Looks at the server's capabilities alone; whether the feed is connected is checked separately.
// What matches none of the three tests is treated as a folder write, so a new kind of operation
// needs its own test before the last return.
bool OrvSyncFeed::capabilityGranted(const OrvWriteOperation& operation) const {
    if (operation.isDurableDocWrite()) return capabilities_.durableDocWrites;
    if (operation.isDurableDocRename()) return capabilities_.durableDocRenames;
    if (operation.isDurableAttachmentWrite()) return capabilities_.durableAttachmentWrites;
    return capabilities_.durableFileWrites;
}

// ---- preparing writes ----------------------------------------------------------------------------

OrvWriteOperation OrvSyncFeed::prepareCore(OrvWriteJournal& journal, const std::string& requestIdentifier,
                                           const Json& fields, const std::optional<Json>& expectation) {
    // The journal gets two texts. `mutation` is the canonical form of the fields and says what was
    // asked for; `body` is what goes out, with the expectation added. The same request under a
    // changed expectation therefore still has the same mutation text.
    if (requestIdentifier.empty() || requestIdentifier.size() > 2048)
        throw OrvWriteError::notSent("Invalid request identity");
    const std::string mutation = json::canonical(fields);
    const Json* type = member(fields, "type");
    const std::string typeText = type && type->is_string() ? type->get<std::string>() : std::string();
    // Which expected values may accompany the write depends on its type: a title for a document
    // update, a placement for a move or duplicate, and the metadata keys for the rest.
    std::set<std::string> allowed;
    if (typeText == "doc.update")
        allowed = {"expectedTitle"};
    else if (typeText == "doc.moveScope" || typeText == "doc.duplicate")
        allowed = {"expectedPlacement"};
    else
        allowed = OrvMetadataBase::expectationKeys();
    Json body = fields;
    if (expectation) {
        for (const auto& [key, value] : expectation->items()) {
            // An expectation may add keys but not replace a field. For instance, {"expectedTitle":
            // "Plan"} passes with "doc.update" and is refused with "doc.moveScope".
            if (!allowed.contains(key) || fields.contains(key)) throw OrvWriteError::notSent("Invalid write expectation");
            body[key] = value;
        }
    }
    // Taken out of what is sent, while `mutation` above still contains it, so it goes on
    // distinguishing requests.
    body.erase("_finderCreateInput");
    return journal.prepare(requestIdentifier, fields, mutation, body);
}

// Runs as one piece of work on the queue, so the capabilities that decide about the expectation
// cannot change before the write is journaled. `build` is called after the journal has opened and
// does not run when the user is signed out.
OrvWriteOperation OrvSyncFeed::prepareMutation(const std::function<Json()>& build,
                                               const std::optional<OrvMetadataBase>& expecting,
                                               const std::string& requestIdentifier,
                                               bool Capabilities::*capability) {
    return queue_.sync([&] {
        OrvWriteJournal& journal = openJournal();
        // The expected state is kept only if the server compares it and also accepts this kind of
        // write. Otherwise the write is prepared without it and goes out unconditionally.
        const bool keep = expecting && capabilities_.metadataCompareAndSwap && capabilities_.*capability;
        Json fields = build();
        std::optional<Json> expectation;
        if (keep) {
            const Json* type = member(fields, "type");
            if (type && type->is_string()) expectation = OrvMetadataBase::expectationFields(type->get<std::string>(), *expecting);
        }
        return prepareCore(journal, requestIdentifier, fields, expectation);
    });
}

OrvWriteOperation OrvSyncFeed::prepare(const OrvFolderMutation& mutation, const std::string& requestIdentifier) {
    return prepare(mutation, std::nullopt, requestIdentifier);
}
OrvWriteOperation OrvSyncFeed::prepare(const OrvFolderMutation& mutation, const std::optional<OrvMetadataBase>& expecting,
                                       const std::string& requestIdentifier) {
    return prepareMutation([&] { return mutation.opBody(); }, expecting, requestIdentifier,
                           &Capabilities::durableFileWrites);
}
OrvWriteOperation OrvSyncFeed::prepareAttachmentMutation(const OrvAttachmentMutation& mutation,
                                                         const std::string& requestIdentifier) {
    return prepareAttachmentMutation(mutation, std::nullopt, requestIdentifier);
}
OrvWriteOperation OrvSyncFeed::prepareAttachmentMutation(const OrvAttachmentMutation& mutation,
                                                         const std::optional<OrvMetadataBase>& expecting,
                                                         const std::string& requestIdentifier) {
    return prepareMutation([&] { return mutation.opBody(); }, expecting, requestIdentifier,
                           &Capabilities::durableAttachmentWrites);
}
// A registration carries no expectation, so its body alone determines what is sent.
OrvWriteOperation OrvSyncFeed::prepareRegistration(const OrvAttachmentRegistration& registration,
                                                   const std::string& requestIdentifier) {
    return queue_.sync([&] {
        OrvWriteJournal& journal = openJournal();
        return prepareCore(journal, requestIdentifier, registration.registerBody(), std::nullopt);
    });
}
// Looks up an earlier preparation without creating one. The text compared must be built exactly as
// prepareCore builds `mutation`, or a registration already journaled would not be found.
std::optional<OrvWriteOperation> OrvSyncFeed::journaledRegistration(const OrvAttachmentRegistration& registration,
                                                                    const std::string& requestIdentifier) {
    return queue_.sync([&] {
        OrvWriteJournal& journal = openJournal();
        return journal.matchingOperation(requestIdentifier, json::canonical(registration.registerBody()));
    });
}
OrvWriteOperation OrvSyncFeed::prepareNewVersion(const OrvAttachmentNewVersion& newVersion,
                                                 const std::string& requestIdentifier) {
    return queue_.sync([&] {
        OrvWriteJournal& journal = openJournal();
        return prepareCore(journal, requestIdentifier, newVersion.newVersionBody(), std::nullopt);
    });
}
// Unlike prepareMutation, this attaches the expected title without looking at the capabilities. It
// is also what later allows applyWriteReply to accept a "write_stale_base" answer for the rename.
OrvWriteOperation OrvSyncFeed::prepareDocumentRename(const std::string& requestIdentifier,
                                                     const std::string& documentId, const std::string& title,
                                                     const std::string& basedOnTitle) {
    return queue_.sync([&] {
        OrvWriteJournal& journal = openJournal();
        auto id = OrvUUID::parse(documentId);
        if (!id) throw OrvWriteError::notSent("Invalid document identity");
        return prepareCore(journal, requestIdentifier, OrvWriteOperation::docTitleUpdate(*id, title),
                           Json{{"expectedTitle", basedOnTitle}});
    });
}
// The expected placement arrives among the fields and is separated first. A move with
// "expectedPlacement" P thus has a mutation text without P and a sent body with P, so the
// expectation does not become part of the request's identity.
OrvWriteOperation OrvSyncFeed::prepareDocumentStructureWrite(const Json& fields, const std::string& requestIdentifier) {
    using Op = OrvContract::Op;
    auto type = OrvWriteOperation::opType(fields);
    if (!type || (*type != Op::docCreate && *type != Op::docDuplicate && *type != Op::docMoveScope))
        throw OrvWriteError::notSent("Expected a document structural write");
    Json body = fields;
    std::optional<Json> expectation;
    if (auto found = body.find("expectedPlacement"); found != body.end()) {
        expectation = Json{{"expectedPlacement", *found}};
        body.erase(found);
    }
    return queue_.sync([&] { return prepareCore(openJournal(), requestIdentifier, body, expectation); });
}

// ---- journal queries -------------------------------------------------------------------------------

template <class F>
auto OrvSyncFeed::withJournal(F&& query) {
    // Journal access is confined to the queue, so the query runs there. It throws when nobody is
    // signed in or the storage fails; callers must not take that for an empty answer.
    return queue_.sync([&] { return query(openJournal()); });
}

bool OrvSyncFeed::hasLiveRecord(const std::string& id) {
    return withJournal([&](OrvWriteJournal& j) { return j.hasLiveRecord(id); });
}
bool OrvSyncFeed::hasLiveDocumentRecord(const std::string& id) { return hasLiveRecord(id); }
bool OrvSyncFeed::isUnsettled(const std::string& id) {
    return withJournal([&](OrvWriteJournal& j) { return j.isUnsettled(id); });
}
std::optional<OrvCreatedRevision> OrvSyncFeed::createdRevision(std::int64_t item) {
    return withJournal([&](OrvWriteJournal& j) { return j.createdRevision(item); });
}
std::optional<OrvWriteReceipt> OrvSyncFeed::acknowledgedReceipt(const std::string& id) {
    return withJournal([&](OrvWriteJournal& j) { return j.acknowledgedReceipt(id); });
}
// Every string starts with the empty prefix, so an empty one is answered with nothing instead of
// being passed on. The journal is opened all the same, which means a missing sign-in still throws.
std::vector<OrvJournaledRename> OrvSyncFeed::journaledRenames(const std::string& prefix) {
    return withJournal([&](OrvWriteJournal& j) {
        return prefix.empty() ? std::vector<OrvJournaledRename>{} : j.journaledRenames(prefix);
    });
}
std::optional<std::string> OrvSyncFeed::conflictedCopyVerdict(const std::string& id, const std::string& attachment) {
    return withJournal([&](OrvWriteJournal& j) { return j.conflictedCopyVerdict(id, attachment); });
}
OrvAcknowledgedAttachmentWrites OrvSyncFeed::acknowledgedAttachmentWrites() {
    return withJournal([&](OrvWriteJournal& j) { return j.acknowledgedAttachmentWrites(); });
}
std::optional<OrvWriteReceipt> OrvSyncFeed::acknowledgedVersion(const std::string& id, const std::string& attachment,
                                                                const std::string& version) {
    return withJournal([&](OrvWriteJournal& j) { return j.acknowledgedVersion(id, attachment, version); });
}
bool OrvSyncFeed::preparedVersionLacksExpectedOwner(const std::string& id) {
    return withJournal([&](OrvWriteJournal& j) { return j.preparedVersionLacksExpectedOwner(id); });
}
bool OrvSyncFeed::forgetDismissedRestore(const std::string& id) {
    return withJournal([&](OrvWriteJournal& j) { return j.forgetDismissedRestore(id); });
}
std::optional<std::string> OrvSyncFeed::recordSaveBase(const std::string& requestIdentifier,
                                                       const std::string& attachmentId, std::int64_t revision,
                                                       std::int64_t finderRevision, std::int64_t currentRevision,
                                                       const std::optional<std::string>& currentVersionId,
                                                       const std::vector<std::string>& formerVersionIds) {
    return withJournal([&](OrvWriteJournal& j) {
        return j.fenceSaveBase(requestIdentifier, attachmentId, revision, finderRevision, currentRevision,
                               currentVersionId, formerVersionIds, env_.contentRevision);
    });
}
// A create that has no record is logged and otherwise ignored, as there is nothing to attach the
// revision to. Failures to open the journal still reach the caller.
void OrvSyncFeed::journalCreatedRevision(const std::string& requestIdentifier, std::int64_t item,
                                         std::int64_t content, std::int64_t metadata) {
    const bool found = withJournal(
        [&](OrvWriteJournal& j) { return j.recordCreatedRevision(requestIdentifier, item, content, metadata); });
    if (!found)
        feedLog().error("space %{public}s: created revision of item %{public}lld not journaled, no create record for "
                        "%{public}s",
                        prefix(), static_cast<long long>(item), requestIdentifier);
}

// ---- dispatch --------------------------------------------------------------------------------------

// Runs `work` on the queue; when the feed is gone by then, `closed` gets "The space was closed",
// so that a caller waiting for exactly one answer always gets it.
void OrvSyncFeed::onQueueOrClosed(const WriteCompletion& closed, std::function<void(OrvSyncFeed&)> work) {
    // There are two ways to miss the feed: the queue no longer takes work, or the feed is gone
    // when the work's turn comes. These exclude each other, so `closed` is called at most once,
    // and not at all when `work` runs.
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    const bool queued = queue_.async([weak, closed, work = std::move(work)] {
        if (auto feed = weak.lock()) return work(*feed);
        deliver(closed, failure(OrvWriteError::deferred("The space was closed")));
    });
    if (!queued) deliver(closed, failure(OrvWriteError::deferred("The space was closed")));
}

// The operation and the completion are copied into the queued work, which outlives this call.
void OrvSyncFeed::dispatch(const OrvWriteOperation& operation, bool recovering, WriteCompletion completion) {
    onQueueOrClosed(completion, [operation, recovering, completion](OrvSyncFeed& f) {
        f.dispatchOnQueue(operation, recovering, completion);
    });
}

// The order matters: space, journal and connection are checked first, then the journal records the
// submission, then the tracker takes the write, and the socket comes last. An interruption in
// between leaves a record of a write that may not have been sent, and not a sent write without a
// record.
void OrvSyncFeed::dispatchOnQueue(const OrvWriteOperation& operation, bool recovering,
                                  const WriteCompletion& completion) {
    bool otherSpace;
    {
        std::lock_guard lock(mutex_);
        // The lock covers the comparison alone; deliver and the journal run without it.
        otherSpace = operation.spaceId != resume_.spaceId;
    }
    if (otherSpace)
        return deliver(completion, failure(OrvWriteError::notSent("The operation belongs to a different space")));
    OrvWriteJournal* journal = nullptr;
    try {
        journal = &openJournal();
    } catch (...) {
        return deliver(completion, failure(journalError(std::current_exception(), kStorageFailure)));
    }
    const bool granted = capabilityGranted(operation);
    // The tracker remembers writes whose outcome stayed unknown and would answer a retry with that
    // again. The memory is cleared only when the retry can really go out, so an attempt made
    // offline leaves it in place.
    if (recovering && granted && socketOpen_) writes_.forgetUnknownOutcome(operation.opId);
    // An opId the tracker already knows skips all of this. A second caller then shares the answer
    // of the write under way even if the connection has just dropped, and the journal does not
    // record a second submission.
    if (!writes_.contains(operation.opId)) {
        bool signedOut;
        {
            std::lock_guard lock(mutex_);
            signedOut = signedOut_;
        }
        if (stopped_ || !socketOpen_ || !task_ || signedOut)
            return deliver(completion, failure(OrvWriteError::deferred("The space is offline or signed out")));
        if (!granted)
            return deliver(completion,
                           failure(OrvWriteError::deferred("This server does not yet support safe file manager writes")));
        // Checked before beginSubmission, so a write turned away for lack of room is not recorded
        // as submitted.
        if (writes_.inFlight() >= writes_.capacity())
            return deliver(completion, failure(OrvWriteError::deferred(
                                           "Too many changes are being sent at once. This one will follow.")));
        std::optional<OrvWriteResult> known;
        try {
            known = journal->beginSubmission(operation, recovering);
        } catch (...) {
            return deliver(completion, failure(journalError(std::current_exception(), kStorageFailure)));
        }
        // The journal already has an outcome for this write, so that is returned and nothing is
        // sent.
        if (known) return deliver(completion, std::move(*known));
    }
    // Every caller's answer goes through the journal first.
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    // Used for late answers as well as immediate ones. When the feed is gone there is no journal
    // to write to, and the caller gets the result as it is.
    auto settle = [weak, operation, completion](const OrvWriteResult& result) {
        if (auto feed = weak.lock())
            feed->completeWrite(operation, result, completion);
        else
            deliver(completion, result);
    };
    auto outcome = writes_.track(operation.opId, operation.message, uptime() + timings_.writeTimeout, settle);
    using Track = OrvWriteTracker::TrackOutcome::Kind;
    switch (outcome.kind) {
        // The tracker now holds this caller's `settle` beside the first one's. Sending again would
        // put the same write on the wire twice.
        case Track::joined: return;
        case Track::answered: return settle(*outcome.result);
        case Track::reused:
            // The opId belongs to another write, whose record and sent frame stay as they are.
            return deliver(completion, failure(OrvWriteError::notSent("Operation identity was reused with different content")));
        case Track::full:
            // Goes through the journal, because beginSubmission has already recorded a submission
            // that will not take place.
            return settle(failure(OrvWriteError::deferred("Operation history is full; no change was sent")));
        case Track::started: break;
    }
    // applyWriteReply accepts a reply only for an opId found here, and reads the sent text to
    // judge which error codes fit the write.
    sentMessages_[operation.opId] = operation.message;
    // A send error does not prove that nothing arrived, so the outcome is unknown and not "not
    // sent". A caller told "not sent" could repeat a change the server has already made.
    task_->send(operation.message, [weak, reach = reach_, opId = operation.opId](const std::optional<std::string>& error) {
        if (!error) return;
        reachFrom(weak, reach,
                  [opId](OrvSyncFeed& f) { f.writes_.finish(opId, failure(OrvWriteError::outcomeUnknown(opId))); });
    });
    // The timer is not tied to this write: it asks the tracker to expire whatever is overdue. It
    // therefore needs no cancelling when the answer comes first.
    after(timings_.writeTimeout, [](OrvSyncFeed& f) { f.writes_.expire(f.uptime()); });
}

void OrvSyncFeed::completeWrite(const OrvWriteOperation& operation, const OrvWriteResult& result,
                                const WriteCompletion& completion) {
    // The text is compared too, so the result of an operation with a reused opId does not remove
    // the entry of the write that was really sent.
    if (auto sent = sentMessages_.find(operation.opId); sent != sentMessages_.end() && sent->second == operation.message)
        sentMessages_.erase(sent);
    const bool attachment = operation.isDurableAttachmentWrite();
    try {
        // The outcome goes to the journal the write was submitted through, also once the feed has
        // stopped or its user signed out: a write lost at either edge ends uncertain, where the
        // user can retry, dismiss or reconcile it.
        if (!journal_) throw OrvWriteError::notSent(kStorageFailure);
        journal_->complete(operation, result);
    } catch (const std::exception&) {
        // If the journal cannot record the outcome, even an acknowledged write is delivered as
        // unknown. Otherwise the caller would go on as if it were settled while the journal still
        // lists it as open.
        OrvCrashReporting::report(OrvDriveSignal::writeOutcomeNotRecorded(attachment), env_.wallClock->now());
        return deliver(completion, failure(OrvWriteError::outcomeUnknown(operation.opId)));
    }
    // Parked writes get a signal after a success or a real answer. An error that means the write
    // was not sent or was put off gives no reason to let others proceed.
    if (result.isSuccess() || !result.error().isNotSentOrDeferred()) OrvParkedWrites::postMayProceedIfParked();
    if (!result.isSuccess() && result.error().is(Kind::outcomeUnknown))
        OrvCrashReporting::report(OrvDriveSignal::writeOutcomeUnknown(attachment), env_.wallClock->now());
    deliver(completion, result);
}

// Returns true if the frame settled a write in flight. With false nothing has changed: the write
// remains in flight and, without a usable reply, ends as unknown when its time runs out.
bool OrvSyncFeed::applyWriteReply(const Json& frame) {
    const Json* opIdValue = member(frame, "opId");
    const Json* type = member(frame, "type");
    if (!opIdValue || !opIdValue->is_string() || !type || !type->is_string()) return false;
    const std::string opId = opIdValue->get<std::string>();
    auto sent = sentMessages_.find(opId);
    if (sent == sentMessages_.end() || !writes_.isInFlight(opId)) return false;
    const std::string message = sent->second;
    if (*type == "ack") {
        const Json* syncId = member(frame, "syncId");
        if (!syncId || !syncId->is_number()) return false;
        auto value = int64FromJSON(syncId);
        // A syncId outside the range makes the acknowledgement unusable. dispatchAndWait compares
        // this number with those of later snapshots, so a wrong one would confirm too early or not
        // at all.
        if (!value || *value < 0 || *value > 9007199254740991) return false;
        writes_.finish(opId, OrvWriteResult::success(OrvWriteReceipt{opId, *value}));
        return true;
    }
    if (*type != "err") return false;
    const Json* code = member(frame, "code");
    if (!code || !code->is_string()) return false;
    const std::string& codeText = code->get_ref<const std::string&>();
    const Json* text = member(frame, "message");
    const bool hasText = text && text->is_string();
    auto reason = [&] { return OrvText::graphemePrefix(text->get_ref<const std::string&>(), 300); };
    // The starting verdict is "unknown", and each branch replaces it only when all its conditions
    // hold. An unfamiliar code, or a known one without its capability or text, therefore does not
    // claim that the change failed.
    OrvWriteError verdict = OrvWriteError::outcomeUnknown(opId);
    if (codeText == "write_conflicted_copy") {
        auto op = opOf(message);
        const Json* opType = op ? member(*op, "type") : nullptr;
        const Json* copy = member(frame, "conflictedCopyId");
        // Believed only if the write sent under this opId was a new version and the reply names
        // the copy by a UUID. The id is lowercased so that later comparisons do not depend on the
        // server's spelling.
        if (capabilities_.durableWriteVerdicts && opType && *opType == "attachment.newVersion" && hasText && copy &&
            copy->is_string() && OrvContract::isUUID(copy->get_ref<const std::string&>()))
            verdict = OrvWriteError::conflictedCopy(opId, orvfeed::asciiLowercased(copy->get_ref<const std::string&>()));
    } else if (codeText == "write_not_applied") {
        if (capabilities_.durableWriteVerdicts && hasText) verdict = OrvWriteError::notApplied(opId, reason());
    } else if (codeText == "write_stale_base") {
        // Only a write that named the state it expected can be stale: a metadata base, a document
        // rename's expected title, a document move's or duplicate's expected placement.
        auto op = opOf(message);
        // Reads what was actually sent, not what the caller meant to send. With the capability
        // granted and a message in the reply, a "doc.update" sent with "expectedTitle" becomes a
        // stale base; the same update sent without it stays unknown.
        bool expects = false;
        if (op) {
            for (const auto& key : OrvMetadataBase::expectationKeys()) expects = expects || op->contains(key);
            const Json* opType = member(*op, "type");
            if (opType && opType->is_string()) {
                const std::string& name = opType->get_ref<const std::string&>();
                if (name == "doc.update") expects = expects || op->contains("expectedTitle");
                if (name == "doc.moveScope" || name == "doc.duplicate") expects = expects || op->contains("expectedPlacement");
            }
        }
        if (capabilities_.metadataCompareAndSwap && hasText && expects) verdict = OrvWriteError::staleBase(opId, reason());
    } else if (codeText == "bad_op" || codeText == "invalid_op" || codeText == "space_mismatch" ||
               codeText == "forbidden") {
        // These codes are a definite refusal, so neither a message nor a capability is required.
        verdict = OrvWriteError::rejected(codeText);
    }
    writes_.finish(opId, failure(std::move(verdict)));
    return true;
}

void OrvSyncFeed::failInFlight() { writes_.failInFlight(); }

std::int64_t OrvSyncFeed::inFlightWrites() const { return writes_.inFlight(); }

// ---- waiting for a write ---------------------------------------------------------------------------

std::int64_t OrvSyncFeed::dispatchAndWait(const OrvWriteOperation& operation, bool recovering) {
    // Shared with the completion, which may still run after this method has given up waiting and
    // thrown. `result` is protected by the feed's `mutex_`, the same one the wait below uses.
    struct Holder {
        std::optional<OrvWriteResult> result;
    };
    auto holder = std::make_shared<Holder>();
    std::weak_ptr<OrvSyncFeed> weak = weak_from_this();
    dispatch(operation, recovering, [holder, weak](const OrvWriteResult& result) {
        auto feed = weak.lock();
        if (!feed) return;
        {
            std::lock_guard lock(feed->mutex_);
            holder->result = result;
        }
        feed->progress_.notify_all();
    });
    // Needed for a manual clock, whose advance is the one thing that can end waitForProgress when
    // no answer comes. It must stay alive through both waits.
    auto wake = env_.clock->onAdvance([this] { notifyProgress(); });
    const auto sent = env_.clock->now();
    // The grace lets the tracker's own time-out answer first, so that the result normally passes
    // through the journal. The error below is for the case that not even that answer arrives.
    const auto answerDeadline = sent + seconds(timings_.writeTimeout + timings_.writeWaitGrace);
    std::unique_lock lock(mutex_);
    while (!holder->result && waitForProgress(lock, answerDeadline)) {
    }
    if (!holder->result) throw OrvWriteError::outcomeUnknown(operation.opId);
    if (!holder->result->isSuccess()) throw holder->result->error();
    // Copied while the lock is held; afterwards `holder` is no longer needed.
    const std::int64_t syncId = holder->result->receipt().syncId;
    lock.unlock();
    onQueue([syncId](OrvSyncFeed& f) { f.confirmationSnapshot(syncId); });

    const auto start = env_.clock->now();
    // The second wait is for a tree that contains the write. Its window starts at the
    // acknowledgement, so a slow answer does not shorten it.
    const auto end = start + seconds(timings_.confirmationWindow);
    auto nextRequest = start + seconds(timings_.confirmationInterval);
    lock.lock();
    for (;;) {
        if (signedOut_) throw OrvFeedError::notAuthenticated();
        // A snapshot with the acknowledged syncId or a later one contains the change. After an
        // acknowledgement with 120, snapshot 118 is not enough and 121 is, provided that its pages
        // are in and no later change has invalidated it.
        if (pendingPages_.empty() && snapshotSyncId_ && *snapshotSyncId_ >= syncId && !snapshotInvalidated_) {
            lock.unlock();
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->now() - start);
            OrvCrashReporting::breadcrumb("sync", "write confirmed", {{"waitMs", waited.count()}}, false);
            return syncId;
        }
        const auto now = env_.clock->now();
        // Tested after the condition above, so a snapshot that arrives together with the deadline
        // still counts.
        if (now >= end) break;
        // Stopped before the snapshot came: the write stands acknowledged; only its tree lags.
        if (reach_->stopping) throw OrvFeedError::unavailable("Waiting for the updated item to be confirmed online");
        if (now >= nextRequest) {
            // The interval is added to the planned time, not to the current one, so late wake-ups
            // do not shift the schedule. Repeating is needed because confirmationSnapshot does
            // nothing while another snapshot or its pages are under way.
            nextRequest += seconds(timings_.confirmationInterval);
            onQueue([syncId](OrvSyncFeed& f) { f.confirmationSnapshot(syncId); });
        }
        waitForProgress(lock, std::min(nextRequest, end));
    }
    lock.unlock();
    OrvCrashReporting::breadcrumb("sync", "write confirmation timed out",
                                  {{"waitMs", static_cast<std::int64_t>(timings_.confirmationWindow * 1000)}}, true);
    // Not an unknown outcome: the server has acknowledged the write, and repeating it would be
    // wrong. Only the local tree is behind.
    throw OrvFeedError::unavailable("Waiting for the updated item to be confirmed online");
}

// Asks again only if the current snapshot cannot confirm the write. While one is awaited or pages
// are pending it leaves them alone, since a new hello would start the transfer over; the waiting
// thread calls again after its interval.
void OrvSyncFeed::confirmationSnapshot(std::int64_t syncId) {
    if (revoked_ || awaitingSnapshot_) return;
    bool needed;
    {
        std::lock_guard lock(mutex_);
        if (!pendingPages_.empty()) return;
        needed = !snapshotSyncId_ || *snapshotSyncId_ < syncId || snapshotInvalidated_;
    }
    if (needed) sendHello(false, "write confirmation", 0, true);
}

OrvSpaceRows OrvSyncFeed::freshRows(double timeoutSeconds) {
    // Throws at once when offline instead of letting the caller wait out the whole time-out.
    if (!queue_.sync([this] { return usableForAccount(); }))
        throw OrvFeedError::unavailable("This space isn't connected right now");
    std::int64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Noted before the request, so the snapshot that is already there cannot be mistaken for
        // the fresh one; the loop requires a greater number.
        generation = snapshotGeneration_;
    }
    requestSnapshot();
    auto wake = env_.clock->onAdvance([this] { notifyProgress(); });
    const auto deadline = env_.clock->now() + seconds(timeoutSeconds);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Here the deadline comes before the success test, so rows that arrive after it are not
        // returned.
        if (env_.clock->now() >= deadline) throw OrvFeedError::unavailable("The full list of files didn't arrive in time");
        if (signedOut_) throw OrvFeedError::notAuthenticated();
        if (reach_->stopping) throw OrvFeedError::unavailable("This space isn't connected right now");
        // A new generation alone is not enough: a truncated snapshot raises it as well, and its
        // rows are complete only when the pages are in. The copy is built under the lock, so no
        // frame can change the rows meanwhile.
        if (snapshotGeneration_ > generation && pendingPages_.empty() && !snapshotInvalidated_ && snapshotSyncId_)
            return resume_.rows.spaceRows(false, true, resume_.cursor);
        waitForProgress(lock, deadline);
    }
}

// ---- retry, dismissal ------------------------------------------------------------------------------

void OrvSyncFeed::retryWrite(const std::string& opId, WriteCompletion completion) {
    // A strong reference keeps the feed alive until the check is done and the caller has an
    // answer. The work needs a worker because it reads over the network and waits for the queue,
    // neither of which may happen on the queue itself.
    auto self = shared_from_this();
    blockingPool().async([self, opId, completion] { self->retryOnWorker(opId, completion); });
}

void OrvSyncFeed::retryOnWorker(const std::string& opId, const WriteCompletion& completion) {
    OrvWriteOperation operation;
    std::string requestId;
    try {
        // The operation and its request id are read in one turn on the queue, so they belong to
        // the same state of the journal.
        std::tie(operation, requestId) = queue_.sync([&] {
            OrvWriteJournal& journal = openJournal();
            return std::pair(journal.operation(opId), journal.requestId(opId));
        });
    } catch (...) {
        return completion(failure(OrvWriteError::notSent("This change cannot be checked, so it is not resent")));
    }
    bool superseded;
    try {
        // A check that fails stops the retry. Resending a restore without knowing whether the item
        // was deleted again could undo that newer deletion.
        superseded = isSupersededPutBack(operation.message, requestId);
    } catch (...) {
        return completion(failure(journalError(std::current_exception(), "This change cannot be checked, so it is not resent")));
    }
    if (superseded) {
        try {
            // Marking the record is an extra: if it fails, the answer to the caller is the same
            // and the write is not resent.
            queue_.sync([&] { openJournal().supersedeRestore(opId, writes_.isInFlight(opId)); });
        } catch (const std::exception&) {
        }
        return completion(failure(OrvWriteError::notSent(
            "This item was deleted again after this Put Back was sent, so it is not resent. Put it back from Recently "
            "Deleted instead.")));
    }
    onQueueOrClosed(completion, [opId, completion](OrvSyncFeed& f) {
        try {
            // Read again, because the record may have been settled or dismissed while the check
            // was on the network. True for `recovering` allows a write with an unknown outcome to
            // be submitted once more.
            auto stored = f.openJournal().operation(opId);
            f.dispatchOnQueue(stored, true, completion);
        } catch (const std::exception&) {
            deliver(completion, failure(OrvWriteError::notSent("Saved change is unavailable for this account")));
        }
    });
}

// Answers whether the item was deleted again after this restore was requested. Operations of other
// types give false; a restore that cannot be judged throws, so that the caller does not take doubt
// for a no.
bool OrvSyncFeed::isSupersededPutBack(const std::string& message, const std::string& requestId) {
    auto op = opOf(message);
    const Json* type = op ? member(*op, "type") : nullptr;
    if (!type || !type->is_string()) return false;
    const bool file = *type == "attachment.restore";
    if (!file && *type != "folder.restore") return false;
    const Json* entity = member(*op, "entityId");
    if (!entity || !entity->is_string()) throw OrvWriteError::notSent("This Put Back cannot be checked, so it is not resent");
    const std::string id = orvfeed::asciiLowercased(entity->get_ref<const std::string&>());
    if (!OrvContract::isUUID(id)) throw OrvWriteError::notSent("This Put Back cannot be checked, so it is not resent");
    OrvTrashRows rows;
    try {
        // Waits for the network and for the queue, so this method must not be called on the feed's
        // queue.
        rows = trashedRow(id, !file);
    } catch (const std::exception&) {
        throw OrvWriteError::notSent(
            "Orvale couldn't read Recently Deleted to check this Put Back. Try again in a moment.");
    }
    std::optional<std::string> deletedAt;
    if (file) {
        for (const auto& row : rows.files)
            if (row.id == id) {
                deletedAt = row.deletedAt;
                break;
            }
    } else {
        for (const auto& row : rows.folders)
            if (row.id == id) {
                deletedAt = row.deletedAt;
                break;
            }
    }
    // The item is not in Recently Deleted now, so no newer deletion exists that a retry could
    // undo.
    if (!deletedAt) return false;
    // A restore's request id is expected to contain a hash of the item's id and the deletion time
    // it was meant for. If the restore was requested for a deletion at T1 and the item now shows
    // T2, the hash over T2 differs and the restore is superseded. The key order and prefix must
    // match the code that creates those ids.
    const std::string expected = std::string(file ? "attachment-restore:" : "folder-restore:") +
                                 OrvText::sha256Hex(json::canonical(Json{{"deletedAt", *deletedAt}, {"id", id}}));
    return expected != requestId;
}

// The answer has three forms: true for dismissed, false for a write the journal did not dismiss,
// and an error when the journal could not be used. onQueueOrClosed calls `answerClosed` with
// failures only, so reading its error is valid.
void OrvSyncFeed::dismissWrite(const std::string& opId, std::int64_t expectedAttempts,
                               std::function<void(std::variant<bool, OrvWriteError>)> completion) {
    auto answerClosed = [completion](const OrvWriteResult& closed) {
        completion(std::variant<bool, OrvWriteError>(closed.error()));
    };
    onQueueOrClosed(answerClosed, [opId, expectedAttempts, completion](OrvSyncFeed& f) {
        std::variant<bool, OrvWriteError> answer = false;
        try {
            const bool dismissed = f.openJournal().dismiss(opId, expectedAttempts, f.env_.wallClock->now());
            // The tracker's memory follows the journal. Cleared before a refused dismissal, it
            // would lose the unknown outcome of a write that is still on record.
            if (dismissed) f.writes_.forgetUnknownOutcome(opId);
            answer = dismissed;
        } catch (...) {
            answer = journalError(std::current_exception(), "Saved change is unavailable for this account");
        }
        platform::WorkerPool::shared().async([completion, answer] { completion(answer); });
    });
}

// Clears the tracker's memory and leaves the journal as it is.
void OrvSyncFeed::forgetSettledWrite(const std::string& opId) {
    onQueue([opId](OrvSyncFeed& f) { f.writes_.forgetUnknownOutcome(opId); });
}

// ---- document editing ------------------------------------------------------------------------------

std::shared_ptr<OrvDocumentEditTransport> OrvSyncFeed::documentEditTransport() {
    // Creation happens on the queue, so two callers at once get the same transport and not two
    // writing to one file. The session is checked before the stored one is returned, which keeps
    // it from being handed out after a sign-out.
    return queue_.sync([this] {
        auto session = env_.auth->session();
        if (!accountUserId_ || !session || session->userId != *accountUserId_ || stopped_ || revoked_)
            throw OrvFeedError::notReady();
        if (documentEdits_) return documentEdits_;
        // The ids name the journal file: only UUIDs may.
        if (!env_.container || !env_.documentEdits || !OrvContract::isUUID(*accountUserId_) ||
            !OrvContract::isUUID(spaceId_))
            throw OrvWriteError::notSent("Document recovery storage is unavailable");
        const auto file = OrvDocumentEditJournal::fileURL(*env_.container, *accountUserId_, spaceId_);
        documentEdits_ = env_.documentEdits(file, *accountUserId_, spaceId_);
        return documentEdits_;
    });
}

// ---- Recently Deleted and documents ------------------------------------------------------------------

OrvTrashRows OrvSyncFeed::readTrash(const std::function<OrvTrashRows(const OrvFeedAuth::Session&)>& read) {
    // The account is taken from the queue, but the requests run on the calling thread, so a slow
    // answer does not hold up the feed. The session is compared before, during and after the read.
    auto [stopped, account] = queue_.sync([this] { return std::pair(stopped_, accountUserId_); });
    if (stopped || !account) throw OrvFeedError::notAuthenticated();
    auto stored = env_.auth->session();
    if (!stored || stored->userId != *account) throw OrvFeedError::notAuthenticated();
    OrvTrashRows rows;
    try {
        auto session = env_.auth->validSession();
        if (session.userId != *account) throw OrvFeedError::notAuthenticated();
        rows = read(session);
    } catch (const OrvFeedAuth::Error& error) {
        // Callers see the feed's own errors. A missing or revoked session becomes "not
        // authenticated", a bad answer stays a decoding error, and the rest counts as unavailable
        // and can be tried again.
        if (error.kind == OrvFeedAuth::Error::Kind::decode) throw OrvFeedError::decode(error.description);
        if (error.kind == OrvFeedAuth::Error::Kind::notSignedIn || error.kind == OrvFeedAuth::Error::Kind::sessionRevoked)
            throw OrvFeedError::notAuthenticated();
        throw OrvFeedError::unavailable(error.description);
    }
    auto after = env_.auth->session();
    // Rows that arrived while the user signed out or changed are discarded.
    if (!after || after->userId != *account) throw OrvFeedError::notAuthenticated();
    return rows;
}

OrvTrashRows OrvSyncFeed::trashedRows() {
    return readTrash(
        [this](const OrvFeedAuth::Session& s) { return env_.auth->trashedRows(spaceId_, s, stopTest()); });
}

// Reads a single row, so checking one restore does not require the whole list of deleted items.
OrvTrashRows OrvSyncFeed::trashedRow(const std::string& rowId, bool folder) {
    return readTrash(
        [&](const OrvFeedAuth::Session& s) { return env_.auth->trashedRow(spaceId_, rowId, folder, s, stopTest()); });
}

// `accountUserId_` belongs to the queue and the two flags to `mutex_`, so they are read one after
// the other. The request itself runs with neither held.
OrvDocumentRead OrvSyncFeed::readDocument(const std::string& documentId) {
    auto account = queue_.sync([this] { return accountUserId_; });
    {
        std::lock_guard lock(mutex_);
        if (!account || signedOut_ || revokedFlag_) throw OrvFeedError::notReady();
    }
    return env_.auth->readDocument(documentId, *account, stopTest());
}

// False is also returned without asking the server when the feed is stopped, revoked or signed
// out. It is therefore no proof that the user lacks the role.
bool OrvSyncFeed::memberRole() {
    auto account = queue_.sync([this] { return stopped_ || revoked_ ? std::nullopt : accountUserId_; });
    {
        std::lock_guard lock(mutex_);
        if (!account || signedOut_) return false;
    }
    return env_.auth->documentMembershipRole(spaceId_, *account, stopTest());
}

// Stricter than memberRole: the feed must be connected and the server must accept document renames
// before the role is requested. The test and the account come from the same turn on the queue, so
// they belong together.
bool OrvSyncFeed::memberRoleForDocumentRenames() {
    auto account = queue_.sync([this]() -> std::optional<std::string> {
        if (!acceptsDocumentRenames()) return std::nullopt;
        return accountUserId_;
    });
    if (!account) return false;
    return env_.auth->documentMembershipRole(spaceId_, *account, stopTest());
}
