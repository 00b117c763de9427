// Attachment folders made, renamed and moved in Finder. Each change becomes durable folder writes
// journaled and sent over the space's feed; once the service acknowledged them and the feed's
// rows show them, one step refresh confirms the change in the tree Finder gets as the answer. A
// folder never leaves its work item.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteOperation.h"

#include "platform/Log.h"

using DomainService::Entry;
using DomainService::EntryType;

namespace {

// Create and modify follow one sequence: resolve the context, check the request against the tree
// and the feed's rows, prepare writes under ids derived from the request, dispatch them one at a
// time, then refresh and compare the tree with what was asked. Because the ids come from the
// request, a repeated request arrives with the same ids. The lock is held for short tree lookups,
// never across a write or a refresh. A tree that does not show the change yet ends in a retryable
// refusal.
constexpr const char* kNotConfirmed = "folder write: projection does not show the confirmed name and parent yet";

// One durable write of a modify request: its journal id, the change, and the value it replaces. A
// request that both renames and moves yields two, each with its own base.
struct PlannedFolderWrite {
    std::string requestId;
    OrvFolderMutation mutation;
    OrvMetadataBase base;
};

}  // namespace

// ---- create ---------------------------------------------------------------------------------

DomainService::CreateReturn OrvSource::createFolder(const DomainService::CreateParameter& request) {
    // Checked outside the try, so these refusals skip mapWriteFailure. An empty identifier is
    // refused because the folder id is computed from it; an absent storage type passes like an
    // inline one.
    if (request.type != EntryType::folder || !request.identifier || request.identifier->empty() ||
        (request.contentStorageType && !request.contentStorageType->isInline()))
        throw CommonError::notImplemented();
    try {
        const FolderContext context = folderContext(request.parent, WriteKind::folderChange);
        // The same domain, space and Finder identifier give the same folder id, so a retry finds
        // the folder of its earlier attempt instead of making a second one.
        const OrvUUID folderId = nameBasedUUID(domainIdentifier, context.space, *request.identifier);
        // The service keeps the lower-case id the body sends as the row id; the tree names the
        // row by it.
        const ItemIdentifier identifier = OrvItemIdentity::itemId(folderId.text());
        const std::string requestKey = "create:" + *request.identifier;
        const std::string name = checkName(request.name, request.parent, identifier, true);

        std::optional<Entry> earlier;
        {
            std::lock_guard guard(lock);
            if (auto found = entries.find(identifier); found != entries.end()) earlier = found->second;
        }
        if (earlier) {
            // The folder is already there. With the asked name and parent the create counts as
            // done and nothing is sent; if it now sits elsewhere or is called otherwise, the error
            // carries the current entry.
            if (earlier->parent != request.parent || earlier->name != name) throw CommonError::wrongRevision(*earlier);
            return {recordCreatedRevision(*earlier, requestKey, *context.writer)};
        }

        auto itemId = OrvUUID::parse(context.item.id);
        if (!itemId) throw CommonError::invalidParameters();
        // Stays empty when the parent is the work item itself.
        std::optional<OrvUUID> parentFolderId;
        if (context.folder) {
            parentFolderId = OrvUUID::parse(context.folder->id);
            // Without its id the folder would land directly under the work item.
            if (!parentFolderId) throw CommonError::invalidParameters();
        }
        const OrvFolderMutation mutation{OrvFolderMutation::Create{folderId, *itemId, parentFolderId, name}};
        const OrvWriteOperation operation = context.writer->prepare(mutation, requestKey);
        context.writer->dispatchAndWait(operation, false);

        stepRefresh("folder acknowledged");
        checkReadAccess();
        std::optional<Entry> confirmed;
        {
            std::lock_guard guard(lock);
            if (auto found = entries.find(identifier); found != entries.end()) confirmed = found->second;
        }
        // The acknowledgement is not enough: the tree must show the asked name and parent. A retry
        // after this refusal takes the early return above once the folder appears.
        if (!confirmed || confirmed->name != name || confirmed->parent != request.parent)
            throw retryableRefusal(kNotConfirmed);
        return {recordCreatedRevision(*confirmed, requestKey, *context.writer)};
    } catch (...) {
        std::rethrow_exception(mapWriteFailure(std::current_exception()));
    }
}

// ---- rename and move --------------------------------------------------------------------------

