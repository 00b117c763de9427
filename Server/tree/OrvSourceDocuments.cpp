// Document revisions: the content version of a document's ".md" file is the revision of a small
// canonical body describing what Finder would read, so it changes exactly when the title, the
// content, the update stamp or (for editable documents) the editing mode changes.
#include "Server/tree/OrvSource.h"

#include "Common/Json.h"
#include "Server/documents/BlockNoteMarkdown.h"

std::int64_t OrvSource::documentExportBody(const OrvDoc& document) {
    std::string bytes;
    try {
        json::Json body = json::Json::object();
        body["content"] = document.content ? *document.content : json::Json(nullptr);
        body["format"] = "orv-export-read-v1";
        body["title"] = document.title;
        if (document.updatedAtWire) {
            body["updatedAt"] = *document.updatedAtWire;
        } else if (document.updatedAt) {
            body["updatedAt"] = *document.updatedAt;
        } else {
            body["updatedAt"] = 0;
        }
        bytes = json::canonical(body);
    } catch (const std::exception&) {
        // A body without a JSON form shares the revision of no bytes.
        bytes.clear();
    }
    return BlockNoteMarkdown::revision(bytes);
}

std::int64_t OrvSource::documentRevision(const OrvDoc& document, bool editable) {
    const std::int64_t read = documentExportBody(document);
    if (!editable) return read;
    return BlockNoteMarkdown::revision("orv-export-edit-v1:" + std::to_string(read));
}
