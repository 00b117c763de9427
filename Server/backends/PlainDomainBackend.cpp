// The operations of a plain domain: answered from the item database.
#include "Server/backends/PlainDomainBackend.h"

#include "Common/DefaultsKeys.h"
#include "Server/store/ItemDatabase.h"
#include "platform/AsciiText.h"
#include "platform/Log.h"

using namespace DomainService;
using itemstore::ItemContent;
using itemstore::ItemDatabase;
using itemstore::NameClashPolicy;
using AccessType = SimulatedError::AccessType;
using Depth = ItemDatabase::Depth;
using Fork = ItemDatabase::Fork;
using OtherRevisions = ItemDatabase::OtherRevisions;
using RemovalScope = ItemDatabase::RemovalScope;
using VersionCheck = ItemDatabase::VersionCheck;

namespace {

api::Bytes toBytes(const Data& data) { return api::Bytes(data.bytes.begin(), data.bytes.end()); }
Data toData(const api::Bytes& bytes) { return Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }


// The wrongRevision error's current entry, or nothing for any other error.
std::optional<Entry> staleEntry(const CommonError& error) {
    // A wrongRevision without an entry also gives nothing, so the callers rethrow it like any
    // other error.
    if (error.errorCase() != CommonError::Case::wrongRevision || !error.entry()) return std::nullopt;
    return *error.entry();
}

}  // namespace

bool PlainDomainBackend::ignoresAuthentication() const {
#ifdef ORVALE_TEST_HOOKS
    // An unset default counts as false, so approval is skipped only when a test build has switched
    // this on.
    return environment_.boolDefault(DefaultsKeys::ignoreAuthentication).value_or(false);
#else
    return false;
#endif
}

void PlainDomainBackend::checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) {
    if (ignoresAuthentication()) return;
    DomainBackend::checkForDomainApproval(headers, path);
}

std::int64_t PlainDomainBackend::batchSize() const {
    return itemstore::effectiveBatchSize(environment_.int64Default(DefaultsKeys::batchSize));
}

// Confines a request to the tree under this domain's root. An identifier outside it gets notFound,
// so the operations call this before they read or write the item.
void PlainDomainBackend::requireOwn(ItemIdentifier item) {
    if (!db_->isInTree(item, rootItemIdentifier_)) throw CommonError::notFound(item);
}

// An item of the tree that cannot hold children is answered with notFound too, so a listing never
// starts on a file.
void PlainDomainBackend::requireOwnFolder(ItemIdentifier folder) {
    requireOwn(folder);
    if (!db_->isContainer(folder)) throw CommonError::notFound(folder);
}


// Hands the entry back unchanged, or throws when its encoded form would not fit into a reply
// header. Write operations such as `create` and `modifyContents` call it inside their transaction:
// the throw then undoes the change, and no entry is stored that a later download could not send.
Entry PlainDomainBackend::travelling(Entry entry) const {
    std::string text;
    {
        // The identifiers of this domain's root and trash are in force only while the entry is
        // encoded; the inner block ends the scope before the size check.
        CodingScope scope(rootItemIdentifier_, trashItemIdentifier_);
        // The text is measured in the form a download reply carries. The check below rounds up to
        // whole Base64 groups: 10 bytes count as (10 + 2) / 3 * 4 = 16 characters.
        text = json::encode(DownloadItemReturn{entry});
    }
    // Data replies carry the entry Base64-encoded in a header, which holds a bounded number of bytes.
    if ((text.size() + 2) / 3 * 4 > api::maxHeaderValueBytes) throw CommonError::invalidParameters();
    return entry;
}

// Turns the storage type and the request body into content for the database. No storage type means
// no content, which `create` allows. `modifyContents` always passes one, so there the result is
// set or this has thrown, and it may dereference it unchecked.
std::optional<ItemContent> PlainDomainBackend::uploadContent(const std::optional<ContentStorageType>& storage,
                                                        const Bytes& body) {
    if (!storage) return std::nullopt;
    switch (storage->kind()) {
        case ContentStorageType::Kind::inChunkStore:
            // A chunk store upload brings only a reference. Bytes sent along with it would have no
            // place to go, so they are an error rather than being dropped.
            if (!body.empty()) {
                logger_.error("received inChunkStore storage type, but data.count was not 0 but %ld",
                              static_cast<long>(body.size()));
                throw CommonError::internalError();
            }
            return ItemContent::chunkStoreReference(*storage->chunkStoreReference());
        case ContentStorageType::Kind::remoteURL:
            logger_.error("received remoteURL storage type on an upload");
            throw CommonError::notImplemented();
        case ContentStorageType::Kind::inline_:
        case ContentStorageType::Kind::resourceFork:
            break;
    }
    // Inline and resource-fork uploads both take the body as it is, and the caller picks the fork.
    // An empty body gives empty content, which is not the same as no content.
    return ItemContent::bytes(toData(body));
}

