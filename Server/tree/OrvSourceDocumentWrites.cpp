// Changes of documents made in Finder: a new Markdown file or a duplicate becomes a service
// document, an edited file is saved as an external save, and a document's file is renamed or moved
// to another Docs folder of its space.
//
// Renames and moves are durable writes of the space's write journal, like the other metadata
// changes; creates too. Saves go through the space's document-edit transport instead: the journal
// of document edits keeps every save until the service has answered it, so a crash, a lost answer
// or a teammate's edit never loses the user's text.
#include "Server/tree/OrvSource.h"

#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvFeedError.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/documents/BlockNoteMarkdown.h"
#include "Server/documents/OrvDocumentEditTransport.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvWireRules.h"
#include "Server/journal/OrvWriteError.h"
#include "Server/journal/OrvWriteOperation.h"

#include "Common/Utf8.h"
#include "platform/Log.h"
#include "platform/Sleeper.h"

using DomainService::Entry;
using DomainService::ModifyMetadataParameter;
using DomainService::ModifyMetadataReturn;

namespace {

constexpr const char* editingOff = "Document editing is off or this server is not ready for safe document writes.";
constexpr const char* savingOff = "Document editing is off or unavailable. Your edited copy stays on this computer.";
constexpr const char* chooseDocsFolder = "Choose a visible Docs folder in this space.";
constexpr const char* duplicateInPlace = "Duplicate the current document in its own Docs folder.";
// In bytes: 256 × 1024 = 262144. The test is for larger sizes, so a body of exactly this size
// passes.
constexpr std::size_t newDocumentLimit = 262144;

// The document row of `id` (exact text), when the rows are complete.
const OrvDoc* documentRow(const OrvSpaceRows& rows, const std::string& id) {
    // Incomplete rows give null just like a missing document, and callers treat both as not ready.
    // The pointer leads into the rows, so they must outlive its use.
    if (!rows.complete) return nullptr;
    for (const auto& doc : rows.docs)
        if (doc.id == id) return &doc;
    return nullptr;
}

// The document row whose id is `id` ignoring case.
const OrvDoc* documentRowIgnoringCase(const OrvSpaceRows& rows, const std::string& id) {
    // Does not look at completeness; the caller has to test that first.
    for (const auto& doc : rows.docs)
        if (asciiLowercased(doc.id) == asciiLowercased(id)) return &doc;
    return nullptr;
}

// Describes where the rows show a document now, for the expected placement sent with moves and
// duplicates. The space is lowercased, like the keys of the feeds.
OrvDocumentPlacement placementOf(const std::string& space, const OrvDoc& doc) {
    return {asciiLowercased(space), doc.scopeType, doc.scopeId, doc.folderId, doc.isPrivate};
}

// The name the tree gives a document titled `title`.
std::string finderDocumentName(const std::string& title) {
    // Adds the ending unless it is there in any letter case: where finderSafeName changes nothing,
    // "Plan" becomes "Plan.md" and "Plan.MD" stays. Writers compare the result with the requested
    // name to see whether the title would show up as typed.
    std::string name = OrvSource::finderSafeName(title);
    if (!lowercasedForNameComparison(name).ends_with(".md")) name += ".md";
    return name;
}

std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

}  // namespace

// ---- the gates of structural document writes --------------------------------------------------

std::shared_ptr<OrvDocumentStructureWriting> OrvSource::documentStructureWriter(const std::string& space) {
    // Callers run this a second time after preparing a write, because the switches, the sign-in
    // and the role are read afresh at each call. The returned pointer keeps the feed alive beyond
    // the lock.
    const std::string key = asciiLowercased(space);
    if (flat || !isOn(showsDocuments) || !isOn(documentEditingEnabled, key)) throw CommonError::refused(editingOff);
    std::shared_ptr<OrvFeed> feed;
    {
        std::lock_guard guard(lock);
        if (auto found = feeds.find(key); found != feeds.end()) feed = found->second;
    }
    // Casting a null feed gives null, so a space without a feed ends in the same refusal as one
    // that cannot write.
    auto writer = std::dynamic_pointer_cast<OrvDocumentStructureWriting>(feed);
    auto* membership = dynamic_cast<OrvDocumentMembership*>(feed.get());
    if (!writer || !membership || !writer->documentStructureWritesAvailable() || writer->isSignedOut() ||
        !membership->memberRoleForDocumentRenames())
        throw CommonError::refused(editingOff);
    return writer;
}

