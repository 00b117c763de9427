// Documents of a space as Markdown files in a "Docs" folder of the project, nested item or space
// they belong to (inside a document folder when they sit in one), and the placement that a
// document created in each such folder from Finder gets on the service.
#include "Server/tree/OrvSourceBuild.h"

#include "Common/OrvItemIdentity.h"
#include "Server/contract/OrvFinderName.h"
#include "Server/documents/BlockNoteMarkdown.h"
#include "Server/feed/OrvFeedWriting.h"
#include "Server/journal/OrvUUID.h"

#include "platform/Log.h"

using DomainService::Entry;
using DomainService::EntryType;
using DomainService::Version;
using orvbuild::makeEntry;

namespace {

// Walks a space's documents in documentOrder and turns the visible ones into Markdown file
// entries. A document's scope picks a placement key and a parent, and two local maps see to it
// that a "Docs" folder, or a document folder below it, is made once per placement. The project
// pass must have filled space.projects before. Besides its entry, a placed document leaves a ref
// and updates the placement of its parent folder; when the feed cannot read documents on demand,
// its rendered text is kept as well.
bool createdByAccount(const std::optional<std::string>& createdBy, const std::string& account) {
    return createdBy && asciiLowercased(*createdBy) == account;
}

}  // namespace

void OrvSource::buildDocuments(SpaceBuild& space, const OrvSpaceRows& rows) {
    // Private documents and folders of other users stay hidden, except in a flat test source.
    const std::optional<std::string> account =
        flat ? std::nullopt : std::optional<std::string>(asciiLowercased(domainIdentifier));
    // The casts find out which optional interfaces the feed has. Edit mode also needs the space's
    // flag and a source that is not flat.
    const bool reading = dynamic_cast<OrvDocumentReading*>(space.feed.get()) != nullptr;
    const bool editMode =
        !flat && isOn(documentEditingEnabled, space.key) && dynamic_cast<OrvDocumentEditing*>(space.feed.get());

    std::unordered_map<std::string, std::string> versionOwners;
    for (const auto& version : rows.versions) versionOwners.emplace(version.id, version.projectId);
    std::unordered_map<std::string, const OrvDocFolder*> documentFolders;
    for (const auto& folder : rows.docFolders) documentFolders.emplace(folder.id, &folder);

    std::unordered_map<std::string, ItemIdentifier> docsFolders;     // placement key -> "Docs"
    std::unordered_map<std::string, ItemIdentifier> folderEntries;  // folder id + ":" + key -> entry
    long notShown = 0;

    for (const OrvDoc* doc : orvbuild::sorted(rows.docs, documentOrder)) {
        if (doc->isPrivate && account && !createdByAccount(doc->createdBy, *account)) continue;

        // Where the document belongs: its project or nested item, a version's project, or the space.
        std::string placementKey;
        ItemIdentifier placementParent;
        // Nested items sit in space.projects beside the projects, so one lookup serves all three
        // scopes once a version id has been swapped for its project id.
        if (doc->scopeType == "episode" || doc->scopeType == "task" || doc->scopeType == "version") {
            std::optional<std::string> project = doc->scopeId;
            if (project && doc->scopeType == "version") {
                auto owner = versionOwners.find(*project);
                project = owner == versionOwners.end() ? std::nullopt : std::optional<std::string>(owner->second);
            }
            auto placed = project ? space.projects.find(*project) : space.projects.end();
            if (placed == space.projects.end()) {
                ++notShown;
                continue;
            }
            placementKey = *project;
            placementParent = placed->second;
        } else {
            // Any other scope, an unknown one included, falls to the space itself.
            placementKey = space.id;
            placementParent = space.container;
        }

        auto docs = docsFolders.find(placementKey);
        if (docs == docsFolders.end()) {
            const ItemIdentifier identifier = OrvItemIdentity::itemId(placementKey + ":docs");
            space.add(makeEntry(recordName("Docs", identifier, space.names), identifier, placementParent,
                                Version::zero, EntryType::folder, 0, std::nullopt, std::nullopt));
            space.built.docContainers.insert(identifier);
            docs = docsFolders.emplace(placementKey, identifier).first;
        }

        ItemIdentifier parent = docs->second;
        const OrvDocFolder* folder = nullptr;
        if (doc->folderId) {
            // An unknown folder id leaves the pointer null, and the document goes straight into
            // "Docs".
            if (auto found = documentFolders.find(*doc->folderId); found != documentFolders.end()) folder = found->second;
        }
        if (folder) {
            // Another user's private folder hides the documents in it, even those that are not
            // private themselves.
            if (folder->isPrivate && account && !createdByAccount(folder->createdBy, *account)) continue;
            // A document folder can hold documents of several projects, so it gets an entry in
            // each place: folder F with documents of P1 and P2 gives "F:P1" and "F:P2", hence two
            // identifiers.
            const std::string folderKey = folder->id + ":" + placementKey;
            auto folderEntry = folderEntries.find(folderKey);
            if (folderEntry == folderEntries.end()) {
                const ItemIdentifier identifier = OrvItemIdentity::itemId(folderKey);
                space.add(makeEntry(recordName(folder->name, identifier, space.names), identifier, docs->second,
                                    Version{0, wholeSeconds(folder->updatedAt)}, EntryType::folder, 0,
                                    folder->createdAt, folder->updatedAt));
                space.built.docContainers.insert(identifier);
                folderEntry = folderEntries.emplace(folderKey, identifier).first;
            }
            parent = folderEntry->second;
        }

        // The last document placed under a parent decides its placement.
        const bool inDocsFolder = parent == docs->second;
        const bool spaceLevel = placementKey == space.id;
        // A document scoped to a version is recorded as "episode" with the version's project as
        // key. If a project's "Docs" folder takes an episode document and then a task document,
        // its placement ends as "task".
        space.built.documentPlacements.insert_or_assign(
            parent, OrvDocumentPlacement{space.key, spaceLevel ? "space" : (doc->scopeType == "task" ? "task" : "episode"),
                                         spaceLevel ? std::nullopt : std::optional<std::string>(placementKey),
                                         inDocsFolder ? std::nullopt : doc->folderId,
                                         inDocsFolder ? false : folder->isPrivate});

        const ItemIdentifier identifier = OrvItemIdentity::itemId(doc->id);
        std::int64_t contentVersion = 0;
        std::int64_t size = 0;
        // With a reading feed the size stays 0 and the revision comes from the row and the edit
        // mode. Otherwise the text is rendered now, and revision, size and stored body come from
        // that one string, which is why it is moved last.
        if (reading) {
            // The bytes are read from the service when the file manager asks for them.
            contentVersion = documentRevision(*doc, editMode);
        } else {
            std::string body = BlockNoteMarkdown::render(doc->title, doc->content ? &*doc->content : nullptr);
            contentVersion = BlockNoteMarkdown::revision(body);
            size = static_cast<std::int64_t>(body.size());
            space.built.bodies.insert_or_assign(identifier, std::move(body));
        }

        std::string name = finderSafeName(doc->title);
        // "Plan" becomes "Plan.md", while a title that already ends in .md gets no second
        // extension.
        if (!lowercasedForNameComparison(name).ends_with(".md")) name += ".md";
        // Feeds both the modification date and the metadata version, so a document without an
        // update time uses its creation time for both.
        const std::optional<double> modified = doc->updatedAt ? doc->updatedAt : doc->createdAt;
        Entry entry = makeEntry(recordName(name, identifier, space.names), identifier, parent,
                                Version{contentVersion, wholeSeconds(modified)}, EntryType::file, size,
                                doc->createdAt, modified);
        auto& info = entry.userInfo.edit();
        info.isDocument = true;
        info.documentId = doc->id;
        if (reading) info.documentReadable = true;
        space.built.refs.insert_or_assign(identifier, OrvRef::doc(space.sharedKey, doc->id));
        space.add(std::move(entry));
    }

    if (notShown > 0)
        logger.info("space %{public}s: %ld docs not shown (their project is archived, switched off or unknown)",
                    space.key.substr(0, 8), notShown);
}
