// The application facade's routes of the local API: settings, live spaces, the Finder location of
// a file, and domain removal. Each answers only the local client key and runs on the connection's
// own thread (never a backend's or a feed's queue). All travel as snake-case JSON.
#pragma once

#include "Common/JSONParameter.h"
#include "Common/JsonRecord.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvFacade {

// The names of the six switches as commands and routes spell them.
inline constexpr std::array<std::string_view, 6> switchNames = {
    "show-docs", "folder-changes", "file-uploads", "file-organization", "file-deletion", "file-saves"};
// The per-space settings.
inline constexpr std::string_view keepDownloaded = "keep-downloaded";
inline constexpr std::string_view documentEditing = "document-editing";

// ---- settings ----------------------------------------------------------------------------

struct Switch {
    std::string name;  // one of switchNames
    bool on = false;
    ORV_JSON_RECORD(Switch, ORV_FIELD("name", name), ORV_FIELD("on", on));
};

struct SpaceSettings {
    std::string id;
    std::string name;
    bool keepDownloaded = false;
    bool documentEditing = false;
    ORV_JSON_RECORD(SpaceSettings, ORV_FIELD("id", id), ORV_FIELD("name", name),
                    ORV_FIELD("keep_downloaded", keepDownloaded), ORV_FIELD("document_editing", documentEditing));
};

struct SettingsReturn {
    std::optional<std::string> account;       // the stored account user id
    std::optional<std::string> signedInUser;  // as the session holds it
    std::vector<Switch> switches;             // in the order of switchNames
    std::vector<SpaceSettings> spaces;        // the shown spaces, in stored order
    std::vector<std::string> keptDownloaded;  // lower-cased, sorted; shown or not
    ORV_JSON_RECORD(SettingsReturn, ORV_FIELD("account", account), ORV_FIELD("signed_in_user", signedInUser),
                    ORV_FIELD("switches", switches), ORV_FIELD("spaces", spaces),
                    ORV_FIELD("kept_downloaded", keptDownloaded));
};

struct SettingsParameter {
    ORV_ROUTE(SettingsReturn, "/Facade/Settings", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(SettingsParameter);
};

// Sets one switch; answers the settings after the change.
struct SetSwitchParameter {
    std::string name;
    bool on = false;
    ORV_ROUTE(SettingsReturn, "/Facade/SetSwitch", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(SetSwitchParameter, ORV_FIELD("name", name), ORV_FIELD("on", on));
};

// Sets keep-downloaded or document-editing of one space (a UUID).
struct SetSpaceSettingParameter {
    std::string name;
    std::string space;
    bool on = false;
    ORV_ROUTE(SettingsReturn, "/Facade/SetSpaceSetting", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(SetSpaceSettingParameter, ORV_FIELD("name", name), ORV_FIELD("space", space), ORV_FIELD("on", on));
};

// ---- spaces ------------------------------------------------------------------------------

// Every live tree builder re-applies the shown spaces.
struct SpacesChangedReturn {
    std::int64_t builders = 0;  // how many re-applied
    ORV_JSON_RECORD(SpacesChangedReturn, ORV_FIELD("builders", builders));
};

struct SpacesChangedParameter {
    ORV_ROUTE(SpacesChangedReturn, "/Facade/SpacesChanged", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(SpacesChangedParameter);
};

struct Project {
    std::string id;
    std::string title;
    ORV_JSON_RECORD(Project, ORV_FIELD("id", id), ORV_FIELD("title", title));
};

struct ProjectsReturn {
    // None when no live tree builder knows the space.
    std::optional<std::vector<Project>> projects;
    ORV_JSON_RECORD(ProjectsReturn, ORV_FIELD("projects", projects));
};

struct ProjectsParameter {
    std::string space;
    ORV_ROUTE(ProjectsReturn, "/Facade/Projects", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(ProjectsParameter, ORV_FIELD("space", space));
};

struct RefreshSpaceReturn {
    std::int64_t feeds = 0;  // how many live feeds were asked for a snapshot
    ORV_JSON_RECORD(RefreshSpaceReturn, ORV_FIELD("feeds", feeds));
};

struct RefreshSpaceParameter {
    std::string space;
    ORV_ROUTE(RefreshSpaceReturn, "/Facade/RefreshSpace", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(RefreshSpaceParameter, ORV_FIELD("space", space));
};

struct SpaceFolderReturn {
    std::string identifier;  // the item identifier of the space's top folder
    ORV_JSON_RECORD(SpaceFolderReturn, ORV_FIELD("identifier", identifier));
};

struct SpaceFolderParameter {
    std::string space;
    ORV_ROUTE(SpaceFolderReturn, "/Facade/SpaceFolder", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(SpaceFolderParameter, ORV_FIELD("space", space));
};

// ---- the location of a file --------------------------------------------------------------

struct LocateReturn {
    std::optional<std::string> path;  // none when the drive does not show the file
    ORV_JSON_RECORD(LocateReturn, ORV_FIELD("path", path));
};

struct LocateParameter {
    std::string attachment;
    ORV_ROUTE(LocateReturn, "/Facade/Locate", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(LocateParameter, ORV_FIELD("attachment", attachment));
};

// ---- domains -----------------------------------------------------------------------------

struct DomainLine {
    std::string identifier;
    std::string displayName;
    bool enabled = false;
    bool account = false;  // the stored account's domain
    ORV_JSON_RECORD(DomainLine, ORV_FIELD("identifier", identifier), ORV_FIELD("display_name", displayName),
                    ORV_FIELD("enabled", enabled), ORV_FIELD("account", account));
};

struct DomainsReturn {
    std::vector<DomainLine> domains;
    std::vector<std::string> pendingRemovals;
    ORV_JSON_RECORD(DomainsReturn, ORV_FIELD("domains", domains), ORV_FIELD("pending_removals", pendingRemovals));
};

struct DomainsParameter {
    ORV_ROUTE(DomainsReturn, "/Facade/Domains", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(DomainsParameter);
};

// The outcome's texts.
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view stillMounted = "still mounted";
inline constexpr std::string_view notMounted = "not mounted";

struct RemoveDomainReturn {
    std::string outcome;                    // removed, still mounted or not mounted
    std::optional<std::string> reason;      // still mounted: why
    std::optional<std::string> preserved;   // removed: where unsynchronised changes were kept
    ORV_JSON_RECORD(RemoveDomainReturn, ORV_FIELD("outcome", outcome), ORV_FIELD("reason", reason),
                    ORV_FIELD("preserved", preserved));
};

// Removes a domain, keeping its unsynchronised changes; a removal that cannot be confirmed is
// recorded as pending, a confirmed one cleared from the pending list.
struct RemoveDomainParameter {
    std::string identifier;
    ORV_ROUTE(RemoveDomainReturn, "/Facade/RemoveDomain", HTTPMethod::POST, RouteVariant::plain, true);
    ORV_JSON_RECORD(RemoveDomainParameter, ORV_FIELD("identifier", identifier));
};

}  // namespace OrvFacade
