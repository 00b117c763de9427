// The backend of a plain domain: every operation is answered from the item database, and acts only
// on the domain's own tree (its root, what lies below it, its trash).
#pragma once

#include "Server/backends/DomainBackend.h"

#include <optional>

namespace itemstore {
struct ItemContent;
}  // namespace itemstore

class PlainDomainBackend final : public DomainBackend {
public:
    explicit PlainDomainBackend(Parts parts) : DomainBackend(std::move(parts)) {}

    // Approves as every domain does, unless the debug switch "ignoreAuthentication" is on (in
    // builds with test hooks).
    void checkForDomainApproval(const api::HeaderMap& headers, const std::string& path) override;

#include "Server/backends/DomainOperationOverrides.inc"

private:
    // The content a Create or ModifyContents carries; none without a storage type.
    std::optional<itemstore::ItemContent> uploadContent(
        const std::optional<DomainService::ContentStorageType>& storage, const Bytes& body);
    bool ignoresAuthentication() const;

    // A plain domain acts only on its own tree (the root, its descendants, the trash): any other
    // number is answered as an unknown item, so nothing tells whether it exists.
    void requireOwn(ItemIdentifier item);
    // ... and lists only its own live folders (and its root).
    void requireOwnFolder(ItemIdentifier folder);
    // `entry`, when every reply can carry it (a data reply sends it in a header); invalidParameters
    // otherwise, so that the change that made it rolls back.
    DomainService::Entry travelling(DomainService::Entry entry) const;
    // The root and the trash: never deleted, trashed, renamed or moved.
    bool isFixed(ItemIdentifier item) const { return item == rootItemIdentifier_ || item == trashItemIdentifier_; }
    std::int64_t batchSize() const;
};