// ---- 1 ListFolder --------------------------------------------------------------------------

ListFolderReturn PlainDomainBackend::listFolder(const ListFolderParameter& parameter) {
    const std::int64_t limit = batchSize();
    requireOwnFolder(parameter.folderIdentifier);
    // Comes after the ownership check, so a simulated error is only looked up for a folder of this
    // domain, and before the page is read.
    db_->checkSimulatedError(parameter.folderIdentifier, AccessType::read);
    // The rank is read with the page, so no change committed in between is missed by both.
    auto [page, rank] = db_->transaction([&] {
        const Depth depth = parameter.recursive ? Depth::subtree : Depth::children;
        auto items = db_->childItems(parameter.folderIdentifier, parameter.cursor, depth, limit);
        return std::pair(std::move(items), db_->currentRank());
    });

    ListFolderReturn answer;
    std::vector<ItemIdentifier> deleted;
    // Deleted and living rows share one page and one cursor. A page of 5 rows with 2 deleted ones
    // answers 3 entries and 2 identifiers, so a client has to go by `complete` and not by the
    // number of entries.
    for (auto& entry : page.entries) {
        if (entry.deleted)
            deleted.push_back(entry.identifier);
        else
            answer.entries.push_back(std::move(entry));
    }
    answer.deletedIdentifiers = std::move(deleted);
    answer.nextCursor = page.lastRowId;
    answer.complete = page.done;
    answer.rank = rank;
    // Travels with the rank because `listChanges` refuses a rank that comes with another check
    // number.
    answer.tokenCheckNumber = account_.tokenCheckNumber;
    return answer;
}

// ---- 2 Create ------------------------------------------------------------------------------

CreateReturn PlainDomainBackend::create(const CreateParameter& parameter, const Bytes& body) {
    // An unusable storage type or body fails here, before the database is touched.
    const auto content = uploadContent(parameter.contentStorageType, body);
    requireOwn(parameter.parent);
    db_->checkSimulatedError(parameter.parent, AccessType::write);

    // The whole creation is one transaction: a request that fails leaves nothing behind, neither
    // a removed item nor a content file, and an item it takes over stays as it was.
    return db_->transaction([&] {
        ItemIdentifier target;
        Version targetVersion;
        std::optional<Entry> existing;
        // The first attempt refuses every name clash, so that the clashing entry arrives with the
        // error and the request's clash choice can be made by looking at it. Other errors, and an
        // itemExists without an entry, end the transaction.
        try {
            std::tie(target, targetVersion) = db_->createItem(parameter.name, parameter.parent, parameter.type,
                                                              EntryMetadata::empty, NameClashPolicy::refuse);
        } catch (const CommonError& error) {
            // A refused clash has written nothing yet.
            if (error.errorCase() != CommonError::Case::itemExists || !error.entry()) throw;
            existing = *error.entry();
        }

        if (existing) {
            // No clash choice may turn an item into another type: a file that meets a folder of
            // the same name is itemExists even with takeOver.
            if (existing->type != parameter.type) throw CommonError::itemExists(*existing);
            switch (parameter.onClash) {
                case NameClashChoice::refuse:
                    throw CommonError::itemExists(*existing);
                case NameClashChoice::takeOver:
                    // Nothing is created here. The existing item and its version become the
                    // target, and the content and metadata steps below write to it.
                    target = existing->identifier;
                    targetVersion = existing->version;
                    break;
                case NameClashChoice::decide: {
                    // The choice goes by size first. An upload of 10 bytes over an item of 10
                    // bytes uses the existing item, while 12 bytes over 10 leave the policy to
                    // `collisionOutcome`. A request without content counts as 0 bytes.
                    const std::int64_t size = content ? content->size() : 0;
                    const NameClashPolicy policy = size == existing->size
                                                       ? NameClashPolicy::useExisting
                                                       : db_->collisionOutcome(*existing, parameter.type,
                                                                               ItemDatabase::ClashCase::creation);
                    db_->checkSimulatedError(parameter.parent, AccessType::write);
                    // The second attempt repeats the first with the chosen policy, still inside
                    // the same transaction, so the entry seen in the clash is the one the policy
                    // is applied to.
                    std::tie(target, targetVersion) = db_->createItem(parameter.name, parameter.parent, parameter.type,
                                                                      EntryMetadata::empty, policy);
                    break;
                }
            }
        }

        // Follows the item through the steps: it starts as the version from the creation or the
        // clash and moves on to the one `replaceContents` returns. `updateItem` must get the
        // latest, or the request would be stale against its own content write.
        Version base = targetVersion;
        // Folders and roots get no bytes even when the request brings some; their metadata is
        // still written below.
        const bool withContent = content && parameter.type != EntryType::folder && parameter.type != EntryType::root;
        if (withContent) {
            db_->checkSimulatedError(target, AccessType::write);
            base = db_->replaceContents(target, targetVersion.content, *content, Fork::data, displayName_,
                                        OtherRevisions::dropped)
                       .version;
        }
        db_->checkSimulatedError(target, AccessType::write);
        // The item was created with empty metadata, so the request's metadata goes in here. This
        // step comes last, so `travelling` measures the finished entry, and its throw undoes the
        // whole creation.
        return CreateReturn{travelling(db_->updateItem(target, base, std::nullopt, std::nullopt,
                                                       NameClashPolicy::automatic, std::nullopt, parameter.metadata))};
    });
}