OrvDocumentPlacement OrvSource::documentPlacement(ItemIdentifier parent) {
    std::lock_guard guard(lock);
    // A recorded placement alone is not enough: the folder must also still be a Docs container and
    // be shown in the tree.
    auto placement = documentPlacements.find(parent);
    if (placement == documentPlacements.end() || !docContainers.contains(parent) || !entries.contains(parent))
        throw CommonError::refused(chooseDocsFolder);
    return placement->second;
}

// Polls the tree until it shows the outcome of an acknowledged write. With a version in `before`,
// an entry counts once its content or metadata version differs from it; without one, any entry
// with a document ref will do.
Entry OrvSource::awaitDocumentMove(ItemIdentifier item, OrvFeed& writer, std::optional<Revision> before) {
    writer.requestSnapshot();
    const auto deadline = monotonicClock_->now() + seconds(documentMoveTimeout);
    for (;;) {
        stepRefresh("document write acknowledged");
        // Checked in every round, since access can end during the wait; the signed links are
        // dropped along with it.
        if (!isOn(readAccessAllowed) || anyFeedSignedOut()) {
            std::lock_guard guard(lock);
            signedURLs.clear();
            throw CommonError::authenticationRequired();
        }
        {
            std::lock_guard guard(lock);
            auto entry = entries.find(item);
            auto ref = refs.find(item);
            if (entry != entries.end() && ref != refs.end() && ref->second.kind == OrvRef::Kind::doc &&
                (!before || entry->second.version.content != before->content ||
                 entry->second.version.metadata != before->metadata))
                return entry->second;
        }
        // A stopping builder shows no further tree: the move is asked again of the next engine.
        if (isStopped()) throw OrvFeedError::notReady();
        sleeper_->sleep(seconds(documentPollInterval));
        // The deadline is tested after a refresh, a look and a sleep, so even a very short timeout
        // gives one look. The write is already acknowledged, so running out of time means not
        // ready rather than failed, and a repeat finds its record.
        if (monotonicClock_->now() >= deadline) throw OrvFeedError::notReady();
    }
}

// ---- rename (and the choice between rename and move) ------------------------------------------

