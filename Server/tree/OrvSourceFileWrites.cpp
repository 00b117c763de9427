// Renames and moves made in Finder: the entry point that sorts a change into folder, document or
// file, and the file path. A file change becomes one or two durable attachment writes (rename
// first, move second) under one digest; after the service acknowledged them the rows of the space
// (or, for a move into another space, the destination's rows) must show the change, then one step
// refresh confirms it in the tree Finder gets as the answer.
#include "Server/tree/OrvSource.h"

#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvAttachmentMutation.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteOperation.h"

#include "platform/Log.h"

#include <chrono>

using DomainService::Entry;
using DomainService::EntryType;

namespace {

// One write worked out in full before anything is sent. The base holds the row's values as read
// beforehand, a name for a rename or folder and item for a move, and the prefix of the request id
// later tells the two kinds apart.
struct PlannedFileWrite {
    std::string requestId;
    OrvAttachmentMutation mutation;
    OrvMetadataBase base;
};

// Two empty values count as equal, which is how a file directly under its work item matches a
// destination without a folder.
bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

DomainService::ModifyMetadataReturn OrvSource::modifyItem(const DomainService::ModifyMetadataParameter& request) {
    waitUntilReady();
    Entry entry;
    {
        // The entry is copied under the lock, because the handlers below run without it and take
        // it again themselves.
        std::lock_guard guard(lock);
        auto found = entries.find(request.identifier);
        if (found == entries.end()) throw vanishedItemError(request.identifier, "file modify: item not in the projection");
        entry = found->second;
    }
    // Finder attributes only: nothing to write, nothing to tell.
    if (!request.newName && !request.newParent) return {entry, true};
    if (entry.type == EntryType::folder) return modifyFolder(request);
    bool document;
    {
        std::lock_guard guard(lock);
        document = isDocument(entry);
    }
    if (document) return modifyDocument(request);
    return modifyFile(request);
}

// The caller must hold the lock, since this reads refs without taking it. An entry without a ref
// counts as no document and so goes on to modifyFile, which rejects it.
bool OrvSource::isDocument(const Entry& entry) const {
    auto ref = refs.find(entry.identifier);
    return ref != refs.end() && ref->second.kind == OrvRef::Kind::doc;
}

DomainService::ModifyMetadataReturn OrvSource::modifyFile(const DomainService::ModifyMetadataParameter& request) {
    if (!isOn(fileOrganizationEnabled) || flat) throw CommonError::notImplemented();
    // The refresh comes before the lookup, so parent, name and ref are taken from the refreshed
    // tree and not from the copy modifyItem made.
    stepRefresh("attachment metadata preflight");
    checkReadAccess();

    Entry entry;
    std::optional<OrvRef> ref;
    {
        // Entry and ref are copied under one lock, so they belong to the same state of the tree.
        // The item can have vanished during the refresh, hence the second check.
        std::lock_guard guard(lock);
        auto found = entries.find(request.identifier);
        if (found == entries.end())
            throw vanishedItemError(request.identifier, "file modify: item not in the projection after preflight");
        entry = found->second;
        if (auto known = refs.find(request.identifier); known != refs.end()) ref = known->second;
    }
    const bool move = request.newParent.has_value();
    // From here on every exception ends in answerModifyFailure. The errors above, such as a
    // vanished item, reach the caller directly.
    try {
        if (entry.type != EntryType::file || !ref || ref->kind != OrvRef::Kind::attachment)
            throw CommonError::notImplemented();
        const std::string attachmentId = ref->id;

        const FolderContext source = folderContext(entry.parent, WriteKind::fileOrganization);
        auto sourceWriter = std::dynamic_pointer_cast<OrvAttachmentWriting>(source.writer);
        auto attachmentUUID = OrvUUID::parse(attachmentId);
        if (!sourceWriter || !attachmentUUID) throw CommonError::invalidParameters();

        const OrvSpaceRows rows = sourceWriter->rows(false);
        const OrvFile* fileRow = nullptr;
        // Incomplete rows can't prove that a file is absent or present, so they are not searched
        // and the request ends in the retryable refusal below.
        if (rows.complete)
            for (const auto& file : rows.files)
                if (file.id == attachmentId && file.source == "upload" && file.itemId == source.item.id) {
                    fileRow = &file;
                    break;
                }
        if (!fileRow) throw retryableRefusal("file modify: row missing, incomplete, not an upload, or in another item");
        // This copy is the state the writes are based on: its name, folder and item become the
        // bases of the planned writes.
        const OrvFile row = *fileRow;

        const ItemIdentifier destinationParent = request.newParent.value_or(entry.parent);
        // A rename in place has its folder's context already: its permission is not read twice.
        const FolderContext destination = destinationParent == entry.parent
                                              ? source
                                              : folderContext(destinationParent, WriteKind::fileOrganization);
        auto destinationWriter = std::dynamic_pointer_cast<OrvAttachmentWriting>(destination.writer);
        const bool crossSpace = source.space != destination.space;
        std::optional<OrvUUID> toSpace;
        if (crossSpace) {
            // Both sides must support the move. Within one space the destination writer is never
            // used, so it may be null there.
            if (!destinationWriter || !sourceWriter->crossSpaceMovesAvailable() ||
                !destinationWriter->crossSpaceMovesAvailable())
                throw CommonError::invalidParameters();
            toSpace = OrvUUID::parse(destination.space);
            if (!toSpace) throw CommonError::invalidParameters();
        }

        // Only a new name goes through fileNameRefusal. A plain move keeps its present name, yet
        // that name still goes through checkName with the destination folder.
        if (request.newName)
            if (auto refusal = fileNameRefusal(*request.newName)) throw CommonError::refused(*refusal);
        const std::string name =
            checkName(request.newName.value_or(entry.name), destinationParent, request.identifier, false);

        // The digest is built from the request alone, so repeating the same request gives the same
        // ids. Absent fields enter as null, which keeps a plain move distinct from a move that
        // also names the file. The base versions are included, so the same rename from a later
        // version gets new ids.
        const std::string digest = requestDigest(
            {{"id", entry.identifier.rawValue},
             {"baseContent", request.baseVersion.content},
             {"baseMetadata", request.baseVersion.metadata},
             {"name", request.newName ? json::Json(*request.newName) : json::Json(nullptr)},
             {"parent", request.newParent ? json::Json(request.newParent->rawValue) : json::Json(nullptr)}});

        // A request with both a new name and a new parent yields "attachment-rename:" and
        // "attachment-move:" followed by the same digest, in that order.
        std::vector<PlannedFileWrite> planned;
        if (request.newName)
            planned.push_back({"attachment-rename:" + digest,
                               OrvAttachmentMutation{OrvAttachmentMutation::Rename{*attachmentUUID, name}},
                               OrvMetadataBase{OrvMetadataBase::Name{row.name}}});
        if (move) {
            // Stays empty when the work item does not change. Moving a file from folder A to
            // folder B of one item therefore sets only the folder id.
            std::optional<OrvUUID> itemId;
            if (destination.item.id != row.itemId) {
                itemId = OrvUUID::parse(destination.item.id);
                if (!itemId) throw CommonError::invalidParameters();
            }
            if (crossSpace && !itemId) throw CommonError::invalidParameters();
            // An empty folder id places the file directly under the work item.
            std::optional<OrvUUID> folderId;
            if (destination.folder) {
                folderId = OrvUUID::parse(destination.folder->id);
                // Without its id the file would land directly under the work item.
                if (!folderId) throw CommonError::invalidParameters();
            }
            planned.push_back({"attachment-move:" + digest,
                               OrvAttachmentMutation{OrvAttachmentMutation::Move{*attachmentUUID, folderId, itemId, toSpace}},
                               OrvMetadataBase{OrvMetadataBase::Placement{row.folderId, row.itemId}}});
        }
        std::vector<std::string> requestIds;
        for (const auto& write : planned) requestIds.push_back(write.requestId);

        // Must come before any write is prepared: an answer here ends the request with nothing
        // dispatched.
        if (auto stale = staleBaseAnswer(false, requestIds, *sourceWriter, request, entry, &row)) return *stale;

        // All operations are prepared before the first is dispatched, so a move that can't be
        // prepared fails before the rename goes out.
        std::vector<std::pair<std::string, OrvWriteOperation>> operations;
        for (const auto& write : planned)
            operations.emplace_back(write.requestId,
                                    sourceWriter->prepareAttachmentMutation(write.mutation, write.base, write.requestId));
        for (const auto& [requestId, operation] : operations) {
            if (crossSpace && requestId.starts_with("attachment-move:")) {
                // Recorded before the dispatch, so the entry is already marked as in transit while
                // the move is being waited for.
                std::lock_guard guard(lock);
                recordInTransit(entry.identifier, destination.space);
            }
            if (!operation.isDurableAttachmentWrite()) throw OrvWriteError::notSent("Expected an attachment operation");
            // Waiting here keeps the order: the move is dispatched only after the rename's wait
            // has returned. If the move then throws, the rename has already gone out.
            sourceWriter->dispatchAndWait(operation, false);
        }

        // The change shows when the rows hold what this request's own writes set: the name of a
        // rename, the place of a move. What a teammate changed on top of it does not undo it.
        const auto shows = [&](const OrvSpaceRows& candidate) {
            if (!candidate.complete) return false;
            for (const auto& file : candidate.files) {
                // The name counts only if this request set it. For a plain move, a name changed
                // meanwhile by someone else does not hide the result.
                if (file.id != attachmentId || (request.newName && file.name != name)) continue;
                if (!move) return true;
                if (file.itemId != destination.item.id) continue;
                const auto folder = crossSpace ? file.folderId : liveFolderId(file, candidate);
                const auto wanted = destination.folder ? std::optional(destination.folder->id) : std::nullopt;
                if (sameOptional(folder, wanted)) return true;
            }
            return false;
        };
        if (!crossSpace) {
            const OrvSpaceRows after = sourceWriter->rows(false);
            if (!shows(after)) {
                // Rows that include the acknowledged writes but don't show the change mean that
                // something later replaced it, so the request is answered as overtaken. Otherwise
                // the rows merely lag behind and a retry can succeed.
                if (rowsIncludeAcknowledged(requestIds, after, *sourceWriter)) return overtakenAnswer(entry, request);
                throw retryableRefusal("file modify: server row does not show the change yet");
            }
        } else {
            destinationWriter->requestSnapshot();
            // The timeout is in seconds, possibly fractional, and covers the whole loop. The rows
            // are read before the deadline is checked, so even a timeout of zero gets one look
            // while reading is allowed.
            const auto deadline = monotonicClock_->now() + std::chrono::duration_cast<platform::Duration>(
                                                               std::chrono::duration<double>(crossSpaceConfirmTimeout));
            bool shown = false;
            while (readingAllowed()) {
                try {
                    shown = shows(destinationWriter->rows(false));
                } catch (const std::exception&) {
                    // A failed read counts as not shown yet, and the loop goes on until the
                    // deadline.
                    shown = false;
                }
                if (shown) break;
                if (monotonicClock_->now() >= deadline)
                    throw retryableRefusal("cross-space move: destination has not shown the file yet");
                // The short wait brings the loop back to check the deadline and whether reading is
                // still allowed, even if the feed stays silent.
                feedProgress.waitFor(std::chrono::milliseconds(50));
            }
            // Reached without a result only when reading stopped being allowed, since a timeout
            // throws inside the loop. The signed URLs are dropped before the error is raised.
            if (!shown) {
                {
                    std::lock_guard guard(lock);
                    signedURLs.clear();
                }
                throw CommonError::authenticationRequired();
            }
        }

        // The rows show the change by now, but the answer is taken from entries, which this
        // refresh has to bring up to date first.
        stepRefresh("attachment metadata acknowledged");
        checkReadAccess();
        {
            std::lock_guard guard(lock);
            auto found = entries.find(request.identifier);
            if (found != entries.end() && showsChange(found->second, request, name, destinationParent))
                return {found->second, false};
        }
        throw retryableRefusal("file modify: projection does not show the change yet");
    } catch (...) {
        // The entry passed on is the copy from before the writes, even if one of them has already
        // gone through.
        return answerModifyFailure(std::current_exception(), entry, move, "attachment stale base");
    }
}
