/*
 * Builds the JSON bodies of attachment operations and refuses unfit values before a body exists.
 * opBody() chooses a builder by the alternative its variant holds, while registerBody() and
 * newVersionBody() check their fields first and then assemble. A refusal leaves as
 * OrvWriteError::notSent, so a caller gets either a complete body or an exception. Names, content
 * types and times are checked but not rewritten.
 */
#include "Server/journal/OrvAttachmentMutation.h"

#include "Server/contract/OrvFinderName.h"
#include "Server/contract/OrvText.h"
#include "Server/journal/OrvFolderMutation.h"
#include "Server/journal/OrvWireRules.h"
#include "Server/journal/OrvWriteError.h"

namespace {

// Joins the lambdas into one visitor. There is no catch-all lambda, so a new variant alternative
// without its own lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

json::Json idOrNull(const std::optional<OrvUUID>& id) { return id ? json::Json(id->text()) : json::Json(nullptr); }

// Upper-case digits are refused, not converted.
bool isLowerHexDigest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (const char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A line break is a character whose first scalar is U+000A..U+000D, U+0085, U+2028 or U+2029.
bool holdsLineBreakOrNul(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x00 || (c >= 0x0A && c <= 0x0D)) return true;
        // In UTF-8, U+0085 is C2 85 and U+2028/U+2029 are E2 80 A8/A9. The length tests keep a
        // sequence cut off at the end from being read past it.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

}  // namespace

bool isValidClientModifiedAt(std::string_view text) { return parseWireTimestamp(text).has_value(); }

bool isValidAttachmentName(std::string_view name) {
    // Both sides are normalised, so a decomposed accent passes while a leading space fails. Length
    // counts UTF-16 units: 128 characters outside the basic plane make 256 and are refused.
    return !name.empty() && OrvText::nfc(name) == OrvText::nfc(nameTrimSet.trimmed(name)) &&
           utf16Length(name) <= 255 && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           !containsControlCharacter(name);
}

json::Json OrvAttachmentMutation::opBody() const {
    return std::visit(
        Overloaded{
            [](const Rename& r) -> json::Json {
                if (!isValidAttachmentName(r.name)) throw OrvWriteError::notSent("Invalid attachment name");
                return {{"type", "attachment.rename"}, {"entityId", r.id.text()}, {"fileName", r.name}};
            },
            [](const Move& m) -> json::Json {
                if (m.spaceId && !m.itemId)
                    throw OrvWriteError::notSent("A cross-space move must name its destination work item");
                // "folderId" is present even when null, which asks for the top level; "itemId" and
                // "toSpaceId" appear only when set.
                json::Json body = {{"type", "attachment.move"}, {"entityId", m.id.text()}, {"folderId", idOrNull(m.folderId)}};
                if (m.itemId) body["itemId"] = m.itemId->text();
                if (m.spaceId) body["toSpaceId"] = m.spaceId->text();
                return body;
            },
            [](const Delete& d) -> json::Json { return {{"type", "attachment.delete"}, {"entityId", d.id.text()}}; },
            [](const Restore& r) -> json::Json {
                return withExpectedDeletedAt({{"type", "attachment.restore"}, {"entityId", r.id.text()}}, r.deletedAt);
            },
        },
        value);
}

json::Json OrvAttachmentRegistration::registerBody() const {
    if (clientModifiedAt && !isValidClientModifiedAt(*clientModifiedAt))
        throw OrvWriteError::notSent("Invalid attachment modified time");
    // The path must spell out the same two ids as the body, in the form text() gives. The
    // comparison is exact, so a path with upper-case ids is refused.
    const std::string tail = itemId.text() + "/" + id.text();
    const bool validPath = path == "attachments/" + tail || path == "attachments/subtasks/" + tail;
    // A size of 0 is accepted, so empty files can be registered.
    if (!isValidAttachmentName(name) || contentType.empty() || utf16Length(contentType) > 200 || size < 0 ||
        !validPath || !isLowerHexDigest(digest))
        throw OrvWriteError::notSent("Invalid attachment registration");
    json::Json data = {{"itemId", itemId.text()},   {"folderId", idOrNull(folderId)},
                       {"versionId", versionId.text()}, {"fileName", name},
                       {"fileType", contentType},       {"fileSize", size},
                       {"storagePath", path},           {"source", "upload"},
                       {"contentHash", digest}};
    if (clientModifiedAt) data["clientModifiedAt"] = *clientModifiedAt;
    return {{"type", "attachment.register"}, {"entityId", id.text()}, {"data", std::move(data)}};
}

json::Json OrvAttachmentNewVersion::newVersionBody() const {
    if (clientModifiedAt && !isValidClientModifiedAt(*clientModifiedAt))
        throw OrvWriteError::notSent("Invalid attachment modified time");
    // The limit counts bytes here but UTF-16 units in registerBody(): 150 two-byte characters are
    // 300 bytes and fail here, yet count as 150 there. A version that names itself as its base is
    // refused.
    if (contentType.empty() || contentType.size() > 200 || holdsLineBreakOrNul(contentType) || size < 0 ||
        !isLowerHexDigest(digest) || (baseVersionId && *baseVersionId == versionId))
        throw OrvWriteError::notSent("Invalid attachment version");
    json::Json data = {{"size", size}, {"contentType", contentType}, {"contentHash", digest}};
    if (clientModifiedAt) data["clientModifiedAt"] = *clientModifiedAt;
    // Both owner fields are written together or not at all.
    if (expectedOwner) {
        data["expectedItemId"] = expectedOwner->itemId.text();
        data["expectedIsSubtask"] = expectedOwner->isSubtask;
    }
    // "versionId" stands beside "data" here, whereas registerBody() puts it inside.
    return {{"type", "attachment.newVersion"},
            {"entityId", attachmentId.text()},
            {"versionId", versionId.text()},
            {"baseVersionId", idOrNull(baseVersionId)},
            {"data", std::move(data)}};
}