ModifyMetadataReturn OrvSource::modifyDocument(const ModifyMetadataParameter& request) {
    // A new parent makes the change a move, unless it is the parent the entry has.
    if (request.newParent) {
        bool rename = false;
        std::shared_ptr<OrvFeed> feed;
        {
            std::lock_guard guard(lock);
            auto entry = entries.find(request.identifier);
            // The same parent together with a new name is a plain rename. The same parent without
            // a name goes on to moveDocument, which returns the entry unchanged if no record is
            // live.
            rename = entry != entries.end() && entry->second.parent == *request.newParent && request.newName;
            auto ref = refs.find(request.identifier);
            if (!rename && ref != refs.end() && ref->second.kind == OrvRef::Kind::doc)
                if (auto found = feeds.find(asciiLowercased(ref->second.space)); found != feeds.end()) feed = found->second;
        }
        if (!rename) {
            // Also covers an unknown item, a ref that is not a document and a space without a
            // feed: each leaves the feed null, and the change is reported as not implemented.
            if (std::dynamic_pointer_cast<OrvDocumentStructureWriting>(feed)) return moveDocument(request);
            throw CommonError::notImplemented();
        }
    }

    if (!isOn(fileOrganizationEnabled) || flat) throw CommonError::notImplemented();
    stepRefresh("document rename preflight");
    checkReadAccess();
    // Looked up again after the refresh, because the tree may have changed since the choice
    // between move and rename.
    Entry entry;
    OrvRef ref;
    std::shared_ptr<OrvFeed> feed;
    {
        std::lock_guard guard(lock);
        auto foundEntry = entries.find(request.identifier);
        auto foundRef = refs.find(request.identifier);
        if (foundEntry == entries.end() || foundRef == refs.end() || foundRef->second.kind != OrvRef::Kind::doc)
            throw CommonError::notImplemented();
        entry = foundEntry->second;
        ref = foundRef->second;
        if (auto found = feeds.find(asciiLowercased(ref.space)); found != feeds.end()) feed = found->second;
    }
    auto* writer = dynamic_cast<OrvDocumentWriting*>(feed.get());
    auto* membership = dynamic_cast<OrvDocumentMembership*>(feed.get());
    if (!writer || !membership || !writer->documentRenamesAvailable() || !membership->memberRoleForDocumentRenames())
        throw CommonError::notImplemented();
    if (!OrvUUID::parse(ref.id)) throw CommonError::notImplemented();
    // The parent matched before the refresh but may not any more; a rename must not quietly become
    // a move.
    if (request.newParent && *request.newParent != entry.parent) throw CommonError::notImplemented();
    if (!request.newName) return {entry, true};
    const std::string& name = *request.newName;
    const auto verb = request.newParent ? OrvRefusal::Verb::move : OrvRefusal::Verb::rename;

    try {
        const std::string title = documentTitle(name);
        // The title has to lead back to exactly the name typed, or the tree would show something
        // else. finderDocumentName ends in ".md" in some letter case, so a name such as "Plan.txt"
        // fails here.
        if (finderDocumentName(title) != name)
            throw OrvWriteError::notSent("This document name cannot be represented in the file manager");
        const OrvSpaceRows rows = feed->rows(true);
        const OrvDoc* doc = documentRow(rows, ref.id);
        if (!doc) throw OrvFeedError::notReady();

        // The name and both base versions are part of the identity: a repeat of the same rename
        // finds its record, while another name or a newer base makes a new request.
        const std::string identity =
            "doc-rename:" + requestDigest({{"content", request.baseVersion.content},
                                           {"id", ref.id},
                                           {"metadata", request.baseVersion.metadata},
                                           {"name", name}});
        const bool live = writer->hasLiveDocumentRecord(identity);
        if (entry.name == name) {
            // The tree already shows the name and nothing is under way, so there is nothing to do.
            // With a live record the write is still run to its end below.
            if (!live) return {entry, false};
        } else if (!live) {
            // Tested for new requests alone, since a recorded rename may itself have moved the
            // version on.
            if (!matchesBase(request.baseVersion.content, request.baseVersion.metadata, entry, nullptr))
                throw CommonError::wrongRevision(entry);
            std::lock_guard guard(lock);
            const std::string wanted = siblingKey(name);
            // Names are compared by sibling key within one parent. The document's own entry is
            // skipped, so changing just the letter case of its name is not a clash with itself.
            for (const auto& [identifier, sibling] : entries)
                if (identifier != entry.identifier && sibling.parent == entry.parent && siblingKey(sibling.name) == wanted)
                    throw OrvWriteError::notSent("Another item already has this name");
        }

        const auto operation = writer->prepareDocumentRename(identity, ref.id, title, doc->title);
        if (!operation.isDurableDocRename()) throw OrvWriteError::notSent("Expected a document rename");
        writer->dispatchAndWait(operation, false);
        stepRefresh("document rename acknowledged");
        checkReadAccess();
        std::lock_guard guard(lock);
        auto renamed = entries.find(entry.identifier);
        if (renamed == entries.end()) throw OrvFeedError::notReady();
        // The second value is true when the tree shows another name than the one asked for, just
        // as moveDocument reports a different parent.
        return {renamed->second, renamed->second.name != name};
    } catch (const OrvWriteError& error) {
        using Kind = OrvWriteError::Kind;
        // A write that was not sent is left out here, unlike in moveDocument: the name checks
        // above report themselves that way, and they need the notice below and the old entry back,
        // not a retry.
        if (error.is(Kind::deferred) || error.is(Kind::outcomeUnknown) ||
            (error.is(Kind::rejected) && error.code() == OrvWriteError::transientRejection))
            throw commonError(error);
        postSnapBack(entry, verb, error.is(Kind::staleBase) ? OrvRefusal::Cause::outOfDate : OrvRefusal::Cause::refused);
        return {entry, true};
    } catch (const OrvFeedError& error) {
        throw feedFailure(error);
    }
}