// ---- 3 UploadBridge ------------------------------------------------------------------------

OrvUploadResponse PlainDomainBackend::uploadBridge(const OrvUploadBridgeParameter&, const Bytes&) {
    throw CommonError::notImplemented();
}

// ---- 4, 5 documents ------------------------------------------------------------------------

OrvDocumentSaveReturn PlainDomainBackend::documentSave(const OrvDocumentSaveParameter&, const Bytes&) {
    throw CommonError::notImplemented();
}

OrvDocumentSaveReturn PlainDomainBackend::documentCreate(const OrvDocumentCreateParameter&, const Bytes&) {
    throw CommonError::notImplemented();
}

// ---- 6 ModifyContents ----------------------------------------------------------------------

ModifyContentsReturn PlainDomainBackend::modifyContents(const ModifyContentsParameter& parameter, const Bytes& body) {
    const auto content = uploadContent(parameter.contentStorageType, body);
    const bool resourceFork = parameter.contentStorageType.kind() == ContentStorageType::Kind::resourceFork;
    requireOwn(parameter.identifier);
    db_->checkSimulatedError(parameter.identifier, AccessType::write);
    std::optional<Entry> current;
    try {
        // The first attempt writes on the content version the client started from. Only a
        // wrongRevision that brings the current entry leads on to the second attempt; all other
        // errors leave the method.
        Entry entry = db_->transaction([&] {
            return travelling(db_->replaceContents(parameter.identifier, parameter.baseVersion.content, *content,
                                                   resourceFork ? Fork::resourceFork : Fork::data, displayName_,
                                                   parameter.keepPreviousAsConflict ? OtherRevisions::keptAsConflicts
                                                                                    : OtherRevisions::dropped));
        });
        // The flag tells whether the content went in on the client's own base version; the second
        // attempt answers false.
        return {std::move(entry), true};
    } catch (const CommonError& error) {
        current = staleEntry(error);
        if (!current) throw;
    }
    // A resource fork gets no second attempt: the client receives the current entry with the error
    // and has to decide for itself.
    if (resourceFork) throw CommonError::wrongRevision(*current);
    db_->checkSimulatedError(parameter.identifier, AccessType::write);
    // The second attempt builds on the version the error brought and asks to keep the other
    // revisions as conflicts, whatever the request said about them, because the client has not
    // seen the content it now writes over. If the item changes once more in between, the
    // wrongRevision of this attempt goes to the client; there is no loop.
    Entry entry = db_->transaction([&] {
        return travelling(
            db_->replaceContents(parameter.identifier, current->version.content, *content, Fork::data, displayName_,
                                 OtherRevisions::keptAsConflicts));
    });
    return {std::move(entry), false};
}

// ---- 7 FetchItemContentStorageType ---------------------------------------------------------

