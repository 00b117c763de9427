// One recent file event of a space, as the menu bar's activity list shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace OrvContract {
struct FileActivityEvent;
}

struct OrvRecentFileActivity {
    enum class Action { created, versionAdded, renamed, moved, deleted, unarchived };

    std::string id;
    double occurredAt = 0;  // seconds since 1970-01-01T00:00:00Z
    Action action = Action::created;
    std::string attachmentId;  // lower case
    std::string fileName;      // never empty
    std::optional<std::string> actorLabel;
    std::string spaceId;  // lower case
    std::optional<std::string> projectId;  // lower case

    friend bool operator==(const OrvRecentFileActivity&, const OrvRecentFileActivity&) = default;

    // The wire text of an action ("created", "version_added", ...), and its reader.
    static std::string_view rawValue(Action action);
    static std::optional<Action> actionFromRawValue(std::string_view text);

    // One event of the service's answer, or none when its action, time, file or name can't be read.
    static std::optional<OrvRecentFileActivity> fromEvent(const OrvContract::FileActivityEvent& event,
                                                          std::string_view spaceId);
};