// ---- move -------------------------------------------------------------------------------------

ModifyMetadataReturn OrvSource::moveDocument(const ModifyMetadataParameter& request) {
    checkReadAccess();
    stepRefresh("document move preflight");
    Entry entry;
    OrvRef ref;
    {
        std::lock_guard guard(lock);
        auto foundEntry = entries.find(request.identifier);
        if (foundEntry == entries.end() || !request.newParent) throw CommonError::notImplemented();
        auto foundRef = refs.find(request.identifier);
        if (foundRef == refs.end() || foundRef->second.kind != OrvRef::Kind::doc) throw CommonError::notImplemented();
        entry = foundEntry->second;
        ref = foundRef->second;
    }
    const ItemIdentifier parent = *request.newParent;
    // A move carries no title, so a request that also changes the name is refused rather than half
    // done.
    if (request.newName && *request.newName != entry.name) throw CommonError::refused("Move and rename documents separately.");
    const OrvDocumentPlacement destination = documentPlacement(parent);
    // The placement's space is compared as it stands with the lowercased space of the document, so
    // placements must hold it in lowercase.
    if (destination.space != asciiLowercased(ref.space))
        throw CommonError::refused("Documents can only move within one space.");
    auto writer = documentStructureWriter(ref.space);

    // The destination takes the place of the name used in a rename, so moving the same version to
    // two folders gives two identities.
    const std::string identity = "doc-move:" + requestDigest({{"content", request.baseVersion.content},
                                                             {"id", ref.id},
                                                             {"metadata", request.baseVersion.metadata},
                                                             {"parent", parent.rawValue}});
    const bool live = writer->hasLiveDocumentRecord(identity);
    if (parent == entry.parent) {
        // Already in the wanted folder with nothing under way. With a live record the code goes
        // on, so that the recorded write is completed.
        if (!live) return {entry, false};
    } else if (!live && !matchesBase(request.baseVersion.content, request.baseVersion.metadata, entry, nullptr)) {
        throw CommonError::wrongRevision(entry);
    }
    const OrvSpaceRows rows = writer->rows(true);
    const OrvDoc* doc = documentRow(rows, ref.id);
    if (!doc) throw OrvFeedError::notReady();
    // Private and shared folders are not interchangeable: the move is refused before anything is
    // recorded.
    if (doc->isPrivate != destination.isPrivate) throw CommonError::refused("Moving a document cannot change its privacy.");
    if (!live) {
        // The clash is looked for in the destination folder, not the present one. A live record
        // skips it, having passed it when it was first recorded.
        std::lock_guard guard(lock);
        const std::string moving = siblingKey(entry.name);
        for (const auto& [identifier, sibling] : entries)
            if (identifier != entry.identifier && sibling.parent == parent && siblingKey(sibling.name) == moving)
                throw CommonError::refused("Another item already has this name.");
    }

    // Starts from the destination's fields and adds the placement the rows show now, so the
    // request holds both where the document goes and where it was seen.
    json::Json body = destination.jsonObject();
    body["type"] = "doc.moveScope";
    body["entityId"] = ref.id;
    body["isPrivate"] = doc->isPrivate;
    body["expectedPlacement"] = placementOf(ref.space, *doc).jsonObject();
    const auto operation = writer->prepareDocumentStructureWrite(body, identity);
    writer = documentStructureWriter(ref.space);  // the switches may have changed meanwhile; the record stays

    try {
        if (!operation.isDurableDocWrite()) throw OrvWriteError::notSent("Expected a document structural write");
        writer->dispatchAndWait(operation, true);
    } catch (const OrvWriteError& error) {
        using Kind = OrvWriteError::Kind;
        // These outcomes leave open whether the move will still happen, so they reach the caller
        // as errors that keep the request alive.
        if (error.isNotSentOrDeferred() || error.is(Kind::outcomeUnknown) ||
            (error.is(Kind::rejected) && error.code() == OrvWriteError::transientRejection))
            throw commonError(error);
        // Turned down: the document stays where the service keeps it, without a notice.
        stepRefresh("document move refused");
        std::lock_guard guard(lock);
        auto current = entries.find(entry.identifier);
        // The entry is read again after the refresh, with the older copy as a fallback if it has
        // left the tree. The true flag tells the caller that the result is not what was asked.
        return {current != entries.end() ? current->second : entry, true};
    }
    // With a live record the tree may already show the move, and waiting for a version change
    // could then run into the timeout. A new move waits until the version differs from the one
    // read at the start.
    const Entry moved = awaitDocumentMove(entry.identifier, *writer,
                                          live ? std::nullopt : std::optional<Revision>(entry.version));
    return {moved, moved.parent != parent};
}

