/*
 * Converts one event of the service's answer into a record for the activity list, dropping events
 * it cannot represent. The action names live in one table that is read in both directions, so
 * writing and reading cannot drift apart.
 */
#include "Server/session/OrvRecentFileActivity.h"

#include "Server/contract/OrvContract.h"
#include "Server/contract/OrvContractAnswers.h"
#include "Server/contract/OrvRowDate.h"
#include "platform/AsciiText.h"

#include <array>
#include <utility>

namespace {
using Action = OrvRecentFileActivity::Action;
// The array size is part of the type, so a new action needs both a new row and a larger count.
constexpr std::array<std::pair<Action, std::string_view>, 6> actions{{
    {Action::created, "created"},
    {Action::versionAdded, "version_added"},
    {Action::renamed, "renamed"},
    {Action::moved, "moved"},
    {Action::deleted, "deleted"},
    {Action::unarchived, "unarchived"},
}};
}  // namespace

std::string_view OrvRecentFileActivity::rawValue(Action action) {
    for (const auto& [value, text] : actions)
        if (value == action) return text;
    return {};
}

std::optional<OrvRecentFileActivity::Action> OrvRecentFileActivity::actionFromRawValue(std::string_view text) {
    for (const auto& [value, wire] : actions)
        if (wire == text) return value;
    return std::nullopt;
}

// Checks come before any field is filled, so a record is returned whole or not at all.
std::optional<OrvRecentFileActivity> OrvRecentFileActivity::fromEvent(const OrvContract::FileActivityEvent& event,
                                                                      std::string_view spaceId) {
    auto action = actionFromRawValue(event.action);
    if (!action) return std::nullopt;
    // parseRowDate() takes a JSON value, hence the wrapping of the text.
    auto occurredAt = parseRowDate(json::Json(event.occurredAt));
    if (!occurredAt) return std::nullopt;
    if (!OrvContract::isUUID(event.attachmentId)) return std::nullopt;
    if (!event.fileName || event.fileName->empty()) return std::nullopt;
    OrvRecentFileActivity activity;
    activity.id = event.id;
    activity.occurredAt = *occurredAt;
    activity.action = *action;
    // Ids are lowercased so that plain equality works whatever case the service used.
    activity.attachmentId = platform::asciiLowercased(event.attachmentId);
    activity.fileName = *event.fileName;
    // An empty label is treated as absent, leaving one case for "no actor".
    if (event.actorLabel && !event.actorLabel->empty()) activity.actorLabel = event.actorLabel;
    activity.spaceId = platform::asciiLowercased(spaceId);
    if (event.projectId) activity.projectId = platform::asciiLowercased(*event.projectId);
    return activity;
}
