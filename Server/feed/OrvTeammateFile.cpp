/*
 * Picks out of one delta frame the files that other users uploaded to a space. announcements()
 * passes the frame's operations through a chain of filters and asks the `projectOf` callback where
 * each survivor belongs; projectOfItem() answers that question from a row store. An operation with
 * a missing or mistyped required field is skipped without an error, so one odd operation does not
 * cost the rest of the frame.
 */
#include "Server/feed/OrvTeammateFile.h"

#include "Server/feed/OrvFeedJson.h"
#include "Server/feed/OrvResumeCursor.h"

namespace {

using json::Json;
using orvfeed::asciiLowercased;
using orvfeed::member;

// The pointer refers into `rows.items`, so it must not outlive that row.
const OrvItem* findItem(const OrvRowStore& rows, const std::string& id) {
    if (auto found = rows.items.find(id); found != rows.items.end()) return &found->second;
    if (auto found = rows.items.find(asciiLowercased(id)); found != rows.items.end()) return &found->second;
    return nullptr;
}

std::optional<std::string> lowerText(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return asciiLowercased(value->get_ref<const std::string&>());
}

}  // namespace

OrvTeammateFile::Project OrvTeammateFile::projectOfItem(const OrvRowStore& rows, const std::string& itemId) {
    const OrvItem* item = findItem(rows, itemId);
    if (!item) return {};
    const OrvItem* root = findItem(rows, item->rootProjectId);
    // A root that is absent or has a parent itself gives an empty Project, not the title of some
    // nested item.
    if (!root || root->parentId) return {};
    return {root->id, root->title, root->archivedAt.has_value()};
}

std::vector<OrvTeammateFile> OrvTeammateFile::announcements(const OrvResumeCursor::DeltaFrame& frame,
                                                            std::optional<std::int64_t> cursorBefore,
                                                            const std::optional<std::string>& ownUserId,
                                                            const std::string& spaceId,
                                                            const std::function<Project(const std::string&)>& projectOf) {
    std::vector<OrvTeammateFile> out;
    // Without a cursor, new operations cannot be told from old ones; without an own id, own
    // uploads cannot be told from others'.
    if (!cursorBefore || !ownUserId) return out;
    const std::string own = asciiLowercased(*ownUserId);
    const std::string space = asciiLowercased(spaceId);
    // Must stay ahead of the loop, which dereferences `frame.ops` without a test.
    if (!frame.ids()) return out;
    for (const auto& held : *frame.ops) {
        // Tested before expand(), so skipped operations are not expanded. With a cursor of 40,
        // syncId 40 is skipped and 41 goes on.
        if (held.syncId <= *cursorBefore || held.type != "attachment.register") continue;
        const auto op = held.expand();
        auto actor = lowerText(member(op.op, "actorId"));
        if (!actor || actor->empty() || *actor == own) continue;
        // An upload made by another actor for the own user counts as the own user's.
        if (auto behalf = lowerText(member(op.op, "onBehalfOf")); behalf && *behalf == own) continue;
        if (lowerText(member(op.op, "spaceId")) != space) continue;
        const Json* entity = member(op.op, "entityId");
        if (!entity || !entity->is_string() || entity->get_ref<const std::string&>().empty()) continue;
        const Json* data = member(op.op, "data");
        if (!data || !data->is_object()) continue;
        // A missing or non-string source passes; a string other than "upload" does not.
        if (const Json* source = member(*data, "source"); source && source->is_string() && *source != "upload")
            continue;
        const Json* fileName = member(*data, "fileName");
        if (!fileName || !fileName->is_string() || fileName->get_ref<const std::string&>().empty()) continue;
        std::optional<std::string> itemId;
        // The first key that holds a string wins, so "itemId" hides a "projectId" beside it.
        for (const char* key : {"itemId", "projectId", "subtaskId"}) {
            if (const Json* value = member(*data, key); value && value->is_string()) {
                itemId = value->get<std::string>();
                break;
            }
        }
        if (!itemId) continue;
        Project project = projectOf(*itemId);
        OrvTeammateFile file;
        file.attachmentId = asciiLowercased(entity->get_ref<const std::string&>());
        file.spaceId = space;
        file.itemId = asciiLowercased(*itemId);
        if (project.id) file.projectId = asciiLowercased(*project.id);
        file.projectTitle = project.title;
        file.projectArchived = project.archived;
        file.fileName = fileName->get<std::string>();
        out.push_back(std::move(file));
    }
    return out;
}