FetchItemContentStorageTypeReturn PlainDomainBackend::fetchItemContentStorageType(
    const FetchItemContentStorageTypeParameter& parameter) {
    requireOwn(parameter.identifier);
    // Asks about the content version the client names, which need not be the current one.
    return {db_->contentStorageType(parameter.identifier, parameter.version.content)};
}

// ---- 8 ReportRemoteFetch -------------------------------------------------------------------

ReportRemoteFetchReturn PlainDomainBackend::reportRemoteFetch(const ReportRemoteFetchParameter&) {
    return {};
}

// ---- 9 FetchItem ---------------------------------------------------------------------------

FetchItemReturn PlainDomainBackend::fetchItem(const FetchItemParameter& parameter) {
    requireOwn(parameter.identifier);
    return {db_->entry(parameter.identifier), std::nullopt};
}

// ---- 10 LatestRank -------------------------------------------------------------------------

LatestRankReturn PlainDomainBackend::latestRank(const LatestRankParameter&) {
    // Both numbers go out together because `listChanges` needs both back.
    return {db_->currentRank(), account_.tokenCheckNumber};
}

// ---- 11 DeleteItem -------------------------------------------------------------------------

DeleteItemReturn PlainDomainBackend::deleteItem(const DeleteItemParameter& parameter) {
    requireOwn(parameter.identifier);
    // Without its root or trash the domain could never be served again.
    if (isFixed(parameter.identifier)) throw CommonError::deletionRejected(db_->entry(parameter.identifier));
    const RemovalScope scope = parameter.recursive ? RemovalScope::itemAndDescendants : RemovalScope::item;
    // One transaction covers the item and its descendants, so a recursive deletion that fails
    // halfway removes nothing.
    db_->transaction(
        [&] { db_->removeItem(parameter.identifier, parameter.baseVersion, VersionCheck::checked, scope); });
    return {};
}

// ---- 12 DownloadItem -----------------------------------------------------------------------

std::pair<DownloadItemReturn, api::ReplyData> PlainDomainBackend::downloadItem(const DownloadItemParameter& parameter) {
    requireOwn(parameter.identifier);
    // The entry is read first, and its content version picks the bytes below, so the two halves of
    // the reply belong together. The requested range is used for the data fork only.
    Entry entry = db_->entry(parameter.identifier);
    // Only the content part of the version is compared, so an item whose metadata alone has
    // changed can still be downloaded with the older version. Without a version the current
    // content is sent.
    if (parameter.version && parameter.version->content != entry.version.content)
        throw CommonError::wrongRevision(entry);
    // An item without a resource fork answers empty bytes.
    const Data bytes = parameter.resourceFork
                           ? db_->resourceForkContents(parameter.identifier, entry.version.content)
                           : db_->contents(parameter.identifier, entry.version.content, parameter.range);
    return {DownloadItemReturn{std::move(entry)}, toBytes(bytes)};
}

// ---- 13 ModifyMetadata ---------------------------------------------------------------------

ModifyMetadataReturn PlainDomainBackend::modifyMetadata(const ModifyMetadataParameter& parameter) {
    requireOwn(parameter.identifier);
    // The new parent must lie in this domain as well, or an item could be moved into another tree.
    if (parameter.newParent) requireOwn(*parameter.newParent);
    if (isFixed(parameter.identifier) && (parameter.newName || parameter.newParent)) {
        // The root and the trash keep their names and places; naming them as they are changes nothing.
        const Entry current = db_->entry(parameter.identifier);
        const bool renamed = parameter.newName && *parameter.newName != current.name;
        const bool moved = parameter.newParent && *parameter.newParent != current.parent;
        if (renamed || moved) throw CommonError::invalidParameters();
    }
    db_->checkSimulatedError(parameter.identifier, AccessType::write);
    // A move also writes to its new parent, so a simulated write error on either of the two stops
    // it.
    if (parameter.newParent) db_->checkSimulatedError(*parameter.newParent, AccessType::write);
    try {
        Entry entry = db_->transaction([&] {
            return travelling(db_->updateItem(parameter.identifier, parameter.baseVersion, parameter.newName,
                                              parameter.newParent, NameClashPolicy::automatic, std::nullopt,
                                              parameter.metadata));
        });
        return {std::move(entry), false};
    } catch (const CommonError& error) {
        auto current = staleEntry(error);
        if (!current) throw;
        // True marks a stale request: its change was not applied, and the client gets the current
        // entry instead of an error. There is no second attempt as in `modifyContents`.
        return {std::move(*current), true};
    }
}

