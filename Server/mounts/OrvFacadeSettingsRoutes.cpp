// The facade's settings, space and location routes.
#include "Server/mounts/OrvFacadeBackend.h"
#include "Server/mounts/OrvFacadeScope.h"
#include "Server/mounts/OrvMounts.h"

#include "platform/AsciiText.h"

#include <array>

namespace {

using Getter = bool (*)();
using Setter = void (*)(bool);

struct SwitchSpelling {
    std::string_view name;
    Getter get;
    Setter set;
};

// In the order of OrvFacade::switchNames.
constexpr std::array<SwitchSpelling, 6> switches = {{
    {"show-docs", &OrvMounts::showsDocs, &OrvMounts::setShowsDocs},
    {"folder-changes", &OrvMounts::folderChangesEnabled, &OrvMounts::setFolderChangesEnabled},
    {"file-uploads", &OrvMounts::fileUploadsEnabled, &OrvMounts::setFileUploadsEnabled},
    {"file-organization", &OrvMounts::fileOrganizationEnabled, &OrvMounts::setFileOrganizationEnabled},
    {"file-deletion", &OrvMounts::fileDeletionEnabled, &OrvMounts::setFileDeletionEnabled},
    {"file-saves", &OrvMounts::fileSavesEnabled, &OrvMounts::setFileSavesEnabled},
}};

static_assert(switches.size() == OrvFacade::switchNames.size());

// One settings command's view: OrvMounts' environment with who is signed in read once, as the
// keychain holds it now (past the session's cache, as the reports read it), so another process's
// sign-out or another user's sign-in shows at the next command, and a command's write and its
// answer name the same user.
struct Command {
    OrvFacadeScope scope = OrvFacadeScope::current();
    std::optional<std::string> user = scope.signedInUserId();

    // Off while nobody is signed in.
    bool documentEditing(std::string_view space) const {
        return user && scope.documentEditingEnabled(*user, space);
    }

    OrvFacade::SettingsReturn settings() const {
        OrvFacade::SettingsReturn answer;
        answer.account = OrvMounts::accountIdentifier(scope);
        answer.signedInUser = user;
        for (const auto& each : switches) answer.switches.push_back({std::string(each.name), each.get()});
        const auto kept = OrvMounts::keptDownloadedSpaces();
        for (const auto& [id, name] : OrvMounts::mountedSpaces())
            answer.spaces.push_back({id, name, kept.contains(platform::asciiLowercased(id)), documentEditing(id)});
        answer.keptDownloaded.assign(kept.begin(), kept.end());
        return answer;
    }
};

}  // namespace

OrvFacade::SettingsReturn OrvFacadeBackend::settings(const OrvFacade::SettingsParameter&) {
    return Command().settings();
}

OrvFacade::SettingsReturn OrvFacadeBackend::setSwitch(const OrvFacade::SetSwitchParameter& parameter) {
    for (const auto& each : switches)
        if (each.name == parameter.name) {
            each.set(parameter.on);
            return settings({});
        }
    throw CommonError::invalidParameters();
}

OrvFacade::SettingsReturn OrvFacadeBackend::setSpaceSetting(const OrvFacade::SetSpaceSettingParameter& parameter) {
    const std::string space = requireUUID(parameter.space, "space");
    const Command command;
    const auto& user = command.user;
    if (parameter.name == OrvFacade::keepDownloaded) {
        OrvMounts::setKeepsDownloaded(parameter.on, space);
    } else if (parameter.name == OrvFacade::documentEditing) {
        // The switch belongs to the signed-in user: without one nothing is stored, and saying
        // so is the honest answer.
        if (!user) throw CommonError::refused("Document editing belongs to the signed-in user: sign in first");
        OrvMounts::setDocumentEditingEnabled(parameter.on, space, user);
        if (command.documentEditing(space) != parameter.on)
            throw CommonError::refused("Document editing could not be switched for this user");
    } else {
        throw CommonError::invalidParameters();
    }
    return command.settings();
}

OrvFacade::SpacesChangedReturn OrvFacadeBackend::spacesChanged(const OrvFacade::SpacesChangedParameter&) {
    // The count is of the builders listed before; each re-applies on this thread.
    OrvFacade::SpacesChangedReturn answer;
    answer.builders = static_cast<std::int64_t>(OrvMounts::liveSources().size());
    OrvMounts::spacesDidChange();
    return answer;
}

OrvFacade::ProjectsReturn OrvFacadeBackend::projects(const OrvFacade::ProjectsParameter& parameter) {
    const std::string space = requireUUID(parameter.space, "space");
    OrvFacade::ProjectsReturn answer;
    if (auto found = OrvMounts::projects(space)) {
        answer.projects.emplace();
        for (auto& [id, title] : *found) answer.projects->push_back({std::move(id), std::move(title)});
    }
    return answer;
}

OrvFacade::RefreshSpaceReturn OrvFacadeBackend::refreshSpace(const OrvFacade::RefreshSpaceParameter& parameter) {
    return {OrvMounts::refresh(requireUUID(parameter.space, "space"))};
}

OrvFacade::SpaceFolderReturn OrvFacadeBackend::spaceFolder(const OrvFacade::SpaceFolderParameter& parameter) {
    return {OrvMounts::spaceFolderItemIdentifier(requireUUID(parameter.space, "space"))};
}

OrvFacade::LocateReturn OrvFacadeBackend::locate(const OrvFacade::LocateParameter& parameter) {
    const std::string attachment = requireUUID(parameter.attachment, "attachment");
    OrvFacade::LocateReturn answer;
    if (auto path = OrvMounts::finderURL(attachment)) answer.path = path->string();
    return answer;
}