// ---- create and duplicate ---------------------------------------------------------------------

OrvDocumentSaveReturn OrvSource::createDocument(const OrvDocumentCreateParameter& request, const Bytes& body) {
    checkReadAccess();
    // The identity below rests on the request identifier alone; if it were empty, unrelated
    // creates would share one record and one document id.
    if (asciiLowercased(request.accountIdentifier) != asciiLowercased(domainIdentifier) ||
        request.requestIdentifier.empty())
        throw CommonError::authenticationRequired();
    stepRefresh("document create preflight");
    const OrvDocumentPlacement placement = documentPlacement(request.parent);
    auto writer = documentStructureWriter(placement.space);
    if (!writer->rows(true).complete) throw OrvFeedError::notReady();

    const std::string title = documentTitle(request.fileName);
    if (finderDocumentName(title) != request.fileName)
        throw CommonError::refused("This document name cannot be represented in the file manager.");
    // The new document's id is derived from the domain and this identity, so a repeat of the
    // request names the same document and waits for the same item instead of making a second one.
    const std::string identity = "doc-create:" + requestDigest({{"request", request.requestIdentifier}});
    const std::string documentId = nameBasedUUID(domainIdentifier, domainIdentifier, identity).text();
    const ItemIdentifier item = OrvItemIdentity::itemId(documentId);
    const bool live = writer->hasLiveDocumentRecord(identity);
    const std::string& bytes = body;

    json::Json payload;
    if (request.sourceItemIdentifier) {
        const ItemIdentifier source = *request.sourceItemIdentifier;
        if (!request.sourceBaseVersion) throw CommonError::refused(duplicateInPlace);
        OrvRef ref;
        {
            std::lock_guard guard(lock);
            auto foundRef = refs.find(source);
            auto foundEntry = entries.find(source);
            // A duplicate has to stay in the space and folder of its source and start from its
            // current version. The version is not tested for a live record, since the source may
            // have changed after it was recorded.
            if (foundRef == refs.end() || foundRef->second.kind != OrvRef::Kind::doc ||
                asciiLowercased(foundRef->second.space) != placement.space || foundEntry == entries.end() ||
                foundEntry->second.parent != request.parent ||
                (!live && !matchesBase(request.sourceBaseVersion->content, request.sourceBaseVersion->metadata,
                                       foundEntry->second, nullptr)))
                throw CommonError::refused(duplicateInPlace);
            ref = foundRef->second;
        }
        const OrvSpaceRows rows = writer->rows(true);
        const OrvDoc* doc = documentRow(rows, ref.id);
        if (!doc) throw OrvFeedError::notReady();
        // The duplicate is made by the service from its own document and the payload does not
        // carry the bytes, so local edits would be lost from the copy. The bytes are therefore
        // compared with the text of the base revision, and any difference is refused.
        if (request.sourceBytesProvided && !live) {
            auto* editing = dynamic_cast<OrvDocumentEditing*>(writer.get());
            if (!editing) throw CommonError::refused("Reopen this document with editing enabled before duplicating.");
            const auto base = editing->prepareDocumentSave(ref.id, request.sourceBaseVersion->content);
            if (base.markdown != bytes)
                throw CommonError::refused("This copy has local edits. Save those edits before duplicating.");
        }
        payload = {{"type", "doc.duplicate"},
                   {"sourceId", ref.id},
                   {"newId", documentId},
                   {"title", title},
                   {"liveSource", true},
                   {"expectedPlacement", placementOf(ref.space, *doc).jsonObject()}};
    } else {
        // Applies to new documents alone: here the body itself is sent, whereas a duplicate sends
        // just the source's id.
        if (bytes.size() > newDocumentLimit || !json::isValidUtf8(bytes))
            throw CommonError::refused("New documents must be UTF-8 Markdown, at most 256 KB. Keep the original file.");
        json::Json data = placement.jsonObject();
        data["title"] = title;
        data["markdown"] = bytes;
        data["contentFormat"] = 2;
        payload = {{"type", "doc.create"}, {"entityId", documentId}, {"data", std::move(data)}};
    }
    // The identity does not cover these inputs, so they are put into the payload of both kinds of
    // request. The body goes in as a digest, which for a duplicate is its only trace.
    payload["_finderCreateInput"] = {
        {"parent", request.parent.rawValue},
        {"filename", request.fileName},
        {"source", request.sourceItemIdentifier ? json::Json(request.sourceItemIdentifier->rawValue) : json::Json(nullptr)},
        {"bytesSHA256", OrvText::sha256Hex(bytes)},
        {"sourceBytesProvided", request.sourceBytesProvided}};

    // There is no own entry to skip, as in a rename or move. A live record has to pass, because
    // the document it created may already be in the tree under this very name.
    if (!live) {
        std::lock_guard guard(lock);
        const std::string wanted = siblingKey(request.fileName);
        for (const auto& [identifier, sibling] : entries)
            if (sibling.parent == request.parent && siblingKey(sibling.name) == wanted)
                throw CommonError::refused("Another item already has this name.");
    }

    const auto operation = writer->prepareDocumentStructureWrite(payload, identity);
    // The write is recorded by now, so a switch turned off meanwhile stops the sending but leaves
    // the record for a repeat.
    writer = documentStructureWriter(placement.space);
    checkReadAccess();
    if (!operation.isDurableDocWrite()) throw OrvWriteError::notSent("Expected a document structural write");
    writer->dispatchAndWait(operation, true);
    // A new item has no earlier version to compare with; its appearance with a document ref is
    // enough.
    return {awaitDocumentMove(item, *writer, std::nullopt)};
}