// ---- 14 FetchThumbnail (off the queue) -----------------------------------------------------

std::pair<FetchThumbnailReturn, api::Bytes> PlainDomainBackend::fetchThumbnail(const FetchThumbnailParameter& parameter) {
    // This operation is called off the queue, so it goes onto the queue for its database reads.
    // All three calls share one block, which keeps the version check and the thumbnail together.
    return queue_->sync([&] {
        requireOwn(parameter.identifier);
        Entry entry = db_->entry(parameter.identifier);
        // The whole version counts here, metadata included, whereas `downloadItem` compares the
        // content part only.
        if (parameter.version && *parameter.version != entry.version) throw CommonError::wrongRevision(entry);
        Data thumbnail = db_->thumbnail(parameter.identifier);
        return std::pair<FetchThumbnailReturn, Bytes>{FetchThumbnailReturn{std::move(entry)}, toBytes(thumbnail)};
    });
}

// ---- 15 UpdateThumbnail --------------------------------------------------------------------

UpdateThumbnailReturn PlainDomainBackend::updateThumbnail(const UpdateThumbnailParameter& parameter, const Bytes& body) {
    requireOwn(parameter.identifier);
    db_->checkSimulatedError(parameter.identifier, AccessType::write);
    // Name, parent and metadata are passed as absent, so the thumbnail is the one thing this
    // update sets. A stale base version is not caught here and reaches the client as an error.
    Entry entry = db_->transaction([&] {
        return travelling(db_->updateItem(parameter.identifier, parameter.baseVersion, std::nullopt, std::nullopt,
                                          NameClashPolicy::automatic, toData(body), std::nullopt));
    });
    return {std::move(entry)};
}

// ---- 16 ListChanges ------------------------------------------------------------------------

ListChangesReturn PlainDomainBackend::listChanges(const ListChangesParameter& parameter) {
    // A rank means something only together with the check number it was handed out with. Once the
    // account's number has changed, every older anchor ends here, however recent its rank is.
    if (parameter.tokenCheckNumber != account_.tokenCheckNumber) throw CommonError::syncTokenExpired();
    const std::int64_t limit = batchSize();
    // Any item of the tree is accepted, while `listFolder` insists on a container.
    requireOwn(parameter.folderIdentifier);
    db_->checkSimulatedError(parameter.folderIdentifier, AccessType::read);
    auto page = db_->transaction(
        [&] {
            return db_->changedItems(parameter.folderIdentifier, parameter.rank,
                                     parameter.recursive ? Depth::subtree : Depth::children, limit);
        });

    ListChangesReturn answer;
    for (auto& entry : page.entries) {
        if (entry.deleted)
            answer.deletedIdentifiers.push_back(entry.identifier);
        else
            answer.updatedEntries.push_back(std::move(entry));
    }
    // The next anchor comes from the page and not from the current rank. When the limit cuts a
    // page short, the current rank would skip the changes that did not fit.
    answer.rank = page.newAnchor;
    answer.tokenCheckNumber = account_.tokenCheckNumber;
    // This goes by whether the page held anything, not by whether it was full. A client with 3
    // pending changes and a limit of 100 therefore asks twice, and the empty second page ends the
    // round.
    answer.more = page.nonEmpty;
    return answer;
}

// ---- 17 Mark -------------------------------------------------------------------------------

