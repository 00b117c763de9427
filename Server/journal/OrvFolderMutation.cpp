/*
 * Builds the JSON bodies of folder operations, derives the fields that state what a change expects
 * to find, and sorts refusals of put-backs into kinds. The parts fail in different ways: body
 * building throws OrvWriteError::notSent, while expectationFields() answers none for a base it
 * cannot use. withExpectedDeletedAt() also serves attachment put-backs, so a change to it affects
 * both kinds of operation.
 */
#include "Server/journal/OrvFolderMutation.h"

#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/journal/OrvWireRules.h"
#include "Server/journal/OrvWriteError.h"

namespace {

// Both limits count UTF-16 units. isValidAttachmentName() carries its own 255, which has to change
// together with fileNameLimit.
constexpr std::size_t folderNameLimit = 100;
constexpr std::size_t fileNameLimit = 255;

json::Json idOrNull(const std::optional<OrvUUID>& id) { return id ? json::Json(id->text()) : json::Json(nullptr); }

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// A base id as an expectation value: null when absent, the lower-cased UUID when it is one, none
// (no usable field) otherwise.
std::optional<json::Json> expectedId(const std::optional<std::string>& id) {
    if (!id) return json::Json(nullptr);
    if (auto uuid = OrvUUID::parse(*id)) return json::Json(uuid->text());
    return std::nullopt;
}

}  // namespace

std::string folderNameForSending(std::string_view name) {
    // The checks run on the cleaned text, so 98 letters followed by three spaces pass as 98 units
    // although the input has 101. Attachment names are refused in such a case, not trimmed.
    std::string sent = OrvText::nfc(nameTrimSet.trimmed(name));
    if (sent.empty() || utf16Length(sent) > folderNameLimit || containsControlCharacter(sent) ||
        sent.find('/') != std::string::npos || sent == "." || sent == "..")
        throw OrvWriteError::notSent("Invalid folder name");
    return sent;
}

json::Json OrvFolderMutation::opBody() const {
    return std::visit(
        Overloaded{
            [](const Create& c) -> json::Json {
                return {{"type", "folder.create"},
                        {"entityId", c.id.text()},
                        {"data",
                         {{"itemId", c.itemId.text()},
                          {"parentFolderId", idOrNull(c.parentFolderId)},
                          {"name", folderNameForSending(c.name)},
                          {"position", 0}}}};
            },
            [](const Rename& r) -> json::Json {
                return {{"type", "folder.rename"}, {"entityId", r.id.text()}, {"name", folderNameForSending(r.name)}};
            },
            [](const Move& m) -> json::Json {
                return {{"type", "folder.move"}, {"entityId", m.id.text()}, {"parentFolderId", idOrNull(m.parentFolderId)}};
            },
            [](const Delete& d) -> json::Json { return {{"type", "folder.delete"}, {"entityId", d.id.text()}}; },
            [](const Restore& r) -> json::Json {
                return withExpectedDeletedAt({{"type", "folder.restore"}, {"entityId", r.id.text()}}, r.deletedAt);
            },
        },
        value);
}

// Holds the keys expectationFields() can write; a key added there belongs here too.
// "expectedDeletedAt" is not among them.
const std::set<std::string>& OrvMetadataBase::expectationKeys() {
    static const std::set<std::string> keys{"expectedFileName", "expectedFolderId", "expectedItemId", "expectedName",
                                            "expectedParentFolderId"};
    return keys;
}

bool isUsableExpectedName(std::string_view name, std::size_t limit) {
    // Only the right side is normalised, so a decomposed name fails here although
    // isValidAttachmentName() accepts it.
    return !name.empty() && OrvText::nfc(nameTrimSet.trimmed(name)) == name && utf16Length(name) <= limit &&
           name.find('/') == std::string_view::npos && name != "." && name != ".." && !containsControlCharacter(name);
}

std::optional<json::Json> OrvMetadataBase::expectationFields(std::string_view opType, const OrvMetadataBase& base) {
    if (opType == "attachment.move") {
        const auto* placement = std::get_if<Placement>(&base.value);
        if (!placement) return std::nullopt;
        // An absent folder id becomes a null expectation, while text that is not a UUID makes the
        // whole result none.
        auto folder = expectedId(placement->folderId);
        if (!folder) return std::nullopt;
        json::Json fields = {{"expectedFolderId", std::move(*folder)}};
        // An absent or unparsable item id costs only "expectedItemId"; the folder expectation
        // still stands.
        if (placement->itemId)
            if (auto item = OrvUUID::parse(*placement->itemId)) fields["expectedItemId"] = item->text();
        return fields;
    }
    if (opType == "folder.move") {
        const auto* parent = std::get_if<Parent>(&base.value);
        if (!parent) return std::nullopt;
        auto id = expectedId(parent->parentFolderId);
        if (!id) return std::nullopt;
        return json::Json{{"expectedParentFolderId", std::move(*id)}};
    }
    if (opType == "attachment.rename" || opType == "folder.rename") {
        const auto* name = std::get_if<Name>(&base.value);
        if (!name) return std::nullopt;
        const bool attachment = opType == "attachment.rename";
        // The op type decides limit and key: a name of 120 units is usable for an attachment but
        // not for a folder.
        if (!isUsableExpectedName(name->name, attachment ? fileNameLimit : folderNameLimit)) return std::nullopt;
        return json::Json{{attachment ? "expectedFileName" : "expectedName", name->name}};
    }
    return std::nullopt;
}

json::Json withExpectedDeletedAt(json::Json body, const std::optional<std::string>& deletedAt) {
    if (!deletedAt) return body;
    // Checked before looking for an existing key, so a malformed time throws even when the body's
    // own value would have won.
    if (!isValidDeletionTime(*deletedAt)) throw OrvWriteError::notSent("Invalid deletion time");
    if (!body.contains("expectedDeletedAt")) body["expectedDeletedAt"] = *deletedAt;
    return body;
}

OrvRestoreRejectionKind restoreRejectionKind(const std::optional<std::string>& reason) {
    if (!reason) return OrvRestoreRejectionKind::other;
    // Searches for a case-sensitive substring, so the phrase may sit inside a longer message. The
    // first match below wins, and an unfamiliar wording ends as `other`.
    const auto has = [&](std::string_view text) { return reason->find(text) != std::string::npos; };
    if (has("deleted again since the restore was requested")) return OrvRestoreRejectionKind::deletedAgain;
    if (has("expectedDeletedAt does not match the row's deleted_at")) return OrvRestoreRejectionKind::deletionTimeMismatch;
    if (has("attachment not found in space") || has("folder not found in space")) return OrvRestoreRejectionKind::notFound;
    return OrvRestoreRejectionKind::other;
}