// ---- save -------------------------------------------------------------------------------------

OrvDocumentSaveReturn OrvSource::saveDocument(const OrvDocumentSaveParameter& request, const Bytes& body) {
    checkReadAccess();
    const std::string& bytes = body;
    // Size is limited twice, in bytes and in UTF-16 units, and the two differ: "é" is two bytes
    // but one unit, and an emoji outside the basic plane is four bytes and two units. The UTF-8
    // test comes first, so just valid text is measured in units.
    if (flat || asciiLowercased(request.accountIdentifier) != asciiLowercased(domainIdentifier) ||
        !isOn(showsDocuments) || bytes.size() > OrvDocumentSaveRequest::maxBodyBytes || !json::isValidUtf8(bytes) ||
        utf16Length(bytes) > OrvDocumentEditBase::maxMarkdownUTF16)
        throw CommonError::refused(savingOff);
    OrvRef ref;
    std::shared_ptr<OrvFeed> feed;
    {
        std::lock_guard guard(lock);
        auto found = refs.find(request.itemIdentifier);
        if (found == refs.end() || found->second.kind != OrvRef::Kind::doc) throw CommonError::refused(savingOff);
        ref = found->second;
    }
    const std::string space = asciiLowercased(ref.space);
    if (!isOn(documentEditingEnabled, space)) throw CommonError::refused(savingOff);
    {
        std::lock_guard guard(lock);
        if (auto found = feeds.find(space); found != feeds.end()) feed = found->second;
    }
    auto* editing = dynamic_cast<OrvDocumentEditing*>(feed.get());
    auto* membership = dynamic_cast<OrvDocumentMembership*>(feed.get());
    // The casts come first in the condition: once they have succeeded the feed cannot be null, and
    // it may be asked about the sign-in.
    if (!editing || !membership || feed->isSignedOut()) throw CommonError::refused(savingOff);
    if (!membership->memberRole()) throw CommonError::refused(savingOff);

    const OrvDocumentEditBase base = editing->prepareDocumentSave(ref.id, request.baseContentRevision);
    // Digest of the account, document, base revision and text. Saving the same text again from the
    // same base is the same save; one changed byte makes a new one.
    const std::string identity = "doc-save:" + requestDigest({{"account", asciiLowercased(domainIdentifier)},
                                                             {"base", request.baseContentRevision},
                                                             {"bytes", OrvText::sha256Hex(bytes)},
                                                             {"id", ref.id}});
    auto transport = editing->documentEditTransport();
    transport->checkAccount();
    // The text enters the journal here, before anything is sent, so each failure from now on
    // leaves it kept. The account check has to come before this, so that nothing is journaled
    // under the wrong one.
    const OrvDocumentSaveRequest save =
        transport->journal().prepareSave(identity, ref.id, base.journalKey(), bytes);
    checkReadAccess();

    // The switches, the feed and the document must be what the save was journaled under.
    auto sameFeed = [&] {
        // Compares the feed object itself, so a feed that was replaced for the same space counts
        // as a different one.
        std::lock_guard guard(lock);
        auto found = feeds.find(space);
        return found != feeds.end() && found->second == feed;
    };
    {
        bool same = isOn(documentEditingEnabled, space) && isOn(showsDocuments) && sameFeed() && !feed->isSignedOut();
        if (same) {
            std::lock_guard guard(lock);
            auto found = refs.find(request.itemIdentifier);
            same = found != refs.end() && found->second == ref;
        }
        if (!same || !membership->memberRole()) throw CommonError::authenticationRequired();
    }

    const OrvDocumentSaveReceipt receipt = editing->sendDocumentSave(save);
    feed->requestSnapshot();
    const auto deadline = monotonicClock_->now() + seconds(documentConfirmTimeout);
    // Builds the error and leaves the throwing to the caller, so each exit from the wait drops the
    // signed links in the same way.
    auto loseAccess = [&] {
        std::lock_guard guard(lock);
        signedURLs.clear();
        return CommonError::authenticationRequired();
    };
    if (!isOn(readAccessAllowed)) throw loseAccess();
    for (;;) {
        // The service has answered and the journal keeps the save; a stopping builder shows no
        // further tree, so the save ends as not yet seen online (its feeds are gone too, which
        // must not read as a sign-out).
        if (isStopped()) throw OrvWriteError::outcomeUnknown(save.saveId);
        if (anyFeedSignedOut() || !isOn(documentEditingEnabled, space) || !isOn(showsDocuments) || feed->isSignedOut())
            throw loseAccess();
        if (!sameFeed()) throw CommonError::authenticationRequired();
        stepRefresh("document save receipt");
        const OrvSpaceRows rows = feed->rows(true);
        const OrvDoc* doc = rows.complete ? documentRowIgnoringCase(rows, ref.id) : nullptr;
        bool shown = false;
        if (doc) {
            // A conflict copy counts as shown when the row of the copy itself arrives. The entry
            // returned below is still that of the document being edited.
            if (receipt.outcome == OrvContract::Documents::SaveOutcome::conflictCopy)
                shown = documentRowIgnoringCase(rows, receipt.docId) != nullptr;
            else
                shown = !doc->updatedAtWire || *doc->updatedAtWire != base.updatedAt || bytes == base.markdown;
        }
        if (shown) {
            // The rows can be ahead of the tree, so the entry is returned once its content version
            // equals the one computed from this row; until then the loop polls on.
            const std::int64_t expected = documentRevision(*doc, true);
            std::lock_guard guard(lock);
            auto entry = entries.find(request.itemIdentifier);
            auto current = refs.find(request.itemIdentifier);
            if (entry != entries.end() && current != refs.end() && current->second == ref &&
                entry->second.version.content == expected)
                return {entry->second};
        }
        sleeper_->sleep(seconds(documentPollInterval));
        // The service has answered and the journal holds the text, so a timeout reports the
        // outcome as unknown and not as a failed save.
        if (monotonicClock_->now() >= deadline) throw OrvWriteError::outcomeUnknown(save.saveId);
        if (!isOn(readAccessAllowed)) throw loseAccess();
    }
}