MarkReturn PlainDomainBackend::mark(const MarkParameter& parameter) {
    static const Data markedTrue = Data::fromString("true");
    // All identifiers are checked before the first write, so one foreign item in the list leaves
    // every item unmarked. After that each item has its own transaction: an error at the third
    // item leaves the first two marked.
    for (const auto& item : parameter.identifiers) requireOwn(item);
    for (const auto& item : parameter.identifiers) {
        // Read inside the loop, so an identifier that is listed twice works on the version its
        // first pass left behind.
        Entry entry = db_->entry(item);
        // Starts from all attributes the item has, because the whole dictionary is written back;
        // attributes that are not marks would be lost otherwise.
        auto attributes = entry.metadata.rare->extendedAttributes.value_or(std::map<std::string, Data>{});
        // A mark has three states: absent leaves its attribute alone, true writes the text "true",
        // false removes it. With heart true, pinned false and shared absent, an item that was only
        // pinned ends with the heart alone.
        auto apply = [&](const std::optional<bool>& mark, std::string_view name) {
            if (!mark) return;
            if (*mark)
                attributes[std::string(name)] = markedTrue;
            else
                attributes.erase(std::string(name));
        };
        apply(parameter.heart, MarkParameter::heartXattr);
        apply(parameter.pinned, MarkParameter::pinnedXattr);
        apply(parameter.shared, MarkParameter::isSharedXattr);

        // The extended attributes are the one member this change sets, so an empty dictionary
        // clears them: removing the last mark really removes it.
        EntryMetadata changes;
        changes.rare.edit().validEntries = std::vector<EntryMetadata::Field>{EntryMetadata::Field::extendedAttributes};
        if (!attributes.empty()) changes.rare.edit().extendedAttributes = std::move(attributes);

        db_->checkSimulatedError(item, AccessType::write);
        db_->transaction([&] {
            // Uses the version read together with the attributes. If the item has changed since,
            // the update is refused, so a newer set of attributes is not overwritten with one
            // built from the old.
            return travelling(db_->updateItem(item, entry.version, std::nullopt, std::nullopt,
                                              NameClashPolicy::automatic, std::nullopt, changes));
        });
    }
    return {};
}

// ---- 18 TrashItem --------------------------------------------------------------------------

TrashItemReturn PlainDomainBackend::trashItem(const TrashItemParameter& parameter) {
    requireOwn(parameter.identifier);
    if (isFixed(parameter.identifier)) throw CommonError::deletionRejected(db_->entry(parameter.identifier));
    db_->checkSimulatedError(parameter.identifier, AccessType::write);
    // The move touches the item and the trash folder, so a simulated write error on either one
    // stops it.
    db_->checkSimulatedError(trashItemIdentifier_, AccessType::write);
    try {
        Entry entry = db_->transaction([&] {
            // Trashing is a plain move: the trash becomes the parent and no new name is given. The
            // automatic policy has to settle a clash with an item of the same name that is already
            // there.
            return db_->updateItem(parameter.identifier, parameter.baseVersion, std::nullopt, trashItemIdentifier_,
                                   NameClashPolicy::automatic, std::nullopt, std::nullopt);
        });
        return {std::move(entry), false};
    } catch (const CommonError& error) {
        auto current = staleEntry(error);
        if (!current) throw;
        // As in `modifyMetadata`, a stale base version is answered with the current entry and
        // true, and the item stays where it is.
        return {std::move(*current), true};
    }
}

// ---- 19 PutBack ----------------------------------------------------------------------------

PutBackReturn PlainDomainBackend::putBack(const PutBackParameter&) { throw CommonError::notImplemented(); }

// ---- 20-22 conflict versions ---------------------------------------------------------------

ConflictVersionsReturn PlainDomainBackend::conflictVersions(const ConflictVersionsParameter& parameter) {
    requireOwn(parameter.identifier);
    auto versions = db_->conflictVersions(parameter.identifier);
    const Entry entry = db_->entry(parameter.identifier);
    // The item's version goes along so that the client can name it as the base when it resolves
    // the conflicts.
    return {std::move(versions), entry.version};
}

ResolveConflictVersionsReturn PlainDomainBackend::resolveConflictVersions(
    const ResolveConflictVersionsParameter& parameter) {
    requireOwn(parameter.identifier);
    db_->transaction([&] {
        db_->resolveConflictVersions(parameter.identifier, parameter.baseVersion, parameter.contentVersions);
    });
    return {};
}

CreateConflictReturn PlainDomainBackend::createConflict(const CreateConflictParameter& parameter) {
    requireOwn(parameter.identifier);
    // Makes a conflict out of a single item: its current content is read and written again under
    // the originator's name, with the other revisions kept as conflicts. No second client is
    // needed for it.
    const Entry entry = db_->entry(parameter.identifier);
    const ContentStorageType storage = db_->contentStorageType(parameter.identifier, entry.version.content);
    std::optional<ItemContent> content;
    switch (storage.kind()) {
        case ContentStorageType::Kind::remoteURL:
            throw CommonError::notImplemented();
        case ContentStorageType::Kind::inline_:
            content = ItemContent::bytes(db_->contents(parameter.identifier, entry.version.content));
            break;
        case ContentStorageType::Kind::inChunkStore:
            // The new revision points to the same stored chunks, so no bytes are read or copied
            // here.
            content = ItemContent::chunkStoreReference(*storage.chunkStoreReference());
            break;
        case ContentStorageType::Kind::resourceFork:
            // Resource fork is a kind that uploads use to pick a fork. As the storage of an item's
            // main content it is unexpected, hence an internal error and not a fault of the
            // request.
            throw CommonError::internalError();
    }
    db_->checkSimulatedError(parameter.identifier, AccessType::write);
    Entry result = db_->transaction([&] {
        // Builds on the content version read above, so a change made in between is refused instead
        // of being paired with older content.
        return travelling(db_->replaceContents(parameter.identifier, entry.version.content, *content, Fork::data,
                                               parameter.originatorName, OtherRevisions::keptAsConflicts));
    });
    return {std::move(result)};
}