DomainService::ModifyMetadataReturn OrvSource::modifyFolder(const DomainService::ModifyMetadataParameter& request) {
    // A copy of the folder as the request met it. It supplies the name or parent the request
    // leaves out, and the stale and failure answers are given it too.
    Entry entry;
    {
        std::lock_guard guard(lock);
        auto found = entries.find(request.identifier);
        if (found == entries.end()) throw vanishedItemError(request.identifier, "folder modify: item not in the projection");
        entry = found->second;
    }
    const bool move = request.newParent.has_value();
    try {
        // A CommonError leads to one refresh; unless that shows the folder deleted, the original
        // error is thrown on. Other exceptions go straight to the outer catch.
        const FolderContext source = [&] {
            try {
                return folderContext(request.identifier, WriteKind::folderChange);
            } catch (const CommonError&) {
                // A folder a teammate deleted has no context any more: once a refresh shows it
                // gone, there is no such item.
                stepRefresh("folder modify preflight");
                {
                    std::lock_guard guard(lock);
                    if (!entries.contains(request.identifier) && deletedFromTree(request.identifier))
                        throw vanishedItemError(request.identifier, "folder modify: item not in the projection");
                }
                throw;
            }
        }();
        if (!source.folder || (!request.newName && !move)) throw CommonError::notImplemented();
        auto folderId = OrvUUID::parse(source.folder->id);
        if (!folderId) throw CommonError::notImplemented();

        // A plain rename uses the current parent as its destination and so runs through the same
        // checks as a move.
        const ItemIdentifier destinationParent = request.newParent.value_or(entry.parent);
        const FolderContext destination = folderContext(destinationParent, WriteKind::folderChange);
        if (source.space != destination.space || source.item.id != destination.item.id ||
            destinationParent == request.identifier)
            throw CommonError::invalidParameters();

        const OrvSpaceRows rows = source.writer->rows(false);
        if (destination.folder) {
            // Climbs from the destination to the top; meeting the moved folder means it would end
            // up inside itself. Moving A into C, where C is in B and B is in A, visits C, B, A and
            // is refused. `visited` refuses rows that already form a loop, which would otherwise
            // never end.
            std::set<std::string> visited;
            std::optional<std::string> current = destination.folder->id;
            while (current) {
                if (*current == source.folder->id || !visited.insert(*current).second)
                    throw CommonError::invalidParameters();
                auto row = std::find_if(rows.folders.begin(), rows.folders.end(),
                                        [&](const OrvFolder& folder) { return folder.id == *current; });
                // A parent absent from the rows ends the climb without a refusal, just as reaching
                // the top does.
                if (row == rows.folders.end()) break;
                current = row->parentFolderId;
            }
        }

        const std::string name = checkName(request.newName.value_or(entry.name), destinationParent,
                                           request.identifier, request.newName.has_value());
        // Covers the item, its base version and both wanted values, null where absent. The same
        // request repeated gets the same digest, while the same rename from another base version
        // gets a new one.
        const std::string digest = requestDigest(
            {{"id", entry.identifier.rawValue},
             {"base", request.baseVersion.metadata},
             {"name", request.newName ? json::Json(*request.newName) : json::Json(nullptr)},
             {"parent", request.newParent ? json::Json(request.newParent->rawValue) : json::Json(nullptr)}});

        std::vector<PlannedFolderWrite> planned;
        // The base is the name in `source.folder`, not `entry.name`: tree names can differ from
        // it, for instance by a " (2)" added to a clashing sibling.
        if (request.newName)
            planned.push_back({"rename:" + digest, OrvFolderMutation{OrvFolderMutation::Rename{*folderId, name}},
                               OrvMetadataBase{OrvMetadataBase::Name{source.folder->name}}});
        if (move) {
            std::optional<OrvUUID> parentFolderId;
            if (destination.folder) {
                parentFolderId = OrvUUID::parse(destination.folder->id);
                // Without its id the folder would land directly under the work item.
                if (!parentFolderId) throw CommonError::invalidParameters();
            }
            planned.push_back({"move:" + digest, OrvFolderMutation{OrvFolderMutation::Move{*folderId, parentFolderId}},
                               OrvMetadataBase{OrvMetadataBase::Parent{source.folder->parentFolderId}}});
        }
        std::vector<std::string> requestIds;
        for (const auto& write : planned) requestIds.push_back(write.requestId);

        // An answer here ends the request before anything is prepared or sent.
        if (auto stale = staleBaseAnswer(true, requestIds, *source.writer, request, entry, nullptr)) return *stale;

        // All writes are prepared before the first is dispatched, so a move that cannot be
        // prepared leaves the rename unsent. Dispatch keeps the planned order, rename first.
        std::vector<OrvWriteOperation> operations;
        for (const auto& write : planned)
            operations.push_back(source.writer->prepare(write.mutation, write.base, write.requestId));
        for (const auto& operation : operations) source.writer->dispatchAndWait(operation, false);

        // Taken after the last acknowledgement, so these rows can tell below whether a missing
        // change was overtaken or is just late.
        const OrvSpaceRows after = source.writer->rows(false);
        stepRefresh("folder acknowledged");
        checkReadAccess();
        {
            std::lock_guard guard(lock);
            auto found = entries.find(request.identifier);
            if (found != entries.end() && showsChange(found->second, request, name, destinationParent))
                return {found->second, false};
        }
        // Rows that include the acknowledged writes while the tree shows something else are
        // answered as overtaken; otherwise Finder is asked to retry.
        if (rowsIncludeAcknowledged(requestIds, after, *source.writer)) return overtakenAnswer(entry, request);
        throw retryableRefusal(kNotConfirmed);
    } catch (...) {
        return answerModifyFailure(std::current_exception(), entry, move, "folder stale base");
    }
}