// ---- 23-26 locks and push registration -----------------------------------------------------

PingLockReturn PlainDomainBackend::pingLock(const PingLockParameter& parameter) {
    requireOwn(parameter.identifier);
    // The owner shows in the item's entry from now on.
    db_->transaction([&] {
        db_->pingLock(parameter.identifier, parameter.enumerationIndex, parameter.owner);
        // The result is dropped on purpose; the call is here for its throw. An owner that makes
        // the entry too large for a reply header fails the transaction, and the lock is not kept.
        travelling(db_->entry(parameter.identifier));
    });
    // Runs after the transaction, so the new lock is already stored when the expiry is planned.
    scheduleLockExpiry();
    return {};
}

RemoveLockReturn PlainDomainBackend::removeLock(const RemoveLockParameter& parameter) {
    requireOwn(parameter.identifier);
    // Limited to the locks of one enumeration; the locks that others hold on the item stay.
    db_->removeLocks(parameter.identifier, parameter.enumerationIndex, false);
    return {};
}

ForceLockReturn PlainDomainBackend::forceLock(const ForceLockParameter& parameter) {
    requireOwn(parameter.identifier);
    // Without an enumeration index the removal is not tied to one holder, unlike in `removeLock`.
    db_->removeLocks(parameter.identifier, std::nullopt, true);
    return {};
}

PushRegistrationReturn PlainDomainBackend::pushRegistration(const PushRegistrationParameter& parameter) {
    const std::string token = platform::hexEncoded(parameter.pushToken.bytes.data(), parameter.pushToken.bytes.size());
    constexpr std::string_view suffix = ".Provider";
    if (!parameter.name.ends_with(suffix)) throw CommonError::invalidParameters();
    // The suffix check above keeps the subtraction from going below zero. "app.Provider" has 12
    // characters, loses the 9 of the suffix and becomes "app.pushkit.fileprovider".
    const std::string topic = parameter.name.substr(0, parameter.name.size() - suffix.size()) + ".pushkit.fileprovider";
    db_->transaction([&] { db_->storePushToken(token, topic); });
    // The token is a device credential: only a short prefix goes into the log.
    logger_.info("registered push token %s for topic %s", backendtext::prefix(token, 8) + "\u2026", topic);
    return {};
}

// ---- 27-29 simulated errors and lock listing -----------------------------------------------

SimulateErrorReturn PlainDomainBackend::simulateError(const SimulateErrorParameter& parameter) {
    requireOwn(parameter.identifier);
    // Has no effect on this call. Later operations meet the error when `checkSimulatedError` looks
    // up the same item with the same kind of access.
    db_->setSimulatedError(parameter.error, parameter.identifier, parameter.accessType);
    return {};
}

SimulateErrorListReturn PlainDomainBackend::simulateErrorList(const SimulateErrorListParameter&) {
    auto errors = db_->simulatedErrors();
    // The database's list is not limited to this domain, so errors set on items outside its tree
    // are taken out before the answer.
    std::erase_if(errors, [&](const auto& item) { return !db_->isInTree(item.first, rootItemIdentifier_); });
    return {std::move(errors)};
}

ListLocksReturn PlainDomainBackend::listLocks(const ListLocksParameter&) {
    auto locks = db_->allLocks();
    // Locks get the same filter: a client sees only those on items under its own root.
    std::erase_if(locks, [&](const Lock& lock) { return !db_->isInTree(lock.itemIdentifier, rootItemIdentifier_); });
    return {std::move(locks)};
}

// ---- 30 OpenOnWeb (off the queue) ----------------------------------------------------------

OpenOnWebReturn PlainDomainBackend::openOnWeb(const OpenOnWebParameter&) { throw CommonError::notImplemented(); }
